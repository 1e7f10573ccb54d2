"""Merging over-segmented basins: the rules on constructed volumes, exactness, worker independence."""
import numpy as np
import pytest

import _vesk
import vesk
from conftest import run_python, smooth_volume, sphere_packing_sdf
from test_topology import fcc_sdf
from vesk.merge import MergeRule, merge_record
import reference


def balls(shape, centres, radii, necks=(), periodic=False):
    """Pore image: union of balls (and cylinders between the given ball pairs), solid elsewhere."""
    grids = np.meshgrid(*[np.arange(n, dtype=np.float64) for n in shape], indexing="ij")

    def delta(ax, c):
        d = grids[ax] - c
        if periodic:
            d = (d + shape[ax] / 2) % shape[ax] - shape[ax] / 2
        return d

    pore = np.zeros(shape, bool)
    for c, r in zip(centres, radii):
        pore |= sum(delta(ax, c[ax]) ** 2 for ax in range(3)) <= r * r
    for i, j, r in necks:
        a, b = np.array(centres[i], float), np.array(centres[j], float)
        axis = (b - a) / np.linalg.norm(b - a)
        rel = [delta(ax, a[ax]) for ax in range(3)]
        t = sum(rel[ax] * axis[ax] for ax in range(3))
        perp2 = sum(rel[ax] ** 2 for ax in range(3)) - t * t
        pore |= (t >= 0) & (t <= np.linalg.norm(b - a)) & (perp2 <= r * r)
    return pore


def plateau_sdf():
    # two equal peaks two cells apart on a plane only just lower: two basins of one body
    sdf = np.full((5, 5, 7), -1.0, np.float32)
    sdf[1:4, 1:4, 3] = 2.99
    sdf[2, 2, 2] = sdf[2, 2, 4] = 3.0
    return sdf


def bodies(shape, axis_positions, necks=()):
    """Pore bodies along x, each two overlapping balls (two basins of one body), necks between bodies."""
    centres, radii = [], []
    for x in axis_positions:
        centres += [(12, 12, x - 2), (12, 12, x + 3)]
        radii += [7, 6]
    links = [(2 * i + 1, 2 * j, r) for i, j, r in necks]
    return balls(shape, centres, radii, links)


SHAPE = (24, 24, 40)
CASES = [
    # name, input, periodic, rule, exact watershed pores, pores, throats
    ("two overlapping spheres", balls(SHAPE, [(12, 12, 16), (12, 12, 22)], [7, 6]), False, MergeRule(), 2, 1, 0),
    ("overlap, inclusion only", balls(SHAPE, [(12, 12, 16), (12, 12, 22)], [7, 6]), False,
     MergeRule(saddle_ratio=None), 2, 1, 0),
    ("wide window: saddle rule", balls(SHAPE, [(12, 12, 16), (12, 12, 23)], [6, 6]), False, MergeRule(), 2, 1, 0),
    ("wide window, saddle rule off", balls(SHAPE, [(12, 12, 16), (12, 12, 23)], [6, 6]), False,
     MergeRule(saddle_ratio=None), 2, 2, 1),
    ("two bodies joined by a narrow neck", bodies((24, 24, 64), [14, 46], [(0, 1, 1.5)]), False, MergeRule(), 4, 2, 1),
    ("chain of three", bodies((24, 24, 96), [14, 46, 78], [(0, 1, 1.5), (1, 2, 1.5)]), False, MergeRule(), 6, 3, 2),
    ("plateau", plateau_sdf(), True, MergeRule(), 2, 1, 0),
    ("periodic pair across the wrap", balls(SHAPE, [(12, 12, 2), (12, 12, 36)], [6, 6], periodic=True), True,
     MergeRule(saddle_ratio=None), 2, 1, 0),
]


@pytest.mark.parametrize("name, image, periodic, rule, basins, pores, throats", CASES, ids=[c[0] for c in CASES])
def test_obvious_cases(name, image, periodic, rule, basins, pores, throats):
    exact = vesk.extract(image, periodic=periodic, merge=None)
    net = vesk.extract(image, periodic=periodic, merge=rule)
    assert exact.n_pores == net.merge_info["basins"] == basins
    assert (net.n_pores, net.n_throats) == (pores, throats)
    assert net.merge_info["merged by inclusion"] + net.merge_info["merged by saddle"] == basins - pores
    # a merged pore keeps its largest member's sphere; the volume is the sum
    assert net.radius.max() == exact.radius.max()
    assert net.pore_data["volume"].sum() == exact.pore_data["volume"].sum()


