#!/bin/sh
# Fails when an object file built for an instruction set (name_avx2.cpp, name_avx512.cpp,
# name_avx512bf16.cpp) defines a global or weak symbol other than its kernel table or the
# renamed Eigen inside it:
# such a symbol could be picked by the linker for code that runs on any x86-64. (ASan adds
# __odr_asan.* markers for globals; they hold no code.)
# Usage: check_isa_symbols.sh "object files separated by spaces"
set -eu
[ -n "${1:-}" ] || { echo "no instruction-set objects given"; exit 1; }
# shellcheck disable=SC2086
leaked=$(nm -C --defined-only $1 | grep -E '^[0-9a-f]+ [TWVDBRGSiu] ' \
  | grep -vE ' __odr_asan\.| qf_eigen_avx(2|512)::| DW\.ref\.__gxx_personality_v0$| qf::tensor::detail::avx(2|512|512bf16)::kernels\(\)$| qf::tensor::detail::int16::avx2_kernels\(\)$| qf::tensor::quant::detail::avx(2|512)_kernels$| qf::tensor::quant::detail::int_avx(2|512)(_vnni)?_kernels$' || true)
if [ -n "$leaked" ]; then
  echo "symbols leaking out of instruction-set objects:"
  echo "$leaked"
  exit 1
fi
count=$(echo $1 | wc -w)
echo "checked $count instruction-set objects: no leaked symbols"
