"""The network record: one pore per basin, throat geometry, contacts and region sizes in one call."""
import numpy as np
import pytest

import _vesk
import reference
from conftest import run_python, smooth_volume, sphere_packing_sdf

FIELDS = ["pore_centre", "pore_radius", "pore_peak", "pore_voxels", "grain_voxels", "contacts", "throat_conns",
          "throat_faces", "throat_area", "throat_radius", "throat_centre", "throat_face", "throat_normal_area",
          "throat_wetted_units", "pore_wall_units", "throat_axis_faces", "throat_oriented"]
DTYPES = {"labels": np.int32, "pore_centre": np.float64, "pore_radius": np.float32, "pore_peak": np.int64,
          "pore_voxels": np.int64, "grain_voxels": np.int64, "contacts": np.int32, "throat_conns": np.int32,
          "throat_faces": np.int64, "throat_area": np.float64, "throat_radius": np.float32,
          "throat_centre": np.float64, "throat_face": np.int64, "throat_normal_area": np.float64,
          "throat_wetted_units": np.int64, "pore_wall_units": np.int64, "throat_axis_faces": np.int64,
          "throat_oriented": np.int64}


def _bumps_along_x(shape, centres):
    """Two ridges along x (peaks at the given x), the valleys between them crossing the x wrap."""
    nx = shape[2]
    x = np.arange(nx, dtype=np.float64)
    d = np.min([np.minimum(np.abs(x - c), nx - np.abs(x - c)) for c in centres], axis=0)
    prof = 4.0 - d
    prof[(x > centres[0]) & (x < centres[1])] -= 0.5  # the saddle across the wrap is the higher one
    return np.broadcast_to(prof, shape).astype(np.float32).copy()


def _wrap_case(axis):
    vol = _bumps_along_x((3, 4, 10), (2, 7))  # valleys at x = 4.5 and 9.5 (across the wrap)
    vol = vol + 0.01 * np.arange(vol.size, dtype=np.float32).reshape(vol.shape) / vol.size  # no plateaus
    return np.ascontiguousarray(np.moveaxis(vol, 2, axis))


def _tie_case():
    # one row repeated along z and y: every interface face of a level holds the same saddle value
    row = np.array([1, 3, 5, 3, 2, 3, 6, 3], np.float32)
    return np.ascontiguousarray(np.broadcast_to(row, (3, 2, 8)))


CASES = {
    "random": (smooth_volume((7, 8, 9), seed=3, offset=1.0), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)),
    "anisotropic": (smooth_volume((6, 7, 8), seed=5, offset=1.0), (0.5, -1.0, 2.0), (1.0, 2.0, 0.5)),
    "saddle ties": (_tie_case(), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)),
    "wrap x": (_wrap_case(2), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)),
    "wrap y": (_wrap_case(1), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)),
    "wrap z": (_wrap_case(0), (1.0, 2.0, 3.0), (2.0, 1.0, 1.0)),
    "extent 1": (smooth_volume((1, 9, 10), seed=7, offset=1.0), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)),
    "extent 2": (smooth_volume((2, 7, 2), seed=8, offset=0.5), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)),
    "cut walks": ((np.arange(1100, dtype=np.float32) + 1).reshape(1, 1, 1100), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)),
    "solid grains": (sphere_packing_sdf((10, 10, 10), [(2, 2, 2), (7, 7, 6)], 3.2), (0.0, 0.0, 0.0),
                     (1.0, 1.0, 1.0)),
}


@pytest.mark.parametrize("name", list(CASES))
def test_every_field_matches_the_definitions(name):
    sdf, origin, spacing = CASES[name]
    rec = _vesk.extract_network(sdf, origin, spacing)
    for key, dtype in DTYPES.items():
        assert rec[key].dtype == dtype, key
    np.testing.assert_array_equal(rec["labels"], _vesk.segment_volume(sdf, spacing))
    ref = reference.network_record(sdf, origin, spacing, rec["labels"])
    for key in FIELDS:
        assert rec[key].shape == ref[key].shape, key
        if rec[key].dtype.kind == "f":
            np.testing.assert_allclose(rec[key], ref[key], rtol=1e-12, atol=0, err_msg=key)
        else:
            np.testing.assert_array_equal(rec[key], ref[key], err_msg=key)