def test_wrap_needs_the_minimum_image():
    # the same two balls as a cut sample do not even touch: two pores, nothing to merge
    image = balls(SHAPE, [(12, 12, 2), (12, 12, 36)], [6, 6], periodic=True)
    cut = vesk.extract(image, periodic=False, merge=MergeRule(saddle_ratio=None))
    periodic = vesk.extract(image, periodic=True, merge=MergeRule(saddle_ratio=None))
    assert periodic.n_pores == 1 and cut.n_pores >= 2


def _record_equals_direct(sdf, rule, box, spacing=(1.0, 1.0, 1.0)):
    rec = _vesk.extract_network(sdf, [0.5, 1.0, 1.5], list(spacing))
    merged, info = merge_record(rec, rule, box, list(spacing), [0.5, 1.0, 1.5])
    assert info["merged by inclusion"] + info["merged by saddle"] > 0
    direct = _vesk.extract_network_from_labels(sdf, merged["labels"], [0.5, 1.0, 1.5], list(spacing))
    assert set(direct) == set(merged)
    for key in direct:  # integer counts added up: the same values, not only close ones
        assert merged[key].dtype == direct[key].dtype, key
        np.testing.assert_array_equal(merged[key], direct[key], err_msg=key)
    return merged


@pytest.mark.parametrize("seed, spacing", [(1, (1.0, 1.0, 1.0)), (2, (1.0, 1.0, 1.0)), (2, (0.7, 1.3, 0.45))])
def test_merged_record_equals_the_record_of_the_merged_labels(seed, spacing):
    sdf = smooth_volume((30, 31, 32), seed=seed, sigma=1.2, offset=0.5)
    box = np.array(sdf.shape[::-1], float) * np.array(spacing[::-1])
    merged = _record_equals_direct(sdf, MergeRule(), box, spacing)
    # labels: compact, in the order of each group's smallest original label, grains untouched
    exact = _vesk.segment_volume(sdf, list(spacing))
    np.testing.assert_array_equal(merged["labels"] <= 0, exact <= 0)
    np.testing.assert_array_equal(merged["labels"][exact <= 0], exact[exact <= 0])
    firsts = [int(np.flatnonzero(merged["labels"].ravel() == k)[0]) for k in range(1, merged["labels"].max() + 1)]
    assert firsts == sorted(firsts)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_merged_throats_against_the_plain_rule(seed):
    """Members by group pair, then the merge tree's saddle order; saddles drawn from a few values so that
    equal saddles are ordered by their faces."""
    rng = np.random.default_rng(seed)
    n, m = 30, 120
    conns = np.sort(rng.integers(1, n + 1, (m, 2)), axis=1)
    conns = conns[conns[:, 0] != conns[:, 1]]
    saddle = rng.choice([1.0, 1.5, 2.0, 2.5], len(conns))
    face = rng.permutation(10 * len(conns))[:len(conns)].astype(np.int64)
    group = rng.integers(0, 8, n).astype(np.int64)
    got = _vesk.merged_throats(conns, saddle, face, group)
    member, starts, turned, pairs = reference.merged_throats(conns, saddle, face, group)
    np.testing.assert_array_equal(got["member"], member)
    np.testing.assert_array_equal(got["starts"], starts)
    np.testing.assert_array_equal(got["turned"].view(bool), turned)
    np.testing.assert_array_equal(got["conns"], pairs)
    assert got["conns"].dtype == np.int32 and got["turned"].dtype == np.uint8


