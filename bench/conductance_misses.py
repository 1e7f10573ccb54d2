"""Where bench_conductance.py's two misses come from: checks, not a table to tune against.

    python bench/conductance_misses.py                  # both (Stokes solves of 112^3-224^3 images, minutes)
    python bench/conductance_misses.py --only spheres   # random spheres phi 0.15 at grain radius 8, cut (1.30)
    python bench/conductance_misses.py --only merge     # Berea 200^3: K across merge ratios
    python bench/conductance_misses.py --only faces     # every cut row: the face pores' boundary condition
    python bench/conductance_misses.py --only classes   # random spheres phi 0.25 cut, grain radius 8 and 16:
                                                        # the model against Stokes per class of throat opening
    python bench/conductance_misses.py --only lattice   # simple-cubic cells 16, 32, 64 voxels wide: the same
                                                        # windows' measured perimeter and shape factor
    python bench/conductance_misses.py --only moment    # the throat section's conductance from the distance
                                                        # field instead of the rim: K at two and three resolutions
    python bench/conductance_misses.py --only profile   # the legs' section measured along the conduit instead
                                                        # of a cone: K at grain radius 8 and 16, lattices

spheres -- the one image, K(network, orifice) / K(Stokes) under each change of the problem:
  * the same (periodic) realization solved as a periodic cell and as a cut sample;
  * the cut sample's lateral faces as closed walls (the bench) or as symmetry planes (image mirrored across
    y and z, periodic there): does the network's blindness to those walls matter?
  * Stokes pressures at the face pores' centres (the network joins them to the faces by its face ducts);
  * the network K with the model's conductances on one class of throats and the Stokes-calibrated ones on
    the rest, the face pores tied to the reservoirs by Stokes's own conductances;
  * the image refined x2 (each voxel 2^3 voxels of half the size: the same digital geometry);
  * MAC Stokes in straight square ducts 1-16 voxels wide against the exact duct (Shah and London).
faces -- every cut row of the bench (Berea along x): the face pores joined to the faces by the model's face
  ducts (the bench) against tied to the reservoirs by the Stokes solve's own face conductances, the model's
  inside.
classes -- the resolution check's fall (grain radius 8 -> 16) taken apart: the throats classed by how far
  they open, r_t / min(r_p1, r_p2) (a constriction between pore bodies, or a window inside one body that
  the watershed cut in two); per class its share of the flow, the flow-weighted geometric mean of model /
  Stokes-calibrated conductance (orifice, and constriction: the lubrication estimate alone), and K with the
  model on that class only (calibrated elsewhere), merged and without merging.
lattice -- one geometry at three resolutions (no Stokes solve): a periodic simple-cubic array (r/cell 0.45,
  two cells a side) has the same 8 pores and 24 throats at every cell width, so every measure that enters a
  conduit should converge: per throat the wetted perimeter and shape factor, the orifice model's K per cell^2.
moment -- the throat section's duct conductance measured without its rim: the second moment of the distance
  to the wall over the patch, J = sum d^2 a (d = SDF - h/2 at each face, the staircase's face area scaled to
  the patch's vector area), times the factor g / J that the exact duct solutions give at the shape's J / A^2
  (slit 1, equilateral triangle 0.900, square 0.843, circle 0.75, linear between). It replaces k G A^2 in the
  constriction and orifice models, nothing else changed; K / K(Stokes) for the simple-cubic array at cells
  16, 32, 64, the random spheres phi 0.25 and 0.35 (cut) at grain radius 8 and 16, and Berea 200^3 along x.
profile -- the other side of the moment's excess: each leg's section measured along the conduit, not
  assumed to widen as a cone. The inscribed radius r(s) is the SDF sampled (trilinear) every quarter voxel
  on the polyline pore centre -> throat centre -> pore centre, held between the saddle's r_t and the pore's
  r_p; the section keeps the constriction's shape, A(s) = A_t (r / r_t)^2, so each leg's resistance is
  int (r_t / r)^4 ds over the moment's (or the rim's) throat conductance. K / K(Stokes) for the moment with
  the cone (as --only moment), the moment with the measured legs, and the moment with the measured legs plus
  the orifice term added in series; the random spheres phi 0.25 and 0.35 (cut) at grain radius 8 and 16, the
  simple-cubic and face-centred-cubic arrays at cells 16, 32, 64, Berea 200^3 along x.
merge -- K of the merged networks against the unmerged one's; against the unmerged network with each
  merge group's inner throats shorted (one pressure per group, what a merged pore stands for); and with each
  merged conduit's pore radius (then also its pore centre, for the legs) taken from the member basin that
  holds the throat instead of the group's largest member.
"""
import argparse
import os
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_conductance as bc  # noqa: E402


