"""Watershed segmentation: label conventions, hand-built cases, reference rendering, invariants."""
import numpy as np
import pytest

import _vesk
import reference
from conftest import smooth_volume


def seg(sdf, spacing=(1, 1, 1)):
    return _vesk.segment_volume(np.ascontiguousarray(sdf, np.float32), list(spacing))


def solid(shape, value=1.0):
    return np.full(shape, value, np.float32)


# --- solid grains -------------------------------------------------------------------------------

def test_corner_touching_markers_join():
    sdf = solid((5, 5, 5))
    sdf[1, 1, 1] = sdf[2, 2, 2] = -5
    s = seg(sdf)
    assert s[1, 1, 1] == s[2, 2, 2] == -1
    assert s.min() == -1


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_components_join_across_every_periodic_face(axis):
    sdf = solid((6, 7, 8))
    lo = [3, 3, 3]
    hi = [3, 3, 3]
    lo[axis], hi[axis] = 0, sdf.shape[axis] - 1
    sdf[tuple(lo)] = sdf[tuple(hi)] = -5
    s = seg(sdf)
    assert s[tuple(lo)] == s[tuple(hi)] == -1 and s.min() == -1


def test_c_shaped_component_is_one_grain():
    sdf = solid((3, 8, 8))
    # a C: top bar, left column, bottom bar; lowest flat index at the top bar's right tip? no: at its left end
    sdf[1, 1, 1:7] = -5
    sdf[1, 1:7, 1] = -5
    sdf[1, 6, 1:7] = -5
    s = seg(sdf)
    assert set(np.unique(s[sdf < 0])) == {-1}
    # two separate bars become two grains numbered by their lowest voxel
    sdf2 = solid((3, 8, 8))
    sdf2[1, 5, 2:6] = -5
    sdf2[1, 2, 4:7] = -5
    s2 = seg(sdf2)
    assert s2[1, 2, 4] == -1 and s2[1, 5, 2] == -2


def test_fronts_meeting_in_one_sweep_take_the_smaller_label():
    row = np.array([-5, -1, -1, -1, -5, 1, -1, -1, 1, 1], np.float32)  # markers at x=0 and x=4
    sdf = row.reshape(1, 1, -1)
    s = seg(sdf)[0, 0]
    # x=0 and x=4 are separate grains; x=2 is reached by both in the same sweep: the smaller root (x=0) wins
    assert list(s[:5]) == [-1, -1, -1, -2, -2]
    # the negative run x=6..7 touches no marker through negative voxels (x=5 is pore): debris
    assert list(s[6:8]) == [0, 0]


def test_exact_zero_layer_stops_the_flood():
    sdf = solid((1, 1, 9), -1.0)
    sdf[0, 0, 0] = -5
    sdf[0, 0, 3] = 0.0
    sdf[0, 0, 8] = 0.0  # also the wrapped side
    s = seg(sdf)[0, 0]
    assert list(s) == [-1, -1, -1, 0, 0, 0, 0, 0, 0]


def test_spacing_only_sets_the_marker_threshold():
    sdf = solid((1, 1, 6), -1.0)
    sdf[0, 0, 2] = -1.6
    sdf[0, 0, 5] = 1.0
    assert seg(sdf, (1, 1, 1)).min() == -1          # -1.6 < -1.5: a marker
    assert seg(sdf, (5, 1.2, 5)).max() == 1 and seg(sdf, (5, 1.2, 5)).min() == 0  # threshold -1.8: none
    assert (seg(sdf, (1, 1, 1)) == seg(sdf, (1, 9, 9))).all()


# --- pore basins --------------------------------------------------------------------------------

def test_basin_numbered_by_lowest_voxel_not_by_peak():
    sdf = np.full((1, 1, 12), -1.0, np.float32)
    # basin A: peak at x=8, reaching down to x=6; basin B: peak at x=2 (lower index), spanning x=2..3
    sdf[0, 0, 2:4] = [5, 4]
    sdf[0, 0, 5:10] = [0.5, 1, 2, 3, 2.5]
    sdf[0, 0, 4] = -1
    s = seg(sdf)[0, 0]
    assert s[2] == s[3] == 1            # lowest voxel x=2
    assert (s[5:10] == 2).all()


