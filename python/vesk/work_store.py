"""The chunked path's intermediate arrays: a directory of LZ4-compressed chunks, one file each.

An intermediate is written once per box, read a few times as halo boxes and removed. Zarr's machinery
cost more than the decoding on these reads and writes (0.5 ms and more per stored chunk, a halo box
touching 64), so the work arrays are plain files that a box reads chunk by chunk, on a few threads,
straight into its own array. Only boxes of the same run read them; nothing outside the package does.

Every chunk is written before any box reads it, so a chunk or a directory that is not there is an error
(on a cluster, most often a work directory the worker cannot reach), as is a damaged chunk; each names
its file. Every file is written whole (to a temporary name, then renamed), so a reader never sees half a
chunk.
"""
import itertools
import os
import threading
from concurrent.futures import ThreadPoolExecutor, wait

import numpy as np

_POOL = None
_POOL_LOCK = threading.Lock()


def _pool():
    """Threads that read and write chunks (decoding and copying release the GIL); as many as the core's
    workers, at most 4."""
    global _POOL
    with _POOL_LOCK:
        if _POOL is None:
            try:
                n = int(os.environ.get("OMP_NUM_THREADS", "") or 0)
            except ValueError:
                n = 0
            if n < 1:
                from .workers import available_cores

                n = available_cores()
            _POOL = ThreadPoolExecutor(max(1, min(4, n)), thread_name_prefix="vesk-store")
        return _POOL


def _after_fork_in_child():
    # the parent's threads do not exist in a forked child, and its lock may have been held at the fork
    global _POOL, _POOL_LOCK
    _POOL, _POOL_LOCK = None, threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _each(job, items):
    """job(item) for every item on the store's threads; the first error is raised once all have stopped
    (none still writes into a caller's array or the directory after it)."""
    futures = [_pool().submit(job, item) for item in items]
    wait(futures)
    for f in futures:
        f.result()


def _codec(dtype):
    from numcodecs import Blosc

    # byte shuffling packs labels and counts (few distinct high bytes) well, but makes float distances
    # larger and slower: their low bytes are noise either way
    return Blosc("lz4", 1, Blosc.NOSHUFFLE if dtype.kind == "f" else Blosc.SHUFFLE)


