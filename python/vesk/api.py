"""High-level entry points: extract a network from an image or SDF, attach flow data."""
import time
import warnings

import numpy as np

from ._core import core as _vesk

from .merge import as_rule, dropped_record, merge_record, merge_tables, pores_to_drop, relabel
from .network import (Network, hydraulic_conductance, make_provenance, network_from_record, pair_shifts, record_arrays,
                      scaled_record)
from .intake import (check_centres, check_drop_options, check_sdf_scale, check_spacing, classify, grid_of_spacing,
                     length_unit_of, triple, warn_high_porosity)
from .progress import stage_reporter
from .sdf import pore_mask


def extract(sdf_or_image, spacing_zyx=(1.0, 1.0, 1.0), origin_zyx=(0.0, 0.0, 0.0), periodic=None, progress=None,
            merge=True, drop_isolated=False, min_pore_volume=None, length_unit=None, trust_spacing=False):
    """Extract the pore network of a segmented image (bool or integer 0/1, pore = 1) or of a float SDF.

    Parameters
    ----------
    sdf_or_image : ndarray, (Nz, Ny, Nx)
        A bool or integer image (pore = 1, solid = 0), or a float signed distance field (> 0 in pores).
    spacing_zyx, origin_zyx : sequence of 3 float
        Voxel size and grid origin, z-y-x; every length of the result is in their unit.
    periodic : bool, optional
        ``False`` treats the input as a cut sample (distances stop at its faces, no basins meet across them,
        pores are labelled by the faces they touch), ``True`` as one periodic cell. By default an image is
        a cut sample and an SDF a periodic cell (the SDF of a cut sample needs ``periodic=False``).
    progress : bool or callable, optional
        ``True`` prints each stage with the elapsed time on stderr; a callable is called with a short text
        before each stage.
    merge : MergeRule, dict, True or None
        How over-segmented basins are joined (see :class:`vesk.MergeRule`): ``True`` (default) applies the
        default rule, ``None`` or ``False`` keeps the exact watershed (one pore per watershed basin).
    drop_isolated : bool
        Remove the pores that have no throat, do not touch a face of a cut sample and do not meet their
        own periodic image (checked after merging and after the volume filter). Off by default.
    min_pore_volume : float, optional
        Remove pores whose region volume (in the cube of the spacing's unit) is below this. Off by default.
        Removed pores' voxels get label 0, like solid that no grain reached, so their interfaces appear
        among the contacts with label 0; the porosity stays that of the input.
    length_unit : str, optional
        The unit of the spacing (e.g. "um"; "microns", "µm" are written "um"), carried by the network into
        its reports; "voxel" by default when the spacing is 1, else "unit".
    trust_spacing : bool
        An SDF's gradient has magnitude 1 in the unit of its spacing; a spacing that contradicts that (a
        median gradient outside 0.5-4: an SDF in voxels with a micrometre spacing, or the reverse) is
        refused unless this is ``True``. The gradient is judged at the pore voxels whose six neighbours are
        pore, on eight z-planes; when those hold fewer than 1000 such voxels (small SDFs: below about 40^3 at
        a sandstone's porosity) it is not judged and the SDF is taken as given.

    Returns
    -------
    Network
        ``merge_info`` reports how many basins were merged by which rule and how many pores were dropped;
        ``provenance`` holds vesk's version, the input's kind, shape and type, and the options.
    """
    spacing = check_spacing(spacing_zyx)
    origin = triple(origin_zyx, "origin_zyx")
    unit = length_unit_of(length_unit, spacing)
    kind, array = classify(sdf_or_image)
    if periodic is None:
        periodic = kind == "sdf"
    if not isinstance(periodic, (bool, np.bool_)):
        raise TypeError(f"periodic must be True, False or None, got {periodic!r}")
    periodic = bool(periodic)
    if kind == "sdf":
        check_sdf_scale(array, spacing, trust_spacing)
    rule = as_rule(merge)
    drop_isolated, min_pore_volume = check_drop_options(drop_isolated, min_pore_volume)
    say = stage_reporter(progress)
    timings = {}
    pad = not periodic
    if kind == "image":
        scale, grid_spacing = grid_of_spacing(spacing)
        grid_origin = (0.0, 0.0, 0.0)
        say("signed distance field, pores, segmentation, adjacency")
        # the SDF is made inside the extraction; a cut sample gets its solid layer after the last voxel
        # of each axis in the same array: the core treats every grid as periodic, and the layer keeps
        # basins from meeting across the faces
        pore = pore_mask(array)
        porosity = np.count_nonzero(pore) / pore.size
        rec = _vesk.extract_network_image(pore, list(grid_spacing), periodic)
        del pore
        sdf = rec.pop("sdf")
        timings.update(rec.pop("seconds"))
    else:
        # the core computes centres in float32 and merging compares them: both relative to the grid, the
        # origin added in float64 at the end, so that the network does not depend on where the grid lies
        scale, grid_spacing, grid_origin = 1.0, spacing, (0.0, 0.0, 0.0)
        sdf = array
        if pad:
            # a cut sample's SDF gets the solid layer of the image path, its values by the same rule (a
            # grain marker where no pore lies within the marker depth), so the SDF of a cut image gives
            # that image's network
            t0 = time.perf_counter()
            sdf = _vesk.network_sdf(array > 0, list(grid_spacing), [False] * 3, True)
            sdf[:-1, :-1, :-1] = array
            timings["pad"] = time.perf_counter() - t0
        say("pores, segmentation, adjacency")
        t0 = time.perf_counter()
        rec = _vesk.extract_network(sdf, list(grid_origin), list(grid_spacing))
        timings["extract"] = time.perf_counter() - t0
    check_centres(rec["pore_centre"], sdf.shape, grid_spacing, sdf)
    info = {"basins": len(rec["pore_radius"])}
    # A cut sample's labels (on the padded grid) are relabelled once, at the end, by the merge's and the
    # drop's tables composed, and cut to the sample in the same pass; a periodic one's in place as it goes,
    # since its throat images are read from them.
    raw_labels = rec["labels"]
    table = np.arange(len(rec["pore_radius"]) + 1, dtype=np.int32) if pad else None
    if rule is not None and rule.active:
        say("merging basins")
        t0 = time.perf_counter()
        box = None if pad else np.array(sdf.shape[::-1]) * np.array(grid_spacing[::-1])
        if pad:
            rec, info, table = merge_tables(rec, rule, box, grid_spacing, grid_origin)  # labels still the raw basins
            rec["labels"] = raw_labels
        else:
            rec, info = merge_record(rec, rule, box, grid_spacing, grid_origin, in_place=True)
        timings["merge"] = time.perf_counter() - t0
    if drop_isolated or min_pore_volume is not None:
        t0 = time.perf_counter()
        rec, dropped, table = _drop_pores(rec, spacing, drop_isolated, min_pore_volume, pad, table)
        info.update(dropped)
        timings["drop"] = time.perf_counter() - t0
    conduits = shift = None
    if periodic:
        t0 = time.perf_counter()
        conduits = _vesk.extract_throat_images(sdf, rec["labels"], np.ascontiguousarray(rec["pore_peak"], np.int64),
                                               np.ascontiguousarray(rec["pore_centre"], np.float64),
                                               list(grid_origin), list(grid_spacing))
        shift = pair_shifts(rec["throat_conns"], rec["throat_face"], conduits)
        timings["images"] = time.perf_counter() - t0
    if scale is not None:
        rec = scaled_record(rec, origin, scale)
        conduits = scaled_record(conduits, origin, scale) if conduits is not None else None
    say("network")
    labels = rec["labels"]
    if pad:
        labels = np.empty(tuple(n - 1 for n in raw_labels.shape), np.int32)
        _vesk.relabel_basins(raw_labels, np.ascontiguousarray(table, np.int32), labels)
    provenance = make_provenance(kind, array.shape, array.dtype, {
        "periodic": periodic, "spacing_zyx": spacing, "origin_zyx": origin, "length_unit": unit,
        "merge": None if rule is None else {"inclusion": rule.inclusion, "saddle_ratio": rule.saddle_ratio},
        "drop_isolated": bool(drop_isolated), "min_pore_volume": min_pore_volume,
        "trust_spacing": bool(trust_spacing)})
    if kind != "image":
        inner = sdf[:-1, :-1, :-1] if pad else sdf
        porosity = np.count_nonzero(inner > 0) / inner.size if inner.size else float("nan")
    net = network_from_record(rec, origin, spacing, timings, labels=labels, periodic=periodic,
                              conduits=conduits, shift=shift, length_unit=unit, merge_info=info,
                              provenance=provenance, porosity=float(porosity))
    if kind == "image":
        warn_high_porosity(net.porosity)
    return net


