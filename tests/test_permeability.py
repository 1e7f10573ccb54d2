"""Permeability from the network: OpenPNM's solve on cut samples, periodic cells, units, geometry names."""
import warnings

import numpy as np
import pytest

import vesk
from conftest import smooth_volume
from vesk.permeability import cones_and_cylinders
from vesk.samples import sphere_packing_sdf

op = pytest.importorskip("openpnm")
warnings.filterwarnings("ignore", module="openpnm")


def cut_sample():
    return smooth_volume((40, 41, 42), seed=4, sigma=1.5, offset=-1.0) > 0


def sc_sdf(a=16, cells=3, r=7.0):
    """Periodic SDF of a simple-cubic packing of solid spheres (pores at the cube centres)."""
    n = a * cells
    g = np.arange(n, dtype=np.float64)
    d = np.abs(g[:, None] - np.arange(0, n, a)[None, :])
    d = np.minimum(d, n - d).min(axis=1)
    dz, dy, dx = np.meshgrid(d, d, d, indexing="ij")
    return (np.sqrt(dz ** 2 + dy ** 2 + dx ** 2) - r).astype(np.float32)


def openpnm_k(net, axis):
    """Absolute permeability by OpenPNM's StokesFlow with its cones-and-cylinders model (viscosity 1)."""
    from scipy.sparse.csgraph import connected_components

    name = "xyz"[axis]
    pn = op.io.network_from_porespy(net.to_openpnm())
    inlet, outlet = pn[f"pore.{name}min"], pn[f"pore.{name}max"]
    _, comp = connected_components(pn.create_adjacency_matrix(fmt="coo", triu=False), directed=False)
    spanning = np.intersect1d(comp[inlet], comp[outlet])
    op.topotools.trim(pn, pores=np.flatnonzero(~np.isin(comp, spanning)))
    pn.add_model("throat.hydraulic_size_factors", model=op.models.geometry.hydraulic_size_factors.cones_and_cylinders)
    water = op.phase.Phase(network=pn)
    water["pore.viscosity"] = 1.0
    water["throat.viscosity"] = 1.0
    water.add_model("throat.hydraulic_conductance", model=op.models.physics.hydraulic_conductance.generic_hydraulic)
    sf = op.algorithms.StokesFlow(network=pn, phase=water)
    sf.set_value_BC(pores=pn.pores(f"{name}min"), values=1.0)
    sf.set_value_BC(pores=pn.pores(f"{name}max"), values=0.0)
    sf.run()
    q = sf.rate(pores=pn.pores(f"{name}min"))[0]
    box = net.box_xyz
    return q * box[axis] / np.prod(np.delete(box, axis))


@pytest.mark.parametrize("merge", [True, None])
def test_cut_sample_equals_openpnm_stokesflow(merge):
    net = vesk.extract(cut_sample(), spacing_zyx=(2.0, 2.0, 2.0), merge=merge)
    result = vesk.permeability(net, model="cones_and_cylinders")
    assert np.isnan(result.k[0, 1]) and not result.periodic
    for axis in range(3):
        expected = openpnm_k(net, axis)
        assert result.k[axis, axis] == pytest.approx(expected, rel=1e-6)
        assert vesk.permeability(net, axis="xyz"[axis], model="cones_and_cylinders").k == pytest.approx(expected,
                                                                                                         rel=1e-12)


def test_simple_cubic_packing_is_isotropic():
    net = vesk.extract(sc_sdf())
    k = vesk.permeability(net).k
    assert k[0, 0] > 0
    np.testing.assert_allclose(np.diag(k), k[0, 0], rtol=1e-9)
    assert np.abs(k - np.diag(np.diag(k))).max() <= 1e-9 * k[0, 0]


# Models that read the throats' cross-sections see how the divide between two basins steps through the
# voxels; on a symmetric window (a tie of equal distances) the watershed's tie rules step it differently in a
# tiled volume, which moves A and P by a voxel face or two: a few 1e-3 of K at most.
MODEL_TOLERANCE = {"cones_and_cylinders": 1e-5, "constriction": 2e-3, "shape_factor": 5e-3}


@pytest.mark.parametrize("model", list(MODEL_TOLERANCE))
@pytest.mark.parametrize("sdf", [sc_sdf(), sphere_packing_sdf(36, radius=4.0, seed=1, porosity=0.45)],
                         ids=["simple cubic", "random packing"])