def medium(name):
    """The random sphere medium at the grain radius of 8 voxels the bench used before (its resolution check)."""
    return bc.random_spheres(float(name.split()[3]), name.endswith("periodic"), radius=8.0)


def ratio(im, periodic, spacing=(1.0,) * 3, net=None):
    import vesk

    r = vesk.stokes(im, axis="x", periodic=periodic, spacing_zyx=spacing, tol=1e-4)
    net = net or vesk.extract(im, periodic=periodic, spacing_zyx=spacing)
    return bc.network_permeability(net, "x", "orifice") / r.k, r, net


def spheres():
    import vesk
    from vesk.permeability import _reservoir_axis, model_conductance

    name = "random spheres phi 0.15"
    print(f"{name}: K(network, orifice) / K(Stokes)")
    per = medium(f"{name} periodic")
    a, rp, _ = ratio(per, True)
    b, rc, _ = ratio(bc.main_pore_cluster(per, False), False)
    print(f"  one realization as a periodic cell {a:.3f}, as a cut sample {b:.3f} (Stokes K {rp.k:.4g} -> {rc.k:.4g})")

    im = medium(f"{name} cut")
    k_cut, r, net = ratio(im, False)
    mirror = np.concatenate([im, im[::-1]], axis=0)
    mirror = np.ascontiguousarray(np.concatenate([mirror, mirror[:, ::-1]], axis=1))
    k_sym = vesk.stokes(mirror, axis="x", periodic=(True, True, False), tol=1e-4).k
    print(f"  the bench's cut image {k_cut:.3f}; its Stokes K with symmetry planes for lateral walls "
          f"x{k_sym / r.k:.3f}")

    f = vesk.flow(r, network=net)
    res = f.reservoirs
    pin, pout = float(res["inlet_pressure"]), float(res["outlet_pressure"])
    p = (np.asarray(f.pore_data["pressure"]) - pout) / (pin - pout)
    qin, qout = np.asarray(f.pore_data["inflow"]), np.asarray(f.pore_data["outflow"])
    xin, xout = net.pore_labels["xmin"], net.pore_labels["xmax"]
    print(f"  Stokes pressure at the face pores (flow-weighted, reservoirs 1 and 0): inlet "
          f"{np.average(p[xin], weights=np.maximum(qin[xin], 0)):.3f}, outlet "
          f"{np.average(p[xout], weights=np.maximum(qout[xout], 0)):.3f}")

    conns, _, gm = model_conductance(net, "orifice")
    gc = np.asarray(f.throat_data["hydraulic_conductance"]) * r.viscosity
    q = np.abs(np.asarray(f.throat_data["flow"]))
    good = np.isfinite(gc) & (gc > 0) & (q > 1e-9 * q.max())

    def mixed(mask):  # a calibrated conductance at noise level (no flow to measure it by) drops its throat
        g = np.where(mask, gm, gc)
        ok = np.where(mask, np.isfinite(gm) & (gm > 0), good)
        return _reservoir_axis(f, 0, conns[ok, 0], conns[ok, 1], g[ok])[0]
    k_cal = mixed(np.zeros(len(gm), bool))
    rt = np.asarray(net.throat_data["radius"])
    print(f"  network on the Stokes-calibrated conductances: {k_cal / r.k:.3f}; the model's on these throats "
          "(calibrated elsewhere, face pores tied to the reservoirs as in Stokes):")
    for label, mask in (("all", np.ones(len(gm), bool)), ("r_t <= 1.5 voxels", rt <= 1.5),
                        ("1.5 < r_t <= 2.5", (rt > 1.5) & (rt <= 2.5)), ("r_t > 2.5", rt > 2.5)):
        sel = mask & good & np.isfinite(gm) & (gm > 0)
        over = np.exp(np.average(np.log(gm[sel] / gc[sel]), weights=q[sel]))
        print(f"    {label:<20} {mixed(mask) / r.k:6.3f}   ({sel.sum()} throats, flow-weighted geometric mean of "
              f"model / calibrated {over:.2f})")

    fine = im.repeat(2, 0).repeat(2, 1).repeat(2, 2)
    k_fine, r_fine, net_fine = ratio(fine, False, spacing=(0.5,) * 3)
    print(f"  refined x2: Stokes K x{r_fine.k / r.k:.3f}, network K x{k_fine * r_fine.k / (k_cut * r.k):.3f}, "
          f"ratio {k_fine:.3f} ({net_fine.n_pores} pores)")

    print("  MAC Stokes in a straight square duct of n voxels / the exact duct (0.035144 n^4 per cell area):")
    for n in (1, 2, 3, 4, 8, 16):
        duct = np.zeros((n + 2, n + 2, 4), bool)
        duct[1:-1, 1:-1] = True
        k = vesk.stokes(duct, axis="x", periodic=True, tol=1e-6).k
        print(f"    n = {n:2d}: x{k / (0.035144 * n ** 4 / (n + 2) ** 2):.3f}")


