"""What every vesk network file holds, and the Network read back from it: PoreSpy's network dictionary
with vesk's own fields (``param.*``, ``conduit.*``, the solid contacts), checked on the way in."""
import json
import re

import numpy as np

from ..network import Network, checked_face_areas
from .openpnm import network_to_openpnm


def stored_arrays(net):
    """Everything :func:`vesk.load` needs besides the labels: the OpenPNM dict and vesk's own fields."""
    d = network_to_openpnm(net)
    d["solid_contacts"] = net.solid_contacts
    d["param.origin_zyx"] = np.array(net.origin_zyx)
    d["param.periodic"] = np.array(net.periodic)
    d["param.pore_data"] = np.array(sorted(net.pore_data), dtype=str)
    d["param.throat_data"] = np.array(sorted(net.throat_data), dtype=str)
    d["param.merge_info"] = np.array(json.dumps(net.merge_info))
    d["param.provenance"] = np.array(json.dumps(net.provenance))
    d["param.length_unit"] = np.array(net.length_unit)
    d["param.porosity"] = np.array(net.porosity)
    d["param.grains"] = np.array(net.n_grains if net.n_grains is not None else -1)
    if flow_setup(net):
        d["param.flow_setup"] = np.array(json.dumps(flow_setup(net)))
    for name, values in (net.conduits or {}).items():
        d[f"conduit.{name}"] = np.asarray(values)
    d["param.dtypes"] = np.array(json.dumps(array_types(net)))
    return d


def array_types(net):
    """The types of the network's data arrays, by table and name: formats that keep only a few types (JSON's
    numbers, VTK's one type per array) read them back in their own types through :func:`restored_types`."""
    tables = (("pore_data", net.pore_data), ("throat_data", net.throat_data), ("conduits", net.conduits or {}))
    # number types only: anything else reads back as it did before the record
    out = {kind: {name: np.asarray(values).dtype.str for name, values in table.items()
                  if np.asarray(values).dtype.kind in "biuf"} for kind, table in tables}
    # the columns of tables of rows: an empty one (a JSON [], a VTK array of no tuples) has no shape to say them
    out["columns"] = {kind: {name: list(np.shape(values)[1:]) for name, values in table.items()
                             if np.ndim(values) > 1} for kind, table in tables}
    return out


def restored_types(dtypes, pore_data, throat_data, conduits):
    """The three tables in the types `dtypes` (from :func:`array_types`) records; a file written before the
    record (None) as read. A recorded type that is no number type, or integers that the values are not,
    raise ValueError."""
    if dtypes is None:
        return pore_data, throat_data, conduits
    if not isinstance(dtypes, dict):
        raise ValueError("the file's array types are malformed")
    out = []
    for kind, table in (("pore_data", pore_data), ("throat_data", throat_data), ("conduits", conduits)):
        types = dtypes.get(kind) or {}
        if not isinstance(types, dict):
            raise ValueError("the file's array types are malformed")
        restored = {}
        for name, values in table.items():
            values = np.asarray(values)
            if name not in types:
                restored[name] = values
                continue
            # only the plain number types vesk writes (np.dtype parses far more, and fails in many ways)
            text = types[name]
            if not isinstance(text, str) or not _NUMBER_TYPE.match(text):
                shown = repr(text) if len(repr(text)) <= 40 else repr(text)[:37] + "..."
                raise ValueError(f"the type {shown} recorded for {kind} {name!r} is not a number type")
            dtype = np.dtype(text)
            if values.dtype.kind not in "biuf":
                raise ValueError(f"{kind} {name!r} holds {values.dtype} values, not numbers")
            if dtype.kind in "biu" and values.size:
                # the values must be the recorded type's: integers in its range (0 and 1 for flags)
                low, high = (0, 1) if dtype.kind == "b" else (np.iinfo(dtype).min, np.iinfo(dtype).max)
                with np.errstate(invalid="ignore"):
                    whole = values.dtype.kind in "biu" or bool(np.isfinite(values).all() and
                                                               (values == np.round(values)).all())
                if not whole or values.min() < low or values.max() > high:
                    raise ValueError(f"{kind} {name!r} is recorded as {dtype} but holds other numbers")
            restored[name] = values.astype(dtype)
        columns = (dtypes.get("columns") or {}).get(kind) or {}
        if not isinstance(columns, dict):
            raise ValueError("the file's array types are malformed")
        for name, values in restored.items():
            shape = columns.get(name)
            if values.size == 0 and isinstance(shape, list) and all(isinstance(c, int) and 0 < c < 2 ** 16
                                                                    for c in shape):
                restored[name] = values.reshape((0, *shape))
        out.append(restored)
    return tuple(out)


