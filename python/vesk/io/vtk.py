"""VTK XML (.vtu, .vtp) for ParaView: pores as vertices, throats as lines, with their data; vesk's own fields
in a field array "vesk" (JSON), so that the file reads back as the network. No labels."""
import json
import pathlib

import numpy as np

from ..network import Network
from .stored import (_first_line, _flag, _provenance, _shape_of, _triple_of, _unit_of, array_types,
                     checked_contacts, checked_face_flags, flow_setup, restore_flow_setup, restored_types, validate)


def _kept(values):
    """A data array as written: integers (bools as uint8) keep their type, anything else is float64."""
    values = np.asarray(values)
    if values.dtype == bool:
        return values.astype(np.uint8)
    return values if values.dtype.kind in "iu" else values.astype(np.float64)


def _fill(values):
    """What stands where an array has no value (drawing points, pore cells): NaN, -1 or 0 (unsigned)."""
    return {"f": np.nan, "i": -1}.get(values.dtype.kind, 0)


def _point_arrays(net, extra=0):
    """Pore arrays over the pores and `extra` drawing points after them (NaN, -1 or 0 there)."""
    def padded(values, fill=None):
        values = np.asarray(values)
        fill = _fill(values) if fill is None else fill
        return np.concatenate([values, np.full((extra,) + values.shape[1:], fill, values.dtype)]) if extra else values

    yield "radius", padded(net.radius)
    yield "diameter", padded(2.0 * net.radius)
    yield "label", padded(np.arange(1, net.n_pores + 1, dtype=np.int32), 0)
    yield "coordination", padded(net.coordination().astype(np.int32))
    for name, values in net.pore_data.items():
        yield name, padded(_kept(values))
    for face, mask in net.pore_labels.items():
        yield face, padded(mask.astype(np.uint8), 0)


def _vtk_meta(net):
    """What a VTK file holds beside points and lines, as JSON in a field array "vesk"."""
    meta = {"spacing_zyx": net.spacing_zyx, "origin_zyx": net.origin_zyx, "periodic": net.periodic,
            "shape": net.shape, "length_unit": net.length_unit, "merge_info": net.merge_info,
            "porosity": net.porosity, "grains": net.n_grains if net.n_grains is not None else -1,
            "provenance": net.provenance,
            "pore_data": sorted(net.pore_data), "throat_data": sorted(net.throat_data),
            "faces": sorted(net.pore_labels), "solid_contacts": net.solid_contacts.tolist(),
            "conduits": {k: np.asarray(v).tolist() for k, v in (net.conduits or {}).items()},
            "flow_setup": flow_setup(net),
            # the arrays' own types: VTK readers want one type per array, and integers must come back as such
            "dtypes": array_types(net)}
    return np.frombuffer(json.dumps(meta).encode(), np.uint8).copy()


def _throat_arrays(net):
    for name, values in net.throat_data.items():
        yield name, _kept(values)
    if net.n_throats and "length" not in net.throat_data:
        yield "length", net.throat_lengths()[0]
    if net.n_throats and "diameter" not in net.throat_data and "radius" in net.throat_data:
        yield "diameter", 2.0 * np.asarray(net.throat_data["radius"], np.float64)


def network_to_vtk(net, path, ext=None):
    """Pores as vertices, throats as lines, with their data; vesk's own fields as a "vesk" field array.

    A throat across the periodic wrap is drawn in two halves, each from its pore to the box face it
    crosses (cell array "periodic" marks them); "pores" holds each throat cell's two pores."""
    from .. import vtkxml

    ext = (ext or pathlib.Path(str(path)).suffix).lower()
    n, m = net.n_pores, net.n_throats
    extra, first, halves, crossing = net._drawn_throats()
    points = np.concatenate([net.coords, extra])
    lines = np.concatenate([first, halves])
    throat_of = np.concatenate([np.arange(m), crossing]).astype(np.int64)
    cell = {}
    for name, values in _throat_arrays(net):
        values = np.asarray(values)
        cell[name] = np.concatenate([np.full((n,) + values.shape[1:], _fill(values), values.dtype), values[throat_of]])
    periodic = np.zeros(m, np.uint8)
    periodic[crossing] = 1
    cell["periodic"] = np.concatenate([np.zeros(n, np.uint8), periodic[throat_of]])
    cell["pores"] = np.concatenate([np.full((n, 2), -1, np.int64), net.throats[throat_of]])
    kind = "PolyData" if ext == ".vtp" else "UnstructuredGrid"
    vtkxml.write(path, kind, points, np.arange(n), lines, dict(_point_arrays(net, len(extra))), cell,
                 {"vesk": _vtk_meta(net)})


def network_from_vtk(path, ext=None):
    """Read a network written by :func:`network_to_vtk` (.vtu or .vtp)."""
    from .. import vtkxml

    path = pathlib.Path(path)
    ext = (ext or path.suffix).lower()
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
        pores = np.asarray(cell["pores"]).reshape(n_cells, -1) if n_cells else np.zeros((0, 2), np.int64)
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
        dtypes = meta.get("dtypes")
        throat_data = {name: named(cell, name, "cell")[n:n + m] for name in meta["throat_data"]}
        pore_data = {name: named(point, name, "point") for name in meta["pore_data"]}
        faces = checked_face_flags({name: named(point, name, "point") for name in meta["faces"]}, n)
        conduits = {k: np.asarray(v) for k, v in meta["conduits"].items()}
        try:
            pore_data, throat_data, conduits = restored_types(dtypes, pore_data, throat_data, conduits)
        except ValueError as e:
            raise ValueError(f"{path}: {e}") from None
        conduits = conduits or None
        net = Network(coords=coords, radius=named(point, "radius", "point") if n else np.zeros(0), labels=None,
                      throats=throats, solid_contacts=checked_contacts(meta["solid_contacts"], n),
                      spacing_zyx=_triple_of(meta["spacing_zyx"], "spacing_zyx"),
                      origin_zyx=_triple_of(meta["origin_zyx"], "origin_zyx"), pore_data=pore_data,
                      throat_data=throat_data, periodic=_flag(meta["periodic"], "periodic"),
                      pore_labels=faces or None, conduits=conduits, shape=_shape_of(meta["shape"]),
                      length_unit=_unit_of(meta["length_unit"]))
        net.merge_info = dict(meta["merge_info"])
        net.provenance = _provenance(meta.get("provenance", {}))
        restore_flow_setup(net, meta.get("flow_setup"))
        net.porosity = float(meta["porosity"])
        grains = int(meta.get("grains", -1))
    except (KeyError, TypeError, AttributeError) as e:
        raise ValueError(f"{path}: the file's vesk fields are incomplete or malformed ({_first_line(e)})") from None
    if grains >= 0:
        net._grains = grains
    validate(net)
    return net
