"""The vesk package: SDFs from images, the Network object and its exports, flow, the command line."""
import json
import re
import subprocess
import sys

import numpy as np
import pytest

import _vesk
import vesk
from conftest import smooth_volume
from test_flow import curl_field
from test_vti import vti_bytes


def ball_image(shape=(21, 22, 23), centre=(10, 11, 12), r=6.5):
    z, y, x = np.indices(shape)
    return (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2 <= r * r


# --- signed distance fields ---------------------------------------------------------------------

def test_single_sphere_sdf_matches_analytic_distances():
    pore = ball_image()
    sdf = vesk.sdf_from_image(pore)
    assert sdf.dtype == np.float32 and sdf.shape == pore.shape
    assert (sdf[pore] > 0).all() and (sdf[~pore] < 0).all()
    # inside a voxelised ball the distance to the nearest solid voxel follows r - |x - c| within a voxel
    z, y, x = np.indices(pore.shape)
    rho = np.sqrt((z - 10) ** 2 + (y - 11) ** 2 + (x - 12) ** 2)
    inside = pore & (rho < 5)
    assert np.abs(sdf[inside] - (6.5 - rho[inside])).max() < 1.0
    # exact at the centre: the nearest solid voxel centre, found by brute force
    solid = np.argwhere(~pore)
    assert sdf[10, 11, 12] == pytest.approx(np.sqrt(((solid - (10, 11, 12)) ** 2).sum(1).min()), rel=1e-6)
    outside = ~pore & (rho > 8)
    assert np.abs(-sdf[outside] - (rho[outside] - 6.5)).max() < 1.0


def test_anisotropic_spacing_and_units():
    pore = np.zeros((5, 6, 40), bool)
    pore[:, :, 10:30] = True                                       # a slab along x
    iso = vesk.sdf_from_image(pore, (1, 1, 1))
    aniso = vesk.sdf_from_image(pore, (3.0, 3.0, 0.5))
    np.testing.assert_allclose(aniso[2, 3, 10:30], 0.5 * iso[2, 3, 10:30])
    assert aniso[2, 3, 20] == pytest.approx(0.5 * 10)


def test_periodic_distances():
    pore = np.ones((8, 8, 30), bool)
    pore[:, :, 0] = False                                          # one solid wall at x = 0
    open_ = vesk.sdf_from_image(pore)
    periodic = vesk.sdf_from_image(pore, periodic=True)
    assert open_[0, 0, 29] == 29 and periodic[0, 0, 29] == 1       # the wall is next door across the wrap
    np.testing.assert_array_equal(periodic[0, 0, 1:16], np.arange(1, 16))
    np.testing.assert_array_equal(periodic, np.roll(vesk.sdf_from_image(np.roll(pore, 7, 2), periodic=True), -7, 2))


@pytest.mark.parametrize("image, kw, fragment", [
    (np.ones((4, 4), bool), {}, "3-D"),
    (np.ones((4, 4, 4), bool), {}, "both phases"),
    (np.zeros((4, 4, 4), np.uint8), {}, "both phases"),
    (np.arange(64).reshape(4, 4, 4) % 3, {}, "only 0 (solid) and 1 (pore)"),
    (ball_image(), dict(spacing_zyx=(1, 0, 1)), "positive"),
    (ball_image(), dict(spacing_zyx=(1, 1)), "three"),
])
def test_sdf_from_image_errors(image, kw, fragment):
    with pytest.raises(ValueError) as err:
        vesk.sdf_from_image(image, **kw)
    assert fragment in str(err.value)


# --- Network -------------------------------------------------------------------------------------

SDF = smooth_volume((16, 17, 18), seed=11, offset=1.0)


def test_network_pores_are_indexed_by_label():
    net = vesk.extract(SDF, spacing_zyx=(0.5, 0.6, 0.7), origin_zyx=(1, 2, 3), merge=None)
    u = np.zeros(SDF.shape)
    ref = _vesk.extract_network_flow(SDF, [1, 2, 3], [0.5, 0.6, 0.7], u, u, u, u)
    # vesk adds the origin in float64 to centres the core computed relative to the grid
    np.testing.assert_allclose(net.coords, [(p.x, p.y, p.z) for p in ref["pores"]], rtol=2 * 2.0 ** -24)
    np.testing.assert_array_equal(net.radius, [p.radius for p in ref["pores"]])
    conn = _vesk.extract_topology(net.labels)
    both = (conn[:, 0] > 0) & (conn[:, 1] > 0)
    np.testing.assert_array_equal(net.throats, conn[both] - 1)
    assert len(net.solid_contacts) == (~both).sum()


def test_image_input_equals_its_sdf():
    image = SDF > 0
    a = vesk.extract(image.astype(np.uint8), spacing_zyx=(2, 2, 2), periodic=True)
    b = vesk.extract(vesk.sdf_from_image(image, (2, 2, 2), periodic=True), spacing_zyx=(2, 2, 2))
    np.testing.assert_array_equal(a.labels, b.labels)
    np.testing.assert_array_equal(a.radius, b.radius)
    assert "sdf" in a.timings and "extract" in a.timings


def test_summary():
    net = vesk.extract(SDF)
    info = net.summary(as_dict=True)
    assert info["pores"] == net.n_pores == net.labels.max()
    assert info["throats"] == net.n_throats
    assert info["porosity"] == pytest.approx((SDF > 0).mean())
    assert info["mean coordination"] == pytest.approx(2 * net.n_throats / net.n_pores)
    assert "mean coordination" in net.summary()


def test_openpnm_accepts_the_dict():
    op = pytest.importorskip("openpnm")
    net = vesk.extract(SDF)
    d = net.to_openpnm()
    assert d["pore.coords"].shape == (net.n_pores, 3) and d["throat.conns"].shape == (net.n_throats, 2)
    pn = op.io.network_from_porespy(d)
    assert pn.Np == net.n_pores and pn.Nt == net.n_throats
    health = op.utils.check_network_health(pn) if hasattr(op.utils, "check_network_health") else \
        op.topotools.check_network_health(pn)
    assert not health["headless_throats"] and not health["duplicate_throats"] and not health["looped_throats"]


def test_networkx_graph():
    nx = pytest.importorskip("networkx")
    net = vesk.extract(SDF)
    g = net.to_networkx()
    assert g.number_of_nodes() == net.n_pores and g.number_of_edges() == net.n_throats
    assert g.nodes[0]["label"] == 1 and g.nodes[0]["radius"] == net.radius[0]
    assert isinstance(g, nx.Graph)


def test_save_and_read_back(tmp_path):
    meshio = pytest.importorskip("meshio")
    net = vesk.extract(SDF, merge=None)
    net.save(tmp_path / "n.npz")
    with np.load(tmp_path / "n.npz") as d:
        np.testing.assert_array_equal(d["throat__conns"], net.throats)
        np.testing.assert_array_equal(d["labels"], net.labels)
    data = json.loads(net.save(tmp_path / "n.json").read_text())
    assert len(data["pore.coords"]) == net.n_pores and data["summary"]["pores"] == net.n_pores
    net.save(tmp_path / "n.vtu")
    mesh = meshio.read(tmp_path / "n.vtu")
    n, m = net.n_pores, net.n_throats
    # pores first; a throat across the periodic wrap is drawn in two halves to the box faces, the second
    # halves after all throats, and "pores" names each throat cell's two pores
    np.testing.assert_allclose(mesh.points[:n], net.coords)
    crossing = net.throat_shift().any(axis=1)
    assert crossing.any() and len(mesh.points) == n + 2 * crossing.sum()
    lines = mesh.cells_dict["line"]
    np.testing.assert_array_equal(lines[:m][~crossing], net.throats[~crossing])
    np.testing.assert_array_equal(lines[:m][crossing, 0], net.throats[crossing, 0])
    np.testing.assert_array_equal(lines[m:, 0], net.throats[crossing, 1])
    pores = np.concatenate([c for c in mesh.cell_data["pores"]])
    np.testing.assert_array_equal(pores[n:n + m], net.throats)
    np.testing.assert_allclose(mesh.point_data["radius"][:n], net.radius)
    assert vesk.load(tmp_path / "n.vtu").n_throats == m
    with pytest.raises(ValueError, match="unknown network file type"):
        net.save(tmp_path / "n.txt")


def test_vtp_with_flow_data_read_back_with_vtk(tmp_path):
    vtk = pytest.importorskip("vtk")
    from vtk.util import numpy_support as ns

    u, v, w = curl_field(SDF.shape, [1, 1, 1], seed=1)
    net = vesk.flow(SDF, u, v, w, np.random.default_rng(1).standard_normal(SDF.shape), grad_p_zyx=(0, 0, 1.0))
    net.save(tmp_path / "f.vtp")
    reader = vtk.vtkXMLPolyDataReader()
    reader.SetFileName(str(tmp_path / "f.vtp"))
    reader.Update()
    poly = reader.GetOutput()
    halves = int(net.throat_shift().any(axis=1).sum())
    assert poly.GetNumberOfPoints() == net.n_pores + 2 * halves
    assert poly.GetNumberOfLines() == net.n_throats + halves
    flow = ns.vtk_to_numpy(poly.GetCellData().GetArray("flow"))[net.n_pores:net.n_pores + net.n_throats]
    np.testing.assert_allclose(flow, net.throat_data["flow"])


@pytest.mark.filterwarnings("ignore:the fields carry a mean flow")  # synthetic fields, not a solve
def test_flow_adds_conductance():
    u, v, w = curl_field(SDF.shape, [1, 1, 1], seed=2)
    p = np.random.default_rng(2).standard_normal(SDF.shape)
    net = vesk.flow(SDF, u, v, w, p)
    r = _vesk.extract_network_flow(SDF, [0, 0, 0], [1, 1, 1], u, v, w, p)
    np.testing.assert_array_equal(net.throats, r["throats"] - 1)
    g = net.throat_data["hydraulic_conductance"]
    dp = r["throat_dp"]
    np.testing.assert_allclose(g[dp != 0], r["throat_flow"][dp != 0] / dp[dp != 0])
    assert np.isnan(g[dp == 0]).all()
    again = vesk.flow(vesk.extract(SDF), u, v, w, p, sdf=SDF)
    np.testing.assert_array_equal(again.throat_data["flow"], net.throat_data["flow"])
    with pytest.raises(ValueError, match="sdf="):
        vesk.flow(vesk.extract(SDF), u, v, w, p)


# --- command line --------------------------------------------------------------------------------

def cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "vesk", *map(str, args)], capture_output=True, text=True, cwd=cwd,
                          timeout=600)


