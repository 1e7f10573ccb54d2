"""A new user's first day: each friction as it was hit, now a result or a one-line message."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import vesk
from vesk import vtkxml
from vesk.intake import sdf_scale

ROOT = pathlib.Path(__file__).resolve().parents[1]
BEREA = ROOT.parent / "shared" / "data" / "berea_200.npz"


def _rock(shape=(40, 40, 40), seed=0):
    from scipy.ndimage import gaussian_filter

    rng = np.random.default_rng(seed)
    field = gaussian_filter(rng.standard_normal(shape), 2.0, mode="wrap")
    return field > np.quantile(field, 0.7)  # porosity 0.3


IMAGE = _rock()


def cli(*args, cwd=None, env=None):
    return subprocess.run([sys.executable, "-m", "vesk", *map(str, args)], capture_output=True, text=True, cwd=cwd,
                          env={**os.environ, **(env or {})}, timeout=600)


# --- cut SDFs and the SDF's own scale ------------------------------------------------------------------

def test_cut_sdf_gives_the_cut_image_network():
    """The SDF of a cut image, passed with periodic=False, is that image's network (it used to be taken as
    periodic whatever the caller said)."""
    for spacing in [(1.0, 1.0, 1.0), (2.0, 2.0, 3.0)]:
        image_net = vesk.extract(IMAGE, spacing_zyx=spacing)
        sdf_net = vesk.extract(vesk.sdf_from_image(IMAGE, spacing), spacing_zyx=spacing, periodic=False)
        assert not sdf_net.periodic and sdf_net.summary(as_dict=True)["sample"] == "cut sample"
        np.testing.assert_array_equal(sdf_net.labels, image_net.labels)
        np.testing.assert_array_equal(sdf_net.throats, image_net.throats)
        np.testing.assert_allclose(sdf_net.coords, image_net.coords, rtol=1e-6)
        assert sdf_net.pore_labels.keys() == image_net.pore_labels.keys()
        assert sdf_net.porosity == image_net.porosity


@pytest.mark.parametrize("periodic, expected", [(None, True), (True, True), (False, False)])
def test_sdf_periodic_default_and_choice(periodic, expected):
    sdf = vesk.sdf_from_image(IMAGE, periodic=True)
    net = vesk.extract(sdf, periodic=periodic)
    assert net.periodic is expected
    assert net.provenance["options"]["periodic"] is expected
    assert net.summary(as_dict=True)["sample"] == ("periodic cell" if expected else "cut sample")


# (SDF multiplier, spacing, refused?): an SDF in voxels with a micrometre spacing, or the reverse
SCALE_ROWS = [
    (1.0, (1.0, 1.0, 1.0), False),
    (5.345, (5.345, 5.345, 5.345), False),
    (1.0, (5.345, 5.345, 5.345), True),
    (5.345, (1.0, 1.0, 1.0), True),
    (1.0, (3.0, 3.0, 3.0), True),
    (3.0, (3.0, 3.0, 3.0), False),
    (1.0, (1.0, 1.0, 1.5), False),
]


@pytest.mark.parametrize("factor, spacing, refused", SCALE_ROWS)
def test_spacing_that_contradicts_the_sdf(factor, spacing, refused):
    sdf = vesk.sdf_from_image(IMAGE) * np.float32(factor)
    if refused:
        with pytest.raises(ValueError, match="does not fit the signed distance field") as err:
            vesk.extract(sdf, spacing_zyx=spacing)
        assert str(spacing) in str(err.value) and "trust_spacing" in str(err.value)
        assert vesk.extract(sdf, spacing_zyx=spacing, trust_spacing=True).n_pores > 0
    else:
        vesk.extract(sdf, spacing_zyx=spacing)


def test_sdf_scale_of_exact_distances():
    """The measure itself: near 1 for exact distances in any unit, anisotropic spacing included, and
    inversely proportional to a wrong spacing."""
    for spacing in [(1.0, 1.0, 1.0), (2.0, 1.0, 1.5)]:
        g = sdf_scale(vesk.sdf_from_image(IMAGE, spacing), spacing)
        assert 0.7 < g < 1.2, (spacing, g)
    g1 = sdf_scale(vesk.sdf_from_image(IMAGE), (1, 1, 1))
    assert sdf_scale(vesk.sdf_from_image(IMAGE), (4, 4, 4)) == pytest.approx(g1 / 4)
    assert sdf_scale(np.ones((2, 50, 50), np.float32), (1, 1, 1)) is None


# --- provenance, version -------------------------------------------------------------------------------

@pytest.mark.parametrize("ext", [".npz", ".json", ".vtu", ".vtp"])
def test_provenance_round_trip(tmp_path, ext):
    net = vesk.extract(IMAGE, spacing_zyx=(2, 2, 2), merge={"saddle_ratio": 0.9}, drop_isolated=True,
                       length_unit="microns")
    prov = net.provenance
    assert prov["vesk_version"] == vesk.__version__
    assert prov["input"] == {"name": None, "kind": "image", "shape": [40, 40, 40], "dtype": "bool"}
    assert prov["options"]["merge"] == {"inclusion": True, "saddle_ratio": 0.9}
    assert prov["options"]["drop_isolated"] is True and prov["options"]["length_unit"] == "um"
    back = vesk.load(net.save(tmp_path / f"n{ext}"))
    assert back.provenance == prov


def test_cli_records_input_and_version(tmp_path):
    np.save(tmp_path / "im.npy", IMAGE.astype(np.uint8))
    r = cli("extract", "im.npy", "--merge-ratio", "0.7", "-o", "n.npz", "--quiet", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    prov = vesk.load(tmp_path / "n.npz").provenance
    assert prov["input"]["name"] == "im.npy" and prov["options"]["merge"]["saddle_ratio"] == 0.7
    r = cli("--version")
    assert r.returncode == 0 and r.stdout.strip() == f"vesk {vesk.__version__}"


# --- inputs ---------------------------------------------------------------------------------------------

def _write_inputs(d):
    import tifffile

    im = IMAGE.astype(np.uint8)
    tifffile.imwrite(d / "rock.tif", im * 255)
    (d / "slices").mkdir()
    for k in range(im.shape[0]):
        tifffile.imwrite(d / "slices" / f"s{k}.tif", im[k] * 255)  # s10 after s9: natural order
    tifffile.imwrite(d / "flat.tif", im[0])
    import zarr

    z = zarr.open_array(str(d / "rock.zarr"), mode="w", shape=im.shape, dtype=np.uint8, chunks=(16, 16, 16))
    z[...] = im
    np.save(d / "labelled.npy", (im * 7 + (np.arange(im.size).reshape(im.shape) % 3)).astype(np.uint8))
    np.save(d / "swapped.npy", 1 - im)
    np.save(d / "float255.npy", im.astype(np.float32) * 255)
    # VTK's default ImageData: zlib-compressed, an integer segmented image
    _vti(d / "rock.vti", im, compressed=True)
    _vti(d / "rock_ascii.vti", im, ascii=True)


def _vti(path, im, compressed=False, ascii=False):
    vtk = pytest.importorskip("vtk")
    from vtk.util import numpy_support as ns

    img = vtk.vtkImageData()
    img.SetDimensions(*im.shape[::-1])
    img.SetSpacing(2.0, 2.0, 2.0)
    a = ns.numpy_to_vtk(im.ravel(), deep=True)
    a.SetName("phase")
    img.GetPointData().SetScalars(a)
    w = vtk.vtkXMLImageDataWriter()
    w.SetFileName(str(path))
    w.SetInputData(img)
    if ascii:
        w.SetDataModeToAscii()
    if not compressed:
        w.SetCompressorTypeToNone()
    assert w.Write() == 1


# (arguments, exit code, what stdout or stderr must say)
INPUT_ROWS = [
    (("rock.tif", "--pore-value", 255), 0, "pores"),
    (("slices", "--pore-value", 255), 0, "pores"),
    (("rock.zarr",), 0, "pores"),
    (("rock.vti",), 0, "spacing_zyx (2.0, 2.0, 2.0)"),
    (("rock_ascii.vti",), 0, "spacing_zyx (2.0, 2.0, 2.0)"),
    (("rock.tif",), 2, "this one holds 0, 255: pass image == 255 (or image > 0), --pore-value 255"),
    (("flat.tif",), 2, "holds one 2-D image (40, 40): vesk needs a 3-D volume"),
    (("labelled.npy",), 2, "values (0, 1, 2, 7, 8, 9): pass the pore phase as a mask"),
    (("labelled.npy", "--pore-value", 8), 0, "pores"),
    # in chunks the values are checked box by box, by the same rule, after the stage has begun
    (("labelled.npy", "--chunks", 16, "--quiet"), 2, "values (0, 1, 2, 7, 8, 9): pass the pore phase as a mask"),
    (("float255.npy",), 2, "passed as integers or bool: image > 0"),
    (("swapped.npy",), 0, "vesk: warning: porosity 0."),
    (("rock.tif", "--labels", "x.zarr"), 2, "--labels works with --chunks only"),
    (("rock.tif", "--workdir", "w"), 2, "--workdir works with --chunks only"),
    (("rock.tif", "--pore-value", 255, "--workers", 0), 2, "--workers needs a positive number"),
    (("rock.zarr", "--chunks", 16, "--pore-value", 1), 2, "--pore-value with --chunks needs an input read into memory"),
    (("missing.tif",), 2, "no such input file"),
    (("rock.tif", "--pore-value", 1), 2, "--pore-value 1: no voxel of rock.tif holds it (its values: 0, 255)"),
    (("swapped.npy", "--pore-value", 0), 0, "pores"),
]


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("inputs")
    _write_inputs(d)
    return d


@pytest.mark.parametrize("args, code, said", INPUT_ROWS, ids=[" ".join(map(str, r[0])) for r in INPUT_ROWS])
def test_inputs_as_a_user_gives_them(inputs, args, code, said):
    r = cli("extract", *args, cwd=inputs)
    assert r.returncode == code, r.stderr
    assert said in r.stdout + r.stderr
    if code:
        assert len(r.stderr.strip().splitlines()) == 1, r.stderr


def test_every_input_form_gives_one_network(inputs, tmp_path):
    """TIFF pages, a folder of slices, a shell glob of them, Zarr and a compressed VTI: the same network."""
    ref = vesk.extract(IMAGE)
    for args in [("rock.tif", "--pore-value", 255), ("slices", "--pore-value", 255), ("rock.zarr",),
                 ("rock.vti", "--spacing", 1, 1, 1), (*sorted(str(p) for p in (inputs / "slices").glob("*.tif")),
                                                      "--pore-value", 255)]:
        out = tmp_path / "n.npz"
        r = cli("extract", *args, "-o", out, "--quiet", cwd=inputs)
        assert r.returncode == 0, r.stderr
        with np.load(out) as d:
            np.testing.assert_array_equal(d["labels"], ref.labels)


def test_image_reader_matches_what_vtk_wrote(tmp_path):
    for k, (compressed, ascii_) in enumerate([(True, False), (False, False), (False, True)]):
        _vti(tmp_path / f"i{k}.vti", IMAGE.astype(np.uint8), compressed, ascii_)
        array, origin, spacing = vtkxml.read_image(tmp_path / f"i{k}.vti")
        np.testing.assert_array_equal(array, IMAGE.astype(np.uint8))
        assert spacing == [2.0, 2.0, 2.0] and origin == [0.0, 0.0, 0.0]


# --- units, notes ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("given, kept", [("microns", "um"), ("µm", "um"), ("μm", "um"), ("Micrometers", "um"),
                                         ("um", "um"), ("mm", "mm")])
def test_unit_names_are_written_one_way(given, kept):
    net = vesk.extract(IMAGE, spacing_zyx=(5.345,) * 3, length_unit=given)
    assert net.length_unit == kept
    assert vesk.permeability(net, axis="x").millidarcy is not None


def test_voxel_unit_needs_unit_spacing():
    """Lengths are in the spacing's unit: "voxel" beside a spacing of 5.345 reported one voxel as 5.345 voxels."""
    assert vesk.extract(IMAGE, length_unit="voxel").length_unit == "voxel"
    for spelling in ("voxel", "Voxel", "VOXELS"):
        with pytest.raises(ValueError, match="length_unit 'voxel' needs unit spacing"):
            vesk.extract(IMAGE, spacing_zyx=(5.345,) * 3, length_unit=spelling)
    assert vesk.extract(IMAGE, length_unit="Voxels").length_unit == "voxel"


