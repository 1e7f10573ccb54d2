"""Absolute permeability of a pore network: conduit conductances and a sparse pressure solve.

Conventions: lengths in the unit of the network's spacing, viscosity 1, so the permeability comes out in
that unit squared; axes x, y, z with x the last array axis.

* A cut sample: pressure 1 on the inlet face of the axis, 0 on the outlet face; each pore that reaches a
  face is joined to it by a conduit from its centre to the face (:func:`boundary_conductance`).
  ``K = Q L / A`` with ``Q`` the flow through the sample, ``L`` its length along the axis and ``A`` its
  cross-section. Only clusters that reach both faces carry flow; the others are left out and counted.
  ``boundary="pore_centres"`` (the default of ``cones_and_cylinders``) holds the pressures at the centres
  of the pores on the faces instead (``pore.xmin`` at 1, ``pore.xmax`` at 0), as OpenPNM's recipe does; so
  do networks without ``pore.face_area``.
* A periodic cell: a unit macroscopic pressure gradient along the axis, imposed as a pressure jump on
  every conduit that crosses the wrap (the jump is the conduit's pore-to-pore vector through its image
  times the gradient). The superficial velocity ``U = sum(q d) / V`` over the conduits (flow ``q`` along
  the pore-to-pore vector ``d``) gives one column of the tensor, ``K[:, k] = U`` for a gradient along
  ``k``. A pore may meet its own periodic image (in a cell one pore wide): such a conduit carries flow
  but adds no unknown.

A periodic network stands for the cell repeated without end; a pore that reaches its own periodic image
(a cell not several pores wide, or a pore merged across the cell) is one pore with one pressure, where
the repeated cell would hold separate pores. The permeability then differs from that of a larger tiling
of the cell; the result says how many pores do so.
"""
from dataclasses import dataclass, field

import numpy as np

from .intake import canonical_unit

DARCY_M2 = 9.869233e-13
LENGTH_UNITS = {"m": 1.0, "cm": 1e-2, "mm": 1e-3, "um": 1e-6, "µm": 1e-6, "micron": 1e-6, "nm": 1e-9}
MODELS = ("constriction", "orifice", "shape_factor", "cones_and_cylinders", "flow")
# The model closest to the Stokes solution over bench/bench_conductance.py's table.
DEFAULT_MODEL = "orifice"
AXES = {"x": 0, "y": 1, "z": 2, 0: 0, 1: 1, 2: 2}


@dataclass
class Permeability:
    """The result of :func:`permeability`.

    ``k`` is a float for one axis, else a (3, 3) array (rows and columns x, y, z); a cut sample gives only
    the diagonal (the rest is NaN). ``unit`` names its unit; ``millidarcy`` holds the same values in mD
    when the length unit is known. ``excluded_pores`` / ``excluded_throats`` count the pores of clusters
    that carry no flow and the conduits without a usable conductance.
    """

    k: object
    unit: str
    model: str
    periodic: bool
    millidarcy: object = None
    excluded_pores: int = 0
    excluded_throats: int = 0
    clusters: int = 0
    notes: list = field(default_factory=list)

    def __str__(self):
        lines = [f"permeability ({self.model}, {'periodic cell' if self.periodic else 'cut sample'})"]
        values = np.atleast_2d(self.k) if np.ndim(self.k) else None
        if values is None:
            text = f"{self.k:.6g} {self.unit}"
            if self.millidarcy is not None:
                text += f" = {self.millidarcy:.6g} mD"
            lines.append("k  " + text)
        else:
            for i, name in enumerate("xyz"):
                row = "  ".join(f"{v:12.6g}" for v in values[i])
                lines.append(f"k{name}  {row}   {self.unit}")
            if self.millidarcy is not None:
                for i, name in enumerate("xyz"):
                    row = "  ".join(f"{v:12.6g}" for v in np.atleast_2d(self.millidarcy)[i])
                    lines.append(f"k{name}  {row}   mD")
        lines.append(f"excluded pores {self.excluded_pores}, excluded throats {self.excluded_throats}, "
                     f"clusters {self.clusters}")
        lines.extend(self.notes)
        return "\n".join(lines)