def faces():
    import vesk
    from vesk.permeability import _reservoir_axis, model_conductance

    print("\ncut rows, orifice: K(network) / K(Stokes) with the face pores joined to the faces by the model's face "
          "ducts, and tied to the reservoirs by the Stokes solve's face conductances")
    for name, im, periodic, _, spacing, unit in bc.media({"berea", "random", "blobs"}, 200):
        if periodic:
            continue
        net = vesk.extract(im, spacing_zyx=spacing, length_unit=unit)
        r = vesk.stokes(im, axis="x", spacing_zyx=spacing, length_unit=unit, tol=1e-4)
        conns, _, g = model_conductance(net, "orifice")
        ok = np.isfinite(g) & (g > 0)
        tied = _reservoir_axis(vesk.flow(r, network=net), 0, conns[ok, 0], conns[ok, 1], g[ok])[0]
        print(f"  {name:<32} ducts {bc.network_permeability(net, 'x', 'orifice') / r.k:6.3f}   tied {tied / r.k:6.3f}",
              flush=True)


def merge():
    import vesk
    from vesk.merge import MergeRule
    from vesk.permeability import _cut_axis, conduit_geometry, model_conductance, model_conductance_of_geometry

    name, im, _, _, spacing, unit = bc.media({"berea"}, 200)[0]
    base = vesk.extract(im, spacing_zyx=spacing, length_unit=unit, merge=None)
    conns, _, g = model_conductance(base, "orifice")
    rt = np.asarray(base.throat_data["radius"])
    ok = np.isfinite(g) & (g > 0)
    k_none = _cut_axis(base, 0, conns[ok, 0], conns[ok, 1], g[ok], True)[0]

    def k_of(net, geo):
        gm = model_conductance_of_geometry(geo, "orifice")
        use = np.isfinite(gm) & (gm > 0)
        return _cut_axis(net, 0, geo["conns"][use, 0], geo["conns"][use, 1], gm[use], True)[0] / k_none
    print(f"\n{name} along x, orifice: K / K(no merge, {base.n_pores} pores)")
    print(f"  {'merge':<6} {'pores':>6} {'merged':>8} {'groups shorted':>15} {'member r':>9} {'member r+c':>11}")
    for r in (0.7, 0.8, 0.9, 1.0):
        net = vesk.extract(im, spacing_zyx=spacing, length_unit=unit, merge=MergeRule(saddle_ratio=r))
        group = net.labels.ravel()[np.asarray(base.pore_data["peak_index"], np.int64)] - 1
        ga, gb = group[conns[:, 0]], group[conns[:, 1]]
        shorted = _cut_axis(base, 0, conns[ok, 0], conns[ok, 1], np.where(ga == gb, g.max() * 1e6, g)[ok], True)[0]
        # the member throat a merged throat keeps: the highest saddle of its group pair
        best = {}
        for i in np.flatnonzero(ga != gb):
            key = (min(ga[i], gb[i]), max(ga[i], gb[i]))
            if key not in best or rt[i] > rt[best[key]]:
                best[key] = i
        geo = conduit_geometry(net)
        pick = np.array([best[(min(a, b), max(a, b))] for a, b in geo["conns"]])
        first = ga[pick] == geo["conns"][:, 0]
        m1 = np.where(first, conns[pick, 0], conns[pick, 1])
        m2 = np.where(first, conns[pick, 1], conns[pick, 0])
        member = dict(geo, r1=base.radius[m1], r2=base.radius[m2])
        centre = np.asarray(net.throat_data["centre"], np.float64).reshape(-1, 3)
        legs = base.legs(np.stack([m1, m2], 1), centre, base.coords[m2] - base.coords[m1])
        print(f"  {r:<6} {net.n_pores:6d} {k_of(net, geo):8.3f} {shorted / k_none:15.3f} {k_of(net, member):9.3f} "
              f"{k_of(net, dict(member, leg1=legs[0], leg2=legs[1])):11.3f}")