def test_unknown_unit_is_kept_with_a_warning():
    with pytest.warns(UserWarning, match="not one of m, cm, mm, um, nm"):
        net = vesk.extract(IMAGE, spacing_zyx=(5.345,) * 3, length_unit="furlong")
    assert net.length_unit == "furlong"


def test_cli_says_what_it_did_not_do(inputs):
    r = cli("extract", "rock.tif", "--pore-value", 255, "--spacing", 5, 5, 5, cwd=inputs)
    assert r.returncode == 0
    assert "no -o/--output given, so the network was not saved" in r.stderr
    assert "the spacing's unit is not given" in r.stderr
    assert "cut sample" in r.stdout


# --- workers, progress ----------------------------------------------------------------------------------

WORKER_ROWS = [
    ({}, None, "cores"),
    ({"OMP_NUM_THREADS": "1"}, None, 1),
    ({"KOKKOS_NUM_THREADS": "1"}, None, 1),
    ({}, 1, 1),
    ({"OMP_NUM_THREADS": "2"}, 1, 1),
]


@pytest.mark.parametrize("env, flag, expected", WORKER_ROWS)
def test_package_uses_the_cores_it_may_run_on(tmp_path, env, flag, expected):
    """The package gives the core the cores of the affinity mask unless the user chose a count; the core
    imported alone keeps its own policy."""
    clean = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "KOKKOS_NUM_THREADS")}
    code = ("import sys, vesk, vesk.workers\n"
            "if len(sys.argv) > 1: vesk.workers.set_workers(int(sys.argv[1]))\n"
            "import _vesk; print(_vesk.worker_count, vesk.workers.available_cores())")
    r = subprocess.run([sys.executable, "-c", code, *([str(flag)] if flag else [])], capture_output=True, text=True,
                       env={**clean, **env}, timeout=120)
    assert r.returncode == 0, r.stderr
    count, cores = map(int, r.stdout.split())
    assert count == (min(cores, 64) if expected == "cores" else expected)


