"""Hostile files and faulty conditions: nothing lost, nothing killed, every exit code true.

One table per surface: the network readers, the command line's exit codes, the chunked path's work
directory, the process environment; each row a reproducer and its expected outcome.
"""
import io
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _vesk
import vesk
from conftest import smooth_volume
from vesk.chunked import extract_chunked

IMAGE = (smooth_volume((16, 17, 18), seed=11, offset=-0.8) > 0).astype(np.uint8)


@pytest.fixture(scope="module")
def net():
    return vesk.extract(IMAGE, spacing_zyx=(2.0, 2.0, 3.0), origin_zyx=(1, 2, 3))


def _run(code, **kw):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300, **kw)


# --- readers ----------------------------------------------------------------------------------------

def _sub(old, new):
    def edit(raw):
        assert old in raw, old
        return raw.replace(old, new, 1)
    return edit


def _attr(name, value, after=b""):
    """Set the first `name="..."` after `after` to `value`."""
    def edit(raw):
        at = raw.index(name + b'="', raw.index(after) if after else 0)
        end = raw.index(b'"', at + len(name) + 2)
        return raw[:at] + name + b'="' + value + raw[end:]
    return edit


# Each row would have made VTK's reader allocate what the file declares: an uncaught std::bad_alloc
# aborted the process. These run in a child so that a regression cannot take the test run with it.
VTK_SIZE_ROWS = [
    (".vtu", _attr(b"NumberOfPoints", b"100000000000"), "more than the file's"),
    (".vtu", _attr(b"NumberOfCells", b"100000000000"), "more than the file's"),
    (".vtu", _attr(b"NumberOfTuples", b"100000000000"), "NumberOfTuples=100000000000 is out of range"),
    (".vtu", _attr(b"NumberOfComponents", b"2000000000"), "NumberOfComponents=2000000000 is out of range"),
    (".vtp", _attr(b"NumberOfLines", b"100000000000"), "more than the file's"),
    (".vtp", _attr(b"NumberOfPoints", b"2000000000"), "more than the file's"),
]

VTK_ROWS = [
    (".vtu", lambda raw: raw[:raw.index(b"_", raw.index(b"<AppendedData")) + 200], "runs past the end"),
    (".vtu", lambda raw: raw[:raw.index(b"<AppendedData") - 20], "malformed XML"),
    (".vtu", _sub(b'<?xml version="1.0"?>',
                  b'<?xml version="1.0"?><!DOCTYPE v [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>'),
     "document type or entities"),
    (".vtu", _sub(b'compressor="vtkZLibDataCompressor"', b'compressor="vtkLZ4DataCompressor"'),
     "vtkLZ4DataCompressor, which vesk does not read"),
    (".vtp", _sub(b'type="PolyData"', b'type="ImageData"'), "expected PolyData"),
    (".vtu", _sub(b'Name="vesk"', b'Name="other"'), "no 'vesk' field array"),
    (".vtu", lambda raw: raw.replace(b"<Piece", b"<Piece NumberOfPoints=\"1\"></Piece><Piece", 1),
     "holds 2 pieces"),
]


def _stored(net):
    return {k.replace(".", "__"): v for k, v in vesk.io.stored.stored_arrays(net).items()} | {"labels": net.labels}


def _npz_with(**changes):
    def edit(stored):
        out = dict(stored)
        for key, make in changes.items():
            out[key] = make(out[key]) if callable(make) else make
        return out
    return edit


