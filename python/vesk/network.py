"""The Network object: pores, labels, throats and solid contacts, with exports."""
import json
import pathlib
import time

import numpy as np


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
    cell beyond the last voxel).
    """

    def __init__(self, *, coords, radius, labels, throats, solid_contacts, spacing_zyx, origin_zyx, sdf=None,
                 throat_data=None, pore_data=None, timings=None):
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
        self.merge_info = {}
        self.porosity = float(np.count_nonzero(labels > 0) / labels.size) if labels is not None and labels.size else (
            float((sdf > 0).mean()) if sdf is not None and sdf.size else float("nan"))

    @property
    def n_pores(self):
        return len(self.radius)

    @property
    def n_throats(self):
        return len(self.throats)

    def coordination(self):
        return np.bincount(self.throats.ravel(), minlength=self.n_pores)[: self.n_pores]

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
        n_grains = int(-self.labels.min()) if self.labels is not None and self.labels.size and self.labels.min() < 0 else 0
        info = {
            "pores": self.n_pores,
            "throats": self.n_throats,
            "solid grains": n_grains,
            "solid contacts": len(self.solid_contacts),
            "porosity": self.porosity,
            "mean coordination": float(coord.mean()) if self.n_pores else 0.0,
            "radius min": float(self.radius.min()) if self.n_pores else float("nan"),
            "radius mean": float(self.radius.mean()) if self.n_pores else float("nan"),
            "radius median": float(np.median(self.radius)) if self.n_pores else float("nan"),
            "radius max": float(self.radius.max()) if self.n_pores else float("nan"),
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
        """A dict in the layout OpenPNM's ``network_from_porespy`` accepts."""
        d = {
            "pore.coords": self.coords.copy(),
            "pore.region_label": np.arange(1, self.n_pores + 1),
            "pore.inscribed_diameter": 2.0 * self.radius,
            "pore.extended_diameter": 2.0 * self.radius,
            "throat.conns": self.throats.copy(),
        }
        volume = self.region_volume()
        if volume is not None:
            d["pore.region_volume"] = volume
        for name, values in self.throat_data.items():
            d[f"throat.{name}"] = np.asarray(values).copy()
        for name, values in self.pore_data.items():
            d[f"pore.{name}"] = np.asarray(values).copy()
        d["param.voxel_size"] = np.array(self.spacing_zyx[::-1])
        if self.labels is not None:
            d["param.shape"] = np.array(self.labels.shape)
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
        """Write the network; the format follows the extension: .npz, .json, .vtu or .vtp."""
        path = pathlib.Path(path)
        ext = path.suffix.lower()
        if ext == ".npz":
            arrays = {k.replace(".", "__"): v for k, v in self.to_openpnm().items()}
            if self.labels is not None:
                arrays["labels"] = self.labels
            arrays["solid_contacts"] = self.solid_contacts
            np.savez_compressed(path, **arrays)
        elif ext == ".json":
            data = {k: np.asarray(v).tolist() for k, v in self.to_openpnm().items()}
            data["solid_contacts"] = self.solid_contacts.tolist()
            data["summary"] = self.summary(as_dict=True)
            path.write_text(json.dumps(data, allow_nan=True))
        elif ext in (".vtu", ".vtp"):
            self._save_vtk(path, ext)
        else:
            raise ValueError(f"unknown network file type {path.suffix!r}: use .npz, .json, .vtu or .vtp")
        return path

    def _point_arrays(self):
        yield "radius", self.radius
        yield "label", np.arange(1, self.n_pores + 1, dtype=np.int32)
        for name, values in self.pore_data.items():
            yield name, np.asarray(values, np.float64)

    def _save_vtk(self, path, ext):
        """Pores as points (radius, label), throats as lines (flow, area, pressure drop when known)."""
        if ext == ".vtu":
            import meshio

            n = self.n_pores
            cells = [("vertex", np.arange(n).reshape(-1, 1)), ("line", self.throats)]
            cell_data = {}
            for name, values in self.throat_data.items():
                values = np.asarray(values, np.float64)
                cell_data[name] = [np.full((n,) + values.shape[1:], np.nan), values]
            meshio.write(str(path), meshio.Mesh(self.coords, cells, point_data=dict(self._point_arrays()),
                                                cell_data=cell_data))
            return
        import vtk
        from vtk.util import numpy_support as ns

        poly = vtk.vtkPolyData()
        pts = vtk.vtkPoints()
        pts.SetData(ns.numpy_to_vtk(np.ascontiguousarray(self.coords), deep=True))
        poly.SetPoints(pts)
        verts, lines = vtk.vtkCellArray(), vtk.vtkCellArray()
        for k in range(self.n_pores):
            verts.InsertNextCell(1)
            verts.InsertCellPoint(k)
        for a, b in self.throats.tolist():
            lines.InsertNextCell(2)
            lines.InsertCellPoint(a)
            lines.InsertCellPoint(b)
        poly.SetVerts(verts)
        poly.SetLines(lines)
        for name, values in self._point_arrays():
            arr = ns.numpy_to_vtk(np.ascontiguousarray(values), deep=True)
            arr.SetName(name)
            poly.GetPointData().AddArray(arr)
        for name, values in self.throat_data.items():
            # cell order: vertices first, then lines
            values = np.asarray(values, np.float64)
            full = np.concatenate([np.full((self.n_pores,) + values.shape[1:], np.nan), values])
            arr = ns.numpy_to_vtk(full, deep=True)
            arr.SetName(name)
            poly.GetCellData().AddArray(arr)
        writer = vtk.vtkXMLPolyDataWriter()
        writer.SetFileName(str(path))
        writer.SetInputData(poly)
        if writer.Write() != 1:
            raise OSError(f"could not write {path}")