def test_core_alone_keeps_its_policy():
    clean = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "KOKKOS_NUM_THREADS")}
    r = subprocess.run([sys.executable, "-c", "import _vesk; print(_vesk.worker_count)"], capture_output=True,
                       text=True, env=clean, timeout=120)
    assert r.returncode == 0 and int(r.stdout) >= 1


def test_progress_true_reports_stages(capsys):
    vesk.extract(IMAGE, progress=True)
    err = capsys.readouterr().err
    assert "signed distance field" in err and "network" in err
    with pytest.raises(TypeError, match="progress must be True, False, None or a callable"):
        vesk.extract(IMAGE, progress="yes")


# --- pictures and VTK -----------------------------------------------------------------------------------

def test_periodic_throats_drawn_to_the_box_faces(tmp_path):
    net = vesk.extract(IMAGE, periodic=True)
    extra, first, halves, crossing = net._drawn_throats()
    assert len(crossing) > 0
    low = np.array(net.origin_zyx[::-1]) - 0.5
    top = low + net.box_xyz
    points = np.concatenate([net.coords, extra])
    segments = points[np.concatenate([first, halves])]
    assert (segments >= low - 1e-9).all() and (segments <= top + 1e-9).all()  # nothing drawn outside the box
    # each half ends on a box face, the two ends one box length apart along the wrapped axes
    k = len(crossing)
    on_face = np.isclose(extra[:, None, :], np.stack([low, top])[None]).any(axis=(1, 2))
    assert on_face.all()
    for path in (net.save(tmp_path / "p.vtu"), net.save(tmp_path / "p.vtp")):
        data = vtkxml.read(path, "UnstructuredGrid" if path.suffix == ".vtu" else "PolyData")
        assert data["cell"]["periodic"].sum() == 2 * k
        assert {"diameter", "coordination"} <= set(data["point"])
        back = vesk.load(path)
        np.testing.assert_array_equal(back.throats, net.throats)
        np.testing.assert_allclose(back.coords, net.coords)