def _boundary_pores(labels, n, pad, table=None):
    """Pores that touch a face of a cut sample (padded grid) or meet their own image across the wrap; the
    labels read through ``table`` (old label -> pore) when given."""
    out = np.zeros(n + 1, bool)

    def face(index, axis):
        plane = np.take(labels, index, axis=axis)
        return np.where(plane > 0, table[np.maximum(plane, 0)], plane) if table is not None else plane

    for axis in range(3):
        first = face(0, axis)
        last = face(labels.shape[axis] - (2 if pad else 1), axis)
        if pad:
            out[first[first > 0]] = True
            out[last[last > 0]] = True
        else:
            same = (first == last) & (first > 0)
            out[first[same]] = True
    return out[1:]


def _drop_pores(rec, physical_spacing, drop_isolated, min_pore_volume, pad, table=None):
    """Remove small and isolated pores: their voxels become 0, the record is that of the new labels.

    With ``table`` (old label -> pore, the labels not yet relabelled) the labels stay as they are and the
    table returned is the composed one; otherwise they are relabelled in place (and the table is None)."""
    gone, dropped = pores_to_drop(rec, np.prod(physical_spacing), drop_isolated, min_pore_volume,
                                  _boundary_pores(rec["labels"], len(rec["pore_radius"]), pad, table))
    if not gone.any():
        return rec, dropped, table
    out, lut = dropped_record(rec, gone)
    if table is not None:
        out["labels"] = rec["labels"]
        return out, dropped, lut[table]
    out["labels"] = relabel(rec["labels"], lut, len(rec["grain_voxels"]))
    return out, dropped, None


