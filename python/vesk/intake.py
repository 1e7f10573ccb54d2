"""One intake for the package: triples, the image-or-SDF decision and the spacing check."""
import math
import warnings

import os

import numpy as np


def triple(values, name, positive=False):
    """Three finite floats (z, y, x); ``positive`` also requires each to be > 0."""
    try:
        t = tuple(float(v) for v in values)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be three numbers (z, y, x)") from None
    if len(t) != 3:
        raise ValueError(f"{name} must be three numbers (z, y, x)")
    if not all(math.isfinite(v) for v in t):
        raise ValueError(f"{name} values must be finite")
    if positive and not all(v > 0 for v in t):
        raise ValueError(f"{name} must be three positive, finite numbers (z, y, x)")
    # The core computes in float32: values beyond its range (or below its resolution, for a
    # spacing) would turn into inf or 0 there.
    with np.errstate(over="ignore", under="ignore"):
        narrowed = np.asarray(t, np.float64).astype(np.float32)
    if not np.isfinite(narrowed).all() or (positive and not (narrowed > 0).all()):
        raise ValueError(f"{name} values must lie within the float32 range")
    return t


def check_spacing(spacing_zyx):
    return triple(spacing_zyx, "spacing_zyx", positive=True)


# the names a unit is written with, by the one vesk uses (the first of each row)
_UNIT_NAMES = {
    "m": ("m", "metre", "metres", "meter", "meters"),
    "cm": ("cm", "centimetre", "centimetres", "centimeter", "centimeters"),
    "mm": ("mm", "millimetre", "millimetres", "millimeter", "millimeters"),
    "um": ("um", "\u00b5m", "\u03bcm", "micron", "microns", "micrometre", "micrometres", "micrometer", "micrometers"),
    "nm": ("nm", "nanometre", "nanometres", "nanometer", "nanometers"),
}
_UNIT_OF = {name: unit for unit, names in _UNIT_NAMES.items() for name in names}
# units without a size in metres: lengths are reported in them, permeability not in mD
_UNITLESS = ("voxel", "unit")


def grid_of_spacing(spacing_zyx):
    """An image's grid: (scale, spacing in units of the smallest spacing). Distances are computed in units of
    the smallest spacing, so the network (its float32 ties included) does not depend on the unit the spacing
    is given in; lengths are scaled back at the end. Spacings so unequal that their ratio overflows float32
    are refused here (the core would see an infinite spacing)."""
    scale = min(spacing_zyx)
    grid = tuple(s / scale for s in spacing_zyx)
    if not max(grid) < float(np.finfo(np.float32).max):
        raise ValueError(f"spacing_zyx is too unequal for float32 distances: {max(spacing_zyx):.3g} against "
                         f"{scale:.3g}")
    return scale, grid


def canonical_unit(length_unit):
    """The unit vesk writes for a unit name ("microns", "µm" -> "um"); other names as given."""
    text = length_unit.strip()
    if text.lower() in ("voxel", "voxels"):
        return "voxel"
    return _UNIT_OF.get(text, _UNIT_OF.get(text.lower(), text))


def length_unit_of(length_unit, spacing_zyx):
    """The unit lengths are reported in: as given (known names written one way), else "voxel" for unit
    spacing and "unit" otherwise. A name that is neither a length vesk knows nor "voxel"/"unit" is kept with
    a warning: its permeabilities cannot be given in mD."""
    if length_unit is not None:
        if not isinstance(length_unit, str) or not length_unit.strip():
            raise ValueError("length_unit must be a non-empty string, e.g. 'um'")
        unit = canonical_unit(length_unit)
        if unit == "voxel" and not all(s == 1.0 for s in spacing_zyx):
            # lengths are reported in the spacing's unit: "voxel" would print 5.345 voxels for one voxel
            raise ValueError(f"length_unit 'voxel' needs unit spacing, got spacing_zyx {tuple(spacing_zyx)}: name "
                             "the spacing's unit (e.g. 'um'), or give lengths in voxels with spacing 1")
        if unit not in _UNIT_NAMES and unit not in _UNITLESS:
            warnings.warn(f"length unit {unit!r} is not one of {', '.join(_UNIT_NAMES)}: lengths are reported in it, "
                          "permeability not in mD", stacklevel=3)
        return unit
    return "voxel" if all(s == 1.0 for s in spacing_zyx) else "unit"


def classify(array):
    """("image", array) for a bool or integer image, ("sdf", float32 array) for a float SDF.

    A float array is a signed distance field and must be negative somewhere (in the solid); one that is
    not, such as a float image of 0 and 1, is refused with a hint instead of being taken for an SDF
    without solid.
    """
    if isinstance(array, (str, bytes, os.PathLike)):
        raise TypeError(f"the input is a file name ({os.fsdecode(array)!r}), not an array: read it first (numpy.load, "
                        "tifffile.imread, ...); the vesk command line reads files itself")
    array = np.asarray(array)
    if array.ndim != 3:
        raise ValueError(f"the input must be 3-D (Nz, Ny, Nx), got {array.ndim}-D")
    kind = array.dtype.kind
    if kind in "biu":
        return "image", array
    if kind != "f":
        raise ValueError(f"the input must be a bool or integer image or a float signed distance field, "
                         f"got dtype {array.dtype}")
    if array.size and not (array < 0).any():
        if ((array == 0) | (array == 1)).all():
            raise ValueError("a float array of 0 and 1 is taken as a signed distance field and this one has no "
                             "solid (no negative value): pass a segmented image as bool or integer, e.g. "
                             "image.astype(bool)")
        raise ValueError("a float array is taken as a signed distance field, which must be negative in the solid: "
                         "this one has no negative value (a segmented image, e.g. of 0 and 255, is passed as "
                         "integers or bool: image > 0)")
    return "sdf", np.ascontiguousarray(array, np.float32)


