// AVX2 integer products over tiles: vpmaddubsw and vpmaddwd, for AVX2 parts without AVX-VNNI.
#define QF_TILES_WIDE 0
#define QF_TILES_VNNI 0
#define QF_TILES_TABLE int_avx2_kernels
#define QF_TILES_NAME "avx2"
#include "tensor/isa/quant_tiles_impl.hpp"
