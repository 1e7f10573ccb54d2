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
    want = np.zeros(SHAPE, dtype)
    for lo, hi in (WRITES[0], WRITES[3]):  # a whole chunk; part of a chunk never written (the rest is 0)
        value = (rng.standard_normal(tuple(h - l for l, h in zip(lo, hi))) * 100).astype(dtype)
        array[_box(lo, hi)] = value
        want[_box(lo, hi)] = value
    assert np.array_equal(array[_box(*WRITES[3])], want[_box(*WRITES[3])])
    assert np.array_equal(array[12:13, 5:10, 6:9], want[12:13, 5:10, 6:9])  # the chunk around it: zeros
    with pytest.raises(FileNotFoundError, match=r"a chunk of a work array is missing"):
        array[:, :, :]  # every chunk is written before it is read: one that is not is an error
    array[_box(*WRITES[1])] = np.asarray(7).astype(dtype)  # a scalar fills the box, over what was stored
    want[_box(*WRITES[1])] = 7
    lo, hi = WRITES[2]  # parts of several chunks, over what is stored
    value = (rng.standard_normal(tuple(h - l for l, h in zip(lo, hi))) * 100).astype(dtype)
    array[_box(lo, hi)] = value
    want[_box(lo, hi)] = value
    for lo, hi in READS:
        assert np.array_equal(array[_box(lo, hi)], want[_box(lo, hi)])
    out = np.full((SHAPE[0] + 2, SHAPE[1], SHAPE[2]), 99, dtype)[1:-1]  # strided, into part of a larger array
    array.read_into(_box((0, 0, 0), SHAPE), out)
    assert np.array_equal(out, want)
    # a second array on the same directory (as a worker process opens it) sees the same values
    again = pickle.loads(pickle.dumps(array))
    assert (again.shape, again.dtype, again.chunks) == (SHAPE, np.dtype(dtype), CHUNKS)
    assert np.array_equal(again[:, :, :], want)


def _whole(tmp_path, name="a"):
    array = WorkArray(tmp_path / name, SHAPE, np.int32, CHUNKS)
    array[:, :, :] = np.arange(np.prod(SHAPE), dtype=np.int32).reshape(SHAPE)
    return array


def test_faults_on_disk_name_what_is_wrong(tmp_path):
    array = _whole(tmp_path)
    (tmp_path / "a" / "1.0.0").write_bytes(b"not a chunk")
    with pytest.raises(OSError, match=r"1\.0\.0: a chunk of a work array is damaged"):
        array[4:8, 0:5, 0:3]
    (tmp_path / "a" / "1.0.0").write_bytes((tmp_path / "a" / "0.0.1").read_bytes()[:20])
    with pytest.raises(OSError, match="damaged"):
        array[4:8, 0:5, 0:3]
    assert np.array_equal(array[0:4, :, :], np.arange(np.prod(SHAPE)).reshape(SHAPE)[0:4])  # the rest reads
    # a worker that cannot reach the work directory is told so; it does not make an empty one of its own
    gone = pickle.loads(pickle.dumps(WorkArray(tmp_path / "b", SHAPE, np.int32, CHUNKS)))
    (tmp_path / "b").rmdir()
    for job in (lambda: gone[0:1, 0:1, 0:1], lambda: gone.__setitem__((slice(0, 4), slice(0, 5), slice(0, 3)), 1)):
        with pytest.raises(FileNotFoundError, match="every worker must reach the work directory"):
            job()
    assert not (tmp_path / "b").exists()


def test_values_are_not_converted_beyond_same_kind(tmp_path):
    array = _whole(tmp_path)
    with pytest.raises(ValueError, match="out has dtype int16, the work array int32"):
        array.read_into(_box((0, 0, 0), (1, 1, 1)), np.zeros((1, 1, 1), np.int16))
    for value, name in ((2.9, "float"), (np.float64(2.9), "float64"), (np.zeros((1, 1, 1)), "float64")):
        with pytest.raises(TypeError, match=f"cannot store {name} values in a work array of int32"):
            array[0:1, 0:1, 0:1] = value
    for value in (5, np.int64(5), np.ones((1, 1, 1), np.int16) * 5):  # integers of another width are integers
        array[0:1, 0:1, 0:1] = value
        assert array[0:1, 0:1, 0:1][0, 0, 0] == 5


def test_files_are_whole_chunks(tmp_path):
    _whole(tmp_path)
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
