// AVX2 integer products over tiles on AVX-VNNI (the VEX form of vpdpbusd).
#pragma GCC target("avxvnni")
#define QF_TILES_WIDE 0
#define QF_TILES_VNNI 1
#define QF_TILES_TABLE int_avx2_vnni_kernels
#define QF_TILES_NAME "avx2-vnni"
#include "tensor/isa/quant_tiles_impl.hpp"
