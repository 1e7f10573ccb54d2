"""VTI reader: layout, every check and message, hostile files."""
import gc
import pathlib
import struct

import numpy as np
import pytest

import _vesk
from conftest import run_python, smooth_volume

TAG = b'<AppendedData encoding="raw">'


def vti_bytes(volume=None, extent=None, origin=(0, 0, 0), spacing=(1, 1, 1), count=None, pad=0, tail=b"",
              header_extra=b"", with_origin=True, with_spacing=True, block=None):
    """The exact layout: XML header text, the '_' marker, a little-endian uint64 count, the block."""
    if volume is not None:
        nz, ny, nx = volume.shape
        extent = extent or (0, nx - 1, 0, ny - 1, 0, nz - 1)
        block = np.ascontiguousarray(volume, "<f4").tobytes() if block is None else block
    block = b"" if block is None else block
    attrs = b'WholeExtent="%s"' % " ".join(map(str, extent)).encode()
    if with_origin:
        attrs += b' Origin="%s"' % " ".join(map(repr, map(float, origin))).encode()
    if with_spacing:
        attrs += b' Spacing="%s"' % " ".join(map(repr, map(float, spacing))).encode()
    head = (b'<?xml version="1.0"?>\n<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" '
            b'header_type="UInt64">\n<ImageData ' + attrs + b'>\n' + header_extra + b' ' * pad +
            b'<Piece><PointData Scalars="sdf"><DataArray type="Float32" Name="sdf" format="appended" offset="0"/>'
            b'</PointData></Piece></ImageData>\n  ' + TAG + b'\n   _')
    n = len(block) if count is None else count
    return head + struct.pack("<Q", n) + block + tail + b"\n</AppendedData>\n</VTKFile>\n"


def write(tmp_path, data, name="v.vti"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def read(path):
    return _vesk.SDFReader.read_vti(path)


VOL = smooth_volume((3, 4, 5), seed=1)


def test_round_trip_values_geometry_and_order(tmp_path):
    sdf, origin, spacing = read(write(tmp_path, vti_bytes(VOL, origin=(1, 2, 3), spacing=(0.1, 0.2, 0.5))))
    assert sdf.dtype == np.float32 and sdf.shape == (3, 4, 5) and sdf.flags.c_contiguous and sdf.flags.writeable
    np.testing.assert_array_equal(sdf, VOL)
    assert origin == [3.0, 2.0, 1.0]
    assert spacing == [0.5, float(np.float32(0.2)), float(np.float32(0.1))] and spacing[2] != 0.1


@pytest.mark.parametrize("extent, shape", [((0, 99, 0, 49, 0, 9), (10, 50, 100)), ((5, 6, 0, 0, 0, 0), (1, 1, 2)),
                                           ((-3, -1, 7, 8, 100, 100), (1, 2, 3))])
def test_extents_need_not_start_at_zero(tmp_path, extent, shape):
    vol = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    sdf, _, _ = read(write(tmp_path, vti_bytes(vol, extent=extent)))
    np.testing.assert_array_equal(sdf, vol)


def test_missing_origin_and_spacing_read_as_zero(tmp_path):
    data = vti_bytes(VOL, with_origin=False, with_spacing=False)
    assert read(write(tmp_path, data))[1:] == ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0])
    # parsing stops at the first bad component
    data = vti_bytes(VOL, with_spacing=False, header_extra=b'Spacing="2 x 4" ')
    assert read(write(tmp_path, data))[2] == [0.0, 0.0, 2.0]


def test_short_file_trailing_bytes_and_big_file(tmp_path):
    data = vti_bytes(VOL, tail=b"\x00garbage after the block" * 10)
    assert len(data) < 8192
    np.testing.assert_array_equal(read(write(tmp_path, data))[0], VOL)
    big = smooth_volume((64, 80, 96), seed=2)
    np.testing.assert_array_equal(read(write(tmp_path, vti_bytes(big), "big.vti"))[0], big)


def message(tmp_path, data):
    path = write(tmp_path, data)
    with pytest.raises(RuntimeError) as err:
        read(path)
    return str(err.value), path