def test_tiling_gives_the_cells_permeability(sdf, model):
    cell = vesk.extract(sdf)
    assert not cell.conduits["pore_wraps"].any()  # every pore stays clear of its own image
    tiled = vesk.extract(np.tile(sdf, (2, 2, 2)))
    assert tiled.n_pores == 8 * cell.n_pores
    # pore centres are float32: positions twice as far from the origin round differently
    k = vesk.permeability(cell, model=model).k
    # (and break the cell's symmetry at the 1e-7 level: cross terms)
    np.testing.assert_allclose(vesk.permeability(tiled, model=model).k, k, rtol=MODEL_TOLERANCE[model],
                               atol=(1e-9 if model == "cones_and_cylinders" else 1e-6) * k[0, 0])


@pytest.mark.parametrize("model", list(MODEL_TOLERANCE))
@pytest.mark.parametrize("cells, wrapping", [(1, 1), (2, 0)])
def test_narrow_cells(cells, wrapping, model):
    # one cell wide: the pore meets its own image (a conduit to itself); two wide: neighbours meet twice
    wide = vesk.permeability(vesk.extract(sc_sdf(cells=3)), model=model).k
    net = vesk.extract(sc_sdf(cells=cells))
    assert int(np.count_nonzero(net.conduits["pore_wraps"])) == wrapping
    assert len(net.conduits["throat_conns"]) == 3 * cells ** 3  # one conduit per pore and axis either way
    result = vesk.permeability(net, model=model)
    # a pore one cell wide is cut from its own image by a divide the tie rules place differently: 1 %
    tolerance = 1e-12 if model == "cones_and_cylinders" else 1e-2
    np.testing.assert_allclose(result.k, wide, rtol=tolerance, atol=1e-12 * max(1.0, wide[0, 0]) if
                               model == "cones_and_cylinders" else 1e-6 * wide[0, 0])
    assert any("own periodic image" in note for note in result.notes) == bool(wrapping)


@pytest.mark.parametrize("radius", [4, 8, 12])
def test_capillary_is_hagen_poiseuille(radius):
    n, length = 2 * radius + 8, 32
    y, z = np.meshgrid(np.arange(n) - (n - 1) / 2, np.arange(n) - (n - 1) / 2, indexing="ij")
    tube = (y ** 2 + z ** 2) <= radius * radius
    net = vesk.extract(np.broadcast_to(tube[:, :, None], (n, n, length)).copy(), periodic=True)
    k = vesk.permeability(net, model="cones_and_cylinders").k
    area = float(n * n)
    # one pore meeting its own image along x: cones and cylinder of one diameter are Hagen-Poiseuille
    assert net.n_pores == 1 and net.conduits["throat_shift"].tolist() == [[1, 0, 0]]
    r = net.radius[0]
    assert k[0, 0] == pytest.approx(np.pi * r ** 4 / (8 * area), rel=1e-12)
    assert k[1, 1] == k[2, 2] == 0.0
    # The inscribed radius is measured between voxel centres: it falls short of the tube's by less than one
    # voxel, so K = pi R^4 / (8 A) is underestimated by at most 1 - (1 - 1/R)^4 (34 % at R = 4, 8 % at R = 12
    # would need a radius exact to a quarter voxel; the sampled error is reported, the bound asserted).
    error = k[0, 0] / (np.pi * radius ** 4 / (8 * area)) - 1
    assert radius - 1 < r <= radius
    assert -(1 - (1 - 1 / radius) ** 4) <= error <= 0


def dense_periodic(net, conns, vec, g):
    """The periodic solve written out densely: K[:, k] from a unit gradient along k."""
    n = net.n_pores
    keep = np.isfinite(g) & (g != 0)
    conns, vec, g = conns[keep], vec[keep], g[keep]
    k = np.zeros((3, 3))
    for axis in range(3):
        lap, rhs = np.zeros((n, n)), np.zeros(n)
        for (a, b), d, gg in zip(conns, vec, g):
            if a != b:
                lap[a, a] += gg
                lap[b, b] += gg
                lap[a, b] -= gg
                lap[b, a] -= gg
                rhs[a] -= gg * d[axis]
                rhs[b] += gg * d[axis]
        p = np.linalg.lstsq(lap, rhs, rcond=None)[0]
        q = g * (p[conns[:, 0]] - p[conns[:, 1]] + vec[:, axis])
        k[:, axis] = (q[:, None] * vec).sum(axis=0) / np.prod(net.box_xyz)
    return k


