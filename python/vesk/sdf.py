"""Signed distance fields from segmented images."""
import numpy as np

from .intake import check_spacing


def pore_mask(image):
    """The pore phase of a segmented image (bool or 0/1, pore = 1) as a bool array, checked: 3-D, values 0
    and 1 only, both phases present."""
    image = np.asarray(image)
    if image.ndim != 3:
        raise ValueError(f"the image must be 3-D (Nz, Ny, Nx), got {image.ndim}-D")
    pore = pore_values(image)
    n_pore = int(np.count_nonzero(pore))
    if n_pore == 0 or n_pore == pore.size:
        raise ValueError("the image must contain both phases (pore = 1 and solid = 0)")
    return pore


def pore_values(image):
    """The pore phase of a segmented image or part of one (bool, or 0/1 of any number type) as bool; any other
    value is refused with what the image holds and how to pass it."""
    if image.dtype == bool:
        return image
    if not (np.issubdtype(image.dtype, np.integer) or np.issubdtype(image.dtype, np.floating)):
        raise ValueError(f"the image must be boolean or 0/1, got dtype {image.dtype}")
    if image.size and not (image.min() >= 0 and image.max() <= 1 and _integral(image)):
        raise ValueError(_values_hint(image))
    return image == 1


def _integral(image):
    return image.dtype.kind in "biu" or bool(np.all(image == np.round(image)))


def _values_hint(image):
    """What a refused image holds and how to pass it: the values found (from a sample when it is large) and
    the fix."""
    step = max(1, int(round((image.size / 2e6) ** (1 / 3))))
    values = np.unique(image[::step, ::step, ::step])
    shown = ", ".join(f"{v:g}" for v in values[:6].tolist()) + (", ..." if len(values) > 6 else "")
    if len(values) == 2:
        pore = values[1]
        return (f"the image must hold only 0 (solid) and 1 (pore), this one holds {shown}: pass image == {pore:g} (or "
                f"image > {values[0]:g}), --pore-value {pore:g} on the command line")
    return (f"the image must hold only 0 (solid) and 1 (pore), this one holds {len(values)}{'+' if step > 1 else ''} "
            f"values ({shown}): pass the pore phase as a mask, e.g. image == pore_label (--pore-value on the "
            "command line)")


def _periodic_flags(periodic):
    if isinstance(periodic, (bool, np.bool_)):
        return [bool(periodic)] * 3
    flags = [bool(v) for v in periodic]
    if len(flags) != 3:
        raise ValueError("periodic must be True, False or three booleans (z, y, x)")
    return flags


def sdf_from_image(image, spacing_zyx=(1.0, 1.0, 1.0), periodic=False):
    """Signed distance field (float32) of a segmented image: positive in the pore phase, negative in the solid.

    ``image`` is boolean or 0/1 with pore = True/1; distances are between voxel centres, in the units of
    ``spacing_zyx`` (anisotropic spacing is honoured). With ``periodic=True`` (or three flags, z-y-x) the
    distances are those of the image repeated periodically along those axes. Computed by the core's exact
    transform (separable lower envelopes; periodic axes on circular lines, nothing padded).
    """
    import _vesk

    spacing = check_spacing(spacing_zyx)
    pore = pore_mask(image)
    return _vesk.signed_distance(pore, list(spacing), _periodic_flags(periodic))


def _marker_depth():
    """Grain markers are solid voxels deeper than this many smallest spacings (the core's rule)."""
    import _vesk

    return float(_vesk.marker_depth)


def network_sdf(image, spacing_zyx=(1.0, 1.0, 1.0), periodic=False, pad=False):
    """The SDF as the extraction needs it, about twice as fast as :func:`sdf_from_image`.

    Exact in the pore space. In the solid the extraction only asks whether a voxel lies deeper than
    the marker depth (1.5 smallest spacings: a grain marker) and that it is negative, so solid voxels get
    twice that depth when no pore voxel lies within it and -1 spacing otherwise. Pores, labels and
    adjacency equal those of the exact SDF. ``pad=True`` adds the solid layer after the last voxel of each
    axis that a cut sample's extraction needs, in the same array.
    """
    import _vesk

    spacing = check_spacing(spacing_zyx)
    pore = pore_mask(image)
    return _vesk.network_sdf(pore, list(spacing), _periodic_flags(periodic), bool(pad))