def _scalar(value):
    """A plain Python value of one row: a number, or a tuple for vector rows."""
    value = np.asarray(value)
    return tuple(value.tolist()) if value.ndim else value.item()


def record_arrays(rec, spacing_zyx, shape=None):
    """Pore and throat data of a core network record (``_vesk.extract_network``), in Network terms.

    ``shape``, when given, is the (Nz, Ny, Nx) of the volume the labels are cut to (the record's grid
    may carry a padding layer at the high end of each axis); peak indices are re-expressed in it.
    """
    cell = float(np.prod(spacing_zyx))
    peak = np.asarray(rec["pore_peak"], np.int64)
    if shape is not None and tuple(shape) != rec["labels"].shape:
        peak = np.ravel_multi_index(np.unravel_index(peak, rec["labels"].shape), shape)
    pore_data = {"volume": rec["pore_voxels"] * cell, "peak_index": peak}
    throat_data = {"radius": np.asarray(rec["throat_radius"], np.float64), "area": rec["throat_area"],
                   "faces": rec["throat_faces"], "centre": rec["throat_centre"]}
    return pore_data, throat_data


def network_from_record(rec, origin_zyx, spacing_zyx, timings, labels=None):
    """A :class:`Network` from a core network record; pore ``k`` is label ``k + 1`` by construction."""
    t0 = time.perf_counter()
    labels = rec["labels"] if labels is None else labels
    pore_data, throat_data = record_arrays(rec, spacing_zyx, labels.shape)
    net = Network(coords=rec["pore_centre"], radius=rec["pore_radius"], labels=labels,
                  throats=rec["throat_conns"].astype(np.int64) - 1, solid_contacts=rec["contacts"],
                  spacing_zyx=spacing_zyx, origin_zyx=origin_zyx, pore_data=pore_data, throat_data=throat_data,
                  timings=timings)
    net.timings["assemble"] = time.perf_counter() - t0
    return net


def hydraulic_conductance(flow, dp):
    flow = np.asarray(flow, np.float64)
    dp = np.asarray(dp, np.float64)
    out = np.full(flow.shape, np.nan)
    nonzero = dp != 0
    out[nonzero] = flow[nonzero] / dp[nonzero]
    return out


__all__ = ["Network", "hydraulic_conductance", "network_from_record", "record_arrays"]
