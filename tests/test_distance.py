"""The core's distance transform against SciPy's exact one; the network SDF and its box form; extraction
from the core's SDF equal to extraction from the reference SDF."""
import os

import numpy as np
import pytest

import _vesk
import reference
from conftest import run_python

BEREA = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data", "berea_200.npz")
rng = np.random.default_rng(12)

IMAGES = {
    "random": rng.random((20, 17, 23)) < 0.55,
    "dense pore": rng.random((12, 14, 10)) < 0.93,
    "single solid voxel": np.pad(np.zeros((1, 1, 1), bool), 6, constant_values=True),
    "single pore voxel": np.pad(np.ones((1, 1, 1), bool), 5, constant_values=False),
    "extent-1 z": rng.random((1, 30, 31)) < 0.5,
    "extent-1 y and x": rng.random((25, 1, 1)) < 0.5,
    "slab": np.repeat(rng.random((1, 9, 8)) < 0.4, 7, axis=0),
}


def _wide_pores():
    # balls of radius 3 to 15 in solid (one across the wrap): runs between features of every length,
    # short and long, and long stretches of solid
    z, y, x = np.ogrid[:36, :40, :44]
    pore = np.zeros((36, 40, 44), bool)
    for (cz, cy, cx), r in [((18, 20, 22), 15), ((4, 5, 6), 6), ((30, 34, 40), 3), ((0, 20, 43), 9)]:
        pore |= (z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2 <= r * r
    return pore


IMAGES["wide pores"] = _wide_pores()
# exact arithmetic (squared distances are sums of integers times one square) and not
SPACINGS = [((1.0, 1.0, 1.0), True), ((2.0, 1.0, 1.0), True), ((1.0, 1.3, 0.7), False), ((0.5, 2.0, 1.7), False)]


@pytest.mark.parametrize("name", IMAGES)
@pytest.mark.parametrize("spacing, exact", SPACINGS)
@pytest.mark.parametrize("periodic", [(False, False, False), (True, True, True), (False, True, False)])
def test_signed_distance_equals_scipy(name, spacing, exact, periodic):
    pore = IMAGES[name]
    ours = _vesk.signed_distance(pore, list(spacing), list(periodic))
    ref = reference.signed_distance(pore, spacing, periodic)
    assert ours.dtype == np.float32 and ours.shape == pore.shape
    if exact:
        np.testing.assert_array_equal(ours, ref)
    else:
        np.testing.assert_allclose(ours, ref, rtol=3e-7, atol=0)


@pytest.mark.parametrize("image, inside", [(np.ones((4, 5, 6), bool), np.inf), (np.zeros((4, 5, 6), bool), -np.inf)])
def test_one_phase_only_is_infinite(image, inside):
    assert (_vesk.signed_distance(image, [1, 1, 1]) == inside).all()


@pytest.mark.parametrize("name", ["random", "dense pore", "extent-1 z", "slab", "wide pores"])
@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (1.0, 2.0, 1.0), (1.0, 1.3, 0.7)])
@pytest.mark.parametrize("periodic", [False, True])
def test_network_sdf_equals_its_plain_rendering(name, spacing, periodic):
    pore = IMAGES[name]
    flags = [periodic] * 3
    ours = _vesk.network_sdf(pore, list(spacing), flags)
    ref = reference.network_sdf(pore, spacing, flags)
    np.testing.assert_allclose(ours, ref, rtol=3e-7, atol=0)
    assert ((ours > 0) == pore).all()
    padded = _vesk.network_sdf(pore, list(spacing), flags, pad=True)
    assert padded.shape == tuple(n + 1 for n in pore.shape)
    np.testing.assert_array_equal(padded[:-1, :-1, :-1], ours)
    step = np.float32(min(spacing))
    for layer in (padded[-1], padded[:, -1], padded[:, :, -1]):
        assert (layer == -step).all()


def test_extraction_from_the_core_sdf_equals_the_reference():
    """Pores, labels and the record are those of the reference SDF (cut, periodic, anisotropic)."""
    pore = np.asarray(reference_packing())
    for spacing, periodic in (((1, 1, 1), False), ((1, 1, 1), True), ((2, 1, 1), False)):
        flags = [periodic] * 3
        ours = _vesk.network_sdf(pore, list(spacing), flags, pad=not periodic)
        ref = reference.network_sdf(pore, spacing, flags)
        if not periodic:
            ref = np.pad(ref, [(0, 1)] * 3, constant_values=np.float32(-min(spacing)))
        a = _vesk.extract_network(ours, [0, 0, 0], list(spacing))
        b = _vesk.extract_network(ref, [0, 0, 0], list(spacing))
        for key in ("labels", "pore_centre", "pore_radius", "throat_conns", "throat_area", "throat_radius"):
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)


def _berea():
    if not os.path.exists(BEREA):
        pytest.skip("the shared Berea sample is not here")
    return np.load(BEREA)["im"]


