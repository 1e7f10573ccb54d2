"""Exact extraction in chunks, on Dask: from a Zarr (or Dask, or NumPy) volume to a network.

Every chunk is processed with a halo and every stage's reach is checked, never assumed, so the result
equals :func:`vesk.extract` on the whole volume whatever the chunking:

* distances (images): a chunk's distances are kept only where they do not exceed its halo, which is
  widened and the chunk redone otherwise;
* basins: the core walks the chunk and its halo with the box's outermost layer standing above every
  value, so a walk that could leave the box ends there and is seen; the chunk is redone with a wider
  halo;
* grains: deep-solid components are joined across chunk faces with a union-find over the face pairs and
  numbered, as in one call, by their lowest global flat index; the flood runs on the box with its
  outermost layer seeded by a label that wins every tie, so a voxel whose grain could come from beyond
  the box is seen (and redone), and one that no seed reaches is debris for certain;
* numbering: basins (keyed by their walk's global end voxel) and grains are renumbered at the end by
  their lowest global voxel, as one call numbers them;
* interfaces: every voxel face is counted by the chunk holding its lower voxel; sums and the saddle
  maximum (ties: smallest global face index) are reduced over chunks;
* merging: the driver merges on the basins' pairs and saddles alone; each chunk's rows, kept in the work
  directory, are then read through the merge's table and reduced where they lie, so the driver never
  holds the basins' full interfaces.

Global indices are int64 throughout, so volumes of more than 2^31 voxels work; no process holds the
whole volume. Intermediate arrays live in a work directory (on a cluster it must be shared by the
workers).
"""
import itertools
import os
import shutil
import tempfile
import time
import zipfile

import numpy as np

from ._core import core as _vesk

from .intake import (check_centres, check_drop_options, check_sdf_scale, check_spacing, grid_of_spacing,
                     length_unit_of, triple, warn_high_porosity)
from .progress import stage_reporter
from .sdf import pore_values
from .work_store import WorkArray
from .merge import as_rule, dropped_record, merge_groups, merged_pores, pores_to_drop
from .network import (FACES, Network, face_areas_of_counts, face_labels_of_areas, make_provenance,
                      pair_shifts, record_arrays, scaled_record)

_INT32_MAX = 2**31 - 1
_DEBRIS = np.iinfo(np.int64).min  # key of solid that no grain reaches
_MAX_HALO = 1024


# --- grid and boxes ----------------------------------------------------------------------------------


class _Grid:
    """The global periodic grid the core sees, cut into chunks of `chunk` voxels (the last along each axis may
    be shorter). A cut sample's grid carries one solid layer after each axis (`extra`), which belongs to the
    sample's last chunk along that axis."""

    def __init__(self, shape, chunk, extra=0, min_box=0):
        self.shape = tuple(int(n) + extra for n in shape)
        self.chunk = tuple(int(c) for c in chunk)
        self.min_box = int(min_box)
        # chunk starts along each axis, then the end; a last chunk narrower than `min_box` joins the one before
        # it (a narrow box spends most of its time on its halo)
        edges = []
        for n, c in zip(shape, self.chunk):
            starts = np.arange(0, int(n), c)
            if len(starts) > 1 and int(n) - int(starts[-1]) < self.min_box:
                starts = starts[:-1]
            edges.append(np.r_[starts, int(n) + extra].astype(np.int64))
        self.edges = tuple(edges)
        self.counts = tuple(len(e) - 1 for e in self.edges)

    def ids(self):
        return list(itertools.product(*(range(k) for k in self.counts)))

    def flat_id(self, cid):
        return (cid[0] * self.counts[1] + cid[1]) * self.counts[2] + cid[2]

    def bounds(self, cid):
        lo = tuple(int(e[i]) for e, i in zip(self.edges, cid))
        hi = tuple(int(e[i + 1]) for e, i in zip(self.edges, cid))
        return lo, hi

    def chunk_of(self, axis, g):
        """The chunk index along `axis` that holds global coordinate g."""
        return int(np.searchsorted(self.edges[axis], g, side="right")) - 1

    def neighbour(self, cid, axis, step):
        out = list(cid)
        out[axis] = (out[axis] + step) % self.counts[axis]
        return tuple(out)

    def global_index(self, z, y, x):
        return (np.asarray(z, np.int64) * self.shape[1] + y) * self.shape[2] + x


def _reader_into(array, dtype):
    """For a work array, or a Zarr array, of `dtype`: a function that decodes a selection straight into a
    numpy view (no intermediate array, a third of a halo box's read); None for anything else."""
    if getattr(array, "dtype", None) != dtype:
        return None
    if isinstance(array, WorkArray):
        return array.read_into
    if not hasattr(array, "get_basic_selection"):
        return None
    try:
        from zarr.core.buffer import default_buffer_prototype
    except ImportError:  # pragma: no cover - Zarr 2 has no buffer prototypes
        return None
    nd = default_buffer_prototype().nd_buffer
    return lambda selection, view: array.get_basic_selection(selection, out=nd.from_numpy_array(view))


def _read_box(array, grid, lo, shape, dtype=None):
    """The box [lo, lo + shape) of a grid-shaped array, wrapped periodically.

    At most two reads per axis: the wrapped range, or the whole axis once when the box goes around it (a box
    around a thin grid wraps it many times; reading it piece by piece took minutes)."""
    runs, index = [], []
    for a in range(3):
        n, size = grid.shape[a], shape[a]
        if size >= n:
            runs.append([(0, n)])
            index.append((lo[a] + np.arange(size, dtype=np.int64)) % n)
        else:
            start = lo[a] % n
            first = min(size, n - start)
            runs.append([(start, start + first)] + ([(0, size - first)] if size > first else []))
            index.append(None)
    compact = np.empty(tuple(sum(h - l for l, h in r) for r in runs), dtype or array.dtype)
    at = [np.cumsum([0] + [h - l for l, h in r]) for r in runs]
    into = _reader_into(array, compact.dtype)
    for (iz, (z0, z1)), (iy, (y0, y1)), (ix, (x0, x1)) in itertools.product(*(enumerate(r) for r in runs)):
        part = compact[at[0][iz]:at[0][iz + 1], at[1][iy]:at[1][iy + 1], at[2][ix]:at[2][ix + 1]]
        if into is not None:
            into((slice(z0, z1), slice(y0, y1), slice(x0, x1)), part)
        else:
            part[...] = array[z0:z1, y0:y1, x0:x1]
    if all(i is None for i in index):
        return compact
    return compact[np.ix_(*(np.arange(c) if i is None else i for c, i in zip(compact.shape, index)))]


# Stored chunks of the work arrays divide the work chunk, so that no two work chunks write into one. A work
# chunk has a divisor between 16 and 64 (see _aligned), so that a store never holds millions of tiny files;
# the store takes its largest divisor up to 64. A read decodes every stored chunk it touches: the halo box of
# a 256^3 chunk in the 513^3 grid of a cut 512^3 sample (its 321 voxels from 224, wrapped to 0..32) decodes
# 2.0 times its volume along each axis from chunks of 128, 1.4 times from chunks of 64; the files' cost per
# chunk is small next to that (a 289^3 box from 224: 0.046 s from chunks of 128, 0.042 s from 64, 0.099 s
# from 32, two threads).
_STORE_MAX, _STORE_MIN, _ALIGN_MAX = 64, 16, 64


def _divisor(c, limit=_ALIGN_MAX):
    return max(d for d in range(1, min(c, limit) + 1) if c % d == 0)


def _aligned(chunk):
    """The work chunk actually used: an extent without a divisor between 16 and 64 (77, a prime such as
    101) becomes the nearest multiple of 16, which has one; the result does not depend on the chunks."""
    out = []
    for c in chunk:
        if _divisor(c) < min(c, _STORE_MIN):
            c = max(_STORE_MIN, _STORE_MIN * round(c / _STORE_MIN))
        out.append(c)
    return tuple(out)


# A work box narrower than this many halos spends most of its time on its halo (a 64^3 box with a
# 32-voxel halo reads 8 times its own volume): narrower chunks are grouped into wider boxes.
_BOX_HALOS = 4


