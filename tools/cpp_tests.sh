#!/usr/bin/env bash
# Builds and runs the C++ tests (GoogleTest from Debian's libgtest-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${VESK_VENV:-.venv}"
export PATH="$PWD/$venv/bin:$PATH"

if [ ! -f /usr/include/gtest/gtest.h ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libgtest-dev >&2
fi
Kokkos_ROOT="$(bash tools/kokkos.sh)"
export Kokkos_ROOT
cmake -S . -B build/cpp-tests -G Ninja -DVESK_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release ${VESK_CMAKE_ARGS:-} >/dev/null
cmake --build build/cpp-tests --target vesk_cpp_tests >/dev/null
./build/cpp-tests/vesk_cpp_tests --gtest_brief=1