@pytest.mark.parametrize("call, message", [
    (lambda: _vesk.merged_throats(np.array([[1, 3]]), np.ones(1), np.zeros(1, np.int64), np.zeros(2, np.int64)),
     "outside the group table|pores 1..N"),
    (lambda: _vesk.merged_throats(np.array([[1, 2]]), np.ones(2), np.zeros(1, np.int64), np.zeros(2, np.int64)),
     "one entry per throat"),
    (lambda: _vesk.merged_throats(np.array([[1, 2]]), np.ones(1), np.zeros(1, np.int64), np.array([0, -1])),
     "groups must lie"),
    (lambda: _vesk.merged_throats(np.array([1, 2]), np.ones(1), np.zeros(1, np.int64), np.zeros(2, np.int64)),
     "throat_conns must be"),
])
def test_merged_throats_errors(call, message):
    with pytest.raises(RuntimeError, match=message):
        call()


def test_merged_record_of_a_record_without_face_counts():
    sdf = smooth_volume((16, 17, 18), seed=1, sigma=1.2, offset=0.5)
    rec = _vesk.extract_network(sdf, [0, 0, 0], [1, 1, 1])
    del rec["throat_oriented"]
    with pytest.raises(ValueError, match="the record has no throat_oriented: merging adds up"):
        merge_record(rec, MergeRule(), None, [1, 1, 1], [0, 0, 0])


def _merge_groups_with(conns):
    return _vesk.merge_groups(np.ones(2), np.arange(2), np.zeros((2, 3)), conns, np.ones(len(conns)),
                              np.zeros(len(conns), np.int64))


@pytest.mark.parametrize("conns, message", [
    (np.array([[1, 2**32 + 2]], np.int64), "throat_conns holds 1 labels outside the int32 range"),  # not wrapped to 2
    (np.array([[1.0, 2.0]]), r"throat_conns must hold integer labels \(floats are not converted\)"),
    (np.array([[1, 3]], np.int32), "throat_conns must name pores 1..N"),
    (np.array([[0, 2]], np.int32), "throat_conns must name pores 1..N"),
    (np.array([[1, 2], [1, 2]], np.int32)[:1], None),
])
def test_merge_groups_reads_throat_pairs_of_any_integer_type(conns, message):
    from vesk.merge import merge_groups
    rec = {"pore_radius": np.ones(2), "pore_peak": np.arange(2), "pore_centre": np.zeros((2, 3)), "throat_conns": conns,
           "throat_radius": np.ones(len(conns)), "throat_face": np.zeros(len(conns), np.int64)}
    if message is not None:  # the package hands the pairs on as they are
        with pytest.raises(RuntimeError, match=message):
            merge_groups(rec, MergeRule())
    if message is None:
        assert _merge_groups_with(conns)["group"].tolist() == [0, 0]
        assert _merge_groups_with(conns.astype(np.uint16))["group"].tolist() == [0, 0]
        return
    with pytest.raises(RuntimeError, match=message):
        _merge_groups_with(conns)


def test_merged_throats_of_nothing():
    got = _vesk.merged_throats(np.zeros((0, 2), np.int64), np.zeros(0), np.zeros(0, np.int64), np.zeros(0, np.int64))
    assert got["member"].shape == (0,) and got["starts"].shape == (0,) and got["conns"].shape == (0, 2)


def test_random_packing_merges_exactly_and_fcc_keeps_its_pores():
    rng = np.random.default_rng(5)
    sdf = sphere_packing_sdf((32, 32, 32), rng.uniform(0, 32, (14, 3)), 5.0)
    _record_equals_direct(sdf, MergeRule(saddle_ratio=0.6), np.array([32.0, 32.0, 32.0]))
    fcc, _, _ = fcc_sdf()
    net = vesk.extract(fcc)
    assert net.n_pores == 96 and net.merge_info["merged by saddle"] == net.merge_info["merged by inclusion"] == 0


def test_no_throat_joins_a_pore_inside_its_neighbours_sphere():
    sdf = smooth_volume((40, 41, 42), seed=9, sigma=1.5, offset=0.3)
    net = vesk.extract(sdf)
    box = np.array(sdf.shape[::-1], float)
    a, b = net.throats[:, 0], net.throats[:, 1]
    d = net.coords[a] - net.coords[b]
    d -= box * np.round(d / box)
    dist = np.sqrt((d ** 2).sum(axis=1))
    assert (dist >= np.maximum(net.radius[a], net.radius[b])).all()
    small = np.minimum(net.radius[a], net.radius[b])
    assert (net.throat_data["radius"] < 0.8 * small).all()


