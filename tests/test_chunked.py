"""Chunked extraction on Dask equals the single call, whatever the chunking; the box stages it rests on."""
import os
import pathlib

import numpy as np
import pytest

import _vesk
import reference
import vesk
from conftest import smooth_volume, sphere_packing_sdf
from vesk.chunked import extract_chunked

pytest.importorskip("dask")
pytest.importorskip("zarr")

BEREA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data" / "berea_200.npz"


def assert_same_network(one, chunked):
    """Every field of the chunked network equals the single call's, the label volume voxel for voxel."""
    assert np.array_equal(one.labels, chunked.label_store[...])
    for name in ("coords", "radius", "throats", "solid_contacts"):
        a, b = getattr(one, name), getattr(chunked, name)
        assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b), name
    for kind in ("pore_data", "throat_data"):
        a, b = getattr(one, kind), getattr(chunked, kind)
        assert sorted(a) == sorted(b), kind
        for name in a:  # NaN where a value is undefined (a shape factor without wall) is a value too
            x, y = np.asarray(a[name]), np.asarray(b[name])
            assert np.array_equal(x, y, equal_nan=x.dtype.kind == "f"), (kind, name)
    assert sorted(one.pore_labels) == sorted(chunked.pore_labels)
    for name in one.pore_labels:
        assert np.array_equal(one.pore_labels[name], chunked.pore_labels[name]), name
    assert (one.conduits is None) == (chunked.conduits is None)
    for name in one.conduits or {}:
        a, b = np.asarray(one.conduits[name]), np.asarray(chunked.conduits[name])
        assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b), name
    assert one.porosity == chunked.porosity
    assert one.merge_info == chunked.merge_info
    assert one.n_grains == chunked.n_grains
    assert (one.periodic, one.length_unit, one.shape) == (chunked.periodic, chunked.length_unit, chunked.shape)


def smooth_image(shape, seed, level=0.0):
    return smooth_volume(shape, seed, sigma=2.5) > level


def corner_pore(n=32, corner=16):
    """One large pore whose peak sits where eight chunks meet (or, at 0, on the periodic box's corner):
    its basin and its walks cross chunk faces, edges and corners."""
    axis = np.arange(n, dtype=np.float64)
    d = [np.minimum(np.abs(axis - corner), n - np.abs(axis - corner))] * 3
    r = np.sqrt(d[0][:, None, None] ** 2 + d[1][None, :, None] ** 2 + d[2][None, None, :] ** 2)
    rng = np.random.default_rng(4)
    sdf = (11.0 - r + 0.01 * rng.standard_normal(r.shape)).astype(np.float32)
    return sdf


def long_ramp():
    """Walks longer than the move limit: pore rows rising along x over 700 voxels, solid elsewhere."""
    sdf = np.full((6, 5, 700), -3.0, np.float32)
    sdf[2:5, 1:4, :] = 1.0 + 1e-3 * np.arange(700, dtype=np.float32)
    sdf[3, 2, :] += 0.5
    return sdf


def thin_sheet():
    """A two-voxel solid sheet (no marker) that a thick block floods from its far end: a long flood."""
    img = np.ones((40, 8, 120), np.uint8)
    img[:, 3:5, :] = 0
    img[:, :, 110:] = 0
    return img


def with_speck(image):
    """The image with a pore of 3^3 voxels alone in a solid block across chunk faces: an isolated pore."""
    image = image.copy()
    image[10:21, 12:23, 9:20] = False
    image[14:17, 16:19, 13:16] = True
    return image


def channel_and_speck():
    """A straight channel along x through a periodic cell (a pore that meets only its own image) and a
    pore of 3^3 voxels alone in the solid."""
    z, y = np.ogrid[:16, :18]
    image = np.zeros((16, 18, 24), bool)
    image[((y - 10) ** 2 + (z - 9) ** 2 <= 9)[:, :, None].repeat(24, axis=2)] = True
    image[1:4, 1:4, 10:13] = True
    return image


# (case, volume, arguments of both calls, chunkings)
CASES = [
    ("cut image", lambda: smooth_image((40, 44, 48), 1), {}, [(20, 22, 24), (17, 30, 13), 64]),
    ("periodic image", lambda: smooth_image((40, 44, 48), 1), {"periodic": True}, [(20, 22, 24), (17, 30, 13)]),
    ("anisotropic cut image", lambda: smooth_image((30, 34, 28), 2),
     {"spacing_zyx": (1.3, 1.0, 0.7), "length_unit": "um"}, [(15, 17, 14)]),
    ("anisotropic periodic image", lambda: smooth_image((30, 34, 28), 2),
     {"spacing_zyx": (0.37, 0.5, 0.41), "periodic": True}, [(15, 17, 14)]),
    ("periodic packing sdf", lambda: sphere_packing_sdf((36, 36, 36), np.random.default_rng(2).uniform(0, 36, (30, 3)),
                                                        4.5), {"spacing_zyx": (0.5, 0.5, 0.5), "origin_zyx": (1, 2, 3)},
     [(18, 18, 18), (20, 11, 36)]),
    ("peak on a chunk corner", corner_pore, {"merge": None}, [(16, 16, 16)]),
    ("peak on the box corner", lambda: corner_pore(corner=0), {"merge": None}, [(16, 16, 16), (12, 20, 9)]),
    ("cell two pores wide", lambda: smooth_image((24, 20, 28), 3, level=-0.3), {"periodic": True, "merge": None},
     [(12, 10, 14), (7, 9, 11)]),
    ("walks over the move limit", long_ramp, {"merge": None}, [(6, 5, 100), (3, 5, 64)]),
    ("long flood", thin_sheet, {"merge": None}, [(20, 8, 30)]),
    ("cut image, small and isolated pores dropped", lambda: smooth_image((40, 44, 48), 1, level=0.4),
     {"drop_isolated": True, "min_pore_volume": 40.0}, [(20, 22, 24), (17, 30, 13)]),
    ("periodic image, small and isolated pores dropped", lambda: smooth_image((40, 44, 48), 1, level=0.4),
     {"periodic": True, "drop_isolated": True, "min_pore_volume": 40.0}, [(20, 22, 24)]),
    ("anisotropic, isolated pores dropped", lambda: with_speck(smooth_image((30, 34, 28), 2, level=0.5)),
     {"spacing_zyx": (1.3, 1.0, 0.7), "drop_isolated": True}, [(15, 17, 14)]),
    ("a pore around the wrap is not isolated", channel_and_speck, {"periodic": True, "drop_isolated": True},
     [(5, 7, 9), (16, 18, 12)]),
]


@pytest.mark.parametrize("case, make, kwargs, chunkings", CASES, ids=[c[0] for c in CASES])
def test_chunked_equals_single_call(case, make, kwargs, chunkings, tmp_path):
    volume = make()
    one = vesk.extract(volume, **kwargs)
    if "min_pore_volume" in kwargs or kwargs.get("drop_isolated"):  # the case drops something
        assert one.merge_info["dropped small"] + one.merge_info["dropped isolated"] > 0
    for k, chunks in enumerate(chunkings):
        chunked = extract_chunked(volume, chunks=chunks, halo=2, labels=str(tmp_path / f"labels{k}.zarr"), **kwargs)
        assert_same_network(one, chunked)
        assert chunked.chunk_info["chunk_shape"] == ((chunks,) * 3 if isinstance(chunks, int) else chunks)


@pytest.mark.parametrize("kwargs", [{}, {"periodic": True}])
def test_rows_folded_at_every_chunk(kwargs, tmp_path, monkeypatch):
    """The driver reduces the rows gathered so far whenever a chunk's rows come in: the same network."""
    import vesk.chunked

    monkeypatch.setattr(vesk.chunked, "_FOLD_MIN", 1)
    volume = smooth_image((40, 44, 48), 1)
    one = vesk.extract(volume, **kwargs)
    assert_same_network(one, extract_chunked(volume, chunks=(13, 15, 17), halo=2, workdir=str(tmp_path), **kwargs))


def test_halo_widens_where_it_must(tmp_path):
    net = extract_chunked(thin_sheet(), chunks=(20, 8, 30), halo=2, merge=None, workdir=str(tmp_path))
    assert net.chunk_info["widest_halo"] > 2
    # the default labels go into a directory of their own inside the work directory; the intermediates'
    # directory is removed whole
    labels = pathlib.Path(net.chunk_info["labels"])
    assert labels.name == "labels.zarr" and labels.parent.parent == tmp_path
    assert [p.name for p in tmp_path.iterdir()] == [labels.parent.name]


@pytest.mark.skipif(not BEREA.exists(), reason="the shared Berea sample is not present")
@pytest.mark.parametrize("chunks", [(100, 100, 100), (64, 80, 96)])
def test_berea(chunks, tmp_path):
    im = np.load(BEREA)["im"]
    kwargs = {"spacing_zyx": (5.345,) * 3, "length_unit": "um"}
    one = vesk.extract(im, **kwargs)
    chunked = extract_chunked(im, chunks=chunks, labels=str(tmp_path / "labels.zarr"), **kwargs)
    assert_same_network(one, chunked)
    assert one.n_pores > 1000


