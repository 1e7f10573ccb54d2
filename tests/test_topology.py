"""Label adjacency and the fused extraction."""
import itertools

import numpy as np
import pytest

import _vesk
import reference
from conftest import smooth_volume, sphere_packing_sdf


def topo(seg, shape=None):
    return _vesk.extract_topology(seg, shape)


def test_label_order_table():
    row = np.array([-2, -1, 0, 3, -2, 0, -1, 3], np.int32).reshape(1, 1, -1)
    expected = [(-2, -1), (-2, 0), (-2, 3), (-1, 0), (-1, 3), (0, 3)]
    assert [tuple(r) for r in topo(row)] == expected
    # the same contacts along y and z
    assert [tuple(r) for r in topo(np.ascontiguousarray(row.reshape(1, -1, 1)))] == expected
    assert [tuple(r) for r in topo(np.ascontiguousarray(row.reshape(-1, 1, 1)))] == expected


def test_two_columns_meet_across_both_faces_once():
    seg = np.zeros((3, 4, 2), np.int32)
    seg[..., 0], seg[..., 1] = 1, 2
    out = topo(seg)
    assert out.tolist() == [[1, 2]]


@pytest.mark.parametrize("seg", [np.full((4, 5, 6), 7, np.int32), np.array([[[5]]], np.int32)])
def test_no_contacts(seg):
    out = topo(seg)
    assert out.shape == (0, 2) and out.dtype == np.int32


def test_flat_input_equals_volume_input():
    seg = _vesk.segment_volume(smooth_volume((7, 8, 9), seed=1), [1, 1, 1])
    np.testing.assert_array_equal(topo(seg), topo(seg.ravel(), seg.shape))
    np.testing.assert_array_equal(topo(seg), topo(seg, list(seg.shape)))
    ro = seg.copy()
    ro.setflags(write=False)
    np.testing.assert_array_equal(topo(seg), topo(ro))
    np.testing.assert_array_equal(topo(seg), topo(np.asfortranarray(seg)[...]))  # converted copy
    assert topo(np.zeros(0, np.int32), (0, 4, 4)).shape == (0, 2)


def test_matches_numpy_rendering():
    seg = _vesk.segment_volume(smooth_volume((6, 7, 8), seed=4), [1, 1, 1])
    assert [tuple(r) for r in topo(seg)] == reference.label_pairs(seg)


SHAPE_ERRORS = [
    (np.zeros((2, 3, 4), np.int32), (4, 3, 2), "shape_zyx does not match the (Nz,Ny,Nx) segmentation"),
    (np.zeros((2, 3, 4), np.int32), (2, 3), "shape_zyx does not match the (Nz,Ny,Nx) segmentation"),
    (np.zeros((2, 3, 4), np.int32), (2, 3, 4, 1), "shape_zyx does not match the (Nz,Ny,Nx) segmentation"),
    (np.zeros((4, 4), np.int32), None, "segmentation must be (Nz,Ny,Nx) or flat"),
    (np.zeros((4, 4), np.int32), (1, 4, 4), "segmentation must be (Nz,Ny,Nx) or flat"),
    (np.zeros((1, 2, 2, 4), np.int32), None, "segmentation must be (Nz,Ny,Nx) or flat"),
    (np.zeros(16, np.int32), None, "a flat segmentation needs shape_zyx = (Nz, Ny, Nx)"),
    (np.zeros(16, np.int32), (4, 4), "shape_zyx must be (Nz, Ny, Nx)"),
    (np.zeros(16, np.int32), (-2, -2, 4), "shape_zyx must be (Nz, Ny, Nx)"),
    (np.zeros(0, np.int32), (0, -4, 4), "shape_zyx must be (Nz, Ny, Nx)"),
    (np.zeros(16, np.int32), (2, 2, 2), "segmentation length does not match shape_zyx"),
]


@pytest.mark.parametrize("seg, shape, message", SHAPE_ERRORS)
def test_shape_rules(seg, shape, message):
    with pytest.raises(RuntimeError) as err:
        topo(seg, shape)
    assert str(err.value) == message