@pytest.mark.parametrize("name, spacing, periodic", [
    ("packing", (1, 1, 1), False), ("packing", (1, 1, 1), True), ("packing", (2, 1, 1), False),
    ("random", (1.0, 1.3, 0.7), False), ("random", (1.0, 1.3, 0.7), True), ("extent-1 z", (1, 1, 1), False),
    ("berea", (1, 1, 1), False), ("berea", (1, 1, 1), True),
])
def test_image_entry_equals_the_extraction_of_the_reference_sdf(name, spacing, periodic):
    """The image entry makes its SDF inside the extraction: the SDF is the reference's (to the last bit where
    the spacing's squares are exact, to float32 rounding otherwise) and the record is the extraction of
    that SDF, field for field."""
    pore = {"packing": reference_packing, "berea": _berea}.get(name, lambda: IMAGES[name])()
    got = _vesk.extract_network_image(pore, list(spacing), periodic)
    sdf = got.pop("sdf")
    if name == "berea" and periodic:
        # the plain rendering transforms the 3x3x3 tiling (minutes at 200^3): the core's transform stands in,
        # checked against it on the small images
        ref_sdf = _vesk.network_sdf(pore, list(spacing), [True] * 3)
    else:
        ref_sdf = reference.network_sdf(pore, spacing, [periodic] * 3)
    if not periodic:
        ref_sdf = np.pad(ref_sdf, [(0, 1)] * 3, constant_values=np.float32(-min(spacing)))
    if all(float(h).is_integer() for h in spacing):
        np.testing.assert_array_equal(sdf, ref_sdf)
    else:
        np.testing.assert_allclose(sdf, ref_sdf, rtol=3e-7, atol=0)
    assert set(got.pop("seconds")) == {"sdf", "extract"}
    ref = _vesk.extract_network(sdf.copy(), [0, 0, 0], list(spacing))
    assert set(got) == set(ref)
    for key in ref:
        np.testing.assert_array_equal(got[key], ref[key], err_msg=key)


@pytest.mark.parametrize("image, error, match", [
    (np.ones((4, 5, 6), bool), ValueError, "both phases"),
    (np.zeros((4, 5, 6), np.uint8), ValueError, "both phases"),
    (np.zeros((0, 5, 6), bool), ValueError, "both phases"),
    (np.full((3, 3, 3), 2, np.uint8), RuntimeError, "only 0"),
    (np.zeros((3, 3), bool), RuntimeError, "3-D"),
])
def test_image_entry_errors(image, error, match):
    with pytest.raises(error, match=match):
        _vesk.extract_network_image(image, [1, 1, 1], False)
    with pytest.raises(RuntimeError, match="spacing"):
        _vesk.extract_network_image(IMAGES["random"], [1, 0, 1], False)
    # distances beyond float32: refused, as the same SDF handed to extract_network is
    with pytest.raises(ValueError, match="spacing_zyx is too large"):
        _vesk.extract_network_image(IMAGES["random"], [1e20] * 3, False)


def reference_packing():
    g = np.indices((28, 28, 28)).astype(np.float32)
    im = np.ones((28, 28, 28), bool)
    for c in np.random.default_rng(4).uniform(0, 28, (30, 3)):
        d = np.abs(g - c[:, None, None, None])
        d = np.minimum(d, 28 - d)
        im &= np.sqrt((d ** 2).sum(0)) > 4.2
    return im


def test_berea_network_sdf_equals_the_reference():
    pore = _berea()
    np.testing.assert_array_equal(_vesk.network_sdf(pore, [1, 1, 1], [False] * 3),
                                  reference.network_sdf(pore, (1, 1, 1)))


@pytest.mark.parametrize("halo", [1, 3, 6])
def test_box_form_reads_the_core_and_says_when_it_settled(halo):
    pore = IMAGES["random"]
    box = pore[2:18, 1:15, 3:20]
    offset, shape = (halo, halo, halo), (16 - 2 * halo, 14 - 2 * halo, 17 - 2 * halo)
    part, settled = _vesk.box_network_sdf(box, [1, 1, 1], list(offset), list(shape), float(halo))
    whole = _vesk.network_sdf(box, [1, 1, 1], [False] * 3)
    core = tuple(slice(o, o + s) for o, s in zip(offset, shape))
    np.testing.assert_array_equal(part, whole[core])
    assert settled == bool((whole[core] <= halo).all())
    with pytest.raises(RuntimeError, match="inside the box"):
        _vesk.box_network_sdf(box, [1, 1, 1], [0, 0, 0], [17, 1, 1], 1.0)


@pytest.mark.parametrize("image, match", [
    (np.full((3, 3, 3), 2, np.uint8), "only 0"),
    (np.zeros((3, 3), bool), "3-D"),
    (np.zeros((3, 3, 3), np.float32), "boolean or integer"),
])
def test_image_errors(image, match):
    with pytest.raises(RuntimeError, match=match):
        _vesk.signed_distance(image, [1, 1, 1])


def test_integer_and_strided_images_are_read_as_bool():
    pore = IMAGES["random"]
    ref = _vesk.signed_distance(pore, [1, 1, 1])
    for image in (pore.astype(np.int64), pore.astype(np.uint8), np.asfortranarray(pore)):
        np.testing.assert_array_equal(_vesk.signed_distance(image, [1, 1, 1]), ref)


def test_one_and_two_workers_agree():
    code = """
    import hashlib, numpy as np, _vesk
    im = np.random.default_rng(3).random((40, 37, 45)) < 0.7
    h = hashlib.sha256()
    for sp in ([1, 1, 1], [1.0, 1.3, 0.7]):
        for per in ([False] * 3, [True] * 3):
            h.update(_vesk.signed_distance(im, sp, per).tobytes())
            h.update(_vesk.network_sdf(im, sp, per, True).tobytes())
            rec = _vesk.extract_network_image(im, sp, per[0])
            rec.pop("seconds")
            for k in sorted(rec):
                h.update(np.ascontiguousarray(rec[k]).tobytes())
    print(h.hexdigest())
    """
    assert run_python(code, threads=1) == run_python(code, threads=2)
