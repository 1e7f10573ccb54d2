"""High-level entry points: extract a network from an image or SDF, attach flow data."""
import time

import numpy as np

import _vesk

from .network import Network, hydraulic_conductance, network_from_record, record_arrays
from .sdf import _check_spacing, network_sdf


def _is_image(array):
    array = np.asarray(array)
    if array.dtype == bool:
        return True
    if np.issubdtype(array.dtype, np.integer):
        return True
    return False


def _triple(values, name):
    try:
        t = tuple(float(v) for v in values)
    except TypeError:
        raise ValueError(f"{name} must be three numbers (z, y, x)") from None
    if len(t) != 3:
        raise ValueError(f"{name} must be three numbers (z, y, x)")
    return t


def extract(sdf_or_image, spacing_zyx=(1.0, 1.0, 1.0), origin_zyx=(0.0, 0.0, 0.0), periodic=False, progress=None):
    """Extract the pore network of a segmented image (bool or integer 0/1, pore = 1) or of a float SDF.

    Returns a :class:`Network` in the units of ``spacing_zyx`` / ``origin_zyx``. For an image,
    ``periodic=False`` (the default) treats it as a cut sample: distances stop at its faces and no basins
    meet across them; ``periodic=True`` treats it as one periodic cell. An SDF is always taken as periodic.
    ``progress``, when given, is called with a short text before each stage.
    """
    spacing = _check_spacing(spacing_zyx)
    origin = _triple(origin_zyx, "origin_zyx")
    say = progress or (lambda text: None)
    timings = {}
    array = np.asarray(sdf_or_image)
    if array.ndim != 3:
        raise ValueError(f"the input must be 3-D (Nz, Ny, Nx), got {array.ndim}-D")
    pad = False
    if _is_image(array):
        say("signed distance field")
        t0 = time.perf_counter()
        sdf = network_sdf(array, spacing, periodic=periodic)
        timings["sdf"] = time.perf_counter() - t0
        pad = not periodic
    else:
        sdf = np.ascontiguousarray(array, np.float32)
    say("pores, segmentation, adjacency")
    t0 = time.perf_counter()
    if pad:
        # The core treats every grid as periodic. A one-voxel solid layer after the last
        # voxel of each axis keeps basins from meeting across the faces of a cut sample.
        sdf = np.pad(sdf, [(0, 1)] * 3, constant_values=np.float32(-min(spacing)))
    rec = _vesk.extract_network(sdf, list(origin), list(spacing))
    timings["extract"] = time.perf_counter() - t0
    say("network")
    labels = np.ascontiguousarray(rec["labels"][:-1, :-1, :-1]) if pad else rec["labels"]
    return network_from_record(rec, origin, spacing, timings, labels=labels)


def flow(network_or_sdf, u, v, w, p, ox=None, oy=None, oz=None, grad_p_zyx=(0.0, 0.0, 0.0), *, sdf=None,
         spacing_zyx=None, origin_zyx=None):
    """Per-pore and per-patch throat flow data from a MAC field on the SDF grid.

    ``network_or_sdf`` is a float SDF array, or a :class:`Network` together with the ``sdf`` it was
    extracted from. Returns a :class:`Network` whose throats are per face patch and whose throat data hold
    ``flow``, ``area``, ``pressure_drop`` and ``hydraulic_conductance`` (flow / pressure drop, NaN where
    the drop is zero); pore data hold ``pressure`` and ``residual``.
    """
    if isinstance(network_or_sdf, Network):
        if sdf is None:
            raise ValueError("pass the SDF the network was extracted from as sdf=...")
        spacing = spacing_zyx or network_or_sdf.spacing_zyx
        origin = origin_zyx or network_or_sdf.origin_zyx
    else:
        sdf = network_or_sdf
        spacing = spacing_zyx or (1.0, 1.0, 1.0)
        origin = origin_zyx or (0.0, 0.0, 0.0)
    spacing = _check_spacing(spacing)
    origin = _triple(origin, "origin_zyx")
    sdf = np.ascontiguousarray(sdf, np.float32)
    t0 = time.perf_counter()
    rec = _vesk.extract_network_with_flow(sdf, list(origin), list(spacing), u, v, w, p, ox, oy, oz,
                                          list(grad_p_zyx))
    elapsed = time.perf_counter() - t0
    r = rec["flow"]
    pore_data, _ = record_arrays(rec, spacing)
    pore_data.update(pressure=r["pore_pressure"], residual=r["pore_residual"])
    return Network(
        coords=rec["pore_centre"], radius=rec["pore_radius"], labels=rec["labels"],
        throats=r["throats"].astype(np.int64) - 1, solid_contacts=rec["contacts"], spacing_zyx=spacing,
        origin_zyx=origin,
        throat_data={"flow": r["throat_flow"], "area": r["throat_area"], "pressure_drop": r["throat_dp"],
                     "hydraulic_conductance": hydraulic_conductance(r["throat_flow"], r["throat_dp"])},
        pore_data=pore_data, timings={"flow": elapsed})
