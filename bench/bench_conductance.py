"""Network permeability against the Stokes solution of the same image, per conduit model.

    python bench/bench_conductance.py                 # every medium, Berea cropped to 100^3
    python bench/bench_conductance.py --berea 200     # Berea 200^3 (Stokes ~90 s per axis, cached)
    python bench/bench_conductance.py --only packings,random,blobs,berea,merge --plot conductance.png

K(network) / K(Stokes), both from vesk on the same image: a cut sample along one axis (pressure between
the faces' pores for the network, reservoirs for Stokes), a periodic cell under a mean gradient. The
media are generated here (seeded); Stokes permeabilities and the per-throat calibrated conductances are
cached under ~/.cache/vesk/bench/conductance (delete it to solve again). ``--plot`` draws every model's
throat conductance against the Stokes-calibrated one for the media it solved with flow data.
"""
import argparse
import json
import os
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
CACHE = pathlib.Path(os.environ.get("VESK_CACHE", pathlib.Path.home() / ".cache" / "vesk")) / "bench" / "conductance"
BEREA = ROOT.parent / "shared" / "data" / "berea_200.npz"
BEREA_SPACING = 5.345  # um


# --- media --------------------------------------------------------------------------------------------

def lattice(cell, cells, radius, kind):
    """Solid spheres of ``radius`` (voxels) on a simple-cubic or face-centred-cubic lattice, periodic."""
    n = cell * cells
    x = np.arange(n) + 0.5
    basis = [(0, 0, 0)] if kind == "sc" else [(0, 0, 0), (0, .5, .5), (.5, 0, .5), (.5, .5, 0)]
    z, y, xx = np.meshgrid(x, x, x, indexing="ij")
    solid = np.zeros((n, n, n), bool)
    for bz, by, bx in basis:
        dz = (z / cell - bz) % 1.0 - 0.5
        dy = (y / cell - by) % 1.0 - 0.5
        dx = (xx / cell - bx) % 1.0 - 0.5
        solid |= (dx * dx + dy * dy + dz * dz) * cell * cell < radius * radius
    return ~solid


def boolean_spheres(n, porosity, radius, seed, periodic):
    """Overlapping solid spheres of one radius placed at random (a Boolean model)."""
    from scipy import ndimage

    rng = np.random.default_rng(seed)
    pad = 0 if periodic else int(np.ceil(radius))
    m = n + 2 * pad
    count = int(round(-np.log(porosity) * m ** 3 / (4 / 3 * np.pi * radius ** 3)))
    centres = np.ones((m, m, m), bool)
    idx = rng.integers(0, m, (count, 3))
    centres[idx[:, 0], idx[:, 1], idx[:, 2]] = False
    if periodic:
        tiled = np.pad(centres, int(np.ceil(radius)) + 1, mode="wrap")
        k = int(np.ceil(radius)) + 1
        dist = ndimage.distance_transform_edt(tiled)[k:-k, k:-k, k:-k]
    else:
        dist = ndimage.distance_transform_edt(centres)[pad:-pad, pad:-pad, pad:-pad]
    return np.ascontiguousarray(dist > radius)


def blobs(n, porosity, sigma, seed, periodic):
    """A thresholded Gaussian random field (blob-like pores) at the given porosity."""
    from scipy import ndimage

    rng = np.random.default_rng(seed)
    field = ndimage.gaussian_filter(rng.standard_normal((n, n, n)), sigma, mode="wrap" if periodic else "reflect")
    return np.ascontiguousarray(field > np.quantile(field, 1 - porosity))


def main_pore_cluster(im, periodic):
    """Keep the pore voxels of the largest 6-connected cluster (isolated pockets carry no flow in either)."""
    from scipy import ndimage

    lab, count = ndimage.label(im)
    if periodic:  # join clusters across the wrap
        parent = np.arange(count + 1)

        def find(a):
            while parent[a] != a:
                parent[a] = parent[parent[a]]
                a = parent[a]
            return a
        for ax in range(3):
            a, b = np.take(lab, 0, axis=ax).ravel(), np.take(lab, -1, axis=ax).ravel()
            for p, q in zip(a[(a > 0) & (b > 0)], b[(a > 0) & (b > 0)]):
                rp, rq = find(p), find(q)
                if rp != rq:
                    parent[max(rp, rq)] = min(rp, rq)
        roots = np.array([find(k) for k in range(count + 1)])
        lab = roots[lab]
    sizes = np.bincount(lab.ravel())
    sizes[0] = 0
    return lab == sizes.argmax()


def media(which, berea_size):
    """(name, image, periodic, axes, spacing, unit) of every medium of the table."""
    out = []
    if "berea" in which:
        im = np.load(BEREA)["im"].astype(bool)
        if berea_size < im.shape[0]:
            im = np.ascontiguousarray(im[:berea_size, :berea_size, :berea_size])
        out.append((f"Berea {berea_size}^3 cut", im, False, "xyz", (BEREA_SPACING,) * 3, "um"))
    if "packings" in which:
        for kind, radii in (("sc", (0.45, 0.55)), ("fcc", (0.35, 0.38))):
            for r in radii:
                im = lattice(32, 2, r * 32, kind)
                out.append((f"{kind.upper()} r/cell {r} periodic", im, True, "x", (1.0,) * 3, None))
    for name, make, key in (("random spheres", boolean_spheres, "random"), ("blobs", blobs, "blobs")):
        if key not in which:
            continue
        for porosity in (0.15, 0.25, 0.35):
            for periodic in (False, True):
                arg = 6.0 if key == "random" else 3.0
                im = make(96, porosity, arg, 11, periodic)
                im = main_pore_cluster(im, periodic)
                out.append((f"{name} phi {porosity} {'periodic' if periodic else 'cut'}", im, periodic, "x",
                            (1.0,) * 3, None))
    return out


# --- Stokes, cached -------------------------------------------------------------------------------

def _key(name, axis):
    return "".join(c if c.isalnum() else "_" for c in f"{name}_{axis}")


def stokes_reference(name, im, periodic, axis, spacing, unit, net):
    """K of the Stokes solve and the calibrated conductances on ``net``'s throats (cached)."""
    import vesk

    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"{_key(name, axis)}.npz"
    if path.exists():
        d = np.load(path)
        if d["porosity"] == im.mean():
            return float(d["k"]), float(d["seconds"]), d
    t0 = time.perf_counter()
    r = vesk.stokes(im, axis=axis, periodic=periodic, spacing_zyx=spacing, length_unit=unit, tol=1e-4)
    seconds = time.perf_counter() - t0
    flow = vesk.flow(r, network=net)
    d = {"k": r.k, "seconds": seconds, "porosity": im.mean(), "conns": flow.throats,
         "shift": flow.throat_shift(), "g": flow.throat_data["hydraulic_conductance"] * r.viscosity,
         "flow": flow.throat_data["flow"]}
    np.savez(path, **d)
    return float(r.k), seconds, d