def _boxes(chunk, shape, halo):
    """The work box per axis. A chunk at least `_BOX_HALOS` halos wide is the box; a narrower one is not:
    the axis is cut into as many boxes as fit, the last no narrower than that (or one box), each as wide as
    its share, raised to a multiple of 16 where the share has no divisor between 16 and 64 (so that the
    intermediate arrays are never stored in tiny chunks; see _store_chunks)."""
    out = []
    floor = _BOX_HALOS * halo
    for c, n in zip(chunk, shape):
        if c < floor:
            for boxes in range(max(1, n // floor), 0, -1):
                share = -(-n // boxes)
                c = share if _divisor(share) >= min(share, _STORE_MIN) else -(-share // _STORE_MIN) * _STORE_MIN
                if boxes == 1 or n - (-(-n // c) - 1) * c >= floor:
                    break
        out.append(c)
    return tuple(out)


def _store_chunks(chunk):
    """Chunks of the work arrays for an aligned work chunk (see :func:`_aligned`)."""
    return tuple(_divisor(c, _STORE_MAX) for c in chunk)


# --- sources -----------------------------------------------------------------------------------------


def _work_array(path, shape, dtype, chunks):
    """A new intermediate array (see :mod:`vesk.work_store`)."""
    shutil.rmtree(path, ignore_errors=True)
    return WorkArray(path, shape, dtype, chunks)


def _open_input(source, workdir):
    """A Zarr array (opened), a Dask array (stored into the work directory) or a NumPy array (likewise, so
    that worker processes can read it) as a Zarr array; plus whether it is an image."""
    import zarr

    if isinstance(source, (str, os.PathLike)):
        source = zarr.open_array(source, mode="r")
    if isinstance(source, zarr.Array):
        array = source
    else:
        try:
            import dask.array as da
        except ImportError:  # pragma: no cover - dask is a dependency of this module
            da = None
        if da is not None and isinstance(source, da.Array):
            path = os.path.join(workdir, "input.zarr")
            source.to_zarr(path, overwrite=True)
            array = zarr.open_array(path, mode="r")
        else:
            data = source if isinstance(source, np.ndarray) else np.asarray(source)
            _check_kind(data)
            array = _work_array(os.path.join(workdir, "input"), data.shape, data.dtype,
                                tuple(max(1, min(n, 128)) for n in data.shape))
            for z in range(0, data.shape[0], 128):  # a slab at a time: a memory-mapped input stays on disk
                array[z:z + 128, :, :] = np.asarray(data[z:z + 128])
    return array, _check_kind(array)


def _check_kind(array):
    """True for an image (bool or integer), False for a float SDF; anything else is refused."""
    if array.ndim != 3:
        raise ValueError(f"the input must be 3-D (Nz, Ny, Nx), got {array.ndim}-D")
    kind = np.dtype(array.dtype).kind
    if kind not in "biuf":
        raise ValueError(f"the input must be a bool or integer image or a float signed distance field, "
                         f"got dtype {array.dtype}")
    return kind != "f"


# --- stages (each runs on one chunk, in a worker) ---------------------------------------------------------


def _image_sdf_chunk(image, grid, sample_shape, cid, spacing, periodic, halo, out):
    """Stage 1 for images: the network SDF (as :func:`vesk.sdf.network_sdf`) of one chunk, exact where the
    pore distance does not exceed the halo; the halo doubles until it does. Returns (pore voxels, halo)."""
    lo, hi = grid.bounds(cid)
    core_hi = tuple(min(h, n) for h, n in zip(hi, sample_shape))
    step = min(spacing)
    sdf = np.full(tuple(h - l for l, h in zip(lo, hi)), np.float32(-step), np.float32)  # the padding layer
    if any(h <= l for l, h in zip(lo, core_hi)):
        out[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] = sdf
        return 0, 0
    core_shape = tuple(h - l for l, h in zip(lo, core_hi))
    inner = _Grid(sample_shape, grid.chunk, min_box=grid.min_box)
    while True:
        # the box around the chunk: wrapped when periodic, clipped to the sample when cut
        if periodic:
            blo = tuple(l - halo for l in lo)
            bshape = tuple(c + 2 * halo for c in core_shape)
            box = _read_box(image, inner, blo, bshape)
            offset = (halo,) * 3
        else:
            blo = tuple(max(0, l - halo) for l in lo)
            bhi = tuple(min(n, h + halo) for h, n in zip(core_hi, sample_shape))
            box = image[blo[0]:bhi[0], blo[1]:bhi[1], blo[2]:bhi[2]]
            offset = tuple(l - b for l, b in zip(lo, blo))
        box = pore_values(np.asarray(box))  # the single call's value rule, box by box
        core = tuple(slice(o, o + c) for o, c in zip(offset, core_shape))
        # the box holds every voxel of the sample (a periodic box: at least once around it)
        whole = box.shape == tuple(sample_shape) if not periodic else all(
            b >= n for b, n in zip(box.shape, sample_shape))
        if whole and box.all():
            raise ValueError("the image must contain both phases (pore = 1 and solid = 0)")
        # the core's network SDF of the box, read for the chunk; settled when no pore distance in the
        # chunk exceeds the halo (nothing beyond the box could be nearer)
        part, settled = _vesk.box_network_sdf(np.ascontiguousarray(box), list(spacing), list(offset),
                                              list(core_shape), float(halo))
        if (whole and not periodic and not box.all()) or settled:
            break
        if halo >= _MAX_HALO:
            raise RuntimeError(f"chunk {cid}: pore distances exceed a halo of {_MAX_HALO} voxels")
        halo = min(_MAX_HALO, 2 * halo)
    pore = box[core]
    sdf[tuple(slice(0, c) for c in core_shape)] = part
    out[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] = sdf
    return int(np.count_nonzero(pore)), halo


def _face_arrays(block):
    """The low and high faces of a block along z, y, x (for neighbours' halo lookups)."""
    return {f"{a}{side}": np.ascontiguousarray(np.take(block, [0 if side == "lo" else -1], axis=i)[
        (slice(None),) * i + (0,)]) for i, a in enumerate("zyx") for side in ("lo", "hi")}


def _components_chunk(source, grid, cid, spacing, comp, faces_dir):
    """Stage 2: 26-connected components of the chunk's grain markers (numbered in flat order, by the core's
    marker rule); returns the global flat index of each component's first voxel and the chunk's solid voxels."""
    lo, hi = grid.bounds(cid)
    sdf = _read_box(source, grid, lo, tuple(h - l for l, h in zip(lo, hi)), np.float32)
    markers = _vesk.box_marker_components(sdf, list(spacing))
    del sdf
    lab = markers["labels"]
    comp[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] = lab
    np.savez(os.path.join(faces_dir, f"comp_{grid.flat_id(cid)}.npz"), **_face_arrays(lab))
    z, y, x = np.unravel_index(markers["first"], lab.shape)
    return grid.global_index(z + lo[0], y + lo[1], x + lo[2]), int(markers["negative"])


def _next_layer(grid, cid, axis, load):
    """The layer after the chunk along `axis` (from the next chunks' low faces), one voxel wider on each side
    from the diagonal neighbours. `load(chunk id)` gives an array whose last two axes are that chunk's low
    face along `axis`; the other axes come first, in order."""
    others = [a for a in range(3) if a != axis]
    far = grid.neighbour(cid, axis, 1)
    rows = []
    for s0 in (-1, 0, 1):
        row = []
        for s1 in (-1, 0, 1):
            c = grid.neighbour(grid.neighbour(far, others[0], s0), others[1], s1)
            f = load(c)
            f = f[..., -1:, :] if s0 < 0 else (f[..., :1, :] if s0 > 0 else f)
            f = f[..., -1:] if s1 < 0 else (f[..., :1] if s1 > 0 else f)
            row.append(f)
        rows.append(np.concatenate(row, axis=-1))
    return np.concatenate(rows, axis=-2)


def _diagonal_pairs(own, layer):
    """(own cell, layer cell) for the 9 offsets between a face and the next layer; yields (d0, d1, own
    view, layer view) of equal shapes."""
    n0, n1 = own.shape[-2:]
    for d0 in (-1, 0, 1):
        for d1 in (-1, 0, 1):
            yield d0, d1, layer[..., 1 + d0:1 + d0 + n0, 1 + d1:1 + d1 + n1]


def _component_links_chunk(grid, cid, offsets, faces_dir):
    """Stage 3: pairs of component ids (global numbering) that touch across the chunk's +z, +y, +x faces,
    edges and corners included."""
    def face(c, name):
        with np.load(os.path.join(faces_dir, f"comp_{grid.flat_id(c)}.npz")) as f:
            lab = f[name].astype(np.int64)
        return np.where(lab > 0, lab - 1 + offsets[grid.flat_id(c)], -1)

    out = []
    for axis in range(3):
        own = face(cid, "zyx"[axis] + "hi")
        layer = _next_layer(grid, cid, axis, lambda c: face(c, "zyx"[axis] + "lo"))
        for _, _, other in _diagonal_pairs(own, layer):
            both = (own >= 0) & (other >= 0)
            if both.any():
                pairs = np.stack([own[both], other[both]], axis=1)
                # a component meets its neighbour along runs of the face: repeats of the previous pair go
                # first, which leaves the sort below a small fraction of the face
                fresh = np.ones(len(pairs), bool)
                fresh[1:] = (pairs[1:] != pairs[:-1]).any(axis=1)
                out.append(pairs[fresh])
    if not out:
        return np.zeros((0, 2), np.int64)
    return np.unique(np.concatenate(out), axis=0)


def _settle_chunk(source, grid, cid, comp, seeds_of, comp_offsets, halo, keys_store, faces_dir, sample_shape,
                  spacing, origin):
    """Stage 4: walk ends and grain labels of the chunk's voxels, settled on a box whose halo doubles until
    every walk ends and every flood label is decided inside it. Returns the chunk's keys (global end voxel
    of a pore voxel's walk, minus the grain's rank for solid, _DEBRIS for unreached solid) with their first
    voxels and voxel counts, the chunk's walk maxima with their pores, and the sample's pore voxels."""
    lo, hi = grid.bounds(cid)
    core = tuple(h - l for l, h in zip(lo, hi))
    widest = halo
    # basins: widen until every walk from the chunk ends inside the box
    while True:
        blo, bshape, offset, whole = _settle_box(grid, lo, core, halo)
        sdf = _read_box(source, grid, blo, bshape, np.float32)
        coords = [(blo[a] + np.arange(bshape[a], dtype=np.int64)) % grid.shape[a] for a in range(3)]
        walk = _vesk.box_walk_keys(sdf, coords[2], coords[1], coords[0], list(grid.shape), list(whole), list(offset),
                                   list(core), _DEBRIS)
        if walk["settled"]:
            break
        halo = _wider(halo, whole, cid)
    widest = max(widest, halo)
    inner = tuple(slice(o, o + c) for o, c in zip(offset, core))
    keys = walk["keys"]
    in_sample = tuple(slice(0, max(0, min(h, n) - l)) for l, h, n in zip(lo, hi, sample_shape))
    pore_voxels = int(np.count_nonzero(keys[in_sample] != _DEBRIS))
    # walk maxima of the chunk (pore voxels that end on themselves) and their pores
    box_max = walk["maxima"]
    del walk
    grid_max = box_max - np.asarray(offset, np.int64) + np.asarray(lo, np.int64)
    peaks = grid.global_index(grid_max[:, 0], grid_max[:, 1], grid_max[:, 2])
    pores = _pores_at(sdf, box_max, grid_max, spacing, origin)
    s = np.ascontiguousarray(sdf[inner])
    # grains: the flood on the same box, widened until every label is decided inside it
    while True:
        # each voxel's component (numbered per chunk) to its seed through the table of the chunk that owns it
        owners = [_owners(grid, a, blo[a], bshape[a]) for a in range(3)]
        flood = _vesk.box_flood_components(sdf, _read_box(comp, grid, blo, bshape, np.int32), *owners,
                                           list(grid.counts), comp_offsets, seeds_of, list(whole))
        if not ((flood[inner] == 0) & (s < 0)).any():
            break
        halo = _wider(halo, whole, cid)
        widest = max(widest, halo)
        blo, bshape, offset, whole = _settle_box(grid, lo, core, halo)
        inner = tuple(slice(o, o + c) for o, c in zip(offset, core))
        sdf = _read_box(source, grid, blo, bshape, np.float32)
    del sdf
    table = _vesk.box_key_table(keys, flood, list(offset))
    del flood, keys
    uniq, first, index, counts = table["keys"], table["first"], table["index"], table["counts"]
    z, y, x = np.unravel_index(first, core)
    first = grid.global_index(z + lo[0], y + lo[1], x + lo[2])
    keys_store[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] = index
    np.savez(os.path.join(faces_dir, f"keys_{grid.flat_id(cid)}.npz"),
             **{f"{a}lo": np.ascontiguousarray(np.take(index, 0, axis=i)) for i, a in enumerate("zyx")},
             **{f"sdf_{a}lo": np.ascontiguousarray(np.take(s, 0, axis=i)) for i, a in enumerate("zyx")})
    return {"keys": uniq, "first": first, "counts": counts, "peaks": peaks, "pores": pores,
            "pore_voxels": pore_voxels, "halo": widest}


def _wider(halo, whole, cid):
    """The next halo of a chunk that did not settle."""
    if all(whole):  # pragma: no cover - a whole, wrapped box has no outer layer to reach
        raise RuntimeError(f"chunk {cid}: internal: the whole grid did not settle")
    if halo >= _MAX_HALO:
        raise RuntimeError(f"chunk {cid}: the watershed does not settle within a halo of {_MAX_HALO} voxels")
    return min(_MAX_HALO, 2 * halo)


def _settle_box(grid, lo, core, halo):
    """The box around a chunk: its start, shape, the chunk's offset in it, and the axes along which it is the
    whole grid (when the halo would reach around it), which then wrap instead of having an outer layer."""
    blo, bshape, offset, whole = [], [], [], []
    for a in range(3):
        if core[a] + 2 * halo >= grid.shape[a]:
            blo.append(0), bshape.append(grid.shape[a]), offset.append(lo[a]), whole.append(True)
        else:
            blo.append(lo[a] - halo), bshape.append(core[a] + 2 * halo), offset.append(halo), whole.append(False)
    return tuple(blo), tuple(bshape), tuple(offset), tuple(whole)


def _owners(grid, axis, start, length):
    """Per box coordinate start .. start + length - 1 (wrapped) along `axis`, the index along the axis of the
    chunk that owns it (int32)."""
    owner = np.searchsorted(grid.edges[axis], (start + np.arange(length, dtype=np.int64)) % grid.shape[axis],
                            side="right") - 1
    return owner.astype(np.int32)


def _pores_at(sdf, box_zyx, grid_zyx, spacing, origin):
    """Centre (x y z) and radius of the pores at the given peaks (K x (z, y, x) in the box and in the grid),
    by the core's pore rule."""
    return _vesk.box_pores(np.ascontiguousarray(sdf, np.float32), np.ascontiguousarray(box_zyx, np.int64).reshape(-1, 3),
                           np.ascontiguousarray(grid_zyx, np.int64).reshape(-1, 3), list(spacing), list(origin))


def _interfaces_chunk(grid, cid, source, keys_store, luts, faces_dir, sample_shape, capped, spacing, origin,
                      frames=None):
    """Stage 5: the chunk's interface rows, by the core (each face counted by the chunk of its lower voxel):
    per label pair (and, with `frames`, per periodic image class) the face counts per axis and, for pairs of
    basins, the saddle with its global face; the labels on the cut sample's faces; and the highest voxel of
    basins whose walk was cut at its move limit."""
    lo, hi = grid.bounds(cid)
    core = tuple(h - l for l, h in zip(lo, hi))
    fid = grid.flat_id(cid)
    labels = luts[fid][keys_store[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]]]
    # the box the core reads: the chunk with one voxel below and two above along every axis (the wall
    # measures' reach); labels on the chunk and on the next chunks' first layer, which its faces reach
    box_shape = tuple(c + 3 for c in core)
    halo = _read_box(source, grid, tuple(l - 1 for l in lo), box_shape, np.float32)
    sdf = halo[1:-2, 1:-2, 1:-2]
    inner = (slice(1, core[0] + 1), slice(1, core[1] + 1), slice(1, core[2] + 1))
    box_labels = np.zeros(box_shape, np.int32)
    box_labels[inner] = labels
    box_piece = None
    if frames is not None:
        box_piece = np.full(box_shape, -1, np.int64)
        box_piece[inner] = frames["root"][fid][frames["store"][lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]]]
    for axis in range(3):
        nb = grid.neighbour(cid, axis, 1)
        layer = list(inner)
        layer[axis] = core[axis] + 1
        layer = tuple(layer)
        with np.load(os.path.join(faces_dir, f"keys_{grid.flat_id(nb)}.npz")) as f:
            box_labels[layer] = luts[grid.flat_id(nb)][f["zyx"[axis] + "lo"]]
        if frames is not None:
            with np.load(os.path.join(faces_dir, f"frame_{grid.flat_id(nb)}.npz")) as f:
                box_piece[layer] = frames["root"][grid.flat_id(nb)][f["zyx"[axis] + "lo_piece"]]
    extra = {}
    if frames is not None:
        extra = {"piece": box_piece, "piece_roots": frames["piece_roots"], "piece_shift": frames["piece_shift"],
                 "pore_wraps": frames["wraps"], "pore_centre": frames["centre"]}
    out = _vesk.box_interface_rows(box_labels, halo, list(lo), list(grid.shape), list(spacing), list(origin),
                                   **extra)
    if frames is not None:
        return out
    # The rows stay with the work arrays until the basins are merged (_merged_rows_chunk reads them back);
    # the driver gets only what merging reads, the rows of basin pairs and their saddles.
    _save_rows(_rows_path(faces_dir, fid), out)
    throat = out["pairs"][:, 0] > 0
    out = {name: np.ascontiguousarray(out[name][throat]) for name in _RowFold.LIGHT}
    # the cut sample's faces: which labels lie on them
    sample_faces = {}
    for i, name in enumerate("zyx"):
        for side, at in (("min", 0), ("max", sample_shape[i] - 1)):
            if lo[i] <= at < hi[i]:
                part = np.take(labels, at - lo[i], axis=i)
                cut = tuple(slice(0, max(0, min(h, n) - l)) for j, (l, h, n) in
                            enumerate(zip(lo, hi, sample_shape)) if j != i)
                part = part[cut]
                sample_faces[name + side] = np.unique(part[part > 0], return_counts=True)
    out["sample_faces"] = sample_faces
    if len(capped):
        mask = np.isin(labels, capped)
        if mask.any():
            z, y, x = np.nonzero(mask)
            lab, val = labels[mask], sdf[mask]
            idx = grid.global_index(z + lo[0], y + lo[1], x + lo[2])
            order = np.lexsort((-idx, -val.astype(np.float64), lab))
            starts = np.r_[True, lab[order][1:] != lab[order][:-1]]
            out["highest"] = (lab[order][starts], val[order][starts], idx[order][starts])
    return out


def _rows_path(faces_dir, fid):
    return os.path.join(faces_dir, f"rows_{fid}.npz")


def _save_rows(path, rows):
    """A chunk's interface rows, one file (written whole, then renamed, as the work arrays)."""
    temporary = f"{path}.{os.getpid()}.part"
    with open(temporary, "wb") as f:
        np.savez(f, **{name: rows[name] for name in _RowFold.NAMES})
    os.replace(temporary, path)


def _merged_rows_chunk(grid, cid, faces_dir, table):
    """Stage 5, after merging: the chunk's interface rows read through the merge's table (old label -> merged pore), by the
    core: rows inside one merged pore go, the rest add up per merged pair."""
    path = _rows_path(faces_dir, grid.flat_id(cid))
    try:
        with np.load(path) as f:
            rows = {name: f[name] for name in _RowFold.NAMES}
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: a chunk's interface rows are missing (every worker must reach the work "
                                "directory)") from None
    except (OSError, ValueError, KeyError, zipfile.BadZipFile) as e:
        raise OSError(f"{path}: a chunk's interface rows are damaged ({e})") from None
    return _vesk.reduce_interface_rows(**rows, global_shape_zyx=list(grid.shape), table=table)


def _write_labels_chunk(grid, cid, keys_store, lut, labels_out, sample_shape):
    """Stage 6: the chunk's final labels into the output array (the sample's part of the chunk)."""
    lo, hi = grid.bounds(cid)
    cut = tuple(min(h, n) for h, n in zip(hi, sample_shape))
    if any(c <= l for c, l in zip(cut, lo)):
        return 0
    keys = keys_store[lo[0]:cut[0], lo[1]:cut[1], lo[2]:cut[2]]
    labels_out[lo[0]:cut[0], lo[1]:cut[1], lo[2]:cut[2]] = lut[keys]
    return 1


def _pieces_chunk(grid, cid, keys_store, lut, pieces_store, faces_dir, peaks):
    """Periodic frames, stage 1: the pieces of the pore regions inside the chunk (26-connected, equal label),
    numbered 1.. in the order of their first voxel; their first voxels (global), their labels, and the piece
    of every pore peak in the chunk."""
    lo, hi = grid.bounds(cid)
    core = tuple(h - l for l, h in zip(lo, hi))
    labels = lut[keys_store[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]]]
    roots = _vesk.box_pieces(labels)
    inside = roots >= 0
    first, inverse = np.unique(roots[inside], return_inverse=True)
    local = np.zeros(core, np.int32)
    local[inside] = inverse.reshape(-1) + 1
    del roots, inside
    pieces_store[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] = local
    faces = {}
    for i, a in enumerate("zyx"):
        for side, at in (("lo", 0), ("hi", -1)):
            faces[f"{a}{side}_piece"] = np.ascontiguousarray(np.take(local, at, axis=i))
            faces[f"{a}{side}_label"] = np.ascontiguousarray(np.take(labels, at, axis=i))
    np.savez(os.path.join(faces_dir, f"frame_{grid.flat_id(cid)}.npz"), **faces)
    z, y, x = np.unravel_index(first, core)
    region = labels.ravel()[first]
    pz, rest = np.divmod(peaks, grid.shape[1] * grid.shape[2])
    py, px = np.divmod(rest, grid.shape[2])
    here = np.flatnonzero((pz >= lo[0]) & (pz < hi[0]) & (py >= lo[1]) & (py < hi[1]) & (px >= lo[2])
                          & (px < hi[2]))
    peak_piece = local[pz[here] - lo[0], py[here] - lo[1], px[here] - lo[2]]
    return {"first": grid.global_index(z + lo[0], y + lo[1], x + lo[2]), "region": region,
            "peak_pores": here, "peak_piece": peak_piece}


def _piece_links_chunk(grid, cid, offsets, faces_dir):
    """Periodic frames, stage 2: pieces (global numbering) of one region that touch across the chunk's +z,
    +y, +x faces, edges and corners: pairs that stay inside the periodic box join into one piece; pairs
    across its faces are links (from, to, shift x y z in box lengths), in both directions."""
    def face(c, name):
        with np.load(os.path.join(faces_dir, f"frame_{grid.flat_id(c)}.npz")) as f:
            piece, label = f[name + "_piece"].astype(np.int64), f[name + "_label"].astype(np.int64)
        return np.stack([label, np.where(piece > 0, piece - 1 + offsets[grid.flat_id(c)], -1)])

    lo, hi = grid.bounds(cid)
    joins, links = [], []
    for axis in range(3):
        others = [a for a in range(3) if a != axis]
        own = face(cid, "zyx"[axis] + "hi")
        layer = _next_layer(grid, cid, axis, lambda c: face(c, "zyx"[axis] + "lo"))
        for d0, d1, other in _diagonal_pairs(own[0], layer):
            same = (own[0] > 0) & (own[0] == other[0])
            i0, i1 = np.nonzero(same)
            if not len(i0):
                continue
            w = np.zeros((len(i0), 3), np.int64)  # x y z
            w[:, 2 - axis] = 1 if hi[axis] == grid.shape[axis] else 0
            for o, d, i in ((others[0], d0, i0), (others[1], d1, i1)):
                q = lo[o] + i + d
                w[:, 2 - o] = np.where(q < 0, -1, np.where(q >= grid.shape[o], 1, 0))
            a, b = own[1][same], other[1][same]
            across = w.any(axis=1)
            joins.append(np.stack([a[~across], b[~across]], axis=1))
            links.append(np.column_stack([a[across], b[across], w[across]]))
            links.append(np.column_stack([b[across], a[across], -w[across]]))
    joins = np.unique(np.concatenate(joins), axis=0) if joins else np.zeros((0, 2), np.int64)
    links = np.unique(np.concatenate(links), axis=0) if links else np.zeros((0, 5), np.int64)
    return joins, links


def _frames(pieces, joins, links, n_pores):
    """Periodic frames, on the driver: join the chunks' pieces (each joined piece named by its smallest global
    voxel, as the core's pieces), then the core walks each region's pieces from its peak's piece. Returns the
    joined pieces that have a shift (ascending) with their shifts (x y z), per chunk the joined piece of each
    local piece (row 0: none), and the wraps."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    first = np.concatenate([p["first"] for p in pieces]) if pieces else np.zeros(0, np.int64)
    n = len(first)
    joins = np.concatenate([np.zeros((0, 2), np.int64)] + [j.reshape(-1, 2) for j in joins])
    _, group = connected_components(coo_matrix((np.ones(len(joins), np.int8), (joins[:, 0], joins[:, 1])),
                                               shape=(n, n)), directed=False)
    root = np.full(group.max() + 1 if n else 0, np.iinfo(np.int64).max, np.int64)
    np.minimum.at(root, group, first)
    root_of = root[group]
    links = np.concatenate([np.zeros((0, 5), np.int64)] + [l.reshape(-1, 5) for l in links])
    links = np.column_stack([root_of[links[:, 0]], root_of[links[:, 1]], links[:, 2:]]).astype(np.int64)
    start = np.full(n_pores, -1, np.int64)
    offsets = np.r_[0, np.cumsum([len(p["first"]) for p in pieces])]
    for k, p in enumerate(pieces):
        start[p["peak_pores"]] = root_of[offsets[k] + p["peak_piece"] - 1]
    walked = _vesk.frames_from_links(np.ascontiguousarray(links.reshape(-1, 5)), start)
    joined = [np.r_[-1, root_of[offsets[k]:offsets[k + 1]]].astype(np.int64) for k in range(len(pieces))]
    return walked["piece_roots"], walked["piece_shift"], joined, walked["pore_wraps"]


# --- the driver --------------------------------------------------------------------------------------


def _release_freed_memory():
    """Hand freed heap pages back to the system (glibc): the driver frees many chunk results of a few MB,
    which glibc keeps on its heap once its mmap threshold has risen, so they stayed resident."""
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):  # another C library: nothing to do
        pass


def _shared(value):
    """One graph node for a value every chunk task reads (sent to each worker once, not with every task)."""
    from dask import delayed

    return delayed(value, pure=False, traverse=False)


def _run(tasks, client, say, what, fold=None):
    """Run delayed tasks on the client (or in this process, one after another); results in order. With
    `fold`, each result goes to fold(result) as it arrives, in any order, and is not kept."""
    import dask

    n = len(tasks)
    say(f"{what} ({n} box{'es' if n != 1 else ''})")
    done = _Fraction(say, what, n)
    if client is not None:
        from distributed import as_completed

        futures = client.compute(tasks)
        try:
            if fold is None:
                for _ in as_completed(futures):
                    done.step()
                return client.gather(futures)
            # each result is let go, here and on its worker, once folded in
            pending, futures = as_completed(futures, with_results=True), set(futures)
            for future, result in pending:
                futures.discard(future)
                fold(result)
                del future, result
                done.step()
            return None
        except BaseException:
            _stop(client, list(futures))
            raise
    out = []
    for task in tasks:  # a shared value is a constant in the graph: nothing is computed twice
        result = dask.compute(task, scheduler="synchronous")[0]
        if fold is None:
            out.append(result)
        else:
            fold(result)
        del result
        done.step()
    return out if fold is None else None


class _Fraction:
    """Progress inside a stage: the share of chunks done, said at most every few seconds."""

    EVERY = 5.0  # seconds between two reports

    def __init__(self, say, what, total):
        self.say, self.what, self.total, self.done = say, what, total, 0
        self.last = time.monotonic()

    def step(self):
        self.done += 1
        now = time.monotonic()
        if self.done < self.total and now - self.last >= self.EVERY:
            self.last = now
            self.say(f"{self.what}: {self.done}/{self.total} chunks ({100.0 * self.done / self.total:.0f} %)")


def _running_keys(dask_worker):
    return [ts.key for ts in dask_worker.state.all_running_tasks]  # cancelled ones that still run included


def _stop(client, futures, wait=60.0):
    """Cancel a failed or interrupted stage's tasks and wait until none still runs on a worker: one that
    outlived the run would write into the work directory after its removal."""
    keys = {f.key for f in futures}
    try:
        client.cancel(futures)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if not any(keys.intersection(running) for running in client.run(_running_keys).values()):
                return
            time.sleep(0.1)
    except Exception:  # a cluster that is gone runs nothing
        pass


def _is_within(path, other):
    """Whether `path` is `other` or lies inside it (links resolved)."""
    path, other = os.path.realpath(path), os.path.realpath(other)
    return path == other or path.startswith(other.rstrip(os.sep) + os.sep)


def _source_path(source):
    """The directory of a Zarr input (a path, or an array in a local store), None for other inputs."""
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source)
    root = getattr(getattr(source, "store", None), "root", None)
    if root is None or type(source).__module__.split(".")[0] != "zarr":
        return None
    return os.path.join(os.fspath(root), getattr(source, "path", "") or "")


def _check_labels_path(labels, source, workdir):
    """Refuse a label target whose writing (Zarr's mode "w" first empties it) would destroy the input, the
    work directory or files that are not a label array; and one that cannot be written, before any work."""
    if not labels:
        raise ValueError("labels must be a path (or None)")
    source = _source_path(source)
    if source is not None:
        if _is_within(labels, source) or _is_within(source, labels):
            raise ValueError(f"labels {labels} would overwrite the input {source}: give another path")
    if workdir is not None and _is_within(workdir, labels):
        raise ValueError(f"labels {labels} would hold the work directory {workdir}: give another path")
    if os.path.lexists(labels):
        node = _zarr_node_type(labels)
        if node != "array":
            kind = "a Zarr group" if node == "group" else "not a Zarr array"
            raise ValueError(f"labels {labels} exists and is {kind}: give a new path (it would be emptied)")
        if not os.access(labels, os.W_OK | os.X_OK):
            raise ValueError(f"cannot write the labels to {labels}")
        return
    parent = os.path.dirname(os.path.abspath(labels))
    while not os.path.isdir(parent):  # Zarr makes the missing directories
        if os.path.lexists(parent) or os.path.dirname(parent) == parent:
            raise ValueError(f"cannot write the labels to {labels}: {parent} is not a directory")
        parent = os.path.dirname(parent)
    if not os.access(parent, os.W_OK | os.X_OK):
        raise ValueError(f"cannot write the labels to {labels}: {parent} is not writable")


def _zarr_node_type(path):
    """"array" or "group" for a Zarr directory (v2 or v3 metadata), else None."""
    if not os.path.isdir(path):
        return None
    if os.path.isfile(os.path.join(path, ".zarray")):
        return "array"
    if os.path.isfile(os.path.join(path, ".zgroup")):
        return "group"
    meta = os.path.join(path, "zarr.json")
    if not os.path.isfile(meta):
        return None
    import json

    try:
        with open(meta, "rb") as f:
            kind = json.load(f).get("node_type")
    except (OSError, ValueError, AttributeError):
        return None
    return kind if kind in ("array", "group") else None


def _check_workdir(workdir, source=None):
    """Refuse a work directory that cannot be used, before any work: a file, an unwritable directory, a
    missing one under a file or an unwritable directory, or one inside the (Zarr) input. Returns the
    directories to make (outermost first), which the run removes again at its end when they are empty."""
    if not isinstance(workdir, str) or not workdir:
        raise ValueError("workdir must be a directory path (or None)")
    source = _source_path(source)
    if source is not None and _is_within(workdir, source):
        raise ValueError(f"the work directory {workdir} lies inside the input {source}: give another directory")
    if os.path.isdir(workdir):
        if not os.access(workdir, os.W_OK | os.X_OK):
            raise ValueError(f"cannot write in the work directory {workdir}")
        return []
    if os.path.lexists(workdir):
        raise ValueError(f"the work directory {workdir} exists and is not a directory")
    missing = []
    at = os.path.abspath(workdir)
    while not os.path.isdir(at):
        if os.path.lexists(at) or os.path.dirname(at) == at:
            raise ValueError(f"cannot make the work directory {workdir}: {at} is not a directory")
        missing.append(at)
        at = os.path.dirname(at)
    if not os.access(at, os.W_OK | os.X_OK):
        raise ValueError(f"cannot make the work directory {workdir}: {at} is not writable")
    return missing[::-1]


def _make_dirs(made):
    for directory in made:
        os.mkdir(directory)


def _remove_made_dirs(made):
    """The directories :func:`_check_workdir` listed and the run made, innermost first, while empty (a user's
    files written into them meanwhile stay)."""
    for directory in reversed(made):
        try:
            os.rmdir(directory)
        except OSError:
            break


class _Terminated(BaseException):
    pass


class _TerminateAsException:
    """SIGTERM, while it would kill the process outright, ends the run through its clean-up instead; the
    signal is raised again afterwards, so the process still ends as terminated."""

    def __init__(self):
        self.installed = False
        self.caught = False

    def _handler(self, signum, frame):
        self.caught = True
        raise _Terminated()

    def __enter__(self):
        import signal
        import threading

        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            signal.signal(signal.SIGTERM, self._handler)
            self.installed = True
        return self

    def __exit__(self, *exc):
        import signal

        if self.installed:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            self.installed = False
            if self.caught:
                os.kill(os.getpid(), signal.SIGTERM)
        return False


def _chunk_shape(chunks):
    if isinstance(chunks, (bool, np.bool_)) or (isinstance(chunks, (tuple, list)) and any(
            isinstance(c, (bool, np.bool_)) for c in chunks)):  # True would be taken as 1
        raise ValueError("chunks must be an int or three ints (z, y, x), not a bool")
    if isinstance(chunks, (int, np.integer)):
        chunks = (int(chunks),) * 3
    try:
        out = tuple(int(c) for c in chunks)
    except (TypeError, ValueError):
        raise ValueError("chunks must be an int or three ints (z, y, x)") from None
    if len(out) != 3 or min(out) < 1:
        raise ValueError("chunks must be an int or three positive ints (z, y, x)")
    return out


def extract_chunked(source, chunks=256, spacing_zyx=(1.0, 1.0, 1.0), origin_zyx=(0.0, 0.0, 0.0), periodic=None,
                    client=None, labels=None, merge=True, length_unit=None, progress=None, workdir=None, halo=32,
                    trust_spacing=False, drop_isolated=False, min_pore_volume=None):
    """Extract the pore network of a volume in chunks, on Dask; the result equals :func:`vesk.extract`.

    Parameters
    ----------
    source : zarr.Array, str, dask.array.Array or ndarray, (Nz, Ny, Nx)
        A bool or integer image (pore = 1, solid = 0) or a float32 signed distance field, as a Zarr array
        (or the path of one), a Dask array or a NumPy array.
    chunks : int or sequence of 3 int
        Chunk shape (z, y, x) of the work; the last chunk along an axis may be shorter. An extent above 16
        without a divisor between 16 and 64 (such as 77 or a prime above 64) is rounded to the nearest
        multiple of 16, so that the intermediate arrays are stored in chunks of sane size (smaller extents
        are kept; they are grouped into boxes, below). Chunks narrower than four halos
        (128 voxels with the default halo) are not the unit of work: each axis is cut into as many boxes
        as fit at least that wide; and a last box along an axis narrower than that joins the one before
        it, as a narrow box spends most of its time on its halo. ``chunk_info`` reports the chunk shape,
        the box shape (the last box along an axis may be wider or narrower) and the boxes per axis.
    spacing_zyx, origin_zyx, periodic, merge, drop_isolated, min_pore_volume, length_unit, progress, trust_spacing
        As for :func:`vesk.extract` (an SDF's scale is judged on a box of up to 64^3 voxels at its centre); the SDF of a cut sample (``periodic=False`` with a float input) is not
        taken in chunks: pass its segmented image instead.
    client : dask.distributed.Client, optional
        Runs the chunks on the client's cluster; without one they run here, one after another.
    labels : str or zarr store, optional
        Where the label volume is written (a Zarr array of int32, chunked like the work boxes); by default
        ``labels.zarr`` in a new directory ``vesk-labels-*`` inside the work directory (or the system's
        temporary directory). A path must be new or an existing Zarr array, and neither the input nor
        inside it.
    workdir : str, optional
        Directory in which a new directory ``vesk-chunks-*`` holds the intermediate arrays (removed at the
        end; nothing else in ``workdir`` is touched); on a cluster, one every worker can reach. By default
        the system's temporary directory.
    halo : int
        The first halo width, in voxels (at least 2); each chunk doubles its own until its result is
        settled. The default suits pores up to a few tens of voxels across.

    Returns
    -------
    Network
        Without a label volume in memory: ``label_store`` is the Zarr array of labels. ``chunk_info``
        reports the number of work boxes (``chunks``) and per axis (``boxes``), the chunk and box shapes
        and the widest halo used.
    """
    import zarr

    chunk = _aligned(_chunk_shape(chunks))
    spacing = check_spacing(spacing_zyx)
    origin = triple(origin_zyx, "origin_zyx")
    unit = length_unit_of(length_unit, spacing)
    rule = as_rule(merge)
    drop_isolated, min_pore_volume = check_drop_options(drop_isolated, min_pore_volume)
    if not isinstance(halo, (int, np.integer)) or halo < 2:
        raise ValueError("halo must be an int >= 2")
    say = stage_reporter(progress)
    if isinstance(labels, os.PathLike):
        labels = os.fspath(labels)
    parent = None if workdir is None else os.fspath(workdir)
    made = [] if parent is None else _check_workdir(parent, source)
    if isinstance(labels, str):
        _check_labels_path(labels, source, parent)
    _make_dirs(made)
    # Everything the run writes goes into directories made here, never into names that may already hold a
    # user's files: a fresh work directory (removed whole at the end) and, without `labels`, a fresh one
    # for the labels.
    work = tempfile.mkdtemp(prefix="vesk-chunks-", dir=parent)
    made_labels = None
    timings = {}
    terminated = _TerminateAsException()
    try:
        terminated.__enter__()
        t_all = time.perf_counter()
        array, is_image = _open_input(source, work)
        sample_shape = tuple(int(n) for n in array.shape)
        if min(sample_shape) < 1:
            raise ValueError("the input must not be empty")
        faces_dir = os.path.join(work, "faces")
        os.makedirs(faces_dir, exist_ok=True)
        if periodic is None:
            periodic = not is_image
        periodic = bool(periodic)
        if is_image:
            scale, grid_spacing = grid_of_spacing(spacing)
            grid_origin = (0.0, 0.0, 0.0)
            pad = not periodic
        else:
            centre = tuple(slice(max(0, n // 2 - 32), max(0, n // 2 - 32) + 64) for n in sample_shape)
            check_sdf_scale(np.asarray(array[centre], np.float32), spacing, trust_spacing)
        if not is_image and not periodic:
            raise ValueError("the SDF of a cut sample is not taken in chunks: pass the segmented image, or extract "
                             "the SDF in one call (vesk.extract(sdf, periodic=False))")
        elif not is_image:
            # relative to the grid, the origin added in float64 at the end (as vesk.extract)
            scale, grid_spacing, grid_origin, pad = 1.0, spacing, (0.0, 0.0, 0.0), False
        box = _boxes(chunk, sample_shape, halo)
        grid = _Grid(sample_shape, box, extra=1 if pad else 0, min_box=_BOX_HALOS * halo)
        store_chunks = _store_chunks(box)
        ids = grid.ids()
        from dask import delayed

        if is_image:
            t0 = time.perf_counter()
            sdf_store = _work_array(os.path.join(work, "sdf"), grid.shape, np.float32, store_chunks)
            results = _run([delayed(_image_sdf_chunk)(array, grid, sample_shape, cid, grid_spacing, periodic,
                                                      halo, sdf_store) for cid in ids], client, say,
                           "signed distance field")
            pore_voxels = sum(r[0] for r in results)
            if pore_voxels == 0:
                raise ValueError("the image must contain both phases (pore = 1 and solid = 0)")
            source_grid = sdf_store
            timings["sdf"] = time.perf_counter() - t0
        else:
            source_grid = array  # read as float32, box by box

        # grains: marker components per chunk, joined across chunk faces
        t0 = time.perf_counter()
        comp = _work_array(os.path.join(work, "components"), grid.shape, np.int32, store_chunks)
        found = _run([delayed(_components_chunk)(source_grid, grid, cid, grid_spacing, comp, faces_dir) for cid in ids],
                     client, say, "grain markers")
        firsts = [f[0] for f in found]
        if not is_image and sum(f[1] for f in found) == 0:
            raise ValueError("a float array is taken as a signed distance field, which must be negative in the solid: "
                             "this one has no negative value")
        offsets = np.zeros(len(ids) + 1, np.int64)
        offsets[1:] = np.cumsum([len(f) for f in firsts])
        links = _run([delayed(_component_links_chunk)(grid, cid, offsets, faces_dir) for cid in ids], client, say,
                     "grain links")
        seeds_of = _grain_ranks(np.concatenate(firsts) if firsts else np.zeros(0, np.int64), links)
        timings["grains"] = time.perf_counter() - t0

        # basins and the flood, settled per chunk
        t0 = time.perf_counter()
        keys_store = _work_array(os.path.join(work, "keys"), grid.shape, np.int32, store_chunks)
        shared_seeds = _shared(seeds_of)
        settled = _run([delayed(_settle_chunk)(source_grid, grid, cid, comp, shared_seeds, offsets, halo, keys_store,
                                               faces_dir, sample_shape, grid_spacing, grid_origin) for cid in ids],
                       client, say, "basins and grains")
        del comp
        shutil.rmtree(os.path.join(work, "components"), ignore_errors=True)  # read by no later stage
        timings["watershed"] = time.perf_counter() - t0

        t0 = time.perf_counter()
        numbering = _number(settled)
        widest = max(int(r["halo"]) for r in settled)
        del settled  # the per-chunk keys are in the numbering now
        _release_freed_memory()
        luts = numbering["luts"]
        shared_luts = _shared(luts)
        fold = _RowFold(grid, light=True)
        _run([delayed(_interfaces_chunk)(grid, cid, source_grid, keys_store, shared_luts, faces_dir, sample_shape,
                                         numbering["capped"], grid_spacing, grid_origin) for cid in ids],
             client, say, "interfaces", fold=fold)
        results = fold.others
        rec = _basin_record(fold.result(), results, numbering, grid, source_grid, grid_spacing, grid_origin)
        del fold
        _release_freed_memory()
        check_centres(rec["pore_centre"], grid.shape, grid_spacing)
        sample_faces = [r["sample_faces"] for r in results]
        del results
        timings["interfaces"] = time.perf_counter() - t0

        info = {"basins": len(rec["pore_radius"])}
        t0 = time.perf_counter()
        n_basins = len(rec["pore_radius"])
        group, reps = np.arange(n_basins, dtype=np.int64), np.arange(n_basins, dtype=np.int64)
        if rule is not None and rule.active:
            say("merging basins")
            cell = None if pad else np.array(grid.shape[::-1]) * np.array(grid_spacing[::-1])
            group, reps, counts = merge_groups(rec, rule, cell)
            info.update({"merged by inclusion": counts["inclusion"], "merged by saddle": counts["saddle"]})
        lut = np.r_[0, group + 1].astype(np.int32)
        # the merged pores' interfaces: each chunk's rows read through the table and added up where they lie,
        # then folded here, as the rows of the merged labels
        fold, table = _RowFold(grid), _shared(lut)
        _run([delayed(_merged_rows_chunk)(grid, cid, faces_dir, table) for cid in ids], client, say,
             "merged interfaces", fold=fold)
        rec = _merged_chunk_record(rec, fold.result(), group, reps, grid, grid_spacing, grid_origin)
        del fold
        timings["merge"] = time.perf_counter() - t0

        if drop_isolated or min_pore_volume is not None:
            t0 = time.perf_counter()
            n = len(rec["pore_radius"])
            if pad:  # pores on a face of the cut sample
                parts = [f[name][0] for f in sample_faces for name in f]
                touched = lut[np.unique(np.concatenate(parts))] if parts else np.zeros(0, np.int64)
                boundary = np.zeros(n + 1, bool)
                boundary[touched] = True
                boundary = boundary[1:]
            else:  # pores that meet their own image across the wrap
                boundary = _wrapping_pores(grid, keys_store, luts, lut, n)
            gone, dropped = pores_to_drop(rec, np.prod(spacing), drop_isolated, min_pore_volume, boundary)
            info.update(dropped)
            if gone.any():
                rec, kept = dropped_record(rec, gone)
                lut = kept[lut]
            timings["drop"] = time.perf_counter() - t0

        t0 = time.perf_counter()
        if labels is None:
            made_labels = tempfile.mkdtemp(prefix="vesk-labels-", dir=parent)
            labels = os.path.join(made_labels, "labels.zarr")
        elif isinstance(labels, str) and not os.path.exists(labels):
            made_labels = labels
        # chunked like the work boxes: each box writes whole chunks, and narrow chunks make no swarm of files
        label_store = zarr.open_array(labels, mode="w", shape=sample_shape, dtype=np.int32,
                                      chunks=tuple(min(c, n) for c, n in zip(box, sample_shape)))
        grains = len(rec["grain_voxels"])
        final = [np.where(l > 0, lut[np.maximum(l, 0)], l).astype(np.int32) for l in luts]
        _run([delayed(_write_labels_chunk)(grid, cid, keys_store, final[grid.flat_id(cid)], label_store,
                                           sample_shape) for cid in ids], client, say, "labels")
        timings["labels"] = time.perf_counter() - t0

        conduits = None
        if periodic:
            t0 = time.perf_counter()
            conduits = _throat_images(grid, ids, keys_store, final, faces_dir, work, store_chunks, rec, source_grid,
                                      sample_shape=sample_shape, spacing=grid_spacing, origin=grid_origin,
                                      client=client, say=say)
            shift = pair_shifts(rec["throat_conns"], rec["throat_face"], conduits)
            timings["images"] = time.perf_counter() - t0

        if scale is not None:
            rec = scaled_record(rec, origin, scale)
            conduits = scaled_record(conduits, origin, scale) if conduits is not None else None
        pore_data, throat_data = record_arrays(rec, spacing, sample_shape, grid.shape, conduits=conduits)
        if conduits is not None:
            throat_data["shift"] = np.asarray(shift, np.int64).reshape(-1, 3)
        n = len(rec["pore_radius"])
        faces = None
        if pad:
            # each pore's area on each face of the sample, summed over the boxes that hold the face
            counts = np.zeros((n, 6), np.int64)
            for column, name in enumerate(FACES):
                for f in sample_faces:
                    if name in f:
                        pore = lut[f[name][0]]
                        kept = pore > 0  # 0: a dropped pore
                        np.add.at(counts[:, column], pore[kept] - 1, f[name][1][kept])
            pore_data["face_area"] = face_areas_of_counts(counts, spacing)
            faces = face_labels_of_areas(pore_data["face_area"])
        # the work directory goes before the total is taken: deleting many small files takes a while
        say("removing intermediate arrays")
        t0 = time.perf_counter()
        shutil.rmtree(work, ignore_errors=True)
        timings["cleanup"] = time.perf_counter() - t0
        timings["total"] = time.perf_counter() - t_all
        provenance = make_provenance("image" if is_image else "sdf", sample_shape, array.dtype, {
            "periodic": periodic, "spacing_zyx": spacing, "origin_zyx": origin, "length_unit": unit,
            "merge": None if rule is None else {"inclusion": rule.inclusion, "saddle_ratio": rule.saddle_ratio},
            "drop_isolated": drop_isolated, "min_pore_volume": min_pore_volume,
            "chunks": list(chunk)}, name=source if isinstance(source, str) else None)
        net = Network(coords=rec["pore_centre"], radius=rec["pore_radius"], labels=None,
                      throats=rec["throat_conns"].astype(np.int64) - 1, solid_contacts=rec["contacts"],
                      spacing_zyx=spacing, origin_zyx=origin, pore_data=pore_data, throat_data=throat_data,
                      timings=timings, periodic=periodic, length_unit=unit, pore_labels=faces, shape=sample_shape,
                      conduits=conduits, grains=grains, label_store=label_store, merge_info=info,
                      provenance=provenance, porosity=numbering["pore_voxels"] / float(np.prod(sample_shape)),
                      chunk_info={"chunks": len(ids), "chunk_shape": chunk,
                                  # a box wider than the sample is the sample
                                  "box_shape": tuple(min(b, n) for b, n in zip(box, sample_shape)),
                                  "boxes": tuple(grid.counts), "widest_halo": widest,
                                  "labels": labels if isinstance(labels, str) else None})
        made_labels = None  # the labels are the result now: kept
        if is_image:
            warn_high_porosity(net.porosity)
        return net
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if made_labels is not None:  # a failed run's partial labels, where nothing was before
            shutil.rmtree(made_labels, ignore_errors=True)
        _remove_made_dirs(made)
        terminated.__exit__(None, None, None)


def _wrapping_pores(grid, keys_store, luts, lut, n):
    """Pores (of the labels ``lut`` numbers) on both sides of the periodic wrap at the same place: the same
    label on the first and last plane along an axis, read from the keys of the chunks that hold them."""
    out = np.zeros(n + 1, bool)
    for axis in range(3):
        planes = []
        for index in (0, grid.shape[axis] - 1):
            plane = np.zeros(tuple(grid.shape[b] for b in range(3) if b != axis), np.int64)
            for cid in grid.ids():
                lo, hi = grid.bounds(cid)
                if not lo[axis] <= index < hi[axis]:
                    continue
                box = [slice(l, h) for l, h in zip(lo, hi)]
                box[axis] = slice(index, index + 1)
                l = luts[grid.flat_id(cid)][np.asarray(keys_store[tuple(box)])]
                l = np.where(l > 0, lut[np.maximum(l, 0)], 0)
                del box[axis]
                plane[tuple(box)] = np.take(l, 0, axis=axis)
            planes.append(plane)
        same = (planes[0] == planes[1]) & (planes[0] > 0)
        out[planes[0][same]] = True
    return out[1:]


def _throat_images(grid, ids, keys_store, luts, faces_dir, work, store_chunks, rec, source, *, sample_shape,
                   spacing, origin, client, say):
    """The throats of the (merged) labels split by periodic image, as :func:`vesk.extract_throat_images`
    gives them: pieces per chunk, joined across chunks and linked across the box, framed from each pore's
    peak; then the interfaces again, with image classes."""
    from dask import delayed

    n_pores = len(rec["pore_radius"])
    pieces_store = _work_array(os.path.join(work, "pieces"), grid.shape, np.int32, store_chunks)
    peaks = _shared(np.asarray(rec["pore_peak"], np.int64))
    pieces = _run([delayed(_pieces_chunk)(grid, cid, keys_store, luts[grid.flat_id(cid)], pieces_store, faces_dir,
                                          peaks) for cid in ids], client, say, "periodic frames")
    offsets = np.r_[0, np.cumsum([len(p["first"]) for p in pieces])]
    both = _run([delayed(_piece_links_chunk)(grid, cid, offsets, faces_dir) for cid in ids], client, say,
                "periodic links")
    roots, shifts, joined, wraps = _frames(pieces, [b[0] for b in both], [b[1] for b in both], n_pores)
    frames = {"store": pieces_store, "root": joined, "piece_roots": roots, "piece_shift": shifts, "wraps": wraps,
              "centre": np.ascontiguousarray(rec["pore_centre"], np.float64).reshape(-1, 3)}
    shared_luts, shared_frames = _shared(luts), _shared(frames)
    fold = _RowFold(grid)
    _run([delayed(_interfaces_chunk)(grid, cid, source, keys_store, shared_luts, faces_dir, sample_shape,
                                     np.zeros(0, np.int32), spacing, origin, shared_frames) for cid in ids],
         client, say, "throats by periodic image", fold=fold)
    out = _throat_rows(fold.result(), grid, spacing, origin, 0, images=True)
    out["pore_wraps"] = wraps
    return out


def _grain_ranks(firsts, links):
    """Seed label (1-based rank by lowest global voxel of the joined component) of every chunk component."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    n = len(firsts)
    if n == 0:
        return np.zeros(0, np.int32)
    pairs = np.concatenate([np.zeros((0, 2), np.int64)] + [np.asarray(l, np.int64).reshape(-1, 2) for l in links])
    graph = coo_matrix((np.ones(len(pairs), np.int8), (pairs[:, 0], pairs[:, 1])), shape=(n, n))
    _, group = connected_components(graph, directed=False)
    low = np.full(group.max() + 1, np.iinfo(np.int64).max, np.int64)
    np.minimum.at(low, group, firsts)
    if len(low) >= _INT32_MAX:
        raise ValueError("too many grains for int32 labels")
    # the grains' numbering (by first voxel), as seeds 1..
    rank = _vesk.number_by_first_voxel(low, np.ones(len(low), bool))
    return rank[group]


def _number(settled):
    """Global ids: basins 1.. and grains -1.. by lowest global voxel; per chunk, the label of each key."""
    keys = np.concatenate([s["keys"] for s in settled])
    first = np.concatenate([s["first"] for s in settled])
    counts = np.concatenate([s["counts"] for s in settled])
    uniq, inverse = np.unique(keys, return_inverse=True)
    low = np.full(len(uniq), np.iinfo(np.int64).max, np.int64)
    np.minimum.at(low, inverse, first)
    total = np.bincount(inverse, weights=counts, minlength=len(uniq)).astype(np.int64)
    label = np.zeros(len(uniq), np.int64)
    basin = uniq >= 0
    grain = (uniq < 0) & (uniq != _DEBRIS)
    if np.count_nonzero(basin) >= _INT32_MAX or np.count_nonzero(grain) >= _INT32_MAX:
        raise ValueError("too many basins or grains for int32 labels")
    numbered = basin | grain
    label[numbered] = _vesk.number_by_first_voxel(np.ascontiguousarray(low[numbered]), basin[numbered])
    luts, at = [], 0
    for s in settled:
        luts.append(label[inverse[at:at + len(s["keys"])]].astype(np.int32))
        at += len(s["keys"])
    n_basins = int(np.count_nonzero(basin))
    basin_keys = uniq[basin]
    basin_label = label[basin]
    peak_key = np.empty(n_basins, np.int64)
    peak_key[basin_label - 1] = basin_keys
    voxels = np.zeros(n_basins, np.int64)
    voxels[basin_label - 1] = total[basin]
    grain_voxels = np.zeros(int(np.count_nonzero(grain)), np.int64)
    grain_voxels[-label[grain] - 1] = total[grain]
    # a basin's peak is its walk's end when that is a maximum, else (a walk cut at its move limit) its
    # highest voxel
    peaks = np.concatenate([s["peaks"] for s in settled])
    centre = np.concatenate([s["pores"]["centre"] for s in settled]).reshape(-1, 3)
    radius = np.concatenate([s["pores"]["radius"] for s in settled])
    order = np.argsort(peaks)
    found = np.zeros(n_basins, bool)
    at = np.zeros(n_basins, np.int64)
    if len(peaks):
        at = np.minimum(np.searchsorted(peaks[order], peak_key), len(peaks) - 1)
        found = peaks[order][at] == peak_key
    pore_centre = np.zeros((n_basins, 3))
    pore_radius = np.zeros(n_basins, np.float32)
    pore_centre[found] = centre[order][at[found]]
    pore_radius[found] = radius[order][at[found]]
    capped = np.flatnonzero(~found).astype(np.int32) + 1
    return {"luts": luts, "peak": peak_key, "pore_centre": pore_centre, "pore_radius": pore_radius,
            "capped": capped, "pore_voxels_per_basin": voxels, "grain_voxels": grain_voxels,
            "pore_voxels": sum(s["pore_voxels"] for s in settled)}


_FOLD_MIN = 1 << 16  # rows that wait before the first reduction


class _RowFold:
    """The chunks' interface rows added up by the core as they arrive (reduce_interface_rows), so that the
    driver holds about one row per pair and image class, not one per chunk; the rest of each chunk's result
    (small) is kept in `others`. Light rows (``light``) are only pairs, image classes and saddles."""

    NAMES = ("pairs", "image", "faces", "oriented", "wetted", "saddle", "face")
    LIGHT = ("pairs", "image", "saddle", "face")
    _EMPTY = {"pairs": (0, 2), "image": (0,), "saddle": (0,), "face": (0,)}
    _TYPES = {"pairs": np.int32, "image": np.int32, "saddle": np.float32}

    def __init__(self, grid, light=False):
        self.shape = list(grid.shape)
        self._names = self.LIGHT if light else self.NAMES
        self.rows, self.pending, self.waiting, self.others = None, [], 0, []

    def __call__(self, result):
        self.pending.append({name: result.pop(name) for name in self._names})
        self.waiting += len(self.pending[-1]["image"])
        self.others.append(result)
        # reduced when what waits is as large as what is held: each row is reduced O(log chunks) times
        if self.waiting >= max(len(self.rows["image"]) if self.rows is not None else 0, _FOLD_MIN):
            self._reduce()

    def _reduce(self):
        parts = ([self.rows] if self.rows is not None else []) + self.pending
        self.rows, self.pending, self.waiting = None, [], 0
        rows = {}
        for name in self._names:  # each field's parts let go once joined: the rows are held about twice, not thrice
            rows[name] = np.concatenate([np.zeros(self._EMPTY.get(name, (0, 3)), self._TYPES.get(name, np.int64))]
                                        + [p.pop(name) for p in parts])
        del parts
        light = {name: None for name in self.NAMES if name not in self._names}
        self.rows = _vesk.reduce_interface_rows(**rows, **light, global_shape_zyx=self.shape)

    def result(self):
        """The rows, each pair and image class once."""
        self._reduce()
        return self.rows


def _throat_rows(rows, grid, spacing, origin, pores, images=False):
    """The record's interface fields from the chunks' folded rows, added up by the core: throats (with
    their shifts when `images`), else also the contacts and the walls of the `pores` basins."""
    return _vesk.combine_interface_rows(**rows, global_shape_zyx=list(grid.shape), spacing_zyx=list(spacing),
                                        origin_zyx=list(origin), pores=int(pores), images=images)


def _basin_record(rows, results, numbering, grid, source, spacing, origin):
    """What merging reads of the basins' record (as the core's extract_network returns it): the pores, and
    the throats' pairs, saddles and saddle faces from the chunks' folded light rows."""
    rec = {
        "throat_conns": rows["pairs"],
        "throat_radius": rows["saddle"],
        "throat_face": rows["face"],
        "pore_peak": numbering["peak"].copy(),
        "pore_centre": numbering["pore_centre"],
        "pore_radius": numbering["pore_radius"],
        "pore_voxels": numbering["pore_voxels_per_basin"],
        "grain_voxels": numbering["grain_voxels"],
    }
    capped = numbering["capped"]
    if len(capped):
        parts = [r["highest"] for r in results if "highest" in r]
        lab = np.concatenate([p[0] for p in parts])
        val = np.concatenate([p[1] for p in parts])
        idx = np.concatenate([p[2] for p in parts])
        order = np.lexsort((-idx, -val.astype(np.float64), lab))
        starts = np.r_[True, lab[order][1:] != lab[order][:-1]]
        for l, peak in zip(lab[order][starts], idx[order][starts]):
            rec["pore_peak"][l - 1] = peak
            z, rest = divmod(int(peak), grid.shape[1] * grid.shape[2])
            y, x = divmod(rest, grid.shape[2])
            box = _read_box(source, grid, (z - 1, y - 1, x - 1), (3, 3, 3), np.float32)
            p = _pores_at(box, np.array([[1, 1, 1]]), np.array([[z, y, x]]), spacing, origin)
            rec["pore_centre"][l - 1] = p["centre"][0]
            rec["pore_radius"][l - 1] = p["radius"][0]
    return rec


def _merged_chunk_record(rec, rows, group, reps, grid, spacing, origin):
    """The merged record (as :func:`vesk.merge.merged_record` gives it) from the basins' record and the
    merged pores' folded rows: the pores by the merge's rule, the interfaces (walls included) as the rows
    of the merged labels."""
    out = _throat_rows(rows, grid, spacing, origin, len(reps))
    out.update(merged_pores(rec, group, reps))
    out["grain_voxels"] = rec["grain_voxels"]
    return out
