"""Zero-copy results: arrays own their buffers through capsules; teardown."""
import gc
import numpy as np
import pytest

import _vesk
from conftest import run_python, smooth_volume

SDF = smooth_volume((10, 11, 12), seed=3)


def owner_of(arr):
    """The module's buffer object behind a result array (through NumPy's base chain)."""
    base = arr
    while isinstance(base, np.ndarray) and base.base is not None:
        base = base.base
    return base.obj if isinstance(base, memoryview) else base


def address(arr):
    return arr.__array_interface__["data"][0]


@pytest.mark.parametrize("make", [
    lambda: _vesk.segment_volume(SDF, [1, 1, 1]),
    lambda: _vesk.extract_topology(_vesk.segment_volume(SDF, [1, 1, 1])),
    lambda: _vesk.extract_pore_network(SDF, [0, 0, 0], [1, 1, 1])[1],
    lambda: _vesk.extract_pore_network(SDF, [0, 0, 0], [1, 1, 1])[2],
])
def test_results_are_writable_arrays_over_a_capsule(make):
    arr = make()
    owner = owner_of(arr)
    assert type(owner).__name__ == "nb_ndarray"
    if arr.size:
        assert address(np.from_dlpack(owner)) == address(arr)  # the array is the module's buffer, not a copy
    assert arr.flags.writeable and arr.flags.c_contiguous and arr.dtype == np.int32
    assert not arr.flags.owndata


def test_label_volume_strides_and_pairs_layout():
    seg = _vesk.segment_volume(SDF, [1, 1, 1])
    assert seg.shape == SDF.shape and seg.strides == (4 * 11 * 12, 4 * 12, 4)
    pairs = _vesk.extract_topology(seg)
    assert pairs.ndim == 2 and pairs.shape[1] == 2 and pairs.strides == (8, 4)


def test_views_keep_buffer_alive_and_writes_are_not_shared():
    seg = _vesk.segment_volume(SDF, [1, 1, 1])
    expected = seg.copy()
    sl = seg[3:, ::2, 1]
    del seg
    gc.collect()
    np.testing.assert_array_equal(sl, expected[3:, ::2, 1])
    # results of separate calls never share memory
    a = _vesk.segment_volume(SDF, [1, 1, 1])
    b = _vesk.segment_volume(SDF, [1, 1, 1])
    a[0, 0, 0] = 12345
    assert b[0, 0, 0] == expected[0, 0, 0]
    assert not np.shares_memory(a, b)


def test_empty_results_have_valid_owners():
    pairs = _vesk.extract_topology(np.ones((3, 3, 3), np.int32))
    assert pairs.shape == (0, 2) and pairs.dtype == np.int32
    assert type(owner_of(pairs)).__name__ == "nb_ndarray"


def test_finalize_teardown_in_a_fresh_interpreter():
    out = run_python("""
        import numpy as np, _vesk
        sdf = np.random.default_rng(0).standard_normal((8, 8, 8)).astype(np.float32)
        seg = _vesk.segment_volume(sdf, [1, 1, 1])
        ref = seg.copy()
        sl = seg[1:3]
        assert _vesk.finalize() is None
        assert _vesk.finalize() is None            # idempotent
        seg[0, 0, 0] = 77                           # still readable and writable
        assert seg[0, 0, 0] == 77 and (sl == ref[1:3]).all()
        del seg
        assert (sl == ref[1:3]).all()
        p = _vesk.Pore(1, 2, 3, 4); p.x = 5; repr(p)  # no runtime needed
        for call in (lambda: _vesk.segment_volume(sdf, [1, 1, 1]),
                     lambda: _vesk.extract_pores(sdf, [0, 0, 0], [1, 1, 1]),
                     lambda: _vesk.extract_topology(ref),
                     lambda: _vesk.extract_pore_network(sdf, [0, 0, 0], [1, 1, 1])):
            try:
                call()
            except RuntimeError as e:
                assert "finalised" in str(e), e
            else:
                raise AssertionError("call after finalize did not raise")
        import sys
        del sys.modules["_vesk"]
        try:
            import _vesk
        except ImportError as e:
            print("reimport:", e)
        print("done")
    """)
    assert "done" in out
    assert "reimport: the parallel runtime has been finalised" in out