def _tied_record():
    """Equal radii (peaks decide), equal saddles (faces decide) and a ring: every tie rule of the tree."""
    return {"pore_radius": np.array([3.0, 3.0, 2.0, 2.0, 1.0], np.float32),
            "pore_peak": np.array([10, 40, 20, 30, 5], np.int64),
            "pore_centre": np.array([[0, 0, 0], [4, 0, 0], [2, 1, 0], [9.5, 0, 0], [0, 0, 9]], np.float64),
            "throat_conns": np.array([[1, 2], [2, 3], [1, 3], [3, 4], [4, 5], [1, 5]], np.int32),
            "throat_radius": np.array([1.6, 1.6, 1.7, 1.6, 0.8, 0.2], np.float32),
            "throat_face": np.array([7, 3, 9, 5, 1, 2], np.int64)}


MERGE_TREE_CASES = [
    # name, record source, rule, periodic box (x y z) or None
    ("smooth, default rule", "smooth", MergeRule(), None),
    ("smooth, periodic box", "smooth", MergeRule(), (32.0, 31.0, 30.0)),
    ("smooth, saddle only", "smooth", MergeRule(inclusion=False), None),
    ("smooth, inclusion only", "smooth", MergeRule(saddle_ratio=None), (32.0, 31.0, 30.0)),
    ("smooth, low ratio", "smooth", MergeRule(saddle_ratio=0.3), None),
    ("ties", "tied", MergeRule(), None),
    ("ties, ratio 0.5", "tied", MergeRule(saddle_ratio=0.5), (10.0, 10.0, 10.0)),
    ("ties, box half a centre distance", "tied", MergeRule(saddle_ratio=None), (8.0, 8.0, 18.0)),
]


@pytest.mark.parametrize("name, source, rule, box", MERGE_TREE_CASES, ids=[c[0] for c in MERGE_TREE_CASES])
def test_merge_tree_equals_its_plain_rendering(name, source, rule, box):
    from vesk.merge import merge_groups
    if source == "smooth":
        rec = _vesk.extract_network(smooth_volume((30, 31, 32), seed=4, sigma=1.2, offset=0.5), [0, 0, 0], [1, 1, 1])
    else:
        rec = _tied_record()
    group, reps, counts = merge_groups(rec, rule, box)
    want_group, want_reps, want_counts = reference.merge_groups(rec, rule.inclusion, rule.saddle_ratio, box)
    np.testing.assert_array_equal(group, want_group)
    np.testing.assert_array_equal(reps, want_reps)
    assert counts == want_counts
    assert group.dtype == reps.dtype == np.int64


@pytest.mark.parametrize("change, message", [
    (lambda r: r.update(throat_conns=np.array([[1, 6]], np.int32), throat_radius=np.ones(1, np.float32),
                        throat_face=np.zeros(1, np.int64)), "throat_conns must name pores 1..N"),
    (lambda r: r.update(pore_peak=r["pore_peak"][:-1]), "one entry per pore"),
    (lambda r: r.update(throat_face=r["throat_face"][:-1]), "one entry per throat"),
])
def test_merge_tree_refuses_inconsistent_records(change, message):
    from vesk.merge import merge_groups
    rec = _tied_record()
    change(rec)
    with pytest.raises(RuntimeError, match=message):
        merge_groups(rec, MergeRule())


def test_same_merge_with_one_and_two_workers():
    code = """
        import hashlib, numpy as np, sys, vesk
        sys.path.insert(0, "tests")
        from conftest import smooth_volume
        h = hashlib.sha256()
        for seed in (3, 4):
            net = vesk.extract(smooth_volume((40, 40, 40), seed=seed, offset=0.3) > 0)
            for a in (net.labels, net.coords, net.radius, net.throats, *net.throat_data.values(),
                      *net.pore_data.values()):
                h.update(np.ascontiguousarray(a).tobytes())
            h.update(repr(net.merge_info).encode())
        print(h.hexdigest())
    """
    assert run_python(code, threads=1) == run_python(code, threads=2)


