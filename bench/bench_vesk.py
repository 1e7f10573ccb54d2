"""Benchmarks of vesk: prints wall times, voxel rates, peak memory and loop counts.

    python bench/bench_vesk.py [--size 256] [--repeat 5] [--only pores,segment,network,flow,vti]
    python bench/bench_vesk.py --only profile    # where one call's time goes, kernel by kernel
    python bench/bench_vesk.py --only idle       # CPU of an idle process that imported vesk
    python bench/bench_vesk.py --only big        # a 1024^3 memory-mapped SDF (4 GiB on disk; not run by default)
    python bench/bench_vesk.py --only chunked    # chunked extraction on Dask against the single call, 512^3
    python bench/bench_vesk.py --only chunk-sizes  # time against chunk size on Berea 200^3
    python bench/bench_vesk.py --only chunked-big  # 1536^3 (> 2^31 voxels) from Zarr on a LocalCluster (not by default)
    python bench/bench_vesk.py --only stokes,stokes-peer,stokes-scaling,stokes-validate  # see bench/bench_stokes.py
    python bench/bench_vesk.py --only distance,image   # see bench/bench_distance.py
    python bench/bench_vesk.py --only compare --against DIR [--rounds 3]  # before/after against another build:
        git worktree add /tmp/old <commit> && pip install --no-build-isolation --no-deps --target DIR /tmp/old

Every measurement runs in a fresh interpreter with OMP_NUM_THREADS set (the worker count is fixed at
import), so peak memory is measured per call: peak resident set during the calls minus the resident set
just before them (inputs already loaded).
"""
import argparse
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
CACHE = pathlib.Path(os.environ.get("VESK_CACHE", pathlib.Path.home() / ".cache" / "vesk")) / "bench"


# --- inputs -----------------------------------------------------------------------------------------

def hard_sphere_packing(n, radius, seed=1, attempts=20000):
    """Random sequential addition of non-overlapping spheres (periodic): a loose sphere packing."""
    rng = np.random.default_rng(seed)
    centres = np.zeros((0, 3))
    for _ in range(attempts):
        c = rng.uniform(0, n, 3)
        if len(centres):
            d = np.abs(centres - c)
            d = np.minimum(d, n - d)
            if (np.einsum("ij,ij->i", d, d) < (2 * radius) ** 2).any():
                continue
        centres = np.vstack([centres, c])
    from vesk.samples import periodic_min_distance

    return (periodic_min_distance(n, centres) - radius).astype(np.float32)


def volume(kind, n):
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"{kind}_{n}.npy"
    if not path.exists():
        if kind == "packing":
            sdf = hard_sphere_packing(n, radius=n / 20)
        else:
            from vesk.samples import sphere_packing_sdf
            sdf = sphere_packing_sdf(n, radius=n / 20, seed=2, porosity=0.4)
        np.save(path, sdf)
    return path


def curl_field(path, seed=0):
    """Discretely divergence-free MAC field (forward-difference curl of a random potential)."""
    out = path.with_name(path.stem + "_flow.npz")
    if not out.exists():
        shape = np.load(path, mmap_mode="r").shape
        rng = np.random.default_rng(seed)
        ax, ay, az = (rng.standard_normal(shape) for _ in range(3))
        d = lambda f, axis: np.roll(f, -1, axis=axis) - f  # noqa: E731
        u = d(az, 1) - d(ay, 0)
        v = d(ax, 0) - d(az, 2)
        w = d(ay, 2) - d(ax, 1)
        np.savez(out, u=u, v=v, w=w, p=rng.standard_normal(shape))
    return out


# --- measurement in a fresh interpreter ----------------------------------------------------------------

# The peak resident memory of a measured interpreter, read in that interpreter. Not
# ru_maxrss: Linux carries the resident size a process had before exec over into it, so
# ru_maxrss would read at least the bench process's own size, which grows once it has
# imported the peer tools.
PEAK_RSS = r"""
def peak_rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0
"""

RUNNER = PEAK_RSS + r"""
import json, statistics, sys, time
import numpy as np
import _vesk

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

args = json.loads(sys.argv[1])
sdf = np.load(args["sdf"])
extra = dict(np.load(args["flow"])) if args.get("flow") else {}
setup = args.get("setup", "")
exec(setup)
call = eval("lambda: " + args["call"])
before = rss()
times = []
for _ in range(args["repeat"]):
    t0 = time.perf_counter(); result = call(); times.append(time.perf_counter() - t0)
    del result
peak = peak_rss()
print(json.dumps(dict(median=statistics.median(times), best=min(times), peak_above=peak - before,
                      voxels=int(sdf.size), input_bytes=int(sdf.nbytes + sum(a.nbytes for a in extra.values())))))
"""