def test_cli_on_every_input_format(tmp_path):
    image = (SDF > 0).astype(np.uint8)
    np.save(tmp_path / "im.npy", image)
    np.savez(tmp_path / "im.npz", im=image.astype(bool))
    image.tofile(tmp_path / "im.raw")
    (tmp_path / "sdf.vti").write_bytes(vti_bytes(vesk.sdf_from_image(image, (2, 2, 2)), spacing=(2, 2, 2)))
    ref_image = vesk.extract(image, spacing_zyx=(2, 2, 2))
    ref_sdf = vesk.extract(vesk.sdf_from_image(image, (2, 2, 2)), spacing_zyx=(2, 2, 2))
    runs = [
        ("im.npy", "--spacing", 2, 2, 2),
        ("im.npz", "--spacing", 2, 2, 2),
        ("im.raw", "--shape", *image.shape, "--dtype", "uint8", "--spacing", 2, 2, 2),
        ("sdf.vti",),
    ]
    for args in runs:
        ref = ref_sdf if args[0].endswith(".vti") else ref_image
        out = tmp_path / (args[0] + ".npz")
        r = cli("extract", tmp_path / args[0], *args[1:], "-o", out, "--quiet")
        assert r.returncode == 0, r.stderr
        assert re.search(rf"^pores +{ref.n_pores}$", r.stdout, re.M)
        with np.load(out) as d:
            np.testing.assert_array_equal(d["labels"], ref.labels)
        # nothing on stderr but the high-porosity hint (this sample's pore space is 0.63 of it)
        assert all(line.startswith("vesk: warning: porosity 0.63") for line in r.stderr.splitlines()), r.stderr