RULE_ERRORS = [
    (dict(saddle_ratio=0), ValueError, "saddle_ratio must lie in"),
    (dict(saddle_ratio=1.5), ValueError, "saddle_ratio must lie in"),
    (dict(saddle_ratio=float("nan")), ValueError, "saddle_ratio must lie in"),
    (dict(saddle_ratio="0.5"), ValueError, "saddle_ratio must lie in"),  # text is no number
    (dict(ratio=0.5), TypeError, "ratio"),
]


@pytest.mark.parametrize("kw, error, message", RULE_ERRORS)
def test_rule_arguments(kw, error, message):
    with pytest.raises(error, match=message):
        vesk.extract(plateau_sdf(), merge=kw)
    with pytest.raises(TypeError, match="merge must be"):
        vesk.extract(plateau_sdf(), merge="yes")


@pytest.mark.parametrize("merge", [None, False])
def test_no_merge_is_the_exact_watershed(merge):
    sdf = smooth_volume((16, 17, 18), seed=6, offset=0.5)
    net = vesk.extract(sdf, merge=merge)
    rec = _vesk.extract_network(sdf, [0, 0, 0], [1, 1, 1])
    np.testing.assert_array_equal(net.labels, rec["labels"])
    assert net.merge_info == {"basins": len(rec["pore_radius"])}


@pytest.mark.parametrize("seed, pad", [(3, False), (4, False), (5, True), (6, True)])
def test_dropped_record_equals_the_record_of_the_emptied_labels(seed, pad):
    from vesk.merge import dropped_record, relabel
    from vesk.sdf import network_sdf
    if pad:
        sdf = network_sdf(smooth_volume((26, 27, 28), seed=seed, sigma=2.0) > 0, (1.0, 1.0, 1.0), pad=True)
    else:
        sdf = smooth_volume((26, 27, 28), seed=seed, sigma=1.2, offset=0.5)
    rec, _ = merge_record(_vesk.extract_network(sdf, [0, 0, 0], [1, 1, 1]), MergeRule(),
                          None if pad else np.array(sdf.shape[::-1], float), [1, 1, 1], [0, 0, 0])
    gone = np.random.default_rng(seed).random(len(rec["pore_radius"])) < 0.35
    gone[0] = True  # the first label too: everything after it renumbers
    out, lut = dropped_record(rec, gone)
    labels = relabel(rec["labels"].copy(), lut, len(rec["grain_voxels"]))
    direct = _vesk.extract_network_from_labels(sdf, labels, [0, 0, 0], [1, 1, 1])
    assert sorted(out) == sorted(k for k in direct if k != "labels")
    for key in out:
        assert out[key].dtype == direct[key].dtype, key
        np.testing.assert_array_equal(out[key], direct[key], err_msg=key)


def test_dropping_small_and_isolated_pores_is_reported():
    sdf = smooth_volume((30, 30, 30), seed=8, sigma=1.0, offset=-0.5)
    base = vesk.extract(sdf)
    volumes = base.pore_data["volume"]
    limit = float(np.median(volumes))
    net = vesk.extract(sdf, drop_isolated=True, min_pore_volume=limit)
    small = int((volumes < limit).sum())
    assert net.merge_info["dropped small"] == small
    assert net.n_pores == base.n_pores - small - net.merge_info["dropped isolated"]
    assert (net.pore_data["volume"] >= limit).all() and (net.coordination() > 0).all()
    assert "dropped small" in net.summary() and "merged by saddle" in net.summary()
    # the dropped pores' voxels are 0, the rest renumbered compactly in order
    assert set(np.unique(net.labels[net.labels > 0])) == set(range(1, net.n_pores + 1))
    for bad in (-1, "1"):  # a negative volume, and text that reads as a number
        with pytest.raises(ValueError, match="min_pore_volume"):
            vesk.extract(sdf, min_pore_volume=bad)


@pytest.mark.parametrize("dtype, order", [(np.int32, "C"), (np.int64, "C"), (np.int32, "F")])
def test_relabel_is_the_table_gather(dtype, order):
    """Basins take the table's label, grains and 0 stay; int32 C-order volumes are relabelled by the core in
    place, others in Python."""
    from vesk.merge import relabel

    rng = np.random.default_rng(5)
    labels = np.asarray(rng.integers(-4, 9, (7, 8, 9)), dtype=dtype, order=order)
    lut = np.r_[0, rng.permutation(8) + 1].astype(np.int32)
    want = np.where(labels > 0, lut[np.maximum(labels, 0)], labels)
    got = relabel(labels, lut, 4)
    assert got is labels and np.array_equal(got, want)