def workers_env(threads):
    """The environment of a measured subprocess: a fixed worker count."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    env.pop("KOKKOS_NUM_THREADS", None)
    return env


def berea():
    """The shared Berea sample, or None (said) when it is not there."""
    data = ROOT.parent / "shared" / "data" / "berea_200.npz"
    if not data.exists():
        print(f"Berea sample not found at {data}: skipped")
        return None
    return data


def measure(call, sdf_path, threads, repeat, flow=None, setup="", site=None):
    env = workers_env(threads)
    if site:  # another build of the module, found first
        env["PYTHONPATH"] = str(site)
    arg = json.dumps(dict(sdf=str(sdf_path), flow=str(flow) if flow else None, call=call, repeat=repeat,
                          setup=setup))
    out = subprocess.run([sys.executable, "-c", RUNNER, arg], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def report(name, threads, r, extra=""):
    rate = r["voxels"] / r["median"] / 1e6
    print(f"  {name:<34} workers={threads}  median {r['median'] * 1e3:8.1f} ms  {rate:7.1f} Mvoxel/s  "
          f"peak +{r['peak_above'] / r['voxels']:5.1f} B/voxel{extra}", flush=True)


def loop_counts(sdf_path, with_flow):
    """Convergence passes from the C++ helper (built on demand)."""
    build = ROOT / "build" / "bench"
    exe = build / "vesk_bench_stats"
    # (re)built incrementally: cheap when nothing changed
    kokkos = subprocess.run(["bash", str(ROOT / "tools" / "kokkos.sh")], capture_output=True, text=True).stdout.strip()
    cfg = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DVESK_BUILD_BENCH=ON",
                          "-DCMAKE_BUILD_TYPE=Release", f"-DKokkos_ROOT={kokkos}"], capture_output=True, text=True)
    bld = subprocess.run(["cmake", "--build", str(build), "--target", "vesk_bench_stats"], capture_output=True,
                         text=True)
    if cfg.returncode or bld.returncode:
        return "(loop counts unavailable: helper did not build)"
    sdf = np.load(sdf_path)
    with tempfile.NamedTemporaryFile(suffix=".f32") as f:
        sdf.astype("<f4").tofile(f.name)
        env = dict(os.environ, OMP_NUM_THREADS="2")
        out = subprocess.run([str(exe), f.name, *map(str, sdf.shape), "1" if with_flow else "0"], capture_output=True,
                             text=True, env=env)
    return out.stdout.strip()


def peers_installed(name, *modules):
    """Whether a peer tool's packages import; says so when they do not."""
    try:
        for module in modules:
            __import__(module)
    except ImportError:
        print(f"    {name} not installed: no comparison")
        return False
    return True


def snow2_on_berea(data):
    """Script lines that run PoreSpy's snow2 on the Berea image, leaving `net` and its time `t`."""
    return textwrap.dedent(f"""
        import json, time, warnings, numpy as np, porespy
        warnings.filterwarnings('ignore')
        im = np.load({str(data)!r})['im']
        t0 = time.perf_counter()
        net = porespy.networks.snow2(im, voxel_size=5.345).network
        t = time.perf_counter() - t0
    """)


# --- benchmarks ------------------------------------------------------------------------------------------

def bench_pores(n, repeat):
    path = volume("packing", n)
    print(f"extract_pores, {n}^3 sphere packing (target: >= 200 Mvoxel/s on 2 workers, <= 16 B/voxel above input)")
    for t in (1, 2):
        report("extract_pores", t, measure("_vesk.extract_pores(sdf, [0,0,0], [1,1,1])", path, t, repeat))