def test_tag_must_lie_within_the_first_8192_bytes(tmp_path):
    probe = vti_bytes(VOL)
    start = probe.index(TAG)
    # pad so that the tag starts 10 bytes before the boundary: it straddles it
    data = vti_bytes(VOL, pad=8192 - 10 - start)
    assert data.index(TAG) < 8192 < data.index(TAG) + len(TAG)
    assert message(tmp_path, data)[0] == "Could not find AppendedData tag"
    data = vti_bytes(VOL, pad=8192 - len(TAG) - 3 - start)   # tag fits, '_' just beyond
    assert data.index(b"_", data.index(TAG)) >= 8192
    assert message(tmp_path, data)[0] == "Could not find binary data marker '_' in first 8KB"


def test_length_and_truncation_messages(tmp_path):
    data = vti_bytes(VOL, count=VOL.nbytes + 8, tail=b"\0" * 64)
    text, path = message(tmp_path, data)
    assert text == (f"VTI appended data length ({VOL.nbytes + 8} bytes) does not match WholeExtent x Float32 "
                    f"({VOL.nbytes} bytes) in {path}: expected one uncompressed Float32 array (raw appended encoding)")
    short = vti_bytes(VOL, block=np.ascontiguousarray(VOL).tobytes()[:-4], count=VOL.nbytes)
    short = short[:short.index(b"\n</AppendedData>")]
    text, path = message(tmp_path, short)
    assert text == f"VTI file {path} is truncated: read {VOL.nbytes - 4} of {VOL.nbytes} data bytes"


def test_short_file_claiming_a_huge_volume_fails_fast(tmp_path):
    data = vti_bytes(extent=(0, 1023, 0, 1023, 0, 1022), count=4 * 1024 * 1024 * 1023, block=b"\0" * 40)
    data = data[:data.index(b"\n</AppendedData>")]
    text, path = message(tmp_path, data)
    assert text == f"VTI file {path} is truncated: read 40 of {4 * 1024 * 1024 * 1023} data bytes"


@pytest.mark.parametrize("extent, fragment", [
    (b"0 1 2", "WholeExtent"), (b"0 x 0 1 0 1", "WholeExtent"), (b"0 -5 0 0 0 0", "WholeExtent"),
    (b"0 2147483647 0 0 0 0", "WholeExtent"), (b"0 65535 0 65535 0 1", "WholeExtent"),
])
def test_bad_whole_extent_is_rejected(tmp_path, extent, fragment):
    data = vti_bytes(VOL).replace(b'WholeExtent="0 4 0 3 0 2"', b'WholeExtent="' + extent + b'"')
    text, _ = message(tmp_path, data)
    assert fragment in text


def test_header_messages(tmp_path):
    base = vti_bytes(VOL)
    cases = [
        (base.replace(b"WholeExtent", b"WholeXtent"), "Could not find WholeExtent in VTI header"),
        (base.replace(b'WholeExtent="0 4 0 3 0 2"', b'WholeExtent=""'), "Could not find WholeExtent in VTI header"),
        (base.replace(TAG, b'<AppendedData encoding="base64">'), "Could not find AppendedData tag"),
        (base[:base.index(TAG) + len(TAG)], "Could not find binary data marker '_' in first 8KB"),
        (base[:base.index(b"_", base.index(TAG)) + 5], "Failed to read data_bytes (UInt64) from file."),
    ]
    for data, expected in cases:
        assert message(tmp_path, data)[0] == expected
    missing = str(tmp_path / "does-not-exist.vti")
    with pytest.raises(RuntimeError, match="^Could not open file: " + missing + "$"):
        read(missing)


