"""The chunked path's work arrays against a NumPy array holding the same writes."""
import os
import pickle

import numpy as np
import pytest

pytest.importorskip("numcodecs")

from vesk.work_store import WorkArray

SHAPE, CHUNKS = (13, 10, 9), (4, 5, 3)


def _box(lo, hi):
    return tuple(slice(l, h) for l, h in zip(lo, hi))


# writes (whole chunks, parts of chunks, the ragged end, a constant), then reads of boxes across them
WRITES = [
    ((0, 0, 0), (4, 5, 3)),        # one whole chunk
    ((4, 0, 0), (13, 10, 9)),      # whole chunks to the ragged end
    ((1, 2, 1), (3, 7, 8)),        # parts of several chunks, over what is stored
    ((12, 9, 8), (13, 10, 9)),     # one voxel of a ragged chunk
]
READS = [
    ((0, 0, 0), (13, 10, 9)),
    ((3, 4, 2), (9, 6, 7)),
    ((12, 0, 8), (13, 10, 9)),
    ((5, 5, 5), (5, 8, 9)),        # empty
]


@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.int64, np.uint8, bool])
def test_boxes_read_what_was_written(tmp_path, dtype):
    rng = np.random.default_rng(3)
    array = WorkArray(tmp_path / "a", SHAPE, dtype, CHUNKS)
    want = np.zeros(SHAPE, dtype)  # chunks never written read as zeros
    for lo, hi in WRITES[:1] + WRITES[2:]:
        value = (rng.standard_normal(tuple(h - l for l, h in zip(lo, hi))) * 100).astype(dtype)
        array[_box(lo, hi)] = value
        want[_box(lo, hi)] = value
    for lo, hi in READS:
        assert np.array_equal(array[_box(lo, hi)], want[_box(lo, hi)])
    array[_box(*WRITES[1])] = 7  # a scalar fills the box
    want[_box(*WRITES[1])] = 7
    out = np.full((SHAPE[0] + 2, SHAPE[1], SHAPE[2]), 99, dtype)[1:-1]  # strided, into part of a larger array
    array.read_into(_box((0, 0, 0), SHAPE), out)
    assert np.array_equal(out, want)
    # a second array on the same directory (as a worker process opens it) sees the same values
    again = pickle.loads(pickle.dumps(array))
    assert (again.shape, again.dtype, again.chunks) == (SHAPE, np.dtype(dtype), CHUNKS)
    assert np.array_equal(again[:, :, :], want)


def test_files_are_whole_chunks(tmp_path):
    array = WorkArray(tmp_path / "a", SHAPE, np.int32, CHUNKS)
    array[:, :, :] = np.arange(np.prod(SHAPE), dtype=np.int32).reshape(SHAPE)
    names = sorted(os.listdir(tmp_path / "a"))
    assert len(names) == 4 * 2 * 3 and not any(n.endswith(".part") for n in names)


@pytest.mark.parametrize("key, error", [
    ((slice(0, 2), slice(0, 2)), IndexError),
    ((slice(0, 4, 2), slice(None), slice(None)), IndexError),
    ((0, slice(None), slice(None)), IndexError),
])
def test_bad_boxes_are_refused(tmp_path, key, error):
    array = WorkArray(tmp_path / "a", SHAPE, np.int32, CHUNKS)
    with pytest.raises(error):
        array[key]
    with pytest.raises(error):
        array[key] = 1


def test_read_into_checks_the_shape(tmp_path):
    array = WorkArray(tmp_path / "a", SHAPE, np.int32, CHUNKS)
    with pytest.raises(ValueError, match="out has shape"):
        array.read_into(_box((0, 0, 0), (2, 2, 2)), np.zeros((2, 2, 3), np.int32))


@pytest.mark.parametrize("shape, chunks", [((4, 4), (2, 2, 2)), ((4, 4, 4), (2, 0, 2))])
def test_bad_layouts_are_refused(tmp_path, shape, chunks):
    with pytest.raises(ValueError, match="3-d shape and positive chunks"):
        WorkArray(tmp_path / "a", shape, np.int32, chunks)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_reads_and_writes(tmp_path):
    """The store's threads, started in the parent, do not exist in a forked child: it starts its own."""
    import multiprocessing

    array = WorkArray(tmp_path / "a", SHAPE, np.int32, CHUNKS)
    array[:, :, :] = np.arange(np.prod(SHAPE), dtype=np.int32).reshape(SHAPE)  # the parent's threads are up
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(1) as pool:
        total = pool.apply_async(_child_round_trip, (array,)).get(timeout=60)
    assert total == int(np.arange(np.prod(SHAPE)).sum()) + 1
    assert array[0:1, 0:1, 0:1][0, 0, 0] == 1


def _child_round_trip(array):
    array[0:4, 0:5, 0:3] = np.asarray(array[0:4, 0:5, 0:3]) + np.eye(1, 60, dtype=np.int32).reshape(4, 5, 3)
    return int(array[:, :, :].sum())