def bench_segment(n, repeat):
    print(f"segment_volume, {n}^3 (target: >= 20 Mvoxel/s on 2 workers, peak <= 56 B/voxel)")
    for kind in ("packing", "overlap"):
        path = volume(kind, n)
        porosity = float((np.load(path) > 0).mean())
        for t in (1, 2):
            r = measure("_vesk.segment_volume(sdf, [1,1,1])", path, t, repeat)
            report(f"segment_volume {kind} (phi={porosity:.2f})", t, r,
                   f"  (with input: {(r['peak_above'] + r['input_bytes']) / r['voxels']:.1f} B/voxel)")
        print(f"    loops: {loop_counts(path, False)}")
        if not peers_installed("scikit-image", "skimage"):
            continue
        setup = textwrap.dedent("""
            from skimage.segmentation import watershed
            from scipy import ndimage
            peaks = np.zeros(sdf.shape, bool)
            for p in _vesk.extract_pores(sdf, [0,0,0], [1,1,1]):
                peaks[int(round(p.z)) % sdf.shape[0], int(round(p.y)) % sdf.shape[1], int(round(p.x)) % sdf.shape[2]] = True
            markers = ndimage.label(peaks)[0]
            mask = sdf > 0
        """)
        r_sk = measure("watershed(-sdf, markers=markers, mask=mask)", path, 1, max(1, repeat // 2), setup=setup)
        r_v = measure("_vesk.segment_volume(sdf, [1,1,1])", path, 1, repeat)
        print(f"    scikit-image watershed (same maxima as markers, 1 thread): median {r_sk['median']:.2f} s; "
              f"vesk 1 worker {r_v['median']:.2f} s: {r_sk['median'] / r_v['median']:.1f}x")


def bench_network(n, repeat):
    print(f"extract_pore_network, {n}^3 (target: >= 15 Mvoxel/s on 2 workers, peak <= 64 B/voxel)")
    print(f"  {machine_check()}")
    for kind in ("packing", "overlap"):
        path = volume(kind, n)
        for t in (1, 2):
            r = measure("_vesk.extract_pore_network(sdf, [0,0,0], [1,1,1])", path, t, repeat)
            report(f"extract_pore_network {kind}", t, r,
                   f"  (with input: {(r['peak_above'] + r['input_bytes']) / r['voxels']:.1f} B/voxel)")
        if not peers_installed("PoreSpy", "porespy"):
            continue
        setup = "import porespy, warnings; warnings.filterwarnings('ignore'); im = sdf > 0"
        r_ps = measure("porespy.networks.snow2(im, voxel_size=1)", path, 1, 1, setup=setup)
        r_v = measure("_vesk.extract_pore_network(sdf, [0,0,0], [1,1,1])", path, 2, repeat)
        counts = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
            import numpy as np, porespy, warnings, _vesk
            warnings.filterwarnings('ignore')
            sdf = np.load({str(path)!r})
            net = porespy.networks.snow2(sdf > 0, voxel_size=1).network
            p, s, c = _vesk.extract_pore_network(sdf, [0,0,0], [1,1,1])
            print(len(net['pore.coords']), len(net['throat.conns']), len(p), int(((c[:,0] > 0) & (c[:,1] > 0)).sum()))
        """)], capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="2")).stdout.split()
        print(f"    PoreSpy snow2 (binary image): {r_ps['median']:.1f} s; vesk 2 workers {r_v['median']:.2f} s: "
              f"{r_ps['median'] / r_v['median']:.0f}x faster; pores/throats snow2 {counts[0]}/{counts[1]}, "
              f"vesk {counts[2]}/{counts[3]}" if len(counts) == 4 else "")


def bench_record(n, repeat):
    print(f"extract_network (the network record) next to extract_pore_network, {n}^3 "
          "(target: at most 15 % more time, no more peak memory)")
    for kind in ("packing", "overlap"):
        path = volume(kind, n)
        for t in (1, 2):
            base = measure("_vesk.extract_pore_network(sdf, [0,0,0], [1,1,1])", path, t, repeat)
            rec = measure("_vesk.extract_network(sdf, [0,0,0], [1,1,1])", path, t, repeat)
            report(f"extract_pore_network {kind}", t, base)
            report(f"extract_network {kind}", t, rec,
                   f"  time x{rec['median'] / base['median']:.2f}, peak x{rec['peak_above'] / base['peak_above']:.2f}")


def bench_flow(sizes, repeat):
    print("extract_network_flow, sphere packing + divergence-free MAC field "
          "(target: >= 5 Mvoxel/s on 2 workers, peak <= 400 B/voxel incl. inputs)")
    for n in sizes:
        path = volume("packing", n)
        fl = curl_field(path)
        call = "_vesk.extract_network_flow(sdf, [0,0,0], [1,1,1], extra['u'], extra['v'], extra['w'], extra['p'])"
        for t in (1, 2):
            r = measure(call, path, t, max(1, repeat // 2), flow=fl)
            report(f"extract_network_flow {n}^3", t, r,
                   f"  (with inputs: {(r['peak_above'] + r['input_bytes']) / r['voxels']:.1f} B/voxel)")
        print(f"    loops: {loop_counts(path, True)}")


def bench_vti(n, repeat):
    import _vesk

    path = volume("packing", n)
    sdf = np.load(path)
    with tempfile.TemporaryDirectory() as d:
        f = pathlib.Path(d) / "v.vti"
        header = (f'<?xml version="1.0"?>\n<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" '
                  f'header_type="UInt64"><ImageData WholeExtent="0 {n-1} 0 {n-1} 0 {n-1}" Origin="0 0 0" '
                  f'Spacing="1 1 1"><Piece><PointData/></Piece></ImageData><AppendedData encoding="raw">_').encode()
        with open(f, "wb") as out:
            out.write(header + struct.pack("<Q", sdf.nbytes))
            out.write(sdf.astype("<f4").tobytes())
            out.write(b"\n</AppendedData></VTKFile>\n")
        _vesk.SDFReader.read_vti(str(f))  # warm the page cache
        times = []
        for _ in range(max(repeat, 5)):
            t0 = time.perf_counter()
            arr = _vesk.SDFReader.read_vti(str(f))[0]
            times.append(time.perf_counter() - t0)
            del arr
        med = float(np.median(times))
        print(f"SDFReader.read_vti, {n}^3 ({sdf.nbytes / 1e6:.0f} MB, warm page cache; target >= 1 GB/s): "
              f"median {med * 1e3:.1f} ms, {sdf.nbytes / med / 1e9:.2f} GB/s")


def bench_berea(repeat):
    """End to end on a real rock: the CLI's stages, and PoreSpy's snow2 on the same image."""
    data = berea()
    if data is None:
        return
    print("vesk extract on Berea sandstone 200^3 (voxel 5.345 um), 2 workers, end to end "
          "(aim: >= 20x faster than PoreSpy snow2)")
    env = workers_env(2)
    exe = str(pathlib.Path(sys.executable).with_name("vesk"))
    runs = []
    for _ in range(max(1, repeat // 2)):
        t0 = time.perf_counter()
        out = subprocess.run([exe, "extract", str(data), "--spacing", "5.345", "5.345", "5.345", "--quiet"],
                             capture_output=True, text=True, env=env)
        wall = time.perf_counter() - t0
        if out.returncode:
            print(out.stderr)
            return
        runs.append((wall, out.stdout))
    wall, text = sorted(runs)[len(runs) // 2]
    for line in text.splitlines()[1:]:
        print("    " + line)
    print(f"    process wall time (incl. interpreter start and imports): {wall:.2f} s")
    total = float([l for l in text.splitlines() if l.startswith("time total")][0].split()[-1])
    if not peers_installed("PoreSpy", "porespy"):
        return
    code = snow2_on_berea(data) + "print(t, len(net['pore.coords']), len(net['throat.conns']))\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if out.returncode:
        print("    snow2 failed:", out.stderr.strip().splitlines()[-1:])
        return
    t_snow, n_p, n_t = out.stdout.split()
    print(f"    PoreSpy snow2: {float(t_snow):.1f} s, {n_p} pores, {n_t} throats; "
          f"vesk extract {total:.2f} s: {float(t_snow) / total:.0f}x faster")


MERGE_RUNNER = r"""
import json, sys, time
import numpy as np
import vesk
im = np.load(sys.argv[1])["im"]
spacing = (5.345,) * 3
out = []
for ratio in sys.argv[2:]:
    merge = None if ratio == "none" else vesk.MergeRule(saddle_ratio=float(ratio))
    best = None
    for _ in range(3):
        net = vesk.extract(im, spacing_zyx=spacing, merge=merge)
        if best is None or sum(net.timings.values()) < sum(best.timings.values()):
            best = net
    net = best
    c = net.coordination()
    a, b = net.throats[:, 0], net.throats[:, 1]
    d = np.sqrt(((net.coords[a] - net.coords[b]) ** 2).sum(axis=1))
    inside = int((d < np.maximum(net.radius[a], net.radius[b])).sum())
    out.append(dict(ratio=ratio, pores=net.n_pores, throats=net.n_throats, mean=float(c.mean()), sd=float(c.std()),
                    max=int(c.max()), isolated=int((c == 0).sum()), inside=inside, info=net.merge_info,
                    t_extract=net.timings.get("sdf", 0) + net.timings["extract"],
                    t_merge=net.timings.get("merge", 0.0)))
print(json.dumps(out))
"""


def bench_merge(repeat):
    """Pore counts and coordination of the merged Berea network, next to PoreSpy's snow2."""
    data = berea()
    if data is None:
        return
    from vesk.merge import DEFAULT_SADDLE_RATIO

    print("merging basins on Berea 200^3, 2 workers (aim: 1,000-3,000 pores, no pore centre inside a neighbour's "
          "sphere, merge <= 20 % of the extraction time; best of 3)")
    env = workers_env(2)
    ratios = ["none", "0.7", str(DEFAULT_SADDLE_RATIO), "0.9"]
    out = subprocess.run([sys.executable, "-c", MERGE_RUNNER, str(data), *ratios], capture_output=True, text=True,
                         env=env)
    if out.returncode:
        print(out.stderr)
        return
    for r in json.loads(out.stdout):
        name = "exact watershed" if r["ratio"] == "none" else f"saddle ratio {r['ratio']}"
        if r["ratio"] == str(DEFAULT_SADDLE_RATIO):
            name += " (default)"
        share = r["t_merge"] / r["t_extract"] * 100
        print(f"  {name:<28} {r['pores']:6d} pores {r['throats']:6d} throats  coordination mean {r['mean']:.2f} "
              f"sd {r['sd']:.2f} max {r['max']:3d}, {r['isolated']} isolated, {r['inside']} centres inside a "
              f"neighbour; merge {r['t_merge'] * 1e3:.0f} ms = {share:.0f} % of sdf + extract "
              f"({r['t_extract']:.2f} s)")
    if not peers_installed("PoreSpy", "porespy"):
        return
    code = snow2_on_berea(data) + textwrap.dedent("""
        n = len(net['pore.coords'])
        boundary = np.zeros(n, bool)
        for face in ('xmin', 'xmax', 'ymin', 'ymax', 'zmin', 'zmax'):
            boundary |= np.asarray(net.get('pore.' + face, np.zeros(n, bool)), bool)
        conns = net['throat.conns']
        inner = conns[~boundary[conns].any(axis=1)]
        keep = np.flatnonzero(~boundary)
        c = np.bincount(inner.ravel(), minlength=n)[keep]
        print(json.dumps(dict(t=t, pores=n, throats=len(conns), inner=len(keep), inner_throats=len(inner),
                              mean=float(c.mean()), sd=float(c.std()), max=int(c.max()), isolated=int((c == 0).sum()))))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if out.returncode:
        print("    snow2 failed:", out.stderr.strip().splitlines()[-1:])
        return
    r = json.loads(out.stdout)
    print(f"  PoreSpy snow2 ({r['t']:.1f} s)         {r['inner']:6d} pores {r['inner_throats']:6d} throats  "
          f"coordination mean {r['mean']:.2f} sd {r['sd']:.2f} max {r['max']:3d}, {r['isolated']} isolated "
          f"(its {r['pores'] - r['inner']} boundary pores and their throats left out)")


PERM_VESK = r"""
import json, sys, time
import numpy as np
import vesk
im = np.load(sys.argv[1])["im"]
t0 = time.perf_counter()
net = vesk.extract(im, spacing_zyx=(5.345,) * 3)
k = vesk.permeability(net, length_unit="um", model="cones_and_cylinders")  # the peer's model
print(json.dumps(dict(t=time.perf_counter() - t0, md=np.diag(k.millidarcy).tolist(), pores=net.n_pores)))
"""

PERM_SNOW = r"""
import json, sys, time, warnings
import numpy as np
import openpnm as op
import porespy as ps
from scipy.sparse.csgraph import connected_components
warnings.filterwarnings("ignore")
im = np.load(sys.argv[1])["im"]
t0 = time.perf_counter()
snow = ps.networks.snow2(im, voxel_size=5.345)
md = []
# vesk's x, y, z are PoreSpy's array axes 2, 1, 0 (PoreSpy names array axis 0 "x")
for vesk_axis, ps_face in ((0, "z"), (1, "y"), (2, "x")):
    pn = op.io.network_from_porespy(snow.network)
    pn["pore.diameter"] = pn["pore.inscribed_diameter"]
    pn["throat.diameter"] = pn["throat.inscribed_diameter"]
    inlet, outlet = pn[f"pore.{ps_face}min"], pn[f"pore.{ps_face}max"]
    _, comp = connected_components(pn.create_adjacency_matrix(fmt="coo", triu=False), directed=False)
    op.topotools.trim(pn, pores=np.flatnonzero(~np.isin(comp, np.intersect1d(comp[inlet], comp[outlet]))))
    pn.add_model("throat.hydraulic_size_factors", model=op.models.geometry.hydraulic_size_factors.cones_and_cylinders)
    ph = op.phase.Phase(network=pn)
    ph["pore.viscosity"] = 1.0
    ph["throat.viscosity"] = 1.0
    ph.add_model("throat.hydraulic_conductance", model=op.models.physics.hydraulic_conductance.generic_hydraulic)
    sf = op.algorithms.StokesFlow(network=pn, phase=ph)
    sf.set_value_BC(pores=pn.pores(f"{ps_face}min"), values=1.0)
    sf.set_value_BC(pores=pn.pores(f"{ps_face}max"), values=0.0)
    sf.run()
    q = sf.rate(pores=pn.pores(f"{ps_face}min"))[0]
    side = im.shape[0] * 5.345
    md.append(q * side / side ** 2 * 1e-12 / 9.869233e-13 * 1e3)
print(json.dumps(dict(t=time.perf_counter() - t0, md=md, pores=len(snow.network["pore.coords"]))))
"""


def bench_permeability(repeat):
    """Image to permeability on Berea: vesk against PoreSpy snow2 + OpenPNM, the same conduit model."""
    data = berea()
    if data is None:
        return
    print("permeability of Berea 200^3 (5.345 um), cones-and-cylinders conduits, unit pressure drop between faces, "
          "2 workers; time from image to K")
    env = workers_env(2)
    runs = []
    for _ in range(max(1, repeat // 2)):
        out = subprocess.run([sys.executable, "-c", PERM_VESK, str(data)], capture_output=True, text=True, env=env)
        if out.returncode:
            print(out.stderr)
            return
        runs.append(json.loads(out.stdout))
    r = sorted(runs, key=lambda x: x["t"])[len(runs) // 2]
    print(f"  vesk (default merge, {r['pores']} pores)   Kx {r['md'][0]:7.1f}  Ky {r['md'][1]:7.1f}  "
          f"Kz {r['md'][2]:7.1f} mD   {r['t']:.2f} s")
    if not peers_installed("PoreSpy/OpenPNM", "openpnm", "porespy"):
        return
    out = subprocess.run([sys.executable, "-c", PERM_SNOW, str(data)], capture_output=True, text=True, env=env)
    if out.returncode:
        print("    snow2 + OpenPNM failed:", out.stderr.strip().splitlines()[-1:])
        return
    s = json.loads(out.stdout)
    print(f"  snow2 + OpenPNM ({s['pores']} pores)   Kx {s['md'][0]:7.1f}  Ky {s['md'][1]:7.1f}  "
          f"Kz {s['md'][2]:7.1f} mD   {s['t']:.2f} s")


# --- where the time goes ------------------------------------------------------------------------------

PROFILED = r"""
import json, sys, time
import numpy as np
import _vesk
args = json.loads(sys.argv[1])
sdf = np.load(args["sdf"])
extra = dict(np.load(args["flow"])) if args.get("flow") else {}
call = eval("lambda: " + args["call"])
t0 = time.perf_counter(); result = call(); wall = time.perf_counter() - t0
print(json.dumps(dict(wall=wall, voxels=int(sdf.size))))
"""


def profile_tool():
    """The Kokkos tool library of bench/kokkos_profile.cpp, built on demand."""
    src = ROOT / "bench" / "kokkos_profile.cpp"
    out = ROOT / "build" / "bench" / "kokkos_profile.so"
    if not out.exists() or out.stat().st_mtime < src.stat().st_mtime:
        out.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["c++", "-O2", "-std=c++17", "-shared", "-fPIC", str(src), "-o", str(out)], check=True)
    return out


def machine_check():
    """The gain of a second thread on this machine right now (bench/cpu_scaling.cpp, built on demand)."""
    src = ROOT / "bench" / "cpu_scaling.cpp"
    out = ROOT / "build" / "bench" / "cpu_scaling"
    if not out.exists() or out.stat().st_mtime < src.stat().st_mtime:
        out.parent.mkdir(parents=True, exist_ok=True)
        built = subprocess.run(["c++", "-O3", "-fopenmp", "-std=c++17", str(src), "-o", str(out)],
                               capture_output=True, text=True)
        if built.returncode:
            return "machine check unavailable (no OpenMP compiler)"
    return subprocess.run([str(out)], capture_output=True, text=True).stdout.strip()


def profile(call, sdf_path, threads, flow=None, site=None):
    """One call in a fresh interpreter under the tool library: the wall time and the tool's tables."""
    with tempfile.TemporaryDirectory() as tmp:
        table = pathlib.Path(tmp) / "profile.json"
        env = workers_env(threads)
        if site:
            env["PYTHONPATH"] = str(site)
        env.update(KOKKOS_PROFILE_LIBRARY=str(profile_tool()), KOKKOS_TOOLS_LIBS=str(profile_tool()),
                   VESK_PROFILE_OUT=str(table))
        arg = json.dumps(dict(sdf=str(sdf_path), call=call, flow=str(flow) if flow else None))
        out = subprocess.run([sys.executable, "-c", PROFILED, arg],
                             capture_output=True, text=True, env=env)
        if out.returncode != 0:
            raise RuntimeError(out.stderr)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        r.update(json.loads(table.read_text()))
    return r


def print_profile(title, r):
    wall, n = r["wall"], r["voxels"]
    print(f"  {title}: one call {wall * 1e3:.1f} ms ({n / wall / 1e6:.1f} Mvoxel/s); live Kokkos allocations "
          f"peak {r['peak_bytes'] / n:.1f} B/voxel")
    rows = [(k, v) for k, v in r["kernels"].items()] + [("copy " + k, v) for k, v in r["copies"].items()]
    rows.sort(key=lambda kv: -kv[1][0])
    covered = sum(v[0] for _, v in rows)
    print(f"    {'kernel':<44} {'ms':>8} {'share':>6} {'calls':>6}")
    for name, (sec, calls) in rows:
        if sec < 1e-4 * wall:
            continue
        print(f"    {name[:44]:<44} {sec * 1e3:8.2f} {sec / wall:6.1%} {calls:6d}")
    print(f"    {'(host work and launches outside kernels)':<44} {(wall - covered) * 1e3:8.2f} "
          f"{(wall - covered) / wall:6.1%}")
    if r["regions"]:
        print(f"    {'region (inclusive)':<44} {'ms':>8} {'share':>6} {'calls':>6}")
        for name, (sec, calls) in sorted(r["regions"].items(), key=lambda kv: -kv[1][0]):
            print(f"    {name[:44]:<44} {sec * 1e3:8.2f} {sec / wall:6.1%} {calls:6d}")


def bench_profile(n, threads=2):
    print(f"per-kernel profile, one call in a fresh interpreter, {n}^3 overlap volume, {threads} workers")
    path = volume("overlap", n)
    for call in ("_vesk.extract_pore_network(sdf, [0,0,0], [1,1,1])", "_vesk.segment_volume(sdf, [1,1,1])",
                 "_vesk.extract_pores(sdf, [0,0,0], [1,1,1])"):
        print_profile(call.split("(")[0], profile(call, path, threads))
    path = volume("packing", n)
    call = "_vesk.extract_network_flow(sdf, [0,0,0], [1,1,1], extra['u'], extra['v'], extra['w'], extra['p'])"
    print_profile(f"_vesk.extract_network_flow ({n}^3 packing)", profile(call, path, threads, curl_field(path)))


# --- before and after ----------------------------------------------------------------------------------

COMPARED = [
    ("extract_pores overlap", "overlap", "_vesk.extract_pores(sdf, [0,0,0], [1,1,1])", False),
    ("segment_volume overlap", "overlap", "_vesk.segment_volume(sdf, [1,1,1])", False),
    ("extract_pore_network overlap", "overlap", "_vesk.extract_pore_network(sdf, [0,0,0], [1,1,1])", False),
    ("extract_network_flow packing", "packing",
     "_vesk.extract_network_flow(sdf, [0,0,0], [1,1,1], extra['u'], extra['v'], extra['w'], extra['p'])", True),
]


def bench_compare(against, n, repeat, rounds):
    """This build against another one (a directory holding its _vesk module, found first on
    PYTHONPATH), alternating fresh interpreters so both see the same machine; medians of every call."""
    import statistics
    print(f"this build against {against}: {rounds} rounds of {repeat} calls each, alternating, {n}^3")
    print(f"  {machine_check()}")
    for name, kind, call, with_flow in COMPARED:
        path = volume(kind, n)
        fl = curl_field(path) if with_flow else None
        rep = max(1, repeat // 2) if with_flow else repeat
        med = {}
        for t in (1, 2):
            times = {"before": [], "after": []}
            peak = {}
            for _ in range(rounds):
                for which, site in (("before", against), ("after", None)):
                    r = measure(call, path, t, rep, flow=fl, site=site)
                    times[which].append(r["median"])
                    peak[which] = r["peak_above"] / r["voxels"]
            med[t] = {k: statistics.median(v) for k, v in times.items()}
            vox = n ** 3
            print(f"  {name:<30} workers={t}  before {med[t]['before'] * 1e3:8.1f} ms "
                  f"({vox / med[t]['before'] / 1e6:6.1f} Mvoxel/s, +{peak['before']:.1f} B/voxel)  "
                  f"after {med[t]['after'] * 1e3:8.1f} ms ({vox / med[t]['after'] / 1e6:6.1f} Mvoxel/s, "
                  f"+{peak['after']:.1f} B/voxel)  x{med[t]['before'] / med[t]['after']:.2f}", flush=True)
        print(f"    2 workers against 1: before x{med[1]['before'] / med[2]['before']:.2f}, "
              f"after x{med[1]['after'] / med[2]['after']:.2f}; {machine_check()}")
    for name, kind, call, with_flow in COMPARED[2:]:
        path = volume(kind, n)
        fl = curl_field(path) if with_flow else None
        calls = f"[{call} for _ in range(3)]"
        kernels = {"before": {}, "after": {}}
        for _ in range(rounds):
            for which, site in (("before", against), ("after", None)):
                r = profile(calls, path, 2, fl, site=site)
                for k, (sec, _) in r["kernels"].items():
                    kernels[which].setdefault(k, []).append(sec / 3)
        rows = {k: {w: statistics.median(kernels[w][k]) if k in kernels[w] else 0.0 for w in kernels}
                for k in set(kernels["before"]) | set(kernels["after"])}
        print(f"  {name}: kernels, ms a call (medians, 2 workers)")
        print(f"    {'kernel':<44} {'before':>8} {'after':>8}")
        for k, v in sorted(rows.items(), key=lambda kv: -max(kv[1].values())):
            if max(v.values()) >= 2e-3:
                print(f"    {k[:44]:<44} {v['before'] * 1e3:8.1f} {v['after'] * 1e3:8.1f}")
        print(f"    {'all kernels':<44} {sum(v['before'] for v in rows.values()) * 1e3:8.1f} "
              f"{sum(v['after'] for v in rows.values()) * 1e3:8.1f}")


# --- one large volume -------------------------------------------------------------------------------------

BIG = PEAK_RSS + r"""
import json, sys, time
import numpy as np
import _vesk
sdf = np.load(sys.argv[1], mmap_mode="r")
t0 = time.perf_counter()
pores, labels, pairs = _vesk.extract_pore_network(sdf, [0, 0, 0], [1, 1, 1])
wall = time.perf_counter() - t0
peak = peak_rss()
print(json.dumps(dict(wall=wall, peak=peak, pores=len(pores), pairs=len(pairs), voxels=int(sdf.size))))
"""


def big_volume(n, tile=256):
    """An n^3 SDF on disk (memory-mapped .npy): the periodic tile^3 overlap volume repeated, so
    the larger volume is exactly periodic too. Made once, slab by slab."""
    path = CACHE / f"overlap_{n}.npy"
    if not path.exists():
        base = np.load(volume("overlap", tile))
        reps = n // tile
        tmp = path.with_suffix(".partial.npy")
        out = np.lib.format.open_memmap(tmp, mode="w+", dtype=np.float32, shape=(n, n, n))
        for k in range(reps):
            out[k * tile:(k + 1) * tile] = np.tile(base, (1, reps, reps))
        out.flush()
        del out
        tmp.rename(path)
    return path


def bench_big(n=1024, threads=2):
    print(f"extract_pore_network on a memory-mapped {n}^3 SDF, {threads} workers, one call in a fresh interpreter "
          "(target: peak resident memory < 20 GiB)")
    path = big_volume(n)
    out = subprocess.run([sys.executable, "-c", BIG, str(path)], capture_output=True, text=True,
                         env=workers_env(threads))
    if out.returncode != 0:
        print("  failed: " + out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "  failed")
        return
    r = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"  {r['wall']:.1f} s ({r['voxels'] / r['wall'] / 1e6:.1f} Mvoxel/s), peak resident "
          f"{r['peak'] / 2**30:.2f} GiB ({r['peak'] / r['voxels']:.1f} B/voxel, the memory-mapped SDF's pages "
          f"included), {r['pores']} pores, {r['pairs']} label pairs")


# --- chunked extraction on Dask -----------------------------------------------------------------------

def sphere_image_zarr(n, chunk=256, radius=8.0, porosity=0.35, seed=3):
    """An n^3 segmented image (uint8, pore = 1) of random overlapping solid spheres, periodic, written to Zarr
    chunk by chunk (made once): no step holds the whole volume."""
    import zarr

    path = CACHE / f"spheres_{n}.zarr"
    done = path / "vesk-complete"
    if done.exists():
        return path
    rng = np.random.default_rng(seed)
    count = int(round(-np.log(porosity) * n ** 3 / (4.0 / 3.0 * np.pi * radius ** 3)))
    centres = rng.uniform(0, n, (count, 3))
    image = zarr.open_array(str(path), mode="w", shape=(n, n, n), dtype=np.uint8, chunks=(chunk,) * 3)
    reach = int(np.ceil(radius))
    offsets = np.arange(-reach, reach + 1)
    for lo in [(z, y, x) for z in range(0, n, chunk) for y in range(0, n, chunk) for x in range(0, n, chunk)]:
        hi = tuple(min(l + chunk, n) for l in lo)
        block = np.ones(tuple(h - l for l, h in zip(lo, hi)), np.uint8)
        # the sphere images (periodic) whose bounding box meets the block
        for shift in [(a, b, c) for a in (-n, 0, n) for b in (-n, 0, n) for c in (-n, 0, n)]:
            moved = centres + shift
            near = np.all((moved >= np.array(lo) - radius) & (moved < np.array(hi) + radius), axis=1)
            for cz, cy, cx in moved[near]:
                iz, iy, ix = (int(np.floor(v)) + offsets for v in (cz, cy, cx))
                kz, ky, kx = ((i >= l) & (i < h) for i, l, h in zip((iz, iy, ix), lo, hi))
                iz, iy, ix = iz[kz], iy[ky], ix[kx]
                if not (len(iz) and len(iy) and len(ix)):
                    continue
                d2 = ((iz - cz) ** 2)[:, None, None] + ((iy - cy) ** 2)[None, :, None] + ((ix - cx) ** 2)[None, None, :]
                sub = block[iz[0] - lo[0]:iz[-1] + 1 - lo[0], iy[0] - lo[1]:iy[-1] + 1 - lo[1],
                            ix[0] - lo[2]:ix[-1] + 1 - lo[2]]
                sub[d2 <= radius * radius] = 0
        image[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] = block
    done.touch()
    return path


CHUNKED = PEAK_RSS + r"""
import json, sys, time
import numpy as np
args = json.loads(sys.argv[1])
import zarr, vesk
from vesk.chunked import extract_chunked
t0 = time.perf_counter()
if args["mode"] == "single":
    net = vesk.extract(zarr.open_array(args["path"], mode="r")[...], periodic=args["periodic"])
    labels = net.labels
else:
    client = cluster = None
    if args["workers"]:
        import os
        from dask.distributed import Client, LocalCluster
        cluster = LocalCluster(n_workers=args["workers"], threads_per_worker=1, processes=True,
                               memory_limit=args["memory_limit"], dashboard_address=None,
                               env={"OMP_NUM_THREADS": "1"})
        client = Client(cluster)
    net = extract_chunked(args["path"], chunks=args["chunks"], periodic=args["periodic"], client=client,
                          workdir=args["workdir"], labels=args["labels"])
    worker_peaks = []
    if client is not None:
        worker_peaks = sorted(client.run(peak_rss).values())
        client.close(); cluster.close()
    labels = None
wall = time.perf_counter() - t0
out = dict(wall=wall, pores=net.n_pores, throats=net.n_throats, peak=peak_rss(),
           timings=net.timings, halo=(getattr(net, "chunk_info", None) or {}).get("widest_halo"),
           box=(getattr(net, "chunk_info", None) or {}).get("box_shape"))
if args["mode"] != "single":
    out["worker_peaks"] = worker_peaks
if args.get("save_labels") and labels is not None:
    np.save(args["save_labels"], labels)
print(json.dumps(out))
"""


def run_chunked(mode, path, threads, **kw):
    arg = dict(mode=mode, path=str(path), periodic=kw.get("periodic", False), chunks=kw.get("chunks", 256),
               workers=kw.get("workers", 0), memory_limit=kw.get("memory_limit", "auto"),
               workdir=kw.get("workdir"), labels=kw.get("labels"), save_labels=kw.get("save_labels"))
    out = subprocess.run([sys.executable, "-c", CHUNKED, json.dumps(arg)], capture_output=True, text=True,
                         env=workers_env(threads))
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-3000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


def bench_chunked(n=512, chunk=256):
    import zarr

    print(f"chunked extraction against the single call: {n}^3 sphere image (cut sample) from Zarr, chunks {chunk}^3")
    path = sphere_image_zarr(n, chunk)
    with tempfile.TemporaryDirectory(dir=CACHE) as work:
        single = run_chunked("single", path, 2, save_labels=os.path.join(work, "single.npy"))
        print(f"  single call, 2 workers:               {single['wall']:7.1f} s  peak {single['peak'] / 2**30:5.2f} GiB  "
              f"{single['pores']} pores, {single['throats']} throats")
        runs = [("chunked here, 2 workers", dict(threads=2)),
                ("chunked, LocalCluster 2 x 1 worker", dict(threads=1, workers=2))]
        for name, kw in runs:
            labels = os.path.join(work, "labels.zarr")
            r = run_chunked("chunked", path, kw.pop("threads"), chunks=chunk, workdir=os.path.join(work, "w"),
                            labels=labels, **kw)
            same = np.array_equal(np.load(os.path.join(work, "single.npy")), zarr.open_array(labels, mode="r")[...])
            peaks = ", ".join(f"{p / 2**30:.2f}" for p in r["worker_peaks"]) or "-"
            print(f"  {name:<36} {r['wall']:7.1f} s  x{r['wall'] / single['wall']:.2f} of the single call; driver "
                  f"peak {r['peak'] / 2**30:.2f} GiB, worker peaks {peaks} GiB; widest halo {r['halo']}; "
                  f"{r['pores']} pores, {r['throats']} throats; labels {'equal' if same else 'DIFFER'}")
            stages = ", ".join(f"{k} {v:.1f}" for k, v in r["timings"].items())
            print(f"      stages (s): {stages}")


def bench_chunk_sizes(sizes=(16, 32, 48, 64, 77, 100, 128, 200, 512), repeat=3):
    """Chunk size against time on Berea 200^3 (cut), in one process with 2 workers: the median of `repeat` runs
    per size, as a ratio to the fastest size."""
    import zarr

    print("chunk size against time: Berea 200^3 image (cut) from Zarr, chunked in this process, 2 workers")
    data = berea()
    if data is None:
        return
    with np.load(data) as d:
        im = d["im"]
    with tempfile.TemporaryDirectory(dir=CACHE) as work:
        path = os.path.join(work, "berea.zarr")
        z = zarr.open_array(path, mode="w", shape=im.shape, dtype=np.uint8, chunks=(50, 50, 50))
        z[...] = im.astype(np.uint8)
        single = float(np.median([run_chunked("single", path, 2)["wall"] for _ in range(repeat)]))
        print(f"  single call:  {single:7.2f} s", flush=True)
        rows = []
        for size in sizes:
            runs = [run_chunked("chunked", path, 2, chunks=size, workdir=os.path.join(work, "w")) for _ in range(repeat)]
            t = float(np.median([r["wall"] for r in runs]))
            rows.append((size, t))
            print(f"  chunks {size:>3}:   {t:7.2f} s  x{t / single:.1f} of the single call; {runs[0]['pores']} pores; "
                  f"boxes {runs[0].get('box')}", flush=True)
        best = min(t for _, t in rows)
        print("  against the fastest size: " + ", ".join(f"{size} x{t / best:.2f}" for size, t in rows))


def bench_chunked_big(n=1536, chunk=256, memory_limit="6GB"):
    print(f"chunked extraction of a {n}^3 sphere image ({n ** 3 / 2**31:.2f} x 2^31 voxels) from Zarr, chunks "
          f"{chunk}^3, LocalCluster of 2 workers x 1 thread, memory limit {memory_limit} each")
    t0 = time.perf_counter()
    cached = (CACHE / f"spheres_{n}.zarr" / "vesk-complete").exists()
    path = sphere_image_zarr(n, chunk)
    made = "cached" if cached else f"made in {time.perf_counter() - t0:.0f} s"
    print(f"  image in Zarr: {path} ({made})")
    with tempfile.TemporaryDirectory(dir=CACHE) as work:
        r = run_chunked("chunked", path, 1, chunks=chunk, workers=2, memory_limit=memory_limit,
                        workdir=os.path.join(work, "w"), labels=os.path.join(work, "labels.zarr"))
    peaks = ", ".join(f"{p / 2**30:.2f}" for p in r["worker_peaks"])
    print(f"  {r['wall']:.0f} s wall ({n ** 3 / r['wall'] / 1e6:.1f} Mvoxel/s); worker peaks {peaks} GiB; driver peak "
          f"{r['peak'] / 2**30:.2f} GiB; widest halo {r['halo']}; {r['pores']} pores, {r['throats']} throats")
    print("      stages (s): " + ", ".join(f"{k} {v:.0f}" for k, v in r["timings"].items()))


# --- idle workers ---------------------------------------------------------------------------------------

IDLE = r"""
import os, time
import numpy as np
import _vesk
_vesk.extract_pore_network(np.load(os.environ["VESK_IDLE_SDF"]), [0,0,0], [1,1,1])
t = os.times(); c0 = t.user + t.system; w0 = time.monotonic()
time.sleep(5)
t = os.times(); print((t.user + t.system - c0) / (time.monotonic() - w0))
"""


def bench_idle(threads=2):
    print(f"idle CPU after import and one call, {threads} workers, 5 s of time.sleep (target: <= 2 % of a core)")
    env = workers_env(threads)
    env["VESK_IDLE_SDF"] = str(volume("overlap", 64))
    out = subprocess.run([sys.executable, "-c", IDLE], capture_output=True, text=True, env=env, check=True)
    print(f"  process CPU while idle: {float(out.stdout.split()[-1]):.1%} of a core")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", default="pores,segment,network,record,merge,permeability,flow,vti,berea,stokes,profile,"
                                      "idle")
    ap.add_argument("--against", help="with --only compare: a directory holding another build's _vesk module")
    ap.add_argument("--rounds", type=int, default=3, help="with --only compare: alternations of the two builds")
    args = ap.parse_args()
    only = set(args.only.split(","))
    print(f"vesk benchmarks on {os.cpu_count()} CPUs; inputs cached in {CACHE}")
    if "pores" in only:
        bench_pores(args.size, args.repeat)
    if "segment" in only:
        bench_segment(args.size, args.repeat)
    if "network" in only:
        bench_network(args.size, args.repeat)
    if "record" in only:
        bench_record(args.size, args.repeat)
    if "flow" in only:
        bench_flow(sorted({args.size // 2, args.size}), args.repeat)
    if "vti" in only:
        bench_vti(args.size, args.repeat)
    if "berea" in only:
        bench_berea(args.repeat)
    if "merge" in only:
        bench_merge(args.repeat)
    if "permeability" in only:
        bench_permeability(args.repeat)
    if "profile" in only:
        bench_profile(args.size)
    if "idle" in only:
        bench_idle()
    if "big" in only:
        bench_big()
    if "chunked" in only:
        bench_chunked()
    if "chunk-sizes" in only:
        bench_chunk_sizes()
    if "chunked-big" in only:
        bench_chunked_big()
    if {"distance", "image"} & only:
        import bench_distance

        if "distance" in only:
            bench_distance.bench_distance()
        if "image" in only:
            bench_distance.bench_image()
    if {"stokes", "stokes-peer", "stokes-scaling", "stokes-validate"} & only:
        import bench_stokes

        if "stokes-peer" in only:
            bench_stokes.bench_stokes_peer()
        elif "stokes" in only:
            bench_stokes.bench_stokes()
        if "stokes-scaling" in only:
            bench_stokes.bench_stokes_scaling()
        if "stokes-validate" in only:
            bench_stokes.bench_stokes_validate()
    if "compare" in only:
        if not args.against:
            ap.error("--only compare needs --against DIR")
        bench_compare(args.against, args.size, args.repeat, args.rounds)


if __name__ == "__main__":
    main()