def cones_and_cylinders(d1, dt, d2, length):
    """Hydraulic conductance (viscosity 1) of pore-throat-pore conduits: cones in the pores, a cylinder throat.

    The same formulas as OpenPNM's ``hydraulic_size_factors.cones_and_cylinders`` with its
    ``conduit_lengths.cones_and_cylinders`` and ``generic_hydraulic``: each pore contributes a truncated
    cone of length ``d/2`` from its diameter down to the throat's (shortened where the pores overlap), the
    throat a cylinder of the remaining length.
    """
    d1, dt, d2, length = (np.asarray(v, np.float64) for v in (d1, dt, d2, length))
    l1, l2 = d1 / 2.0, d2 / 2.0
    overlap = length - 0.5 * (d1 + d2) < 0
    with np.errstate(divide="ignore", invalid="ignore"):
        short = (4.0 * length ** 2 + d1 ** 2 - d2 ** 2) / (8.0 * length)
    l1 = np.where(overlap, short, l1)
    l2 = np.where(overlap, length - l1, l2)
    lt = np.maximum(length - (l1 + l2), 1e-15)
    pi = np.pi
    f1 = 16.0 / 3.0 * (l1 * (d1 ** 2 + d1 * dt + dt ** 2) / (d1 ** 3 * dt ** 3 * pi ** 2))
    f2 = 16.0 / 3.0 * (l2 * (d2 ** 2 + d2 * dt + dt ** 2) / (d2 ** 3 * dt ** 3 * pi ** 2))
    ft = lt / (pi * dt ** 2 / 4.0) ** 2
    inertia = 1.0 / (2.0 * pi)
    s1, st, s2 = (1.0 / (16.0 * pi ** 2 * inertia * f) for f in (f1, ft, f2))
    return 1.0 / (1.0 / s1 + 1.0 / st + 1.0 / s2)


# Patzek & Silin (2001): laminar conductance g = k G A^2 / mu of a straight duct of cross-section A and
# shape factor G = A / P^2; k = 3/5 for triangles (exact for the equilateral one, within 1 % for all),
# 0.5623 for the square, 0.5 for the circle.
TRIANGLE_G = np.sqrt(3.0) / 36.0  # the largest a triangle can have (equilateral)
SQUARE_G = 1.0 / 16.0
CIRCLE_G = 1.0 / (4.0 * np.pi)


def _left_out(n, plural, singular):
    """A note's count of pores left out: 'n pores <plural> and were left out', or one pore's."""
    return f"{n} pores {plural} and were left out" if n != 1 else f"1 pore {singular} and was left out"


def duct_factor(shape_factor):
    """``k G`` of Patzek and Silin's conductance ``g = k G A^2 / mu`` for an element of shape factor ``G``.

    Exact at the three shapes Valvatne and Blunt (2004) class elements by: ``3/5 G`` for triangles (up to
    the equilateral one's G = sqrt(3)/36), ``0.5623 / 16`` for the square (G = 1/16), ``0.5 / (4 pi)`` for
    the circle (G = 1/(4 pi), the largest G there is). Between them it runs linearly in G from one to the
    next instead of jumping at class bounds: a digital cross-section's G carries a few per cent of noise
    (how the divide between two basins steps through the voxels), which a jump of 20 % at a bound would
    turn into conductances that change with that noise. An element without a shape factor (no wall, NaN)
    counts as a circle.
    """
    G = np.asarray(shape_factor, np.float64)
    G = np.where(np.isnan(G), CIRCLE_G, G)
    return np.interp(G, [0.0, TRIANGLE_G, SQUARE_G, CIRCLE_G],
                     [0.0, 0.6 * TRIANGLE_G, 0.5623 * SQUARE_G, 0.5 * CIRCLE_G])


def conduit_lengths(leg1, r1, leg2, r2):
    """Pore 1, throat and pore 2 lengths of a conduit: each pore's element is the part of its leg (pore
    centre to throat centre) inside its inscribed sphere, the throat the rest of both legs."""
    leg1, r1, leg2, r2 = (np.asarray(v, np.float64) for v in (leg1, r1, leg2, r2))
    l1, l2 = np.minimum(leg1, r1), np.minimum(leg2, r2)
    return l1, (leg1 - l1) + (leg2 - l2), l2


def shape_factor_conductance(geo):
    """Valvatne-Blunt conduits (viscosity 1): pore 1, throat and pore 2 elements in series, each
    ``g = k G A^2 / L`` (:func:`duct_factor`): the pores with their mean cross-section ``V / 2r`` and
    shape factor, the throat with the constriction's cross-section and shape factor, lengths by
    :func:`conduit_lengths`."""
    l1, lt, l2 = conduit_lengths(geo["leg1"], geo["r1"], geo["leg2"], geo["r2"])
    with np.errstate(divide="ignore"):
        res = (l1 / (duct_factor(geo["G1"]) * geo["A1"] ** 2) + lt / (duct_factor(geo["Gt"]) * geo["At"] ** 2)
               + l2 / (duct_factor(geo["G2"]) * geo["A2"] ** 2))
        return 1.0 / res


