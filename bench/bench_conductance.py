"""Network permeability against the Stokes solution of the same image, per conduit model.

    python bench/bench_conductance.py                 # every medium, Berea cropped to 100^3
    python bench/bench_conductance.py --berea 200     # Berea 200^3 (Stokes 90 s or more per axis, cached)
    python bench/bench_conductance.py --only packings,random,blobs,berea,merge --plot conductance.png
    python bench/bench_conductance.py --only random --match "phi 0.15 cut"   # one medium while developing
    python bench/bench_conductance.py --only random --sphere-radius 16         # the sphere media at twice the resolution

K(network) / K(Stokes), both from vesk on the same image: a cut sample along one axis (pressure between
the faces' pores for the network, reservoirs for Stokes), a periodic cell under a mean gradient. The
media are generated here (seeded); Stokes permeabilities and the per-throat calibrated conductances are
cached under ~/.cache/vesk/bench/conductance (delete it to solve again). ``--plot`` draws the default
model's throat conductance against the Stokes-calibrated one, one panel per medium.

Peer column (cut rows, when PoreSpy and OpenPNM import): PoreSpy's ``snow2`` on the same image and voxel
size, taken into OpenPNM by the recipe of OpenPNM's "Import an Extracted Network" example (see
:func:`peer_snow2`), K from its StokesFlow; periodic rows have none (snow2 has no periodic mode).
bench/conductance_misses.py looks into the rows that miss.
"""
import argparse
import os
import pathlib
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
CACHE = pathlib.Path(os.environ.get("VESK_CACHE", pathlib.Path.home() / ".cache" / "vesk")) / "bench" / "conductance"
BEREA = ROOT.parent / "shared" / "data" / "berea_200.npz"
BEREA_SPACING = 5.345  # um


# --- media --------------------------------------------------------------------------------------------

def lattice(cell, cells, radius, kind):
    """Solid spheres of ``radius`` (voxels) on a simple-cubic or face-centred-cubic lattice, periodic."""
    n = cell * cells
    x = np.arange(n) + 0.5
    basis = [(0, 0, 0)] if kind == "sc" else [(0, 0, 0), (0, .5, .5), (.5, 0, .5), (.5, .5, 0)]
    z, y, xx = np.meshgrid(x, x, x, indexing="ij")
    solid = np.zeros((n, n, n), bool)
    for bz, by, bx in basis:
        dz = (z / cell - bz) % 1.0 - 0.5
        dy = (y / cell - by) % 1.0 - 0.5
        dx = (xx / cell - bx) % 1.0 - 0.5
        solid |= (dx * dx + dy * dy + dz * dz) * cell * cell < radius * radius
    return ~solid


def boolean_spheres(n, porosity, radius, seed, periodic):
    """Overlapping solid spheres of one radius placed at random (a Boolean model)."""
    from scipy import ndimage

    rng = np.random.default_rng(seed)
    pad = 0 if periodic else int(np.ceil(radius))
    m = n + 2 * pad
    count = int(round(-np.log(porosity) * m ** 3 / (4 / 3 * np.pi * radius ** 3)))
    centres = np.ones((m, m, m), bool)
    idx = rng.integers(0, m, (count, 3))
    centres[idx[:, 0], idx[:, 1], idx[:, 2]] = False
    if periodic:
        tiled = np.pad(centres, int(np.ceil(radius)) + 1, mode="wrap")
        k = int(np.ceil(radius)) + 1
        dist = ndimage.distance_transform_edt(tiled)[k:-k, k:-k, k:-k]
    else:
        dist = ndimage.distance_transform_edt(centres)[pad:-pad, pad:-pad, pad:-pad]
    return np.ascontiguousarray(dist > radius)


def blobs(n, porosity, sigma, seed, periodic):
    """A thresholded Gaussian random field (blob-like pores) at the given porosity."""
    from scipy import ndimage

    rng = np.random.default_rng(seed)
    field = ndimage.gaussian_filter(rng.standard_normal((n, n, n)), sigma, mode="wrap" if periodic else "reflect")
    return np.ascontiguousarray(field > np.quantile(field, 1 - porosity))