def test_cases_exercise_what_they_claim():
    for axis, name in enumerate(["wrap x", "wrap y", "wrap z"]):
        sdf, origin, spacing = CASES[name]
        wrap = _vesk.extract_network(sdf, origin, spacing)
        n = sdf.shape[2 - axis]
        beyond = origin[2 - axis] + (n - 0.5) * spacing[2 - axis]
        assert wrap["throat_centre"][:, axis].tolist() == [beyond]  # the saddle face lies across the wrap
    ties = _vesk.extract_network(*CASES["saddle ties"])
    ref_faces = ties["throat_faces"]
    assert (ref_faces > 1).all()
    ramp = _vesk.extract_network(*CASES["cut walks"])
    assert len(ramp["pore_radius"]) > 500  # most basins come from cut walks
    grains = _vesk.extract_network(*CASES["solid grains"])
    assert len(grains["grain_voxels"]) > 0 and len(grains["contacts"]) > 0


@pytest.mark.parametrize("seed", [11, 12])
def test_equalities_with_the_other_entries(seed):
    sdf = smooth_volume((12, 13, 14), seed=seed, offset=0.8)
    origin, spacing = (0.25, 0.5, 0.75), (1.0, 1.5, 2.0)
    rec = _vesk.extract_network(sdf, origin, spacing)
    labels = _vesk.segment_volume(sdf, spacing)
    np.testing.assert_array_equal(rec["labels"], labels)
    both = np.concatenate([rec["contacts"], rec["throat_conns"]])
    np.testing.assert_array_equal(both, _vesk.extract_topology(labels))

    zeros = np.zeros(sdf.shape)
    flow_pores = _vesk.extract_network_flow(sdf, origin, spacing, zeros, zeros, zeros, zeros)["pores"]
    np.testing.assert_array_equal(rec["pore_centre"], [(p.x, p.y, p.z) for p in flow_pores])
    np.testing.assert_array_equal(rec["pore_radius"], [p.radius for p in flow_pores])

    # where a basin's peak is a strict maximum, its pore is the detected one
    detected = {(p.x, p.y, p.z, p.radius) for p in _vesk.extract_pores(sdf, origin, spacing)}
    strict = set(reference.peaks(sdf))
    matched = 0
    for k, peak in enumerate(rec["pore_peak"]):
        if int(peak) in strict:
            assert (*rec["pore_centre"][k], rec["pore_radius"][k]) in detected
            matched += 1
    assert matched == len(detected)
    assert rec["pore_voxels"].sum() == (labels > 0).sum()
    assert rec["grain_voxels"].sum() == (labels < 0).sum()


def test_same_record_with_one_and_two_workers():
    code = """
        import hashlib, numpy as np, _vesk, sys
        sys.path.insert(0, "tests")
        from conftest import smooth_volume
        h = hashlib.sha256()
        for seed in (1, 2):
            rec = _vesk.extract_network(smooth_volume((40, 41, 42), seed=seed, offset=0.5), [0, 0, 0], [1, 1, 1])
            for key in sorted(rec):
                h.update(key.encode()); h.update(np.ascontiguousarray(rec[key]).tobytes())
        print(h.hexdigest())
    """
    assert run_python(code, threads=1) == run_python(code, threads=2)


def _error(call, name):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        return type(e), str(e).splitlines()[0].replace(name, "<entry>")  # binding errors name the entry
    return None