def constriction_conductance(geo):
    """The constriction's own cross-section carried along the conduit (viscosity 1).

    Each half conduit, pore centre to throat centre (its leg), keeps the shape of the constriction's
    cross-section -- its measured area ``A_t`` and shape factor ``G_t`` -- scaled by the inscribed radius,
    which runs linearly from the saddle's ``r_t`` at the throat to the pore's ``r_p`` at its centre: the
    section is ``A(s) = A_t (r(s) / r_t)^2`` and the conductance per length ``k G_t A(s)^2``
    (:func:`duct_factor`). Integrated over the leg (a cone frustum in the equivalent radius ``sqrt(A)``),

        R_half = L (s_t^2 + s_t s_p + s_p^2) / (3 k G_t s_t^3 s_p^3),  s_t = sqrt(A_t), s_p = s_t r_p / r_t,

    and the two halves add. It is OpenPNM's cones-and-cylinders with the throat's measured section and
    shape in place of a circle of the voxel-sampled inscribed radius, and a straight duct's exact
    conductance ``k G A^2 / L`` where ``r_p = r_t``. No constant is fitted: ``k G`` is Patzek and Silin's.
    """
    kg = duct_factor(geo["Gt"])
    st = np.sqrt(geo["At"])
    res = 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        for leg, r in ((geo["leg1"], geo["r1"]), (geo["leg2"], geo["r2"])):
            sp = st * np.maximum(r / geo["rt"], 1.0)  # a pore is never narrower than its saddle
            res = res + leg * (st * st + st * sp + sp * sp) / (3.0 * kg * st ** 3 * sp ** 3)
        return 1.0 / res


def orifice_conductance(geo):
    """The constriction model with the constriction's own entry and exit loss (viscosity 1).

    The lubrication estimate of :func:`constriction_conductance` holds where the section changes slowly;
    through a window that opens abruptly the flow converges and spreads in three dimensions, which costs
    Sampson's resistance ``3 / a^3`` of a circular aperture in a thin wall (``a`` the radius of equal area;
    half of it on each side). Each side's half is weighted by how far the section opens there,
    ``1 - (r_t / r_p)^2`` (none in a straight duct, all of it into an unbounded space), and the two
    asymptotes are blended as ``R = (R_lub^2 + R_orifice^2)^(1/2)``: the larger one rules, as in each
    limit it must. Both the weight and the exponent 2 are choices, not taken from theory: the exponent
    was picked over the whole of bench/bench_conductance.py's table (a plain sum, Dagan, Weissberg and
    Wolfshtein's rule for a tube between reservoirs, counts the converging flow twice: K 20 % low).
    """
    with np.errstate(divide="ignore", invalid="ignore"):
        lub = 1.0 / constriction_conductance(geo)
        half = 1.5 / (geo["At"] / np.pi) ** 1.5
        opening = sum(1.0 - np.minimum(geo["rt"] / r, 1.0) ** 2 for r in (geo["r1"], geo["r2"]))
        return 1.0 / np.sqrt(lub ** 2 + (half * opening) ** 2)


def conduit_geometry(net, per_pair=False):  # noqa: C901 - one table of per-conduit arrays
    """Per conduit of the solve: pore indices, pore-to-pore vector, and the pore and throat sections,
    shape factors, inscribed radii and legs (pore centre to throat centre) the conduit models read.

    A periodic network's conduits are its pairs split by periodic image; ``per_pair`` takes one per
    throat of ``net.throats`` instead (as the exports have them)."""
    if net.periodic and net.conduits is not None and not per_pair:
        c = net.conduits
        conns = np.asarray(c["throat_conns"], np.int64).reshape(-1, 2) - 1
        vec = (net.coords[conns[:, 1]] - net.coords[conns[:, 0]]
               + np.asarray(c["throat_shift"], np.float64).reshape(-1, 3) * net.box_xyz)
        radius = np.asarray(c["throat_radius"], np.float64)
        centre = np.asarray(c["throat_centre"], np.float64).reshape(-1, 3)
        from .network import wetted_perimeter

        normal, units = c.get("throat_normal_area"), c.get("throat_wetted_units")
        perimeter = None if units is None else wetted_perimeter(units, net.spacing_zyx)
    else:
        if "radius" not in net.throat_data:
            if "flow" in net.throat_data:
                raise ValueError("the network holds flow data, not throat geometry (vesk.flow, vesk extract --flow): "
                                 "its permeability is model='flow' (--model flow); a conduit model needs the network "
                                 "vesk.extract gives (vesk extract without --flow)")
            raise ValueError("the network has no throat radii: extract it with vesk.extract")
        conns = net.throats
        vec = net.throat_vectors()
        radius = np.asarray(net.throat_data["radius"], np.float64)
        centre = net.throat_data.get("centre")
        normal, perimeter = None, net.throat_data.get("perimeter")
    geo = {"conns": conns, "vec": vec, "rt": radius, "r1": net.radius[conns[:, 0]], "r2": net.radius[conns[:, 1]],
           "length": np.sqrt((vec ** 2).sum(axis=1))}
    if centre is not None:
        geo["leg1"], geo["leg2"] = net.legs(conns, np.asarray(centre, np.float64).reshape(-1, 3), vec)
    if (perimeter is not None and "surface_area" in net.pore_data
            and (normal is not None or "section_area" in net.throat_data)):
        from .network import section_area, shape_factor

        area = (section_area(normal) if normal is not None
                else np.asarray(net.throat_data["section_area"], np.float64))
        geo["At"], geo["Gt"] = area, shape_factor(area, perimeter)
        volume = net.region_volume()
        pore_area = volume / (2.0 * net.radius)
        pore_g = np.asarray(net.pore_data["shape_factor"], np.float64)
        for end, col in (("1", 0), ("2", 1)):
            geo["A" + end], geo["G" + end] = pore_area[conns[:, col]], pore_g[conns[:, col]]
    return geo


