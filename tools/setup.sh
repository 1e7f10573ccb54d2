#!/usr/bin/env bash
# Idempotent set-up: Python environment, Kokkos, and the _vesk build.
# Everything the project needs is installed from here; later runs reuse what exists.
set -euo pipefail
cd "$(dirname "$0")/.."

venv="${VESK_VENV:-.venv}"
py="${PYTHON:-python3}"

if [ ! -x "$venv/bin/python" ]; then
  "$py" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
"$venv/bin/python" -m pip install -q -r tools/requirements.txt

export PATH="$PWD/$venv/bin:$PATH"
Kokkos_ROOT="$(bash tools/kokkos.sh)"
export Kokkos_ROOT
echo "[setup] Kokkos: $Kokkos_ROOT" >&2

"$venv/bin/python" -m pip install -q --no-build-isolation . >&2
echo "[setup] _vesk installed in $venv" >&2
