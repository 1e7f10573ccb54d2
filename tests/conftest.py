import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest


def run_python(code, threads=None, env=None):
    """Run `code` in a fresh interpreter (needed for finalize and worker counts); return stdout."""
    full_env = dict(os.environ)
    full_env.pop("KOKKOS_NUM_THREADS", None)
    if threads is not None:
        full_env["OMP_NUM_THREADS"] = str(threads)
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def smooth_volume(shape, seed, sigma=1.5, offset=0.0):
    """Random periodic smooth field with few exact ties (float32)."""
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal(shape)
    k = [np.fft.fftfreq(n) for n in shape]
    kz, ky, kx = np.meshgrid(*k, indexing="ij")
    filt = np.exp(-2 * (np.pi * sigma) ** 2 * (kx ** 2 + ky ** 2 + kz ** 2))
    field = np.real(np.fft.ifftn(np.fft.fftn(noise) * filt))
    field = field / field.std() * 3.0 + offset
    return field.astype(np.float32)


def sphere_packing_sdf(shape, centres, radius):
    """Periodic SDF of overlapping solid spheres: negative inside the solid (sphere), positive in pores."""
    grids = np.meshgrid(*[np.arange(n, dtype=np.float64) for n in shape], indexing="ij")
    d = np.full(shape, np.inf)
    for c in centres:
        acc = np.zeros(shape)
        for ax, n in enumerate(shape):
            delta = np.abs(grids[ax] - c[ax])
            delta = np.minimum(delta, n - delta)
            acc += delta ** 2
        d = np.minimum(d, np.sqrt(acc))
    return (d - radius).astype(np.float32)


@pytest.fixture(scope="session")
def vesk():
    import _vesk

    return _vesk