def model_conductance_of_geometry(geo, model):
    """Conductances (viscosity 1) of a conduit model on :func:`conduit_geometry`'s conduits."""
    if model == "cones_and_cylinders":
        return cones_and_cylinders(2.0 * geo["r1"], 2.0 * geo["rt"], 2.0 * geo["r2"], geo["length"])
    if "At" not in geo or "leg1" not in geo:
        raise ValueError(f"model {model!r} needs the throats' cross-sections and the pores' walls: extract the "
                         "network with this version of vesk.extract (or use model='cones_and_cylinders')")
    return {"shape_factor": shape_factor_conductance, "orifice": orifice_conductance,
            "constriction": constriction_conductance}[model](geo)


def model_conductance(net, model, per_pair=False):
    """(conns, pore-to-pore vectors, conductances with viscosity 1) of a conduit model's conduits."""
    geo = conduit_geometry(net, per_pair)
    return geo["conns"], geo["vec"], model_conductance_of_geometry(geo, model)


def _conduits(net, model):
    """(conns, pore-to-pore vectors, conductances) of the conduits the solve uses."""
    if model == "flow":
        if "hydraulic_conductance" not in net.throat_data:
            raise ValueError("model='flow' needs a network with flow data (from vesk.flow)")
        conns = net.throats
        g = np.asarray(net.throat_data["hydraulic_conductance"], np.float64)
        return conns, net.throat_vectors(), g
    return model_conductance(net, model)


def _solve(matrix, rhs):
    import scipy.sparse.linalg as spla

    if matrix.shape[0] == 0:
        return np.zeros(0)
    try:
        import pyamg
    except ImportError:
        return spla.spsolve(matrix.tocsc(), rhs)
    # The default prolongation smoother scales by a spectral radius estimated from a random vector
    # (NumPy's global generator), so two solves of one network differed in the last digits; the
    # local (row-sum) bound needs no randomness.
    ml = pyamg.smoothed_aggregation_solver(matrix.tocsr(), smooth=("jacobi", {"weighting": "local"}))
    x, info = spla.cg(matrix, rhs, rtol=1e-13, atol=0.0, maxiter=2000, M=ml.aspreconditioner())
    if info != 0:
        return spla.spsolve(matrix.tocsc(), rhs)
    return x


def _laplacian(n, a, b, g):
    import scipy.sparse as sp

    rows = np.r_[a, b, a, b]
    cols = np.r_[a, b, b, a]
    vals = np.r_[g, g, -g, -g]
    return sp.coo_matrix((vals, (rows, cols)), shape=(n, n)).tocsr()


def _components(n, a, b):
    import scipy.sparse as sp
    from scipy.sparse.csgraph import connected_components

    graph = sp.coo_matrix((np.ones(len(a)), (a, b)), shape=(n, n))
    return connected_components(graph, directed=False)


