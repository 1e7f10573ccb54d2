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

        graph = nx.MultiGraph() if self.throat_data else nx.Graph()
        for k in range(self.n_pores):
            graph.add_node(k, coords=tuple(self.coords[k]), radius=float(self.radius[k]), label=k + 1,
                           **{name: float(v[k]) for name, v in self.pore_data.items()})
        for m, (a, b) in enumerate(self.throats.tolist()):
            graph.add_edge(a, b, **{name: float(v[m]) for name, v in self.throat_data.items()})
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

    def _save_vtk(self, path, ext):
        """Pores as points (radius, label), throats as lines (flow, area, pressure drop when known)."""
        if ext == ".vtu":
            import meshio

            n = self.n_pores
            cells = [("vertex", np.arange(n).reshape(-1, 1)), ("line", self.throats)]
            cell_data = {}
            for name, values in self.throat_data.items():
                cell_data[name] = [np.full(n, np.nan), np.asarray(values, np.float64)]
            meshio.write(str(path), meshio.Mesh(self.coords, cells,
                                                point_data={"radius": self.radius,
                                                            "label": np.arange(1, n + 1, dtype=np.int32)},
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
        for name, values in (("radius", self.radius), ("label", np.arange(1, self.n_pores + 1, dtype=np.int32))):
            arr = ns.numpy_to_vtk(np.ascontiguousarray(values), deep=True)
            arr.SetName(name)
            poly.GetPointData().AddArray(arr)
        for name, values in self.throat_data.items():
            # cell order: vertices first, then lines
            full = np.concatenate([np.full(self.n_pores, np.nan), np.asarray(values, np.float64)])
            arr = ns.numpy_to_vtk(full, deep=True)
            arr.SetName(name)
            poly.GetCellData().AddArray(arr)
        writer = vtk.vtkXMLPolyDataWriter()
        writer.SetFileName(str(path))
        writer.SetInputData(poly)
        if writer.Write() != 1:
            raise OSError(f"could not write {path}")


OFFSETS = [(dz, dy, dx) for dz in (-1, 0, 1) for dy in (-1, 0, 1) for dx in (-1, 0, 1)]


def _is_peak(sdf, z, y, x):
    """Pore detection's rule, vectorised over voxels: no neighbour larger, none equal with a larger index."""
    nz, ny, nx = sdf.shape
    flat = (z * ny + y) * nx + x
    value = sdf[z, y, x]
    ok = value > 0
    for dz, dy, dx in OFFSETS:
        if dz == dy == dx == 0:
            continue
        zz, yy, xx = (z + dz) % nz, (y + dy) % ny, (x + dx) % nx
        other = sdf[zz, yy, xx]
        ok &= ~((other > value) | ((other == value) & ((zz * ny + yy) * nx + xx > flat)))
    return ok


def pores_by_label(pores, sdf, labels, origin_zyx, spacing_zyx):
    """Order the detected pores by basin label (pore k <-> label k + 1).

    A pore's peak voxel holds its radius and lies less than one cell from its centre along every
    axis; two peaks are never 26-neighbours, so any other peak is further away than that (Chebyshev
    distance). The nearest peak voxel with the pore's radius is its peak, and its label its basin.
    """
    n = int(labels.max()) if labels.size else 0
    coords = np.zeros((n, 3))
    radius = np.zeros(n)
    if n == 0 or not pores:
        return coords, radius
    nz, ny, nx = sdf.shape
    centres = np.array([(p.x, p.y, p.z) for p in pores], np.float64)
    radii = np.array([p.radius for p in pores], np.float32)
    org = np.array(origin_zyx[::-1], np.float64)
    spc = np.array(spacing_zyx[::-1], np.float64)
    grid = (centres - org) / spc                          # x, y, z in voxel units
    base = np.rint(grid).astype(np.int64)
    label = np.zeros(len(pores), np.int64)
    nearest = np.full(len(pores), np.inf)
    for dz, dy, dx in OFFSETS:
        ux, uy, uz = base[:, 0] + dx, base[:, 1] + dy, base[:, 2] + dz
        dist = np.max(np.abs(np.stack([ux, uy, uz], 1) - grid), axis=1)
        x, y, z = ux % nx, uy % ny, uz % nz
        cand = (dist < nearest) & (sdf[z, y, x] == radii)
        if cand.any():
            idx = np.flatnonzero(cand)
            idx = idx[_is_peak(sdf, z[idx], y[idx], x[idx])]
            label[idx] = labels[z[idx], y[idx], x[idx]]
            nearest[idx] = dist[idx]
    found = label > 0
    coords[label[found] - 1] = centres[found]
    radius[label[found] - 1] = radii[found]
    return coords, radius


def build_network(sdf, pores, labels, connections, origin_zyx, spacing_zyx, timings):
    t0 = time.perf_counter()
    coords, radius = pores_by_label(pores, sdf, labels, origin_zyx, spacing_zyx)
    pore_pair = (connections[:, 0] > 0) & (connections[:, 1] > 0)
    net = Network(coords=coords, radius=radius, labels=labels, throats=connections[pore_pair] - 1,
                  solid_contacts=connections[~pore_pair], spacing_zyx=spacing_zyx, origin_zyx=origin_zyx, sdf=sdf,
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


__all__ = ["Network", "build_network", "hydraulic_conductance", "pores_by_label"]
