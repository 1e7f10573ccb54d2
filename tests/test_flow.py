"""Network flow from a MAC field: hand-built rules, a face-by-face reference, conservation."""
import numpy as np
import pytest

import _vesk
import reference
from conftest import smooth_volume

KEYS = ["pores", "pore_pressure", "pore_residual", "throats", "throat_flow", "throat_area", "throat_dp"]

# Two pores on a periodic row of 10 cells: A peaks at x=1, B at x=9. They meet at the face
# between x=5 and x=6 and, across the wrap, at the face between x=9 and x=0.
ROW = np.array([2.0, 3.0, 2.5, 2.0, 1.5, 1.0, 1.2, 1.6, 2.2, 2.8], np.float32).reshape(1, 1, 10)


def flow(sdf, u, v=None, w=None, p=None, **kw):
    z = np.zeros(sdf.shape)
    return _vesk.extract_network_flow(sdf, kw.pop("origin", [0, 0, 0]), kw.pop("spacing", [1, 1, 1]), u,
                                      z if v is None else v, z if w is None else w, z if p is None else p, **kw)


def test_result_dictionary_layout():
    r = flow(ROW, np.ones(ROW.shape))
    assert list(r) == KEYS
    assert [type(x).__name__ for x in r["pores"]] == ["Pore", "Pore"]
    assert r["throats"].dtype == np.int32 and r["throats"].shape == (2, 2)
    for k in KEYS[1:3]:
        assert r[k].dtype == np.float64 and r[k].shape == (2,)
    for k in KEYS[4:]:
        assert r[k].dtype == np.float64 and r[k].shape == (2,)


def test_parallel_throats_across_the_wrap():
    U = 0.75
    p = np.linspace(10, 1, 10).reshape(ROW.shape)
    r = flow(ROW, np.full(ROW.shape, U), p=p, grad_p_zyx=[0, 0, 1.0])
    assert r["throats"].tolist() == [[1, 2], [1, 2]]           # one pair, two patches, root order
    # the face 5|6 carries flow from A (lower label, -x side) to B; the wrapped face 9|0 from B to A
    np.testing.assert_allclose(r["throat_flow"], [U, -U])
    np.testing.assert_allclose(r["throat_area"], [1.0, 1.0])
    np.testing.assert_allclose(r["pore_residual"], [0.0, 0.0], atol=1e-12)
    a, b = r["pores"]
    PA, PB = r["pore_pressure"]
    dx = float(b.x) - float(a.x)
    # through x=5.5 pore B lies +dx away; through the wrap it is the image dx - 10 away
    assert r["throat_dp"][0] == pytest.approx(PA - PB - dx, abs=1e-12)
    assert r["throat_dp"][1] == pytest.approx(PA - PB - (dx - 10.0), abs=1e-12)
    r0 = flow(ROW, np.full(ROW.shape, U), p=p)
    assert list(r0["throat_dp"]) == [PA - PB, PA - PB]


def test_flux_sign_and_openness_table():
    u = np.zeros(ROW.shape)
    u[0, 0, 6] = 2.0      # face 5|6, velocity +x, from A (label 1) to B (label 2)
    u[0, 0, 0] = 2.0      # face 9|0, velocity +x, from B to A
    o = np.ones(ROW.shape)
    o[0, 0, 6] = 0.5
    ones = np.ones(ROW.shape)
    r = flow(ROW, u, ox=o, oy=ones, oz=ones)
    np.testing.assert_allclose(r["throat_flow"], [1.0, -2.0])       # o*vel*S, counted from lower to higher label
    np.testing.assert_allclose(r["throat_area"], [0.5, 1.0])
    np.testing.assert_allclose(r["pore_residual"], [1.0 - 2.0, -1.0 + 2.0])
    # a closed face is no throat and carries nothing
    o[0, 0, 0] = 0.0
    r = flow(ROW, u, ox=o, oy=ones, oz=ones)
    assert r["throats"].tolist() == [[1, 2]]
    np.testing.assert_allclose(r["pore_residual"], [1.0, -1.0])


