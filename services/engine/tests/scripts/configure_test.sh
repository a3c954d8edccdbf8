#!/usr/bin/env bash
# The program configures where no test framework is installed (hidden from CMake here), with
# neither tests nor benchmarks; asking for the tests there stops the configure.
# Usage: configure_test.sh CMAKE NINJA ENGINE_SOURCE
set -euo pipefail
cmake=$1 ninja=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

if ! "$cmake" -S "$source" -B "$work/build" -G Ninja "${hidden[@]}" >"$work/out" 2>&1; then
  cat "$work/out"
  echo "FAIL: the program does not configure without the test frameworks"
  exit 1
fi
# The build knows the program's target, and neither a test's nor a benchmark's.
target() { "$ninja" -C "$work/build" -t query "$1" >/dev/null 2>&1; }
target quillfen || { echo "FAIL: no quillfen target"; exit 1; }
for name in tensor_ops_test tensor_gemm_bench; do
  if target "$name"; then echo "FAIL: $name configured without its framework"; exit 1; fi
done

if "$cmake" -S "$source" -B "$work/build" -DQF_TESTS=ON >"$work/out" 2>&1; then
  echo "FAIL: the tests were configured without GoogleTest"
  exit 1
fi
grep -q GTest "$work/out" || { cat "$work/out"; echo "FAIL: the error does not name GoogleTest"; exit 1; }
echo "the program configures without the test frameworks"
