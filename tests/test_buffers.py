"""The lean extraction paths: the caller's SDF read where it lies, two working buffers shared
between the stages (including their overflow paths), pores from the walk's fixed points, and
the label pairs deduplicated in parallel chunks."""
import numpy as np
import pytest

import _vesk
import reference
from conftest import smooth_volume, sphere_packing_sdf

ORIGIN, SPACING = [0.5, -1.0, 2.0], [0.7, 0.8, 0.9]


def shallow_solid(shape=(8, 9, 10), seed=0):
    """Nearly all solid voxels shallower than the marker depth: the flood's candidate list and
    its new labels (two entries per candidate) do not fit in one grid-sized buffer."""
    rng = np.random.default_rng(seed)
    sdf = np.full(shape, -0.5, np.float32)
    flat = sdf.reshape(-1)
    picks = rng.choice(flat.size, 12, replace=False)
    flat[picks[:4]] = -2.0  # four grain markers
    flat[picks[4:]] = rng.uniform(0.5, 2.0, 8).astype(np.float32)  # a few pore voxels
    return sdf


VOLUMES = {
    "smooth": smooth_volume((9, 10, 11), seed=0),
    "ties": np.round(smooth_volume((8, 9, 7), seed=2)).astype(np.float32),
    "extent-1-2": np.round(smooth_volume((1, 2, 15), seed=5) * 2) / 2,
    "packing": sphere_packing_sdf((14, 15, 16), np.random.default_rng(1).uniform(0, 14, (6, 3)), 3.0),
    "shallow-solid": shallow_solid(),
}


@pytest.mark.parametrize("name", sorted(VOLUMES))
def test_fused_extraction_against_plain_rendering(name):
    sdf = np.ascontiguousarray(VOLUMES[name], np.float32)
    pores, seg, conn = _vesk.extract_pore_network(sdf, ORIGIN, SPACING)
    np.testing.assert_array_equal(seg, reference.segment(sdf, SPACING))
    # one pore per maximum, in flat order of the peak voxels
    origin_xyz, spacing_xyz = ORIGIN[::-1], SPACING[::-1]
    expected = [reference.pore_from_peak(sdf, m, origin_xyz, spacing_xyz) for m in sorted(reference.peaks(sdf))]
    assert [(p.x, p.y, p.z) for p in pores] == [tuple(float(c) for c in centre) for centre, _ in expected]
    assert [p.radius for p in pores] == [float(r) for _, r in expected]
    np.testing.assert_array_equal(conn, _vesk.extract_topology(seg))


def test_flood_overflow_case_is_what_it_claims():
    sdf = shallow_solid()
    candidates = ((sdf < 0) & (sdf >= -1.5)).sum()
    assert 2 * candidates > sdf.size


def _layouts(sdf, tmp_path):
    path = tmp_path / "sdf.npy"
    np.save(path, sdf)
    readonly = sdf.copy()
    readonly.flags.writeable = False
    return {
        "c-order": sdf,
        "fortran-order": np.asfortranarray(sdf),
        "strided": np.pad(sdf, ((0, 0), (0, 0), (0, 3)))[:, :, :sdf.shape[2]],
        "read-only": readonly,
        "memory-mapped": np.load(path, mmap_mode="r"),
    }


def flow_fields(shape):
    """u, v, w and p on a grid of this shape, the same for every call."""
    rng = np.random.default_rng(12)
    return [rng.standard_normal(shape) for _ in range(4)]


CALLS = {
    "extract_pores": lambda a: sorted((p.x, p.y, p.z, p.radius) for p in _vesk.extract_pores(a, ORIGIN, SPACING)),
    "segment_volume": lambda a: _vesk.segment_volume(a, SPACING).tolist(),
    "extract_pore_network": lambda a: [
        [(p.x, p.y, p.z, p.radius) for p in r] if i == 0 else r.tolist()
        for i, r in enumerate(_vesk.extract_pore_network(a, ORIGIN, SPACING))
    ],
    "extract_network_flow": lambda a: {
        k: [(p.x, p.y, p.z, p.radius) for p in v] if k == "pores" else v.tolist()
        for k, v in _vesk.extract_network_flow(a, ORIGIN, SPACING, *flow_fields(a.shape)).items()
    },
}


@pytest.mark.parametrize("call", sorted(CALLS))
def test_every_layout_gives_the_same_result_and_stays_unchanged(call, tmp_path):
    sdf = smooth_volume((10, 11, 12), seed=3)
    keep = sdf.copy()
    layouts = _layouts(sdf, tmp_path)
    results = {name: CALLS[call](a) for name, a in layouts.items()}
    for name, a in layouts.items():
        assert results[name] == results["c-order"], name
        np.testing.assert_array_equal(np.asarray(a), keep)


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_values_are_refused_in_place(call, bad):
    sdf = smooth_volume((6, 6, 6), seed=4)
    sdf[3, 2, 1] = bad
    with pytest.raises(RuntimeError, match=r"^sdf contains non-finite values$"):
        CALLS[call](sdf)


@pytest.mark.parametrize("shape, span", [((64, 64, 64), 40), ((48, 50, 52), 2000), ((3, 200, 300), 7)])
def test_many_label_pairs(shape, span):
    # large enough for the deduplication to run in chunks on every worker
    labels = np.random.default_rng(span).integers(-span, span, shape).astype(np.int32)
    assert [tuple(r) for r in _vesk.extract_topology(labels).tolist()] == reference.label_pairs(labels)


@pytest.mark.parametrize("call", sorted(CALLS))
def test_sdf_written_during_the_call_stays_in_bounds(call):
    # Read where it lies, the SDF may change under a running call (another thread writing
    # it); the result is then unspecified, but every index stays in range: no crash.
    import threading

    sdf = smooth_volume((40, 41, 42), seed=8)
    stop = threading.Event()

    def scribble():
        rng = np.random.default_rng(0)
        flat = sdf.reshape(-1)
        while not stop.is_set():
            idx = rng.integers(0, flat.size, 4096)
            flat[idx] = rng.uniform(-5, 5, idx.size).astype(np.float32)

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for _ in range(8):
            CALLS[call](sdf)
    finally:
        stop.set()
        writer.join()
    labels = _vesk.segment_volume(sdf, SPACING)
    assert labels.min() >= -sdf.size and labels.max() <= sdf.size
