// The whole CPU array library in one include.
#pragma once

#include "tensor/context.hpp"
#include "tensor/cpu.hpp"
#include "tensor/dtype.hpp"
#include "tensor/fft.hpp"
#include "tensor/gemm.hpp"
#include "tensor/memory.hpp"
#include "tensor/nn.hpp"
#include "tensor/ops.hpp"
#include "tensor/parallel.hpp"
#include "tensor/safetensors.hpp"
#include "tensor/tensor.hpp"