def main_pore_cluster(im, periodic):
    """Keep the pore voxels of the largest 6-connected cluster (isolated pockets carry no flow in either)."""
    from scipy import ndimage

    lab, count = ndimage.label(im)
    if periodic:  # join clusters across the wrap
        parent = np.arange(count + 1)

        def find(a):
            while parent[a] != a:
                parent[a] = parent[parent[a]]
                a = parent[a]
            return a
        for ax in range(3):
            a, b = np.take(lab, 0, axis=ax).ravel(), np.take(lab, -1, axis=ax).ravel()
            for p, q in zip(a[(a > 0) & (b > 0)], b[(a > 0) & (b > 0)]):
                rp, rq = find(p), find(q)
                if rp != rq:
                    parent[max(rp, rq)] = min(rp, rq)
        roots = np.array([find(k) for k in range(count + 1)])
        lab = roots[lab]
    sizes = np.bincount(lab.ravel())
    sizes[0] = 0
    return lab == sizes.argmax()


# Grains of radius 8 voxels (the table's); --sphere-radius 16 makes the same media at twice the resolution, a
# check of how the ratios move when the narrow throats are resolved better (the reference's and the model's).
SPHERE_RADIUS = 8.0


def media(which, berea_size, sphere_radius=SPHERE_RADIUS):
    """(name, image, periodic, axes, spacing, unit) of every medium of the table."""
    out = []
    if "berea" in which:
        im = np.load(BEREA)["im"].astype(bool)
        if berea_size < im.shape[0]:
            im = np.ascontiguousarray(im[:berea_size, :berea_size, :berea_size])
        out.append((f"Berea {berea_size}^3 cut", im, False, "xyz", (BEREA_SPACING,) * 3, "um"))
    if "packings" in which:
        for kind, radii in (("sc", (0.45, 0.55)), ("fcc", (0.35, 0.38))):
            for r in radii:
                im = lattice(32, 2, r * 32, kind)
                out.append((f"{kind.upper()} r/cell {r} periodic", im, True, "x", (1.0,) * 3, None))
    for name, key in (("random spheres", "random"), ("blobs", "blobs")):
        if key not in which:
            continue
        for porosity in (0.15, 0.25, 0.35):
            for periodic in (False, True):
                im = (random_spheres(porosity, periodic, sphere_radius) if key == "random"
                      else blob_medium(porosity, periodic))
                size = "" if key != "random" or sphere_radius == SPHERE_RADIUS else f" r{sphere_radius:g}"
                out.append((f"{name}{size} phi {porosity} {'periodic' if periodic else 'cut'}", im, periodic, "x",
                            (1.0,) * 3, None))
    return out


def random_spheres(porosity, periodic, radius=SPHERE_RADIUS):
    """The bench's random sphere medium (its main pore cluster): a cube 14 grain radii wide."""
    im = boolean_spheres(int(round(14 * radius)), porosity, radius, 11, periodic)
    return main_pore_cluster(im, periodic)


def blob_medium(porosity, periodic):
    """The bench's blob medium (its main pore cluster): 96^3, correlation length 3 voxels."""
    return main_pore_cluster(blobs(96, porosity, 3.0, 11, periodic), periodic)


# --- Stokes, cached -------------------------------------------------------------------------------

def _key(name, axis):
    return "".join(c if c.isalnum() else "_" for c in f"{name}_{axis}")


def stokes_reference(name, im, periodic, axis, spacing, unit, net):
    """K of the Stokes solve and the calibrated conductances on ``net``'s throats (cached)."""
    import vesk

    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"{_key(name, axis)}.npz"
    if path.exists():
        d = np.load(path)
        if d["porosity"] == im.mean() and ("shape" not in d or tuple(d["shape"]) == im.shape):
            return float(d["k"]), float(d["seconds"]), d
    t0 = time.perf_counter()
    r = vesk.stokes(im, axis=axis, periodic=periodic, spacing_zyx=spacing, length_unit=unit, tol=1e-4)
    seconds = time.perf_counter() - t0
    flow = vesk.flow(r, network=net)
    d = {"k": r.k, "seconds": seconds, "porosity": im.mean(), "shape": im.shape, "conns": flow.throats,
         "shift": flow.throat_shift(), "g": flow.throat_data["hydraulic_conductance"] * r.viscosity,
         "flow": flow.throat_data["flow"]}
    np.savez(path, **d)
    return float(r.k), seconds, d


# --- the peer: PoreSpy snow2 + OpenPNM ------------------------------------------------------------------