def test_plot_for_a_report(tmp_path):
    pytest.importorskip("matplotlib")
    from vesk.plot import plot_network

    net = vesk.extract(IMAGE, periodic=True)
    for ext in (".png", ".pdf", ".svg"):
        assert plot_network(net, tmp_path / f"f{ext}").stat().st_size > 0


# --- chunks ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("given, used", [(8, 8), (16, 16), (20, 20), (67, 64), (77, 80), (101, 96), (257, 256),
                                         (100, 100)])
def test_chunk_stores_never_tiny(given, used):
    from vesk.chunked import _aligned, _store_chunks

    chunk = _aligned((given,) * 3)
    assert chunk == (used,) * 3
    store = _store_chunks(chunk)[0]
    assert used % store == 0 and min(used, 16) <= store <= 128


def test_chunked_cli_leaves_nothing_behind(inputs, tmp_path):
    pytest.importorskip("dask")
    import zarr

    work = tmp_path / "tmp"
    work.mkdir()
    # above 64^3 voxels, so that the stages are reported (as for a single call)
    big = np.tile(IMAGE.astype(np.uint8), tuple(-(-66 // n) for n in IMAGE.shape))[:66, :66, :66]
    store = zarr.open_array(str(tmp_path / "big.zarr"), mode="w", shape=big.shape, dtype=np.uint8, chunks=(33, 33, 33))
    store[...] = big
    r = cli("extract", tmp_path / "big.zarr", "--chunks", 33, "-o", tmp_path / "n.npz", cwd=inputs,
            env={"TMPDIR": str(work)})
    assert r.returncode == 0, r.stderr
    assert list(work.iterdir()) == []
    assert "removing intermediate arrays" in r.stderr
    assert "time cleanup (s)" in r.stdout and "time total (s)" in r.stdout  # the total covers the cleanup
    # a small volume is not reported stage by stage, chunked or not
    r = cli("extract", "rock.zarr", "--chunks", 20, "-o", tmp_path / "n.npz", cwd=inputs, env={"TMPDIR": str(work)})
    assert r.returncode == 0 and "removing intermediate arrays" not in r.stderr, r.stderr
    assert list(work.iterdir()) == []
    # a missing --workdir is made, and holds the scratch labels too (not the system's temporary directory)
    made = tmp_path / "new" / "w"
    r = cli("extract", "rock.zarr", "--chunks", 20, "--workdir", made, "-o", tmp_path / "n.npz", cwd=inputs,
            env={"TMPDIR": str(work)})
    assert r.returncode == 0, r.stderr
    assert list(work.iterdir()) == [] and not (tmp_path / "new").exists()


# --- the base install -----------------------------------------------------------------------------------

@pytest.mark.skipif(os.environ.get("CI") != "true", reason="builds a wheel and a fresh virtualenv: CI only")
def test_base_install_runs_the_readme(tmp_path):
    r = subprocess.run(["bash", str(ROOT / "tools" / "base_install.sh"), str(tmp_path / "base")], capture_output=True,
                       text=True, timeout=1800, cwd=ROOT)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert "base install: every command worked" in r.stdout


def test_a_named_pore_value_gets_no_hint_to_name_it(inputs):
    """swapped.npy holds its pore phase as 0: given so, the high porosity is what the user chose."""
    r = cli("extract", "swapped.npy", "--pore-value", 1, cwd=inputs)
    assert r.returncode == 0 and "more pore than solid" in r.stderr
    r = cli("extract", "swapped.npy", "--pore-value", 0, cwd=inputs)
    assert r.returncode == 0 and "warning" not in r.stderr, r.stderr


def _stokes_result():
    return vesk.stokes(IMAGE[:16, :16, :16], axis="x")


@pytest.mark.parametrize("call, error, message", [
    (lambda: vesk.extract("rock.npy"), TypeError, "the input is a file name ('rock.npy'), not an array"),
    (lambda: vesk.extract(pathlib.Path("rock.npy")), TypeError, "is a file name"),
    (lambda: vesk.stokes("rock.npy"), TypeError, "is a file name"),
    (lambda: vesk.permeability(_stokes_result()), TypeError, "a Stokes result's own permeability is result.k"),
    (lambda: vesk.permeability({"throats": []}), TypeError, "permeability takes a vesk Network, got dict"),
    (lambda: vesk.permeability(vesk.flow(_stokes_result())), ValueError,
     "the network holds flow data, not throat geometry (vesk.flow, vesk extract --flow): its permeability is "
     "model='flow'"),
])
def test_first_calls_that_pass_the_wrong_thing(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


@pytest.mark.parametrize("ext", [".npz", ".vti"])
def test_saved_fields_are_readable_as_other_files_are(tmp_path, ext):
    """A field file gets the permissions a plain open gives (not a temporary file's 0600), and a replaced
    file keeps its own, as network files do."""
    field = _stokes_result()
    old = os.umask(0o022)
    try:
        path = tmp_path / f"field{ext}"
        field.save(path)
        assert path.stat().st_mode & 0o777 == 0o644
        path.chmod(0o640)
        field.save(path)
        assert path.stat().st_mode & 0o777 == 0o640
    finally:
        os.umask(old)


def test_periodic_fields_without_their_gradient_are_warned_about():
    """The raw-field form of vesk.flow takes the SDF grid as one periodic cell: a periodic solve's fields
    without its mean gradient give conductances of noise (K of any sign), with a warning; with it, the
    Stokes K back and no warning."""
    import warnings

    r = vesk.stokes(IMAGE[:24, :24, :24], axis="x", periodic=True)
    sdf = vesk.sdf_from_image(IMAGE[:24, :24, :24], periodic=True)
    with pytest.warns(RuntimeWarning, match="carry a mean flow along x.* but grad_p_zyx is zero"):
        vesk.flow(sdf, r.u, r.v, r.w, r.p)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        net = vesk.flow(sdf, r.u, r.v, r.w, r.p, grad_p_zyx=r.mean_gradient_zyx)
    k = vesk.permeability(net, model="flow", axis="x")
    assert abs(k.k / r.k - 1) < 1e-9
