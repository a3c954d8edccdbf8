// AVX-512 integer products over tiles on AVX-512 VNNI (vpdpbusd). GCC 12 reports the
// deliberately undefined registers inside its own AVX-512 intrinsics as uninitialized; the
// warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC target("avx512vnni")
#define QF_TILES_WIDE 1
#define QF_TILES_VNNI 1
#define QF_TILES_TABLE int_avx512_vnni_kernels
#define QF_TILES_NAME "avx512-vnni"
#include "tensor/isa/quant_tiles_impl.hpp"