PEER_BOUNDARY = 3  # voxels of boundary pores snow2 adds beyond each face of the flow axis (its default width)
PEER_HOW = (f"snow2+OPNM: PoreSpy snow2 on the same image and voxel size, boundary pores ({PEER_BOUNDARY} voxels) "
            "on the two faces of the flow axis only (lateral faces closed, as in the Stokes solve); OpenPNM: "
            "pore.diameter = equivalent_diameter, throat.diameter = inscribed_diameter, throat.spacing = "
            "total_length, hydraulic_size_factors.pyramids_and_cuboids, physics collection 'basic' "
            "(generic_hydraulic), viscosity 1; clusters not reaching both faces trimmed; StokesFlow with "
            "p = 1 on the inlet boundary pores, 0 on the outlet ones; K = Q L / (A dp), A = the sample's "
            "cross-section (as Stokes), L = the distance between the planes of the inlet and outlet boundary "
            f"pores, (N + {PEER_BOUNDARY}) voxels: the planes where the pressures are held, as Stokes's L = "
            "(N + 1) voxels is its reservoir layers' distance (OpenPNM's example takes the padded length "
            f"N + {2 * PEER_BOUNDARY}). snow2 c&c: the same network with hydraulic_size_factors.cones_and_cylinders "
            "on the inscribed diameters (the model of vesk's cones_and_cylinders column).")


def peer_available():
    try:
        import openpnm  # noqa: F401
        import porespy  # noqa: F401
    except ImportError:
        return False
    return True


def peer_snow2(im, axis, spacing):
    """K of PoreSpy snow2's network solved by OpenPNM along ``axis`` (see PEER_HOW): (K by the
    pyramids-and-cuboids recipe, K with cones and cylinders, pores, seconds image to K)."""
    import logging
    import warnings

    import openpnm as op
    import porespy as ps
    from scipy.sparse.csgraph import connected_components

    if len(set(spacing)) != 1:
        raise ValueError("snow2 takes one voxel size")
    h = float(spacing[0])
    dim = 2 - "xyz".index(axis)  # vesk's x is the last array axis; PoreSpy names array axis 0 "x"
    face = "xyz"[dim]
    width = [0, 0, 0]
    width[dim] = PEER_BOUNDARY
    t0 = time.perf_counter()
    for name in ("openpnm", "porespy"):  # its notes on models it skips (entry pressure, diffusion) are not ours
        logging.getLogger(name).setLevel(logging.ERROR)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        snow = ps.networks.snow2(im, voxel_size=h, boundary_width=width, parallel_kw=None)
        out = []
        for sizes in ("pyramids_and_cuboids", "cones_and_cylinders"):
            pn = op.io.network_from_porespy(snow.network)
            if sizes == "pyramids_and_cuboids":
                pn["pore.diameter"] = pn["pore.equivalent_diameter"]
            else:
                pn["pore.diameter"] = pn["pore.inscribed_diameter"]
            pn["throat.diameter"] = pn["throat.inscribed_diameter"]
            pn["throat.spacing"] = pn["throat.total_length"]
            inlet, outlet = pn[f"pore.{face}min"], pn[f"pore.{face}max"]
            _, comp = connected_components(pn.create_adjacency_matrix(fmt="coo", triu=False), directed=False)
            spans = np.intersect1d(comp[inlet], comp[outlet])
            op.topotools.trim(pn, pores=np.flatnonzero(~np.isin(comp, spans)))
            pn.add_model(propname="throat.hydraulic_size_factors",
                         model=getattr(op.models.geometry.hydraulic_size_factors, sizes))
            pn.regenerate_models()
            ph = op.phase.Phase(network=pn)
            ph["pore.viscosity"] = 1.0
            ph["pore.diffusivity"] = 1.0
            ph.add_model_collection(op.models.collections.physics.basic)
            ph.regenerate_models()
            sf = op.algorithms.StokesFlow(network=pn, phase=ph)
            inlet, outlet = pn.pores(f"{face}min"), pn.pores(f"{face}max")
            sf.set_value_BC(pores=inlet, values=1.0)
            sf.set_value_BC(pores=outlet, values=0.0)
            sf.run()
            q = float(sf.rate(pores=inlet)[0])
            coords = pn["pore.coords"][:, dim]
            length = coords[outlet].mean() - coords[inlet].mean()
            area = np.prod(np.delete(np.array(im.shape, float), dim)) * h * h
            out.append(q * length / area)
            if sizes == "pyramids_and_cuboids":
                seconds = time.perf_counter() - t0
    return out[0], out[1], len(snow.network["pore.coords"]), seconds