def classes():
    import vesk
    from vesk.permeability import _reservoir_axis, conduit_geometry, constriction_conductance, model_conductance

    bounds = (0.0, 0.5, 0.7, 0.85, np.inf)
    print("\nrandom spheres phi 0.25 cut, along x: throats by opening r_t / min(r_p1, r_p2); per class the share of "
          "the flow, model / calibrated conductance (flow-weighted geometric mean; orifice, constriction) and "
          "K / K(Stokes) with the orifice model on that class only")
    for radius in (8.0, 16.0):
        im = bc.random_spheres(0.25, False, radius)
        r = vesk.stokes(im, axis="x", tol=1e-4)
        for merge in ("default", None):
            net = vesk.extract(im) if merge == "default" else vesk.extract(im, merge=None)
            f = vesk.flow(r, network=net)
            conns, _, gm = model_conductance(net, "orifice")
            geo = conduit_geometry(net)
            gl = constriction_conductance(geo)
            gc = np.asarray(f.throat_data["hydraulic_conductance"]) * r.viscosity
            q = np.abs(np.asarray(f.throat_data["flow"]))
            good = np.isfinite(gc) & (gc > 0) & (q > 1e-9 * q.max()) & np.isfinite(gm) & (gm > 0)

            def k_with(mask):
                g = np.where(mask, gm, gc)
                ok = np.where(mask, np.isfinite(gm) & (gm > 0), good)
                return _reservoir_axis(f, 0, conns[ok, 0], conns[ok, 1], g[ok])[0] / r.k
            opening = geo["rt"] / np.minimum(geo["r1"], geo["r2"])
            print(f"  grain radius {radius:g}, {'merged' if merge else 'no merge'}: {net.n_pores} pores, K / K(Stokes) "
                  f"{bc.network_permeability(net, 'x', 'orifice') / r.k:.3f}, on the calibrated conductances "
                  f"{k_with(np.zeros(len(gm), bool)):.3f}", flush=True)
            for lo, hi in zip(bounds[:-1], bounds[1:]):
                sel = good & (opening >= lo) & (opening < hi)
                if not sel.any():
                    continue
                w = q[sel]
                mean = lambda g: np.exp(np.average(np.log(g[sel] / gc[sel]), weights=w))  # noqa: E731
                print(f"    {lo:.2f} - {hi:<4.2f} {sel.sum():5d} throats, flow {w.sum() / q[good].sum():4.2f}: "
                      f"orifice {mean(gm):.2f}, constriction {mean(gl):.2f}; K {k_with((opening >= lo) & (opening < hi)):.3f}")