def test_periodic_solve_matches_a_dense_rendering():
    net = vesk.extract(sphere_packing_sdf(30, radius=3.5, seed=3, porosity=0.4))
    c = net.conduits
    conns = c["throat_conns"].astype(np.int64) - 1
    vec = net.coords[conns[:, 1]] - net.coords[conns[:, 0]] + c["throat_shift"] * net.box_xyz
    g = cones_and_cylinders(2 * net.radius[conns[:, 0]], 2 * c["throat_radius"], 2 * net.radius[conns[:, 1]],
                            np.linalg.norm(vec, axis=1))
    np.testing.assert_allclose(vesk.permeability(net, model="cones_and_cylinders").k,
                               dense_periodic(net, conns, vec, g), rtol=1e-8,
                               atol=1e-12)


def test_flow_calibrated_model():
    from test_flow import curl_field

    sdf = sphere_packing_sdf(24, radius=3.0, seed=5, porosity=0.45)
    u, v, w = curl_field(sdf.shape, [1, 1, 1], seed=1)
    p = np.random.default_rng(1).standard_normal(sdf.shape)
    net = vesk.flow(sdf, u, v, w, p, grad_p_zyx=(0.0, 0.0, 1.0))
    result = vesk.permeability(net, model="flow")
    g = net.throat_data["hydraulic_conductance"]
    # calibrated conductances are kept whatever their sign; those of flows or pressure drops at round-off
    # level relative to the largest are not
    q, dp = np.abs(net.throat_data["flow"]), np.abs(net.throat_data["pressure_drop"])
    usable = np.isfinite(g) & (g != 0) & (q > 1e-9 * q.max()) & (dp > 1e-7 * dp.max())
    assert result.excluded_throats == int((~usable).sum())
    kept = np.where(usable, g, 0.0)
    np.testing.assert_allclose(result.k, dense_periodic(net, net.throats, net.throat_vectors(), kept), rtol=1e-8,
                               atol=1e-12)
    with pytest.raises(ValueError, match="flow data"):
        vesk.permeability(vesk.extract(sdf), model="flow")


def test_the_network_is_the_same_in_every_length_unit():
    image = cut_sample()
    nets = {unit: vesk.extract(image, spacing_zyx=(s,) * 3, origin_zyx=(0, 0, 0))
            for unit, s in (("voxel", 1.0), ("um", 5.345), ("m", 5.345e-6))}
    base = nets["voxel"]
    for unit, s in (("um", 5.345), ("m", 5.345e-6)):
        net = nets[unit]
        np.testing.assert_array_equal(net.labels, base.labels)
        np.testing.assert_array_equal(net.throats, base.throats)
        np.testing.assert_allclose(net.coords, base.coords * s, rtol=1e-12)
        np.testing.assert_allclose(net.radius, base.radius * s, rtol=1e-12)
        np.testing.assert_allclose(net.throat_data["area"], base.throat_data["area"] * s * s, rtol=1e-12)
        np.testing.assert_allclose(net.pore_data["volume"], base.pore_data["volume"] * s ** 3, rtol=1e-12)
    k_um = vesk.permeability(nets["um"], axis="x", length_unit="um")
    k_m = vesk.permeability(nets["m"], axis="x", length_unit="m")
    assert k_um.millidarcy == pytest.approx(k_m.millidarcy, rel=1e-9)
    assert k_um.k == pytest.approx(vesk.permeability(base, axis="x").k * 5.345 ** 2, rel=1e-9)
    # 1 um^2 is 1.01325 D
    assert k_um.millidarcy == pytest.approx(k_um.k * 1e-12 / 9.869233e-13 * 1e3, rel=1e-12)


def test_face_labels_and_openpnm_names():
    image = cut_sample()
    net = vesk.extract(image, spacing_zyx=(1.5, 1.0, 2.0))
    d = net.to_openpnm()
    for axis, name in ((2, "x"), (1, "y"), (0, "z")):
        for end, side in ((0, "min"), (image.shape[axis] - 1, "max")):
            face = np.take(net.labels, end, axis=axis)
            expected = np.zeros(net.n_pores, bool)
            expected[np.unique(face[face > 0]) - 1] = True
            np.testing.assert_array_equal(d[f"pore.{name}{side}"], expected)
    for key in ("pore.inscribed_diameter", "pore.equivalent_diameter", "pore.volume", "pore.region_volume",
                "pore.global_peak", "throat.inscribed_diameter", "throat.equivalent_diameter",
                "throat.cross_sectional_area", "throat.total_length", "throat.direct_length", "throat.global_peak",
                "throat.spacing", "throat.periodic"):
        assert len(d[key]) == (net.n_pores if key.startswith("pore.") else net.n_throats), key
    np.testing.assert_allclose(d["pore.equivalent_diameter"] ** 3 * np.pi / 6, d["pore.volume"])
    assert (d["throat.total_length"] >= d["throat.direct_length"] - 1e-9).all()
    assert not d["throat.periodic"].any()