def test_argument_types(tmp_path):
    path = write(tmp_path, vti_bytes(VOL))

    class Name(str):
        pass

    np.testing.assert_array_equal(read(Name(path))[0], VOL)
    # any path the OS takes: os.PathLike, bytes, names that are not UTF-8
    np.testing.assert_array_equal(read(pathlib.Path(path))[0], VOL)
    np.testing.assert_array_equal(read(path.encode())[0], VOL)
    odd = tmp_path.as_posix().encode() + b"/caf\xe9-\xff.vti"
    with open(odd, "wb") as f:
        f.write(vti_bytes(VOL))
    np.testing.assert_array_equal(read(odd)[0], VOL)
    with pytest.raises(RuntimeError, match=r"^Could not open file: .*/missing-\\xff\.vti$"):
        read(tmp_path.as_posix().encode() + b"/missing-\xff.vti")
    for nul in (path + "\0.bak", path.encode() + b"\0"):
        with pytest.raises(ValueError, match="NUL"):
            read(nul)  # never the file named by the prefix
    with pytest.raises(TypeError):
        _vesk.SDFReader.read_vti(filename=path)


def test_array_owns_the_whole_volume(tmp_path):
    sdf, _, _ = read(write(tmp_path, vti_bytes(VOL)))
    part = sdf[1:, 2]
    del sdf
    gc.collect()
    np.testing.assert_array_equal(part, VOL[1:, 2])


def test_fuzzed_files_fail_cleanly(tmp_path):
    valid = vti_bytes(smooth_volume((4, 5, 6), seed=3))
    rng = np.random.default_rng(1234)
    path = tmp_path / "fuzz.vti"
    outcomes = {"ok": 0, "error": 0}
    for i in range(3000):
        data = bytearray(valid)
        if i % 3 == 0:
            data = data[:rng.integers(0, len(data))]
        for _ in range(rng.integers(1, 6)):
            if data:
                data[rng.integers(0, len(data))] = rng.integers(0, 256)
        path.write_bytes(bytes(data))
        try:
            read(str(path))
            outcomes["ok"] += 1
        except RuntimeError:
            outcomes["error"] += 1
    assert outcomes["ok"] > 0 and outcomes["error"] > 0


def test_round_trip_through_extraction(tmp_path):
    vol = smooth_volume((16, 17, 18), seed=4)
    sdf, origin, spacing = read(write(tmp_path, vti_bytes(vol, origin=(1, 2, 3), spacing=(0.5, 0.5, 0.5))))
    a = _vesk.extract_pore_network(sdf, origin, spacing)
    b = _vesk.extract_pore_network(vol, [3, 2, 1], [0.5, 0.5, 0.5])
    np.testing.assert_array_equal(a[1], b[1])
    np.testing.assert_array_equal(a[2], b[2])


def test_reading_needs_no_runtime(tmp_path):
    path = write(tmp_path, vti_bytes(VOL))
    out = run_python(f"""
        import _vesk
        _vesk.finalize()
        sdf, o, s = _vesk.SDFReader.read_vti({path!r})
        print(sdf.shape)
    """)
    assert out.strip() == "(3, 4, 5)"




def test_vtk_writer_interoperability(tmp_path):
    vtk = pytest.importorskip("vtk")
    from vtk.util import numpy_support

    vol = smooth_volume((5, 6, 7), seed=5)
    image = vtk.vtkImageData()
    image.SetDimensions(7, 6, 5)
    image.SetOrigin(1.0, 2.0, 3.0)
    image.SetSpacing(0.5, 0.25, 2.0)
    arr = numpy_support.numpy_to_vtk(vol.ravel(), deep=True, array_type=vtk.VTK_FLOAT)
    arr.SetName("sdf")
    image.GetPointData().SetScalars(arr)

    def write_with(path, plain):
        w = vtk.vtkXMLImageDataWriter()
        w.SetFileName(str(path))
        w.SetInputData(image)
        w.SetDataModeToAppended()
        w.EncodeAppendedDataOff()
        if plain:  # otherwise VTK's defaults: zlib blocks behind a UInt32 header
            w.SetCompressorTypeToNone()
            w.SetHeaderTypeToUInt64()
        assert w.Write() == 1

    write_with(tmp_path / "raw.vti", True)
    sdf, origin, spacing = read(str(tmp_path / "raw.vti"))
    np.testing.assert_array_equal(sdf, vol)
    assert origin == [3.0, 2.0, 1.0] and spacing == [2.0, 0.25, 0.5]
    write_with(tmp_path / "default.vti", False)
    with pytest.raises(RuntimeError, match='VTI compressor must be absent'):
        read(str(tmp_path / "default.vti"))