def test_cli_progress_and_plot(tmp_path):
    big = np.zeros((70, 70, 70), np.uint8)
    big[::7, :, :] = 1
    big[:, ::9, :] = 1
    np.save(tmp_path / "big.npy", big)
    r = cli("extract", tmp_path / "big.npy", "-o", tmp_path / "big.npz")
    assert r.returncode == 0, r.stderr
    assert "[vesk" in r.stderr and "time extract (s)" in r.stdout
    r = cli("plot", tmp_path / "big.npz", "-o", tmp_path / "fig.png")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "fig.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("args, code, fragment", [
    (("extract", "missing.npy"), 2, "no such input file"),
    (("extract", "im.txt"), 2, "unsupported input type"),
    (("extract", "im.raw"), 2, "needs --shape Z Y X and --dtype"),
    (("extract", "im.raw", "--shape", 3, 3, 3, "--dtype", "uint8"), 2, "bytes"),
    (("extract", "flat.npy"), 2, "3-D"),
    (("extract", "one_phase.npy"), 2, "both phases"),
    (("extract", "nan.npy"), 1, "sdf contains non-finite values"),
    (("extract", "im.npy", "--spacing", 1, 0, 1), 2, "positive"),
    (("extract",), 2, "usage"),
    (("extract", "im.npy", "--merge-ratio", 1.5), 2, "--merge-ratio: saddle_ratio must lie in (0, 1]"),
    (("extract", "im.npy", "--merge-ratio", 0.5, "--no-merge"), 2, "not allowed with argument"),
    (("extract", "im.npy", "--min-pore-volume", -2), 2, "min_pore_volume must be"),
    (("plot", "im.npy", "-o", "x.png"), 2, "network file"),
])
def test_cli_errors_are_one_line(tmp_path, args, code, fragment):
    image = (SDF > 0).astype(np.uint8)
    np.save(tmp_path / "im.npy", image)
    (tmp_path / "im.txt").write_text("x")
    image.tofile(tmp_path / "im.raw")
    np.save(tmp_path / "flat.npy", image[0])
    np.save(tmp_path / "one_phase.npy", np.ones((4, 4, 4), np.uint8))
    bad = SDF.copy()
    bad[0, 0, 0] = np.nan
    np.save(tmp_path / "nan.npy", bad)
    r = cli(*args, cwd=tmp_path)
    assert r.returncode == code
    assert fragment in r.stderr
    assert "Traceback" not in r.stderr