def test_periodic_export_measures_through_the_wrap():
    net = vesk.extract(sc_sdf(cells=2))
    d = net.to_openpnm()
    assert d["throat.periodic"].sum() > 0 and "pore.xmin" not in d
    np.testing.assert_allclose(d["throat.spacing"], 16.0)  # neighbours one lattice step apart, wrap or not
    pn = op.io.network_from_porespy(d)
    pn.add_model("throat.hydraulic_size_factors", model=op.models.geometry.hydraulic_size_factors.cones_and_cylinders)
    sf = pn["throat.hydraulic_size_factors"]
    g = 1 / (1 / sf[:, 0] + 1 / sf[:, 1] + 1 / sf[:, 2])
    a, b = net.throats.T
    np.testing.assert_allclose(g, cones_and_cylinders(2 * net.radius[a], 2 * net.throat_data["radius"],
                                                      2 * net.radius[b], d["throat.spacing"]), rtol=1e-12)


ERRORS = [
    (dict(model="pipes"), ValueError, "model must be one of"),
    (dict(axis="w"), ValueError, "axis must be"),
    (dict(axis=True), ValueError, "axis must be"),  # a bool and a float once read as y
    (dict(axis=1.0), ValueError, "axis must be"),
    (dict(length_unit="inch"), ValueError, "length_unit must be one of"),
    (dict(boundary="walls"), ValueError, "boundary must be"),
]


@pytest.mark.parametrize("kw, error, message", ERRORS)
def test_argument_errors(kw, error, message):
    net = vesk.extract(sc_sdf(cells=2))
    with pytest.raises(error, match=message):
        vesk.permeability(net, **kw)


def test_a_boundary_that_is_not_used_says_so():
    net = vesk.extract(sc_sdf(cells=2))  # a periodic cell
    assert any("boundary='faces' is not used: a periodic cell has no faces" in n
               for n in vesk.permeability(net, boundary="faces").notes)
    assert not any("boundary" in n for n in vesk.permeability(net).notes)


def test_a_pore_spanning_a_cut_sample():
    # Pressures at the face pores' centres (cones_and_cylinders, as OpenPNM's recipe): no resistance at all.
    # The other models join the pore to each face through its area there, a circular duct from the face to
    # the centre: the two in series are one duct of the sample's length.
    tube = np.zeros((9, 9, 20), bool)
    tube[2:7, 2:7, :] = True
    net = vesk.extract(tube)
    assert net.n_pores == 1
    np.testing.assert_allclose(net.pore_data["face_area"], [[25, 25, 0, 0, 0, 0]])
    result = vesk.permeability(net, model="cones_and_cylinders")
    assert result.k[0, 0] == np.inf and any("touches both x faces" in note for note in result.notes)
    assert vesk.permeability(net, axis="x", model="cones_and_cylinders").k == np.inf
    k_circle = 0.5 / (4 * np.pi)  # Patzek and Silin's k G of a circle
    expected = k_circle * 25.0 ** 2 / 20.0 * 20.0 / 81.0  # g L / A
    for model in ("orifice", "constriction", "shape_factor"):
        assert vesk.permeability(net, axis="x", model=model).k == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("radius, side, length", [(4.5, 13, 24), (6.5, 17, 30)])
def test_a_tube_spanning_a_cut_sample_against_stokes(radius, side, length):
    # One pore from face to face: all of its resistance is in the two face conduits. Against the Stokes
    # solution of the same voxels: within 3 % (the voxel disc's area against its Poiseuille flow).
    z, y = np.meshgrid(*[np.arange(side) - (side - 1) / 2] * 2, indexing="ij")
    tube = np.repeat((z * z + y * y <= radius * radius)[:, :, None], length, axis=2)
    net = vesk.extract(tube)
    assert net.n_pores == 1
    stokes = vesk.stokes(tube, axis="x", tol=1e-6, progress=False).k
    assert vesk.permeability(net, axis="x").k == pytest.approx(stokes, rel=0.03)


