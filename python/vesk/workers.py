"""How many worker threads the package gives the core.

The core alone runs on one worker unless the environment or a container quota says otherwise (a module
imported by others should not take a machine). The package is what a user runs, so it asks for the cores
the process may run on: its affinity mask, capped by a cgroup v2 CPU quota. An explicit choice
(``OMP_NUM_THREADS``, ``KOKKOS_NUM_THREADS``, ``vesk --workers``) always wins.
"""
import os
import sys


def _quota(membership="/proc/self/cgroup", root="/sys/fs/cgroup"):
    """The smallest CPU quota (in whole CPUs, rounded up) on the process's cgroup v2 path, 0 for none."""
    try:
        with open(membership) as f:
            path = next((line.split(":", 2)[2].strip() for line in f if line.startswith("0::")), None)
    except (OSError, IndexError):
        return 0
    parts = [p for p in path.split("/") if p] if path is not None else None
    best = 0
    for k in range(len(parts), -1, -1) if parts is not None else ():
        level = "".join("/" + p for p in parts[:k])
        try:
            with open(f"{root}{level}/cpu.max") as f:
                quota, period = f.readline().split()[:2]
            if quota != "max" and int(quota) > 0 and int(period) > 0:
                cpus = -(-int(quota) // int(period))
                best = cpus if best == 0 else min(best, cpus)
        except (OSError, ValueError):
            pass
    return best


def available_cores():
    """Cores this process may run on: its affinity mask, capped by a container CPU quota."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    quota = _quota()
    return max(1, min(cores, quota) if quota else cores)


def _chosen(environ):
    return any(environ.get(name, "").strip() for name in ("OMP_NUM_THREADS", "KOKKOS_NUM_THREADS"))


def use_available_cores(environ=None):
    """Before the core starts: give it the available cores unless the user has chosen a count."""
    environ = os.environ if environ is None else environ
    if "_vesk" not in sys.modules and not _chosen(environ):
        environ["OMP_NUM_THREADS"] = str(available_cores())


def set_workers(count, environ=None):
    """Ask for `count` worker threads (``vesk --workers``); the core must not have started yet."""
    environ = os.environ if environ is None else environ
    if not isinstance(count, int) or isinstance(count, bool) or count < 1:
        raise ValueError(f"the worker count must be a positive whole number, got {count!r}")
    if "_vesk" in sys.modules:
        running = int(getattr(sys.modules["_vesk"], "worker_count", 0) or 0)
        if running != count:
            raise RuntimeError(f"the core already runs {running} workers: the count is set before its first use")
        return
    environ["OMP_NUM_THREADS"] = str(count)
    if environ.get("KOKKOS_NUM_THREADS", "").strip():
        environ["KOKKOS_NUM_THREADS"] = str(count)
