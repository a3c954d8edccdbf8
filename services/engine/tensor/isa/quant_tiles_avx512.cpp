// AVX-512 (F, BW, VL, DQ) integer products over tiles: vpmaddubsw and vpmaddwd, for parts
// without AVX-512 VNNI. GCC 12 reports the deliberately undefined registers inside its own
// AVX-512 intrinsics as uninitialized; the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define QF_TILES_WIDE 1
#define QF_TILES_VNNI 0
#define QF_TILES_TABLE int_avx512_kernels
#define QF_TILES_NAME "avx512"
#include "tensor/isa/quant_tiles_impl.hpp"
