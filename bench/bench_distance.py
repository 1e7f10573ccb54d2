"""Benchmarks of the distance transform and of image-to-network extraction.

    python bench/bench_vesk.py --only distance   # the transform against edt and SciPy, 256^3 and 512^3
    python bench/bench_vesk.py --only image      # Berea 200^3: vesk.extract(image) against the core's
                                                 # extraction from a ready SDF, cut and periodic; snow2

Every measurement runs in a fresh interpreter with a fixed worker count; times are medians of the repeats;
memory is the interpreter's peak resident set (VmHWM) above what it held with the image loaded.
"""
import json
import statistics
import os
import pathlib
import subprocess
import sys

import numpy as np

from bench_stokes import MEMORY

ROOT = pathlib.Path(__file__).resolve().parent.parent
CACHE = pathlib.Path(os.environ.get("VESK_CACHE", pathlib.Path.home() / ".cache" / "vesk")) / "bench"
BEREA = ROOT.parent / "shared" / "data" / "berea_200.npz"

RUN = MEMORY + r"""
import json, math, statistics, sys, time
import numpy as np

args = json.loads(sys.argv[1])
data = np.load(args["image"])
im = np.ascontiguousarray(data["im"] if hasattr(data, "files") else data)
threads = args["threads"]
periodic = args["periodic"]

def padded_edt(mask):
    # the package's former periodic path: wrap the image by the largest cut distance, transform twice
    import edt
    d_pore = edt.edt(mask, black_border=False, parallel=threads)
    d_solid = edt.edt(~mask, black_border=False, parallel=threads)
    reach = max(float(d_pore.max()), float(d_solid.max()))
    pad = [(int(math.ceil(reach)) + 1,) * 2] * 3
    big = np.pad(mask, pad, mode="wrap")
    inner = tuple(slice(p[0], p[0] + n) for p, n in zip(pad, mask.shape))
    return (edt.edt(big, black_border=False, parallel=threads)[inner]
            - edt.edt(~big, black_border=False, parallel=threads)[inner]).astype(np.float32)

def call():
    kind = args["kind"]
    if kind == "vesk":
        import _vesk
        return _vesk.signed_distance(im, [1, 1, 1], [periodic] * 3)
    if kind == "edt":
        if periodic:
            return padded_edt(im)
        import edt
        return (edt.edt(im, black_border=False, parallel=threads)
                - edt.edt(~im, black_border=False, parallel=threads)).astype(np.float32)
    if kind == "scipy":
        from scipy.ndimage import distance_transform_edt as d
        return (d(im) - d(~im)).astype(np.float32)
    if kind == "extract":
        import vesk
        return vesk.extract(im, spacing_zyx=(5.345,) * 3, periodic=periodic)
    if kind == "core":
        import _vesk
        return _vesk.extract_network(sdf, [0, 0, 0], [1, 1, 1])
    if kind == "snow2":
        import porespy
        return porespy.networks.snow2(im, voxel_size=5.345)
    raise ValueError(kind)

if args["kind"] == "core":  # the core's extraction from a ready SDF (the one vesk.extract computes)
    import _vesk
    sdf = _vesk.network_sdf(im, [1, 1, 1], [periodic] * 3, not periodic)
if args["kind"] in ("vesk", "core", "extract"):
    import _vesk  # runtime up before timing
before = rss()
times = []
for _ in range(args["repeat"]):
    t0 = time.perf_counter(); r = call(); times.append(time.perf_counter() - t0)
    del r
print(json.dumps(dict(median=statistics.median(times), peak=hwm() - before, voxels=int(im.size))))
"""


def _run(kind, image, periodic=False, threads=2, repeat=3):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    env.pop("KOKKOS_NUM_THREADS", None)
    arg = json.dumps(dict(kind=kind, image=str(image), periodic=periodic, threads=threads, repeat=repeat))
    out = subprocess.run([sys.executable, "-c", RUN, arg], capture_output=True, text=True, env=env)
    if out.returncode:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"
    return json.loads(out.stdout.strip().splitlines()[-1]), None