# --- fused extraction ---------------------------------------------------------------------------

def pore_set(pores):
    return sorted((p.x, p.y, p.z, p.radius) for p in pores)


@pytest.mark.parametrize("seed", range(3))
def test_fused_equals_separate_calls(seed):
    sdf = smooth_volume((12, 13, 14), seed=20 + seed, offset=0.5 * seed)
    origin, spacing = [0.5, -1.0, 2.0], [0.7, 0.8, 0.9]
    pores, seg, conn = _vesk.extract_pore_network(sdf, origin, spacing)
    ref_seg = _vesk.segment_volume(sdf, spacing)
    np.testing.assert_array_equal(seg, ref_seg)
    np.testing.assert_array_equal(conn, _vesk.extract_topology(ref_seg))
    assert pore_set(pores) == pore_set(_vesk.extract_pores(sdf, origin, spacing))
    assert seg.strides == (4 * 13 * 14, 4 * 14, 4) and conn.dtype == np.int32


def test_doubling_units_doubles_radii_and_keeps_counts():
    rng = np.random.default_rng(3)
    sdf = sphere_packing_sdf((40, 40, 40), rng.uniform(0, 40, (30, 3)), 5.0)
    p1, s1, c1 = _vesk.extract_pore_network(sdf, [1, 2, 3], [0.5, 0.5, 0.5])
    p2, s2, c2 = _vesk.extract_pore_network(sdf * 2, [2, 4, 6], [1, 1, 1])
    assert len(p1) == len(p2) and len(c1) == len(c2)
    assert sorted(2 * p.radius for p in p1) == sorted(p.radius for p in p2)
    np.testing.assert_array_equal(s1, s2)


def test_fused_rejects_2d_and_handles_empty():
    with pytest.raises(RuntimeError, match=r"^SDF array must be 3D \(Nz,Ny,Nx\)$"):
        _vesk.extract_pore_network(np.zeros((3, 3), np.float32), [0, 0, 0], [1, 1, 1])
    pores, seg, conn = _vesk.extract_pore_network(np.zeros((4, 0, 3), np.float32), [0, 0, 0], [1, 1, 1])
    assert pores == [] and seg.shape == (4, 0, 3) and conn.shape == (0, 2)


# --- geometry: face-centred cubic packing of touching spheres ------------------------------------

def fcc_sdf(a=20, cells=2):
    basis = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]]) * a
    centres = [b + a * np.array(c) for c in itertools.product(range(cells), repeat=3) for b in basis]
    n = a * cells
    return sphere_packing_sdf((n, n, n), centres, a / (2 * np.sqrt(2))), a, cells


def test_fcc_packing_pores_grains_and_windows():
    sdf, a, cells = fcc_sdf()
    pores, seg, conn = _vesk.extract_pore_network(sdf, [0, 0, 0], [1, 1, 1])
    n_cells = cells ** 3
    assert seg.min() == -4 * n_cells                     # 4 grains per cell
    assert len(pores) == seg.max() == 12 * n_cells      # 4 octahedral + 8 tetrahedral per cell
    h = a // 2
    octa = {int(seg[z, y, x]) for z in range(0, 2 * cells * h, h) for y in range(0, 2 * cells * h, h)
            for x in range(0, 2 * cells * h, h) if (x // h + y // h + z // h) % 2 == 1}
    q = a // 4
    tetra = {int(seg[z, y, x]) for z in range(q, cells * a, h) for y in range(q, cells * a, h)
             for x in range(q, cells * a, h)}
    assert len(octa) == 4 * n_cells and len(tetra) == 8 * n_cells and not octa & tetra
    throats = conn[(conn[:, 0] > 0) & (conn[:, 1] > 0)]
    neighbours = {t: set() for t in tetra}
    for lo, hi in throats.tolist():
        for u, v in ((lo, hi), (hi, lo)):
            if u in neighbours:
                neighbours[u].add(v)
    for t, nb in neighbours.items():
        assert len(nb) == 4 and nb <= octa, (t, nb)
