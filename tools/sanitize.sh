#!/usr/bin/env bash
# Runs the Python test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of _vesk.
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${VESK_VENV:-.venv}"
export PATH="$PWD/$venv/bin:$PATH"
Kokkos_ROOT="$(bash tools/kokkos.sh)"
export Kokkos_ROOT

site="$PWD/build/asan-site"
rm -rf "$site"
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps --target "$site" . \
  -C build-dir=build/asan -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.VESK_SANITIZE=ON -C "cmake.define.CMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined" >&2

# The interpreter itself is not instrumented: preload the runtime and ignore its leaks.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONPATH="$site"
"$venv/bin/python" -c "import _vesk, sys; assert _vesk.__file__.startswith('$site'), _vesk.__file__"
# --capture=sys: sanitizer reports are written to file descriptor 2 and must not be swallowed
"$venv/bin/python" -m pytest -q -p no:cacheprovider --capture=sys tests "$@"