NPZ_ROWS = [
    ("float conns", _npz_with(throat__conns=lambda c: c.astype(np.float64)), "throat.conns holds float64"),
    ("bool conns", _npz_with(throat__conns=lambda c: c > 0), "throat.conns holds bool"),
    ("conns out of range", _npz_with(throat__conns=lambda c: c + 10 ** 6), "indices of the file's pores"),
    ("coords (n, 3, 2)", _npz_with(pore__coords=lambda c: np.stack([c, c], axis=2)), "(x, y, z) rows"),
    ("periodic as text", _npz_with(param__periodic=np.array("False")), "param.periodic must be stored as a boolean"),
    ("NaN radius", _npz_with(pore__inscribed_diameter=lambda d: np.r_[np.nan, d[1:]]), "finite and not negative"),
    ("negative radius", _npz_with(pore__inscribed_diameter=lambda d: np.r_[-1.0, d[1:]]), "finite and not negative"),
    ("inf coords", _npz_with(pore__coords=lambda c: np.r_[[[np.inf, 0, 0]], c[1:]]), "pore.coords must be finite"),
    ("negative throat radius", _npz_with(throat__radius=lambda r: -r), "throat radii must be finite and not negative"),
    ("NaN section area", _npz_with(throat__section_area=lambda a: a * np.nan),
     "throat.section_area must be finite and not negative"),
    ("negative pore volume", _npz_with(pore__volume=lambda v: -v), "pore.volume must be finite and not negative"),
    ("peak past the grid", _npz_with(pore__peak_index=lambda p: p + IMAGE.size), "voxel indices inside the sample"),
    ("labels of another shape", _npz_with(labels=lambda lab: lab[:-1]), "do not fit the sample shape"),
    ("two-value spacing", _npz_with(param__voxel_size=np.array([1.0, 1.0])), "three finite numbers"),
    ("face flags short", _npz_with(pore__xmin=lambda f: f[:-1]), "pore.xmin must hold one flag (True/False) per pore"),
    ("face flags as counts", _npz_with(pore__ymax=lambda f: f.astype(np.int64) * 3),
     "pore.ymax must hold one flag (True/False) per pore"),
    ("labels past the pores", _npz_with(labels=lambda lab: np.where(lab == lab.max(), lab + 5, lab)),
     "beyond the file's"),
    ("contacts past int32", _npz_with(solid_contacts=lambda c: np.r_[c.astype(np.int64), [[-1, 2 ** 32 + 1]]]),
     "solid_contacts must hold labels of the file's grains and pores"),
    ("contacts as floats", _npz_with(solid_contacts=lambda c: c.astype(np.float64)), "solid_contacts holds float64"),
    ("types of text", _npz_with(param__dtypes=np.array('{"pore_data": {"volume": "<U3"}}')), "is not a number type"),
    ("integers that are not", _npz_with(param__dtypes=np.array('{"throat_data": {"radius": "<i8"}}')),
     "is recorded as int64 but holds other numbers"),
    # types NumPy would parse, or fail on in its own ways; integers that would wrap
    ("a type NumPy cannot parse", _npz_with(param__dtypes=np.array('{"pore_data": {"volume": "(1,2f8"}}')),
     "is not a number type"),
    ("a structured type", _npz_with(param__dtypes=np.array('{"pore_data": {"volume": {"names": ["a"]}}}')),
     "is not a number type"),
    ("a huge type name", _npz_with(param__dtypes=np.array('{"pore_data": {"volume": "%s"}}' % ("f" * 10 ** 5))),
     "..."),
    ("peaks that wrap", _npz_with(param__dtypes=np.array('{"pore_data": {"peak_index": "|u1"}}'),
                                  pore__peak_index=lambda p: p + 300), "is recorded as uint8 but holds other numbers"),
    ("shifts that wrap", _npz_with(param__dtypes=np.array('{"throat_data": {"faces": "<u8"}}'),
                                   throat__faces=lambda f: -f), "is recorded as uint64 but holds other numbers"),
    ("counts as flags", _npz_with(param__dtypes=np.array('{"throat_data": {"faces": "|b1"}}')),
     "is recorded as bool but holds other numbers"),
]


# AddressSanitizer reserves terabytes of address space up front, so an address-space limit cannot hold under it.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="address-space limit under AddressSanitizer")
def test_reader_sizes_never_abort(net, tmp_path):
    paths = []
    for k, (ext, edit, _) in enumerate(VTK_SIZE_ROWS):
        good = net.save(tmp_path / f"net{ext}")
        path = tmp_path / f"size{k}{ext}"
        path.write_bytes(edit(good.read_bytes()))
        paths.append(str(path))
    r = _run(f"""
        import json, resource, vesk
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        out = []
        for path in {paths!r}:
            try:
                vesk.load(path)
                out.append("loaded")
            except (ValueError, MemoryError) as e:
                out.append(str(e))
        print(json.dumps(out))
    """)
    assert r.returncode == 0, r.stderr
    for (ext, _, message), text in zip(VTK_SIZE_ROWS, json.loads(r.stdout)):
        assert message in text, (ext, text)


def _vtk_written(net, tmp_path, ext):
    """The network as VTK's own writer lays it out by default (appended, zlib-compressed): what a file
    passed through ParaView looks like."""
    vtk = pytest.importorskip("vtk")
    reader = vtk.vtkXMLPolyDataReader() if ext == ".vtp" else vtk.vtkXMLUnstructuredGridReader()
    reader.SetFileName(str(net.save(tmp_path / f"ours{ext}")))
    reader.Update()
    writer = vtk.vtkXMLPolyDataWriter() if ext == ".vtp" else vtk.vtkXMLUnstructuredGridWriter()
    writer.SetInputData(reader.GetOutput())
    writer.SetFileName(str(tmp_path / f"net{ext}"))
    assert writer.Write() == 1
    return tmp_path / f"net{ext}"


@pytest.mark.parametrize("ext, edit, message", VTK_ROWS, ids=[f"vtk{k}" for k in range(len(VTK_ROWS))])
def test_reader_refuses_damaged_vtk(net, tmp_path, ext, edit, message):
    path = tmp_path / f"bad{ext}"
    path.write_bytes(edit(_vtk_written(net, tmp_path, ext).read_bytes()))
    with pytest.raises(ValueError) as err:
        vesk.load(path)
    assert message in str(err.value)