def test_face_areas_of_a_cut_sample():
    # each pore's voxels in each face layer times the voxel face area, against a count by hand
    image = smooth_volume((14, 15, 16), seed=3, offset=0.3) > 0
    spacing = (1.5, 2.0, 0.5)
    net = vesk.extract(image, spacing_zyx=spacing)
    labels = net.labels
    expected = np.zeros((net.n_pores, 6))
    for column, (axis, index) in enumerate([(2, 0), (2, -1), (1, 0), (1, -1), (0, 0), (0, -1)]):
        layer = np.take(labels, index, axis=axis)
        face = np.prod([spacing[a] for a in range(3) if a != axis])
        for label in layer[layer > 0]:
            expected[label - 1, column] += face
    np.testing.assert_allclose(net.pore_data["face_area"], expected)
    for column, name in enumerate(("xmin", "xmax", "ymin", "ymax", "zmin", "zmax")):
        np.testing.assert_array_equal(net.pore_labels[name], expected[:, column] > 0)


def bead_chain(shape, with_blob):
    """Beads along x joined by necks, spanning the sample; optionally a blob touching only the x = 0 face."""
    z, y, x = np.meshgrid(*[np.arange(n, dtype=float) for n in shape], indexing="ij")
    image = np.zeros(shape, bool)
    for cx in range(4, shape[2], 10):
        image |= (x - cx) ** 2 + (y - 8) ** 2 + (z - 8) ** 2 <= 16
    image |= ((y - 8) ** 2 + (z - 8) ** 2 <= 2.5) & (x < shape[2])
    if with_blob:
        image |= (x ** 2 + (y - 22) ** 2 + (z - 22) ** 2 <= 20)
    return image


def test_clusters_that_miss_a_face_carry_no_flow():
    plain = vesk.extract(bead_chain((30, 30, 44), False))
    blob = vesk.extract(bead_chain((30, 30, 44), True))
    assert blob.n_pores > plain.n_pores and blob.pore_labels["xmin"].sum() > plain.pore_labels["xmin"].sum()
    result = vesk.permeability(blob, axis="x", model="cones_and_cylinders")
    assert result.k == pytest.approx(vesk.permeability(plain, axis="x", model="cones_and_cylinders").k, rel=1e-12)
    assert result.k == pytest.approx(openpnm_k(blob, 0), rel=1e-6)
    assert any("reach both x faces" in note for note in result.notes)


@pytest.mark.parametrize("ext", [".npz", ".json"])
@pytest.mark.parametrize("periodic", [False, True])
def test_saved_networks_give_the_same_permeability(tmp_path, ext, periodic):
    net = vesk.extract(sc_sdf(cells=2)) if periodic else vesk.extract(cut_sample(), spacing_zyx=(2, 2, 2),
                                                                      origin_zyx=(1, 2, 3))
    back = vesk.load(net.save(tmp_path / f"net{ext}"))
    assert back.periodic == net.periodic and back.origin_zyx == net.origin_zyx and back.shape == net.shape
    assert back.merge_info == net.merge_info
    np.testing.assert_array_equal(back.throats, net.throats)
    for name, values in net.throat_data.items():
        np.testing.assert_array_equal(back.throat_data[name], values, err_msg=name)
    np.testing.assert_allclose(vesk.permeability(back, length_unit="um").k,
                               vesk.permeability(net, length_unit="um").k, rtol=1e-12)


@pytest.mark.parametrize("periodic", [False, True])
def test_permeability_is_reproducible_bit_for_bit(periodic):
    """Two solves of one network agree in every digit, whatever the state of NumPy's global generator
    (the optional multigrid solver must not draw from it)."""
    net = vesk.extract(sc_sdf(cells=2)) if periodic else vesk.extract(cut_sample())
    results = []
    for seed in (1, 2, 3):
        np.random.seed(seed)
        results.append(vesk.permeability(net).k)
    for k in results[1:]:
        np.testing.assert_array_equal(k, results[0])


