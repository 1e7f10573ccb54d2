"""Pore detection on small hand-built volumes."""
import numpy as np
import pytest

import _vesk


def detect(sdf, origin=(0, 0, 0), spacing=(1, 1, 1)):
    pores = _vesk.extract_pores(np.ascontiguousarray(sdf, np.float32), origin, spacing)
    return sorted((p.z, p.y, p.x, p.radius) for p in pores)


def peak_voxels(sdf):
    """Reference rule in NumPy: sdf > 0 and no neighbour larger, or equal with a higher flat index."""
    nz, ny, nx = sdf.shape
    flat = np.arange(sdf.size).reshape(sdf.shape)
    ok = sdf > 0
    for dz in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                if dz == dy == dx == 0:
                    continue
                nb = np.roll(sdf, (-dz, -dy, -dx), axis=(0, 1, 2))
                nbi = np.roll(flat, (-dz, -dy, -dx), axis=(0, 1, 2))
                ok &= ~((nb > sdf) | ((nb == sdf) & (nbi > flat)))
    return set(map(tuple, np.argwhere(ok)))


def test_all_negative_and_zero_volumes_have_no_pores():
    assert detect(-np.ones((4, 4, 4))) == []
    assert detect(np.zeros((4, 4, 4))) == []


def test_single_peak_centre_is_squared_weight_mean():
    sdf = np.zeros((5, 5, 5), np.float32)
    sdf[2, 2, 2] = 3.0
    sdf[2, 2, 3] = 1.0   # +x neighbour
    sdf[3, 2, 2] = 2.0   # +z neighbour
    sdf[2, 1, 2] = -5.0  # negative: no weight
    (z, y, x, r), = detect(sdf, origin=(10, 20, 30), spacing=(2, 3, 4))
    S = np.float32(9 + 1 + 4)
    assert r == 3.0
    assert x == np.float32((np.float32(2) + np.float32(1) / S) * np.float32(4) + np.float32(30))
    assert y == 2 * 3 + 20
    assert z == np.float32((np.float32(2) + np.float32(4) / S) * np.float32(2) + np.float32(10))


def test_tie_goes_to_higher_flat_index():
    sdf = np.zeros((4, 4, 4), np.float32)
    sdf[1, 1, 1] = sdf[1, 1, 2] = 5.0
    (z, y, x, r), = detect(sdf)
    assert (r, round(x)) == (5.0, 2)


def test_plateau_can_give_several_pores():
    sdf = np.zeros((3, 3, 8), np.float32)
    sdf[1, 1, 1] = sdf[1, 1, 3] = sdf[1, 1, 4] = 2.0  # 1 alone, 3-4 tie -> 4
    got = [round(x) for (_, _, x, _) in detect(sdf)]
    assert got == [1, 4]


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_periodic_wrap_at_every_face(axis):
    sdf = np.zeros((5, 6, 7), np.float32)
    idx = [2, 3, 3]
    idx[axis] = sdf.shape[axis] - 1
    sdf[tuple(idx)] = 4.0
    # the wrapped neighbour at index 0 is larger: the face voxel is not a pore
    low = list(idx)
    low[axis] = 0
    sdf[tuple(low)] = 5.0
    pores = detect(sdf)
    assert len(pores) == 1 and pores[0][3] == 5.0
    # its centre leans towards the wrapped neighbour, below the origin along that axis
    centre = pores[0][:3][axis]
    assert centre < 0


def test_extent_one_axes():
    sdf = np.zeros((1, 1, 5), np.float32)
    sdf[0, 0, 2] = 1.0
    assert detect(sdf) == [(0.0, 0.0, 2.0, 1.0)]
    assert detect(np.full((1, 1, 1), 2.0)) == [(0.0, 0.0, 0.0, 2.0)]


def test_offset_guard_snaps_small_peaks_to_voxel():
    sdf = np.zeros((5, 5, 5), np.float32)
    sdf[2, 2, 2] = 1e-4
    sdf[2, 2, 3] = 0.9e-4
    (z, y, x, r), = detect(sdf)
    assert (z, y, x) == (2.0, 2.0, 2.0)
    (z, y, x, r), = detect(sdf * 1e4)
    assert x > 2.0


def test_scaling_doubles_radius_exactly(rng=np.random.default_rng(1)):
    sdf = rng.standard_normal((12, 13, 14)).astype(np.float32)
    a = detect(sdf, (1, 2, 3), (0.5, 0.5, 0.5))
    b = detect(sdf * 2, (2, 4, 6), (1, 1, 1))
    assert len(a) == len(b)
    assert [p[3] * 2 for p in a] == [p[3] for p in b]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_reference_rule(seed):
    rng = np.random.default_rng(seed)
    sdf = np.round(rng.standard_normal((9, 10, 11)) * 2).astype(np.float32)  # many ties
    pores = _vesk.extract_pores(sdf, (0, 0, 0), (1, 1, 1))
    expected = peak_voxels(sdf)
    assert len(pores) == len(expected)
    assert sorted(p.radius for p in pores) == sorted(float(sdf[v]) for v in expected)


def test_more_than_a_million_maxima_are_all_returned():
    # isolated maxima on every even lattice point: 102^3 = 1,061,208 of them
    sdf = np.full((204, 204, 204), -1.0, np.float32)
    sdf[::2, ::2, ::2] = np.arange(102 ** 3, dtype=np.float32).reshape(102, 102, 102) + 1
    pores = _vesk.extract_pores(sdf, (0, 0, 0), (1, 1, 1))
    assert len(pores) == 102 ** 3 > 1_000_000
    assert len({p.radius for p in pores}) == 102 ** 3
