"""Steady Stokes flow through the pore space of an image, on the grid's own MAC layout.

The solver is the core's (:class:`_vesk.StokesSolver`): a velocity on every open voxel face, a pressure in
every pore voxel, walls on the voxel faces. This module drives it (progress, Ctrl-C, convergence), gives
the permeability in the length unit squared and in millidarcy, saves and loads the fields, and turns a
solution into network flow data (:func:`vesk.flow`).

Driving: a unit mean pressure gradient along the chosen axis. A periodic axis carries it as a body force;
a cut axis gets one reservoir layer beyond each end face at fixed pressures, ``(N + 1) h`` apart (``N``
voxels of size ``h`` along the axis), and its other cut axes are closed walls.
"""
import base64
import json
import os
import pathlib
import sys
import tempfile
import time
import warnings
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

import numpy as np

from ._core import core as _vesk

from .intake import check_spacing, classify, grid_of_spacing, length_unit_of, triple
from .network import image_count
from .permeability import DARCY_M2, LENGTH_UNITS

AXES = {"x": 0, "y": 1, "z": 2}
FIELD_FORMATS = (".npz", ".vti")


@dataclass
class StokesResult:
    """A Stokes solution: MAC fields on the image grid and what follows from them.

    ``u``, ``v``, ``w`` (float64, (Nz, Ny, Nx)) are the velocities on each voxel's -x, -y and -z face
    (zero on closed faces), ``p`` the pressure at voxel centres (solid voxels hold the mean of their pore
    neighbours). For a cut axis, ``outlet`` holds the velocity on the +axis faces of the last slice
    (shaped as the other two axes, z-y-x order), which the (Nz, Ny, Nx) layout has no slot for.
    ``k`` is the permeability along ``axis`` in ``unit``, ``millidarcy`` the same in mD when the length
    unit is known. ``residual_history`` and ``k_history`` hold one entry per iteration.
    """

    u: np.ndarray
    v: np.ndarray
    w: np.ndarray
    p: np.ndarray
    outlet: object
    axis: str
    periodic: tuple
    k: float
    unit: str
    millidarcy: object
    porosity: float
    iterations: int
    residual: float
    converged: bool
    divergence: float
    spacing_zyx: tuple
    origin_zyx: tuple
    length_unit: str
    viscosity: float
    residual_history: np.ndarray = field(repr=False, default=None)
    k_history: np.ndarray = field(repr=False, default=None)
    pore: np.ndarray = field(repr=False, default=None)  # the pore mask the flow went through
    sdf: np.ndarray = field(repr=False, default=None)   # the SDF for network flow data, when known
    timings: dict = field(default_factory=dict)
    notes: list = field(default_factory=list)

    @property
    def cut(self):
        return not self.periodic[2 - AXES[self.axis]]

    @property
    def mean_gradient_zyx(self):
        """The mean pressure gradient the solution was driven by (z, y, x): -1 along the axis."""
        g = [0.0, 0.0, 0.0]
        g[2 - AXES[self.axis]] = -1.0
        return tuple(g)

    def __str__(self):
        lines = [f"Stokes flow along {self.axis} ({'cut sample' if self.cut else 'periodic cell'}), "
                 f"{self.u.shape[2]} x {self.u.shape[1]} x {self.u.shape[0]} voxels, porosity {self.porosity:.4f}"]
        text = f"k  {self.k:.6g} {self.unit}"
        if self.millidarcy is not None:
            text += f" = {self.millidarcy:.6g} mD"
        lines.append(text)
        state = "converged" if self.converged else "NOT converged"
        lines.append(f"{state} after {self.iterations} iterations, relative residual {self.residual:.3g}, "
                     f"largest voxel divergence {self.divergence:.2g} of the largest face flow")
        lines.extend(self.notes)
        return "\n".join(lines)

    def save(self, path):
        """Write the fields: ``.npz`` (everything, for :func:`load_field`) or ``.vti`` (ParaView: the face
        velocities, the cell-centred velocity and its magnitude, the pressure and the pore mask as cell
        data; also read back by :func:`load_field`). Written under a temporary name and renamed into place.
        """
        path = pathlib.Path(path)
        ext = path.suffix.lower()
        if ext not in FIELD_FORMATS:
            raise ValueError(f"unknown field file type {path.suffix!r}: use .npz or .vti")
        target = pathlib.Path(os.path.realpath(path))
        from .io.files import _mode_for

        fd, tmp = tempfile.mkstemp(prefix=".vesk-", suffix=".partial" + ext, dir=target.parent)
        os.close(fd)
        try:
            os.chmod(tmp, _mode_for(target))  # mkstemp's 0600 would hide the field from everyone else
            if ext == ".npz":
                arrays = dict(u=self.u, v=self.v, w=self.w, p=self.p, pore=self.pore,
                              residual_history=self.residual_history, k_history=self.k_history,
                              meta=np.frombuffer(json.dumps(self._meta()).encode(), np.uint8))
                if self.outlet is not None:
                    arrays["outlet"] = self.outlet
                arrays = {k: v for k, v in arrays.items() if v is not None}
                with open(tmp, "wb") as f:
                    np.savez_compressed(f, **arrays)
            else:
                _write_vti(tmp, self)
            os.replace(tmp, target)
        except BaseException:
            pathlib.Path(tmp).unlink(missing_ok=True)
            raise
        return path

    def speed(self):
        """Velocity magnitude at voxel centres (each component the mean of the voxel's two faces)."""
        return np.sqrt(sum(c * c for c in _centred(self)))

    def plot(self, path, slice_axis="z", index=None):
        """Write a picture of the velocity magnitude on one slice (the middle one by default), solid grey."""
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        a = {"x": 2, "y": 1, "z": 0}[slice_axis]
        index = self.u.shape[a] // 2 if index is None else int(index)
        speed = np.take(self.speed(), index, axis=a)
        pore = np.take(self.pore, index, axis=a)
        shown = np.ma.masked_where(~pore, speed)
        fig, ax = plt.subplots(figsize=(6.4, 5.4), dpi=110)
        cmap = matplotlib.colormaps["inferno"].copy()
        cmap.set_bad("0.75")
        im = ax.imshow(shown, origin="lower", cmap=cmap, interpolation="nearest")
        names = [n for i, n in ((0, "z"), (1, "y"), (2, "x")) if i != a]
        ax.set_xlabel(f"{names[1]} (voxels)")
        ax.set_ylabel(f"{names[0]} (voxels)")
        ax.set_title(f"|u| on {slice_axis} = {index}, flow along {self.axis}; K = {self.k:.4g} {self.unit}"
                     + (f" ({self.millidarcy:.0f} mD)" if self.millidarcy is not None else ""), fontsize=9)
        fig.colorbar(im, ax=ax, label=f"velocity magnitude (unit gradient, viscosity {self.viscosity:g})")
        fig.tight_layout()
        fig.savefig(path)
        plt.close(fig)
        return pathlib.Path(path)

    def _meta(self):
        return dict(kind="vesk.stokes", version=1, axis=self.axis, periodic=list(self.periodic), k=self.k,
                    unit=self.unit, millidarcy=self.millidarcy, porosity=self.porosity, iterations=self.iterations,
                    residual=self.residual, converged=self.converged, divergence=self.divergence,
                    spacing_zyx=list(self.spacing_zyx), origin_zyx=list(self.origin_zyx),
                    length_unit=self.length_unit, viscosity=self.viscosity, notes=self.notes)


