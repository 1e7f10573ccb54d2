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


# --- network flow ---------------------------------------------------------------------------------

PENDING = 2 ** 63 - 2


def pore_from_peak(sdf, m, origin_xyz, spacing_xyz):
    """Sub-voxel centre and radius, float32 step by step."""
    f32 = np.float32
    nz, ny, nx = sdf.shape
    flat = sdf.ravel()
    S = Sx = Sy = Sz = f32(0)
    for dz in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                s = flat[neighbour(sdf.shape, m, dx, dy, dz)]
                w = f32(max(s, f32(0))) * f32(max(s, f32(0)))
                S = f32(S + w)
                Sx = f32(Sx + f32(w * f32(dx)))
                Sy = f32(Sy + f32(w * f32(dy)))
                Sz = f32(Sz + f32(w * f32(dz)))
    off = (f32(Sx / S), f32(Sy / S), f32(Sz / S)) if S > f32(1e-6) else (f32(0), f32(0), f32(0))
    coord = (m % nx, (m // nx) % ny, m // (nx * ny))
    centre = [f32(f32(f32(f32(c) + o) * f32(sp)) + f32(org))
              for c, o, sp, org in zip(coord, off, spacing_xyz, origin_xyz)]
    return centre, flat[m]


def label_pairs(labels):
    """Distinct (a, b), a < b, of labels meeting across a +x/+y/+z face (periodic), sorted."""
    pairs = set()
    for axis in range(3):
        other = np.roll(labels, -1, axis=axis)
        differ = labels != other
        pairs |= set(zip(np.minimum(labels, other)[differ].tolist(), np.maximum(labels, other)[differ].tolist()))
    return sorted(pairs)


def faces_adjacent(a, d, b):
    e = [2 * d[i] + (b == i) - (a == i) for i in range(3)]
    return sum(v * v for v in e) <= 8


def face_neighbours(shape, f):
    c, a = divmod(f, 3)
    for dz in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                cg = neighbour(shape, c, dx, dy, dz)
                for b in range(3):
                    g = 3 * cg + b
                    if g != f and faces_adjacent(a, (dx, dy, dz), b):
                        yield g


def union_components(shape, active, key):
    """Min-index label of every active face's component (same key, adjacent)."""
    parent = {f: f for f in active}

    def root(f):
        while parent[f] != f:
            f = parent[f]
        return f

    for f in active:
        for g in face_neighbours(shape, f):
            if g in parent and key[g] == key[f]:
                ra, rb = root(f), root(g)
                if ra != rb:
                    parent[max(ra, rb)] = min(ra, rb)
    return {f: root(f) for f in active}


def basin_peaks(sdf, labels, N):
    """Each basin's peak: the maximum its walks end on, or, when every walk of the basin was
    cut, its highest voxel (ties to the larger index)."""
    flat, lab = np.asarray(sdf, np.float32).ravel(), np.asarray(labels).ravel()
    ends = walk_ends(sdf)
    peak = {}
    for i in range(flat.size):
        if flat[i] > 0 and ends[i] == i:
            peak[int(lab[i]) - 1] = i
    for k in range(N):
        if k not in peak:
            members = np.flatnonzero(lab == k + 1)
            top = flat[members].max()
            peak[k] = int(members[flat[members] == top].max())
    return peak


def network_flow(sdf, origin_zyx, spacing_zyx, u, v, w, p, ox=None, oy=None, oz=None, grad_zyx=(0, 0, 0)):
    """The whole flow pipeline, face by face, for small volumes."""
    import _vesk

    sdf = np.asarray(sdf, np.float32)
    nz, ny, nx = sdf.shape
    n = sdf.size
    flat = sdf.ravel()
    origin = [np.float32(origin_zyx[2]), np.float32(origin_zyx[1]), np.float32(origin_zyx[0])]
    spacing = [np.float32(spacing_zyx[2]), np.float32(spacing_zyx[1]), np.float32(spacing_zyx[0])]
    grad = [grad_zyx[2], grad_zyx[1], grad_zyx[0]]
    seg = _vesk.segment_volume(sdf, list(spacing_zyx)).ravel()
    N = int(seg.max())
    if N <= 0:
        return None
    peak = basin_peaks(sdf, seg, N)
    pores = [pore_from_peak(sdf, peak[k], origin, spacing) for k in range(N)]

    def interp(X, Y, Z):
        fl = [np.floor(X), np.floor(Y), np.floor(Z)]
        fr = [X - fl[0], Y - fl[1], Z - fl[2]]
        lo = [int(fl[0]) % nx, int(fl[1]) % ny, int(fl[2]) % nz]
        hi = [(int(fl[0]) + 1) % nx, (int(fl[1]) + 1) % ny, (int(fl[2]) + 1) % nz]
        pf = p.ravel()
        total = 0.0
        for cz in (0, 1):
            for cy in (0, 1):
                for cx in (0, 1):
                    wgt = (fr[0] if cx else 1 - fr[0]) * (fr[1] if cy else 1 - fr[1]) * (fr[2] if cz else 1 - fr[2])
                    idx = ((hi[2] if cz else lo[2]) * ny + (hi[1] if cy else lo[1])) * nx + (hi[0] if cx else lo[0])
                    total += wgt * pf[idx]
        return total

    pressure = []
    for (cx, cy, cz), _ in pores:
        X = float(np.float32(np.float32(cx - origin[0]) / spacing[0]))
        Y = float(np.float32(np.float32(cy - origin[1]) / spacing[1]))
        Z = float(np.float32(np.float32(cz - origin[2]) / spacing[2]))
        pressure.append(interp(X, Y, Z))

    flow_lab = seg[walk_ends(sdf, ascend_all=True)]
    opens = [None if ox is None else o.ravel() for o in (ox, oy, oz)]
    vel = [u.ravel(), v.ravel(), w.ravel()]
    F = 3 * n
    key, core = [-1] * F, [False] * F
    for c in range(n):
        for a in range(3):
            cn = neighbour(sdf.shape, c, a == 0, a == 1, a == 2)
            L, Ln = flow_lab[c], flow_lab[cn]
            o = 1.0 if opens[0] is None else opens[a][cn]
            if L != Ln and L > 0 and Ln > 0 and o > 0:
                key[3 * c + a] = (int(min(L, Ln)) << 32) | int(max(L, Ln))
                core[3 * c + a] = bool(flat[c] > 0 and flat[cn] > 0)
    fpar = [-1] * F
    for f, r in union_components(sdf.shape, [f for f in range(F) if core[f]], key).items():
        fpar[f] = r
    films = [f for f in range(F) if key[f] >= 0 and not core[f]]
    for f in films:
        fpar[f] = PENDING
    changed = True
    while changed:
        changed = False
        for f in films:
            t = fpar[f]
            for g in face_neighbours(sdf.shape, f):
                if 0 <= fpar[g] < PENDING and fpar[g] < t and key[g] == key[f]:
                    t = fpar[g]
            if t < fpar[f]:
                fpar[f], changed = t, True
    pending = [f for f in films if fpar[f] == PENDING]
    for f, r in union_components(sdf.shape, pending, key).items():
        fpar[f] = r
    roots = sorted((key[f], f) for f in range(F) if fpar[f] == f)
    throat_of = {r: m for m, (_, r) in enumerate(roots)}
    throats = [((k >> 32), (k & 0x7FFFFFFF)) for k, _ in roots]

    M = len(throats)
    Q, A, C = np.zeros(M), np.zeros(M), np.zeros((M, 3))
    resid = np.zeros(N)
    areas = [float(spacing[2]) * float(spacing[1]), float(spacing[2]) * float(spacing[0]),
             float(spacing[1]) * float(spacing[0])]
    L_box = [nx * float(spacing[0]), ny * float(spacing[1]), nz * float(spacing[2])]
    anchors = []
    for k in range(N):
        m = peak[k]
        xyz = (m % nx, (m // nx) % ny, m // (nx * ny))
        anchors.append([xyz[j] * float(spacing[j]) + float(origin[j]) for j in range(3)])
    for c in range(n):
        xyz = (c % nx, (c // nx) % ny, c // (nx * ny))
        E = flow_lab[c]
        for a in range(3):
            cn = neighbour(sdf.shape, c, a == 0, a == 1, a == 2)
            I = flow_lab[cn]
            if E == I:
                continue
            o = 1.0 if opens[0] is None else opens[a][cn]
            J = (o * vel[a][cn]) * areas[a]
            if E > 0:
                resid[E - 1] += J
            if I > 0:
                resid[I - 1] -= J
            K = fpar[3 * c + a]
            if K < 0 or K not in throat_of:
                continue
            d = throat_of[K]
            wt = areas[a] * o
            Q[d] += J if E < I else -J
            A[d] += wt
            lo = min(E, I)
            for j in range(3):
                pc = (xyz[j] + (0.5 if j == a else 0.0)) * float(spacing[j]) + float(origin[j])
                dd = pc - anchors[lo - 1][j]
                q = dd / L_box[j]
                dd -= np.sign(q) * np.floor(abs(q) + 0.5) * L_box[j]
                C[d, j] += dd * wt

    def llround(x):
        return int(np.sign(x) * np.floor(abs(x) + 0.5))

    dp = np.zeros(M)
    for m, (a_, b_) in enumerate(throats):
        s = 0.0
        for j, nj in enumerate((nx, ny, nz)):
            h = float(spacing[j])
            nA = llround((anchors[b_ - 1][j] - anchors[a_ - 1][j]) / h)
            nT = llround(C[m, j] / A[m] / h + 1e-6)
            e = llround(float(nA - nT) / float(nj))
            dist = (float(pores[b_ - 1][0][j]) - float(pores[a_ - 1][0][j])) - e * L_box[j]
            s += dist * grad[j]
        dp[m] = pressure[a_ - 1] - pressure[b_ - 1] - s
    return dict(pores=pores, pore_pressure=np.array(pressure), pore_residual=resid,
                throats=np.array(throats, np.int32).reshape(-1, 2), throat_flow=Q, throat_area=A, throat_dp=dp,
                n_film=len(films), n_leftover=len({fpar[f] for f in pending}))


# --- network record -------------------------------------------------------------------------------

def network_record(sdf, origin_zyx, spacing_zyx, labels):
    """Every field of the network record from its definitions, given the label volume."""
    sdf = np.asarray(sdf, np.float32)
    nz, ny, nx = sdf.shape
    flat, lab = sdf.ravel(), labels.ravel()
    origin = [np.float32(origin_zyx[2]), np.float32(origin_zyx[1]), np.float32(origin_zyx[0])]
    spacing = [np.float32(spacing_zyx[2]), np.float32(spacing_zyx[1]), np.float32(spacing_zyx[0])]
    N = max(int(lab.max()), 0) if lab.size else 0
    G = max(-int(lab.min()), 0) if lab.size else 0
    peak = basin_peaks(sdf, lab, N)
    pores = [pore_from_peak(sdf, peak[k], origin, spacing) for k in range(N)]
    rec = dict(
        pore_centre=np.array([[float(v) for v in c] for c, _ in pores], np.float64).reshape(-1, 3),
        pore_radius=np.array([r for _, r in pores], np.float32),
        pore_peak=np.array([peak[k] for k in range(N)], np.int64),
        pore_voxels=np.bincount(lab[lab > 0], minlength=N + 1)[1:].astype(np.int64),
        grain_voxels=np.bincount(-lab[lab < 0], minlength=G + 1)[1:].astype(np.int64),
    )
    area = [float(spacing[1]) * float(spacing[2]), float(spacing[0]) * float(spacing[2]),
            float(spacing[0]) * float(spacing[1])]
    pairs = {}
    for c in range(flat.size):
        for a in range(3):
            cn = neighbour(sdf.shape, c, a == 0, a == 1, a == 2)
            L, B = int(lab[c]), int(lab[cn])
            if L == B:
                continue
            key = (min(L, B), max(L, B))
            entry = pairs.setdefault(key, {"faces": 0, "area": 0.0, "best": None, "axis": [0, 0, 0],
                                           "oriented": [0, 0, 0]})
            entry["faces"] += 1
            entry["area"] += area[a]
            entry["axis"][a] += 1
            entry["oriented"][a] += 1 if L < B else -1  # the normal +a runs from c's label to cn's
            if L > 0 and B > 0:
                v = min(flat[c], flat[cn])
                f = 3 * c + a
                best = entry["best"]
                if best is None or v > best[0] or (v == best[0] and f < best[1]):
                    entry["best"] = (v, f)
    keys = sorted(pairs)
    throats = [k for k in keys if k[0] > 0]
    rec["contacts"] = np.array([k for k in keys if k[0] <= 0], np.int32).reshape(-1, 2)
    rec["throat_conns"] = np.array(throats, np.int32).reshape(-1, 2)
    rec["throat_faces"] = np.array([pairs[k]["faces"] for k in throats], np.int64)
    rec["throat_axis_faces"] = np.array([pairs[k]["axis"] for k in throats], np.int64).reshape(-1, 3)
    rec["throat_oriented"] = np.array([pairs[k]["oriented"] for k in throats], np.int64).reshape(-1, 3)
    rec["throat_area"] = np.array([pairs[k]["area"] for k in throats], np.float64)
    rec["throat_radius"] = np.array([pairs[k]["best"][0] for k in throats], np.float32)
    centres = []
    for k in throats:
        c, a = divmod(pairs[k]["best"][1], 3)
        xyz = (c % nx, (c // nx) % ny, c // (nx * ny))
        centres.append([float(origin[j]) + (xyz[j] + (0.5 if j == a else 0.0)) * float(spacing[j]) for j in range(3)])
    rec["throat_centre"] = np.array(centres, np.float64).reshape(-1, 3)
    rec["throat_face"] = np.array([pairs[k]["best"][1] for k in throats], np.int64)
    rec.update(wall_geometry(sdf, spacing, lab, throats, N))
    return rec


def sobel(sdf, h, i):
    """SDF gradient (x y z) at voxel i: central differences smoothed 1-2-1 over the two other axes, periodic."""
    flat = sdf.ravel()
    grad = []
    for t in range(3):
        total = 0.0
        others = [a for a in range(3) if a != t]
        for p in (-1, 0, 1):
            for q in (-1, 0, 1):
                w = (2 - abs(p)) * (2 - abs(q))
                d = [0, 0, 0]
                d[others[0]], d[others[1]] = p, q
                up, down = list(d), list(d)
                up[t], down[t] = 1, -1
                total += w * (float(flat[neighbour(sdf.shape, i, *up)]) - float(flat[neighbour(sdf.shape, i, *down)]))
        grad.append(total / (32.0 * float(h[t])))
    return grad


def wall_units(weight):
    """A wall weight in the record's integer units of 2^-30."""
    return int(weight * 2.0 ** 30 + 0.5)


def wall_geometry(sdf, h, lab, throats, n_pores):
    """Vector area and wetted-perimeter units of every throat's patch, wall units of every pore: a face of two
    basins adds its area along its normal (signed smaller label to larger) and, per edge whose neighbour
    face in its plane touches solid (sdf <= 0), the in-plane wall normal's component across that edge to the
    other in-plane axis; a pore-solid face adds the normal's component along the face normal to its axis.
    The normal: the mean of the face's two voxels' Sobel gradients. Weights in units of 2^-30."""
    import math

    flat = sdf.ravel()
    row = {k: j for j, k in enumerate(throats)}
    normal = np.zeros((len(throats), 3))
    wetted = np.zeros((len(throats), 3), np.int64)
    wall = np.zeros((n_pores, 3), np.int64)
    for c in range(flat.size):
        for a in range(3):
            step = [0, 0, 0]
            step[a] = 1
            cn = neighbour(sdf.shape, c, *step)
            L, B = int(lab[c]), int(lab[cn])
            if L == B:
                continue
            gc, gn = sobel(sdf, h, c), sobel(sdf, h, cn)
            n = [0.5 * (gc[t] + gn[t]) for t in range(3)]
            area = float(h[(a + 1) % 3]) * float(h[(a + 2) % 3])
            if L > 0 and B > 0:
                j = row[(min(L, B), max(L, B))]
                normal[j, a] += area if L < B else -area
                for t in range(3):
                    if t == a:
                        continue
                    u = 3 - a - t
                    for sgn in (-1, 1):
                        d = [0, 0, 0]
                        d[t] = sgn
                        p, q = neighbour(sdf.shape, c, *d), neighbour(sdf.shape, cn, *d)
                        if p == c or not (flat[p] <= 0 or flat[q] <= 0):
                            continue
                        norm = math.sqrt(n[t] * n[t] + n[u] * n[u])
                        wetted[j, u] += wall_units(abs(n[t]) / norm if norm > 0 else 1.0)
            elif (L > 0 and flat[cn] <= 0) or (B > 0 and flat[c] <= 0):
                norm = math.sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2])
                wall[max(L, B) - 1, a] += wall_units(abs(n[a]) / norm if norm > 0 else 1.0)
    return {"throat_normal_area": normal, "throat_wetted_units": wetted, "pore_wall_units": wall}


def region_frames(labels, peaks):
    """Per voxel the shift (x y z, in box lengths) of its piece in its region's frame, and per region the
    axes along which it meets its own image. Pieces: 26-connected equal labels inside the box; linked
    across the faces; walked breadth-first from the peak's piece, links in sorted order."""
    from scipy import ndimage

    nz, ny, nx = labels.shape
    piece = np.full(labels.shape, -1, np.int64)
    for lab in np.unique(labels[labels > 0]):
        comp, count = ndimage.label(labels == lab, structure=np.ones((3, 3, 3), bool))
        for k in range(1, count + 1):
            idx = np.flatnonzero(comp.ravel() == k)
            piece.ravel()[idx] = idx.min()  # the smallest voxel, as the union-find's root
    links = set()
    flat = labels.ravel()
    for c in np.flatnonzero(flat > 0):
        x, y, z = c % nx, (c // nx) % ny, c // (nx * ny)
        for dz in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dx in (-1, 0, 1):
                    p = (x + dx, y + dy, z + dz)
                    w = tuple(-1 if v < 0 else (1 if v >= n else 0) for v, n in zip(p, (nx, ny, nz)))
                    if not any(w):
                        continue
                    m = ((p[2] % nz) * ny + p[1] % ny) * nx + p[0] % nx
                    if flat[m] == flat[c]:
                        links.add((int(piece.ravel()[c]), int(piece.ravel()[m]), w))
    out = {}
    for a, b, w in sorted(links):
        out.setdefault(a, []).append((b, w))
    shift, wraps = {}, []
    for peak in peaks:
        start = int(piece.ravel()[peak])
        shift[start] = (0, 0, 0)
        queue, bits = [start], 0
        while queue:
            a = queue.pop(0)
            for b, w in out.get(a, []):
                s = tuple(shift[a][j] + w[j] for j in range(3))
                if b not in shift:
                    shift[b] = s
                    queue.append(b)
                else:
                    bits |= sum(1 << j for j in range(3) if shift[b][j] != s[j])
        wraps.append(bits)
    voxel_shift = np.zeros(labels.shape + (3,), np.int64)
    for c in np.flatnonzero(flat > 0):
        voxel_shift.reshape(-1, 3)[c] = shift.get(int(piece.ravel()[c]), (0, 0, 0))
    return voxel_shift.reshape(-1, 3), wraps


def throat_images(sdf, origin_zyx, spacing_zyx, labels, peaks, centres):
    """Throats per (pair, image class): {(a, b, sx, sy, sz): (faces, best saddle, saddle face)}.

    A face's class is what the legs pore centre -> face (in the pore's frame, or to the face's nearest
    image along axes where the pore repeats) add beyond the centres' difference, in box lengths; faces
    inside one region that join it to its own image form (a, a, s), s with its first non-zero entry > 0."""
    sdf = np.asarray(sdf, np.float32)
    nz, ny, nx = sdf.shape
    flat, lab = sdf.ravel(), labels.ravel()
    origin = [float(np.float32(origin_zyx[2])), float(np.float32(origin_zyx[1])), float(np.float32(origin_zyx[0]))]
    h = [float(np.float32(spacing_zyx[2])), float(np.float32(spacing_zyx[1])), float(np.float32(spacing_zyx[0]))]
    box = [nx * h[0], ny * h[1], nz * h[2]]
    vshift, wraps = region_frames(labels, peaks)

    def nearest(d, j):
        return d - box[j] * np.rint(d / box[j])

    out = {}
    for c in range(flat.size):
        xyz = (c % nx, (c // nx) % ny, c // (nx * ny))
        for a in range(3):
            cn = neighbour(sdf.shape, c, a == 0, a == 1, a == 2)
            L, B = int(lab[c]), int(lab[cn])
            if L <= 0 or B <= 0:
                continue
            s = []
            for j in range(3):
                f = origin[j] + (xyz[j] + (0.5 if j == a else 0.0)) * h[j]
                cross = 1 if (j == a and xyz[j] == (nx, ny, nz)[j] - 1) else 0
                cl, cb = centres[L - 1][j], centres[B - 1][j]
                wl = 0 if L == B else (wraps[L - 1] >> j) & 1
                wb = 0 if L == B else (wraps[B - 1] >> j) & 1
                leg1 = nearest(f - cl, j) if wl else f + vshift[c][j] * box[j] - cl
                leg2 = nearest(cb - f, j) if wb else cb - (f - cross * box[j] + vshift[cn][j] * box[j])
                k = int(np.rint((leg1 + leg2 - (cb - cl)) / box[j]))
                s.append(k if L <= B else -k)
            if L == B:
                if not any(s):
                    continue
                first = next(v for v in s if v)
                s = [-v for v in s] if first < 0 else s
            key = (min(L, B), max(L, B), *s)
            v, f = min(flat[c], flat[cn]), 3 * c + a
            faces, best, face = out.get(key, (0, None, None))
            if best is None or v > best or (v == best and f < face):
                best, face = v, f
            out[key] = (faces + 1, best, face)
    return out, wraps


def distance_to(features, spacing_zyx, periodic_zyx=(False, False, False)):
    """Distance of every voxel to the nearest True voxel of `features`, between voxel centres (SciPy's exact
    transform; a periodic axis by tiling the image three times along it and keeping the middle copy)."""
    from scipy.ndimage import distance_transform_edt

    reps = tuple(3 if p else 1 for p in periodic_zyx)
    big = np.tile(features, reps)
    if not big.any():
        return np.full(features.shape, np.inf)
    d = distance_transform_edt(~big, sampling=spacing_zyx)
    middle = tuple(slice(n, 2 * n) if p else slice(None) for n, p in zip(features.shape, periodic_zyx))
    return d[middle]


def signed_distance(pore, spacing_zyx, periodic_zyx=(False, False, False)):
    """+distance to the solid in the pore, -distance to the pore in the solid, float32."""
    to_solid = distance_to(~pore, spacing_zyx, periodic_zyx)
    to_pore = distance_to(pore, spacing_zyx, periodic_zyx)
    return np.where(pore, to_solid, -to_pore).astype(np.float32)


def network_sdf(pore, spacing_zyx, periodic_zyx=(False, False, False), marker_depth=1.5):
    """Exact in the pore; a solid voxel -step when a pore voxel lies within the marker depth (the 3x3x3 offsets
    whose distance d passes the marker rule -d < -depth * step as float32 negated), else -2 depth step."""
    step = min(spacing_zyx)
    threshold = np.float32(step) * np.float32(-marker_depth)
    out = signed_distance(pore, spacing_zyx, periodic_zyx)
    near = np.zeros(pore.shape, bool)
    for dz in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                d = np.sqrt((dz * spacing_zyx[0]) ** 2 + (dy * spacing_zyx[1]) ** 2 + (dx * spacing_zyx[2]) ** 2)
                if (dz, dy, dx) == (0, 0, 0) or -np.float32(d) < threshold:
                    continue
                shifted = pore
                for axis, s in ((0, dz), (1, dy), (2, dx)):
                    if s == 0:
                        continue
                    shifted = np.roll(shifted, s, axis=axis)
                    if not periodic_zyx[axis]:  # nothing comes in across a cut face
                        edge = [slice(None)] * 3
                        edge[axis] = 0 if s > 0 else -1
                        shifted = shifted.copy()
                        shifted[tuple(edge)] = False
                near |= shifted
    solid = ~pore
    out[solid & near] = np.float32(-step)
    out[solid & ~near] = np.float32(-2 * marker_depth * step)
    return out


def merge_groups(rec, inclusion=True, saddle_ratio=0.8, box_xyz=None):
    """The merge tree, plainly: throats by descending saddle (ties by saddle face), union-find, passes until
    nothing joins; a group is represented by its largest member (radius, then peak); a smaller adjacent pore
    joins by inclusion (centre inside the larger's inscribed sphere) or by saddle (saddle >= ratio * its
    radius). Returns (group per pore numbered by smallest member, representative per group, counts)."""
    n = len(rec["pore_radius"])
    radius = [float(r) for r in rec["pore_radius"]]
    peak = [int(p) for p in rec["pore_peak"]]
    centre = [[float(c) for c in row] for row in np.asarray(rec["pore_centre"]).reshape(-1, 3)]
    conns = np.asarray(rec["throat_conns"], np.int64).reshape(-1, 2) - 1
    saddle = [float(s) for s in rec["throat_radius"]]
    face = [int(f) for f in rec["throat_face"]]
    order = sorted(range(len(saddle)), key=lambda t: (-saddle[t], face[t]))
    parent, rep = list(range(n)), list(range(n))
    counts = {"inclusion": 0, "saddle": 0, "passes": 0}

    def find(a):
        while parent[a] != a:
            a = parent[a]
        return a

    def dist2(p, q):
        total = 0.0
        for j in range(3):
            d = centre[p][j] - centre[q][j]
            if box_xyz is not None:
                d -= box_xyz[j] * round(d / box_xyz[j])
            total += d * d
        return total

    while True:
        counts["passes"] += 1
        merged = 0
        for t in order:
            ra, rb = find(conns[t, 0]), find(conns[t, 1])
            if ra == rb:
                continue
            big, small = (rep[ra], rep[rb]) if (radius[rep[ra]], peak[rep[ra]]) > (radius[rep[rb]], peak[rep[rb]]) \
                else (rep[rb], rep[ra])
            if inclusion and dist2(small, big) < radius[big] ** 2:
                counts["inclusion"] += 1
            elif saddle_ratio is not None and saddle[t] >= saddle_ratio * radius[small]:
                counts["saddle"] += 1
            else:
                continue
            parent[max(ra, rb)] = min(ra, rb)
            rep[min(ra, rb)] = big
            merged += 1
        if not merged:
            break
    roots = [find(k) for k in range(n)]
    distinct = sorted(set(roots))
    number = {r: g for g, r in enumerate(distinct)}
    return (np.array([number[r] for r in roots], np.int64), np.array([rep[r] for r in distinct], np.int64), counts)


def merged_throats(conns, saddle, face, group):
    """The throats of a merged record, plainly: the throats between two groups by group pair (lo, hi), then
    by descending saddle (ties by saddle face), keeping their own order otherwise; the pairs' starts, which
    members run from the larger group to the smaller, and the pairs (lo, hi)."""
    conns = np.asarray(conns, np.int64).reshape(-1, 2) - 1
    rows = []
    for t, (a, b) in enumerate(conns):
        ga, gb = int(group[a]), int(group[b])
        if ga != gb:
            rows.append((min(ga, gb), max(ga, gb), -float(saddle[t]), int(face[t]), t, ga > gb))
    rows.sort(key=lambda r: r[:4])  # stable: equal keys keep the throats' order
    starts = [k for k, r in enumerate(rows) if k == 0 or r[:2] != rows[k - 1][:2]]
    return (np.array([r[4] for r in rows], np.int64), np.array(starts, np.int64),
            np.array([r[5] for r in rows], bool), np.array([rows[k][:2] for k in starts], np.int64).reshape(-1, 2))