_NUMBER_TYPE = re.compile(r"[<>|=]?(b1|[iu][1248]|f[248])\Z")


def flow_setup(net):
    """What a Stokes-calibrated network keeps of its solve: reservoirs, viscosity, the solver's K."""
    return {k: getattr(net, k) for k in ("reservoirs", "viscosity", "stokes") if getattr(net, k, None) is not None}


def restore_flow_setup(net, setup):
    for k, v in (setup or {}).items():
        if k in ("reservoirs", "viscosity", "stokes"):
            setattr(net, k, v)


def network_from_arrays(d):
    """A Network from the arrays of :func:`stored_arrays` (and ``labels``), checked as vesk could have written it."""
    def get(key, default=None):
        return d[key] if key in d else default

    coords = _numbers(d["pore.coords"], "pore.coords")
    if coords.size == 0:  # a JSON file's empty list has no second axis
        coords = coords.reshape(0, 3)
    if coords.ndim != 2 or coords.shape[1] != 3:
        raise ValueError(f"pore.coords must hold (x, y, z) rows, got shape {coords.shape}")
    n = len(coords)
    diameter = _numbers(d["pore.inscribed_diameter"], "pore.inscribed_diameter")
    if diameter.shape != (n,):
        raise ValueError("pore arrays of different lengths")
    conns = np.asarray(d["throat.conns"])
    if conns.size == 0 and conns.dtype.kind == "f":  # a JSON file's empty list reads as floats
        conns = conns.astype(np.int64).reshape(0, 2)
    conns = _numbers(conns, "throat.conns", "iu")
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
    conduits = {k.split(".", 1)[1]: v for k, v in d.items() if k.startswith("conduit.")}
    pore_data, throat_data, conduits = restored_types(
        json.loads(str(d["param.dtypes"])) if "param.dtypes" in d else None, pore_data, throat_data, conduits)
    conduits = conduits or None
    faces = {f"{a}{s}": d[f"pore.{a}{s}"] for a in "xyz" for s in ("min", "max") if f"pore.{a}{s}" in d}
    faces = checked_face_flags(faces, n)
    contacts = checked_contacts(get("solid_contacts", np.zeros((0, 2), np.int32)), n)
    net = Network(coords=coords.astype(np.float64), radius=diameter.astype(np.float64) / 2.0, labels=labels,
                  throats=conns,
                  solid_contacts=contacts,
                  spacing_zyx=spacing, origin_zyx=_triple_of(get("param.origin_zyx", np.zeros(3)), "param.origin_zyx"),
                  pore_data=pore_data, throat_data=throat_data,
                  periodic=_flag(get("param.periodic", np.array(False)), "param.periodic"),
                  pore_labels=faces or None, conduits=conduits, shape=shape,
                  length_unit=_unit_of(d["param.length_unit"]) if "param.length_unit" in d else None)
    if "param.merge_info" in d:
        net.merge_info = json.loads(str(d["param.merge_info"]))
    if "param.provenance" in d:
        net.provenance = _provenance(json.loads(str(d["param.provenance"])))
    if "param.porosity" in d:
        net.porosity = float(d["param.porosity"])
    if "param.flow_setup" in d:
        restore_flow_setup(net, json.loads(str(d["param.flow_setup"])))
    if "param.grains" in d and int(d["param.grains"]) >= 0:
        net._grains = int(d["param.grains"])
    if labels is not None and labels.size and labels.max() > n:
        raise ValueError(f"labels go up to {int(labels.max())}, beyond the file's {n} pores")
    validate(net)
    return net


