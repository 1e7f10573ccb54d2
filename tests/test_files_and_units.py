"""Input traps, output checks before any work, atomic saves, the loader for every format, units in reports."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vesk
from conftest import smooth_volume
from test_flow import curl_field
from test_package import cli

IMAGE = (smooth_volume((24, 25, 26), seed=11, offset=-0.8) > 0).astype(np.uint8)


def _inputs(tmp_path):
    np.save(tmp_path / "im.npy", IMAGE)
    np.save(tmp_path / "float01.npy", IMAGE.astype(np.float32))
    np.save(tmp_path / "objects.npy", np.empty((2, 2, 2), object), allow_pickle=True)
    np.save(tmp_path / "dates.npy", np.zeros((4, 4, 4), "datetime64[s]"))
    (tmp_path / "corrupt.npz").write_bytes(b"PK\x03\x04 not really a zip")
    np.savez(tmp_path / "objects.npz", im=np.empty((2, 2, 2), object))
    IMAGE.tofile(tmp_path / "im.raw")
    (tmp_path / "a_directory").mkdir()
    net = vesk.extract(IMAGE)
    net.save(tmp_path / "net.npz")
    vesk.extract(IMAGE, merge=None).save(tmp_path / "raw.npz")
    (tmp_path / "bad.tif").write_bytes(b"II*\x00" + b"\x00" * 100)
    import tifffile

    tifffile.imwrite(tmp_path / "whole.tif", np.tile(IMAGE, (1, 4, 4)))
    (tmp_path / "cut.tif").write_bytes((tmp_path / "whole.tif").read_bytes()[:20000])  # a download cut short
    stored = {k.replace(".", "__"): v for k, v in vesk.io.stored.stored_arrays(net).items()}
    stored["throat__conns"] = stored["throat__conns"] + 10 ** 6
    np.savez(tmp_path / "bad_conns.npz", **stored)
    readonly = tmp_path / "readonly"
    readonly.mkdir()
    readonly.chmod(0o555)
    import zarr

    zarr.open_group(str(tmp_path / "group.zarr"), mode="w").create_array("mine", shape=(2,), dtype="int32")
    return tmp_path


# every usage error: one line on stderr, exit 2, and nothing extracted first
CLI_CASES = [
    (("extract", "im.npy", "-o", "net.csv"), 2, "vesk: error: unknown output type '.csv'"),
    (("extract", "im.npy", "-o", "missing/net.npz"), 2, "vesk: error: no such directory: missing"),
    (("extract", "im.npy", "-o", "a_directory"), 2, "vesk: error: unknown output type ''"),
    (("extract", "im.npy", "-o", "a_directory.npz/"), 2, "vesk: error: a_directory.npz/ names a directory"),
    (("extract", "float01.npy"), 2, "vesk: error: a float array of 0 and 1 is taken as a signed distance field"),
    (("extract", "objects.npy"), 2, "vesk: error: cannot read objects.npy"),
    (("extract", "dates.npy"), 2, "vesk: error: dates.npy holds datetime64[s] values"),
    (("extract", "corrupt.npz"), 2, "vesk: error: cannot read corrupt.npz"),
    (("extract", "objects.npz"), 2, "vesk: error: cannot read objects.npz"),
    (("extract", "im.raw", "--shape", -1, 1, 0, "--dtype", "uint8"), 2, "vesk: error: --shape needs three positive"),
    (("extract", "im.raw", "--shape", 16, 17, 18, "--dtype", "O"), 2, "vesk: error: --dtype O: expected"),
    (("extract", "im.npy", "--origin", "nan", 0, 0), 2, "vesk: error: origin_zyx values must be finite"),
    (("demo", "--size", 0), 2, "vesk: error: --size must be at least 8"),
    (("extract", "im.npy", "-o", ""), 2, "vesk: error: the output path is empty"),
    (("extract", "im.npy", "--spacing", "1e200", 1, 1), 2, "vesk: error: spacing_zyx values must lie within the float32"),
    (("extract", "im.raw", "--shape", 4294967296, 4294967296, 1, "--dtype", "uint8"), 2, "vesk: error: im.raw holds"),
    (("permeability", "bad_conns.npz"), 2, "vesk: error: bad_conns.npz is not a vesk network file (throat.conns"),
    (("plot", "im.npy", "-o", "x.png"), 2, "vesk: error: im.npy: expected a network file"),
    (("plot", "corrupt.npz", "-o", "x.png"), 2, "vesk: error: corrupt.npz is not a vesk network file"),
    (("plot", "corrupt.npz", "-o", "x.txt"), 2, "vesk: error: unknown output type '.txt'"),
    # files named in a way that reads them as something else, or damaged
    (("extract", "im.npy", "im.npy"), 2, "vesk: error: several inputs are read as TIFF slices, one per z, but im.npy"),
    (("extract", "bad.tif"), 2, "vesk: error: cannot read bad.tif: it holds no image data"),
    (("extract", "cut.tif"), 2, "vesk: error: cannot read cut.tif"),
    (("plot", "net.npz", "--calibrated", "net.npz", "-o", "x.png"), 2, "vesk: error: net.npz holds no flow data"),
    (("plot", "net.npz", "--calibrated", "raw.npz", "-o", "x.png"), 2,
     "vesk: error: the pores of raw.npz are not those of net.npz: write the flow network with `vesk extract"),
    # options of another mode: refused, not ignored
    (("extract", "im.npy", "--tol", 5), 2, "vesk: error: --tol works with --flow only"),
    (("extract", "im.npy", "--flow-axis", "z"), 2, "vesk: error: --flow-axis works with --flow only"),
    (("extract", "im.npy", "--max-iterations", 9), 2, "vesk: error: --max-iterations works with --flow only"),
    (("extract", "im.npy", "--flow", "--chunks", 16), 2, "vesk: error: --flow works without --chunks only"),
    # chunked targets that cannot be used, or that would destroy a user's data
    (("extract", "im.npy", "--chunks", 16, "--labels", "group.zarr"), 2,
     "vesk: error: labels group.zarr exists and is a Zarr group"),
    (("extract", "im.npy", "--chunks", 16, "--workdir", "im.raw"), 2,
     "vesk: error: the work directory im.raw exists and is not a directory"),
    (("extract", "im.npy", "--chunks", 16, "--workdir", "im.raw/w"), 2,
     "vesk: error: cannot make the work directory im.raw/w"),
]


@pytest.mark.parametrize("args, code, first_line", CLI_CASES, ids=[" ".join(map(str, c[0])) for c in CLI_CASES])
def test_cli_errors(tmp_path, args, code, first_line):
    cwd = _inputs(tmp_path)
    r = cli(*args, cwd=cwd)
    assert r.returncode == code, r.stderr
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(first_line), r.stderr
    assert r.stdout == ""  # refused before any work


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only directories")
def test_cli_refuses_an_unwritable_directory(tmp_path):
    r = cli("extract", "im.npy", "-o", "readonly/net.npz", cwd=_inputs(tmp_path))
    assert r.returncode == 2 and r.stderr.startswith("vesk: error: cannot write to readonly")


def test_float_images_are_refused_with_a_hint():
    with pytest.raises(ValueError, match=r"pass a segmented image as bool or integer, e\.g\. image\.astype\(bool\)"):
        vesk.extract(IMAGE.astype(np.float64))
    with pytest.raises(ValueError, match="must be negative in the solid"):
        vesk.extract(np.full((5, 5, 5), 2.0, np.float32))
    with pytest.raises(ValueError, match="got dtype complex64"):
        vesk.extract(np.zeros((4, 4, 4), np.complex64))
    assert vesk.extract(IMAGE.astype(bool)).n_pores == vesk.extract(IMAGE).n_pores


def _networks():
    sdf = smooth_volume((16, 17, 18), seed=11, offset=1.0)
    u, v, w = curl_field(sdf.shape, (0.5, 0.5, 0.5), seed=3)
    p = np.random.default_rng(3).standard_normal(sdf.shape)
    return {
        "cut sample": vesk.extract(IMAGE, spacing_zyx=(2.0, 2.0, 3.0), origin_zyx=(1, 2, 3), length_unit="um"),
        "periodic": vesk.extract(IMAGE, periodic=True, merge=None),
        "flow": vesk.flow(sdf, u, v, w, p, spacing_zyx=(0.5, 0.5, 0.5), origin_zyx=(-1, 0, 1), length_unit="mm"),
    }


def _odd_types(net):
    """The network with data of the types JSON and VTK do not keep by themselves."""
    net.pore_data["big"] = net.radius > np.median(net.radius)
    net.pore_data["rank"] = np.argsort(net.radius).astype(np.int32)
    net.throat_data["small"] = np.arange(net.n_throats, dtype=np.float32) / 3
    net.throat_data["code"] = (np.arange(net.n_throats) % 200).astype(np.uint8)
    return net


@pytest.mark.parametrize("ext", [".npz", ".json", ".vtu", ".vtp"])
def test_every_format_reads_back(tmp_path, ext):
    for name, net in _networks().items():
        net = _odd_types(net)
        back = vesk.load(net.save(tmp_path / f"{name}{ext}"))
        for attr in ("spacing_zyx", "origin_zyx", "periodic", "shape", "length_unit", "merge_info"):
            assert getattr(back, attr) == getattr(net, attr), (name, attr)
        assert back.porosity == pytest.approx(net.porosity, rel=1e-12)
        np.testing.assert_allclose(back.coords, net.coords, rtol=1e-12)
        np.testing.assert_allclose(back.radius, net.radius, rtol=1e-12)
        np.testing.assert_array_equal(back.throats, net.throats)
        np.testing.assert_array_equal(back.solid_contacts, net.solid_contacts)
        assert set(back.throat_data) == set(net.throat_data) and set(back.pore_data) == set(net.pore_data)
        for data, orig in ((back.throat_data, net.throat_data), (back.pore_data, net.pore_data)):
            for key, values in orig.items():
                np.testing.assert_allclose(np.asarray(data[key], float), np.asarray(values, float), rtol=1e-12,
                                           equal_nan=True, err_msg=f"{name} {key}")
                # integers come back as integers (a peak index read as float64 indexed nothing)
                assert np.asarray(data[key]).dtype == np.asarray(values).dtype, (name, key)
        assert set(back.conduits or {}) == set(net.conduits or {})
        for key, values in (net.conduits or {}).items():
            assert np.asarray(back.conduits[key]).dtype == np.asarray(values).dtype, (name, key)
            np.testing.assert_array_equal(back.conduits[key], values, err_msg=f"{name} {key}")
        assert set(back.pore_labels) == set(net.pore_labels)
        for face, mask in net.pore_labels.items():
            np.testing.assert_array_equal(back.pore_labels[face], mask)
        if ext == ".npz":
            np.testing.assert_array_equal(back.labels, net.labels)
        if name != "flow":
            np.testing.assert_allclose(vesk.permeability(back).k, vesk.permeability(net).k, rtol=1e-12)
        r = cli("plot", tmp_path / f"{name}{ext}", "-o", tmp_path / f"{name}.png")
        assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("ext", [".json", ".vtu", ".vtp", ".npz"])
def test_empty_tables_keep_their_columns(tmp_path, ext):
    """Two pores that touch nothing: every throat and conduit table is empty, and comes back (0, 3), not (0,)."""
    z, y, x = np.mgrid[:24, :24, :24]
    image = ((z - 6) ** 2 + (y - 6) ** 2 + (x - 6) ** 2 < 12) | ((z - 17) ** 2 + (y - 17) ** 2 + (x - 17) ** 2 < 12)
    net = vesk.extract(image, periodic=True, merge=None)
    assert net.n_pores == 2 and net.n_throats == 0
    back = vesk.load(net.save(tmp_path / f"iso{ext}"))
    for table, orig in ((back.conduits, net.conduits), (back.throat_data, net.throat_data)):
        assert {k: (np.shape(v), np.asarray(v).dtype) for k, v in table.items()} == \
            {k: (np.shape(v), np.asarray(v).dtype) for k, v in orig.items()}


@pytest.mark.filterwarnings("ignore:the fields carry a mean flow")  # synthetic fields, not a solve
@pytest.mark.parametrize("ext, write, read", [
    (".npz", "network_to_npz", "network_from_npz"),
    (".json", "network_to_json", "network_from_json"),
    (".vtu", "network_to_vtk", "network_from_vtk"),
    (".vtp", "network_to_vtk", "network_from_vtk"),
])
def test_format_modules_write_what_save_writes(tmp_path, ext, write, read):
    """Each format's own pair, called with plain string paths, reads back what vesk.load reads from save."""
    net = _networks()["periodic"]
    path = str(tmp_path / f"direct{ext}")
    getattr(vesk.io, write)(net, path)
    direct = getattr(vesk.io, read)(path)
    saved = vesk.load(net.save(tmp_path / f"saved{ext}"))
    np.testing.assert_array_equal(direct.throats, saved.throats)
    np.testing.assert_array_equal(direct.coords, saved.coords)
    for key in saved.throat_data:
        np.testing.assert_array_equal(direct.throat_data[key], saved.throat_data[key], err_msg=key)
    assert direct.provenance == saved.provenance and direct.merge_info == saved.merge_info
    exported = vesk.io.network_to_openpnm(net)
    assert set(exported) == set(net.to_openpnm())
    graph = vesk.io.network_to_networkx(net)
    assert graph.number_of_edges() == net.to_networkx().number_of_edges()
    # what lengths and positions mean travels with the graph
    assert graph.graph == {"spacing_zyx": net.spacing_zyx, "origin_zyx": net.origin_zyx, "periodic": True,
                           "length_unit": net.length_unit, "shape": net.shape}