class WorkArray:
    """A grid-shaped array of ``dtype`` stored in ``chunks`` under ``path``, a new directory (or one made
    for it before: ``create=False`` opens it, as a worker does).

    ``a[box] = value`` and ``a[box]`` take a box of slices with steps of 1 inside the shape;
    :meth:`read_into` decodes a box straight into a given array. Values are not converted beyond what
    NumPy's "same_kind" casting allows.
    """

    def __init__(self, path, shape, dtype, chunks, create=True):
        self.path = os.fspath(path)
        self.shape = tuple(int(n) for n in shape)
        self.dtype = np.dtype(dtype)
        self.chunks = tuple(int(c) for c in chunks)
        if len(self.shape) != 3 or len(self.chunks) != 3 or min(self.chunks) < 1 or min(self.shape) < 0:
            raise ValueError(f"a work array needs a 3-d shape and positive chunks, got {shape} and {chunks}")
        if create:
            os.makedirs(self.path, exist_ok=True)

    def __reduce__(self):
        # a worker opens the directory the driver made; it must not make an empty one of its own
        return WorkArray, (self.path, self.shape, self.dtype.str, self.chunks, False)

    @property
    def ndim(self):
        return 3

    def _box(self, key):
        if not isinstance(key, tuple):
            key = (key,)
        if len(key) != 3 or not all(isinstance(k, slice) for k in key):
            raise IndexError("a work array is indexed by a box of three slices")
        box = []
        for k, n in zip(key, self.shape):
            lo, hi, step = k.indices(n)
            if step != 1:
                raise IndexError("a work array is indexed with steps of 1")
            box.append((lo, max(lo, hi)))
        return box

    def _touched(self, box):
        """(chunk coordinates, chunk's box, the part of `box` it holds) of every chunk `box` touches."""
        ranges = [range(lo // c, -(-hi // c)) for (lo, hi), c in zip(box, self.chunks)]
        for index in itertools.product(*ranges):
            own = [(i * c, min((i + 1) * c, n)) for i, c, n in zip(index, self.chunks, self.shape)]
            part = [(max(l, bl), min(h, bh)) for (l, h), (bl, bh) in zip(own, box)]
            if all(l < h for l, h in part):
                yield index, own, part

    def _file(self, index):
        return os.path.join(self.path, "%d.%d.%d" % index)

    def _missing(self, path):
        if not os.path.isdir(self.path):
            return FileNotFoundError(f"the work array {self.path} is not there: every worker must reach the work "
                                     "directory (on a cluster, a file system they share)")
        return FileNotFoundError(f"{path}: a chunk of a work array is missing (was the work directory cleaned "
                                 "while the run went on?)")

    def _load(self, index, own, missing_ok=False):
        path = self._file(index)
        try:
            with open(path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            if missing_ok:
                return None
            raise self._missing(path) from None
        shape = [h - l for l, h in own]
        try:
            block = np.frombuffer(_codec(self.dtype).decode(raw), self.dtype)
            return block.reshape(shape)
        except (RuntimeError, ValueError) as e:
            raise OSError(f"{path}: a chunk of a work array is damaged ({e})") from None

    def read_into(self, key, out):
        """Decode the box `key` into `out` (an array of the box's shape and the array's dtype, any strides)."""
        box = self._box(key)
        if out.shape != tuple(h - l for l, h in box):
            raise ValueError(f"out has shape {out.shape}, the box {tuple(h - l for l, h in box)}")
        if out.dtype != self.dtype:
            raise ValueError(f"out has dtype {out.dtype}, the work array {self.dtype}")

        def one(item):
            index, own, part = item
            dst = out[tuple(slice(l - bl, h - bl) for (l, h), (bl, _) in zip(part, box))]
            dst[...] = self._load(index, own)[tuple(slice(l - ol, h - ol) for (l, h), (ol, _) in zip(part, own))]

        _each(one, list(self._touched(box)))
        return out

    def __getitem__(self, key):
        box = self._box(key)
        return self.read_into(key, np.empty(tuple(h - l for l, h in box), self.dtype))

    def __setitem__(self, key, value):
        box = self._box(key)
        if isinstance(value, (bool, int, float)):  # a Python number: of the array's kind (a float is no integer)
            kinds = {"f": (bool, int, float), "i": (bool, int), "u": (bool, int), "b": (bool,)}
            if not isinstance(value, kinds.get(self.dtype.kind, ())):
                raise TypeError(f"cannot store {type(value).__name__} values in a work array of {self.dtype}")
            value = np.asarray(value, self.dtype)
        value = np.asarray(value)
        if not np.can_cast(value.dtype, self.dtype, "same_kind"):
            raise TypeError(f"cannot store {value.dtype} values in a work array of {self.dtype}")
        value = np.broadcast_to(value.astype(self.dtype, copy=False), tuple(h - l for l, h in box))

        def one(item):
            index, own, part = item
            src = value[tuple(slice(l - bl, h - bl) for (l, h), (bl, _) in zip(part, box))]
            if part != own:  # part of a chunk: the rest stays as stored (boxes of one run never share one)
                block = self._load(index, own, missing_ok=True)
                block = np.zeros([h - l for l, h in own], self.dtype) if block is None else block.copy()
                block[tuple(slice(l - ol, h - ol) for (l, h), (ol, _) in zip(part, own))] = src
                src = block
            path = self._file(index)
            temporary = f"{path}.{os.getpid()}.{threading.get_ident()}.part"
            try:
                with open(temporary, "wb") as f:
                    f.write(_codec(self.dtype).encode(np.ascontiguousarray(src)))
            except FileNotFoundError:
                raise self._missing(path) from None
            os.replace(temporary, path)

        _each(one, list(self._touched(box)))
