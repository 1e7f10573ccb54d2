"""Throat cross-sections, pore walls and conduit conductances: ducts by hand, the Stokes solver, exports."""
import json

import numpy as np
import pytest

import _vesk
import vesk
from conftest import run_python

SQRT3 = np.sqrt(3.0)


def duct_section(kind, size, spacing_yx, box):
    """Pore mask (ny, nx) of a duct's cross-section centred in the box, and its area and perimeter by hand.

    ``size``: the radius of the circle, the inradius of the equilateral triangle, half the side of the
    square, half the width of the slit (which spans the box in y: walls only along x), in length units.
    """
    hy, hx = spacing_yx
    ny, nx = box
    y, x = np.meshgrid((np.arange(ny) + 0.5 - ny / 2) * hy, (np.arange(nx) + 0.5 - nx / 2) * hx, indexing="ij")
    if kind == "circle":
        return x * x + y * y <= size * size, np.pi * size ** 2, 2 * np.pi * size
    if kind == "square":
        return (np.abs(x) <= size) & (np.abs(y) <= size), 4 * size ** 2, 8 * size
    if kind == "triangle":
        mask = np.ones_like(x, bool)
        for angle in (90, 210, 330):
            t = np.radians(angle)
            mask &= x * np.cos(t) + y * np.sin(t) <= size
        return mask, 3 * SQRT3 * size ** 2, 6 * SQRT3 * size
    if kind == "slit":
        return np.broadcast_to(np.abs(x) <= size, x.shape), 2 * size * ny * hy, 2 * ny * hy
    raise ValueError(kind)


def duct_record(mask, spacing_zyx, roll):
    """The record of a periodic duct along z cut into three pores of three slices each (labels 1, 2, 3).

    ``roll`` moves the section across the periodic faces in x and y (its patch then straddles the wrap).
    """
    mask = np.roll(mask, roll, axis=(0, 1))
    image = np.broadcast_to(mask, (9,) + mask.shape).copy()
    sdf = vesk.sdf_from_image(image, spacing_zyx=spacing_zyx, periodic=True)
    labels = np.where(image, np.repeat([1, 2, 3], 3)[:, None, None], 0).astype(np.int32)
    return _vesk.extract_network_from_labels(sdf, labels, [0, 0, 0], list(spacing_zyx)), mask


# (kind, size in voxels of the finer in-plane axis, spacing z y x, roll across the wrap, perimeter tolerance).
# The perimeter follows the smooth wall (steps weighted by the SDF's normal): within a few per cent on round
# walls; on a corner the normal turns over a voxel or two, which shortens the boundary by about 0.6 voxel
# per right angle (square), somewhat more per sharp one (triangle): the coarse sections carry that.
DUCTS = [
    ("circle", 6, (1.0, 1.0, 1.0), 0, 0.04),
    ("circle", 12, (1.0, 1.0, 1.0), 0, 0.03),
    ("circle", 12, (1.0, 0.5, 1.0), 0, 0.04),  # six voxels across along x
    ("circle", 12, (1.0, 1.0, 1.0), 17, 0.03),
    ("square", 6, (1.0, 1.0, 1.0), 0, 0.06),
    ("square", 12, (1.0, 1.0, 1.0), 0, 0.03),
    ("square", 12, (2.0, 0.5, 1.0), 9, 0.04),
    ("triangle", 6, (1.0, 1.0, 1.0), 0, 0.08),
    ("triangle", 12, (1.0, 1.0, 1.0), 0, 0.04),
    ("triangle", 12, (1.0, 1.0, 0.5), 13, 0.04),
    ("slit", 4, (1.0, 1.0, 1.0), 0, 1e-12),
    ("slit", 8, (1.0, 0.5, 1.0), 21, 1e-12),
]