@pytest.mark.parametrize("flags, kw", [
    ((), {}),
    (("--no-merge",), dict(merge=None)),
    (("--merge-ratio", 0.6), dict(merge=vesk.MergeRule(saddle_ratio=0.6))),
    (("--drop-isolated", "--min-pore-volume", 20), dict(drop_isolated=True, min_pore_volume=20.0)),
])
def test_cli_merge_options(tmp_path, flags, kw):
    image = (smooth_volume((20, 21, 22), seed=17, offset=-0.3) > 0).astype(np.uint8)
    np.save(tmp_path / "im.npy", image)
    r = cli("extract", tmp_path / "im.npy", *flags, "-o", tmp_path / "net.npz", "--quiet")
    assert r.returncode == 0, r.stderr
    ref = vesk.extract(image, **kw)
    assert re.search(rf"^pores +{ref.n_pores}$", r.stdout, re.M)
    for key, value in ref.merge_info.items():
        assert re.search(rf"^{key} +{value}$", r.stdout, re.M), key
    with np.load(tmp_path / "net.npz") as d:
        np.testing.assert_array_equal(d["labels"], ref.labels)


def test_console_script_and_demo(tmp_path):
    exe = pathlib_bin("vesk")
    r = subprocess.run([exe, "demo", "--size", "48", "-o", str(tmp_path / "d")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "mean coordination" in r.stdout
    for name in ("demo_network.npz", "demo_network.vtu", "demo_network.png"):
        assert (tmp_path / "d" / name).stat().st_size > 0


def pathlib_bin(name):
    import pathlib

    return str(pathlib.Path(sys.executable).with_name(name))


def test_cut_samples_do_not_connect_across_their_faces():
    # two pores in a tube along x; the tube touches both x faces
    image = np.zeros((9, 9, 40), np.uint8)
    image[2:7, 2:7, :] = 1
    image[:, :, 19:21] = 0                     # a wall in the middle: the halves meet only across the faces
    cut = vesk.extract(image, merge=None)
    wrapped = vesk.extract(image, periodic=True, merge=None)
    assert cut.n_pores == wrapped.n_pores == 2
    assert cut.n_throats == 0 and wrapped.n_throats == 1
    assert cut.labels.shape == image.shape
    assert set(np.unique(cut.labels[image == 1])) == {1, 2}


def test_scipy_and_core_distances_agree():
    from scipy.ndimage import distance_transform_edt

    image = smooth_volume((12, 13, 14), seed=8) > 0
    ours = vesk.sdf_from_image(image, (0.5, 1.0, 2.0))
    scipy = distance_transform_edt(image, sampling=(0.5, 1.0, 2.0)) - distance_transform_edt(~image, sampling=(0.5, 1.0, 2.0))
    np.testing.assert_allclose(ours, scipy.astype(np.float32), rtol=1e-6)


def test_every_pore_of_a_cut_sample_is_matched_to_its_basin():
    # basins touching the low faces see the solid layer, not the far side, around their peaks
    image = (smooth_volume((20, 21, 22), seed=12, offset=0.5) > 0).astype(np.uint8)
    net = vesk.extract(image)
    assert (net.radius > 0).all()
    for k in range(net.n_pores):
        z, y, x = (int(round(c)) for c in net.coords[k][::-1])
        z, y, x = min(max(z, 0), 19), min(max(y, 0), 20), min(max(x, 0), 21)
        assert net.labels[z, y, x] == k + 1 or np.abs(net.coords[k][::-1] - (z, y, x)).max() > 0.4


def test_equal_peaks_two_cells_apart_keep_their_own_basins():
    # two peaks of height 3 at x=2 and x=4 with a plane of 2.99 between them pulling both centres past
    # the middle: each centre rounds to x=3, next to both peaks
    sdf = np.full((5, 5, 7), -1.0, np.float32)
    sdf[1:4, 1:4, 3] = 2.99
    sdf[2, 2, 2] = sdf[2, 2, 4] = 3.0
    net = vesk.extract(sdf, merge=None)
    assert net.n_pores == 2 and (net.radius == 3).all()
    # the plane walks to the higher-index peak (x=4), whose basin holds the lowest voxel: label 1
    assert net.labels[2, 2, 4] == 1 and net.labels[2, 2, 2] == 2
    assert 3.0 < net.coords[0][0] < 3.5 and 2.5 < net.coords[1][0] < 3.0


@pytest.mark.parametrize("spacing, periodic", [((1, 1, 1), False), ((1, 1, 1), True), ((0.7, 1.05, 2.0), False),
                                               ((1.5, 1.0, 1.0), True), ((2.0, 2.0, 3.0), False)])
def test_fast_extraction_sdf_gives_the_network_of_the_exact_sdf(spacing, periodic):
    from vesk.sdf import network_sdf

    image = smooth_volume((18, 19, 20), seed=30, sigma=1.2, offset=-0.5) > 0
    exact = vesk.sdf_from_image(image, spacing, periodic=periodic)
    fast = network_sdf(image, spacing, periodic=periodic)
    np.testing.assert_array_equal(fast[image], exact[image])
    t = np.float32(min(spacing)) * np.float32(-1.5)
    np.testing.assert_array_equal(fast < t, exact < t)            # the same grain markers
    a = _vesk.extract_pore_network(fast, [0, 0, 0], list(spacing))
    b = _vesk.extract_pore_network(exact, [0, 0, 0], list(spacing))
    np.testing.assert_array_equal(a[1], b[1])
    np.testing.assert_array_equal(a[2], b[2])


# --- the network record in the package ---------------------------------------------------------------

RAMP = np.arange(1100, dtype=np.float32).reshape(1, 1, 1100)  # walks cut at the 512-move limit
RAMP[0, 0, 0] = -1.0  # one solid voxel: an SDF has solid


@pytest.mark.parametrize("how", ["extract", "flow"])
def test_basins_of_cut_walks_get_their_own_centre_and_radius(how):
    if how == "extract":
        net = vesk.extract(RAMP, merge=None)
    else:
        zeros = np.zeros(RAMP.shape)
        net = vesk.flow(RAMP, zeros, zeros, zeros, zeros)
    labels = net.labels[0, 0]
    assert net.n_pores == labels.max() > 500
    for k in range(net.n_pores):
        basin = np.flatnonzero(labels == k + 1)
        top = basin[np.argmax(RAMP[0, 0, basin])]
        assert net.radius[k] == RAMP[0, 0, top]
        assert abs(net.coords[k][0] - top) <= 1.0
        assert net.pore_data["peak_index"][k] == top


@pytest.mark.filterwarnings("ignore:the fields carry a mean flow")  # synthetic fields, not a solve
def test_extract_and_flow_carry_the_record():
    spacing, origin = (0.5, 0.6, 0.7), (1, 2, 3)
    net = vesk.extract(SDF, spacing_zyx=spacing, origin_zyx=origin, merge=None)
    rec = _vesk.extract_network(SDF, list(origin), list(spacing))
    np.testing.assert_array_equal(net.labels, rec["labels"])
    np.testing.assert_array_equal(net.throats, rec["throat_conns"] - 1)
    np.testing.assert_array_equal(net.solid_contacts, rec["contacts"])
    np.testing.assert_allclose(net.pore_data["volume"], rec["pore_voxels"] * 0.5 * 0.6 * 0.7)
    np.testing.assert_array_equal(net.region_volume(), net.pore_data["volume"])
    for key in ("radius", "area", "faces", "centre"):
        np.testing.assert_array_equal(net.throat_data[key], rec["throat_" + key])

    u, v, w = curl_field(SDF.shape, spacing, seed=4)
    p = np.random.default_rng(4).standard_normal(SDF.shape)
    flow_net = vesk.flow(SDF, u, v, w, p, spacing_zyx=spacing, origin_zyx=origin)
    np.testing.assert_array_equal(flow_net.labels, rec["labels"])
    np.testing.assert_array_equal(flow_net.coords, net.coords)
    np.testing.assert_array_equal(flow_net.pore_data["volume"], net.pore_data["volume"])
    np.testing.assert_array_equal(flow_net.solid_contacts, net.solid_contacts)


def test_cut_sample_record_is_cut_to_the_image():
    image = (smooth_volume((14, 15, 16), seed=40, offset=0.5) > 0).astype(np.uint8)
    net = vesk.extract(image, spacing_zyx=(2, 2, 2))
    assert net.labels.shape == image.shape
    counts = np.bincount(net.labels[net.labels > 0], minlength=net.n_pores + 1)[1:]
    np.testing.assert_array_equal(net.pore_data["volume"], counts * 8.0)
    peaks = np.unravel_index(net.pore_data["peak_index"], image.shape)
    np.testing.assert_array_equal(net.labels[peaks], np.arange(1, net.n_pores + 1))


def test_record_arrays_reach_every_export(tmp_path):
    net = vesk.extract(SDF, merge=None)
    graph = net.to_networkx()
    a, b = net.throats[0]
    assert graph.edges[a, b]["centre"] == tuple(net.throat_data["centre"][0])
    assert graph.nodes[0]["volume"] == net.pore_data["volume"][0]
    d = net.to_openpnm()
    np.testing.assert_array_equal(d["throat.area"], net.throat_data["area"])
    np.testing.assert_array_equal(d["pore.volume"], net.pore_data["volume"])
    import vtk
    from vtk.util import numpy_support as ns

    for ext in (".vtp", ".vtu"):
        path = net.save(tmp_path / f"net{ext}")
        reader = vtk.vtkXMLPolyDataReader() if ext == ".vtp" else vtk.vtkXMLUnstructuredGridReader()
        reader.SetFileName(str(path))
        reader.Update()
        out = reader.GetOutput()
        cells = ns.vtk_to_numpy(out.GetCellData().GetArray("centre"))
        np.testing.assert_allclose(cells[net.n_pores:net.n_pores + net.n_throats], net.throat_data["centre"])
        np.testing.assert_allclose(ns.vtk_to_numpy(out.GetPointData().GetArray("volume"))[:net.n_pores],
                                   net.pore_data["volume"])