def test_uniform_velocity_gives_k_U_Ax_per_throat_and_zero_residuals():
    sdf = np.repeat(np.repeat(ROW, 3, axis=1), 2, axis=0)          # (2, 3, 10): each interface is 6 x-faces
    spacing = [0.5, 2.0, 3.0]                                       # z, y, x
    U = 1.25
    r = flow(sdf, np.full(sdf.shape, U), spacing=spacing)
    Ax = 2.0 * 0.5
    np.testing.assert_allclose(r["throat_flow"], [6 * U * Ax, -6 * U * Ax])
    np.testing.assert_allclose(r["throat_area"], [6 * Ax, 6 * Ax])
    np.testing.assert_allclose(r["pore_residual"], 0.0, atol=1e-12)


def test_omitted_openness_equals_all_ones_and_zero_openness_gives_no_throats():
    sdf = smooth_volume((8, 9, 10), seed=31, offset=1.0)
    rng = np.random.default_rng(0)
    u, v, w, p = (rng.standard_normal(sdf.shape) for _ in range(4))
    ones, zeros = np.ones(sdf.shape), np.zeros(sdf.shape)
    a = flow(sdf, u, v, w, p)
    b = flow(sdf, u, v, w, p, ox=ones, oy=ones, oz=ones)
    for k in KEYS[1:]:
        np.testing.assert_allclose(a[k], b[k], rtol=1e-12, atol=1e-12)
    c = flow(sdf, u, v, w, p, ox=zeros, oy=zeros, oz=zeros)
    assert c["throats"].shape == (0, 2) and c["throat_flow"].shape == (0,)
    assert len(c["pores"]) == len(a["pores"]) > 0
    np.testing.assert_array_equal(c["pore_residual"], 0.0)
    np.testing.assert_array_equal(c["pore_pressure"], a["pore_pressure"])


def test_pores_are_ordered_by_label():
    sdf = smooth_volume((9, 8, 10), seed=3, offset=0.5)
    r = flow(sdf, np.zeros(sdf.shape))
    seg = _vesk.segment_volume(sdf, [1, 1, 1])
    assert len(r["pores"]) == seg.max()
    for k, pore in enumerate(r["pores"]):
        z, y, x = (int(round(c)) % n for c, n in zip((pore.z, pore.y, pore.x), sdf.shape))
        assert seg[z, y, x] == k + 1 or pore.radius == sdf.max()  # centre sits in its own basin


def test_empty_results():
    for sdf in (np.zeros((0, 3, 3), np.float32), -np.ones((4, 4, 4), np.float32)):
        r = flow(sdf, np.zeros(sdf.shape))
        assert r["pores"] == [] and r["throats"].shape == (0, 2)
        assert all(r[k].shape == (0,) for k in KEYS[1:3] + KEYS[4:])
    one = np.full((3, 3, 3), -1.0, np.float32)
    one[1, 1, 1] = 2.0
    r = flow(one, np.ones(one.shape))
    assert len(r["pores"]) == 1 and r["throats"].shape == (0, 2)


