"""The Network object: pores, labels, throats and solid contacts, with exports."""
import json
import os
import pathlib
import tempfile
import time

import numpy as np


SAVE_FORMATS = (".npz", ".json", ".vtu", ".vtp")


def image_count(d, box):
    """Box lengths to the nearest periodic image of offsets ``d`` (halves to even): the network's one
    minimum-image rule, as the core's (the flow data keep their own, halves away from zero)."""
    return np.round(d / box)


def minimum_image(d, box):
    """Offsets ``d`` to their nearest periodic image (see :func:`image_count`)."""
    return d - box * image_count(d, box)


class Network:
    """A pore network extracted by vesk.

    Pores are indexed by label: pore ``k`` is the basin with label ``k + 1`` of ``labels``.
    ``throats`` holds 0-based pore index pairs; without flow data there is one throat per touching
    pair of basins, with flow data one per connected face patch (a pair can repeat).

    Lengths are in the unit of ``spacing_zyx``; positions are x, y, z. From :func:`vesk.extract`,
    ``pore_data`` holds ``volume`` (the basin's voxel count times the voxel volume) and ``peak_index``
    (flat index of the basin's peak voxel in ``labels``), and ``throat_data`` holds, per pair of
    touching basins, ``radius`` (the saddle height: the largest over the interface faces of the smaller
    distance of the face's two voxels), ``area`` (the interface's face area), ``faces`` (its face count)
    and ``centre`` (x, y, z of the face holding the saddle; a face across a periodic wrap lies half a
    cell beyond the last voxel). The cross-section at the constriction: ``section_area`` (the interface's
    vector area, :func:`section_area`), ``perimeter`` (its wetted perimeter) and ``shape_factor``
    (:func:`shape_factor`); per pore, ``surface_area`` (its wall with the solid) and ``shape_factor``
    (:func:`pore_shape_factor`). A cut sample's pores also carry ``face_area``, (n, 6): the basin's area on
    each face of the sample in the order of ``FACES`` (:func:`face_areas`), from which ``pore_labels``
    (``xmin`` ... ``zmax``) follow.
    """

    def __init__(self, *, coords, radius, labels, throats, solid_contacts, spacing_zyx, origin_zyx, sdf=None,
                 throat_data=None, pore_data=None, timings=None, periodic=False, pore_labels=None, conduits=None,
                 shape=None, length_unit=None, merge_info=None, provenance=None, porosity=None, grains=None,
                 label_store=None, chunk_info=None, stokes=None, viscosity=None, reservoirs=None):
        self.coords = np.asarray(coords, np.float64).reshape(-1, 3)      # x, y, z
        self.radius = np.asarray(radius, np.float64)
        self.labels = labels
        self.throats = np.asarray(throats, np.int64).reshape(-1, 2)
        self.solid_contacts = np.asarray(solid_contacts, np.int32).reshape(-1, 2)
        self.spacing_zyx = tuple(float(s) for s in spacing_zyx)
        self.origin_zyx = tuple(float(o) for o in origin_zyx)
        self.throat_data = dict(throat_data or {})
        self.pore_data = dict(pore_data or {})
        self.timings = dict(timings or {})
        # basins, merges by rule and drops
        self.merge_info = dict(merge_info or {})
        # where the network came from: vesk's version, the options of the call, the input's name and shape
        self.provenance = dict(provenance or {})
        self.length_unit = length_unit or ("voxel" if all(s == 1.0 for s in self.spacing_zyx) else "unit")
        # A periodic network's throats may cross the wrap: throat_data["shift"] holds each throat's image
        # (x y z, in box lengths) and `conduits` the pair interfaces split by image for the solver.
        self.periodic = bool(periodic)
        self.pore_labels = {k: np.asarray(v, bool) for k, v in (pore_labels or {}).items()}
        self.conduits = conduits
        if shape is None and labels is not None:
            shape = labels.shape
        self.shape = tuple(int(n) for n in shape) if shape is not None else None
        if porosity is not None:
            self.porosity = float(porosity)
        else:
            self.porosity = float(np.count_nonzero(labels > 0) / labels.size) if labels is not None and labels.size \
                else (float((sdf > 0).mean()) if sdf is not None and sdf.size else float("nan"))
        self._grains = None if grains is None else int(grains)  # the grain count when no label volume is held
        # chunked extraction: the labels in a Zarr array, and the chunking used
        self.label_store = label_store
        self.chunk_info = chunk_info
        # a flow network: the Stokes solve it came from, the fluid's viscosity, a cut sample's reservoirs
        self.stokes = stokes
        self.viscosity = viscosity
        self.reservoirs = reservoirs

    @property
    def n_pores(self):
        return len(self.radius)

    @property
    def n_throats(self):
        return len(self.throats)

    @property
    def n_grains(self):
        """Number of solid grains (labels -1..-G), None when the network has no label volume."""
        if self.labels is None:
            return self._grains
        return int(-self.labels.min()) if self.labels.size and self.labels.min() < 0 else 0

    def coordination(self):
        return np.bincount(self.throats.ravel(), minlength=self.n_pores)[: self.n_pores]

    @property
    def box_xyz(self):
        """Lengths of the sample (x, y, z) in the spacing's unit: its shape times the spacing."""
        if self.shape is None:
            return None
        return np.array(self.shape[::-1], np.float64) * np.array(self.spacing_zyx[::-1], np.float64)

    def throat_shift(self):
        """Each throat's periodic image (x y z, in box lengths); zeros for a cut sample."""
        shift = self.throat_data.get("shift")
        if shift is None:
            return np.zeros((self.n_throats, 3), np.int64)
        return np.asarray(shift, np.int64).reshape(-1, 3)

    def throat_vectors(self):
        """Vector (x y z) from the first to the second pore of every throat, through that throat."""
        a, b = self.throats[:, 0], self.throats[:, 1]
        d = self.coords[b] - self.coords[a]
        if self.periodic and self.box_xyz is not None:
            d = d + self.throat_shift() * self.box_xyz
        return d

    def throat_lengths(self):
        """Direct (pore centre to pore centre) and total (pore, throat peak, pore) length of every throat."""
        direct = np.sqrt((self.throat_vectors() ** 2).sum(axis=1))
        centre = self.throat_data.get("centre")
        if centre is None:
            return direct, direct.copy()
        centre = np.asarray(centre, np.float64).reshape(-1, 3)
        a, b = self.throats[:, 0], self.throats[:, 1]
        legs = [centre - self.coords[a], self.coords[b] - centre]
        if self.periodic and self.box_xyz is not None:
            box = self.box_xyz
            legs = [minimum_image(d, box) for d in legs]  # each leg is shorter than half the box
        total = sum(np.sqrt((d ** 2).sum(axis=1)) for d in legs)
        return direct, total

    def legs(self, conns, centre, vec=None):
        """Lengths from each end's pore centre to the throat centre ``centre`` (x y z per conduit), measured
        along the conduit: the throat centre is projected on the pore-to-pore vector ``vec`` (default
        :meth:`throat_vectors`) and the two legs split its length there (each leg at least 0). The saddle
        can lie anywhere on a flat window, across the conduit; only its place along the conduit counts.
        """
        conns = np.asarray(conns, np.int64).reshape(-1, 2)
        vec = self.throat_vectors() if vec is None else np.asarray(vec, np.float64).reshape(-1, 3)
        d = centre - self.coords[conns[:, 0]]
        if self.periodic and self.box_xyz is not None:
            d = minimum_image(d, self.box_xyz)  # the nearest image: a leg is shorter than half the box
        length2 = (vec ** 2).sum(axis=1)
        with np.errstate(divide="ignore", invalid="ignore"):
            t = np.clip(np.where(length2 > 0, (d * vec).sum(axis=1) / np.where(length2 > 0, length2, 1.0), 0.5), 0, 1)
        length = np.sqrt(length2)
        return t * length, (1.0 - t) * length

    def region_volume(self):
        """Volume of every pore's basin (voxel count times the voxel volume)."""
        if "volume" in self.pore_data:
            return np.asarray(self.pore_data["volume"], np.float64)
        if self.labels is None:
            return None
        counts = np.bincount(self.labels[self.labels > 0].ravel(), minlength=self.n_pores + 1)[1:]
        return counts * float(np.prod(self.spacing_zyx))

    # --- reports ----------------------------------------------------------------------------------

    def summary(self, as_dict=False):
        coord = self.coordination()
        n_grains = self.n_grains if self.n_grains is not None else "unknown"
        u = self.length_unit
        info = {
            "sample": "periodic cell" if self.periodic else "cut sample",
            "length unit": u,
            "pores": self.n_pores,
            "throats": self.n_throats,
            "solid grains": n_grains,
            "solid contacts": len(self.solid_contacts),
            "porosity": self.porosity,
            "mean coordination": float(coord.mean()) if self.n_pores else 0.0,
            f"radius min ({u})": float(self.radius.min()) if self.n_pores else float("nan"),
            f"radius mean ({u})": float(self.radius.mean()) if self.n_pores else float("nan"),
            f"radius median ({u})": float(np.median(self.radius)) if self.n_pores else float("nan"),
            f"radius max ({u})": float(self.radius.max()) if self.n_pores else float("nan"),
        }
        info.update(self.merge_info)
        for stage, seconds in self.timings.items():
            info[f"time {stage} (s)"] = seconds
        if as_dict:
            return info
        width = max(len(k) for k in info)
        lines = []
        for k, v in info.items():
            text = f"{v:.4g}" if isinstance(v, float) else str(v)
            lines.append(f"{k:<{width}}  {text}")
        return "\n".join(lines)

    # --- exports ----------------------------------------------------------------------------------

    def to_openpnm(self):
        """A dict with the names and meanings of PoreSpy's network dictionaries.

        ``openpnm.io.network_from_porespy(net.to_openpnm())`` gives an OpenPNM network whose geometry and
        hydraulic models run with no further code: ``pore.diameter`` / ``throat.diameter`` are the inscribed
        diameters, ``throat.spacing`` the centre-to-centre distance the conduit-length models read.

        Axes: positions are x, y, z with x the last array axis (PoreSpy calls the first array axis x).
        A cut sample's pores are labelled by the faces their basins touch: ``pore.xmin`` (x = 0),
        ``pore.xmax``, ``pore.ymin``, ... .

        With the record's cross-sections: ``throat.perimeter``, ``throat.shape_factor``,
        ``throat.cross_sectional_area`` (the constriction's section), ``pore.surface_area``,
        ``pore.shape_factor``, ``pore.area`` (a pore's mean section ``V / 2r``),
        ``throat.conduit_lengths.pore1`` / ``.throat`` / ``.pore2`` (each leg's part inside its pore's
        inscribed sphere, and the rest) as OpenPNM's ``valvatne_blunt`` reads them, and
        ``throat.hydraulic_conductance`` of :func:`vesk.permeability`'s default model (viscosity 1; one
        conduit per pair of pores, through the image holding the pair's saddle).

        Periodic networks: ``throat.periodic`` marks the throats that cross the wrap. Their lengths
        (``throat.spacing``, ``throat.direct_length``, ``throat.total_length``) are measured through the
        wrap, so conduit models that read ``throat.spacing`` stay right, but OpenPNM solves with pressure
        boundary conditions know nothing of the periodic jump: trim them first
        (``openpnm.topotools.trim(pn, throats=pn.throats('periodic'))``) or use :func:`vesk.permeability`,
        which imposes the macroscopic gradient across them.
        """
        n, m = self.n_pores, self.n_throats
        diameter = 2.0 * self.radius
        d = {
            "pore.coords": self.coords.copy(),
            "pore.region_label": np.arange(1, n + 1),
            "pore.inscribed_diameter": diameter,
            "pore.extended_diameter": diameter.copy(),
            "pore.diameter": diameter.copy(),
            "throat.conns": self.throats.copy(),
        }
        volume = self.region_volume()
        if volume is not None:
            d["pore.region_volume"] = volume
            d["pore.volume"] = volume.copy()
            d["pore.equivalent_diameter"] = np.cbrt(6.0 * volume / np.pi)
        if "peak_index" in self.pore_data and self.shape is not None:
            zyx = np.unravel_index(np.asarray(self.pore_data["peak_index"], np.int64), self.shape)
            d["pore.global_peak"] = (np.stack(zyx[::-1], axis=1) * np.array(self.spacing_zyx[::-1])
                                     + np.array(self.origin_zyx[::-1]))
        for face, mask in self.pore_labels.items():
            d[f"pore.{face}"] = mask.copy()
        if "radius" in self.throat_data:
            t_diameter = 2.0 * np.asarray(self.throat_data["radius"], np.float64)
            d["throat.inscribed_diameter"] = t_diameter
            d["throat.diameter"] = t_diameter.copy()
        if "area" in self.throat_data:
            # the constriction's cross-section where the record has it, else the interface's face area
            area = np.asarray(self.throat_data.get("section_area", self.throat_data["area"]), np.float64)
            d["throat.cross_sectional_area"] = area
            d["throat.equivalent_diameter"] = np.sqrt(4.0 * area / np.pi)
        direct, total = self.throat_lengths()
        d["throat.direct_length"] = direct
        d["throat.total_length"] = total
        d["throat.spacing"] = direct.copy()
        if "centre" in self.throat_data:
            d["throat.global_peak"] = np.asarray(self.throat_data["centre"], np.float64).copy()
        d["throat.periodic"] = self.throat_shift().any(axis=1) if m else np.zeros(0, bool)
        if "perimeter" in self.throat_data and "surface_area" in self.pore_data and "centre" in self.throat_data:
            from .permeability import DEFAULT_MODEL, conduit_lengths, model_conductance

            leg1, leg2 = self.legs(self.throats, np.asarray(self.throat_data["centre"], np.float64).reshape(-1, 3))
            r = self.radius
            l1, lt, l2 = conduit_lengths(leg1, r[self.throats[:, 0]], leg2, r[self.throats[:, 1]])
            d["throat.conduit_lengths.pore1"], d["throat.conduit_lengths.throat"] = l1, lt
            d["throat.conduit_lengths.pore2"] = l2
            if volume is not None:
                d["pore.area"] = volume / (2.0 * r)  # the mean section the conduit models give a pore
            # viscosity 1: OpenPNM's StokesFlow on it gives K in the spacing's unit squared
            d["throat.hydraulic_conductance"] = model_conductance(self, DEFAULT_MODEL, per_pair=True)[2]
        for name, values in self.throat_data.items():
            d[f"throat.{name}"] = np.asarray(values).copy()
        for name, values in self.pore_data.items():
            d[f"pore.{name}"] = np.asarray(values).copy()
        d["param.voxel_size"] = np.array(self.spacing_zyx[::-1])
        if self.shape is not None:
            d["param.shape"] = np.array(self.shape)
        return d

    def to_networkx(self):
        import networkx as nx

        repeated = len(np.unique(self.throats, axis=0)) < self.n_throats  # per-patch throats of one pair
        graph = nx.MultiGraph() if repeated else nx.Graph()
        for k in range(self.n_pores):
            graph.add_node(k, coords=tuple(self.coords[k]), radius=float(self.radius[k]), label=k + 1,
                           **{name: _scalar(v[k]) for name, v in self.pore_data.items()})
        for m, (a, b) in enumerate(self.throats.tolist()):
            graph.add_edge(a, b, **{name: _scalar(v[m]) for name, v in self.throat_data.items()})
        return graph

    def save(self, path):
        """Write the network; the format follows the extension: .npz, .json, .vtu or .vtp.

        The file is written under a temporary name in the same directory and renamed into place, so a
        save that fails (a full disk, a size limit) leaves any earlier file of that name as it was. Where the
        file system allows it the file has no name at all until it is complete, so that not even a killed
        process leaves a partial file behind. A replaced file's permissions are kept.
        """
        path = pathlib.Path(path)
        ext = path.suffix.lower()
        if ext not in SAVE_FORMATS:
            raise ValueError(f"unknown network file type {path.suffix!r}: use .npz, .json, .vtu or .vtp")
        target = pathlib.Path(os.path.realpath(path))  # a link is followed, not replaced
        mode = _mode_for(target)
        unnamed = _unnamed_file(target.parent)
        if unnamed is not None:
            try:
                os.fchmod(unnamed, mode)
                self._write(pathlib.Path(f"/proc/self/fd/{unnamed}"), ext)
                # named (uniquely) only once complete, then renamed over the target
                name = target.with_name(f".vesk-{os.urandom(8).hex()}.partial{ext}")
                # linkat with AT_SYMLINK_FOLLOW, which os.link uses only when given a directory fd
                folder = os.open(target.parent, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    os.link(f"/proc/self/fd/{unnamed}", name.name, dst_dir_fd=folder, follow_symlinks=True)
                finally:
                    os.close(folder)
                try:
                    os.replace(name, target)
                except BaseException:
                    name.unlink(missing_ok=True)
                    raise
            finally:
                os.close(unnamed)
            return path
        # a name of its own per call: saves from several threads or processes never share one
        fd, name = tempfile.mkstemp(prefix=".vesk-", suffix=f".partial{ext}", dir=target.parent)
        tmp = pathlib.Path(name)
        try:
            os.close(fd)
            os.chmod(tmp, mode)
            self._write(tmp, ext)
            os.replace(tmp, target)
        except BaseException:
            tmp.unlink(missing_ok=True)
            raise
        return path

    def _write(self, path, ext):
        if ext == ".npz":
            arrays = {k.replace(".", "__"): v for k, v in self._stored().items()}
            if self.labels is not None:
                arrays["labels"] = self.labels
            with open(path, "wb") as f:  # a handle: savez would add ".npz" to a name without it
                np.savez_compressed(f, **arrays)
        elif ext == ".json":
            data = {k: _json_ready(v) for k, v in self._stored().items()}
            data["summary"] = {k: _json_ready(v) for k, v in self.summary(as_dict=True).items()}
            path.write_text(json.dumps(data, allow_nan=False))
        else:
            self._save_vtk(path, ext)

    def _stored(self):
        """Everything :func:`vesk.load` needs besides the labels: the OpenPNM dict and vesk's own fields."""
        d = self.to_openpnm()
        d["solid_contacts"] = self.solid_contacts
        d["param.origin_zyx"] = np.array(self.origin_zyx)
        d["param.periodic"] = np.array(self.periodic)
        d["param.pore_data"] = np.array(sorted(self.pore_data), dtype=str)
        d["param.throat_data"] = np.array(sorted(self.throat_data), dtype=str)
        d["param.merge_info"] = np.array(json.dumps(self.merge_info))
        d["param.provenance"] = np.array(json.dumps(self.provenance))
        d["param.length_unit"] = np.array(self.length_unit)
        d["param.porosity"] = np.array(self.porosity)
        d["param.grains"] = np.array(self.n_grains if self.n_grains is not None else -1)
        if self._flow_setup():
            d["param.flow_setup"] = np.array(json.dumps(self._flow_setup()))
        for name, values in (self.conduits or {}).items():
            d[f"conduit.{name}"] = np.asarray(values)
        return d

    def _flow_setup(self):
        """What a Stokes-calibrated network keeps of its solve: reservoirs, viscosity, the solver's K."""
        return {k: getattr(self, k) for k in ("reservoirs", "viscosity", "stokes") if getattr(self, k, None) is not None}

    def _restore_flow_setup(self, setup):
        for k, v in (setup or {}).items():
            if k in ("reservoirs", "viscosity", "stokes"):
                setattr(self, k, v)

    def _point_arrays(self, extra=0):
        """Pore arrays over the pores and `extra` drawing points after them (NaN or 0 there)."""
        def padded(values, fill):
            values = np.asarray(values)
            return np.concatenate([values, np.full((extra,) + values.shape[1:], fill, values.dtype)]) if extra else values

        yield "radius", padded(self.radius, np.nan)
        yield "diameter", padded(2.0 * self.radius, np.nan)
        yield "label", padded(np.arange(1, self.n_pores + 1, dtype=np.int32), 0)
        yield "coordination", padded(self.coordination().astype(np.int32), -1)
        for name, values in self.pore_data.items():
            yield name, padded(np.asarray(values, np.float64), np.nan)
        for face, mask in self.pore_labels.items():
            yield face, padded(mask.astype(np.uint8), 0)

    def _vtk_meta(self):
        """What a VTK file holds beside points and lines, as JSON in a field array "vesk"."""
        meta = {"spacing_zyx": self.spacing_zyx, "origin_zyx": self.origin_zyx, "periodic": self.periodic,
                "shape": self.shape, "length_unit": self.length_unit, "merge_info": self.merge_info,
                "porosity": self.porosity, "grains": self.n_grains if self.n_grains is not None else -1,
                "provenance": self.provenance,
                "pore_data": sorted(self.pore_data), "throat_data": sorted(self.throat_data),
                "faces": sorted(self.pore_labels), "solid_contacts": self.solid_contacts.tolist(),
                "conduits": {k: np.asarray(v).tolist() for k, v in (self.conduits or {}).items()},
                "flow_setup": self._flow_setup()}
        return np.frombuffer(json.dumps(meta).encode(), np.uint8).copy()

    def _throat_arrays(self):
        for name, values in self.throat_data.items():
            yield name, np.asarray(values, np.float64)
        if self.n_throats and "length" not in self.throat_data:
            yield "length", self.throat_lengths()[0]
        if self.n_throats and "diameter" not in self.throat_data and "radius" in self.throat_data:
            yield "diameter", 2.0 * np.asarray(self.throat_data["radius"], np.float64)

    def _drawn_throats(self):
        """Line cells for the throats: pore to pore, or, for a throat across the periodic wrap, pore to the box
        face it crosses, with the other half (from its second pore to the opposite face) after all throats.
        Returns the extra points, the (first cells, second halves) point pairs and the halves' throats."""
        n, m = self.n_pores, self.n_throats
        shift = self.throat_shift() if self.periodic and self.box_xyz is not None else np.zeros((m, 3), np.int64)
        crossing = np.flatnonzero(shift.any(axis=1))
        first = self.throats.copy()
        if crossing.size == 0:
            return np.zeros((0, 3)), first, np.zeros((0, 2), np.int64), crossing
        box = self.box_xyz
        low = np.array(self.origin_zyx[::-1]) - 0.5 * np.array(self.spacing_zyx[::-1])  # the box's lower faces
        a = self.coords[self.throats[crossing, 0]]
        b_image = self.coords[self.throats[crossing, 1]] + shift[crossing] * box
        d = b_image - a
        # the segment leaves the box at the first face it meets along an axis it wraps on, and enters the
        # second pore's image of the box at the last one (the part between lies in a third image: not drawn)
        with np.errstate(divide="ignore", invalid="ignore"):
            face = np.where(d > 0, low + box, low)
            t = (face - a) / d
        wraps = shift[crossing] != 0
        t_out = np.clip(np.nan_to_num(np.where(wraps, t, np.inf).min(axis=1), nan=0.5, posinf=0.5), 0.0, 1.0)
        t_in = np.clip(np.nan_to_num(np.where(wraps, t, -np.inf).max(axis=1), nan=0.5, neginf=0.5), 0.0, 1.0)
        at_face = a + t_out[:, None] * d
        opposite = a + t_in[:, None] * d - shift[crossing] * box
        k = len(crossing)
        extra = np.concatenate([at_face, opposite])
        first[crossing, 1] = n + np.arange(k)
        halves = np.stack([self.throats[crossing, 1], n + k + np.arange(k)], axis=1)
        return extra, first, halves, crossing

    def _save_vtk(self, path, ext):
        """Pores as vertices, throats as lines, with their data; vesk's own fields as a "vesk" field array.

        A throat across the periodic wrap is drawn in two halves, each from its pore to the box face it
        crosses (cell array "periodic" marks them); "pores" holds each throat cell's two pores."""
        from . import vtkxml

        n, m = self.n_pores, self.n_throats
        extra, first, halves, crossing = self._drawn_throats()
        k = len(halves)
        points = np.concatenate([self.coords, extra])
        lines = np.concatenate([first, halves])
        throat_of = np.concatenate([np.arange(m), crossing]).astype(np.int64)
        cell = {}
        for name, values in self._throat_arrays():
            values = np.asarray(values, np.float64)
            cell[name] = np.concatenate([np.full((n,) + values.shape[1:], np.nan), values[throat_of]])
        periodic = np.zeros(m, np.uint8)
        periodic[crossing] = 1
        cell["periodic"] = np.concatenate([np.zeros(n, np.uint8), periodic[throat_of]])
        cell["pores"] = np.concatenate([np.full((n, 2), -1, np.int64), self.throats[throat_of]])
        kind = "PolyData" if ext == ".vtp" else "UnstructuredGrid"
        vtkxml.write(path, kind, points, np.arange(n), lines, dict(self._point_arrays(len(extra))), cell,
                     {"vesk": self._vtk_meta()})


def _unnamed_file(directory):
    """A file descriptor of a new file without a name in `directory` (Linux' O_TMPFILE), None where that is
    not available; reached as /proc/self/fd/N."""
    flag = getattr(os, "O_TMPFILE", None)
    if flag is None or not os.path.isdir("/proc/self/fd"):
        return None
    try:
        return os.open(directory, flag | os.O_WRONLY, 0o600)
    except OSError:  # file systems without it (EOPNOTSUPP, EISDIR on old kernels); real errors show again
        return None


def _mode_for(target):
    """The permission bits a save gives its file: those of the file it replaces, else what a plain open would
    give (0666 less the umask), not the 0600 of a temporary file."""
    try:
        return target.stat().st_mode & 0o7777
    except OSError:
        pass
    return 0o666 & ~_umask()


def _umask():
    try:  # read, not set: setting it even for a moment would change other threads' new files
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    umask = os.umask(0o022)
    os.umask(umask)
    return umask


def load(path, labels=True):
    """Read a network written by :meth:`Network.save` (.npz, .json, .vtu or .vtp).

    Pores, throats, their data, face labels, periodic images, spacing, origin, length unit and merge
    counts come back as they were saved; a .npz file also holds the label volume (the others do not),
    read only with ``labels=True``. A file vesk could not have written (wrong types or shapes, indices out
    of range, non-finite positions or radii) raises ValueError.
    """
    path = pathlib.Path(path)
    ext = path.suffix.lower()
    if ext == ".npz":
        with np.load(path, allow_pickle=False) as f:
            data = {k.replace("__", "."): f[k] for k in f.files if labels or k != "labels"}
    elif ext == ".json":
        data = {k: _json_array(v) for k, v in json.loads(path.read_text()).items() if k != "summary"}
    elif ext in (".vtu", ".vtp"):
        return _load_vtk(path, ext)
    else:
        raise ValueError(f"cannot read {path.suffix!r} networks: use a .npz, .json, .vtu or .vtp file written by vesk")
    return _from_stored(data)


def _load_vtk(path, ext):
    from . import vtkxml

    try:
        data = vtkxml.read(path, "PolyData" if ext == ".vtp" else "UnstructuredGrid")
    except ValueError as e:
        raise ValueError(f"{path}: {e}") from None
    except MemoryError:
        raise MemoryError(f"{path}: not enough memory to read it") from None
    field = data["field"].get("vesk")
    if field is None:
        raise ValueError(f"{path} holds no vesk network (no 'vesk' field array)")
    try:
        meta = json.loads(np.asarray(field, np.uint8).tobytes().decode())
        if not isinstance(meta, dict):
            raise ValueError("not a JSON object")
    except (ValueError, UnicodeDecodeError) as e:
        raise ValueError(f"{path}: the 'vesk' field array is not vesk's JSON ({_first_line(e)})") from None
    coords = np.asarray(data["points"], np.float64).reshape(-1, 3)
    point, cell = data["point"], data["cell"]
    two = data["cell_sizes"] == 2
    start = data["cell_starts"][two]
    throats = np.stack([data["cell_ids"][start], data["cell_ids"][start + 1]], axis=1).reshape(-1, 2)
    n_cells = len(data["cell_sizes"])
    if "pores" in cell:
        # drawn in halves across a periodic wrap: the pores are the points labelled 1.., each throat's
        # pores are in "pores", and its second half follows all throats
        n = int(np.count_nonzero(np.asarray(point.get("label", np.zeros(0))) > 0))
        pores = np.asarray(cell["pores"]).reshape(n_cells, -1)
        m = n_cells - n - int(np.count_nonzero(np.asarray(cell.get("periodic", np.zeros(0)))[n:] > 0)) // 2
        if pores.shape[1] != 2 or m < 0 or n > len(coords) or not two[n:].all():
            raise ValueError(f"{path}: the throat cells do not fit its pores")
        throats = pores[n:n + m].astype(np.int64)
        coords = coords[:n]
        point = {name: values[:n] for name, values in point.items()}
    else:
        n, m = len(coords), len(throats)

    def named(arrays, name, where):
        if not isinstance(name, str) or name not in arrays:
            raise ValueError(f"{path}: the {where} array {name!r} listed by the file is missing")
        return arrays[name]

    try:
        throat_data = {name: named(cell, name, "cell")[n:n + m] for name in meta["throat_data"]}
        pore_data = {name: named(point, name, "point") for name in meta["pore_data"]}
        faces = {name: named(point, name, "point").astype(bool) for name in meta["faces"]}
        conduits = {k: np.asarray(v) for k, v in meta["conduits"].items()} or None
        net = Network(coords=coords, radius=named(point, "radius", "point") if n else np.zeros(0), labels=None,
                      throats=throats, solid_contacts=np.asarray(meta["solid_contacts"], np.int64).reshape(-1, 2),
                      spacing_zyx=_triple_of(meta["spacing_zyx"], "spacing_zyx"),
                      origin_zyx=_triple_of(meta["origin_zyx"], "origin_zyx"), pore_data=pore_data,
                      throat_data=throat_data, periodic=_flag(meta["periodic"], "periodic"),
                      pore_labels=faces or None, conduits=conduits, shape=_shape_of(meta["shape"]),
                      length_unit=str(meta["length_unit"]))
        net.merge_info = dict(meta["merge_info"])
        net.provenance = _provenance(meta.get("provenance", {}))
        net._restore_flow_setup(meta.get("flow_setup"))
        net.porosity = float(meta["porosity"])
        grains = int(meta.get("grains", -1))
    except (KeyError, TypeError, AttributeError) as e:
        raise ValueError(f"{path}: the file's vesk fields are incomplete or malformed ({_first_line(e)})") from None
    if grains >= 0:
        net._grains = grains
    _validate(net)
    return net


def _first_line(e):
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


def _numbers(values, name, kinds="iuf"):
    values = np.asarray(values)
    if values.dtype.kind not in kinds:
        raise ValueError(f"{name} holds {values.dtype} values, not numbers")
    return values


def _triple_of(values, name):
    t = _numbers(values, name, "iuf").astype(np.float64)
    if t.shape != (3,) or not np.isfinite(t).all():
        raise ValueError(f"{name} must be three finite numbers")
    return tuple(t.tolist())


def _flag(value, name):
    value = np.asarray(value)
    if value.dtype != bool or value.shape != ():
        raise ValueError(f"{name} must be stored as a boolean, not {value.dtype} {value!r}")
    return bool(value)


def _shape_of(shape):
    if shape is None:
        return None
    shape = _numbers(shape, "the sample shape", "iu")
    if shape.shape != (3,) or not (shape > 0).all():
        raise ValueError("the sample shape must be three positive whole numbers")
    return tuple(int(k) for k in shape)


def _from_stored(d):
    def get(key, default=None):
        return d[key] if key in d else default

    coords = _numbers(d["pore.coords"], "pore.coords")
    if coords.ndim != 2 or coords.shape[1] != 3:
        raise ValueError(f"pore.coords must hold (x, y, z) rows, got shape {coords.shape}")
    n = len(coords)
    diameter = _numbers(d["pore.inscribed_diameter"], "pore.inscribed_diameter")
    if diameter.shape != (n,):
        raise ValueError("pore arrays of different lengths")
    conns = _numbers(d["throat.conns"], "throat.conns", "iu")
    if conns.ndim != 2 or conns.shape[1] != 2:
        raise ValueError(f"throat.conns must hold pore index pairs, got shape {conns.shape}")
    spacing = _triple_of(d["param.voxel_size"], "param.voxel_size")[::-1]
    shape = _shape_of(get("param.shape"))
    labels = get("labels")
    if labels is not None:
        labels = _numbers(labels, "labels", "iu")
        if labels.ndim != 3 or (shape is not None and labels.shape != shape):
            raise ValueError(f"labels of shape {labels.shape} do not fit the sample shape {shape}")
    names = {kind: get(f"param.{kind}_data", np.zeros(0, str)) for kind in ("pore", "throat")}
    for kind, listed in names.items():
        if np.asarray(listed).dtype.kind != "U":
            raise ValueError(f"param.{kind}_data must list names")
    pore_data = {name: d[f"pore.{name}"] for name in names["pore"].tolist()}
    throat_data = {name: d[f"throat.{name}"] for name in names["throat"].tolist()}
    conduits = {k.split(".", 1)[1]: v for k, v in d.items() if k.startswith("conduit.")} or None
    faces = {f"{a}{s}": d[f"pore.{a}{s}"] for a in "xyz" for s in ("min", "max") if f"pore.{a}{s}" in d}
    net = Network(coords=coords.astype(np.float64), radius=diameter.astype(np.float64) / 2.0, labels=labels,
                  throats=conns,
                  solid_contacts=np.asarray(get("solid_contacts", np.zeros((0, 2))), np.int32).reshape(-1, 2),
                  spacing_zyx=spacing, origin_zyx=_triple_of(get("param.origin_zyx", np.zeros(3)), "param.origin_zyx"),
                  pore_data=pore_data, throat_data=throat_data,
                  periodic=_flag(get("param.periodic", np.array(False)), "param.periodic"),
                  pore_labels=faces or None, conduits=conduits, shape=shape,
                  length_unit=str(d["param.length_unit"]) if "param.length_unit" in d else None)
    if "param.merge_info" in d:
        net.merge_info = json.loads(str(d["param.merge_info"]))
    if "param.provenance" in d:
        net.provenance = _provenance(json.loads(str(d["param.provenance"])))
    if "param.porosity" in d:
        net.porosity = float(d["param.porosity"])
    if "param.flow_setup" in d:
        net._restore_flow_setup(json.loads(str(d["param.flow_setup"])))
    if "param.grains" in d and int(d["param.grains"]) >= 0:
        net._grains = int(d["param.grains"])
    _validate(net)
    return net


def make_provenance(kind, shape, dtype, options, name=None):
    """What a saved network keeps of its making: vesk's version, the input and the call's options."""
    from ._version import __version__

    def plain(v):
        if isinstance(v, dict):
            return {str(k): plain(x) for k, x in v.items()}
        if isinstance(v, (list, tuple)):
            return [plain(x) for x in v]
        if isinstance(v, (np.generic,)):
            return v.item()
        return v if v is None or isinstance(v, (bool, int, float, str)) else str(v)

    return {"vesk_version": __version__,
            "input": {"name": name, "kind": kind, "shape": [int(n) for n in shape], "dtype": str(dtype)},
            "options": plain(options)}


def _provenance(value):
    if not isinstance(value, dict):
        raise ValueError("param.provenance must be a JSON object")
    return value


def _validate(net):
    """A loaded network must be one vesk could have written: indices in range, sizes positive."""
    n, m = net.n_pores, net.n_throats
    if not np.issubdtype(net.throats.dtype, np.integer) or (m and (net.throats.min() < 0 or net.throats.max() >= n)):
        raise ValueError("throat.conns must hold indices of the file's pores")
    if not all(np.isfinite(s) and s > 0 for s in net.spacing_zyx):
        raise ValueError("the voxel size must be positive and finite")
    if net.shape is not None and not all(int(k) > 0 for k in net.shape):
        raise ValueError("the sample shape must be positive")
    if not np.isfinite(net.coords).all():
        raise ValueError("pore.coords must be finite")
    if not (np.isfinite(net.radius) & (net.radius >= 0)).all():
        raise ValueError("pore radii must be finite and not negative")
    if "peak_index" in net.pore_data:
        peak = _numbers(net.pore_data["peak_index"], "pore.peak_index")
        top = int(np.prod(net.shape)) if net.shape is not None else np.inf
        if peak.size and (not np.isfinite(peak).all() or (peak != np.round(peak)).any() or peak.min() < 0
                          or peak.max() >= top):
            raise ValueError("pore.peak_index must hold voxel indices inside the sample")
    if "radius" in net.throat_data:
        radius = _numbers(net.throat_data["radius"], "throat.radius")
        if radius.size and not np.isfinite(radius).all():
            raise ValueError("throat radii must be finite")
    for name, values in list(net.throat_data.items()):
        values = np.asarray(values)
        if len(values) != m:
            raise ValueError(f"throat.{name} does not hold one value per throat")
        if name in ("centre", "shift"):
            net.throat_data[name] = values.reshape(-1, 3)
    for name, values in net.pore_data.items():
        if len(np.asarray(values)) != n:
            raise ValueError(f"pore.{name} does not hold one value per pore")
    if "face_area" in net.pore_data:
        net.pore_data["face_area"] = checked_face_areas(net.pore_data["face_area"], n)
    for name, values in (net.conduits or {}).items():
        if name in ("throat_conns",):
            values = np.asarray(values)
            if values.size and (values.min() < 1 or values.max() > n):
                raise ValueError("conduit.throat_conns must hold labels of the file's pores")


def _json_ready(values):
    """Plain JSON values: NaN and infinities become null (JSON has no such numbers)."""
    values = np.asarray(values)
    if values.dtype.kind == "f":
        out = values.astype(object)
        out[~np.isfinite(values)] = None
        return out.tolist()
    return values.tolist()


def _json_array(values):
    array = np.asarray(values)
    if array.dtype == object:  # nulls among numbers
        array = np.asarray(values, dtype=np.float64)
    return array


def _scalar(value):
    """A plain Python value of one row: a number, or a tuple for vector rows."""
    value = np.asarray(value)
    return tuple(value.tolist()) if value.ndim else value.item()


def record_arrays(rec, spacing_zyx, shape=None, grid_shape=None):
    """Pore and throat data of a core network record (``_vesk.extract_network``), in Network terms.

    ``shape``, when given, is the (Nz, Ny, Nx) of the volume the labels are cut to (the record's grid
    may carry a padding layer at the high end of each axis); peak indices are re-expressed in it.
    ``grid_shape`` is the record's grid when the record holds no labels.
    """
    cell = float(np.prod(spacing_zyx))
    peak = np.asarray(rec["pore_peak"], np.int64)
    grid_shape = rec["labels"].shape if grid_shape is None else tuple(grid_shape)
    if shape is not None and tuple(shape) != grid_shape:
        peak = np.ravel_multi_index(np.unravel_index(peak, grid_shape), shape)
    volume = rec["pore_voxels"] * cell
    pore_data = {"volume": volume, "peak_index": peak}
    throat_data = {"radius": np.asarray(rec["throat_radius"], np.float64), "area": rec["throat_area"],
                   "faces": rec["throat_faces"], "centre": rec["throat_centre"]}
    if "throat_wetted_units" in rec:
        section = section_area(rec["throat_normal_area"])
        perimeter = wetted_perimeter(rec["throat_wetted_units"], spacing_zyx)
        throat_data.update(section_area=section, perimeter=perimeter, shape_factor=shape_factor(section, perimeter))
    if "pore_wall_units" in rec:
        surface = wall_area(rec["pore_wall_units"], spacing_zyx)
        pore_data.update(surface_area=surface,
                         shape_factor=pore_shape_factor(volume, surface, np.asarray(rec["pore_radius"], np.float64)))
    return pore_data, throat_data


WALL_UNIT = 2.0 ** 30  # the core sums wall weights as integers in units of 2^-30


def wetted_perimeter(units, spacing_zyx):
    """A patch's wetted perimeter from the core's units (x y z per row): the sum over in-plane axes u of
    ``spacing_u * units_u / 2^30``."""
    units = np.asarray(units, np.int64).reshape(-1, 3)
    h = np.array(spacing_zyx[::-1], np.float64)
    return (units[:, 0] * h[0] + units[:, 1] * h[1] + units[:, 2] * h[2]) / WALL_UNIT


def wall_area(units, spacing_zyx):
    """A pore's wall area from the core's units (x y z per row): the sum over face axes a of the face area
    normal to a times ``units_a / 2^30``."""
    units = np.asarray(units, np.int64).reshape(-1, 3)
    hx, hy, hz = (float(v) for v in spacing_zyx[::-1])
    return (units[:, 0] * (hy * hz) + units[:, 1] * (hx * hz) + units[:, 2] * (hx * hy)) / WALL_UNIT


def section_area(normal_area):
    """A throat's cross-section at the constriction: the length of its interface's vector area.

    The interface patch is where the watershed put the divide between two basins, so it passes the saddle
    of the distance field, the narrowest place between the two pores; as a staircase of voxel faces its
    face count overstates a tilted or bent patch, while its vector area is the patch projected on its mean
    plane: the cross-section the flow through the patch crosses.
    """
    return np.sqrt((np.asarray(normal_area, np.float64).reshape(-1, 3) ** 2).sum(axis=1))


def shape_factor(area, perimeter):
    """G = A / P^2 (1/(4 pi) for a circle, 1/16 a square, sqrt(3)/36 an equilateral triangle); NaN without
    wetted perimeter (a patch that meets no solid)."""
    area, perimeter = np.asarray(area, np.float64), np.asarray(perimeter, np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(perimeter > 0, area / np.where(perimeter > 0, perimeter, 1.0) ** 2, np.nan)


def pore_shape_factor(volume, surface, radius):
    """A pore body's shape factor: G = A / P^2 of its mean cross-section along its inscribed diameter
    ``2 r`` (``A = V / 2r``, ``P = S / 2r``), i.e. ``G = 2 r V / S^2``. A duct's cross-section gives its own
    G this way; a sphere gives 1/(6 pi). NaN for a pore with no wall."""
    volume, surface, radius = (np.asarray(v, np.float64) for v in (volume, surface, radius))
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(surface > 0, 2.0 * radius * volume / np.where(surface > 0, surface, 1.0) ** 2, np.nan)


def scaled_record(rec, origin_zyx, scale, keys=("pore", "throat")):
    """Lengths of a record computed in units of ``scale`` (origin 0) brought to the caller's unit and origin.

    Positions become ``origin + position * scale``, radii scale with ``scale``, areas with its square.
    """
    out = dict(rec)
    org = np.array(origin_zyx[::-1], np.float64)
    for name in ("pore_centre", "throat_centre"):
        if name in rec:
            out[name] = org + np.asarray(rec[name], np.float64) * scale
    for name in ("pore_radius", "throat_radius"):
        if name in rec:
            out[name] = np.asarray(rec[name], np.float64) * scale
    for name in ("throat_area", "throat_normal_area"):
        if name in rec:
            out[name] = np.asarray(rec[name], np.float64) * scale * scale
    return out  # wall units are weights of faces: the spacing they are read with scales them


FACES = ("xmin", "xmax", "ymin", "ymax", "zmin", "zmax")


def face_areas(labels, n_pores, spacing_zyx=(1.0, 1.0, 1.0)):
    """Area of every pore's basin on each face of a cut sample, (n, 6) in the order of ``FACES`` (``xmin``
    is x = 0, the last array axis): the basin's voxels in the face's layer times their face area."""
    counts = np.zeros((n_pores, 6), np.int64)
    for column, name in enumerate(FACES):
        axis = "zyx".index(name[0])
        layer = np.take(labels, 0 if name.endswith("min") else labels.shape[axis] - 1, axis=axis)
        counts[:, column] = np.bincount(layer[layer > 0].ravel(), minlength=n_pores + 1)[1:n_pores + 1]
    return face_areas_of_counts(counts, spacing_zyx)


def face_areas_of_counts(counts, spacing_zyx):
    """:func:`face_areas` from each pore's voxel count in each face layer, (n, 6) in the order of ``FACES``."""
    h = np.asarray(spacing_zyx, np.float64)
    face = np.array([np.prod(np.delete(h, "zyx".index(name[0]))) for name in FACES])
    return np.asarray(counts, np.int64) * face


def checked_face_areas(areas, n_pores):
    """``pore.face_area`` as an (n, 6) float array; ValueError unless it is that shape, finite and >= 0."""
    areas = np.asarray(areas)
    if areas.shape != (n_pores, 6) or areas.dtype.kind not in "iuf":
        raise ValueError(f"pore.face_area must hold 6 areas per pore (xmin ... zmax), shape ({n_pores}, 6); "
                         f"got shape {areas.shape}")
    areas = areas.astype(np.float64)
    if not np.all(np.isfinite(areas)) or (areas < 0).any():
        raise ValueError("pore.face_area must hold finite areas >= 0")
    return areas


def face_labels_of_areas(areas):
    """``pore.xmin`` ... ``pore.zmax`` masks: the pores with some area on each face (see :func:`face_areas`)."""
    areas = np.asarray(areas, np.float64).reshape(-1, 6)
    return {name: areas[:, k] > 0 for k, name in enumerate(FACES)}


def face_labels(labels, n_pores):
    """Pores whose basin touches each face of a cut sample: ``xmin`` (x = 0, the last array axis), ..."""
    return face_labels_of_areas(face_areas(labels, n_pores))


def network_from_record(rec, origin_zyx, spacing_zyx, timings, labels=None, periodic=False, conduits=None,
                        shift=None, length_unit=None, **fields):
    """A :class:`Network` from a core network record (in the caller's units); pore ``k`` is label ``k + 1``.

    ``labels`` is the label volume of the sample (the record's cut to it); a cut sample's pores are
    labelled by the faces they touch. ``shift`` holds each throat's periodic image for a periodic network,
    ``conduits`` its interfaces split by image (see :func:`vesk.permeability`). Further ``fields``
    (``merge_info``, ``provenance``, ``porosity``, ...) go to :class:`Network` as they are.
    """
    t0 = time.perf_counter()
    labels = rec["labels"] if labels is None else labels
    pore_data, throat_data = record_arrays(rec, spacing_zyx, labels.shape)
    if periodic and shift is not None:
        throat_data["shift"] = np.asarray(shift, np.int64).reshape(-1, 3)
    n = len(rec["pore_radius"])
    faces = None
    if not periodic:
        pore_data["face_area"] = face_areas(labels, n, spacing_zyx)
        faces = face_labels_of_areas(pore_data["face_area"])
    net = Network(coords=rec["pore_centre"], radius=rec["pore_radius"], labels=labels,
                  throats=rec["throat_conns"].astype(np.int64) - 1, solid_contacts=rec["contacts"],
                  spacing_zyx=spacing_zyx, origin_zyx=origin_zyx, pore_data=pore_data, throat_data=throat_data,
                  timings=timings, periodic=periodic, conduits=conduits, length_unit=length_unit,
                  pore_labels=faces, **fields)
    net.timings["assemble"] = time.perf_counter() - t0
    return net


def pair_shifts(throat_conns, throat_face, images):
    """Each pair's image: that of the image class holding the pair's saddle face."""
    m = len(throat_conns)
    shift = np.zeros((m, 3), np.int64)
    if m == 0:
        return shift
    key = {(int(a), int(b), int(f)): k for k, (a, b, f) in
           enumerate(zip(images["throat_conns"][:, 0], images["throat_conns"][:, 1], images["throat_face"]))}
    for t, (a, b, f) in enumerate(zip(throat_conns[:, 0].tolist(), throat_conns[:, 1].tolist(),
                                      throat_face.tolist())):
        shift[t] = images["throat_shift"][key[(a, b, f)]]
    return shift


def hydraulic_conductance(flow, dp):
    flow = np.asarray(flow, np.float64)
    dp = np.asarray(dp, np.float64)
    out = np.full(flow.shape, np.nan)
    nonzero = dp != 0
    out[nonzero] = flow[nonzero] / dp[nonzero]
    return out


__all__ = ["FACES", "Network", "checked_face_areas", "face_areas", "face_areas_of_counts", "face_labels", "face_labels_of_areas", "load",
           "hydraulic_conductance", "network_from_record", "pair_shifts", "record_arrays", "scaled_record",
           "section_area", "shape_factor", "pore_shape_factor", "wetted_perimeter", "wall_area"]