def test_a_failed_save_keeps_the_earlier_file(tmp_path):
    net = vesk.extract(IMAGE)
    good = net.save(tmp_path / "net.npz")
    before = good.read_bytes()
    # a file-size limit stops the second save half-way
    code = textwrap.dedent(f"""
        import resource, signal, numpy as np, vesk
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        net = vesk.load({str(good)!r})
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        try:
            net.save({str(good)!r})
        except OSError as e:
            print("failed", e.errno)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.stdout.startswith("failed"), r.stderr
    assert good.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["net.npz"]  # no partial file left behind


def test_saves_follow_links_and_take_long_names(tmp_path):
    net = vesk.extract(IMAGE)
    real = tmp_path / "real.npz"
    net.save(real)
    link = tmp_path / "link.npz"
    link.symlink_to(real)
    net.save(link)
    assert link.is_symlink() and vesk.load(link).n_pores == net.n_pores
    long = tmp_path / ("n" * 250 + ".npz")  # 254 bytes: the file system's limit is 255
    assert vesk.load(net.save(long)).n_pores == net.n_pores
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["real.npz", "link.npz", long.name])


def test_units_in_reports(tmp_path):
    net = vesk.extract(IMAGE, spacing_zyx=(5.345,) * 3, length_unit="um")
    text = net.summary()
    assert "length unit" in text and "radius mean (um)" in text
    assert vesk.extract(IMAGE).summary(as_dict=True)["length unit"] == "voxel"
    assert vesk.extract(IMAGE, spacing_zyx=(2, 2, 2)).length_unit == "unit"
    k = vesk.permeability(net)
    assert k.unit == "um^2" and k.millidarcy is not None  # the network's unit gives mD
    np.save(tmp_path / "im.npy", IMAGE)
    r = cli("extract", tmp_path / "im.npy", "--spacing", 5.345, 5.345, 5.345, "--length-unit", "um", "--quiet")
    assert "radius mean (um)" in r.stdout
    with pytest.raises(ValueError, match="length_unit must be a non-empty string"):
        vesk.extract(IMAGE, length_unit="")