@pytest.mark.parametrize("kind, size, spacing, roll, tolerance", DUCTS)
def test_cross_section_of_ducts(kind, size, spacing, roll, tolerance):
    h = min(spacing[1:])
    reach = 2.0 if kind == "triangle" else 1.0  # the triangle's corners lie at twice its inradius
    box = tuple(2 * int(np.ceil((reach * size * h / s) + 2)) for s in spacing[1:])  # even: centres off the axes
    mask, area, perimeter = duct_section(kind, size * h, spacing[1:], box)
    rec, rolled = duct_record(mask, spacing, roll)
    assert rec["throat_conns"].tolist() == [[1, 2], [1, 3], [2, 3]]
    face = spacing[1] * spacing[2]
    # the patch between pores 1 and 2 is the plane z = 3: its vector area points along +z (1 to 2)
    np.testing.assert_allclose(rec["throat_normal_area"][0], [0, 0, mask.sum() * face], rtol=1e-12)
    # pore 1 meets pore 3 across the z wrap: from 1 to 3 is -z
    np.testing.assert_allclose(rec["throat_normal_area"][1], [0, 0, -mask.sum() * face], rtol=1e-12)
    digital = mask.sum() * face
    coarse = size * h / max(spacing[1:])  # voxels across the size along the coarser axis
    assert digital == pytest.approx(area, rel=0.05 if coarse < 10 else 0.02)  # the digitised section
    p = vesk.network.wetted_perimeter(rec["throat_wetted_units"], spacing)
    np.testing.assert_allclose(p, perimeter, rtol=tolerance)
    g = vesk.network.shape_factor(digital, p[0])
    assert g == pytest.approx(digital / perimeter ** 2, rel=2.5 * tolerance + 1e-12)
    # each pore's wall: three slices of the duct's wall
    np.testing.assert_allclose(vesk.network.wall_area(rec["pore_wall_units"], spacing), 3 * spacing[0] * perimeter,
                               rtol=tolerance)


def _duct(kind, size, length):
    mask, _, _ = duct_section(kind, size, (1.0, 1.0), (2 * size + 4, 2 * size + 4))
    return np.ascontiguousarray(np.broadcast_to(mask[:, :, None], mask.shape + (length,)))


def _chain(radius, spacing=20):
    """Two overlapping spheres per cell along x (periodic): pores joined by circular windows."""
    n = 2 * radius + 6
    c = np.arange(n) + 0.5 - n / 2
    z, y, x = np.meshgrid(c, c, np.arange(2 * spacing) + 0.5, indexing="ij")
    return ((x - spacing / 2) ** 2 + y * y + z * z < radius ** 2) | ((x - 1.5 * spacing) ** 2 + y * y + z * z < radius ** 2)


# Models against the Stokes solver on the same voxels, periodic along x. A straight duct: both models are
# the duct's exact k G A^2 / L (the orifice term vanishes where nothing opens), so what is left is the
# measured G (a few per cent) and the MAC solver's error on a voxelised wall (a few per cent here): 8 %.
# A chain of spheres: the constriction model widens the section from the window linearly in the inscribed
# radius and misses the loss of flow converging through a sharp window, +10 % to +28 % over window sizes and
# resolutions (25 % here); the orifice model's entry and exit loss brings it within 5 % (10 % here).
CHAIN = _chain(14)


@pytest.mark.parametrize("image, model, tolerance", [
    (_duct("circle", 8, 24), "constriction", 0.08),
    (_duct("square", 8, 24), "constriction", 0.08),
    (_duct("triangle", 10, 24), "constriction", 0.08),
    (_duct("circle", 8, 24), "orifice", 0.08),
    (CHAIN, "constriction", 0.25),
    (CHAIN, "orifice", 0.10),
], ids=["circular duct", "square duct", "triangular duct", "circular duct, orifice", "chain of two pores",
        "chain of two pores, orifice"])
def test_conduit_models_against_stokes(image, model, tolerance):
    net = vesk.extract(image, periodic=True)
    stokes = vesk.stokes(image, axis="x", periodic=True, tol=1e-6)
    k = vesk.permeability(net, axis="x", model=model).k
    assert k == pytest.approx(stokes.k, rel=tolerance)