def _available(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def _image(n, porosity=0.35, seed=5):
    """A smooth random two-phase image (Gaussian-filtered noise, thresholded), periodic by construction."""
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"distance_{n}_{porosity}_{seed}.npy"
    if not path.exists():
        rng = np.random.default_rng(seed)
        noise = rng.standard_normal((n, n, n)).astype(np.float32)
        k = np.fft.fftfreq(n).astype(np.float32)
        spec = np.fft.rfftn(noise)
        kz, ky, kx = np.meshgrid(k, k, np.fft.rfftfreq(n).astype(np.float32), indexing="ij")
        spec *= np.exp(-2 * (np.pi * 3.0) ** 2 * (kx ** 2 + ky ** 2 + kz ** 2))
        field = np.fft.irfftn(spec, s=(n, n, n))
        np.save(path, field < np.quantile(field, porosity))
    return path


def bench_distance(sizes=(256, 512), threads=2):
    print(f"signed distance transform (both phases, float32 out), {threads} workers, median of 3")
    for n in sizes:
        path = _image(n)
        for periodic in (False, True):
            rows = []
            for kind in ("vesk", "edt", "scipy"):
                if kind == "edt" and not _available("edt"):
                    continue
                if kind == "scipy" and (periodic or n > 256):
                    continue  # SciPy has no periodic transform; 512^3 takes minutes
                r, err = _run(kind, path, periodic, threads)
                rows.append((kind, r, err))
            base = rows[0][1]
            for kind, r, err in rows:
                if r is None:
                    print(f"  {n}^3 {'periodic' if periodic else 'cut':<8} {kind:<6} failed: {err}")
                    continue
                ratio = "" if base is None or kind == "vesk" else f"  vesk is x{r['median'] / base['median']:.2f} faster"
                label = kind + (" (padded)" if kind == "edt" and periodic else "")
                print(f"  {n}^3 {'periodic' if periodic else 'cut':<8} {label:<13} {r['median']:7.2f} s  "
                      f"{r['voxels'] / r['median'] / 1e6:6.1f} Mvoxel/s  peak +{r['peak'] / r['voxels']:5.1f} B/voxel"
                      f"{ratio}", flush=True)


def bench_image(threads=2):
    if not BEREA.exists():
        print(f"Berea sample not found at {BEREA}: skipped")
        return
    print(f"Berea 200^3: image to merged network (vesk.extract) against the core's extraction from a ready SDF, "
          f"{threads} workers, median of 3")
    for periodic in (False, True):
        # the two alternate, three rounds of three calls each: on a shared machine a ratio of two runs
        # made minutes apart moves by a third
        es, cs, err = [], [], None
        for _ in range(3):
            e, err = _run("extract", BEREA, periodic, threads)
            c, err2 = _run("core", BEREA, periodic, threads)
            if e is None or c is None:
                err = err or err2
                break
            es.append(e["median"])
            cs.append(c["median"])
        if err:
            print("  failed:", err)
            continue
        e, c = {"median": statistics.median(es)}, {"median": statistics.median(cs)}
        print(f"  {'periodic' if periodic else 'cut':<8}  vesk.extract {e['median']:6.2f} s   core from SDF "
              f"{c['median']:6.2f} s   ratio {e['median'] / c['median']:.2f} (target {'1.4' if periodic else '1.3'}; "
              f"rounds {', '.join(f'{a / b:.2f}' for a, b in zip(es, cs))})", flush=True)
        if not periodic and _available("porespy"):
            s, err = _run("snow2", BEREA, False, threads, repeat=1)
            if s is not None:
                print(f"            PoreSpy snow2 {s['median']:6.2f} s: vesk.extract is x{s['median'] / e['median']:.1f} "
                      "faster")
