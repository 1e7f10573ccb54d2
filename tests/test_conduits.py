"""Throat cross-sections, pore walls and conduit conductances: ducts by hand, the Stokes solver, exports."""
import json

import numpy as np
import pytest

import _vesk
import vesk
from conftest import run_python

SQRT3 = np.sqrt(3.0)


def duct_section(kind, size, spacing_yx, box):
    """Pore mask (ny, nx) of a duct's cross-section centred in the box, and its area and perimeter by hand.

    ``size``: the radius of the circle, the inradius of the equilateral triangle, half the side of the
    square, half the width of the slit (which spans the box in y: walls only along x), in length units.
    """
    hy, hx = spacing_yx
    ny, nx = box
    y, x = np.meshgrid((np.arange(ny) + 0.5 - ny / 2) * hy, (np.arange(nx) + 0.5 - nx / 2) * hx, indexing="ij")
    if kind == "circle":
        return x * x + y * y <= size * size, np.pi * size ** 2, 2 * np.pi * size
    if kind == "square":
        return (np.abs(x) <= size) & (np.abs(y) <= size), 4 * size ** 2, 8 * size
    if kind == "triangle":
        mask = np.ones_like(x, bool)
        for angle in (90, 210, 330):
            t = np.radians(angle)
            mask &= x * np.cos(t) + y * np.sin(t) <= size
        return mask, 3 * SQRT3 * size ** 2, 6 * SQRT3 * size
    if kind == "slit":
        return np.broadcast_to(np.abs(x) <= size, x.shape), 2 * size * ny * hy, 2 * ny * hy
    raise ValueError(kind)


def duct_record(mask, spacing_zyx, roll):
    """The record of a periodic duct along z cut into three pores of three slices each (labels 1, 2, 3).

    ``roll`` moves the section across the periodic faces in x and y (its patch then straddles the wrap).
    """
    mask = np.roll(mask, roll, axis=(0, 1))
    image = np.broadcast_to(mask, (9,) + mask.shape).copy()
    sdf = vesk.sdf_from_image(image, spacing_zyx=spacing_zyx, periodic=True)
    labels = np.where(image, np.repeat([1, 2, 3], 3)[:, None, None], 0).astype(np.int32)
    return _vesk.extract_network_from_labels(sdf, labels, [0, 0, 0], list(spacing_zyx)), mask


# (kind, size in voxels of the finer in-plane axis, spacing z y x, roll across the wrap, perimeter tolerance).
# The perimeter follows the smooth wall (steps weighted by the SDF's normal): within a few per cent on round
# walls; on a corner the normal turns over a voxel or two, which shortens the boundary by about 0.6 voxel
# per right angle (square), somewhat more per sharp one (triangle): the coarse sections carry that.
DUCTS = [
    ("circle", 6, (1.0, 1.0, 1.0), 0, 0.04),
    ("circle", 12, (1.0, 1.0, 1.0), 0, 0.03),
    ("circle", 12, (1.0, 0.5, 1.0), 0, 0.04),  # six voxels across along x
    ("circle", 12, (1.0, 1.0, 1.0), 17, 0.03),
    ("square", 6, (1.0, 1.0, 1.0), 0, 0.06),
    ("square", 12, (1.0, 1.0, 1.0), 0, 0.03),
    ("square", 12, (2.0, 0.5, 1.0), 9, 0.04),
    ("triangle", 6, (1.0, 1.0, 1.0), 0, 0.08),
    ("triangle", 12, (1.0, 1.0, 1.0), 0, 0.04),
    ("triangle", 12, (1.0, 1.0, 0.5), 13, 0.04),
    ("slit", 4, (1.0, 1.0, 1.0), 0, 1e-12),
    ("slit", 8, (1.0, 0.5, 1.0), 21, 1e-12),
]


@pytest.mark.parametrize("kind, size, spacing, roll, tolerance", DUCTS)
def test_cross_section_of_ducts(kind, size, spacing, roll, tolerance):
    h = min(spacing[1:])
    reach = 2.0 if kind == "triangle" else 1.0  # the triangle's corners lie at twice its inradius
    box = tuple(2 * int(np.ceil((reach * size * h / s) + 2)) for s in spacing[1:])  # even: centres off the axes
    mask, area, perimeter = duct_section(kind, size * h, spacing[1:], box)
    rec, rolled = duct_record(mask, spacing, roll)
    assert rec["throat_conns"].tolist() == [[1, 2], [1, 3], [2, 3]]
    face = spacing[1] * spacing[2]
    # the patch between pores 1 and 2 is the plane z = 3: its vector area points along +z (1 to 2)
    np.testing.assert_allclose(rec["throat_normal_area"][0], [0, 0, mask.sum() * face], rtol=1e-12)
    # pore 1 meets pore 3 across the z wrap: from 1 to 3 is -z
    np.testing.assert_allclose(rec["throat_normal_area"][1], [0, 0, -mask.sum() * face], rtol=1e-12)
    digital = mask.sum() * face
    coarse = size * h / max(spacing[1:])  # voxels across the size along the coarser axis
    assert digital == pytest.approx(area, rel=0.05 if coarse < 10 else 0.02)  # the digitised section
    p = rec["throat_perimeter"]
    np.testing.assert_allclose(p, perimeter, rtol=tolerance)
    g = vesk.network.shape_factor(digital, p[0])
    assert g == pytest.approx(digital / perimeter ** 2, rel=2.5 * tolerance + 1e-12)
    # each pore's wall: three slices of the duct's wall
    np.testing.assert_allclose(rec["pore_surface"], 3 * spacing[0] * perimeter, rtol=tolerance)
