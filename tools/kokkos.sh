#!/usr/bin/env bash
# Make a Kokkos install available and print its prefix on stdout.
#
# Order of preference:
#   1. $Kokkos_ROOT / $KOKKOS_ROOT when set (a user's own Kokkos 4, e.g. from Spack or conda);
#   2. a Kokkos already installed system-wide (found by CMake);
#   3. the cached build of Kokkos 3.4.01 from Debian's trilinos source package,
#      built once (Threads + Serial, PIC, Release) into $VESK_CACHE, with one patch:
#      idle Threads workers sleep instead of yield-spinning forever (see patch_idle_wait).
set -euo pipefail

cache="${VESK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vesk}"
# The suffix names the patch level: a changed patch builds into a new prefix.
prefix="$cache/kokkos-3.4.01-idle2"
log() { echo "[kokkos] $*" >&2; }

for root in "${Kokkos_ROOT:-}" "${KOKKOS_ROOT:-}"; do
  if [ -n "$root" ] && ls "$root"/lib*/cmake/Kokkos/KokkosConfig.cmake >/dev/null 2>&1; then
    echo "$root"; exit 0
  fi
done

# A system Kokkos counts only when it has the Threads backend (Debian's binary package is Serial-only).
for cfg in /usr/lib/cmake/Kokkos /usr/lib/*/cmake/Kokkos /usr/local/lib*/cmake/Kokkos; do
  if [ -f "$cfg/KokkosConfigCommon.cmake" ] && grep -q -E 'Kokkos_DEVICES.*(THREADS|PTHREAD)' "$cfg/KokkosConfigCommon.cmake"; then
    echo "$(cd "$cfg/../../.." && pwd)"; exit 0
  fi
done

if [ -f "$prefix/.complete" ]; then echo "$prefix"; exit 0; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"

log "no Kokkos with the Threads backend found; building 3.4.01 from Debian's trilinos source into $prefix"
# The system lists only binary entries: add the matching source entries, derived from what is configured.
srcfile=/etc/apt/sources.list.d/vesk-deb-src.sources
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/ ; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$srcfile" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee /etc/apt/sources.list.d/vesk-deb-src.list >/dev/null
  else
    log "no apt sources found to derive a source entry from"; exit 1
  fi
fi
$sudo apt-get update -qq >&2
(cd "$work" && apt-get source --download-only -qq trilinos >&2)
orig="$(ls "$work"/trilinos_*.orig.tar.* | head -n 1)"
[ -n "$orig" ] || { log "trilinos source tarball not found"; exit 1; }
log "extracting packages/kokkos from $(basename "$orig")"
tar -xf "$orig" -C "$work" --wildcards '*/packages/kokkos/*'
src="$(ls -d "$work"/*/packages/kokkos | head -n 1)"
grep -q 'Kokkos_VERSION_MAJOR 3' "$src/CMakeLists.txt" || log "warning: unexpected Kokkos version in $src"

# Kokkos 3.4's Threads backend parks an idle worker in ThreadsExec::wait_yield, a bare
# sched_yield() loop: between calls a worker keeps a core busy for nothing (a Jupyter
# kernel that imported vesk burns a core). The patched loop still yields for the first
# 2 ms (a kernel launched soon after starts at once), then sleeps in steps growing from
# 50 us to 1 ms, and after 100 ms of idling in steps of 5 ms (a first kernel after a long
# pause may start up to 5 ms late). Kokkos 4 users with their own install keep their
# Kokkos' behaviour.
patch_idle_wait() {
  python3 - "$1/core/src/Threads/Kokkos_ThreadsExec_base.cpp" <<'PY'
import sys
path = sys.argv[1]
text = open(path).read()
old = """void ThreadsExec::wait_yield(volatile int& flag, const int value) {
  while (value == flag) {
    sched_yield();
  }
}"""
new = """void ThreadsExec::wait_yield(volatile int& flag, const int value) {
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pause = 0;
  for (unsigned i = 1; value == flag; ++i) {
    if (pause == 0) {
      sched_yield();
      if (i % 64) continue;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 2000000L) continue;
      pause = 50000L;
    }
    const timespec step = {0, pause};
    nanosleep(&step, nullptr);
    if (pause < 1000000L) {
      pause *= 2;
    } else if (pause < 5000000L && i % 16 == 0) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > 100000000L) pause = 5000000L;
    }
  }
}"""
if text.count(old) != 1:
    sys.exit("kokkos.sh: ThreadsExec::wait_yield not found as expected; not patching")
text = text.replace(old, new).replace("#include <sched.h>", "#include <sched.h>\n#include <time.h>", 1)
open(path, "w").write(text)
PY
}
patch_idle_wait "$src"

cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_CXX_STANDARD=17 \
  -DKokkos_ENABLE_PTHREAD=ON -DKokkos_ENABLE_SERIAL=ON \
  -DKokkos_ENABLE_TESTS=OFF -DKokkos_ENABLE_EXAMPLES=OFF \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCMAKE_POLICY_VERSION_MINIMUM=3.5 >&2
cmake --build "$work/build" -j "$(nproc)" >&2
cmake --install "$work/build" >&2
touch "$prefix/.complete"
echo "$prefix"