# Rocks and packings lie well below this; an image above it has most often its phases swapped.
HIGH_POROSITY = 0.5


def warn_high_porosity(porosity, stacklevel=3):
    """Warn when an image holds more pore than solid (the caller's caller is named as the source)."""
    if porosity > HIGH_POROSITY:
        warnings.warn(f"porosity {porosity:.2f}: more pore than solid. Is the pore phase stored as 0? Then pass "
                      "image == 0 (--pore-value 0 on the command line)", stacklevel=stacklevel)


def check_centres(centre, shape, spacing_zyx, sdf=None):
    """Pore centres come from the core in float32 (grid positions weighted by the squared SDF): when they are
    not finite, say which argument made them overflow instead of letting NaN reach the merge and the files."""
    if np.isfinite(np.asarray(centre)).all():
        return
    extent = max(float(n) * float(h) for n, h in zip(shape, spacing_zyx))
    if not extent < float(np.finfo(np.float32).max) / 4:
        raise ValueError(f"spacing_zyx is too large for this grid: positions up to {extent:.3g} overflow float32")
    top = f" (|sdf| up to {float(max(-sdf.min(), sdf.max())):.3g})" if sdf is not None and sdf.size else ""
    raise ValueError(f"sdf values are too large{top}: pore centres weigh their squares in float32, which "
                     "overflows above about 1e18")


# A distance field's gradient has magnitude 1 in the unit of its spacing. Measured as below, the exact
# distance of a voxel image gives a median of 0.8-0.9 (Berea 0.84, a sphere packing 0.85), a smooth level
# set about 1, smooth fields that are not distances 1-3; the band leaves room for those and still catches
# the mistake it is for: an SDF in voxels with a micrometre spacing (a median of about 1 / voxel size:
# caught from 2-2.5 um on), or in micrometres with a unit spacing (caught from about 5 um on).
SDF_SCALE_BAND = (0.5, 4.0)


def sdf_scale(sdf, spacing_zyx, planes=8):
    """Median gradient magnitude of an SDF in the unit of `spacing_zyx`, over pore voxels whose six
    neighbours are pore too (both exact and clamped network SDFs are distances there); None when fewer
    than 1000 such voxels are sampled. A few evenly spread z-planes keep it cheap."""
    nz, ny, nx = sdf.shape
    if min(sdf.shape) < 3:
        return None
    rows = np.unique(np.linspace(1, nz - 2, min(planes, nz - 2)).round().astype(int))
    hz, hy, hx = (float(h) for h in spacing_zyx)
    samples = []
    for z in rows:
        c = sdf[z, 1:-1, 1:-1].astype(np.float64)
        up, down = sdf[z + 1, 1:-1, 1:-1], sdf[z - 1, 1:-1, 1:-1]
        north, south = sdf[z, 2:, 1:-1], sdf[z, :-2, 1:-1]
        east, west = sdf[z, 1:-1, 2:], sdf[z, 1:-1, :-2]
        inside = (c > 0) & (up > 0) & (down > 0) & (north > 0) & (south > 0) & (east > 0) & (west > 0)
        # per axis the steeper one-sided difference: on a ridge of the distance (a pore's medial axis) the
        # central one averages two opposite slopes to nearly nothing
        c = c[inside]

        def slope(a, b, h):
            return np.maximum(np.abs(a[inside] - c), np.abs(c - b[inside])) / h

        gz, gy, gx = slope(up, down, hz), slope(north, south, hy), slope(east, west, hx)
        samples.append(np.sqrt(gz * gz + gy * gy + gx * gx))
    values = np.concatenate(samples) if samples else np.zeros(0)
    values = values[np.isfinite(values)]
    return float(np.median(values)) if values.size >= 1000 else None


def check_sdf_scale(sdf, spacing_zyx, trust_spacing=False):
    """Refuse a spacing that contradicts the SDF's own scale (its median gradient outside
    :data:`SDF_SCALE_BAND`)."""
    if trust_spacing:
        return
    g = sdf_scale(sdf, spacing_zyx)
    if g is None or SDF_SCALE_BAND[0] <= g <= SDF_SCALE_BAND[1]:
        return
    spacing = tuple(float(h) for h in spacing_zyx)
    likely = ("the SDF seems to be in voxels: give the spacing to the image, or multiply the SDF by it"
              if g < 1 else "the SDF seems to be in physical units already, with the spacing in voxels")
    raise ValueError(f"spacing_zyx {spacing} does not fit the signed distance field: its gradient is {g:.3g} per "
                     f"unit of the spacing where a distance field has 1 ({likely}); pass trust_spacing=True "
                     "(--trust-spacing) to use it anyway")


def check_drop_options(drop_isolated, min_pore_volume):
    """Normalise the pore-dropping options: (bool, float or None)."""
    if not isinstance(drop_isolated, (bool, np.bool_)):
        raise TypeError(f"drop_isolated must be True or False, got {drop_isolated!r}")
    if min_pore_volume is not None:
        try:
            # a number, not text that reads as one
            min_pore_volume = float("nan") if isinstance(min_pore_volume, (str, bytes)) else float(min_pore_volume)
        except (TypeError, ValueError):
            min_pore_volume = float("nan")
        if not (min_pore_volume >= 0 and np.isfinite(min_pore_volume)):
            raise ValueError("min_pore_volume must be a non-negative number or None")
    return bool(drop_isolated), min_pore_volume