def test_plateau_walks_towards_higher_index():
    sdf = np.full((1, 1, 8), -1.0, np.float32)
    sdf[0, 0, 1:6] = 2.0
    s = seg(sdf)[0, 0]
    assert (s[1:6] == 1).all() and s.max() == 1


def test_long_monotone_path_is_cut_after_512_moves():
    n = 1100
    sdf = (np.arange(n, dtype=np.float32) + 1).reshape(1, 1, n)
    s = seg(sdf)[0, 0]
    ends = np.minimum(np.arange(n) + 512, n - 1)
    ends[0] = n - 1  # x=0 sees the maximum across the periodic wrap
    # basins numbered by first voxel: every distinct end gets the next id in flat order
    first_seen = {}
    expected = np.array([first_seen.setdefault(e, len(first_seen) + 1) for e in ends])
    assert (s == expected).all()
    assert s[1] == 2 and s[586] == 587 and (s[587:] == 1).all()
    assert (s == reference.segment(sdf)[0, 0]).all()


@pytest.mark.parametrize("shape", [(0, 4, 4), (4, 0, 4), (4, 4, 0)])
def test_zero_extent(shape):
    s = seg(np.zeros(shape, np.float32))
    assert s.shape == shape and s.dtype == np.int32


def test_no_markers_and_no_pore_voxels():
    sdf = smooth_volume((8, 9, 10), seed=2)
    no_markers = np.clip(sdf, -1.0, None)
    s = seg(no_markers)
    assert s.min() == 0 and ((s == 0) == (no_markers <= 0)).all()
    no_pores = -np.abs(sdf) - 0.01
    s = seg(no_pores)
    assert s.max() < 0 or (s.max() == 0)
    assert (s <= 0).all()


# --- against the plain rendering --------------------------------------------------------------

CASES = {
    "smooth": smooth_volume((9, 10, 11), seed=0),
    "smooth-porous": smooth_volume((8, 8, 8), seed=1, offset=1.5),
    "ties": np.round(smooth_volume((8, 9, 7), seed=2)).astype(np.float32),
    "extent-1": smooth_volume((1, 12, 13), seed=3),
    "extent-2": smooth_volume((2, 2, 17), seed=4),
    "mixed-1-2": np.round(smooth_volume((1, 2, 15), seed=5) * 2) / 2,
    "single": np.array([[[3.0]]], np.float32),
    "negative-zero": np.where(smooth_volume((6, 6, 6), seed=6) > 0, 1.0, -0.0).astype(np.float32),
    # numbering with few basins and grains among many voxels, and with a basin for every other voxel
    "larger": smooth_volume((24, 22, 20), seed=7),
    "checkerboard": np.where(np.indices((6, 7, 8)).sum(axis=0) % 2 == 0, 1.0, -2.0).astype(np.float32),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_matches_plain_rendering(name):
    sdf = np.ascontiguousarray(CASES[name], np.float32)
    np.testing.assert_array_equal(seg(sdf), reference.segment(sdf))


@pytest.mark.parametrize("seed", range(4))
def test_invariants_on_random_volumes(seed):
    sdf = smooth_volume((10, 9, 8), seed=10 + seed, sigma=1.2, offset=seed * 0.5)
    s = seg(sdf)
    flat, sflat = sdf.ravel(), s.ravel()
    ends = reference.walk_ends(sdf)
    pore = flat > 0
    # every pore voxel carries the label of the maximum its ascent reaches
    assert (sflat[pore] == sflat[ends[pore]]).all()
    # ids are contiguous and sign-coded
    ids = np.unique(sflat)
    basins, grains = ids[ids > 0], ids[ids < 0]
    assert list(basins) == list(range(1, len(basins) + 1))
    assert list(grains) == list(range(-len(grains), 0))
    assert ((sflat > 0) == pore).all()
    # every basin holds exactly one detected pore
    peaks = reference.peaks(sdf)
    assert sorted(sflat[peaks]) == list(range(1, len(basins) + 1))
    assert len(_vesk.extract_pores(sdf, [0, 0, 0], [1, 1, 1])) == len(basins)


def test_repeatable():
    sdf = smooth_volume((20, 21, 22), seed=9)
    a, b = seg(sdf), seg(sdf)
    np.testing.assert_array_equal(a, b)