def flow(network_or_sdf, u=None, v=None, w=None, p=None, ox=None, oy=None, oz=None, grad_p_zyx=(0.0, 0.0, 0.0), *, sdf=None,
         spacing_zyx=None, origin_zyx=None, length_unit=None, network=None):
    """Per-pore and per-patch throat flow data from a MAC field on the SDF grid.

    ``network_or_sdf`` is a :class:`vesk.StokesResult` (its own grid and fields: the other arguments are
    not needed; with ``network=``, a merged network of the same image, the flow data are carried onto
    that network's pores), a float SDF array, or a :class:`Network` together with the ``sdf`` it was
    extracted from (the network lends its spacing and origin). The flow data belong to the exact watershed
    of the SDF, one pore per basin: a merged network's pores are not used. Returns a :class:`Network` whose throats are per face patch and whose throat data hold
    ``flow``, ``area``, ``pressure_drop`` and ``hydraulic_conductance`` (flow / pressure drop, NaN where
    the drop is zero); pore data hold ``pressure`` and ``residual``.
    """
    from .stokes import StokesResult, flow_network

    if isinstance(network_or_sdf, StokesResult):
        return flow_network(network_or_sdf, sdf=sdf, network=network)
    if u is None or v is None or w is None or p is None:
        raise TypeError("flow() needs the MAC fields u, v, w and p (or a vesk.StokesResult)")
    if isinstance(network_or_sdf, Network):
        if sdf is None:
            raise ValueError("pass the SDF the network was extracted from as sdf=...")
        spacing = spacing_zyx or network_or_sdf.spacing_zyx
        origin = origin_zyx or network_or_sdf.origin_zyx
        length_unit = length_unit or network_or_sdf.length_unit
    else:
        sdf = network_or_sdf
        spacing = spacing_zyx or (1.0, 1.0, 1.0)
        origin = origin_zyx or (0.0, 0.0, 0.0)
    spacing = check_spacing(spacing)
    origin = triple(origin, "origin_zyx")
    unit = length_unit_of(length_unit, spacing)
    kind, sdf = classify(sdf)
    if kind != "sdf":
        raise ValueError("flow needs the float signed distance field the MAC field lives on, not an image")
    net = flow_in_units(sdf, 1.0, u, v, w, p, ox, oy, oz, grad_p_zyx, spacing, origin, unit)
    _check_drive(net, grad_p_zyx)
    return net