# --- the table ----------------------------------------------------------------------------------------

MODELS = ("constriction", "orifice", "shape_factor", "cones_and_cylinders")


def matched_conductances(net, ref):
    """Per conduit of ``net``'s solve: the model geometry and the calibrated conductance (cached flow data)."""
    from vesk.plot import calibrated_conductances

    class Cached:  # the cached flow data in the shape calibrated_conductances reads
        n_pores, coords, viscosity = net.n_pores, net.coords, 1.0
        throats = np.asarray(ref["conns"], np.int64)
        throat_data = {"flow": ref["flow"], "hydraulic_conductance": ref["g"]}

        def throat_shift(self):
            return np.asarray(ref["shift"], np.int64).reshape(-1, 3)
    return calibrated_conductances(net, Cached())


def network_permeability(net, axis, model):
    import vesk

    k = vesk.permeability(net, axis=axis, model=model).k
    return float(k if np.ndim(k) == 0 else k[0, 0])


def run_table(which, berea_size, merge_ratios, plot, match=None, sphere_radius=SPHERE_RADIUS):
    import vesk
    from vesk.permeability import DEFAULT_MODEL  # every model is printed, the default is timed and drawn

    rows, per_throat = [], []
    peer = peer_available()
    print(f"K(network) / K(Stokes), both from vesk on the same image; {os.environ.get('OMP_NUM_THREADS', '?')} "
          f"workers; network time = image to network to K ({DEFAULT_MODEL}), Stokes = the solve alone (cached runs "
          "show the time of the run that solved it)")
    if peer:
        print(PEER_HOW)
        print("peer s = image to snow2 network to K (pyramids and cuboids); '—' on periodic rows: snow2 has no "
              "periodic mode")
    else:
        print("PoreSpy / OpenPNM not installed: no snow2 + OpenPNM column (pip install porespy)")
    peer_cols = ("snow2+OPNM", "snow2 c&c") if peer else ()
    header = (f"{'medium':<34} {'axis':>4} {'phi':>6} {'pores':>6} " + " ".join(f"{m[:12]:>12}" for m in MODELS)
              + "".join(f" {c:>10}" for c in peer_cols))
    print(header + f" {'network s':>10}" + (f" {'peer s':>7} {'pores':>6}" if peer else "") + f" {'Stokes s':>9}")
    for name, im, periodic, axes, spacing, unit in media(which, berea_size, sphere_radius):
        if match and match not in name:
            continue
        t0 = time.perf_counter()
        net = vesk.extract(im, periodic=periodic, spacing_zyx=spacing, length_unit=unit)
        extract_s = time.perf_counter() - t0
        for axis in axes:
            k_stokes, stokes_s, ref = stokes_reference(name, im, periodic, axis, spacing, unit, net)
            ratios = {}
            for m in MODELS:
                t0 = time.perf_counter()
                ratios[m] = network_permeability(net, axis, m) / k_stokes
                solve_s = time.perf_counter() - t0
                if m == DEFAULT_MODEL:
                    network_s = extract_s + solve_s
            peer_text = ""
            if peer and periodic:
                peer_text = "".join(f" {'—':>10}" for _ in peer_cols)
                times = f" {'—':>7} {'—':>6}"
            elif peer:
                k_pc, k_cc, peer_pores, peer_s = peer_snow2(im, axis, spacing)
                ratios["snow2+OPNM"], ratios["snow2 c&c"] = k_pc / k_stokes, k_cc / k_stokes
                peer_text = f" {ratios['snow2+OPNM']:10.3f} {ratios['snow2 c&c']:10.3f}"
                times = f" {peer_s:7.1f} {peer_pores:6d}"
            rows.append((name, axis, ratios))
            print(f"{name:<34} {axis:>4} {im.mean():6.3f} {net.n_pores:6d} "
                  + " ".join(f"{ratios[m]:12.3f}" for m in MODELS) + peer_text + f" {network_s:10.2f}"
                  + (times if peer else "") + f" {stokes_s:9.1f}", flush=True)
            if plot and axis == axes[0]:
                per_throat.append((name, net, *matched_conductances(net, ref), ratios))
    if rows:
        print(f"{'summary':<34} median ratio, median |ln K ratio| and worst row, per model:")
        for m in MODELS:
            r = np.array([row[2][m] for row in rows])
            within = np.mean(np.abs(r - 1) <= 0.2)
            print(f"  {m:<22} median ratio {np.median(r):6.3f}  median |ln| {np.median(np.abs(np.log(r))):.3f}  "
                  f"worst {r[np.argmax(np.abs(np.log(r)))]:6.3f}  rows within 20 %: {within:.0%}")
        cut = [row for row in rows if "snow2+OPNM" in row[2]]
        if cut:
            print(f"  on the {len(cut)} cut rows the peer has:")
            for m in (DEFAULT_MODEL, "cones_and_cylinders") + peer_cols:
                r = np.array([row[2][m] for row in cut])
                print(f"  {m:<22} median ratio {np.median(r):6.3f}  median |ln| "
                      f"{np.median(np.abs(np.log(r))):.3f}  worst {r[np.argmax(np.abs(np.log(r)))]:6.3f}  "
                      f"rows within 20 %: {np.mean(np.abs(r - 1) <= 0.2):.0%}")
    if merge_ratios and "berea" in which:
        merge_table(berea_size, merge_ratios)
    if plot and per_throat:
        draw(per_throat, plot)
    return rows