def boundary_conductance(net, k):
    """Conductances (viscosity 1) from every pore to the inlet (min) and outlet (max) face of a cut sample
    along axis ``k``: two arrays over the pores, 0 for a pore that does not reach the face.

    A pore whose basin reaches a face exchanges flow with what lies beyond through its area there,
    ``A_f`` (``pore.face_area``). From the face to the pore's centre the conduit is a straight duct of that
    section, ``g = k G A_f^2 / d`` (:func:`duct_factor`), ``d`` the distance from the centre to the face (at
    least half a voxel: a centre lies at a voxel's centre). The section's perimeter is not measured, so it
    counts as a circle, as every element without a shape factor does (the pore's own shape factor, taken
    along its inscribed diameter, would make a duct that spans the sample several times too narrow). A
    circular tube cut by the face gets its exact conductance; a pore that only grazes the face (a small
    ``A_f``) takes little flow through it. No constant is fitted. None when the network has no face areas
    (older files).
    """
    from .network import checked_face_areas

    areas = net.pore_data.get("face_area")
    if areas is None:
        return None
    areas = checked_face_areas(areas, net.n_pores)
    kg = duct_factor(np.nan)  # the patch's perimeter is not measured: it counts as a circle
    h = np.asarray(net.spacing_zyx[::-1], np.float64)
    lo = float(net.origin_zyx[::-1][k]) - 0.5 * h[k]  # the origin is the first voxel's centre
    centre = net.coords[:, k]
    out = []
    for side, d in ((0, centre - lo), (1, lo + net.box_xyz[k] - centre)):
        area = areas[:, 2 * k + side]
        with np.errstate(divide="ignore", invalid="ignore"):
            g = kg * area ** 2 / np.maximum(d, 0.5 * h[k])
        out.append(np.where(area > 0, g, 0.0))
    return out


def _reservoir_solve(n, a, b, g, gin, gout, pin, pout, keep):
    """Pressures of the pores ``keep`` joined by conduits (a, b, g) and to two reservoirs at ``pin`` and
    ``pout`` through ``gin`` and ``gout``; returns the flow from the inlet reservoir."""
    idx = np.flatnonzero(keep)
    p = np.zeros(n)
    if len(idx):
        import scipy.sparse as sp

        lap = _laplacian(n, a, b, g) + sp.diags(gin + gout)
        p[idx] = _solve(lap[idx][:, idx].tocsr(), (gin * pin + gout * pout)[idx])
    return float((gin * (pin - p))[idx].sum())


def _cut_axis(net, k, a, b, g, faces):
    """K along axis k of a cut sample, the pores left out, the cluster count and a note (or None)."""
    name = "xyz"[k]
    if f"{name}min" not in net.pore_labels:
        raise ValueError("a cut sample's permeability needs the pores on its faces: extract it with vesk.extract")
    n = net.n_pores
    count, comp = _components(n, a, b)
    box = net.box_xyz
    length, area = box[k], np.prod(np.delete(box, k))
    boundary = boundary_conductance(net, k) if faces else None
    if boundary is not None:
        # unit pressure on the inlet face, 0 on the outlet, each pore joined to the faces it reaches
        gin, gout = boundary
        spans = np.zeros(count, bool)
        spans[np.intersect1d(comp[gin > 0], comp[gout > 0])] = True
        keep = spans[comp]
        flow_in = _reservoir_solve(n, a, b, g, np.where(keep, gin, 0.0), np.where(keep, gout, 0.0), 1.0, 0.0, keep)
        left = int((~keep).sum())
        note = (f"{name}: " + _left_out(left, f"lie in clusters that do not reach both {name} faces",
                                        f"lies in a cluster that does not reach both {name} faces")
                if left else None)
        return flow_in * length / area, left, count, note
    inlet, outlet = net.pore_labels[f"{name}min"], net.pore_labels[f"{name}max"]
    both = np.flatnonzero(inlet & outlet)
    if len(both):
        return np.inf, 0, count, (f"{name}: pore {both[0]} touches both {name} faces, so the network offers no "
                                   f"resistance along {name} (K is infinite)")
    # Only clusters that reach both faces carry flow; the others take no part, their face pores
    # included (fixed at the inlet pressure they would feed flow into pores that go nowhere).
    spans = np.zeros(count, bool)
    spans[np.intersect1d(comp[inlet], comp[outlet])] = True
    keep = spans[comp]
    inlet, outlet = inlet & keep, outlet & keep
    fixed = inlet | outlet
    free = keep & ~fixed
    p = np.where(inlet, 1.0, 0.0)
    lap = _laplacian(n, a, b, g)
    idx = np.flatnonzero(free)
    if len(idx):
        rhs = -lap[idx][:, np.flatnonzero(fixed)] @ p[fixed]
        p[idx] = _solve(lap[idx][:, idx], rhs)
    used = keep[a] & keep[b]
    in_a, in_b = inlet[a] & used, inlet[b] & used
    q = g * (p[a] - p[b])
    flow_out = q[in_a & ~in_b].sum() - q[in_b & ~in_a].sum()
    left = int((~keep).sum())
    note = (f"{name}: " + _left_out(left, f"lie in clusters that do not reach both {name} faces",
                                    f"lies in a cluster that does not reach both {name} faces") if left else None)
    return flow_out * length / area, left, count, note