BAD_INPUTS = [
    (np.zeros((4, 4), np.float32), [0, 0, 0], [1, 1, 1]),
    (np.full((3, 3, 3), np.nan, np.float32), [0, 0, 0], [1, 1, 1]),
    (np.ones((3, 3, 3), np.float32), [0, 0], [1, 1, 1]),
    (np.ones((3, 3, 3), np.float32), [0, 0, 0], [1, 0, 1]),
    (np.ones((3, 3, 3), np.float32), [0, np.inf, 0], [1, 1, 1]),
    (np.ones((2, 2, 2, 2), np.float32), [0, 0, 0], [1, 1, 1]),
    ("not an array", [0, 0, 0], [1, 1, 1]),
]


@pytest.mark.parametrize("args", BAD_INPUTS, ids=range(len(BAD_INPUTS)))
def test_intake_and_messages_as_the_fused_extraction(args):
    expected = _error(lambda: _vesk.extract_pore_network(*args), "extract_pore_network")
    assert expected is not None
    assert _error(lambda: _vesk.extract_network(*args), "extract_network") == expected


def test_empty_and_all_solid_grids():
    empty = _vesk.extract_network(np.zeros((0, 3, 4), np.float32), [0, 0, 0], [1, 1, 1])
    assert empty["labels"].shape == (0, 3, 4)
    assert all(empty[k].shape[0] == 0 for k in FIELDS)
    solid = _vesk.extract_network(np.full((5, 5, 5), -3, np.float32), [0, 0, 0], [1, 1, 1])
    assert solid["pore_radius"].shape == (0,) and solid["throat_conns"].shape == (0, 2)
    assert solid["grain_voxels"].tolist() == [125]


def test_signature_and_documentation():
    doc = _vesk.extract_network.__doc__
    assert doc.startswith("extract_network(sdf: ndarray[dtype=float32, order='C'], origin_zyx: "
                          "collections.abc.Sequence[float], spacing_zyx: collections.abc.Sequence[float]) -> dict")
    for key in DTYPES:
        assert key in doc
    assert "flow" in _vesk.extract_network_with_flow.__doc__


def test_record_with_flow_is_both_records():
    sdf = smooth_volume((9, 10, 11), seed=21, offset=0.8)
    rng = np.random.default_rng(0)
    u, v, w, p = (rng.standard_normal(sdf.shape) for _ in range(4))
    args = (sdf, [0, 0, 0], [1, 1, 1])
    both = _vesk.extract_network_with_flow(*args, u, v, w, p, grad_p_zyx=[0.1, 0.2, 0.3])
    rec = _vesk.extract_network(*args)
    flow = _vesk.extract_network_flow(*args, u, v, w, p, grad_p_zyx=[0.1, 0.2, 0.3])
    assert set(both) == set(rec) | {"flow"}
    for key in rec:
        np.testing.assert_array_equal(both[key], rec[key], err_msg=key)
    for key in flow:
        if key == "pores":
            assert [repr(q) for q in both["flow"][key]] == [repr(q) for q in flow[key]]
        else:
            np.testing.assert_array_equal(both["flow"][key], flow[key], err_msg=key)


IMAGE_CASES = {
    "small pores": (sphere_packing_sdf((14, 15, 16), np.random.default_rng(33).uniform(0, 14, (40, 3)), 2.8),
                    (0.5, 0.0, -1.0), (1.0, 1.25, 0.75)),
    "pores near half a box": (sphere_packing_sdf((14, 15, 16), np.random.default_rng(32).uniform(0, 14, (40, 3)),
                                                 2.8), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)),
    "pores meeting their own image": (smooth_volume((10, 11, 12), seed=34, offset=3.0), (0.0, 0.0, 0.0),
                                      (1.0, 1.0, 1.0)),
    "one cell of a cubic lattice": (sphere_packing_sdf((12, 12, 12), [(0, 0, 0)], 5.0), (0.0, 0.0, 0.0),
                                    (1.0, 1.0, 1.0)),
}