@pytest.mark.parametrize("case, edit, message", NPZ_ROWS, ids=[r[0] for r in NPZ_ROWS])
def test_reader_refuses_what_vesk_could_not_have_written(net, tmp_path, case, edit, message):
    np.savez(tmp_path / "bad.npz", **edit(_stored(net)))
    with pytest.raises(ValueError) as err:
        vesk.load(tmp_path / "bad.npz")
    assert message in str(err.value)
    assert str(err.value).startswith(f"{tmp_path / 'bad.npz'}: ") and len(str(err.value)) < 400  # named, short


def _contacts_past_int32(net):
    net.solid_contacts = np.r_[net.solid_contacts.astype(np.int64), [[-1, 2 ** 32 + 1]]]


def _face_flag_counts(net):
    net.pore_labels["xmin"] = net.pore_labels["xmin"].astype(np.int64) * 3


def _cut_called_periodic(net):
    net.periodic = True


def _cut_with_a_shift(net):
    net.throat_data["shift"] = np.zeros((net.n_throats, 3), np.int64)
    net.throat_data["shift"][0, 2] = 1


def _cut_with_a_self_loop(net):
    net.throats = net.throats.copy()
    net.throats[0, 1] = net.throats[0, 0]


def _unit_as_a_number(net):
    net.length_unit = 5


@pytest.mark.parametrize("ext", [".npz", ".json", ".vtu", ".vtp"])
@pytest.mark.parametrize("spoil, message", [
    (_contacts_past_int32, "solid_contacts must hold labels of the file's grains and pores"),
    (_face_flag_counts, "pore.xmin must hold one flag (True/False) per pore"),
    # a hand-edited flag or array mixes a cut sample and a periodic cell: K of a problem no one posed
    (_cut_called_periodic, "a periodic cell has no sample faces"),
    (_cut_with_a_shift, "throat.shift crosses a periodic wrap, but the file is a cut sample's network"),
    (_cut_with_a_self_loop, "throat.conns joins a pore to itself"),
    (_unit_as_a_number, "param.length_unit must be a unit name"),
])
def test_every_format_refuses_what_would_wrap_or_is_no_flag(tmp_path, ext, spoil, message):
    """A network written with values vesk could not have made (by a tool that edits its arrays) is refused by
    every reader alike, not narrowed into other labels or read as True."""
    bad = vesk.extract(IMAGE, spacing_zyx=(2.0, 2.0, 3.0))
    spoil(bad)
    with pytest.raises(ValueError) as err:
        vesk.load(bad.save(tmp_path / f"bad{ext}"))
    assert message in str(err.value)


def _damaged(ext, make):
    def write(net, path):
        good = net.save(path.with_name(f"good{ext}")).read_bytes()
        path.write_bytes(make(good))
    return write