def _reservoir_axis(net, k, a, b, g):
    """K along the driving axis of a Stokes-calibrated cut network, with the solver's reservoirs.

    Each pore that exchanges flow with a reservoir gets a conduit to it whose conductance is that flow over
    the pressure difference between the reservoir and the pore, so the network solves the problem the
    Stokes solver solved, over the same length (the reservoirs' distance).
    """
    res = net.reservoirs
    name = "xyz"[k]
    n = net.n_pores
    pin, pout = float(res["inlet_pressure"]), float(res["outlet_pressure"])
    pressure = np.asarray(net.pore_data["pressure"], np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        gin = np.asarray(net.pore_data["inflow"], np.float64) / (pin - pressure)
        gout = np.asarray(net.pore_data["outflow"], np.float64) / (pressure - pout)
    gin = np.where(np.isfinite(gin) & (gin > 0), gin, 0.0)
    gout = np.where(np.isfinite(gout) & (gout > 0), gout, 0.0)
    count, comp = _components(n, a, b)
    touches = np.zeros(count, bool)
    touches[np.unique(comp[(gin > 0) | (gout > 0)])] = True
    keep = touches[comp]
    flow_in = _reservoir_solve(n, a, b, g, gin, gout, pin, pout, keep)
    box = net.box_xyz
    area = np.prod(np.delete(box, k))
    left = int((~keep).sum())
    note = (f"{name}: " + _left_out(left, "exchange no flow with a reservoir", "exchanges no flow with a reservoir")
            if left else None)
    return flow_in * float(res["length"]) / (area * (pin - pout)), left, count, note


def _periodic_columns(net, axes, a, b, vec, g):
    n = net.n_pores
    loop = a == b
    la, lb, lg = a[~loop], b[~loop], g[~loop]
    lap = _laplacian(n, la, lb, lg)
    count, comp = _components(n, la, lb)
    # Each cluster's pressure is fixed at its smallest pore: the rest is a positive definite system.
    pinned = np.zeros(n, bool)
    first = np.full(count, n)
    np.minimum.at(first, comp, np.arange(n))
    pinned[first] = True
    idx = np.flatnonzero(~pinned)
    reduced = lap[idx][:, idx]
    volume = float(np.prod(net.box_xyz))
    columns, moving = {}, np.zeros(n, bool)
    for k in axes:
        rhs = np.zeros(n)
        np.add.at(rhs, la, -lg * vec[~loop, k])
        np.add.at(rhs, lb, lg * vec[~loop, k])
        p = np.zeros(n)
        p[idx] = _solve(reduced, rhs[idx])
        q = g * (p[a] - p[b] + vec[:, k])
        columns[k] = (q[:, None] * vec).sum(axis=0) / volume
        moving[a[np.abs(q) > 0]] = True
        moving[b[np.abs(q) > 0]] = True
    flows = np.zeros(count, bool)
    flows[np.unique(comp[moving])] = True
    return columns, int((~flows[comp]).sum()), count


def permeability(net, axis=None, model=DEFAULT_MODEL, length_unit=None, boundary=None):
    """Absolute permeability of a network, along one axis or as the full tensor.

    Parameters
    ----------
    net : Network
        From :func:`vesk.extract` (or :func:`vesk.flow` for ``model="flow"``).
    axis : {"x", "y", "z", 0, 1, 2} or None
        One axis (x = last array axis), or None for all three.
    model : {"constriction", "orifice", "shape_factor", "cones_and_cylinders", "flow"}
        Conduit conductances. ``"orifice"`` (default): the throat's measured cross-section and shape
        factor, widening with the inscribed radius towards both pores, with the window's entry and exit loss
        (:func:`orifice_conductance`). ``"constriction"``: the same without that loss
        (:func:`constriction_conductance`). ``"shape_factor"``: Valvatne and Blunt's pore-throat-pore
        elements with Patzek and Silin's shape-factor conductances (:func:`shape_factor_conductance`).
        ``"cones_and_cylinders"``: Hagen-Poiseuille cones in the pores and a cylinder throat, from the pore
        and throat inscribed diameters and the pore-to-pore distance (as OpenPNM's model of that name).
        ``"flow"``: the flow-calibrated ``hydraulic_conductance`` of a network from :func:`vesk.flow`.
    length_unit : str, optional
        The unit of the network's spacing ("m", "mm", "um", "nm", ...): the result is then also given in
        millidarcy. Defaults to the network's own ``length_unit`` when that is one of these.
    boundary : {"faces", "pore_centres"} or None
        Where a cut sample's pressures are held. ``"faces"``: on the two faces, each pore that reaches a face
        joined to it through its area there (:func:`boundary_conductance`). ``"pore_centres"``: at the
        centres of the pores on the faces, as OpenPNM's recipe does with ``pore.xmin`` / ``pore.xmax``
        (what OpenPNM's StokesFlow gives on the exported conductances). None: ``"pore_centres"`` for
        ``cones_and_cylinders`` (OpenPNM's model, computed as OpenPNM does), ``"faces"`` for the other
        models. Networks without ``pore.face_area`` (older files) always use ``"pore_centres"``. A periodic
        cell has no faces: ignored there; ``model="flow"`` uses the Stokes solve's reservoirs.

    Returns
    -------
    Permeability
        ``k`` in the square of the spacing's unit (viscosity 1): a float for one axis, else a (3, 3)
        array; a cut sample has only the diagonal (off-diagonal NaN), a periodic cell the full tensor.
        A cut sample spanned by one pore along an axis has K = inf there (said in ``notes``).

    Notes
    -----
    A cut sample's K uses the whole sample length and cross-section, with the pressures held on its two
    faces and each pore that reaches a face joined to it through its area there
    (:func:`boundary_conductance`). ``boundary="pore_centres"`` sets them at the centres of the pores on
    the faces, as OpenPNM's recipe does: a sample only a few pores long then overestimates K by about
    N / (N - 1) for N pores along the axis.
    """
    from .network import Network
    if not isinstance(net, Network):
        from .stokes import StokesResult
        if isinstance(net, StokesResult):
            raise TypeError("permeability takes a network: a Stokes result's own permeability is result.k; its "
                            "network is vesk.flow(result), whose K is permeability(vesk.flow(result), model='flow')")
        raise TypeError(f"permeability takes a vesk Network, got {type(net).__name__}")
    if model not in MODELS:
        raise ValueError(f"model must be one of {', '.join(MODELS)}, got {model!r}")
    if axis is not None and (isinstance(axis, (bool, np.bool_)) or not isinstance(axis, (str, int, np.integer))
                             or axis not in AXES):
        raise ValueError(f"axis must be 'x', 'y', 'z', 0, 1, 2 or None, got {axis!r}")
    if boundary not in (None, "faces", "pore_centres"):
        raise ValueError(f"boundary must be 'faces', 'pore_centres' or None, got {boundary!r}")
    asked_boundary = boundary
    if boundary is None:
        boundary = "pore_centres" if model == "cones_and_cylinders" else "faces"
    factor = None
    own = getattr(net, "length_unit", None)
    own = canonical_unit(own) if isinstance(own, str) and own.strip() else own
    length_unit = canonical_unit(length_unit) if isinstance(length_unit, str) and length_unit.strip() else length_unit
    if length_unit is None and own in LENGTH_UNITS:
        length_unit = own
    if length_unit is not None and own in LENGTH_UNITS and LENGTH_UNITS[length_unit if length_unit in LENGTH_UNITS
                                                                       else own] != LENGTH_UNITS[own]:
        raise ValueError(f"the network's lengths are in {own}: length_unit={length_unit!r} contradicts that")
    if length_unit is not None:
        if length_unit not in LENGTH_UNITS:
            raise ValueError(f"length_unit must be one of {', '.join(LENGTH_UNITS)}, got {length_unit!r}")
        factor = LENGTH_UNITS[length_unit] ** 2 / DARCY_M2 * 1e3
    if net.box_xyz is None:
        raise ValueError("the network does not know its sample size (shape)")
    conns, vec, g = _conduits(net, model)
    usable = np.isfinite(g) & (g > 0)
    if model == "flow" and "flow" in net.throat_data and "pressure_drop" in net.throat_data:
        # A calibrated conductance may be negative (the flow runs against the difference of the pressures
        # at the pores' centres): the network equations hold with it, so it is kept. Flows or pressure
        # drops at round-off level (stagnant regions, circulation between pores at one pressure) give
        # no conductance, only noise, and are left out.
        q = np.abs(np.asarray(net.throat_data["flow"], np.float64))
        dp = np.abs(np.asarray(net.throat_data["pressure_drop"], np.float64))
        noise = 1e-9 * (q.max() if len(q) else 0.0), 1e-7 * (dp.max() if len(dp) else 0.0)
        usable = np.isfinite(g) & (g != 0) & (q > noise[0]) & (dp > noise[1])
    excluded_throats = int((~usable).sum())
    # the flow data's own mean flow, sum(q d) / V over every conduit: what the network must give back
    carried = None
    if model == "flow" and net.periodic and "flow" in net.throat_data:
        carried = (np.asarray(net.throat_data["flow"], np.float64)[:, None] * vec).sum(axis=0) / float(
            np.prod(net.box_xyz))
    a, b, vec, g = conns[usable, 0], conns[usable, 1], vec[usable], g[usable]
    axes = [AXES[axis]] if axis is not None else [0, 1, 2]
    unit = f"{length_unit or getattr(net, 'length_unit', 'unit')}^2"
    notes = []
    if asked_boundary is not None and (model == "flow" or net.periodic):
        notes.append(f"boundary={asked_boundary!r} is not used: " + (
            "a periodic cell has no faces" if net.periodic else "the flow data's own reservoirs hold the pressures"))
    if net.periodic:
        driven = (getattr(net, "stokes", None) or {}).get("axis") if model == "flow" else None
        if driven in AXES:
            # conductances calibrated by a flow along one axis say nothing of a gradient along another:
            # the throats across it carried no flow to calibrate them by
            for k in [k for k in axes if "xyz"[k] != driven]:
                if axis is not None:
                    raise ValueError(f"the network's flow data drive only {driven}: K along {'xyz'[k]} needs a "
                                     f"solve along {'xyz'[k]}")
                notes.append(f"{'xyz'[k]}: the flow data drive only {driven} (column {'xyz'[k]} left out)")
            axes = [k for k in axes if "xyz"[k] == driven]
        columns, excluded, count = _periodic_columns(net, axes, a, b, vec, g)
        tensor = np.full((3, 3), np.nan)
        for k, col in columns.items():
            tensor[:, k] = col
            if carried is not None and driven in AXES and "xyz"[k] == driven:
                # Flow at no pressure difference (a circulation between or round merged pores at one
                # pressure) has no conductance to stand for it: where the network's column misses the flow
                # data's mean flow, that entry is left out, and the driven one said to fall short.
                off = np.abs(col - carried) > 1e-4 * np.abs(carried).max()
                for j in np.flatnonzero(off):
                    if j != k:
                        tensor[j, k] = np.nan
                        notes.append(f"K[{'xyz'[j]}, {'xyz'[k]}] left out: the network does not carry the flow "
                                     f"data's mean flow along {'xyz'[j]} (flow between pores at one pressure, "
                                     "which no conductance stands for)")
                    else:
                        notes.append(f"K[{'xyz'[k]}, {'xyz'[k]}] is {col[k] / carried[k]:.4g} of the flow data's "
                                     "mean flow (flow between pores at one pressure, which no conductance "
                                     "stands for)")
        if excluded:
            notes.append(_left_out(excluded, "lie in clusters that carry no flow", "lies in a cluster that carries no flow"))
        for k in axes:
            if tensor[k, k] == 0:
                notes.append(f"{'xyz'[k]}: no conduit crosses the cell along {'xyz'[k]}")
    else:
        tensor = np.full((3, 3), np.nan)
        excluded, count = 0, 0
        reservoirs = getattr(net, "reservoirs", None) if model == "flow" else None
        for k in axes:
            if reservoirs is not None:
                if "xyz"[k] != reservoirs["axis"]:
                    if axis is not None:
                        raise ValueError(f"the network's flow data drive only {reservoirs['axis']}: "
                                         f"K along {'xyz'[k]} needs a solve along {'xyz'[k]}")
                    notes.append(f"{'xyz'[k]}: the flow data drive only {reservoirs['axis']}")
                    continue
                tensor[k, k], excluded_k, count, note = _reservoir_axis(net, k, a, b, g)
            else:
                tensor[k, k], excluded_k, count, note = _cut_axis(net, k, a, b, g, boundary == "faces")
            excluded = max(excluded, excluded_k)
            if note:
                notes.append(note)
    if (not net.periodic and model != "flow" and boundary == "faces" and "face_area" not in net.pore_data
            and not np.all(np.isnan(tensor))):
        notes.append("the network has no pore.face_area (an older file): the pressures are held at the centres "
                     "of the pores on the faces")
    if model == "flow":
        viscosity = getattr(net, "viscosity", None)
        tensor = tensor * float(1.0 if viscosity is None else viscosity)  # the calibrated conductances hold 1/viscosity
    k_out = float(tensor[axes[0], axes[0]]) if axis is not None else tensor
    md = None if factor is None else k_out * factor
    wraps = 0 if net.conduits is None or model == "flow" else int(np.count_nonzero(net.conduits.get("pore_wraps", [])))
    if net.periodic and wraps:
        notes.append(f"{wraps} pores meet their own periodic image (the cell is not several pores wide): their "
                     "conduits to it are kept and their throats attach to the nearest image of their centre")
    return Permeability(k=k_out, unit=unit, model=model, periodic=net.periodic, millidarcy=md,
                        excluded_pores=excluded, excluded_throats=excluded_throats, clusters=count, notes=notes)