@pytest.mark.parametrize("kw, message", [
    (dict(ox=np.ones((2, 2, 2))), "pass all three openness arrays (ox,oy,oz) or none"),
    (dict(ox=np.ones((2, 2, 2)), oz=np.ones((2, 2, 2))), "pass all three openness arrays (ox,oy,oz) or none"),
    (dict(u=np.ones((2, 2, 3))), "u must be (Nz,Ny,Nx) matching the SDF"),
    (dict(u=np.ones((2, 2, 3)), w=np.ones((2, 2))), "w must be (Nz,Ny,Nx) matching the SDF"),
    (dict(u=np.ones((2, 2, 3)), p=np.ones(8)), "p must be (Nz,Ny,Nx) matching the SDF"),
    (dict(ox=np.ones((2, 2, 2)), oy=np.ones((1, 2, 2)), oz=np.ones((2, 2, 1)), p=np.ones(3)),
     "oz must be (Nz,Ny,Nx) matching the SDF"),
    (dict(ox=np.ones((2, 1, 2)), oy=np.ones((2, 2, 2)), oz=np.ones((2, 2, 2)), v=np.ones(3)),
     "ox must be (Nz,Ny,Nx) matching the SDF"),
    (dict(grad_p_zyx=[1.0]), "grad_p_zyx must have three values (z, y, x)"),
    (dict(spacing=[1, 1, 0]), "spacing_zyx values must be positive and finite"),
])
def test_argument_checks_in_order(kw, message):
    sdf = np.ones((2, 2, 2), np.float32)
    args = dict(u=np.ones(sdf.shape), v=np.ones(sdf.shape), w=np.ones(sdf.shape), p=np.ones(sdf.shape))
    for k in list(kw):
        if k in args:
            args[k] = kw.pop(k)
    with pytest.raises(RuntimeError) as err:
        _vesk.extract_network_flow(sdf, [0, 0, 0], kw.pop("spacing", [1, 1, 1]), args["u"], args["v"], args["w"],
                                   args["p"], **kw)
    assert str(err.value) == message


@pytest.mark.parametrize("velocity, spacing, openness", [
    (1e308, [10, 10, 10], None),       # the face flux itself overflows
    (1e300, [1e5, 1e5, 1], None),      # through the face area
    (1e307, [1, 1, 1], None),          # each face's flux fits, their sums may not
    (0.0, [1, 1, 1], 1e308),           # the open area times the centre offsets
    (1.0, [1, 1, 1], 1e306),           # the same, summed over the faces
])
def test_flux_sums_beyond_double_are_refused(velocity, spacing, openness):
    sdf = ROW.copy()
    kw = {} if openness is None else dict(ox=np.full(sdf.shape, openness), oy=np.ones(sdf.shape),
                                           oz=np.ones(sdf.shape))
    with pytest.raises(RuntimeError, match=r"^the flow fields and spacing give flux sums beyond the range of double$"):
        flow(sdf, np.full(sdf.shape, velocity), spacing=spacing, **kw)


def test_large_finite_fields_give_finite_results():
    # a thousandth of the way to the double range: no refusal, and nothing overflows
    sdf = smooth_volume((10, 11, 12), seed=3)
    big = np.full(sdf.shape, 1e300)
    r = _vesk.extract_network_flow(sdf, [0, 0, 0], [1, 1, 1], big, big, big, np.zeros(sdf.shape))
    assert len(r["throats"]) > 0
    for k in KEYS[1:3] + KEYS[4:]:
        assert np.isfinite(r[k]).all(), k


def test_non_cubic_transposed_field_is_rejected():
    sdf = np.ones((2, 3, 4), np.float32)
    good = np.ones(sdf.shape)
    with pytest.raises(RuntimeError, match=r"^u must be \(Nz,Ny,Nx\) matching the SDF$"):
        _vesk.extract_network_flow(sdf, [0, 0, 0], [1, 1, 1], np.ones((4, 3, 2)), good, good, good)


# --- against the face-by-face rendering -----------------------------------------------------------

def compare(sdf, origin, spacing, fields, grad=(0, 0, 0), openness=None):
    kw = {} if openness is None else dict(ox=openness[0], oy=openness[1], oz=openness[2])
    got = _vesk.extract_network_flow(sdf, origin, spacing, *fields, grad_p_zyx=list(grad), **kw)
    ref = reference.network_flow(sdf, origin, spacing, *fields, grad_zyx=grad, **kw)
    assert [(p.x, p.y, p.z, p.radius) for p in got["pores"]] == [(*c, r) for c, r in ref["pores"]]
    np.testing.assert_array_equal(got["throats"], ref["throats"])
    for k in ["pore_pressure", "pore_residual", "throat_flow", "throat_area", "throat_dp"]:
        np.testing.assert_allclose(got[k], ref[k], rtol=1e-9, atol=1e-9, err_msg=k)
    return ref


