"""The Python surface: names, signatures, docstrings, runtime attribute, type errors."""
import numpy as np
import pytest

import _vesk

SIGNATURES = {
    "extract_pores": "extract_pores(sdf: ndarray[dtype=float32, order='C'], origin_zyx: collections.abc.Sequence[float], "
    "spacing_zyx: collections.abc.Sequence[float]) -> list[Pore]",
    "segment_volume": "segment_volume(sdf: ndarray[dtype=float32, order='C'], spacing_zyx: "
    "collections.abc.Sequence[float]) -> numpy.ndarray[dtype=int32]",
    "extract_topology": "extract_topology(segmentation: ndarray[dtype=int32, order='C', writable=False], shape_zyx: "
    "collections.abc.Sequence[int] | None = None) -> numpy.ndarray[dtype=int32]",
    "extract_pore_network": "extract_pore_network(sdf: ndarray[dtype=float32, order='C'], origin_zyx: "
    "collections.abc.Sequence[float], spacing_zyx: collections.abc.Sequence[float]) -> tuple",
    "extract_network_flow": "extract_network_flow(sdf: ndarray[dtype=float32, order='C'], origin_zyx: "
    "collections.abc.Sequence[float], spacing_zyx: collections.abc.Sequence[float], u: ndarray[dtype=float64, "
    "order='C'], v: ndarray[dtype=float64, order='C'], w: ndarray[dtype=float64, order='C'], p: "
    "ndarray[dtype=float64, order='C'], ox: ndarray[dtype=float64, order='C'] | None = None, oy: "
    "ndarray[dtype=float64, order='C'] | None = None, oz: ndarray[dtype=float64, order='C'] | None = None, "
    "grad_p_zyx: collections.abc.Sequence[float] = [0.0, 0.0, 0.0]) -> dict",
    "finalize": "finalize() -> None",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_is_first_line_of_doc(name):
    doc = getattr(_vesk, name).__doc__
    assert doc.split("\n")[0] == SIGNATURES[name]


def test_module_contents_and_runtime():
    assert _vesk.__doc__.startswith("vesk \u2014 pore-network extraction from SDF geometry (Kokkos).\n\nArrays are")
    assert _vesk.execution_space == "Threads"
    for name in ["SDFReader", "Pore", *SIGNATURES]:
        assert hasattr(_vesk, name)


def test_docstrings_verbatim():
    assert _vesk.finalize.__doc__.endswith(
        "Release every live object and zero-copy array of this module, then Kokkos::finalize() (deterministic "
        "teardown; also run automatically at interpreter exit). Idempotent. After it, the module's solver objects "
        "and *_view arrays must not be used.")
    assert _vesk.extract_pores.__doc__.split("\n\n", 1)[1].startswith("Pore detection: every voxel with sdf > 0")
    assert "Capped at 1e6" not in _vesk.extract_pores.__doc__
    net = _vesk.extract_pore_network.__doc__
    assert "\n\nUNITS: everything is in the system" in net
    assert net.endswith("Radii, counts and topology are unaffected.")
    flow = _vesk.extract_network_flow.__doc__
    assert "\n\nReturns a dict: 'pores' (list[Pore], ordered by label: pores[k] is label k+1)" in flow
    assert "\n\nPRECONDITION (cross-repo, not checkable here):" in flow
    assert _vesk.Pore.x.__doc__ == "Centre x coordinate (physical units of origin_zyx / spacing_zyx)."
    assert _vesk.Pore.radius.__doc__ == "Inscribed-sphere radius = the SDF value at the peak voxel (physical units)."
    assert _vesk.SDFReader.__doc__.startswith("VTI (VTK ImageData) reader for a signed-distance-field volume.")
    assert _vesk.SDFReader.read_vti.__doc__.split("\n")[0] == "read_vti(arg: str, /) -> tuple"


def test_sdf_reader_has_no_constructor():
    with pytest.raises(TypeError, match="SDFReader: no constructor defined!"):
        _vesk.SDFReader()


@pytest.mark.parametrize("call", [
    lambda: _vesk.extract_pores("not an array", [0, 0, 0], [1, 1, 1]),
    lambda: _vesk.extract_pores(np.zeros((2, 2, 2), np.float32), "abc", [1, 1, 1]),
    lambda: _vesk.segment_volume(np.zeros((2, 2, 2), np.float32), None),
    lambda: _vesk.extract_topology(np.zeros((2, 2, 2), np.int32), (1.5, 2, 2)),
    lambda: _vesk.SDFReader.read_vti(42),
    lambda: _vesk.SDFReader.read_vti(None),
])
def test_unacceptable_arguments_are_type_errors(call):
    with pytest.raises(TypeError, match=r"\(\): incompatible function arguments"):
        call()


def test_pore_class():
    p = _vesk.Pore()
    assert (p.x, p.y, p.z, p.radius) == (0.0, 0.0, 0.0, 0.0)
    assert repr(p) == "Pore(x=0, y=0, z=0, radius=0)"
    q = _vesk.Pore(1.5, 2, 0.25, 3)
    assert repr(q) == "Pore(x=1.5, y=2, z=0.25, radius=3)"
    q.y = 0.1
    assert q.y == float(np.float32(0.1)) and q.y != 0.1
    q2 = _vesk.Pore(x=1, y=2, z=3, radius=4)
    assert (q2.x, q2.y, q2.z, q2.radius) == (1, 2, 3, 4)
    big = _vesk.Pore(1e38, -1e38, 1.2345678e-30, 3e38)
    assert len(repr(big)) < 128
