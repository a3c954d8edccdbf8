// Discrete Fourier transform of real input (the spectrum of the log-mel front end).
#pragma once

#include "tensor/tensor.hpp"

namespace qf::tensor::fft {

// A complex array as two float32 arrays of one shape.
struct Complex {
  Tensor real;
  Tensor imag;
};

// The first n / 2 + 1 coefficients of the forward DFT of length n along `axis`,
// X[k] = Σ x[t]·e^(-2πi·k·t/n), without normalisation. The axis is cut to n or padded with
// zeros up to n. Any n ≥ 1 works (mixed radix for 2, 3, 4 and 5, direct sums for other
// prime factors).
Complex rfft(const Tensor& x, int64_t n, int axis = -1);

}  // namespace qf::tensor::fft

namespace qf::tensor {

// |z| element-wise.
Tensor abs(const fft::Complex& z);

}  // namespace qf::tensor