def test_local_cluster_of_two_processes(tmp_path, monkeypatch):
    distributed = pytest.importorskip("dask.distributed")
    import vesk.chunked

    monkeypatch.setattr(vesk.chunked, "_FOLD_MIN", 1)  # rows folded as each chunk's arrive, in any order
    zarr = pytest.importorskip("zarr")
    im = smooth_image((48, 40, 44), 13, level=-0.2)
    source = zarr.open_array(str(tmp_path / "image.zarr"), mode="w", shape=im.shape, dtype=np.uint8,
                             chunks=(16, 16, 16))
    source[...] = im.astype(np.uint8)
    one = vesk.extract(im, periodic=True)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        chunked = extract_chunked(str(tmp_path / "image.zarr"), chunks=(24, 20, 22), periodic=True, client=client,
                                  workdir=str(tmp_path / "work"), halo=4)
    assert_same_network(one, chunked)
    assert np.abs(chunked.throat_data["shift"]).any()  # throats across the periodic wrap went through the workers


def test_dask_array_and_float64_input(tmp_path):
    da = pytest.importorskip("dask.array")
    sdf = sphere_packing_sdf((24, 24, 24), np.random.default_rng(5).uniform(0, 24, (12, 3)), 4.0)
    one = vesk.extract(sdf)
    chunked = extract_chunked(da.from_array(sdf, chunks=(10, 12, 24)), chunks=12, workdir=str(tmp_path))
    assert_same_network(one, chunked)
    wide = extract_chunked(sdf.astype(np.float64), chunks=(12, 8, 24), workdir=str(tmp_path))  # read as float32
    assert_same_network(one, wide)