@pytest.mark.parametrize("seed", range(4))
def test_matches_face_by_face_rendering(seed):
    rng = np.random.default_rng(seed)
    sdf = smooth_volume((7, 8, 9), seed=40 + seed, sigma=1.3, offset=0.8)
    fields = [rng.standard_normal(sdf.shape) for _ in range(4)]
    openness = [rng.choice([0.0, 0.3, 1.0], size=sdf.shape, p=[0.1, 0.2, 0.7]) for _ in range(3)]
    ref = compare(sdf, [0.5, -1, 2], [0.9, 1.1, 1.3], fields, grad=rng.standard_normal(3),
                  openness=openness if seed % 2 else None)
    assert ref["n_film"] > 0  # solid-side faces take part in these volumes


def test_leftover_film_patches_are_exercised():
    # many small pores in a mostly solid volume: film faces that reach no core face
    found = 0
    for seed in range(6):
        sdf = smooth_volume((8, 8, 8), seed=60 + seed, sigma=1.0, offset=-2.5)
        if _vesk.segment_volume(sdf, [1, 1, 1]).max() < 2:
            continue
        rng = np.random.default_rng(seed)
        ref = compare(sdf, [0, 0, 0], [1, 1, 1], [rng.standard_normal(sdf.shape) for _ in range(4)])
        found += ref["n_leftover"]
    assert found > 0


@pytest.mark.parametrize("shape, seed, offset", [
    ((16, 18, 20), 44, 0.8),   # mostly pore space: large core patches
    ((20, 20, 20), 45, 0.8),
    ((18, 20, 16), 46, -0.5),  # more solid: film components along several core patches
])
def test_interior_faces_match_face_by_face_rendering(shape, seed, offset):
    # most faces here belong to voxels away from the grid faces, which group their faces
    # through the later neighbours only
    rng = np.random.default_rng(seed)
    sdf = smooth_volume(shape, seed=seed, sigma=1.3, offset=offset)
    ref = compare(sdf, [0.5, -1, 2], [0.9, 1.1, 1.3], [rng.standard_normal(shape) for _ in range(4)],
                  grad=rng.standard_normal(3))
    assert ref["n_film"] > 0 and ref["n_leftover"] > 0 and len(ref["throats"]) > 100


def curl_field(shape, spacing_zyx, seed):
    """Discretely divergence-free MAC field: forward-difference curl of a random vector potential."""
    rng = np.random.default_rng(seed)
    ax, ay, az = (rng.standard_normal(shape) for _ in range(3))
    sz, sy, sx = spacing_zyx

    def d(f, axis, h):  # forward difference along a numpy axis (0=z, 1=y, 2=x), periodic
        return (np.roll(f, -1, axis=axis) - f) / h

    u = d(az, 1, sy) - d(ay, 0, sz)
    v = d(ax, 0, sz) - d(az, 2, sx)
    w = d(ay, 2, sx) - d(ax, 1, sy)
    return u, v, w