def test_relabel_refuses_a_short_table_and_changes_nothing():
    labels = np.array([[[1, 2, -1, 0, 5]]], np.int32)
    kept = labels.copy()
    with pytest.raises(RuntimeError, match="labels must not exceed the table's basins"):
        _vesk.relabel_basins(labels, np.arange(4, dtype=np.int32))
    assert np.array_equal(labels, kept)


@pytest.mark.parametrize("shape, out_shape", [((7, 8, 9), (6, 7, 8)), ((7, 8, 9), (7, 8, 9)), ((3, 1, 5), (2, 1, 4)),
                                              ((4, 4, 4), (0, 4, 4))])
def test_relabel_into_writes_the_leading_block_and_leaves_the_labels(shape, out_shape):
    rng = np.random.default_rng(6)
    labels = rng.integers(-4, 9, shape).astype(np.int32)
    kept = labels.copy()
    lut = np.r_[0, rng.permutation(8) + 1].astype(np.int32)
    out = np.full(out_shape, 99, np.int32)
    _vesk.relabel_basins(labels, lut, out)
    block = labels[tuple(slice(0, n) for n in out_shape)]
    assert np.array_equal(out, np.where(block > 0, lut[np.maximum(block, 0)], block))
    assert np.array_equal(labels, kept)


@pytest.mark.parametrize("labels, out, match", [
    (np.ones((3, 3, 3), np.int32), np.zeros((3, 4, 3), np.int32), "out must be no larger than labels"),
    (np.ones(27, np.int32), np.zeros((3, 3, 3), np.int32), "labels and out must be 3D"),
    (np.ones((3, 3, 3), np.int32), np.zeros(9, np.int32), "labels and out must be 3D"),
    (np.full((3, 3, 3), 9, np.int32), np.zeros((2, 2, 2), np.int32), "labels must not exceed the table's basins"),
])
def test_relabel_into_errors(labels, out, match):
    kept = labels.copy()
    with pytest.raises(RuntimeError, match=match):
        _vesk.relabel_basins(labels, np.arange(4, dtype=np.int32), out)
    assert np.array_equal(labels, kept)


@pytest.mark.parametrize("labels, out, match", [
    (np.ones((2, 2, 2), np.int64), None, "labels must be a C-contiguous int32 array \\(it is written in place\\)"),
    (np.asfortranarray(np.ones((2, 3, 4), np.int32)), None, "labels must be a C-contiguous int32 array"),
    (np.ones((2, 2, 4), np.int32)[:, :, ::2], None, "labels must be a C-contiguous int32 array"),
    (np.ones((2, 2, 2), np.int32), np.zeros((2, 2, 2), np.int64), "out must be a C-contiguous int32 array"),
    (np.ones((2, 2, 2), np.int32), np.zeros((2, 2, 2), np.float32), "out must be a C-contiguous int32 array"),
    (np.ones((2, 2, 2), np.int32), np.asfortranarray(np.zeros((2, 3, 2), np.int32))[:, :2], "out must be a C-"),
    (np.ones((2, 2, 2), np.int32), np.zeros((2, 2, 4), np.int32)[:, :, ::2], "out must be a C-contiguous int32"),
    (np.ones((2, 2, 2), np.int64), np.zeros((2, 2, 2), np.int32), "labels must be a C-contiguous int32 array$"),
])
def test_relabel_refuses_arrays_it_would_write_through_a_copy(labels, out, match):
    # a converted temporary would take the result and the caller's array would stay as it was
    kept = labels.copy()
    with pytest.raises(RuntimeError, match=match):
        _vesk.relabel_basins(labels, np.arange(3, dtype=np.int32), out)
    assert np.array_equal(labels, kept)


def test_relabel_into_refuses_an_overlapping_out():
    labels = np.ones((4, 4, 4), np.int32)
    with pytest.raises(RuntimeError, match="out must not overlap labels"):
        _vesk.relabel_basins(labels, np.arange(4, dtype=np.int32), labels[:2])