def test_exports_carry_the_geometry_and_openpnm_reproduces_the_default_model():
    op = pytest.importorskip("openpnm")
    image = _chain(12)[:, :, :30]  # a cut sample
    net = vesk.extract(image, spacing_zyx=(2.0, 2.0, 2.0))
    d = net.to_openpnm()
    for name in ("throat.perimeter", "throat.shape_factor", "throat.cross_sectional_area", "pore.surface_area",
                 "pore.shape_factor", "throat.conduit_lengths.pore1", "throat.conduit_lengths.throat",
                 "throat.conduit_lengths.pore2", "throat.hydraulic_conductance"):
        assert name in d and len(d[name]) == (net.n_pores if name.startswith("pore") else net.n_throats), name
    legs = net.legs(net.throats, net.throat_data["centre"])
    total = d["throat.conduit_lengths.pore1"] + d["throat.conduit_lengths.throat"] + d["throat.conduit_lengths.pore2"]
    np.testing.assert_allclose(total, legs[0] + legs[1], rtol=1e-12)
    pn = op.io.network_from_porespy(d)
    water = op.phase.Phase(network=pn)
    water["throat.hydraulic_conductance"] = d["throat.hydraulic_conductance"]
    flow = op.algorithms.StokesFlow(network=pn, phase=water)
    flow.set_value_BC(pores=pn.pores("xmin"), values=1.0)
    flow.set_value_BC(pores=pn.pores("xmax"), values=0.0)
    flow.run()
    box = net.box_xyz
    k = flow.rate(pores=pn.pores("xmin"))[0] * box[0] / (box[1] * box[2])
    # OpenPNM's recipe holds the pressures at the face pores' centres
    assert vesk.permeability(net, axis="x", boundary="pore_centres").k == pytest.approx(k, rel=1e-6)
    # OpenPNM 3's own models read the export: valvatne_blunt its (Nt, 3) conduit lengths; and its geometry
    # collections still add their models over the exported names
    np.testing.assert_array_equal(pn["throat.conduit_lengths"], np.stack(
        [d[f"throat.conduit_lengths.{part}"] for part in ("pore1", "throat", "pore2")], axis=1))
    water = op.phase.Water(network=pn)
    water.add_model(propname="throat.vb", model=op.models.physics.hydraulic_conductance.valvatne_blunt)
    assert np.isfinite(water["throat.vb"]).all() and (water["throat.vb"] > 0).all()
    pn.add_model_collection(op.models.collections.geometry.spheres_and_cylinders)
    pn.regenerate_models()
    assert pn["throat.conduit_lengths"].shape == (net.n_throats, 3)


@pytest.mark.parametrize("ext", [".npz", ".json", ".vtu"])
def test_geometry_survives_save_and_load_and_old_files_still_load(tmp_path, ext):
    net = vesk.extract(_chain(12), periodic=True)
    back = vesk.load(net.save(tmp_path / f"net{ext}"))
    for name in ("perimeter", "shape_factor", "section_area"):
        np.testing.assert_allclose(back.throat_data[name], net.throat_data[name], rtol=1e-12)
    for name in ("surface_area", "shape_factor"):
        np.testing.assert_allclose(back.pore_data[name], net.pore_data[name], rtol=1e-12)
    np.testing.assert_allclose(vesk.permeability(back).k, vesk.permeability(net).k, rtol=1e-12)
    if ext != ".npz":
        return
    # a file written before the geometry existed: no such fields, listed or stored
    with np.load(tmp_path / "net.npz") as f:
        old = {k: f[k] for k in f.files}
    new = {"perimeter", "shape_factor", "section_area", "surface_area"}  # and the conduits' wall units
    for kind in ("pore", "throat"):
        old[f"param__{kind}_data"] = np.array([n for n in old[f"param__{kind}_data"] if n not in new], dtype=str)
    old = {k: v for k, v in old.items() if not any(k.endswith(f"__{n}") for n in new)
           and "normal_area" not in k and "wetted_units" not in k}
    np.savez(tmp_path / "old.npz", **old)
    was = vesk.load(tmp_path / "old.npz")
    assert "perimeter" not in was.throat_data and "surface_area" not in was.pore_data
    k = vesk.permeability(was, model="cones_and_cylinders").k
    np.testing.assert_allclose(k, vesk.permeability(net, model="cones_and_cylinders").k, rtol=1e-12)
    with pytest.raises(ValueError, match="cross-sections"):
        vesk.permeability(was)


