"""Built-in sample volumes."""
import numpy as np


def sphere_packing_sdf(n=128, n_spheres=None, radius=None, seed=0, porosity=0.4):
    """Periodic SDF (float32, shape (n, n, n), voxel units) of randomly placed overlapping solid spheres.

    Positive in the pore space (distance to the nearest sphere surface), negative inside the solid.
    Inside the solid the value is the distance to the nearest sphere surface of the sphere the voxel
    lies in, an approximation that keeps the sign and the zero level exact.
    """
    rng = np.random.default_rng(seed)
    if radius is None:
        radius = n / 12.0
    if n_spheres is None:
        # Poisson spheres: porosity = exp(-density * volume)
        n_spheres = max(1, int(round(-np.log(porosity) * n ** 3 / (4.0 / 3.0 * np.pi * radius ** 3))))
    centres = rng.uniform(0, n, size=(n_spheres, 3))
    return (periodic_min_distance(n, centres) - np.float32(radius)).astype(np.float32)


def periodic_min_distance(n, centres):
    """Distance (float32, shape (n, n, n)) from every voxel to the nearest of `centres` (z, y, x), periodic."""
    axis = np.arange(n, dtype=np.float32)
    best = np.full((n, n, n), np.inf, np.float32)
    for cz, cy, cx in centres:
        dz = np.abs(axis - cz); dz = np.minimum(dz, n - dz) ** 2
        dy = np.abs(axis - cy); dy = np.minimum(dy, n - dy) ** 2
        dx = np.abs(axis - cx); dx = np.minimum(dx, n - dx) ** 2
        d2 = dz[:, None, None] + dy[None, :, None] + dx[None, None, :]
        np.minimum(best, d2, out=best)
    return np.sqrt(best)