DAMAGED_ROWS = [
    ("empty npz", ".npz", _damaged(".npz", lambda b: b"")),
    ("truncated npz", ".npz", _damaged(".npz", lambda b: b[: len(b) // 2])),
    ("npz of garbage", ".npz", _damaged(".npz", lambda b: b"PK\x03\x04" + b"\x00" * 200)),
    ("npz without the network", ".npz", lambda net, path: np.savez(path, a=np.zeros(3))),
    ("truncated json", ".json", _damaged(".json", lambda b: b[: len(b) // 2])),
    ("json null", ".json", _damaged(".json", lambda b: b"null")),
    ("json of another object", ".json", _damaged(".json", lambda b: b'{"a": 1}')),
    ("json not utf-8", ".json", _damaged(".json", lambda b: b"\xff\xfe" + b)),
]


@pytest.mark.parametrize("case, ext, write", DAMAGED_ROWS, ids=[r[0] for r in DAMAGED_ROWS])
def test_damaged_files_are_refused_by_name(net, tmp_path, case, ext, write):
    """A damaged or foreign file is a ValueError naming it, whatever the format's reader tripped over."""
    path = tmp_path / f"bad{ext}"
    write(net, path)
    with pytest.raises(ValueError) as err:
        vesk.load(path)
    assert str(path) in str(err.value)


@pytest.mark.parametrize("ext", [".npz", ".json", ".vtu", ".vtp"])
def test_a_network_without_throats_reads_back(tmp_path, ext):
    image = np.zeros((8, 8, 8), bool)
    image[3:5, 3:5, 3:5] = True
    net = vesk.extract(image)
    assert net.n_throats == 0
    back = vesk.load(net.save(tmp_path / f"lone{ext}"))
    assert back.n_pores == net.n_pores and back.throats.shape == (0, 2)


def test_exports_own_their_arrays_and_save_names_a_missing_directory(net, tmp_path):
    d = net.to_openpnm()
    for name, values in d.items():
        if isinstance(values, np.ndarray):
            for source in (*net.pore_data.values(), *net.throat_data.values(), net.coords, net.radius):
                assert not np.shares_memory(values, np.asarray(source)), name
    buffer = io.BytesIO()
    vesk.io.network_to_npz(net, buffer)
    buffer.seek(0)
    assert vesk.io.network_from_npz(buffer).n_pores == net.n_pores
    with pytest.raises(FileNotFoundError, match="nope"):
        net.save(tmp_path / "nope" / "net.npz")


@pytest.mark.parametrize("ext", [".vtu", ".vtp"])
def test_reader_reads_every_vtk_layout(net, tmp_path, ext):
    """What VTK's writers produce besides vesk's default: raw appended, inline binary, ascii, uncompressed,
    big-endian data and 64-bit headers all read back the same network."""
    vtk = pytest.importorskip("vtk")
    path = net.save(tmp_path / f"net{ext}")
    reader = vtk.vtkXMLPolyDataReader() if ext == ".vtp" else vtk.vtkXMLUnstructuredGridReader()
    reader.SetFileName(str(path))
    reader.Update()
    for k, (mode, compressed, header, big) in enumerate([("appended-raw", True, 64, False), ("binary", False, 32, True),
                                                        ("ascii", False, 32, False), ("appended", False, 64, True),
                                                        ("binary", True, 64, False)]):
        writer = vtk.vtkXMLPolyDataWriter() if ext == ".vtp" else vtk.vtkXMLUnstructuredGridWriter()
        writer.SetInputData(reader.GetOutput())
        out = tmp_path / f"layout{k}{ext}"
        writer.SetFileName(str(out))
        if mode == "ascii":
            writer.SetDataModeToAscii()
        elif mode == "binary":
            writer.SetDataModeToBinary()
        else:
            writer.SetDataModeToAppended()
            writer.SetEncodeAppendedData(mode == "appended")
        if not compressed:
            writer.SetCompressorTypeToNone()
        if header == 64:
            writer.SetHeaderTypeToUInt64()
        if big:
            writer.SetByteOrderToBigEndian()
        assert writer.Write() == 1
        back = vesk.load(out)
        np.testing.assert_array_equal(back.throats, net.throats)
        np.testing.assert_allclose(back.coords, net.coords, rtol=1e-12)
        np.testing.assert_allclose(back.radius, net.radius, rtol=1e-12)
        for key, values in net.throat_data.items():
            np.testing.assert_allclose(back.throat_data[key], values, rtol=1e-12, err_msg=f"{mode} {key}")


def test_labels_member_is_read_only_when_asked_for(net, tmp_path):
    path = net.save(tmp_path / "net.npz")
    raw = bytearray(path.read_bytes())
    # damage the labels member's compressed data: reading it fails, skipping it must not
    at = raw.index(b"labels.npy")
    raw[at + 200:at + 400] = b"\x00" * 200
    path.write_bytes(bytes(raw))
    back = vesk.load(path, labels=False)
    assert back.labels is None and back.n_pores == net.n_pores
    with pytest.raises(Exception):
        vesk.load(path)


@pytest.mark.parametrize("radii", [[0.5, 1e6], [np.nan, 2.0], [np.inf, -np.inf, 3.0]])
def test_plot_of_extreme_radii(net, tmp_path, radii):
    """One radius of 1e6 voxels made a million one-voxel bins (minutes); NaN or inf ended in a traceback."""
    pytest.importorskip("matplotlib")
    import copy

    from vesk.plot import _radius_bins, plot_network

    finite = np.array([r for r in radii if np.isfinite(r)])
    edges = _radius_bins(finite, 1.0)
    assert len(edges) <= 202 and edges[-1] >= finite.max()
    odd = copy.deepcopy(net)
    odd.radius[:len(radii)] = radii
    odd.throat_data["radius"][:len(radii)] = radii
    assert plot_network(odd, tmp_path / "odd.png").stat().st_size > 0


# --- saves --------------------------------------------------------------------------------------------

def test_saves_from_threads_keep_modes_and_leave_nothing(net, tmp_path, monkeypatch):
    target = tmp_path / "net.npz"
    errors = []

    def save_many():
        for _ in range(10):
            try:
                net.save(target)
            except Exception as e:  # pragma: no cover - the fault this guards against
                errors.append(e)

    threads = [threading.Thread(target=save_many) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and vesk.load(target).n_pores == net.n_pores
    os.chmod(target, 0o600)
    net.save(target)
    assert target.stat().st_mode & 0o777 == 0o600
    umask = os.umask(0o022)
    os.umask(umask)
    assert net.save(tmp_path / "new.json").stat().st_mode & 0o777 == 0o666 & ~umask

    def failing(network, path, ext):
        path.write_bytes(b"half a file")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(vesk.io.files, "_write", failing)
    with pytest.raises(OSError):
        net.save(target)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["net.npz", "new.json"]


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_a_killed_save_leaves_no_partial_file(net, tmp_path, sig):
    """Killed half-way through writing (kill -9 too), a save leaves the earlier file and nothing else."""
    good = net.save(tmp_path / "net.npz")
    before = good.read_bytes()
    r = _run(f"""
        import os, signal, vesk
        net = vesk.load({str(good)!r})
        write = vesk.io.files._write
        def dying(network, path, ext):
            write(network, path, ext)
            os.kill(os.getpid(), {int(sig)})
        vesk.io.files._write = dying
        net.save({str(good)!r})
    """)
    assert r.returncode == -sig, r.stderr
    assert good.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["net.npz"]


# --- command line exit codes --------------------------------------------------------------------------

def _cli(args, cwd, stdout=subprocess.PIPE, env=None):
    return subprocess.run([sys.executable, "-m", "vesk", *map(str, args)], stdout=stdout, stderr=subprocess.PIPE,
                          text=True, cwd=cwd, timeout=300, env=dict(os.environ, **(env or {})))


def _closed_pipe():
    read, write = os.pipe()
    os.close(read)
    return write


CLI_ROWS = [
    # (args, stdout, expected code, stderr start, file that must exist afterwards)
    (("extract", "im.npy", "-o", "net.npz"), "full", 1, "vesk: error: No space left on device", "net.npz"),
    (("extract", "im.npy", "-o", "net.npz"), "closed", 1, "vesk: error: the output was closed", "net.npz"),
    (("extract", "im.npy", "--chunks", 8, "--workers", -1), None, 2, "vesk: error: --workers needs a positive", None),
    (("extract", "im.npy", "--chunks", 8, "--workers", 0), None, 2, "vesk: error: --workers needs a positive", None),
    (("extract", "im.npy", "--chunks", 8, "--workers", 1, "--memory-limit", "lots"), None, 2,
     "vesk: error: --memory-limit lots", None),
    (("extract", "im.npy", "--chunks", 8, "--scheduler", "not a url"), None, 1,
     "vesk: error: cannot reach the Dask scheduler", None),
    (("extract", "bad.zarr", "--chunks", 8), None, 2, "vesk: error: cannot read bad.zarr as a Zarr array", None),
    (("extract", "im.npy", "--chunks", 8, "--labels", "im.npy/labels.zarr"), None, 2,
     "vesk: error: cannot write the labels", None),
    (("extract", "sdf.zarr", "--chunks", 8, "--labels", "sdf.zarr"), None, 2, "vesk: error: labels sdf.zarr would "
                                                                                "overwrite the input", None),
    (("demo", "--seed", -1), None, 2, "vesk: error: --seed must lie in", None),
    (("plot", "huge.vtu", "-o", "x.png"), None, 2, "vesk: error: huge.vtu is not a vesk network file", None),
    (("permeability", "huge.vtu"), None, 2, "vesk: error: huge.vtu is not a vesk network file", None),
]


@pytest.fixture(scope="module")
def cli_dir(tmp_path_factory, net):
    zarr = pytest.importorskip("zarr")
    d = tmp_path_factory.mktemp("cli")
    np.save(d / "im.npy", IMAGE)
    (d / "bad.zarr").mkdir()
    (d / "bad.zarr" / "zarr.json").write_text("{not json")
    sdf = zarr.open_array(str(d / "sdf.zarr"), mode="w", shape=(8, 8, 8), dtype=np.float32)
    sdf[...] = -1.0
    raw = net.save(d / "net.vtu").read_bytes()
    (d / "huge.vtu").write_bytes(_attr(b"NumberOfPoints", b"100000000000")(raw))
    return d


@pytest.mark.parametrize("args, stdout, code, first, made", CLI_ROWS, ids=[" ".join(map(str, r[0])) + f" {r[1]}"
                                                                         for r in CLI_ROWS])
def test_cli_exit_codes(cli_dir, args, stdout, code, first, made):
    if stdout == "full" and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    target = {"full": lambda: open("/dev/full", "w"), "closed": _closed_pipe, None: lambda: subprocess.PIPE}[stdout]()
    if made:
        (cli_dir / made).unlink(missing_ok=True)
    try:
        r = _cli(args, cli_dir, stdout=target, env={"PYTHONUNBUFFERED": "1"})
    finally:
        if stdout == "full":
            target.close()
        elif stdout == "closed":
            os.close(target)
    lines = r.stderr.strip().splitlines()
    assert r.returncode == code, r.stderr
    assert len(lines) == 1 and lines[0].startswith(first), r.stderr
    if made:
        assert (cli_dir / made).is_file()  # saved before anything was printed


@pytest.mark.parametrize("sig, code, line, more", [
    (signal.SIGINT, 130, "vesk: interrupted", []),
    (signal.SIGTERM, 143, "vesk: terminated", []),
    # the workers' running tasks are stopped before the work directory goes (they used to write on into it)
    (signal.SIGINT, 130, "vesk: interrupted", ["--workers", "2"]),
])
def test_cli_signals_end_in_one_line_and_clean_up(tmp_path, sig, code, line, more):
    # above 64^3 voxels, so that the stages are reported: the signal comes once the first has started
    np.save(tmp_path / "im.npy", np.tile(IMAGE, (4, 4, 4))[:66, :66, :66])
    (tmp_path / "work").mkdir()
    proc = subprocess.Popen([sys.executable, "-m", "vesk", "extract", "im.npy", "--chunks", "4", "--workdir", "work",
                             *more], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    proc.stderr.readline()  # the first stage has started
    proc.send_signal(sig)
    err = proc.stderr.read()
    assert proc.wait(timeout=120) == code
    assert err.strip().splitlines()[-1] == line and "Traceback" not in err
    assert list((tmp_path / "work").iterdir()) == []


# --- chunked work directory ---------------------------------------------------------------------------

USER_NAMES = ("input.zarr", "sdf.zarr", "components.zarr", "keys.zarr", "pieces.zarr", "faces", "labels.zarr")


def _user_files(root):
    """A work directory already holding a user's files under every name the chunked path ever used."""
    for name in USER_NAMES:
        (root / name).mkdir(parents=True)
        (root / name / "mine.txt").write_text(name)
    return {p.relative_to(root): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def _source(tmp_path):
    zarr = pytest.importorskip("zarr")
    path = tmp_path / "data" / "im.zarr"
    array = zarr.open_array(str(path), mode="w", shape=IMAGE.shape, dtype=np.uint8, chunks=(8, 8, 8))
    array[...] = IMAGE
    return path


# (labels, expected error) for label targets whose writing would destroy the input or a user's files
LABEL_ROWS = [
    ("data/im.zarr", "would overwrite the input"),
    ("data/im.zarr/labels.zarr", "would overwrite the input"),
    ("data", "would overwrite the input"),
    ("work", "would hold the work directory"),
    ("work/faces", "exists and is not a Zarr array"),
    ("data/notes.txt", "exists and is not a Zarr array"),
    ("data/notes.txt/labels.zarr", "is not a directory"),
    ("data/group.zarr", "exists and is a Zarr group"),  # writing the labels there removed the group's arrays
]


@pytest.mark.parametrize("labels, message", LABEL_ROWS, ids=[r[0] for r in LABEL_ROWS])
def test_chunked_refuses_labels_that_destroy(tmp_path, labels, message):
    source = _source(tmp_path)
    (tmp_path / "data" / "notes.txt").write_text("notes")
    import zarr

    group = zarr.open_group(str(tmp_path / "data" / "group.zarr"), mode="w")
    group.create_array("precious", shape=(3,), dtype="int64")[...] = [1, 2, 3]
    before = _user_files(tmp_path / "work")
    with pytest.raises(ValueError, match=message):
        extract_chunked(str(source), chunks=8, labels=str(tmp_path / labels), workdir=str(tmp_path / "work"))

    np.testing.assert_array_equal(zarr.open_array(str(source), mode="r")[...], IMAGE)
    assert (tmp_path / "data" / "notes.txt").read_text() == "notes"
    np.testing.assert_array_equal(zarr.open_group(str(tmp_path / "data" / "group.zarr"), mode="r")["precious"][...],
                                  [1, 2, 3])
    assert {p.relative_to(tmp_path / "work"): p.read_bytes() for p in (tmp_path / "work").rglob("*")
            if p.is_file()} == before


def _interrupt_at(stage, sig):
    def say(text):
        if text.startswith(stage):
            os.kill(os.getpid(), sig)
    return say


# (what happens, keyword arguments, expected exception) - afterwards the work directory holds the user's
# files as they were and nothing else (plus the labels of a successful run)
WORKDIR_ROWS = [
    ("success", {}, None),
    ("failure", {"source": np.full(IMAGE.shape, 2, np.uint8)}, ValueError),
    ("Ctrl-C", {"progress": _interrupt_at("basins and grains", signal.SIGINT)}, KeyboardInterrupt),
]


@pytest.mark.parametrize("case, kwargs, error", WORKDIR_ROWS, ids=[r[0] for r in WORKDIR_ROWS])
def test_chunked_work_directory_keeps_the_users_files(tmp_path, case, kwargs, error):
    work = tmp_path / "work"
    before = _user_files(work)
    kwargs = dict(kwargs)
    source = kwargs.pop("source", IMAGE)
    if error is None:
        net = extract_chunked(source, chunks=8, workdir=str(work), **kwargs)
        labels = os.path.relpath(net.chunk_info["labels"], work)
        assert labels.startswith("vesk-labels-") and net.n_pores == vesk.extract(IMAGE).n_pores
        made = {os.path.relpath(p, work).split(os.sep)[0] for p in work.iterdir()} - set(USER_NAMES)
        assert made == {labels.split(os.sep)[0]}
    else:
        with pytest.raises(error):
            extract_chunked(source, chunks=8, workdir=str(work), **kwargs)
        assert sorted(p.name for p in work.iterdir()) == sorted(USER_NAMES)
    assert {p.relative_to(work): p.read_bytes() for p in work.rglob("*") if p.is_file()
            and p.relative_to(work).parts[0] in USER_NAMES} == before


# (workdir, expected error) for work directories the run cannot use: refused before any work
BAD_WORKDIRS = [
    ("notes.txt", "the work directory .*notes.txt exists and is not a directory"),
    ("notes.txt/work", "cannot make the work directory .*notes.txt is not a directory"),
    ("", "workdir must be a directory path"),
]


@pytest.mark.parametrize("workdir, message", BAD_WORKDIRS, ids=[r[0] or "empty" for r in BAD_WORKDIRS])
def test_chunked_refuses_unusable_work_directories(tmp_path, workdir, message):
    (tmp_path / "notes.txt").write_text("notes")
    with pytest.raises(ValueError, match=message):
        extract_chunked(IMAGE, chunks=8, workdir=str(tmp_path / workdir) if workdir else "")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes.txt"]
    assert (tmp_path / "notes.txt").read_text() == "notes"


def test_chunked_refuses_a_work_directory_inside_the_input(tmp_path):
    source = _source(tmp_path)
    with pytest.raises(ValueError, match="lies inside the input"):
        extract_chunked(str(source), chunks=8, workdir=str(source / "work"))
    assert not (source / "work").exists()
    import zarr

    np.testing.assert_array_equal(zarr.open_array(str(source), mode="r")[...], IMAGE)


def test_chunked_removes_the_work_directories_it_made(tmp_path):
    """A missing work directory is made, with its missing parents, and every one of them removed at the end."""
    net = extract_chunked(IMAGE, chunks=8, workdir=str(tmp_path / "a" / "b" / "c"), labels=str(tmp_path / "l.zarr"))
    assert net.n_pores == vesk.extract(IMAGE).n_pores
    assert sorted(p.name for p in tmp_path.iterdir()) == ["l.zarr"]


def test_chunked_thin_periodic_grid_and_bool_chunks():
    """A box around a (1, 1, 64) periodic line wraps it 65 times: once read piece by piece (195 s), now once."""
    line = np.zeros((1, 1, 64), np.uint8)
    line[0, 0, 10:30] = line[0, 0, 40:60] = 1
    one, chunked = vesk.extract(line, periodic=True), extract_chunked(line, chunks=8, periodic=True)
    assert chunked.n_pores == one.n_pores == 2 and np.array_equal(chunked.throats, one.throats)
    np.testing.assert_array_equal(chunked.label_store[...], one.labels)
    with pytest.raises(ValueError, match="not a bool"):
        extract_chunked(line, chunks=True)


def test_chunked_cleans_up_on_sigterm(tmp_path):
    (tmp_path / "work").mkdir()
    np.save(tmp_path / "im.npy", IMAGE)
    r = _run(f"""
        import os, signal, numpy as np
        from vesk.chunked import extract_chunked
        def say(text):
            if text.startswith("basins and grains"):
                os.kill(os.getpid(), signal.SIGTERM)
        extract_chunked(np.load({str(tmp_path / "im.npy")!r}), chunks=8, workdir={str(tmp_path / "work")!r},
                        progress=say)
        print("not terminated")
    """)
    assert r.returncode == -signal.SIGTERM and "not terminated" not in r.stdout, r.stderr
    assert list((tmp_path / "work").iterdir()) == []


# --- process environment ------------------------------------------------------------------------------

ENV_ROWS = [
    # (environment, expected workers as a function of the ceiling, warning expected)
    ({"KOKKOS_NUM_THREADS": "100000"}, lambda ceiling: ceiling, True),  # was SIGSEGV
    ({"KOKKOS_NUM_THREADS": "4000"}, lambda ceiling: ceiling, True),  # was a hang
    ({"KOKKOS_NUM_THREADS": "99999999999999999999999"}, lambda ceiling: ceiling, True),
    ({"KOKKOS_NUM_THREADS": "3"}, lambda ceiling: 3, False),
    ({"KOKKOS_NUM_THREADS": "100000", "OMP_NUM_THREADS": "2"}, lambda ceiling: ceiling, True),
]


@pytest.mark.parametrize("env, workers, warned", ENV_ROWS, ids=[" ".join(f"{k}={v}" for k, v in r[0].items())
                                                                for r in ENV_ROWS])
def test_worker_ceiling_covers_kokkos_num_threads(env, workers, warned):
    full = {k: v for k, v in os.environ.items() if k not in ("KOKKOS_NUM_THREADS", "OMP_NUM_THREADS")}
    r = _run("""
        import os, numpy as np, _vesk
        pores = len(_vesk.extract_pores(np.ones((4, 4, 4), np.float32), [0, 0, 0], [1, 1, 1]))
        print(_vesk.worker_count, pores, os.environ["KOKKOS_NUM_THREADS"])
    """, env=dict(full, **env))
    assert r.returncode == 0, r.stderr
    count, pores, seen = r.stdout.split()
    ceiling = max(64, 8 * (os.cpu_count() or 1))
    assert int(count) == workers(ceiling) and int(pores) == 1
    assert seen == env["KOKKOS_NUM_THREADS"]  # the user's value is put back after the bring-up
    assert ("KOKKOS_NUM_THREADS=" in r.stderr and "RuntimeWarning" in r.stderr) == warned


# --- arguments ------------------------------------------------------------------------------------------

SDF = smooth_volume((20, 21, 22), seed=5, offset=0.8)


@pytest.mark.parametrize("origin", [1e7, 1e8, 1e12, -3.3e5])
def test_network_does_not_depend_on_the_origin(origin):
    """Centres and merges are relative to the grid: a far origin shifts the network and changes nothing else
    (it used to lose pores: 1e8 merged 89 into 57, 1e12 into 1)."""
    base = vesk.extract(SDF, trust_spacing=True)  # a smooth field, steeper than a distance
    moved = vesk.extract(SDF, origin_zyx=(origin,) * 3, trust_spacing=True)
    assert moved.n_pores == base.n_pores and np.array_equal(moved.throats, base.throats)
    np.testing.assert_array_equal(moved.labels, base.labels)
    np.testing.assert_allclose(moved.coords - origin, base.coords, rtol=0, atol=abs(origin) * 2.0 ** -52 * 4)


# (call, exception, message): each names the argument the user passed
ARGUMENT_ROWS = [
    ("sdf beyond 1e19", lambda: vesk.extract(SDF * np.float32(1e19), trust_spacing=True), ValueError,
     "sdf values are too large"),
    ("spacing 1e38", lambda: vesk.extract(SDF, spacing_zyx=(1e38,) * 3, trust_spacing=True), ValueError,
     "spacing_zyx is too large"),
    ("grad_p_zyx 1e308", lambda: vesk.flow(SDF, *(np.zeros(SDF.shape),) * 4, grad_p_zyx=[1e308] * 3), ValueError,
     "grad_p_zyx is too large"),
    ("four-value grad_p_zyx", lambda: vesk.flow(SDF, *(np.zeros(SDF.shape),) * 4, grad_p_zyx=[0, 0, 0, 1]),
     RuntimeError, "grad_p_zyx must have three values"),
    ("four-value origin", lambda: vesk.extract(SDF, origin_zyx=(0, 0, 0, 1)), ValueError, "origin_zyx must be three"),
    ("core origin 1e300", lambda: _vesk.extract_pores(SDF, [1e300, 0, 0], [1, 1, 1]), RuntimeError,
     "origin_zyx values must lie within the float32 range"),
    ("core four-value spacing", lambda: _vesk.extract_pores(SDF, [0, 0, 0], [1, 1, 1, 1]), RuntimeError,
     "spacing_zyx must have three values"),
    ("chunked sdf beyond 1e19", lambda: extract_chunked(SDF * np.float32(1e19), chunks=11, trust_spacing=True),
     ValueError,
     "sdf values are too large"),
    # distances are taken in units of the smallest spacing: a ratio beyond float32 is no finite grid
    ("spacing ratio 1e40", lambda: vesk.extract(IMAGE, spacing_zyx=(1e-40, 1, 1)), ValueError,
     "spacing_zyx is too unequal for float32 distances"),
    ("chunked spacing ratio 1e39", lambda: extract_chunked(IMAGE, chunks=11, spacing_zyx=(1, 1e-39, 1)), ValueError,
     "spacing_zyx is too unequal for float32 distances"),
]


@pytest.mark.parametrize("case, call, error, message", ARGUMENT_ROWS, ids=[r[0] for r in ARGUMENT_ROWS])
def test_arguments_are_named_when_they_overflow(case, call, error, message):
    with pytest.raises(error) as err:
        call()
    assert str(err.value).startswith(message), str(err.value)


@pytest.mark.parametrize("ext", ["npz", "json", "vtu", "vtp"])
@pytest.mark.parametrize("periodic", [True, False])
def test_a_network_without_pores_loads_back_from_every_format(tmp_path, ext, periodic):
    """A JSON file's empty lists have no second axis: json, vtu and vtp files of a network without pores
    were refused on load."""
    image = np.zeros((8, 8, 8), bool)
    image[3, 3, 3] = True
    net = vesk.extract(image, periodic=periodic, min_pore_volume=10.0)
    assert net.n_pores == 0
    back = vesk.load(net.save(tmp_path / f"none.{ext}"))
    assert back.n_pores == back.n_throats == 0 and back.coords.shape == (0, 3)
    assert back.periodic == periodic