def _pore_mask(kind, array):
    if kind == "image":
        from .sdf import pore_mask as mask_of

        try:
            return mask_of(array)
        except ValueError as e:
            if "both phases" not in str(e):
                raise
            return np.asarray(array) != 0  # all pore or all solid: the solver says what follows
    return array > 0


def stokes(image_or_sdf, axis="x", spacing_zyx=(1.0, 1.0, 1.0), origin_zyx=(0.0, 0.0, 0.0), periodic=False, tol=1e-4,
           max_iterations=20000, viscosity=1.0, progress=None, length_unit=None):
    """Solve steady Stokes flow through the pore space along one axis.

    Parameters
    ----------
    image_or_sdf : ndarray, (Nz, Ny, Nx)
        A bool or 0/1 image (pore = 1) or a float signed distance field (pore where > 0).
    axis : {"x", "y", "z"}
        The direction of the mean pressure gradient (x = last array axis).
    spacing_zyx, origin_zyx : sequence of 3 float
        Voxel size and grid origin, z-y-x; the permeability comes out in the spacing's unit squared.
    periodic : bool or sequence of 3 bool
        ``False`` (default): a cut sample, driven by fixed pressures on a reservoir layer beyond each end
        face of ``axis``, the other faces closed. ``True``: one periodic cell, driven by a body force.
        Three values (z, y, x) set each axis on its own.
    tol : float
        Relative tolerance on the permeability (default 1e-4); see Notes.
    max_iterations : int
        The solve stops there, converged or not (then ``converged`` is False and a warning is issued).
    viscosity : float
        Dynamic viscosity (default 1); the permeability does not depend on it, the velocities do.
    progress : bool or callable, optional
        ``True`` prints the iteration, residual and permeability to stderr as the solve goes on; a
        callable is called with a dict of the same every few dozen iterations.
    length_unit : str, optional
        The unit of the spacing ("um", "mm", "m", ...); with a known unit the result is also in mD.

    Returns
    -------
    StokesResult

    Notes
    -----
    The solve (MINRES, preconditioned by Jacobi on the velocities and a multigrid cycle on the pressure)
    stops once its relative residual is below ``tol`` and the permeability has changed by less than
    ``tol`` (relative) over the last 20 iterations; on sandstone and sphere packings that leaves the
    permeability within about ``tol`` of its limit. The velocity is then projected onto discretely
    divergence-free fields, so every pore voxel's net outflow is at round-off level. Ctrl-C stops the
    solve between iterations (KeyboardInterrupt). Memory: about 150 bytes per pore voxel while solving
    (tolerances from 1e-5 up store the Krylov vectors in single precision, restarting from the true residual;
    tighter ones in double, about 235 bytes), plus the returned fields (32 bytes per voxel of the grid).
    """
    if axis not in AXES:
        raise ValueError(f"axis must be 'x', 'y' or 'z', got {axis!r}")
    spacing = check_spacing(spacing_zyx)
    origin = triple(origin_zyx, "origin_zyx")
    unit = length_unit_of(length_unit, spacing)
    if isinstance(periodic, (bool, np.bool_)):
        periodic_zyx = (bool(periodic),) * 3
    else:
        # a string is a sequence too: "yes" read as three True values
        flag = lambda v: isinstance(v, (bool, np.bool_)) or (isinstance(v, (int, np.integer)) and v in (0, 1))  # noqa: E731
        try:
            if isinstance(periodic, (str, bytes)) or not all(flag(v) for v in periodic):
                raise TypeError
            periodic_zyx = tuple(bool(v) for v in periodic)
        except TypeError:
            raise TypeError("periodic must be True, False or three booleans (z, y, x)") from None
        if len(periodic_zyx) != 3:
            raise ValueError("periodic must be True, False or three booleans (z, y, x)")
    try:
        tol = float(tol)
    except (TypeError, ValueError):
        tol = float("nan")
    if not (0 < tol < 1):
        raise ValueError("tol must be a number between 0 and 1")
    if isinstance(max_iterations, bool) or not isinstance(max_iterations, (int, np.integer)) or max_iterations < 1:
        raise ValueError("max_iterations must be a positive integer")
    say = _progress_of(progress)
    kind, array = classify(image_or_sdf)
    pore = np.ascontiguousarray(_pore_mask(kind, array))
    sdf = array if kind == "sdf" else None
    notes = []
    t0 = time.perf_counter()
    # solved in units of the smallest spacing and scaled back: the solver's single-precision vectors hold
    # velocities of the order of the spacing squared, which underflowed (K = NaN, reported converged) or
    # overflowed for spacings far from 1
    scale, grid = grid_of_spacing(spacing)
    solver = _vesk.StokesSolver(np.where(pore, np.float32(1), np.float32(-1)), list(grid), list(periodic_zyx), axis,
                                float(viscosity))
    timings = {"setup": time.perf_counter() - t0}
    porosity = float(pore.mean()) if pore.size else float("nan")
    del pore  # made again for the result: a byte a voxel less while the solver holds its vectors
    if not solver.walled:
        raise ValueError("the cell holds no solid and is periodic across the flow: nothing resists the flow, "
                         "so there is no steady Stokes flow (the permeability is infinite)")
    a = AXES[axis]
    if solver.pore_voxels == 0:
        notes.append("the image has no pore voxel: nothing flows (K = 0)")
    elif not periodic_zyx[2 - a] and not solver.connected:
        notes.append(f"no pore path joins the two {axis} faces: nothing flows through the sample (K = 0)")
    elif not solver.connected:
        notes.append(f"no pore path winds round the periodic cell along {axis}: the pressure balances the driving "
                     "force everywhere and nothing flows (K = 0)")
    t0 = time.perf_counter()
    status = solver.status
    chunk = 25
    while not status["converged"] and status["iterations"] < max_iterations:
        try:
            status = solver.iterate(min(chunk, max_iterations - status["iterations"]), tol)
        except RuntimeError as e:
            ratio = max(grid) / min(grid)
            if "preconditioner is not positive" not in str(e) or ratio < 10:
                raise
            # the single-precision pressure cycle loses definiteness on cells this far from cubic
            raise ValueError(f"the Stokes solve broke down on voxels {ratio:.3g} times longer along one axis than "
                             "another (spacing_zyx): resample the image to voxels nearer to cubes") from None
        say(dict(status, k=status["k"] * scale * scale, elapsed=time.perf_counter() - t0))
        chunk = min(chunk * 2, 200)
    timings["solve"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    out = solver.finish()
    timings["project"] = time.perf_counter() - t0
    for name in ("u", "v", "w", "outlet"):  # velocities go as length^2 under a unit gradient, pressures as length
        if out[name] is not None:
            out[name] *= scale * scale
    out["p"] *= scale
    pore = np.ascontiguousarray(_pore_mask(kind, array))
    say(None)
    if not out["converged"]:
        message = (f"the Stokes solve did not converge in {max_iterations} iterations (relative residual "
                   f"{out['residual']:.3g}): raise max_iterations or tol")
        notes.append(message)
        warnings.warn(message, RuntimeWarning, stacklevel=2)
    for note in notes:
        if "K = 0" in note:
            warnings.warn(note, RuntimeWarning, stacklevel=2)
    k = float(out["k"]) * scale * scale
    md = None
    if unit in LENGTH_UNITS:
        md = k * LENGTH_UNITS[unit] ** 2 / DARCY_M2 * 1e3
    return StokesResult(
        u=out["u"], v=out["v"], w=out["w"], p=out["p"], outlet=out["outlet"], axis=axis, periodic=periodic_zyx, k=k,
        unit=f"{unit}^2", millidarcy=md, porosity=porosity, iterations=int(out["iterations"]),
        residual=float(out["residual"]), converged=bool(out["converged"]), divergence=float(out["divergence"]),
        spacing_zyx=spacing, origin_zyx=origin, length_unit=unit, viscosity=float(viscosity),
        residual_history=np.asarray(solver.residual_history), k_history=np.asarray(solver.k_history) * scale * scale,
        pore=pore,
        sdf=sdf, timings=timings, notes=notes)


def _progress_of(progress):
    if progress is None or progress is False:
        return lambda status: None
    if callable(progress):
        return lambda status: None if status is None else progress(status)
    if progress is True:
        def say(status):
            if status is None:
                print(file=sys.stderr, flush=True)
                return
            print(f"\r[vesk stokes] iteration {status['iterations']:6d}  residual {status['residual']:.3e}  "
                  f"k {status['k']:.6g}  {status['elapsed']:7.1f} s", end="", file=sys.stderr, flush=True)
        return say
    raise TypeError("progress must be True, False, None or a callable")


def load_field(path):
    """Read a Stokes solution written by :meth:`StokesResult.save` (``.npz`` or ``.vti``)."""
    path = pathlib.Path(path)
    ext = path.suffix.lower()
    if ext not in FIELD_FORMATS:
        raise ValueError(f"unknown field file type {path.suffix!r}: use .npz or .vti")
    if ext == ".vti":
        arrays, meta = _read_vti(path)
    else:
        with np.load(path, allow_pickle=False) as d:
            if "meta" not in d.files:
                raise ValueError(f"{path} is not a vesk Stokes field (no meta member)")
            meta = json.loads(d["meta"].tobytes().decode())
            arrays = {k: d[k] for k in d.files if k != "meta"}
    if meta.get("kind") != "vesk.stokes":
        raise ValueError(f"{path} is not a vesk Stokes field")
    shape = arrays["u"].shape
    for name in ("u", "v", "w", "p", "pore"):
        if name not in arrays or arrays[name].shape != shape or arrays[name].ndim != 3:
            raise ValueError(f"{path}: the {name} field is missing or not shaped like u")
    return StokesResult(
        u=arrays["u"].astype(np.float64), v=arrays["v"].astype(np.float64), w=arrays["w"].astype(np.float64),
        p=arrays["p"].astype(np.float64), outlet=arrays.get("outlet"), axis=meta["axis"],
        periodic=tuple(bool(v) for v in meta["periodic"]), k=float(meta["k"]), unit=meta["unit"],
        millidarcy=meta.get("millidarcy"), porosity=float(meta["porosity"]), iterations=int(meta["iterations"]),
        residual=float(meta["residual"]), converged=bool(meta["converged"]), divergence=float(meta["divergence"]),
        spacing_zyx=tuple(meta["spacing_zyx"]), origin_zyx=tuple(meta["origin_zyx"]),
        length_unit=meta["length_unit"], viscosity=float(meta["viscosity"]),
        residual_history=arrays.get("residual_history"), k_history=arrays.get("k_history"),
        pore=arrays["pore"].astype(bool), notes=list(meta.get("notes", [])))


# VTK ImageData, XML with inline base64 data: one cell per voxel, the cell's centre at the voxel's position.
_VTK_TYPES = {np.dtype(np.float64): "Float64", np.dtype(np.float32): "Float32", np.dtype(np.uint8): "UInt8"}


def _centred(r):
    """The velocity at voxel centres, x, y, z: each component the mean of the voxel's two faces (a closed
    box face holds 0; the outlet faces of a cut axis hold ``outlet``)."""
    comps = []
    for f, axis in ((r.u, 2), (r.v, 1), (r.w, 0)):
        nxt = np.roll(f, -1, axis=axis)
        if not r.periodic[axis]:
            idx = [slice(None)] * 3
            idx[axis] = -1
            nxt[tuple(idx)] = r.outlet if r.outlet is not None and 2 - AXES[r.axis] == axis else 0.0
        comps.append(0.5 * (f + nxt))
    return comps


def _vti_array(name, values, components=1):
    values = np.ascontiguousarray(values)
    raw = values.tobytes()
    payload = base64.b64encode(np.uint64(len(raw)).tobytes() + raw).decode()
    return (f'<DataArray type="{_VTK_TYPES[values.dtype]}" Name="{name}" NumberOfComponents="{components}" '
            f'format="binary">{payload}</DataArray>')


def _write_vti(path, r):
    nz, ny, nx = r.u.shape
    sz, sy, sx = r.spacing_zyx
    oz, oy, ox = r.origin_zyx
    # cell-centred velocity: the mean of each voxel's two faces along each axis
    vel = np.stack(_centred(r), axis=-1)
    fielddata = _vti_array("vesk_meta", np.frombuffer(json.dumps(r._meta()).encode(), np.uint8))
    if r.outlet is not None:
        fielddata += _vti_array("outlet", np.ascontiguousarray(r.outlet).ravel())
    parts = [
        '<?xml version="1.0"?>',
        '<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" header_type="UInt64">',
        f'<ImageData WholeExtent="0 {nx} 0 {ny} 0 {nz}" Origin="{ox - sx / 2!r} {oy - sy / 2!r} {oz - sz / 2!r}" '
        f'Spacing="{sx!r} {sy!r} {sz!r}">',
        '<FieldData>' + fielddata + '</FieldData>',
        f'<Piece Extent="0 {nx} 0 {ny} 0 {nz}">',
        '<CellData Scalars="velocity_magnitude" Vectors="velocity">',
        _vti_array("velocity", vel.reshape(-1, 3), 3),
        _vti_array("velocity_magnitude", np.sqrt((vel ** 2).sum(axis=-1)).ravel()),
        _vti_array("pressure", r.p.ravel()),
        _vti_array("pore", r.pore.astype(np.uint8).ravel()),
        _vti_array("u", r.u.ravel()), _vti_array("v", r.v.ravel()), _vti_array("w", r.w.ravel()),
        '</CellData>', '</Piece>', '</ImageData>', '</VTKFile>']
    with open(path, "w") as f:
        f.write("\n".join(parts))


def _read_vti(path):
    size = path.stat().st_size
    root = ET.parse(path).getroot()
    image = root.find("ImageData")
    if root.get("type") != "ImageData" or image is None:
        raise ValueError(f"{path} is not VTK ImageData")
    ext = [int(v) for v in image.get("WholeExtent", "").split()]
    if len(ext) != 6:
        raise ValueError(f"{path}: bad WholeExtent")
    shape = (ext[5] - ext[4], ext[3] - ext[2], ext[1] - ext[0])
    if min(shape) < 0 or int(np.prod(shape)) * 8 > 64 * size + 1024:
        raise ValueError(f"{path}: its extent does not match the data it holds")
    types = {v: k for k, v in _VTK_TYPES.items()}
    arrays = {}
    for node in root.iter("DataArray"):
        dtype = types.get(node.get("type"))
        if dtype is None or node.get("format") != "binary":
            raise ValueError(f"{path}: unsupported array {node.get('Name')!r}")
        raw = base64.b64decode((node.text or "").strip(), validate=True)
        count = int(np.frombuffer(raw[:8], np.uint64)[0]) if len(raw) >= 8 else -1
        if count != len(raw) - 8 or count % dtype.itemsize:
            raise ValueError(f"{path}: array {node.get('Name')!r} is truncated")
        arrays[node.get("Name")] = np.frombuffer(raw[8:], dtype)
    if "vesk_meta" not in arrays:
        raise ValueError(f"{path} is not a vesk Stokes field (no vesk_meta)")
    meta = json.loads(arrays.pop("vesk_meta").tobytes().decode())
    out = {}
    for name in ("u", "v", "w", "p", "pore"):
        key = "pressure" if name == "p" else name
        values = arrays.get(key)
        if values is None or values.size != int(np.prod(shape)):
            raise ValueError(f"{path}: the {key} array is missing or of the wrong size")
        out[name] = values.reshape(shape)
    if "outlet" in arrays:
        a = 2 - AXES[meta["axis"]]
        lat = tuple(s for i, s in enumerate(shape) if i != a)
        if arrays["outlet"].size != int(np.prod(lat)):
            raise ValueError(f"{path}: the outlet array is of the wrong size")
        out["outlet"] = arrays["outlet"].reshape(lat)
    return out, meta


def flow_network(result, sdf=None, network=None):
    """Network flow data of a Stokes solution: the exact watershed network of its pore space, one pore
    per basin, with per-throat flow, pressure drop and hydraulic conductance (see :func:`vesk.flow`).

    A cut sample's network also holds, per pore, the flow it takes in from the inlet reservoir and gives
    to the outlet reservoir (``pore_data["inflow"]``, ``pore_data["outflow"]``) and the reservoir
    pressures (``net.reservoirs``), so that :func:`vesk.permeability` with ``model="flow"`` solves the
    same problem the Stokes solver did.
    """
    from .api import flow_in_units
    from .sdf import network_sdf

    r = result
    if len(set(r.periodic)) > 1:
        # the network is either one periodic cell or a cut sample: on a mixed cell its conduits would
        # lose the flow across the periodic faces, or the driving force along a periodic axis
        raise ValueError(f"flow data need a Stokes solution periodic along all three axes or along none; this "
                         f"one is periodic along {', '.join('zyx'[i] for i, p in enumerate(r.periodic) if p)} "
                         "only")
    spacing = tuple(r.spacing_zyx)
    if network is not None:
        _check_same_grid(r, network)
    sdf_unit = 1.0  # a given SDF is in the solution's units, as vesk.extract takes it
    if sdf is None:
        sdf = r.sdf
    if sdf is None:
        # distances in units of the smallest spacing, as vesk.extract's image path computes them: the same
        # basins, and pore centres that do not depend on the unit
        sdf_unit, grid = grid_of_spacing(spacing)
        sdf = network_sdf(r.pore, grid, periodic=all(r.periodic))
    sdf = np.ascontiguousarray(sdf, np.float32)
    if sdf.shape != r.u.shape:
        raise ValueError("the SDF is not on the Stokes solution's grid")
    fields = [r.u, r.v, r.w, r.p]
    cut = any(not p for p in r.periodic)
    if cut:
        # The core's grid is periodic: one solid layer after the last voxel of each axis keeps the
        # two ends apart, and its faces hold the outlet flow of the driving axis.
        pad = [(0, 1)] * 3
        sdf = np.pad(sdf, pad, constant_values=np.float32(-min(spacing) / sdf_unit))
        fields = [np.pad(f, pad) for f in fields]
        if r.outlet is not None:
            a = 2 - AXES[r.axis]
            idx = [slice(0, n) for n in r.u.shape]
            idx[a] = r.u.shape[a]
            fields[AXES[r.axis]][tuple(idx)] = r.outlet
    # Openness of each face as the solver had it: open between two pore voxels. Without it the core
    # would take the faces between solid voxels, which carry the labels of nearby pores, as open.
    pore = np.pad(r.pore, [(0, 1)] * 3) if cut else r.pore
    openness = [(pore & np.roll(pore, 1, axis=a)).astype(np.float64) for a in (2, 1, 0)]
    grad = r.mean_gradient_zyx if not cut else (0.0, 0.0, 0.0)
    net = flow_in_units(sdf, sdf_unit, *fields, *openness, grad, spacing, tuple(r.origin_zyx), r.length_unit)
    net.stokes = {"axis": r.axis, "k": r.k, "periodic": tuple(r.periodic)}
    net.viscosity = r.viscosity
    if not cut:
        _check_carried(net, r)
        return net if network is None else merge_flow(net, network)
    from .network import face_areas, face_labels_of_areas

    padded = net.labels.shape
    labels = np.ascontiguousarray(net.labels[:-1, :-1, :-1])
    net.labels = labels
    if "peak_index" in net.pore_data:  # peaks never lie in the solid layer
        zyx = np.unravel_index(np.asarray(net.pore_data["peak_index"], np.int64), padded)
        net.pore_data["peak_index"] = np.ravel_multi_index(zyx, labels.shape).astype(np.int64)
    net.shape = labels.shape
    net.periodic = False
    net.porosity = r.porosity  # the sample's: the network was made on the grid with its solid layer
    net.throat_data.pop("shift", None)
    net.pore_data["face_area"] = face_areas(labels, net.n_pores, spacing)
    net.pore_labels = face_labels_of_areas(net.pore_data["face_area"])
    if r.outlet is not None:
        a = 2 - AXES[r.axis]
        sz, sy, sx = spacing
        area = {0: sy * sz, 1: sx * sz, 2: sx * sy}[AXES[r.axis]]
        first = np.take(labels, 0, axis=a)
        last = np.take(labels, labels.shape[a] - 1, axis=a)
        inlet = np.take((r.u, r.v, r.w)[AXES[r.axis]], 0, axis=a) * area
        outlet = r.outlet * area
        n = net.n_pores
        net.pore_data["inflow"] = np.bincount(first[first > 0] - 1, weights=inlet[first > 0], minlength=n)[:n]
        net.pore_data["outflow"] = np.bincount(last[last > 0] - 1, weights=outlet[last > 0], minlength=n)[:n]
        h = spacing[a]
        n_axis = labels.shape[a]
        net.reservoirs = {"axis": r.axis, "inlet_pressure": (n_axis + 1) * h, "outlet_pressure": 0.0,
                          "length": (n_axis + 1) * h}
    return net if network is None else merge_flow(net, network)


def _check_carried(net, result):
    """Warn when a periodic flow network's throats do not carry the solution's mean flow along its axis.

    The permeability of the flow data is the mean velocity sum(q d) / V over the throats; a basin that
    reaches round the cell to its own image has its flow across the wrap inside it, on no throat."""
    if not np.isfinite(result.k) or result.k <= 0 or net.box_xyz is None:
        return
    axis = AXES[result.axis]
    q = np.asarray(net.throat_data["flow"], np.float64)
    carried = float((q * net.throat_vectors()[:, axis]).sum()) / float(np.prod(net.box_xyz)) * result.viscosity
    if abs(carried - result.k) > 1e-3 * result.k:
        warnings.warn(f"the flow network's throats carry {carried / result.k:.3g} of the Stokes solution's flow along "
                      f"{result.axis}: some basins reach round the periodic cell to their own image, and the flow "
                      f"across the wrap inside them lies on no throat, so permeability(model='flow') falls short "
                      "(a cell several basins long avoids it)", RuntimeWarning, stacklevel=4)


def _check_same_grid(result, network):
    """A network whose flow data come from ``result`` must lie on its grid: same spacing and origin."""
    tolerance = {"spacing_zyx": 0.0, "origin_zyx": 1e-9 * max(result.spacing_zyx)}  # origins: a billionth of a voxel
    for name in ("spacing_zyx", "origin_zyx"):
        mine, theirs = np.asarray(getattr(result, name), np.float64), np.asarray(getattr(network, name), np.float64)
        if mine.shape != theirs.shape or not np.allclose(mine, theirs, rtol=1e-12, atol=tolerance[name]):
            raise ValueError(f"the network's {name} {tuple(theirs.tolist())} is not the Stokes solution's "
                             f"{tuple(mine.tolist())}: extract the network with the same {name}")
    if bool(network.periodic) != bool(all(result.periodic)):
        raise ValueError(f"the network is {'a periodic cell' if network.periodic else 'a cut sample'}, the Stokes "
                         f"solution {'a periodic cell' if all(result.periodic) else 'a cut sample'}: extract the "
                         "network with the same periodic setting")


def _frames(centres, group, group_centres, a, b, vec, box):
    """Each basin's centre in the frame of its group: the member nearest the group's centre (nearest image)
    first, then along the links inside the group (a -> b with vector vec) breadth first."""
    n = len(centres)
    place = np.full((n, 3), np.nan)
    off = centres - group_centres[group]
    near = centres - box * image_count(off, box)
    dist = np.sqrt(((near - group_centres[group]) ** 2).sum(axis=1))
    order = np.lexsort((dist, group))
    first = order[np.r_[True, group[order][1:] != group[order][:-1]]]
    place[first] = near[first]
    nbrs = [[] for _ in range(n)]
    for i, j, v in zip(a.tolist(), b.tolist(), vec):
        nbrs[i].append((j, v))
        nbrs[j].append((i, -v))
    queue = list(first)
    head = 0
    while head < len(queue):
        i = queue[head]
        head += 1
        for j, v in nbrs[i]:
            if np.isnan(place[j, 0]):
                # the image of j that this link reaches
                p = place[i] + v
                place[j] = centres[j] + box * image_count(p - centres[j], box)
                queue.append(j)
    left = np.isnan(place[:, 0])
    place[left] = near[left]  # members joined to their group by no throat of their own
    return place


def merge_flow(flow_net, network):
    """The flow data of a watershed flow network carried onto the pores of another network of the same image
    (one whose pores are unions of the watershed's basins, such as a merged :func:`vesk.extract` network).

    Each basin goes to the pore holding its peak voxel. A throat of the result sums the flows of the basin
    throats between its two pores (through the same periodic image), a pore's pressure is the
    volume-weighted mean of its basins' pressures, and its reservoir exchange (a cut sample) the sum of
    theirs. Every pore's flows still balance, so ``permeability(model="flow")`` gives the Stokes K again,
    whatever the merging. Raises ValueError when a basin straddles two pores of ``network``.
    """
    raw = flow_net
    if network.labels is None:
        raise ValueError("the network holds no label volume (a file saved without labels): the flow data go onto "
                         "its pores through its labels")
    labels = np.asarray(network.labels)
    if labels.shape != raw.labels.shape:
        raise ValueError("the network must hold the label volume of the flow network's image (same shape)")
    peak = np.asarray(raw.pore_data["peak_index"], np.int64)
    target = labels.ravel()[peak].astype(np.int64) - 1
    if (target < 0).any():
        raise ValueError("some basin's peak lies outside every pore of the network (pores dropped by drop_isolated "
                         "or min_pore_volume take their basins' flow with them: pass the network before dropping)")
    # every voxel of a basin must lie in the basin's pore
    lut = np.concatenate([[-1], target])
    raw_labels = raw.labels.ravel()
    inside = raw_labels > 0
    if (lut[raw_labels[inside]] != labels.ravel()[inside] - 1).any():
        raise ValueError("the network's pores are not unions of the flow network's basins")
    n = network.n_pores
    a, b = raw.throats[:, 0], raw.throats[:, 1]
    A, B = target[a], target[b]
    between = A != B
    q = np.asarray(raw.throat_data["flow"], np.float64)
    coords = network.coords
    periodic = raw.periodic
    box = raw.box_xyz
    if periodic:
        # the raw vector a -> b through its image, moved to the merged centres: each basin placed in its
        # pore's frame by walking the throats inside the pore from the basin nearest the pore's centre
        d_raw = raw.throat_vectors()
        place = _frames(raw.coords, target, coords, a[~between], b[~between], d_raw[~between], box)
        off = place - coords[target]
        d = d_raw + off[a] - off[b]  # centre of A -> a -> (through the throat) b -> centre of B
        shift = image_count(d - (coords[B] - coords[A]), box).astype(np.int64)
    else:
        shift = np.zeros((len(a), 3), np.int64)
    lo, hi = np.minimum(A, B), np.maximum(A, B)
    # A basin throat inside one pore that leads to the pore's own image (a pore that reaches round the
    # cell) is a conduit from the pore to that image; its shift turned to its first non-zero entry
    # positive, as the network's own rows to an image are.
    first = shift[np.arange(len(shift)), np.argmax(shift != 0, axis=1)] if len(shift) else np.zeros(0, np.int64)
    own_image = ~between & (shift != 0).any(axis=1)
    sign = np.where(between, np.where(A < B, 1.0, -1.0), np.where(first > 0, 1.0, -1.0))
    shift = shift * sign[:, None].astype(np.int64)
    between = between | own_image
    keys = np.column_stack([lo, hi, shift])[between]
    uniq, inverse = np.unique(keys, axis=0, return_inverse=True)
    inverse = inverse.ravel()
    m = len(uniq)
    flow = np.bincount(inverse, weights=(q * sign)[between], minlength=m)[:m]
    area = np.bincount(inverse, weights=np.asarray(raw.throat_data["area"], np.float64)[between], minlength=m)[:m]
    volume = np.asarray(raw.pore_data["volume"], np.float64)
    weight = np.bincount(target, weights=volume, minlength=n)[:n]
    pressure = np.bincount(target, weights=volume * np.asarray(raw.pore_data["pressure"], np.float64), minlength=n)[:n]
    with np.errstate(invalid="ignore", divide="ignore"):
        pressure = np.where(weight > 0, pressure / weight, np.nan)
    conns = uniq[:, :2]
    tshift = uniq[:, 2:]
    dp = pressure[conns[:, 0]] - pressure[conns[:, 1]]
    if periodic:
        grad = np.zeros(3)
        axis = AXES[raw.stokes["axis"]]
        grad[axis] = -1.0  # the unit mean gradient the solution was driven by (x, y, z)
        vec = coords[conns[:, 1]] - coords[conns[:, 0]] + tshift * box
        dp = dp - vec @ grad
    from .network import Network, hydraulic_conductance

    pore_data = {"pressure": pressure,
                 "residual": np.bincount(target, weights=raw.pore_data["residual"], minlength=n)[:n]}
    for key in ("inflow", "outflow"):
        if key in raw.pore_data:
            pore_data[key] = np.bincount(target, weights=raw.pore_data[key], minlength=n)[:n]
    throat_data = {"flow": flow, "area": area, "pressure_drop": dp,
                   "hydraulic_conductance": hydraulic_conductance(flow, dp)}
    if periodic:
        throat_data["shift"] = tshift
    out = Network(coords=coords, radius=network.radius, labels=network.labels, throats=conns,
                  solid_contacts=network.solid_contacts, spacing_zyx=network.spacing_zyx,
                  origin_zyx=network.origin_zyx, throat_data=throat_data, pore_data=pore_data, periodic=periodic,
                  pore_labels=network.pore_labels, length_unit=raw.length_unit)
    out.stokes, out.viscosity, out.reservoirs = raw.stokes, raw.viscosity, raw.reservoirs
    if periodic and len(q):
        # sum(flow x vector) / volume is the mean velocity, the same on both networks unless a pore
        # reaches around the cell to its own image: the flow between its parts then has no throat
        before = (q[:, None] * raw.throat_vectors()).sum(axis=0)
        after = (flow[:, None] * out.throat_vectors()).sum(axis=0)
        axis = AXES[raw.stokes["axis"]]
        # measured against the solution's own mean flow too: where the raw network already misses it (its
        # own warning says so), the rest is noise and names no axis
        scale = np.abs(before).max()
        k = float((raw.stokes or {}).get("k", np.nan))
        if np.isfinite(k) and raw.viscosity:
            scale = max(scale, abs(k) / raw.viscosity * float(np.prod(raw.box_xyz)))
        off = np.abs(after - before) > 1e-6 * scale
        if off.any():
            what = (f"the permeability along {raw.stokes['axis']} falls short" if off[axis] else
                    "the flow across the gradient (the tensor's off-diagonal entries) is not reproduced")
            warnings.warn(f"some pores of the network reach around the periodic cell to their own image along "
                          f"{', '.join('xyz'[i] for i in np.flatnonzero(off))}: the flow between their parts is "
                          f"carried by no throat, so {what} (a less merged network avoids it)", RuntimeWarning,
                          stacklevel=3)
    return out