def _check_drive(net, grad_p_zyx):
    """Warn when fields taken as one periodic cell carry a mean flow that no given gradient drives: in a
    periodic cell the mean pressure gradient (the solve's body force) is the drive, and without it the pressure
    drops across the wrap miss it, so the throats' conductances are noise (K of any sign)."""
    if any(float(g) != 0.0 for g in grad_p_zyx) or net.n_throats == 0 or net.box_xyz is None:
        return
    q = np.asarray(net.throat_data["flow"], np.float64)[:, None] * net.throat_vectors()
    mean, scale = np.abs(q.sum(axis=0)), np.abs(q).sum(axis=0)
    driven = [a for a, m, s in zip("xyz", mean, scale) if s > 0 and m > 1e-3 * s and m >= 0.1 * mean.max()]
    if driven:
        warnings.warn(f"the fields carry a mean flow along {', '.join(driven)} but grad_p_zyx is zero: the SDF grid is "
                      "taken as one periodic cell, whose drive is the mean pressure gradient (the solve's body force), "
                      "so pass it as grad_p_zyx; a cut sample's solve does not fit this form. vesk.flow(vesk.stokes("
                      "...)) does either itself", RuntimeWarning, stacklevel=2)


def flow_in_units(sdf, sdf_unit, u, v, w, p, ox, oy, oz, grad_p_zyx, spacing, origin, unit):
    """:func:`flow`'s network from an SDF whose lengths are in units of ``sdf_unit`` (the core's grid is
    ``spacing / sdf_unit``), the fields and ``grad_p_zyx`` in the caller's units.

    A Stokes result's flow data pass the SDF in units of the smallest spacing, as vesk.extract's image path
    makes it: the core's sub-voxel pore centres are guarded by an absolute weight, so an SDF in metres put
    every centre on its voxel, and the pore pressures and conductances with it. The core's fluxes are then
    per grid face area and its gradient per grid length."""
    scale = float(sdf_unit)
    grid = [h / scale for h in spacing]
    grad = [float(g) * scale for g in grad_p_zyx]
    t0 = time.perf_counter()
    rec = _vesk.extract_network_with_flow(sdf, [0.0, 0.0, 0.0], grid, u, v, w, p, ox, oy, oz,
                                          grad)  # relative to the grid, as extract's centres
    elapsed = time.perf_counter() - t0
    rec = scaled_record(rec, origin, scale)
    r = rec["flow"]
    for name in ("throat_flow", "throat_area", "pore_residual"):  # per grid face area: scale^2 to the unit's
        r[name] = np.asarray(r[name], np.float64) * (scale * scale)
    if not (np.isfinite(r["throat_dp"]).all() and np.isfinite(r["pore_pressure"]).all()):
        # the fields are checked finite by the core: only the gradient times the box can overflow
        raise ValueError("grad_p_zyx is too large for this grid: the pressure drops across it overflow")
    pore_data, _ = record_arrays(rec, spacing)
    pore_data.update(pressure=r["pore_pressure"], residual=r["pore_residual"])
    return Network(
        coords=rec["pore_centre"], radius=rec["pore_radius"], labels=rec["labels"],
        throats=r["throats"].astype(np.int64) - 1, solid_contacts=rec["contacts"], spacing_zyx=spacing,
        origin_zyx=origin,
        throat_data={"flow": r["throat_flow"], "area": r["throat_area"], "pressure_drop": r["throat_dp"],
                     "hydraulic_conductance": hydraulic_conductance(r["throat_flow"], r["throat_dp"]),
                     "shift": r["throat_shift"].astype(np.int64)},
        pore_data=pore_data, timings={"flow": elapsed}, periodic=True, length_unit=unit)