def lattice():
    import vesk
    from vesk.permeability import CIRCLE_G

    print("\nsimple-cubic array, r/cell 0.45, 2 x 2 x 2 cells, periodic: one geometry at three resolutions")
    for cell in (16, 32, 64):
        net = vesk.extract(bc.lattice(cell, 2, 0.45 * cell, "sc"), periodic=True)
        perimeter = np.sort(np.asarray(net.throat_data["perimeter"])) / cell
        g = np.sort(np.asarray(net.throat_data["shape_factor"]))
        print(f"  cell {cell:2d}: {net.n_pores} pores, {net.n_throats} throats; wetted perimeter / cell "
              f"{perimeter.min():.2f}-{perimeter.max():.2f}; shape factor {g.min():.3f}-{g.max():.3f} (a circle "
              f"{CIRCLE_G:.3f}); K(orifice) / cell^2 {bc.network_permeability(net, 'x', 'orifice') / cell ** 2:.5f}",
              flush=True)


# J / A^2 -> g / J of the exact straight ducts: slit (J / A^2 -> 0), equilateral triangle, square, circle
MOMENT_X = [0.0, (np.sqrt(3.0) / 2.0) / 27.0, 1.0 / 24.0, 1.0 / (6.0 * np.pi)]
MOMENT_C = [1.0, 0.7794 / 0.8660, 0.5623 / (2.0 / 3.0), 0.75]


def section_moments(labels, sdf, periodic, h):
    """Per unordered pair of pore labels (lo * M + hi): J = sum of d^2 times the face area, the face count."""
    m_key = int(labels.max()) + 1
    J, count = {}, {}
    for ax in range(3):
        if periodic:
            a, b = labels, np.roll(labels, -1, axis=ax)
            sa, sb = sdf, np.roll(sdf, -1, axis=ax)
        else:
            lo = [slice(None)] * 3
            hi = [slice(None)] * 3
            lo[ax], hi[ax] = slice(0, -1), slice(1, None)
            a, b, sa, sb = labels[tuple(lo)], labels[tuple(hi)], sdf[tuple(lo)], sdf[tuple(hi)]
        pair = (a > 0) & (b > 0) & (a != b)
        la, lb = a[pair].astype(np.int64), b[pair].astype(np.int64)
        d = np.maximum(0.5 * (sa[pair] + sb[pair]) - 0.5 * h, 0.0)
        key = np.minimum(la, lb) * m_key + np.maximum(la, lb)
        u, inv = np.unique(key, return_inverse=True)
        for k, j, c in zip(u, np.bincount(inv, weights=d * d * h * h), np.bincount(inv)):
            J[int(k)] = J.get(int(k), 0.0) + j
            count[int(k)] = count.get(int(k), 0) + int(c)
    return J, count, m_key


def moment_conductance(net, geo, sdf, periodic, h):
    """Per conduit of ``geo``: the throat section's duct conductance c J from the distance moment."""
    J, count, m_key = section_moments(net.labels, sdf, periodic, h)
    conns = geo["conns"] + 1
    key = conns.min(axis=1) * m_key + conns.max(axis=1)
    area = geo["At"]
    j = np.array([J.get(int(k), 0.0) for k in key])
    faces = np.array([count.get(int(k), 1) for k in key], np.float64)
    if periodic:  # a pair's conduits (one per periodic image) share its moment by their sections
        _, inv = np.unique(key, return_inverse=True)
        share = area / np.bincount(inv, weights=area)[inv]
        j, faces = j * share, faces * share
    with np.errstate(divide="ignore", invalid="ignore"):
        j = j * area / (faces * h * h)  # the staircase's faces to the patch's vector area
        return np.interp(np.clip(j / area ** 2, 0.0, MOMENT_X[-1]), MOMENT_X, MOMENT_C) * j


