#!/usr/bin/env bash
# A new user's first commands on the base install alone (no extras): a wheel of this checkout into a fresh
# virtualenv, its dependencies from PyPI, then the README's commands. Run once in CI by the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${VESK_VENV:-.venv}"
export PATH="$PWD/$venv/bin:$PATH"
Kokkos_ROOT="$(bash tools/kokkos.sh)"
export Kokkos_ROOT

out="${1:-build/base-install}"
rm -rf "$out" && mkdir -p "$out"
out="$(cd "$out" && pwd)"
# the same build directory as `pip install .`: nothing is compiled again
"$venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps . -w "$out/wheel" >&2
"${PYTHON:-python3}" -m venv "$out/venv"
"$out/venv/bin/python" -m pip install -q "$out"/wheel/vesk-*.whl >&2

cd "$out"
bin="$out/venv/bin"
set -x
"$bin/vesk" --version
"$bin/vesk" demo --size 48 -o demo --quiet
test -s demo/demo_network.npz && test -s demo/demo_network.vtu && test -s demo/demo_network.png
"$bin/python" - <<'PY'
import numpy as np, tifffile
rng = np.random.default_rng(0)
from scipy.ndimage import gaussian_filter
im = (gaussian_filter(rng.standard_normal((40, 40, 40)), 2) > 0).astype(np.uint8) * 255
tifffile.imwrite("rock.tif", im)
PY
"$bin/vesk" extract rock.tif --pore-value 255 --spacing 5 5 5 --length-unit um -o net.vtu --quiet
"$bin/vesk" permeability net.vtu
"$bin/vesk" plot net.vtu -o fig.png
test -s fig.png
# an extra that is not installed: one line, before any work
set +e
"$bin/vesk" extract rock.tif --pore-value 255 --chunks 20 -o chunked.npz 2> err.txt
code=$?
set -e
test "$code" = 2 && grep -q "pip install 'vesk\[chunks\]'" err.txt && test "$(wc -l < err.txt)" = 1
echo "base install: every command worked"