def test_cli_permeability(tmp_path):
    from test_package import cli

    net = vesk.extract(cut_sample(), spacing_zyx=(2, 2, 2))
    net.save(tmp_path / "net.npz")
    expected = vesk.permeability(net, axis="y", length_unit="um")
    for unit in ("um", "microns"):  # the unit names extract takes
        r = cli("permeability", tmp_path / "net.npz", "--axis", "y", "--length-unit", unit)
        assert r.returncode == 0, r.stderr
        assert f"k  {expected.k:.6g} um^2 = {expected.millidarcy:.6g} mD" in r.stdout
    np.save(tmp_path / "im.npy", cut_sample())
    r = cli("extract", tmp_path / "im.npy", "--spacing", 2, 2, 2, "--permeability", "--quiet")
    assert r.returncode == 0 and "kx" in r.stdout and "kz" in r.stdout
    for args, fragment in [(("permeability", tmp_path / "im.npy"), "expected a network file"),
                           (("permeability", tmp_path / "missing.npz"), "missing.npz: no such file"),
                           (("permeability", tmp_path / "net.npz", "--model", "flow"), "needs a network with flow")]:
        r = cli(*args)
        assert r.returncode == 2 and fragment in r.stderr and "Traceback" not in r.stderr


def test_a_cut_network_from_before_face_areas_holds_the_pressures_at_the_face_pores(tmp_path):
    net = vesk.extract(bead_chain((17, 17, 44), with_blob=False))
    with np.load(net.save(tmp_path / "net.npz")) as f:
        old = {k: f[k] for k in f.files if not k.endswith("__face_area")}
    old["param__pore_data"] = np.array([n for n in old["param__pore_data"] if n != "face_area"], dtype=str)
    np.savez(tmp_path / "old.npz", **old)
    was = vesk.load(tmp_path / "old.npz")
    assert "face_area" not in was.pore_data
    result = vesk.permeability(was, axis="x")
    assert result.k == pytest.approx(vesk.permeability(net, axis="x", boundary="pore_centres").k, rel=1e-12)
    assert any("no pore.face_area" in note for note in result.notes)
    # the face conduits add resistance: the pressures at the face pores' centres overstate K
    assert vesk.permeability(net, axis="x").k < result.k


def test_face_conduits_reach_the_faces_of_the_voxels():
    # the origin is the first voxel's centre: each face lies half a voxel beyond the outer centres
    spacing, origin = (1.5, 2.0, 0.5), (3.0, -7.0, 11.0)
    net = vesk.extract(bead_chain((17, 17, 44), with_blob=True), spacing_zyx=spacing, origin_zyx=origin)
    from vesk.permeability import boundary_conductance

    low = np.array(origin[::-1]) - 0.5 * np.array(spacing[::-1])
    high = low + np.array(net.shape[::-1]) * np.array(spacing[::-1])
    for k in range(3):
        gin, gout = boundary_conductance(net, k)
        for g, column, d in ((gin, 2 * k, net.coords[:, k] - low[k]), (gout, 2 * k + 1, high[k] - net.coords[:, k])):
            area = net.pore_data["face_area"][:, column]
            d = np.maximum(d, 0.5 * spacing[::-1][k])
            expected = np.where(area > 0, 0.5 / (4 * np.pi) * area ** 2 / d, 0.0)
            np.testing.assert_allclose(g, expected, rtol=1e-12)


@pytest.mark.parametrize("edit, message", [
    (lambda a: -a, "finite areas >= 0"),
    (lambda a: np.full_like(a, np.nan), "finite areas >= 0"),
    (lambda a: a[:, :5], r"shape \(\d+, 6\)"),
    (lambda a: a.T.copy(), r"shape \(\d+, 6\)"),
])
def test_bad_face_areas_are_refused(tmp_path, edit, message):
    net = vesk.extract(bead_chain((17, 17, 44), with_blob=False))
    net.pore_data["face_area"] = edit(net.pore_data["face_area"])
    with pytest.raises(ValueError, match=message):
        vesk.permeability(net, axis="x")
    if net.pore_data["face_area"].shape[0] == net.n_pores:  # a file with it does not load
        with pytest.raises(ValueError, match="pore.face_area"):
            vesk.load(net.save(tmp_path / "bad.npz"))


@pytest.mark.parametrize("bubbles, note", [
    ([(14, 14, 15, 4)], "x: 1 pore lies in a cluster that does not reach both x faces and was left out"),
    ([(14, 14, 15, 4), (14, 14, 5, 3)], "x: 2 pores lie in clusters that do not reach both x faces and were left out"),
])
def test_pores_left_out_are_counted_in_words(bubbles, note):
    """A channel along x with isolated bubbles beside it: the note counts the bubbles' pores."""
    z, y, x = np.mgrid[:20, :20, :30]
    im = (z - 6) ** 2 + (y - 6) ** 2 < 9
    for cz, cy, cx, r in bubbles:
        im |= (z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2 < r * r
    assert vesk.permeability(vesk.extract(im), axis="x").notes == [note]
