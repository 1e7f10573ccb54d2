"""Plain NumPy/Python renderings of the segmentation rules, for small volumes only."""
import numpy as np

OFFSETS = [(dx, dy, dz) for dz in (-1, 0, 1) for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dx, dy, dz) != (0, 0, 0)]
FORWARD = OFFSETS[13:]


def neighbour(shape, i, dx, dy, dz):
    nz, ny, nx = shape
    x, y, z = i % nx, (i // nx) % ny, i // (nx * ny)
    return (((z + dz) % nz) * ny + (y + dy) % ny) * nx + (x + dx) % nx


def step_map(sdf, ascend_all):
    flat = sdf.ravel()
    step = np.empty(flat.size, np.int64)
    for d in range(flat.size):
        up = ascend_all or flat[d] > 0
        b, k = flat[d], d
        for off in OFFSETS:
            n = neighbour(sdf.shape, d, *off)
            v = flat[n]
            if (v > b) if up else (v < b):
                b, k = v, n
            elif v == b and n > k:
                k = n
        step[d] = k
    return step


def walk_ends(sdf, ascend_all=False, max_moves=512):
    """End voxel of every voxel's walk, move by move, exactly as the rule is stated."""
    step = step_map(sdf, ascend_all)
    ends = np.empty(step.size, np.int64)
    for i in range(step.size):
        d, moves = i, 0
        while True:
            f = step[d]
            if f == d:
                break
            moves += 1
            if moves == max_moves:
                d = f
                break
            d = f
        ends[i] = d
    return ends


def marker_components(sdf, threshold):
    flat = sdf.ravel()
    parent = np.where(flat < threshold, np.arange(flat.size), -1)

    def root(a):
        while parent[a] != a:
            a = parent[a]
        return a

    for v in np.flatnonzero(parent >= 0):
        for off in OFFSETS:
            n = neighbour(sdf.shape, v, *off)
            if parent[n] >= 0:
                ra, rb = root(v), root(n)
                if ra != rb:
                    parent[max(ra, rb)] = min(ra, rb)
    return np.array([root(v) if parent[v] >= 0 else -1 for v in range(flat.size)])


def flood(sdf, labels):
    flat = sdf.ravel()
    labels = labels.copy()
    while True:
        new = labels.copy()
        for p in np.flatnonzero((flat < 0) & (labels == -1)):
            cands = [labels[neighbour(sdf.shape, p, *off)] for off in OFFSETS]
            cands = [c for c in cands if c != -1]
            if cands:
                new[p] = min(cands)
        if (new == labels).all():
            return labels
        labels = new


def segment(sdf, spacing_zyx=(1, 1, 1)):
    sdf = np.asarray(sdf, np.float32)
    flat = sdf.ravel()
    threshold = np.float32(min(np.float32(s) for s in spacing_zyx)) * np.float32(-1.5)
    grains = flood(sdf, marker_components(sdf, threshold))
    ends = walk_ends(sdf)
    out = np.zeros(flat.size, np.int32)
    pore_ids, grain_ids = {}, {}
    for i in range(flat.size):
        if flat[i] > 0:
            pore_ids.setdefault(ends[i], len(pore_ids) + 1)
            out[i] = pore_ids[ends[i]]
        elif grains[i] != -1:
            grain_ids.setdefault(grains[i], -(len(grain_ids) + 1))
            out[i] = grain_ids[grains[i]]
    return out.reshape(sdf.shape)


def peaks(sdf):
    """Voxels that pore detection reports: sdf > 0, no larger neighbour, no equal one with a larger index."""
    flat = sdf.ravel()
    out = []
    for c in range(flat.size):
        if not flat[c] > 0:
            continue
        if all(not (flat[m] > flat[c] or (flat[m] == flat[c] and m > c))
               for m in (neighbour(sdf.shape, c, *o) for o in OFFSETS)):
            out.append(c)
    return out
