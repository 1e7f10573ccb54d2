"""The Network object: pores, labels, throats and solid contacts, with exports."""
import time

import numpy as np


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
        """The network in a few lines: sample kind, length unit, pore, throat and grain counts, solid
        contacts, porosity, mean coordination, pore radii, the merge's counts and the stages' timings.

        Returns
        -------
        str
            One ``name  value`` line per entry; with ``as_dict=True`` a dict of the same entries, values as
            numbers.
        """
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
        """PoreSpy's network dictionary of this network (see :func:`vesk.io.network_to_openpnm`):
        ``openpnm.io.network_from_porespy(net.to_openpnm())`` gives an OpenPNM network."""
        from .io.openpnm import network_to_openpnm

        return network_to_openpnm(self)

    def to_networkx(self):
        """This network as a NetworkX graph (see :func:`vesk.io.network_to_networkx`)."""
        from .io.networkx import network_to_networkx

        return network_to_networkx(self)

    def save(self, path):
        """Write the network; the format follows the extension: .npz, .json, .vtu or .vtp (see :mod:`vesk.io`).

        The file is written under a temporary name in the same directory and renamed into place, so a
        save that fails (a full disk, a size limit) leaves any earlier file of that name as it was. A
        replaced file's permissions are kept.
        """
        from .io.files import save

        return save(self, path)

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


def record_arrays(rec, spacing_zyx, shape=None, grid_shape=None, conduits=None):
    """Pore and throat data of a core network record (``_vesk.extract_network``), in Network terms.

    ``shape``, when given, is the (Nz, Ny, Nx) of the volume the labels are cut to (the record's grid
    may carry a padding layer at the high end of each axis); peak indices are re-expressed in it.
    ``grid_shape`` is the record's grid when the record holds no labels. ``conduits`` (a periodic
    network's interfaces split by image) give the section of a pair that meets through several windows.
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
        if conduits is not None and "throat_normal_area" in conduits and len(section):
            section = pair_sections(rec["throat_conns"], conduits)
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


def pair_sections(throat_conns, images):
    """Each pair's cross-section, the sum of its windows' (one per periodic image class): in a periodic
    cell a pair may meet directly and across the wrap, and the vector area of the two windows together
    cancels where each window's own does not. Both tables are sorted by pair; a region's rows with its own
    image are no pair of the network."""
    conns = np.asarray(throat_conns, np.int64).reshape(-1, 2)
    rows = np.asarray(images["throat_conns"], np.int64).reshape(-1, 2)
    between = rows[:, 0] != rows[:, 1]
    pairs, which = np.unique(rows[between], axis=0, return_inverse=True)
    if not np.array_equal(pairs, conns):
        raise ValueError("the periodic images do not hold the network's pairs")
    windows = section_area(np.asarray(images["throat_normal_area"], np.float64).reshape(-1, 3)[between])
    return np.bincount(which.reshape(-1), weights=windows, minlength=len(pairs))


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
    if areas.size == 0 and n_pores == 0:  # a JSON file's empty list has no second axis
        areas = areas.reshape(0, 6)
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
    pore_data, throat_data = record_arrays(rec, spacing_zyx, labels.shape, conduits=conduits)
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


def __getattr__(name):
    # the readers and writers moved to vesk.io; their old names here still reach them
    if name in ("load", "SAVE_FORMATS"):
        from . import io

        return getattr(io, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["FACES", "Network", "checked_face_areas", "face_areas", "face_areas_of_counts", "face_labels",
           "face_labels_of_areas", "hydraulic_conductance", "network_from_record", "pair_shifts", "record_arrays",
           "scaled_record", "section_area", "pair_sections", "shape_factor", "pore_shape_factor", "wetted_perimeter",
           "wall_area"]