def _permeability_with(net, pm, g):
    """The bench's network K with the conduits' conductances replaced by ``g``."""
    real_model = pm.model_conductance_of_geometry
    pm.model_conductance_of_geometry = lambda geo_, model_, g=g: g  # noqa: E731
    try:
        return bc.network_permeability(net, "x", "orifice")
    finally:
        pm.model_conductance_of_geometry = real_model


def _case(name, im, periodic, h, unit):
    import importlib

    import vesk

    pm = importlib.import_module("vesk.permeability")
    spacing = (h,) * 3
    net = vesk.extract(im, periodic=periodic, spacing_zyx=spacing, length_unit=unit)
    k_stokes = bc.stokes_reference(name, im, periodic, "x", spacing, unit, net)[0]
    sdf = np.asarray(vesk.sdf_from_image(im, spacing_zyx=spacing, periodic=periodic), np.float64)
    geo = pm.conduit_geometry(net)
    return pm, net, k_stokes, sdf, geo


def moment_ratio(name, im, periodic, h=1.0, unit=None):
    pm, net, k_stokes, sdf, geo = _case(name, im, periodic, h, unit)
    area = geo["At"]
    g = moment_conductance(net, geo, sdf, periodic, h)
    out = {}
    for tag in ("rim", "moment"):
        for model in ("constriction", "orifice"):
            if tag == "rim":
                gg = pm.model_conductance_of_geometry(geo, model)
            else:
                kg = g / area ** 2
                real = pm.duct_factor
                pm.duct_factor = lambda G, kg=kg: kg  # noqa: E731 - the measured k G of each throat
                try:
                    gg = pm.model_conductance_of_geometry(geo, model)
                finally:
                    pm.duct_factor = real
            out[f"{tag} {model}"] = _permeability_with(net, pm, gg) / k_stokes
    return out


def _spheres_and_berea():
    """(name, make, periodic[, spacing, unit]) of the random spheres phi 0.25 and 0.35 (cut) at grain radius 8
    and 16, and Berea 200^3 along x: the cases the conduit checks share."""
    cases = []
    for phi in (0.25, 0.35):
        for radius in (8.0, 16.0):
            size = "" if radius == bc.SPHERE_RADIUS else f" r{radius:g}"
            cases.append((f"random spheres{size} phi {phi} cut",
                          lambda phi=phi, radius=radius: bc.random_spheres(phi, False, radius), False))
    berea = bc.media({"berea"}, 200)[0]
    cases.append((berea[0], lambda: berea[1], berea[2], berea[4][0], berea[5]))
    return cases


def moment():
    print("\nthe throat section's conductance from the distance moment J (see the docstring) instead of k G A^2 "
          "(G from the measured rim); K / K(Stokes), constriction and orifice models")
    cases = [(f"SC r/cell 0.45 cell {cell} periodic", lambda cell=cell: bc.lattice(cell, 2, 0.45 * cell, "sc"), True)
             for cell in (16, 32, 64)]
    for name, make, periodic, *size in cases + _spheres_and_berea():
        r = moment_ratio(name, make(), periodic, *size)
        print(f"  {name:<36} " + "  ".join(f"{k} {v:.3f}" for k, v in r.items()), flush=True)


