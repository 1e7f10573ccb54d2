"""Signed distance fields from segmented images."""
import math
import os

import numpy as np

from .intake import check_spacing


def _pore_mask(image):
    image = np.asarray(image)
    if image.ndim != 3:
        raise ValueError(f"the image must be 3-D (Nz, Ny, Nx), got {image.ndim}-D")
    if image.dtype == bool:
        pore = image
    else:
        if not (np.issubdtype(image.dtype, np.integer) or np.issubdtype(image.dtype, np.floating)):
            raise ValueError(f"the image must be boolean or 0/1, got dtype {image.dtype}")
        values = np.unique(image)
        if not set(values.tolist()) <= {0, 1}:
            raise ValueError("the image must hold only 0 (solid) and 1 (pore)")
        pore = image == 1
    n_pore = int(np.count_nonzero(pore))
    if n_pore == 0 or n_pore == pore.size:
        raise ValueError("the image must contain both phases (pore = 1 and solid = 0)")
    return pore


def _workers():
    """The core's worker count (its cgroup-aware policy), for the distance transform's threads."""
    import _vesk

    return int(_vesk.worker_count)


def _edt(mask, spacing):
    """Distance of every True voxel to the nearest False voxel, in physical units.

    Uses the multi-threaded ``edt`` package when it is installed, SciPy otherwise; both measure
    between voxel centres and ignore what lies beyond the array.
    """
    try:
        import edt
    except ImportError:
        from scipy.ndimage import distance_transform_edt

        return distance_transform_edt(mask, sampling=spacing)
    return edt.edt(np.ascontiguousarray(mask), anisotropy=spacing, black_border=False, order="C",
                   parallel=_workers())


def sdf_from_image(image, spacing_zyx=(1.0, 1.0, 1.0), periodic=False):
    """Signed distance field (float32) of a segmented image: positive in the pore phase, negative in the solid.

    ``image`` is boolean or 0/1 with pore = True/1; distances are between voxel centres, in the units of
    ``spacing_zyx`` (anisotropic spacing is honoured). With ``periodic=True`` the distances are those of the
    image repeated periodically in all three directions.
    """
    spacing = check_spacing(spacing_zyx)
    pore = _pore_mask(image)
    if not periodic:
        return (_edt(pore, spacing) - _edt(~pore, spacing)).astype(np.float32)
    # A periodic distance never exceeds the non-periodic one, so wrapping the image by the largest
    # non-periodic distance brings every nearest feature into the padded block.
    d_pore, d_solid = _edt(pore, spacing), _edt(~pore, spacing)
    reach = max(float(d_pore.max()), float(d_solid.max()))
    pad = [(int(math.ceil(reach / s)) + 1,) * 2 for s in spacing]
    big = np.pad(pore, pad, mode="wrap")
    inner = tuple(slice(p[0], p[0] + n) for p, n in zip(pad, pore.shape))
    return (_edt(big, spacing)[inner] - _edt(~big, spacing)[inner]).astype(np.float32)


def _marker_depth():
    """Grain markers are solid voxels deeper than this many smallest spacings (the core's rule)."""
    import _vesk

    return float(_vesk.marker_depth)


def _marker_structure(spacing):
    """3x3x3 mask of the offsets whose solid voxels would not be grain markers next to a pore voxel.

    Distances come from the same distance transform and go through the same float32 comparison as in
    the segmentation (-d < min spacing * -marker depth), so ties at exactly that depth fall the same way.
    """
    solid = np.ones((3, 3, 3), bool)
    solid[1, 1, 1] = False
    depth = np.float32(-_edt(solid, spacing))
    threshold = np.float32(min(spacing)) * np.float32(-_marker_depth())
    return ~(depth < threshold)


def network_sdf(image, spacing_zyx=(1.0, 1.0, 1.0), periodic=False):
    """The SDF as the extraction needs it, about twice as fast as :func:`sdf_from_image`.

    Exact in the pore space. In the solid the extraction only asks whether a voxel lies deeper than
    the marker depth (1.5 smallest spacings: a grain marker) and that it is negative, so solid voxels get
    twice that depth when no pore voxel lies within it and -1 spacing otherwise: one binary dilation
    instead of a second distance transform. Pores, labels and adjacency equal those of the exact SDF.
    """
    from scipy.ndimage import binary_dilation

    spacing = check_spacing(spacing_zyx)
    pore = _pore_mask(image)
    if periodic:
        reach = float(_edt(pore, spacing).max())
        pad = [(int(math.ceil(reach / s)) + 1,) * 2 for s in spacing]
        inner = tuple(slice(p[0], p[0] + n) for p, n in zip(pad, pore.shape))
        d_pore = _edt(np.pad(pore, pad, mode="wrap"), spacing)[inner]
        near = binary_dilation(np.pad(pore, 1, mode="wrap"), structure=_marker_structure(spacing))[1:-1, 1:-1, 1:-1]
    else:
        d_pore = _edt(pore, spacing)
        near = binary_dilation(pore, structure=_marker_structure(spacing))
    # near holds the pore voxels too (a dilation); the pore side's distances stay as they are
    step = min(spacing)
    sdf = np.asarray(d_pore, dtype=np.float32)
    np.copyto(sdf, np.float32(-2.0 * _marker_depth() * step), where=~near)
    near &= ~pore
    np.copyto(sdf, np.float32(-step), where=near)
    return sdf