def _vtk_variant(tmp_path, variant):
    """A file written by VTK itself: the plain layout with one thing changed."""
    vtk = pytest.importorskip("vtk")
    from vtk.util import numpy_support

    vol = smooth_volume((5, 6, 7), seed=5)
    image = vtk.vtkImageData()
    image.SetDimensions(7, 6, 5)

    def array(values, name, vtk_type=vtk.VTK_FLOAT):
        a = numpy_support.numpy_to_vtk(values, deep=True, array_type=vtk_type)
        a.SetName(name)
        return a

    if variant == "int32":
        image.GetPointData().SetScalars(array(np.arange(vol.size, dtype=np.int32), "sdf", vtk.VTK_INT))
    elif variant == "vector":
        image.GetPointData().SetScalars(array(np.repeat(vol.ravel(), 3).reshape(-1, 3), "sdf"))
    else:
        if variant == "several arrays":
            image.GetPointData().AddArray(array(np.zeros(vol.size, np.float32), "porosity"))
        image.GetPointData().AddArray(array(vol.ravel(), "sdf"))
        image.GetPointData().SetActiveScalars("sdf")
    w = vtk.vtkXMLImageDataWriter()
    w.SetFileName(str(tmp_path / f"{variant}.vti"))
    w.SetInputData(image)
    w.SetDataModeToAppended()
    w.EncodeAppendedDataOff()
    w.SetCompressorTypeToNone()
    w.SetHeaderTypeToUInt64()
    if variant == "uint32 header":
        w.SetHeaderTypeToUInt32()
    elif variant == "big endian":
        w.SetByteOrderToBigEndian()
    elif variant == "compressed":
        w.SetCompressorTypeToZLib()
    elif variant == "ascii":
        w.SetDataModeToAscii()
    assert w.Write() == 1
    return str(tmp_path / f"{variant}.vti"), vol


VARIANTS = [
    ("plain", None),
    ("several arrays", None),  # the array Scalars names, not the first
    ("int32", 'VTI DataArray type must be Float32, not "Int32"'),
    ("vector", 'VTI DataArray NumberOfComponents must be 1, not "3"'),
    ("uint32 header", 'VTI header_type must be UInt64, not "UInt32"'),
    ("big endian", 'VTI byte_order must be LittleEndian, not "BigEndian"'),
    ("compressed", 'VTI compressor must be absent (uncompressed data), not "vtkZLibDataCompressor"'),
    ("ascii", 'VTI DataArray format must be appended, not "ascii"'),
]


@pytest.mark.parametrize("variant, message", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_vtk_written_variants(tmp_path, variant, message):
    path, vol = _vtk_variant(tmp_path, variant)
    if message is None:
        np.testing.assert_array_equal(read(path)[0], vol)
    else:
        with pytest.raises(RuntimeError) as err:
            read(path)
        assert str(err.value) == message


@pytest.mark.parametrize("header, message", [
    (b'<PointData>', "VTI PointData holds several arrays and no Scalars attribute names the one to read"),
    (b'<PointData Scalars="nope">', 'VTI PointData Scalars names the array "nope", which the file does not hold'),
    (b'<PointData Scalars="\xff\x01">', 'VTI PointData Scalars names the array "\\xff\\x01", which the file does not hold'),
])
def test_array_choice_messages(tmp_path, header, message):
    data = vti_bytes(VOL).replace(b'<PointData Scalars="sdf">', header + b'<DataArray type="Float32" Name="a" '
                                  b'format="appended" offset="0"/>')
    with pytest.raises(RuntimeError) as err:
        read(write(tmp_path, data))
    assert str(err.value) == message


@pytest.mark.parametrize("extent", [b"-9223372036854775808 9223372036854775807 0 0 0 0",
                                    b"9223372036854775807 -9223372036854775808 0 0 0 0"])
def test_extreme_extents_are_refused_without_overflow(tmp_path, extent):
    data = vti_bytes(VOL).replace(b'WholeExtent="0 4 0 3 0 2"', b'WholeExtent="' + extent + b'"')
    assert "WholeExtent" in message(tmp_path, data)[0]