def plain_box(chunk, n, halo):
    """A chunk narrower than four halos: the fewest boxes down from as many as fit four halos wide, such that
    the last is no narrower (or one box); each its share of the axis, raised to a multiple of 16 when the share
    has no divisor from 16 to 64."""
    if chunk >= 4 * halo:
        return chunk
    for boxes in range(max(1, n // (4 * halo)), 0, -1):
        width = int(np.ceil(n / boxes))
        if width > 16 and not any(width % d == 0 for d in range(16, 65)):
            width = int(np.ceil(width / 16)) * 16
        last = n - (int(np.ceil(n / width)) - 1) * width
        if boxes == 1 or last >= 4 * halo:
            return width


@pytest.mark.parametrize("chunks, shape, halo", [
    ((16, 16, 16), (200, 512, 1000), 32),  # the sample; four of 128; seven of 143 raised to 144
    ((48, 100, 128), (200, 300, 200), 32),  # the sample; two of 150; 128 is wide enough
    ((12, 12, 12), (24, 30, 100), 32),  # no wider than the sample
    ((8, 5, 3), (40, 40, 40), 2),  # a small halo keeps small boxes: 8 is wide enough, 5 and 3 give 8
    ((7, 16, 40), (100, 256, 80), 8),  # three of 34; eight of 32; 40 is wide enough
    ((3, 7, 1), (200, 201, 67), 32),  # never a store chunk of 3 or 1 voxels: 200, 208, 80 (67 is prime)
    ((5,) * 3, (200, 200, 200), 16),  # three (67 raised to 80) would leave a last box of 40: two of 100
])
def test_narrow_chunks_are_worked_in_wider_boxes(chunks, shape, halo):
    from vesk.chunked import _boxes

    assert _boxes(chunks, shape, halo) == tuple(plain_box(c, n, halo) for c, n in zip(chunks, shape))


def test_box_of_narrow_chunks_gives_the_same_network(tmp_path):
    im = smooth_image((40, 36, 44), 21)
    one = vesk.extract(im)
    grouped = extract_chunked(im, chunks=8, workdir=str(tmp_path))  # narrower than four default halos: one box
    assert grouped.chunk_info["chunk_shape"] == (8, 8, 8)
    assert grouped.chunk_info["box_shape"] == (40, 36, 44) and grouped.chunk_info["chunks"] == 1
    assert grouped.label_store.chunks == (40, 36, 44)  # chunked like the boxes: no file per 8^3 chunk
    small = extract_chunked(im, chunks=8, halo=2, workdir=str(tmp_path))
    assert small.chunk_info["box_shape"] == (8, 8, 8) and small.chunk_info["chunks"] == 5 * 4 * 5  # 4-voxel ends joined
    # chunks wide enough to be kept; the last along each axis (8, 4, 4 voxels) joins the one before it
    joined = extract_chunked(im, chunks=(16, 16, 20), halo=4, workdir=str(tmp_path))
    assert joined.chunk_info["box_shape"] == (16, 16, 20) and joined.chunk_info["chunks"] == 2 * 2 * 2
    tiny = extract_chunked(im, chunks=1, workdir=str(tmp_path))  # 1-voxel chunks: one box, stored sanely
    assert tiny.chunk_info["box_shape"] == (40, 36, 44) and tiny.label_store.chunks == (40, 36, 44)
    wide = extract_chunked(im, chunks=130, workdir=str(tmp_path))  # wider than the sample: the box is the sample
    assert wide.chunk_info["box_shape"] == (40, 36, 44) and wide.chunk_info["chunk_shape"] == (130, 130, 130)
    for net, boxes in ((grouped, (1, 1, 1)), (small, (5, 4, 5)), (joined, (2, 2, 2)), (tiny, (1, 1, 1)),
                       (wide, (1, 1, 1))):
        assert net.chunk_info["boxes"] == boxes and net.chunk_info["chunks"] == np.prod(boxes)
    for net in (grouped, small, joined, tiny, wide):
        assert_same_network(one, net)


def test_swapped_phases_warn_in_chunks_as_in_one_call(tmp_path):
    import warnings

    im = smooth_volume((24, 24, 24), 5, sigma=2.5)
    im = im > np.quantile(im, 0.7)  # porosity 0.3
    for image, warns in ((~im, True), (im, False)):
        for run in (lambda: vesk.extract(image), lambda: extract_chunked(image, chunks=12, workdir=str(tmp_path))):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                run()
            said = [w for w in caught if "more pore than solid" in str(w.message)]
            assert len(said) == (1 if warns else 0)
            assert all(w.filename == __file__ for w in said)  # named at the caller's line


def test_saved_network_loads(tmp_path):
    chunked = extract_chunked(smooth_image((30, 30, 30), 6), chunks=15, workdir=str(tmp_path))
    chunked.save(tmp_path / "net.npz")
    back = vesk.load(tmp_path / "net.npz")
    assert back.n_pores == chunked.n_pores and np.array_equal(back.throats, chunked.throats)
    assert back.n_grains == chunked.n_grains and back.porosity == chunked.porosity


@pytest.mark.parametrize("call, error, message", [
    (lambda: extract_chunked(np.ones((4, 4)), chunks=2), ValueError, "the input must be 3-D"),
    (lambda: extract_chunked(np.ones((8, 8, 8), np.float32), chunks=4), ValueError,
     "a float array is taken as a signed distance field, which must be negative in the solid"),
    (lambda: extract_chunked(np.full((8, 8, 8), 2, np.uint8), chunks=4), ValueError, "only 0 (solid) and 1 (pore)"),
    (lambda: extract_chunked(np.ones((8, 8, 8), bool), chunks=4), ValueError, "both phases"),
    (lambda: extract_chunked(np.ones((8, 8, 8), bool), chunks=4, periodic=True, halo=2), ValueError, "both phases"),
    (lambda: extract_chunked(np.zeros((8, 8, 8), bool), chunks=4), ValueError, "both phases"),
    (lambda: extract_chunked(np.ones((8, 8, 8), bool), chunks=(4, 4)), ValueError, "chunks must be"),
    (lambda: extract_chunked(np.ones((8, 8, 8), bool), chunks=0), ValueError, "chunks must be"),
    (lambda: extract_chunked(np.ones((8, 8, 8), bool), chunks=4, halo=1), ValueError, "halo must be an int >= 2"),
    (lambda: extract_chunked(np.ones((8, 8, 8), bool), chunks=4, spacing_zyx=(1, 0, 1)), ValueError,
     "spacing_zyx must be three positive"),
    (lambda: extract_chunked(np.ones((8, 8, 8), "U1"), chunks=4), ValueError, "bool or integer image"),
])
def test_bad_input(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


# --- the box stages ----------------------------------------------------------------------------------


def box_of(volume, lo, shape):
    """A wrapped box of a periodic volume with the global coordinates of its axes (x, y, z)."""
    idx = [(lo[a] + np.arange(shape[a])) % volume.shape[a] for a in range(3)]
    return np.ascontiguousarray(volume[np.ix_(*idx)]), idx[2], idx[1], idx[0]


@pytest.mark.parametrize("lo, shape", [((-4, -4, -4), (18, 17, 20)), ((10, 3, 15), (13, 12, 15)),
                                       ((-30, -2, 5), (40, 13, 12))])
def test_box_walk_settled_ends_are_the_whole_grids(lo, shape):
    sdf = smooth_volume((14, 12, 16), seed=9)
    ends = reference.walk_ends(sdf)
    step = reference.step_map(sdf, False)
    box, gx, gy, gz = box_of(sdf, lo, shape)
    got = _vesk.box_walk_ends(box, gx.astype(np.int64), gy.astype(np.int64), gz.astype(np.int64), list(sdf.shape))
    bz, by, bx = np.unravel_index(np.arange(box.size), box.shape)
    pore = box.ravel() > 0
    assert np.array_equal(got.ravel() >= 0, pore)
    ez, ey, ex = np.unravel_index(np.maximum(got.ravel(), 0), box.shape)
    on_outer = (ez == 0) | (ey == 0) | (ex == 0) | (ez == shape[0] - 1) | (ey == shape[1] - 1) | (ex == shape[2] - 1)
    glob = (gz[bz] * sdf.shape[1] + gy[by]) * sdf.shape[2] + gx[bx]
    end_glob = (gz[ez] * sdf.shape[1] + gy[ey]) * sdf.shape[2] + gx[ex]
    settled = pore & ~on_outer
    assert settled.any()
    assert np.array_equal(end_glob[settled], ends[glob[settled]])
    # a walk that stays clear of the outer layer in the box is always settled
    inner = (bz > 0) & (by > 0) & (bx > 0) & (bz < shape[0] - 1) & (by < shape[1] - 1) & (bx < shape[2] - 1)
    def clear_of_outer(z, y, x):
        return 1 < z < shape[0] - 2 and 1 < y < shape[1] - 2 and 1 < x < shape[2] - 2

    for i in np.flatnonzero(pore & inner):
        z, y, x, d = bz[i], by[i], bx[i], glob[i]
        clear = clear_of_outer(z, y, x)
        for _ in range(512 if clear else 0):
            f = step[d]
            if f == d:
                break
            dz = ((f // (sdf.shape[1] * sdf.shape[2])) - (d // (sdf.shape[1] * sdf.shape[2])) + 1) % sdf.shape[0] - 1
            dy = (((f // sdf.shape[2]) % sdf.shape[1]) - ((d // sdf.shape[2]) % sdf.shape[1]) + 1) % sdf.shape[1] - 1
            dx = ((f % sdf.shape[2]) - (d % sdf.shape[2]) + 1) % sdf.shape[2] - 1
            z, y, x, d = z + dz, y + dy, x + dx, f
            if not clear_of_outer(z, y, x):
                clear = False
                break
        if clear:
            assert settled[i]


@pytest.mark.parametrize("lo, shape, offset, core, whole", [
    ((-4, -4, -4), (18, 17, 20), (4, 4, 4), (10, 9, 12), (False, False, False)),
    ((10, 3, 15), (13, 12, 15), (1, 2, 3), (11, 8, 9), (False, False, False)),
    ((0, 0, -3), (14, 12, 22), (0, 0, 3), (14, 12, 16), (True, True, False)),
    ((0, 0, 0), (14, 12, 16), (0, 0, 0), (14, 12, 16), (True, True, True)),
])
def test_box_walk_keys_are_the_walk_ends_as_global_keys(lo, shape, offset, core, whole):
    """Keys, settledness and maxima of a chunk from the box walk, against the walk ends rendered plainly."""
    sdf = smooth_volume((14, 12, 16), seed=9)
    box, gx, gy, gz = box_of(sdf, lo, shape)
    args = (box, gx.astype(np.int64), gy.astype(np.int64), gz.astype(np.int64), list(sdf.shape), list(whole))
    ends = _vesk.box_walk_ends(*args)
    got = _vesk.box_walk_keys(*args, list(offset), list(core), -7)
    inner = tuple(slice(o, o + c) for o, c in zip(offset, core))
    e = ends[inner]
    ez, ey, ex = np.unravel_index(np.maximum(e, 0), shape)
    want = np.where(e >= 0, (gz[ez] * sdf.shape[1] + gy[ey]) * sdf.shape[2] + gx[ex], -7)
    assert np.array_equal(got["keys"], want) and got["keys"].dtype == np.int64
    outer = np.zeros(shape, bool)
    for a in range(3):
        if not whole[a]:
            outer[(slice(None),) * a + (0,)] = outer[(slice(None),) * a + (-1,)] = True
    assert got["settled"] == (not outer.ravel()[e[e >= 0]].any())
    own = np.ravel_multi_index(np.indices(shape)[(slice(None),) + inner].reshape(3, -1), shape).reshape(core)
    assert got["maxima"].tolist() == np.argwhere(e == own).__add__(np.array(offset)).tolist()


def test_box_walk_global_indices_beyond_int32():
    """Ties go by global index in 64 bits: a box placed far into a grid of more than 2^31 voxels walks as
    the same box placed at the origin of a small grid (flat order is the same order of coordinates)."""
    rng = np.random.default_rng(12)
    box = np.round(rng.uniform(0.5, 3.0, (12, 11, 13)) * 2).astype(np.float32)  # many exact ties
    small = _vesk.box_walk_ends(box, np.arange(13), np.arange(11), np.arange(12), [12, 11, 13])
    big_shape = [3000, 3000, 3000]
    far = [np.arange(n) + 2900 for n in (13, 11, 12)]
    big = _vesk.box_walk_ends(box, far[0], far[1], far[2], big_shape)
    assert np.prod(big_shape) > 2**31 and np.array_equal(small, big)
    # and a box that wraps around the far end of the big grid breaks ties as that grid's flat order does
    wrapped = [(np.arange(n) + 2995) % 3000 for n in (13, 11, 12)]
    got = _vesk.box_walk_ends(box, wrapped[0], wrapped[1], wrapped[2], big_shape)
    assert not np.array_equal(got, small)


def test_box_flood_settled_labels_are_the_whole_grids():
    sdf = smooth_volume((14, 12, 16), seed=11, offset=-1.0)
    threshold = np.float32(-1.5)
    components = reference.marker_components(sdf, threshold)
    grains = reference.flood(sdf, components)
    box, gx, gy, gz = box_of(sdf, (-3, -2, -4), (16, 15, 20))
    glob = ((gz[:, None, None] * sdf.shape[1] + gy[None, :, None]) * sdf.shape[2] + gx[None, None, :]).ravel()
    # seeds: the markers' component (its lowest voxel, plus one so that labels stay >= 1)
    seeds = np.where(components[glob] >= 0, components[glob] + 1, -1).reshape(box.shape).astype(np.int32)
    got = _vesk.box_flood_grains(box, seeds).ravel()
    solid = box.ravel() < 0
    decided = solid & (got != 0)
    inner = np.zeros(box.shape, bool)
    inner[1:-1, 1:-1, 1:-1] = True
    assert decided.any() and (solid & inner.ravel() & (got == 0)).any()
    assert np.array_equal(got[decided], np.where(grains[glob[decided]] >= 0, grains[glob[decided]] + 1, -1))


@pytest.mark.parametrize("shape, spacing", [((5, 6, 7), (1.0, 1.0, 1.0)), ((24, 19, 30), (0.7, 1.3, 2.0)),
                                            ((1, 9, 9), (1.0, 1.0, 1.0)), ((9, 1, 9), (2.0, 1.0, 3.0)),
                                            ((3, 4, 1), (1.0, 1.0, 1.0))])
def test_box_marker_components_are_the_boxs_own_components(shape, spacing):
    from scipy.ndimage import label

    rng = np.random.default_rng(sum(shape))
    sdf = (rng.standard_normal(shape) * 3).astype(np.float32)
    got = _vesk.box_marker_components(sdf, list(spacing))
    # the marker rule of the single call, components inside the box only (no wrap), numbered in flat order
    markers = sdf < np.float32(min(spacing)) * np.float32(-_vesk.marker_depth)
    want, count = label(markers, structure=np.ones((3, 3, 3), bool))
    assert count > 0 and np.array_equal(got["labels"], want)
    first = [np.flatnonzero(want.ravel() == k)[0] for k in range(1, count + 1)]
    assert np.array_equal(got["first"], first) and got["negative"] == np.count_nonzero(sdf < 0)


@pytest.mark.parametrize("first, basin, labels", [
    ([], [], []),
    ([7], [True], [1]),
    ([7], [False], [-1]),
    ([9, 2, 5, 0, 11], [True, True, False, False, True], [2, 1, -2, -1, 3]),
    ([2 ** 40, 3, 2 ** 33], [False, True, False], [-2, 1, -1]),  # global indices beyond int32
])
def test_number_by_first_voxel_is_the_segmentations_numbering(first, basin, labels):
    got = _vesk.number_by_first_voxel(np.array(first, np.int64), np.array(basin, bool))
    assert got.dtype == np.int32 and got.tolist() == labels


def test_number_by_first_voxel_numbers_as_the_single_call_does():
    """The labels of a segmented volume, renumbered by this rule from their first voxels, are unchanged."""
    labels = _vesk.segment_volume(smooth_volume((14, 13, 15), seed=4, offset=-0.3), [1.0, 1.0, 1.0])
    flat = labels.ravel()
    values, first = np.unique(flat, return_index=True)
    keep = values != 0
    got = _vesk.number_by_first_voxel(first[keep].astype(np.int64), values[keep] > 0)
    assert (values > 0).any() and (values < 0).any() and np.array_equal(got, values[keep])


def _seeds_by_blocks(components, owners, chunks, offsets, seeds):
    """The seed of each voxel's component through the table of the chunk that owns it, rendered per voxel."""
    out = np.full(components.shape, -1, np.int32)
    for z, y, x in np.argwhere(components > 0):
        chunk = (owners[0][z] * chunks[1] + owners[1][y]) * chunks[2] + owners[2][x]
        out[z, y, x] = seeds[offsets[chunk] + components[z, y, x] - 1]
    return out


@pytest.mark.parametrize("chunks, shape", [((1, 1, 1), (5, 4, 6)), ((2, 3, 2), (7, 9, 5)), ((3, 1, 4), (6, 3, 8))])
def test_box_flood_components_seed_through_each_voxels_owner_table(chunks, shape):
    rng = np.random.default_rng(sum(shape))
    per_chunk = rng.integers(0, 5, int(np.prod(chunks)))
    offsets = np.r_[0, np.cumsum(per_chunk)].astype(np.int64)
    seeds = rng.integers(1, 50, int(offsets[-1])).astype(np.int32)
    # owners wrap around as a halo box's do: the last chunk's coordinates come before the first's
    owners = [np.roll(np.arange(n) * c // n, 1).astype(np.int32) for n, c in zip(shape, chunks)]
    limit = np.array([per_chunk[(a * chunks[1] + b) * chunks[2] + c] for a in range(chunks[0])
                      for b in range(chunks[1]) for c in range(chunks[2])])
    components = np.zeros(shape, np.int32)
    for z, y, x in np.ndindex(*shape):
        top = limit[(owners[0][z] * chunks[1] + owners[1][y]) * chunks[2] + owners[2][x]]
        components[z, y, x] = rng.integers(0, top + 1)
    sdf = rng.uniform(-3, 1, shape).astype(np.float32)
    periodic = [n < 3 for n in shape]  # a box thinner than 3 is the whole grid along that axis
    got = _vesk.box_flood_components(sdf, components, *owners, list(chunks), offsets, seeds, periodic)
    want = _vesk.box_flood_grains(sdf, _seeds_by_blocks(components, owners, chunks, offsets, seeds), periodic)
    assert np.array_equal(got, want)


@pytest.mark.parametrize("offset, core, box", [((0, 0, 0), (4, 5, 6), (4, 5, 6)), ((2, 1, 3), (3, 4, 5), (7, 6, 9)),
                                               ((1, 0, 0), (1, 1, 7), (3, 2, 7))])
def test_box_key_table_numbers_walk_keys_and_grains(offset, core, box):
    rng = np.random.default_rng(sum(core))
    keys = rng.choice(np.array([-7, 3, 10**12, 41, 5], np.int64), size=core)
    keys[..., : core[2] // 2] = 41  # runs along x, as walk ends come
    flood = rng.integers(-1, 3, box).astype(np.int32)
    t = _vesk.box_key_table(keys, flood, list(offset))
    inner = flood[tuple(slice(o, o + c) for o, c in zip(offset, core))]
    joined = np.where(inner > 0, -inner.astype(np.int64), keys).ravel()
    uniq, first, inverse, counts = np.unique(joined, return_index=True, return_inverse=True, return_counts=True)
    assert np.array_equal(t["keys"], uniq) and np.array_equal(t["first"], first)
    assert np.array_equal(t["counts"], counts) and t["index"].dtype == np.int32
    assert np.array_equal(t["index"].ravel(), inverse.ravel())


def test_box_pieces_are_equal_label_components():
    labels = np.zeros((6, 7, 8), np.int32)
    labels[0:2, 0:2, 0:2] = 3
    labels[3:5, 3:5, 5:7] = 3    # same label, apart: another piece
    labels[2, 2, 2] = 3          # touches the first at a corner: joins it
    labels[5, 6, 7] = 3          # on the far corner: no wrap inside a box
    labels[0, 5, 0:3] = 4
    labels[0, 6, 3] = 4          # diagonal neighbour
    labels[1, 1, 5] = -2         # not a pore region
    got = _vesk.box_pieces(labels)
    flat = labels.ravel()
    assert np.array_equal(got.ravel() >= 0, flat > 0)
    first = np.ravel_multi_index
    expect = {(0, 0, 0): first((0, 0, 0), labels.shape), (2, 2, 2): first((0, 0, 0), labels.shape),
              (4, 4, 6): first((3, 3, 5), labels.shape), (5, 6, 7): first((5, 6, 7), labels.shape),
              (0, 6, 3): first((0, 5, 0), labels.shape)}
    for at, root in expect.items():
        assert got[at] == root, at


@pytest.mark.parametrize("seed, shape", [(0, (9, 11, 13)), (1, (1, 12, 17)), (2, (14, 1, 9)), (3, (6, 8, 1))])
def test_box_pieces_equal_26_components_of_each_label(seed, shape):
    # a few labels in thin random patches: runs of every length, joined only along diagonals in places
    from scipy import ndimage
    r = np.random.default_rng(seed)
    labels = r.integers(-1, 4, size=shape).astype(np.int32)
    labels[r.random(shape) < 0.3] = 0
    got = _vesk.box_pieces(labels).ravel()
    expect = np.full(labels.size, -1, np.int64)
    index = np.arange(labels.size).reshape(shape)
    for l in np.unique(labels[labels > 0]):
        comp, n = ndimage.label(labels == l, structure=np.ones((3, 3, 3), bool))
        smallest = ndimage.minimum(index, comp, np.arange(1, n + 1))
        inside = comp.ravel() > 0
        expect[inside] = np.asarray(smallest, np.int64)[comp.ravel()[inside] - 1]
    assert np.array_equal(got, expect)


def _flood_components(components=None, owners=None, offsets=None, seeds=None, chunks=(1, 1, 1)):
    """box_flood_components on a 3^3 box of one chunk without components, but for the argument given."""
    return _vesk.box_flood_components(
        np.ones((3, 3, 3), np.float32), np.zeros((3, 3, 3), np.int32) if components is None else components,
        *([np.zeros(3, np.int32)] * 3 if owners is None else owners), list(chunks),
        np.array([0, 0], np.int64) if offsets is None else offsets, np.zeros(0, np.int32) if seeds is None else seeds)


@pytest.mark.parametrize("call, message", [
    (lambda: _vesk.box_walk_ends(np.ones((2, 4, 4), np.float32), np.arange(4), np.arange(4), np.arange(2), [4, 4, 4]),
     "a box must be at least 3 voxels along every axis that is not periodic"),
    (lambda: _vesk.box_walk_ends(np.ones((4, 4, 4), np.float32), np.arange(3), np.arange(4), np.arange(4), [4, 4, 4]),
     "global_x must hold one entry per box voxel along x"),
    (lambda: _vesk.box_walk_ends(np.ones((4, 4, 4), np.float32), np.arange(4) + 1, np.arange(4), np.arange(4),
                                 [4, 4, 4]), "global_x must lie in [0, global extent)"),
    (lambda: _vesk.box_walk_ends(np.ones((4, 4, 4), np.float32), np.arange(4), np.arange(4), np.arange(4), [4, 4]),
     "global_shape_zyx must hold 3 extents"),
    (lambda: _vesk.box_walk_ends(np.ones((4, 4, 4), np.float32), np.arange(4), np.arange(4), np.arange(4) % 2,
                                 [8, 8, 8], [True, False, False]),
     "along a periodic axis the box must be the whole grid, from 0"),
    (lambda: _vesk.box_walk_ends(np.full((4, 4, 4), np.nan, np.float32), np.arange(4), np.arange(4), np.arange(4),
                                 [4, 4, 4]), "sdf contains non-finite values"),
    (lambda: _vesk.box_walk_keys(np.ones((4, 4, 4), np.float32), np.arange(4), np.arange(4), np.arange(4), [4, 4, 4],
                                 [False] * 3, [2, 1, 1], [3, 3, 3]), "the inner block must lie inside the box"),
    (lambda: _vesk.box_walk_keys(np.ones((4, 4, 4), np.float32), np.arange(4), np.arange(4), np.arange(4), [4, 4, 4],
                                 [False] * 3, [1, 1], [3, 3, 3]),
     "core_offset_zyx and core_shape_zyx must hold 3 values (z, y, x)"),
    (lambda: _vesk.box_flood_grains(np.ones((4, 4, 4), np.float32), np.ones((4, 4, 3), np.int32)),
     "labels must be (Nz,Ny,Nx) matching the SDF"),
    (lambda: _vesk.box_flood_grains(np.ones((4, 4, 4), np.float32), np.ones((4, 4, 4), np.int32), [True]),
     "periodic_zyx must hold 3 flags (z, y, x)"),
    (lambda: _vesk.box_pieces(np.ones((4, 4), np.int32)), "labels must be 3D (Nz,Ny,Nx)"),
    (lambda: _flood_components(components=np.ones((3, 3, 3), np.int32)),
     "a component number exceeds the components of the chunk that owns it"),
    (lambda: _flood_components(owners=[np.zeros(3, np.int32)] * 2 + [np.ones(3, np.int32)]),
     "an owner must be a chunk index along its axis"),
    (lambda: _flood_components(owners=[np.zeros(4, np.int32)] * 3),
     "owner_z, owner_y and owner_x must hold one entry per box z, y and x"),
    (lambda: _flood_components(offsets=np.array([0, 1], np.int64)),
     "the offsets must run from 0 to the number of seeds, one entry per chunk and one more"),
    (lambda: _flood_components(offsets=np.array([0, 1], np.int64), seeds=np.zeros(1, np.int32)),
     "seeds must be labels >= 1"),
    (lambda: _flood_components(components=np.zeros((3, 3, 2), np.int32)),
     "components must be (Nz,Ny,Nx) matching the SDF"),
    # chunk counts whose product overflows must not slip past the offsets' length
    (lambda: _flood_components(chunks=[3, (2 ** 64 - 1) // 3, 1], offsets=np.zeros(4, np.int64)),
     "the chunks per axis must lie in 1..2^31-1"),
    (lambda: _flood_components(chunks=[2 ** 30, 2 ** 30, 4], offsets=np.zeros(1, np.int64)),
     "the offsets must run from 0 to the number of seeds, one entry per chunk and one more"),
    (lambda: _flood_components(offsets=np.zeros(0, np.int64)),
     "the offsets must run from 0 to the number of seeds, one entry per chunk and one more"),
    (lambda: _vesk.number_by_first_voxel(np.array([3, 3], np.int64), np.array([True, False])),
     "two keys share a first voxel"),
    (lambda: _vesk.number_by_first_voxel(np.array([-1], np.int64), np.array([True])),
     "first voxels must be flat indices (>= 0)"),
    (lambda: _vesk.number_by_first_voxel(np.array([1, 2], np.int64), np.array([True])),
     "first and basin must be (K,) each"),
    (lambda: _vesk.box_marker_components(np.ones((2, 2, 2), np.float32), [1, 1]),
     "spacing_zyx must have three values (z, y, x)"),
    (lambda: _vesk.box_marker_components(np.ones((2, 2, 2), np.float32), [1, 0, 1]),
     "spacing_zyx values must be positive and finite"),
    (lambda: _vesk.box_key_table(np.zeros((2, 2, 2), np.int64), np.zeros((2, 2, 2), np.int32), [1, 0, 0]),
     "the chunk must lie inside the box"),
    (lambda: _vesk.box_key_table(np.zeros((2, 2), np.int64), np.zeros((2, 2, 2), np.int32), [0, 0, 0]),
     "keys and flood must be 3-D"),
])
def test_box_stage_errors(call, message):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == message or str(info.value).startswith(message)


SIGNATURES = {
    "box_walk_ends": "box_walk_ends(sdf: ndarray[dtype=float32, writable=False], global_x: ndarray[dtype=int64, "
    "order='C', writable=False], global_y: ndarray[dtype=int64, order='C', writable=False], global_z: "
    "ndarray[dtype=int64, order='C', writable=False], global_shape_zyx: collections.abc.Sequence[int], "
    "periodic_zyx: collections.abc.Sequence[bool] = [False, False, False]) -> numpy.ndarray[dtype=int32]",
    "box_walk_keys": "box_walk_keys(sdf: ndarray[dtype=float32, writable=False], global_x: ndarray[dtype=int64, "
    "order='C', writable=False], global_y: ndarray[dtype=int64, order='C', writable=False], global_z: "
    "ndarray[dtype=int64, order='C', writable=False], global_shape_zyx: collections.abc.Sequence[int], "
    "periodic_zyx: collections.abc.Sequence[bool], core_offset_zyx: collections.abc.Sequence[int], "
    "core_shape_zyx: collections.abc.Sequence[int], outside: int = -1) -> dict",
    "box_flood_grains": "box_flood_grains(sdf: ndarray[dtype=float32, writable=False], seeds: "
    "ndarray[writable=False], periodic_zyx: collections.abc.Sequence[bool] = [False, False, False]) -> "
    "numpy.ndarray[dtype=int32]",
    "box_pieces": "box_pieces(labels: ndarray[writable=False]) -> numpy.ndarray[dtype=int32]",
    "number_by_first_voxel": "number_by_first_voxel(first: ndarray[dtype=int64, order='C', writable=False], basin: "
    "ndarray[dtype=bool, order='C', writable=False]) -> numpy.ndarray[dtype=int32]",
    "box_marker_components": "box_marker_components(sdf: ndarray[dtype=float32, writable=False], spacing_zyx: "
    "collections.abc.Sequence[float]) -> dict",
    "box_flood_components": "box_flood_components(sdf: ndarray[dtype=float32, writable=False], components: "
    "ndarray[dtype=int32, order='C', writable=False], owner_z: ndarray[dtype=int32, order='C', writable=False], "
    "owner_y: ndarray[dtype=int32, order='C', writable=False], owner_x: ndarray[dtype=int32, order='C', "
    "writable=False], chunks_zyx: collections.abc.Sequence[int], offsets: ndarray[dtype=int64, order='C', "
    "writable=False], seeds: ndarray[dtype=int32, order='C', writable=False], periodic_zyx: "
    "collections.abc.Sequence[bool] = [False, False, False]) -> numpy.ndarray[dtype=int32]",
    "box_key_table": "box_key_table(keys: ndarray[dtype=int64, order='C', writable=False], flood: "
    "ndarray[dtype=int32, order='C', writable=False], core_offset_zyx: collections.abc.Sequence[int]) -> dict",
    "box_pores": "box_pores(sdf: ndarray[dtype=float32, writable=False], peaks_zyx: ndarray[dtype=int64, order='C', "
    "writable=False], global_zyx: ndarray[dtype=int64, order='C', writable=False], spacing_zyx: "
    "collections.abc.Sequence[float], origin_zyx: collections.abc.Sequence[float]) -> dict",
    "box_interface_rows": "box_interface_rows(labels: ndarray[writable=False], sdf: ndarray[dtype=float32, "
    "writable=False], lo_zyx: collections.abc.Sequence[int], global_shape_zyx: collections.abc.Sequence[int], "
    "spacing_zyx: collections.abc.Sequence[float], origin_zyx: collections.abc.Sequence[float], piece: "
    "ndarray[dtype=int64, order='C', writable=False] | None = None, piece_roots: ndarray[dtype=int64, order='C', "
    "writable=False] | None = None, piece_shift: ndarray[dtype=int64, order='C', writable=False] | None = None, "
    "pore_wraps: ndarray[dtype=uint8, order='C', writable=False] | None = None, pore_centre: ndarray[dtype=float64, "
    "order='C', writable=False] | None = None) -> dict",
    "frames_from_links": "frames_from_links(links: ndarray[dtype=int64, order='C', writable=False], starts: "
    "ndarray[dtype=int64, order='C', writable=False]) -> dict",
    "reduce_interface_rows": "reduce_interface_rows(pairs: ndarray[dtype=int32, order='C', writable=False], "
    "image: ndarray[dtype=int32, order='C', writable=False], faces: ndarray[dtype=int64, order='C', "
    "writable=False] | None, oriented: ndarray[dtype=int64, order='C', writable=False] | None, wetted: "
    "ndarray[dtype=int64, order='C', writable=False] | None, saddle: ndarray[dtype=float32, order='C', "
    "writable=False], face: ndarray[dtype=int64, order='C', writable=False], global_shape_zyx: "
    "collections.abc.Sequence[int], table: ndarray[writable=False] | None = None) -> dict",
    "combine_interface_rows": "combine_interface_rows(pairs: ndarray[dtype=int32, order='C', writable=False], "
    "image: ndarray[dtype=int32, order='C', writable=False], faces: ndarray[dtype=int64, order='C', "
    "writable=False], oriented: ndarray[dtype=int64, order='C', writable=False], wetted: ndarray[dtype=int64, "
    "order='C', writable=False], saddle: ndarray[dtype=float32, order='C', writable=False], face: "
    "ndarray[dtype=int64, order='C', writable=False], global_shape_zyx: collections.abc.Sequence[int], "
    "spacing_zyx: collections.abc.Sequence[float], origin_zyx: collections.abc.Sequence[float], pores: int, "
    "images: bool = False) -> dict",
}


@pytest.mark.parametrize("lo, shape, spacing, origin", [
    ((3, 4, 5), (12, 14, 16), (1.0, 1.0, 1.0), (0.0, 0.0, 0.0)),
    ((-3, 9, 17), (12, 14, 16), (0.7, 1.3, 0.45), (2.5, -1.0, 1e3)),  # wrapped around the grid
    ((0, 0, 0), (20, 22, 24), (1.0, 1.0, 1.0), (0.0, 0.0, 0.0)),  # the whole grid: read around its wrap
])
def test_box_pores_are_the_grids_pores(lo, shape, spacing, origin):
    sdf = smooth_volume((20, 22, 24), seed=6, sigma=1.5, offset=0.3)
    idx = [(l + np.arange(n)) % N for l, n, N in zip(lo, shape, sdf.shape)]
    box = np.ascontiguousarray(sdf[np.ix_(*idx)])
    rng = np.random.default_rng(1)
    whole = shape == sdf.shape
    peaks = np.stack([rng.integers(0 if whole else 1, n if whole else n - 1, 25) for n in shape], axis=1)
    grid = np.stack([idx[a][peaks[:, a]] for a in range(3)], axis=1)
    r = _vesk.box_pores(box, peaks, grid, list(spacing), list(origin))
    for k, (z, y, x) in enumerate(grid):
        m = (z * sdf.shape[1] + y) * sdf.shape[2] + x
        centre, radius = reference.pore_from_peak(sdf, m, origin[::-1], spacing[::-1])
        assert r["centre"][k].tolist() == [float(c) for c in centre] and r["radius"][k] == radius
    assert r["centre"].dtype == np.float64 and r["radius"].dtype == np.float32


@pytest.mark.parametrize("peaks, grid, message", [
    ([[0, 0, 12]], [[0, 0, 0]], "a peak must be a voxel of the box"),
    ([[0, 0, 0]], [[0, 0, 0], [1, 1, 1]], "must both be"),
    ([[0, 0, 0]], [[0, 0, -1]], "global coordinates must lie"),
])
def test_box_pores_errors(peaks, grid, message):
    with pytest.raises(RuntimeError, match=message):
        _vesk.box_pores(np.ones((4, 5, 6), np.float32), np.array(peaks, np.int64), np.array(grid, np.int64),
                        [1, 1, 1], [0, 0, 0])


def tiles(n, widths):
    """Starts and extents of boxes of the given widths (repeated) covering 0..n-1."""
    out, at, k = [], 0, 0
    while at < n:
        w = min(widths[k % len(widths)], n - at)
        out.append((at, w))
        at, k = at + w, k + 1
    return out


def tiled_rows(labels, sdf, widths_zyx, spacing, origin, frame=None):
    """The rows of every box of a tiling (each box read around the grid's wrap), concatenated."""
    parts = []
    for z0, wz in tiles(labels.shape[0], widths_zyx[0]):
        for y0, wy in tiles(labels.shape[1], widths_zyx[1]):
            for x0, wx in tiles(labels.shape[2], widths_zyx[2]):
                lo, own = (z0, y0, x0), (wz, wy, wx)
                at = tuple(l - 1 for l in lo)
                shape = tuple(o + 3 for o in own)
                extra = {}
                if frame is not None:
                    extra = dict(frame, piece=box_of(frame["piece"], at, shape)[0])
                parts.append(_vesk.box_interface_rows(box_of(labels, at, shape)[0], box_of(sdf, at, shape)[0],
                                                      list(lo), list(labels.shape), list(spacing), list(origin),
                                                      **extra))
    return {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}


# widths of the boxes along z, y, x (repeated): one box, uneven boxes, boxes one voxel thick
TILINGS = [((12,), (10,), (14,)), ((5,), (4, 6), (3,)), ((1,), (10,), (2, 5)), ((7, 5), (3,), (14,))]


@pytest.mark.parametrize("widths", TILINGS)
@pytest.mark.parametrize("spacing, origin", [((1.0, 1.0, 1.0), (0.0, 0.0, 0.0)),
                                             ((0.7, 1.3, 0.45), (2.5, -1.0, 1e3))])
def test_box_rows_add_up_to_the_record(widths, spacing, origin):
    """The rows of boxes that tile the grid, added up, are the record's interfaces as defined."""
    sdf = smooth_volume((12, 10, 14), seed=4, sigma=1.0, offset=0.4)
    labels = _vesk.extract_network(sdf, list(origin), list(spacing))["labels"]
    want = reference.network_record(sdf, origin, spacing, labels)
    rows = tiled_rows(labels, sdf, widths, spacing, origin)
    got = _vesk.combine_interface_rows(**rows, global_shape_zyx=list(sdf.shape), spacing_zyx=list(spacing),
                                       origin_zyx=list(origin), pores=len(want["pore_radius"]))
    assert len(got["throat_conns"]) > 10
    for name in ("throat_conns", "throat_faces", "throat_radius", "throat_face", "throat_wetted_units", "contacts",
                 "pore_wall_units"):
        assert np.array_equal(got[name], want[name]), name
    for name in ("throat_area", "throat_centre", "throat_normal_area"):
        assert np.allclose(got[name], want[name], rtol=1e-12, atol=1e-12), name


@pytest.mark.parametrize("widths", [((9,), (8,), (10,)), ((4,), (3, 5), (6,)), ((1,), (8,), (3,))])
def test_box_rows_by_image_class(widths):
    """With periodic frames, the boxes' rows add up to the throats split by image class as defined."""
    sdf = smooth_volume((9, 8, 10), seed=11, sigma=1.2, offset=1.2)  # open pore space: regions meet themselves
    spacing, origin = (1.0, 0.8, 1.1), (0.0, 0.5, 0.0)
    rec = _vesk.extract_network(sdf, list(origin), list(spacing))
    labels, peaks, centres = rec["labels"], rec["pore_peak"], rec["pore_centre"]
    want, wraps = reference.throat_images(sdf, origin, spacing, labels, peaks, centres)
    vshift, _ = reference.region_frames(labels, peaks)
    code = 25 * (vshift[:, 0] + 2) + 5 * (vshift[:, 1] + 2) + (vshift[:, 2] + 2)
    # a piece id shared by a piece's voxels: faces within one region and one shift never make a conduit
    piece = np.where(labels.ravel() > 0, labels.ravel().astype(np.int64) * 125 + code, -1).reshape(labels.shape)
    roots, first = np.unique(piece[piece >= 0], return_index=True)
    frame = {"piece": piece, "piece_roots": roots, "piece_shift": np.ascontiguousarray(vshift[piece.ravel() >= 0][first]),
             "pore_wraps": np.array(wraps, np.uint8), "pore_centre": np.ascontiguousarray(centres)}
    rows = tiled_rows(labels, sdf, widths, spacing, origin, frame)
    got = _vesk.combine_interface_rows(**rows, global_shape_zyx=list(sdf.shape), spacing_zyx=list(spacing),
                                       origin_zyx=list(origin), pores=0, images=True)
    assert any(wraps) and len(want) > 10
    keys = sorted(want)
    assert got["throat_conns"].tolist() == [[k[0], k[1]] for k in keys]
    assert got["throat_shift"].tolist() == [list(k[2:]) for k in keys]
    assert got["throat_faces"].tolist() == [want[k][0] for k in keys]
    assert got["throat_radius"].tolist() == [want[k][1] for k in keys]
    assert got["throat_face"].tolist() == [want[k][2] for k in keys]
    assert "contacts" not in got


@pytest.mark.parametrize("images", [False, True])
@pytest.mark.parametrize("widths", [((5,), (4, 6), (3,)), ((1,), (8,), (3,))])
def test_reduced_rows_fold_in_any_grouping(widths, images):
    """Rows reduced in groups, in any order, and reduced again give the record of all rows at once: each pair
    and class once, sorted, with the same sums and saddles."""
    sdf = smooth_volume((9, 8, 10), seed=11, sigma=1.2, offset=1.2 if images else 0.4)
    spacing, origin = (1.0, 0.8, 1.1), (0.0, 0.5, 0.0)
    rec = _vesk.extract_network(sdf, list(origin), list(spacing))
    labels = rec["labels"]
    frame = None
    if images:
        wraps = reference.throat_images(sdf, origin, spacing, labels, rec["pore_peak"], rec["pore_centre"])[1]
        vshift, _ = reference.region_frames(labels, rec["pore_peak"])
        code = 25 * (vshift[:, 0] + 2) + 5 * (vshift[:, 1] + 2) + (vshift[:, 2] + 2)
        piece = np.where(labels.ravel() > 0, labels.ravel().astype(np.int64) * 125 + code, -1).reshape(labels.shape)
        roots, first = np.unique(piece[piece >= 0], return_index=True)
        frame = {"piece": piece, "piece_roots": roots,
                 "piece_shift": np.ascontiguousarray(vshift[piece.ravel() >= 0][first]),
                 "pore_wraps": np.array(wraps, np.uint8), "pore_centre": np.ascontiguousarray(rec["pore_centre"])}
    rows = tiled_rows(labels, sdf, widths, spacing, origin, frame)
    shape = list(sdf.shape)
    m = len(rows["image"])
    order = np.random.default_rng(2).permutation(m)
    groups = np.array_split(order, 4)
    parts = [_vesk.reduce_interface_rows(**{k: np.ascontiguousarray(v[g]) for k, v in rows.items()},
                                         global_shape_zyx=shape) for g in groups]
    folded = _vesk.reduce_interface_rows(**{k: np.concatenate([p[k] for p in parts[::-1]]) for k in rows},
                                         global_shape_zyx=shape)
    key = folded["pairs"].astype(np.int64) * 125
    key = (key[:, 0] * (labels.size + 1) + key[:, 1]) * 125 + folded["image"]
    assert np.all(np.diff(key) > 0) and len(key) < m  # sorted, each pair and class once, fewer than given
    pores = 0 if images else len(rec["pore_radius"])
    want = _vesk.combine_interface_rows(**rows, global_shape_zyx=shape, spacing_zyx=list(spacing),
                                        origin_zyx=list(origin), pores=pores, images=images)
    got = _vesk.combine_interface_rows(**folded, global_shape_zyx=shape, spacing_zyx=list(spacing),
                                       origin_zyx=list(origin), pores=pores, images=images)
    assert want.keys() == got.keys()
    for name in want:
        assert np.array_equal(got[name], want[name]), name


@pytest.mark.parametrize("widths", [((5,), (4, 6), (3,)), ((1,), (8,), (3,))])
@pytest.mark.parametrize("spacing, origin, seed", [((1.0, 1.0, 1.0), (0.0, 0.0, 0.0), 3),
                                                   ((0.7, 1.3, 0.45), (2.5, -1.0, 1e3), 5)])
def test_rows_through_a_merge_table_are_the_rows_of_the_merged_labels(widths, spacing, origin, seed):
    """Box rows read through a table of merged labels, added up, are the rows of the relabelled volume: pairs
    mapped (turning their orientation where their order turns), rows inside one merged region gone."""
    sdf = smooth_volume((9, 8, 10), seed=seed, sigma=1.2, offset=0.4)
    labels = _vesk.extract_network(sdf, list(origin), list(spacing))["labels"]
    n = int(labels.max())
    # any grouping, numbered so that group order and label order disagree (pairs turn)
    table = np.r_[0, np.random.default_rng(seed).integers(1, max(2, n // 3) + 1, n)].astype(np.int32)
    merged = np.where(labels > 0, table[np.maximum(labels, 0)], labels).astype(np.int32)
    shape = list(sdf.shape)
    got = _vesk.reduce_interface_rows(**tiled_rows(labels, sdf, widths, spacing, origin), global_shape_zyx=shape,
                                      table=table)
    want = _vesk.reduce_interface_rows(**tiled_rows(merged, sdf, ((9,), (8,), (10,)), spacing, origin),
                                       global_shape_zyx=shape)
    assert any(np.diff(np.unique(table[1:])) > 0) and (table[1:-1] > table[2:]).any()
    assert want.keys() == got.keys()
    for name in want:
        np.testing.assert_array_equal(got[name], want[name], err_msg=name)
    # light rows (no face, orientation or wall counts) reduce to the same pairs and saddles
    light = _vesk.reduce_interface_rows(**{k: v for k, v in tiled_rows(labels, sdf, widths, spacing, origin).items()
                                           if k not in ("faces", "oriented", "wetted")},
                                        faces=None, oriented=None, wetted=None, global_shape_zyx=shape, table=table)
    assert sorted(light) == ["face", "image", "pairs", "saddle"]
    for name in light:
        np.testing.assert_array_equal(light[name], want[name], err_msg=name)


@pytest.mark.parametrize("damage, error, message", [
    (os.remove, FileNotFoundError, "a chunk's interface rows are missing"),
    (lambda path: open(path, "r+b").truncate(40), OSError, "a chunk's interface rows are damaged"),
])
def test_lost_interface_rows_are_named(monkeypatch, tmp_path, damage, error, message):
    """A chunk's rows, kept in the work directory until the basins are merged, lost or damaged meanwhile."""
    import vesk.chunked as chunked
    read = chunked._merged_rows_chunk

    def damaged(grid, cid, faces_dir, table):
        path = chunked._rows_path(faces_dir, grid.flat_id(cid))
        if grid.flat_id(cid) == 1:
            damage(path)
        return read(grid, cid, faces_dir, table)

    monkeypatch.setattr(chunked, "_merged_rows_chunk", damaged)
    with pytest.raises(error, match=message) as info:
        extract_chunked(smooth_image((18, 16, 20), 2), chunks=(9, 16, 20), halo=2, workdir=str(tmp_path))
    assert "rows_1.npz" in str(info.value)


@pytest.mark.parametrize("change, table, message", [
    ({}, np.array([0, 1], np.int32), "pairs hold a region label beyond the table"),
    ({}, np.array([0, 1, 0], np.int32), "table must map every region label to a label >= 1"),
    ({}, np.zeros((2, 2), np.int32), "table must be (N + 1,)"),
    ({}, np.array([0, 1, 2**32 + 1], np.int64), "table holds 1 labels outside the int32 range"),  # not wrapped to 1
    ({}, np.array([0, 1.0, 1.9]), "table must hold integer labels (floats are not converted)"),
    ({"image": np.array([62], np.int32)}, np.array([0, 1, 1], np.int32),
     "rows with periodic image classes are not relabelled"),
    ({"faces": None}, None, "faces, oriented and wetted are given all three or none"),
])
def test_reduce_with_a_table_errors(change, table, message):
    rows = rows_of(image=np.array([0], np.int32))
    rows.update(change)
    with pytest.raises(RuntimeError) as info:
        _vesk.reduce_interface_rows(**rows, global_shape_zyx=[4] * 3, table=table)
    assert str(info.value) == message


@pytest.mark.parametrize("links, starts, roots, shifts, wraps", [
    # two pieces across x, linked both ways: one frame, no wrap
    ([[10, 20, 1, 0, 0], [20, 10, -1, 0, 0]], [10], [10, 20], [[0, 0, 0], [1, 0, 0]], [0]),
    # a piece joined to itself across x meets its own image
    ([[10, 10, 1, 0, 0]], [10], [10], [[0, 0, 0]], [1]),
    # piece 30 reached from 10 directly (y) and through 20 (x, then z): the second differs in x, y and z
    ([[20, 30, 0, 0, 1], [10, 30, 0, 1, 0], [10, 20, 1, 0, 0]], [10], [10, 20, 30],
     [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [7]),
    # a region without a start piece is not walked; shifts beyond two boxes are clamped
    ([[1, 2, 1, 0, 0], [2, 3, 1, 0, 0], [3, 4, 1, 0, 0], [7, 8, 0, 1, 0]], [1, -1], [1, 2, 3, 4],
     [[0, 0, 0], [1, 0, 0], [2, 0, 0], [2, 0, 0]], [0, 0]),
    ([], [5], [5], [[0, 0, 0]], [0]),
])
def test_frames_from_links(links, starts, roots, shifts, wraps):
    got = _vesk.frames_from_links(np.array(links, np.int64).reshape(-1, 5), np.array(starts, np.int64))
    assert got["piece_roots"].tolist() == roots and got["piece_shift"].tolist() == shifts
    assert got["pore_wraps"].tolist() == wraps


@pytest.mark.parametrize("links, message", [
    (np.zeros((1, 4), np.int64), "links must be (K, 5)"),
    (np.array([[1, 2, 2, 0, 0]], np.int64), "link shifts must lie in -1..1"),
    (np.array([[-1, 2, 1, 0, 0]], np.int64), "links must join pieces >= 0"),
])
def test_frames_from_links_errors(links, message):
    with pytest.raises(RuntimeError) as info:
        _vesk.frames_from_links(links, np.zeros(1, np.int64))
    assert str(info.value) == message


def rows_of(**change):
    rows = {"pairs": np.array([[1, 2]], np.int32), "image": np.array([62], np.int32), "faces": np.ones((1, 3), np.int64),
            "oriented": np.zeros((1, 3), np.int64), "wetted": np.zeros((1, 3), np.int64),
            "saddle": np.ones(1, np.float32), "face": np.array([5], np.int64)}
    rows.update(change)
    return rows


BOX = np.ones((5, 5, 5), np.int32)
BOX_SDF = np.ones((5, 5, 5), np.float32)
FRAME = {"piece": np.zeros((5, 5, 5), np.int64), "piece_roots": np.zeros(1, np.int64),
         "piece_shift": np.zeros((1, 3), np.int64), "pore_wraps": np.zeros(1, np.uint8),
         "pore_centre": np.zeros((1, 3))}


@pytest.mark.parametrize("call, message", [
    (lambda: _vesk.box_interface_rows(BOX[:3], BOX_SDF[:3], [0, 0, 0], [9, 9, 9], [1] * 3, [0] * 3),
     "the box must be at least 4 voxels along every axis"),
    (lambda: _vesk.box_interface_rows(BOX, BOX_SDF, [0, 0, 8], [9, 9, 9], [1] * 3, [0] * 3),
     "the owned voxels (the box less one voxel below and two above) must lie in the grid"),
    (lambda: _vesk.box_interface_rows(BOX, BOX_SDF, [0, 0, -1], [9, 9, 9], [1] * 3, [0] * 3),
     "lo_zyx values must lie in [0, 2^31)"),
    (lambda: _vesk.box_interface_rows(BOX, BOX_SDF, [0, 0], [9, 9, 9], [1] * 3, [0] * 3),
     "lo_zyx must hold 3 values (z, y, x)"),
    (lambda: _vesk.box_interface_rows(BOX, BOX_SDF[:4], [0, 0, 0], [9, 9, 9], [1] * 3, [0] * 3),
     "labels must be"),
    (lambda: _vesk.box_interface_rows(BOX, BOX_SDF, [0, 0, 0], [9, 9, 9], [1] * 3, [0] * 3,
                                      piece=FRAME["piece"]),
     "piece, piece_roots, piece_shift, pore_wraps and pore_centre go together"),
    (lambda: _vesk.box_interface_rows(BOX, BOX_SDF, [0, 0, 0], [9, 9, 9], [1] * 3, [0] * 3,
                                      **dict(FRAME, piece=FRAME["piece"][:4])),
     "piece must be (Nz,Ny,Nx) matching the SDF"),
    (lambda: _vesk.box_interface_rows(BOX, BOX_SDF, [0, 0, 0], [9, 9, 9], [1] * 3, [0] * 3,
                                      **dict(FRAME, piece_roots=np.zeros(2, np.int64))),
     "piece_roots must be (K,) and piece_shift (K, 3)"),
    (lambda: _vesk.box_interface_rows(BOX, BOX_SDF, [0, 0, 0], [9, 9, 9], [1] * 3, [0] * 3,
                                      **dict(FRAME, piece_roots=np.zeros(2, np.int64),
                                             piece_shift=np.zeros((2, 3), np.int64))),
     "piece_roots must be strictly increasing"),
    (lambda: _vesk.box_interface_rows(BOX, BOX_SDF, [0, 0, 0], [9, 9, 9], [1] * 3, [0] * 3,
                                      **dict(FRAME, piece_shift=np.full((1, 3), 3, np.int64))),
     "piece_shift values must lie in -2..2"),
    (lambda: _vesk.box_interface_rows(BOX * 2, BOX_SDF, [0, 0, 0], [9, 9, 9], [1] * 3, [0] * 3, **FRAME),
     "labels must not exceed the pores of pore_wraps and pore_centre"),
    (lambda: _vesk.box_interface_rows(BOX, BOX_SDF, [0, 0, 0], [9, 9, 9], [1] * 3, [0] * 3,
                                      **dict(FRAME, pore_centre=np.full((1, 3), np.nan))),
     "pore_centre values must be finite"),
    (lambda: _vesk.combine_interface_rows(**rows_of(pairs=np.array([[2, 1]], np.int32)), global_shape_zyx=[4] * 3,
                                          spacing_zyx=[1] * 3, origin_zyx=[0] * 3, pores=2),
     "pairs must hold (smaller, larger) labels"),
    (lambda: _vesk.combine_interface_rows(**rows_of(image=np.array([125], np.int32)), global_shape_zyx=[4] * 3,
                                          spacing_zyx=[1] * 3, origin_zyx=[0] * 3, pores=2),
     "image codes must lie in 0..124"),
    (lambda: _vesk.combine_interface_rows(**rows_of(face=np.array([192], np.int64)), global_shape_zyx=[4] * 3,
                                          spacing_zyx=[1] * 3, origin_zyx=[0] * 3, pores=2),
     "face must be -1 or a face of the grid"),
    (lambda: _vesk.combine_interface_rows(**rows_of(face=np.array([-1], np.int64)), global_shape_zyx=[4] * 3,
                                          spacing_zyx=[1] * 3, origin_zyx=[0] * 3, pores=2),
     "a row of two basins must have its saddle face"),
    (lambda: _vesk.combine_interface_rows(**rows_of(saddle=np.ones(2, np.float32)), global_shape_zyx=[4] * 3,
                                          spacing_zyx=[1] * 3, origin_zyx=[0] * 3, pores=2),
     "pairs must be (M, 2), and image, saddle and face (M,)"),
    (lambda: _vesk.combine_interface_rows(**rows_of(wetted=np.zeros((1, 2), np.int64)), global_shape_zyx=[4] * 3,
                                          spacing_zyx=[1] * 3, origin_zyx=[0] * 3, pores=2),
     "faces, oriented and wetted must be (M, 3)"),
    (lambda: _vesk.reduce_interface_rows(**rows_of(pairs=np.array([[2, 1]], np.int32)), global_shape_zyx=[4] * 3),
     "pairs must hold (smaller, larger) labels"),
    (lambda: _vesk.reduce_interface_rows(**rows_of(face=np.array([192], np.int64)), global_shape_zyx=[4] * 3),
     "face must be -1 or a face of the grid"),
    (lambda: _vesk.reduce_interface_rows(**rows_of(saddle=np.ones(2, np.float32)), global_shape_zyx=[4] * 3),
     "pairs must be (M, 2), and image, saddle and face (M,)"),
    (lambda: _vesk.reduce_interface_rows(**rows_of(), global_shape_zyx=[4, 4]),
     "global_shape_zyx must hold 3"),
    (lambda: _vesk.reduce_interface_rows(**rows_of(), global_shape_zyx=[2**31 - 1] * 3),
     "global_shape_zyx holds more voxels than face indices can number"),
    (lambda: _vesk.combine_interface_rows(**rows_of(), global_shape_zyx=[2**31 - 1] * 3, spacing_zyx=[1] * 3,
                                          origin_zyx=[0] * 3, pores=2),
     "global_shape_zyx holds more voxels than face indices can number"),
])
def test_box_interface_errors(call, message):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value).startswith(message)


def test_box_rows_of_one_pair_combine():
    """Rows of one pair add their faces and walls; the saddle is the highest, ties to the smallest face."""
    rows = rows_of()
    rows = {k: np.concatenate([v, v, v]) for k, v in rows.items()}
    rows["saddle"] = np.array([2.0, 3.0, 3.0], np.float32)
    rows["face"] = np.array([40, 30, 20], np.int64)
    rows["wetted"] = np.array([[1, 2, 3]] * 3, np.int64)
    got = _vesk.combine_interface_rows(**rows, global_shape_zyx=[4] * 3, spacing_zyx=[1] * 3, origin_zyx=[0] * 3,
                                       pores=2)
    assert got["throat_conns"].tolist() == [[1, 2]] and got["throat_faces"].tolist() == [9]
    assert got["throat_radius"].tolist() == [3.0] and got["throat_face"].tolist() == [20]
    assert got["throat_wetted_units"].tolist() == [[3, 6, 9]] and got["pore_wall_units"].shape == (2, 3)


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_box_signatures_and_docs(name):
    doc = getattr(_vesk, name).__doc__
    assert doc.split("\n")[0] == SIGNATURES[name]
    assert "\n\nParameters\n----------\n" in doc and "\n\nReturns\n-------\n" in doc


def test_cli_chunked(tmp_path, monkeypatch):
    from vesk.cli import main

    monkeypatch.chdir(tmp_path)
    im = smooth_image((30, 28, 26), 8)
    np.save("im.npy", im)
    assert main(["extract", "im.npy", "--chunks", "15", "14", "13", "--labels", "lab.zarr", "-o", "net.npz",
                 "--quiet"]) == 0
    one = vesk.extract(im)
    import zarr

    assert np.array_equal(zarr.open_array("lab.zarr", mode="r")[...], one.labels)
    back = vesk.load("net.npz")
    assert back.n_pores == one.n_pores and np.array_equal(back.throats, one.throats)
    assert main(["extract", "lab.zarr", "--chunks", "10", "--quiet"]) == 2  # labels are no image: refused
    # pores are dropped in chunks as in one call; a bad limit is refused before any work
    assert main(["extract", "im.npy", "--chunks", "15", "--drop-isolated", "--min-pore-volume", "30", "-o",
                 "dropped.npz", "--quiet"]) == 0
    dropped, want = vesk.load("dropped.npz"), vesk.extract(im, drop_isolated=True, min_pore_volume=30)
    assert want.n_pores < one.n_pores and dropped.n_pores == want.n_pores
    assert np.array_equal(dropped.throats, want.throats) and np.array_equal(dropped.coords, want.coords)
    assert main(["extract", "im.npy", "--chunks", "15", "--min-pore-volume", "-1"]) == 2
    assert main(["extract", "im.npy", "--chunks", "15", "16"]) == 2
    assert main(["extract", "missing.zarr", "--chunks", "15"]) == 2