def test_a_pair_meeting_through_two_windows_has_both_sections():
    """In a periodic cell two pores may meet directly and across the wrap: the pair's section is the sum of
    its windows', not the vector sum of the two (which cancels)."""
    net = vesk.extract(_chain(14), periodic=True, merge=None)
    windows = vesk.network.section_area(net.conduits["throat_normal_area"])
    assert net.throats.tolist() == [[0, 1]] and len(windows) == 2 and windows.min() > 300
    assert net.throat_data["section_area"].tolist() == [windows.sum()]
    assert np.isfinite(net.throat_data["shape_factor"]).all() and net.throat_data["shape_factor"][0] > 0
    # cut, the same image has one window between the two pores: its own section
    cut = vesk.extract(_chain(14), periodic=False, merge=None)
    assert cut.throat_data["section_area"].tolist() == [windows[0]] == [windows[1]]


def test_merged_networks_sum_the_geometry_of_their_members():
    from conftest import smooth_volume

    sdf = smooth_volume((30, 31, 32), seed=2, sigma=1.2, offset=0.5)
    raw = vesk.extract(sdf, merge=None)
    merged = vesk.extract(sdf)
    assert merged.n_pores < raw.n_pores
    # every pore-solid face belongs to exactly one pore either way
    assert merged.pore_data["surface_area"].sum() == pytest.approx(raw.pore_data["surface_area"].sum(), rel=1e-12)
    group = merged.labels.ravel()[np.asarray(raw.pore_data["peak_index"])] - 1
    np.testing.assert_allclose(np.bincount(group, weights=raw.pore_data["surface_area"]),
                               merged.pore_data["surface_area"], rtol=1e-12)


def test_same_geometry_and_permeability_with_one_and_two_workers():
    code = """
        import hashlib, json, sys, numpy as np, vesk
        sys.path.insert(0, "tests")
        from conftest import smooth_volume
        h, ks = hashlib.sha256(), []
        for periodic in (True, False):
            net = vesk.extract(smooth_volume((40, 41, 42), seed=5, offset=0.4) > 0, periodic=periodic)
            for d in (net.throat_data, net.pore_data):
                for key in sorted(d):
                    h.update(key.encode()); h.update(np.ascontiguousarray(d[key]).tobytes())
            for model in ("constriction", "shape_factor"):
                ks.append(np.nan_to_num(vesk.permeability(net, model=model).k).tolist())
        print(json.dumps([h.hexdigest(), ks]))
    """
    one, two = (json.loads(run_python(code, threads=t)) for t in (1, 2))
    assert one[0] == two[0]  # the geometry, bit for bit
    # the sparse solve runs in SciPy, whose BLAS sums in another order with more threads: last bits only
    np.testing.assert_allclose(one[1], two[1], rtol=1e-12, atol=1e-15)


def test_plot_of_model_against_calibrated_conductances(tmp_path):
    pytest.importorskip("matplotlib")
    from test_package import cli

    image = np.tile(_chain(12), (1, 1, 2))  # four pores in a row, periodic
    net = vesk.extract(image, periodic=True)
    flow = vesk.flow(vesk.stokes(image, axis="x", periodic=True, tol=1e-6), network=net)
    from vesk.plot import calibrated_conductances

    geo, calibrated = calibrated_conductances(net, flow)
    assert np.isfinite(calibrated).sum() == 4  # the four windows along x, each through its own image
    np.testing.assert_allclose(vesk.permeability(flow, axis="x", model="flow").k,
                               vesk.stokes(image, axis="x", periodic=True, tol=1e-6).k, rtol=1e-3)
    net.save(tmp_path / "net.npz")
    flow.save(tmp_path / "flow.npz")
    r = cli("plot", tmp_path / "net.npz", "-o", tmp_path / "g.png", "--calibrated", tmp_path / "flow.npz")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "g.png").stat().st_size > 0
    with pytest.raises(ValueError, match="pores are not the network"):
        calibrated_conductances(vesk.extract(_chain(12), periodic=True), flow)
    # a flow network made from the fields themselves carries no solve and no viscosity: taken as 1
    result = vesk.stokes(image, axis="x", periodic=True, tol=1e-6)
    bare = vesk.flow(vesk.sdf_from_image(image, periodic=True), result.u, result.v, result.w, result.p,
                     grad_p_zyx=result.mean_gradient_zyx)
    assert bare.viscosity is None and bare.stokes is None
    raw = vesk.extract(image, periodic=True, merge=None)
    taken = calibrated_conductances(raw, bare)[1]
    bare.viscosity = 1.0
    np.testing.assert_array_equal(taken, calibrated_conductances(raw, bare)[1])
    assert np.isfinite(taken).any()