def merge_table(berea_size, ratios):
    import vesk
    from vesk.merge import MergeRule

    name, im, periodic, axes, spacing, unit = media({"berea"}, berea_size)[0]
    print(f"\nmerge sensitivity, {name} along x: K(network) / K(Stokes) per saddle ratio")
    base = vesk.extract(im, spacing_zyx=spacing, length_unit=unit)
    k_stokes = stokes_reference(name, im, periodic, "x", spacing, unit, base)[0]
    print(f"  {'merge':<14} {'pores':>6} " + " ".join(f"{m[:12]:>12}" for m in MODELS))
    spread = {m: [] for m in MODELS}
    for ratio in list(ratios) + [None]:
        rule = None if ratio is None else MergeRule(saddle_ratio=ratio)
        net = vesk.extract(im, spacing_zyx=spacing, length_unit=unit, merge=rule)
        r = {m: network_permeability(net, "x", m) / k_stokes for m in MODELS}
        for m in MODELS:
            spread[m].append(r[m])
        print(f"  {'none' if ratio is None else ratio:<14} {net.n_pores:6d} " + " ".join(f"{r[m]:12.3f}" for m in MODELS))
    print(f"  {'max / min':<14} {'':>6} " + " ".join(f"{max(v) / min(v):12.3f}" for v in spread.values()))


def draw(per_throat, path):
    """Per-throat model conductance against the Stokes-calibrated one, one panel per medium."""
    from vesk.permeability import DEFAULT_MODEL
    from vesk.plot import conductance_panel

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cols = min(4, len(per_throat))
    rows = int(np.ceil(len(per_throat) / cols))
    fig, axes = plt.subplots(rows, cols, figsize=(4 * cols, 4 * rows), squeeze=False)
    for ax, (name, net, geo, calibrated, ratios) in zip(axes.ravel(), per_throat):
        conductance_panel(ax, geo, calibrated, DEFAULT_MODEL, title=f"{name}\nK ratio {ratios[DEFAULT_MODEL]:.2f}")
    for ax in axes.ravel()[len(per_throat):]:
        ax.axis("off")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"\nwrote {path}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", default="berea,packings,random,blobs,merge")
    ap.add_argument("--berea", type=int, default=100, choices=(100, 200), help="Berea cube edge (100: a crop)")
    ap.add_argument("--plot", help="write the per-throat picture here (PNG)")
    ap.add_argument("--match", help="only the media whose name holds this text (e.g. 'phi 0.15 cut')")
    ap.add_argument("--sphere-radius", type=float, default=SPHERE_RADIUS,
                    help="grain radius of the random sphere media in voxels (the cube is 14 radii wide)")
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", "2")
    which = set(args.only.split(","))
    run_table(which, args.berea, (0.7, 0.8, 0.9, 1.0) if "merge" in which else (), args.plot, args.match,
              args.sphere_radius)


if __name__ == "__main__":
    main()