@pytest.mark.parametrize("name", list(IMAGE_CASES))
def test_throat_images_match_the_rule(name):
    sdf, origin, spacing = IMAGE_CASES[name]
    rec = _vesk.extract_network(sdf, origin, spacing)
    images = _vesk.extract_throat_images(sdf, rec["labels"], rec["pore_peak"], rec["pore_centre"], origin, spacing)
    ref, wraps = reference.throat_images(sdf, origin, spacing, rec["labels"], rec["pore_peak"], rec["pore_centre"])
    assert images["pore_wraps"].tolist() == wraps
    got = {(a, b, *s): (f, r, face) for (a, b), s, f, r, face in zip(
        images["throat_conns"].tolist(), images["throat_shift"].tolist(), images["throat_faces"].tolist(),
        images["throat_radius"].tolist(), images["throat_face"].tolist())}
    assert got == {k: (f, float(r), face) for k, (f, r, face) in ref.items()}
    assert list(got) == sorted(got)  # by pair, then by class
    # pooled over classes (own images left out), the rows are the record's pairs
    pooled = {}
    for (a, b, *_), (f, r, face) in got.items():
        if a == b:
            continue
        n, best, bface = pooled.get((a, b), (0, -1.0, None))
        if r > best or (r == best and face < bface):
            best, bface = r, face
        pooled[(a, b)] = (n + f, best, bface)
    assert pooled == {(a, b): (f, float(r), face) for (a, b), f, r, face in zip(
        rec["throat_conns"].tolist(), rec["throat_faces"].tolist(), rec["throat_radius"].tolist(),
        rec["throat_face"].tolist())}


def test_throat_image_cases_exercise_what_they_claim():
    shifts = {}
    for name, (sdf, origin, spacing) in IMAGE_CASES.items():
        rec = _vesk.extract_network(sdf, origin, spacing)
        shifts[name] = _vesk.extract_throat_images(sdf, rec["labels"], rec["pore_peak"], rec["pore_centre"], origin,
                                                   spacing)
    assert shifts["small pores"]["throat_shift"].any() and not shifts["small pores"]["pore_wraps"].any()
    assert shifts["pores meeting their own image"]["pore_wraps"].any()
    lattice = shifts["one cell of a cubic lattice"]
    assert lattice["throat_conns"].tolist() == [[1, 1]] * 3 and lattice["pore_wraps"].tolist() == [7]


IMAGE_ERRORS = [
    (dict(pore_peak=np.zeros(0, np.int64)), "pore_peak must hold one voxel per label"),
    (dict(pore_peak=np.zeros((1, 1), np.int64)), "pore_peak must be (N,)"),
    (dict(pore_centre=np.zeros((1, 2))), "pore_centre must be (N, 3)"),
    (dict(pore_centre=np.full((1, 3), np.nan)), "pore_centre values must be finite"),
]


@pytest.mark.parametrize("kw, message", IMAGE_ERRORS)
def test_throat_image_arguments(kw, message):
    sdf = sphere_packing_sdf((8, 8, 8), [(4, 4, 4)], 2.5)  # one pore around the sphere
    rec = _vesk.extract_network(sdf, [0, 0, 0], [1, 1, 1])
    args = dict(pore_peak=rec["pore_peak"], pore_centre=rec["pore_centre"])
    args.update(kw)
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        _vesk.extract_throat_images(sdf, rec["labels"], args["pore_peak"], args["pore_centre"], [0, 0, 0],
                                    [1, 1, 1])
    wrong = rec["pore_peak"].copy()
    wrong[0] = int(np.flatnonzero(rec["labels"].ravel() != 1)[0])
    with pytest.raises(RuntimeError, match="must be a voxel of label"):
        _vesk.extract_throat_images(sdf, rec["labels"], wrong, rec["pore_centre"], [0, 0, 0], [1, 1, 1])