def checked_face_flags(faces, n):
    """A file's face flags (pore.xmin ...) as bool, one per pore; a file passed through VTK's own writer may
    hold them as floats, and 0 and 1 are still flags."""
    out = {}
    for name, flags in faces.items():
        flags = np.asarray(flags)
        if flags.shape != (n,) or flags.dtype.kind not in "biuf" or ((flags != 0) & (flags != 1)).any():
            raise ValueError(f"pore.{name} must hold one flag (True/False) per pore")
        out[name] = flags.astype(bool)
    return out


def checked_contacts(contacts, n):
    """A file's solid contacts as int32 (grain, label) rows: labels are int32, and a value beyond it would wrap
    into another label."""
    contacts = np.asarray(contacts)
    if contacts.size == 0:
        return np.zeros((0, 2), np.int32)
    contacts = _numbers(contacts, "solid_contacts", "iu")
    if contacts.min() < np.iinfo(np.int32).min or contacts.max() > n:
        raise ValueError("solid_contacts must hold labels of the file's grains and pores")
    return contacts.astype(np.int32).reshape(-1, 2)


def _first_line(e):
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


def _numbers(values, name, kinds="iuf"):
    values = np.asarray(values)
    if values.dtype.kind not in kinds:
        raise ValueError(f"{name} holds {values.dtype} values, not {'integers' if 'f' not in kinds else 'numbers'}")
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


def _unit_of(value):
    value = np.asarray(value)
    if value.dtype.kind != "U" or value.ndim != 0:
        raise ValueError("param.length_unit must be a unit name")
    return str(value)


def _provenance(value):
    if not isinstance(value, dict):
        raise ValueError("param.provenance must be a JSON object")
    return value


def validate(net):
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
        if radius.size and not (np.isfinite(radius) & (radius >= 0)).all():
            raise ValueError("throat radii must be finite and not negative")
    # sizes vesk measures: a NaN or negative one (a hand-edited file) gave K = 0 with a note that blamed
    # the clusters; a shape factor may be NaN (a section that meets no wall)
    for kind, table, names in (("throat", net.throat_data, ("area", "section_area", "perimeter")),
                               ("pore", net.pore_data, ("volume", "surface_area"))):
        for name in names:
            if name in table:
                values = _numbers(table[name], f"{kind}.{name}")
                if values.size and not (np.isfinite(values) & (values >= 0)).all():
                    raise ValueError(f"{kind}.{name} must be finite and not negative")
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
    # a cut sample and a periodic cell carry different things: a file that mixes them (a flag edited by hand)
    # gave permeabilities of a problem no one posed
    if net.periodic:
        if net.pore_labels or "face_area" in net.pore_data:
            raise ValueError("a periodic cell has no sample faces, but the file labels pores by face: it is a cut "
                             "sample's network (param.periodic is wrong)")
    else:
        if "shift" in net.throat_data and np.any(np.asarray(net.throat_data["shift"]) != 0):
            raise ValueError("throat.shift crosses a periodic wrap, but the file is a cut sample's network")
        if net.conduits:
            raise ValueError("the file holds periodic images (conduit.*), but it is a cut sample's network")
        if m and np.any(net.throats[:, 0] == net.throats[:, 1]):
            raise ValueError("throat.conns joins a pore to itself, which only a periodic cell's pore can (across "
                             "the wrap)")
    for name, values in (net.conduits or {}).items():
        if name in ("throat_conns",):
            values = np.asarray(values)
            if values.size and (values.min() < 1 or values.max() > n):
                raise ValueError("conduit.throat_conns must hold labels of the file's pores")