@pytest.mark.parametrize("seed", range(3))
def test_divergence_free_field_conserves_flux(seed):
    shape, spacing = (12, 11, 10), [0.8, 1.0, 1.2]
    sdf = smooth_volume(shape, seed=70 + seed, offset=1.0)
    u, v, w = curl_field(shape, spacing, seed)
    r = _vesk.extract_network_flow(sdf, [0, 0, 0], spacing, u, v, w, np.zeros(shape))
    scale = np.abs(u).max() * 1.2
    np.testing.assert_allclose(r["pore_residual"], 0.0, atol=1e-10 * scale * sdf.size)
    # residual = signed throat flows + flux into non-pore flow regions
    seg_flow = flow_labels(sdf)
    N = len(r["pores"])
    outflow = np.zeros(N)
    areas = [spacing[0] * spacing[1], spacing[0] * spacing[2], spacing[1] * spacing[2]]  # z, y, x faces
    for axis, vel, area in ((2, u, areas[2]), (1, v, areas[1]), (0, w, areas[0])):
        nb = np.roll(seg_flow, -1, axis=axis)
        J = np.roll(vel, -1, axis=axis) * area     # flux from c to its +axis neighbour
        m = (seg_flow > 0) & (nb <= 0)
        np.add.at(outflow, seg_flow[m] - 1, J[m])
        m = (seg_flow <= 0) & (nb > 0)
        np.add.at(outflow, nb[m] - 1, -J[m])
    throat_sum = np.zeros(N)
    np.add.at(throat_sum, r["throats"][:, 0] - 1, r["throat_flow"])
    np.add.at(throat_sum, r["throats"][:, 1] - 1, -r["throat_flow"])
    np.testing.assert_allclose(throat_sum + outflow, r["pore_residual"], atol=1e-9)


def flow_labels(sdf):
    seg = _vesk.segment_volume(sdf, [1, 1, 1]).ravel()
    return seg[reference.walk_ends(sdf, ascend_all=True)].reshape(sdf.shape)


def test_basins_of_cut_walks_get_their_highest_voxel_as_peak():
    # a monotone row longer than the 512-move walk limit: most basins hold no walk end of their own
    n = 1100
    sdf = (np.arange(n, dtype=np.float32) + 1).reshape(1, 1, n)
    r = flow(sdf, np.zeros(sdf.shape))
    seg = _vesk.segment_volume(sdf, [1, 1, 1])[0, 0]
    assert len(r["pores"]) == seg.max()
    for k, pore in enumerate(r["pores"]):
        basin = np.flatnonzero(seg == k + 1)
        top = basin[np.argmax(sdf[0, 0, basin])]
        assert pore.radius == sdf[0, 0, top]
        assert abs(pore.x - top) <= 1.0


def ramp_rows(solid_len, pore_len):
    """Two pore ramps in rows 0 and 2 of a (1, 4, n) volume, separated by deep solid rows.

    Row 0 climbs through solid_len solid voxels into pore_len pore voxels that keep climbing,
    so walks from its solid part pass solid_len moves in the solid and then follow a pore
    walk of up to pore_len moves; row 2 climbs the other way. Both ends sit next to lower
    solid, so the periodic wrap adds no shortcut.
    """
    n = solid_len + pore_len + 2
    sdf = np.full((1, 4, n), -5000.0, np.float32)
    sdf[0, 0, :solid_len] = np.arange(-solid_len, 0)
    sdf[0, 0, solid_len:solid_len + pore_len] = np.arange(1, pore_len + 1)
    sdf[0, 2, solid_len:solid_len + pore_len] = np.arange(pore_len, 0, -1) + 0.5
    return sdf


@pytest.mark.parametrize("solid_len, pore_len", [
    (20, 30),     # short walks
    (300, 400),   # solid part and pore walk together longer than the 512-move limit
    (100, 600),   # pore walks cut at the limit
])
def test_long_walks_through_solid_match_face_by_face_rendering(solid_len, pore_len):
    sdf = ramp_rows(solid_len, pore_len)
    rng = np.random.default_rng(solid_len)
    ref = compare(sdf, [0, 0, 0], [1, 1, 1], [rng.standard_normal(sdf.shape) for _ in range(4)])
    assert len(ref["throats"]) > 0
    ends = reference.walk_ends(sdf, ascend_all=True).reshape(sdf.shape)[0, 0]
    # the walk from the row's first voxel is cut short of the pore walk's end exactly when it is too long
    assert (ends[0] != ends[solid_len]) == (solid_len + pore_len > 512)