def leg_profiles(net, geo, sdf, periodic, step=0.25):
    """Per conduit, each leg's int (r_t / r(s))^4 ds: r the SDF sampled on the polyline pore centre ->
    throat centre -> pore centre, held between the saddle's r_t and the pore's r_p."""
    import importlib

    from scipy import ndimage

    minimum_image = importlib.import_module("vesk.network").minimum_image
    conns, vec, rt = geo["conns"], geo["vec"], geo["rt"]
    table = net.conduits if net.periodic and net.conduits is not None else net.throat_data
    centre = np.asarray(table["throat_centre" if table is net.conduits else "centre"], np.float64).reshape(-1, 3)
    p1 = net.coords[conns[:, 0]]
    d = centre - p1
    if periodic:
        d = minimum_image(d, net.box_xyz)
    h = np.asarray(net.spacing_zyx[::-1], np.float64)
    origin = np.asarray(net.origin_zyx[::-1], np.float64)  # the first voxel's centre
    out = []
    for a, b, rp in ((p1, p1 + d, geo["r1"]), (p1 + d, p1 + vec, geo["r2"])):
        length = np.sqrt(((b - a) ** 2).sum(axis=1))
        n = np.maximum(np.ceil(length / (step * h.min())).astype(np.int64), 1)
        which = np.repeat(np.arange(len(n)), n + 1)
        t = np.arange(len(which)) - np.repeat(np.r_[0, np.cumsum(n + 1)[:-1]], n + 1)
        t = t / n[which]
        points = a[which] + t[:, None] * (b - a)[which]
        index = ((points - origin) / h)[:, ::-1].T  # z y x voxel coordinates
        r = ndimage.map_coordinates(sdf, index, order=1, mode="grid-wrap" if periodic else "nearest")
        f = (rt[which] / np.clip(r, rt[which], np.maximum(rp[which], rt[which]))) ** 4
        trapezoid = np.where(t == 0, 0.5, 1.0) * np.where(t == 1, 0.5, 1.0) * f
        out.append(length * np.bincount(which, weights=trapezoid, minlength=len(n)) / n)
    return out


def profile():
    print("\nthe legs' section measured along the conduit (see the docstring) instead of a cone, with the "
          "distance moment's throat conductance; K / K(Stokes)")
    cases = []
    for kind, r in (("sc", 0.45), ("sc", 0.55), ("fcc", 0.35), ("fcc", 0.38)):
        for cell in (16, 32, 64):
            if (kind, r, cell) == ("fcc", 0.38, 16):
                continue  # its windows close at this resolution: no flow to compare
            cases.append((f"{kind} r/cell {r} cell {cell} periodic",
                          lambda kind=kind, r=r, cell=cell: bc.lattice(cell, 2, r * cell, kind), True))
    for name, make, periodic, *size in cases + _spheres_and_berea():
        h, unit = (size + [1.0, None])[:2] if size else (1.0, None)
        pm, net, k_stokes, sdf, geo = _case(name, make(), periodic, h, unit)
        g = moment_conductance(net, geo, sdf, periodic, h)
        legs = sum(leg_profiles(net, geo, sdf, periodic))
        real = pm.duct_factor
        pm.duct_factor = lambda G, kg=g / geo["At"] ** 2: kg  # noqa: E731 - the measured k G of each throat
        try:
            cone = pm.constriction_conductance(geo)
        finally:
            pm.duct_factor = real
        with np.errstate(divide="ignore", invalid="ignore"):
            orifice = 1.5 / (geo["At"] / np.pi) ** 1.5 * sum(
                1.0 - np.minimum(geo["rt"] / r, 1.0) ** 2 for r in (geo["r1"], geo["r2"]))
            measured = g / legs
            series = 1.0 / (1.0 / measured + orifice)
        row = {"moment, cone": cone, "moment, measured legs": measured, "measured legs + orifice": series}
        print(f"  {name:<36} " + "  ".join(f"{k} {_permeability_with(net, pm, v) / k_stokes:.3f}"
                                           for k, v in row.items()), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", default="spheres,merge")
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", "2")
    which = set(args.only.split(","))
    if "spheres" in which:
        spheres()
    if "faces" in which:
        faces()
    if "merge" in which:
        merge()
    if "classes" in which:
        classes()
    if "lattice" in which:
        lattice()
    if "moment" in which:
        moment()
    if "profile" in which:
        profile()


if __name__ == "__main__":
    main()
