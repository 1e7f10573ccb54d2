"""Fuzz the VTI reader: mutations of a file written by VTK, each read in a subprocess with a timeout.

    python tools/fuzz_vti.py [--cases 10000] [--jobs 2] [--timeout 20] [--sanitize]

Outcomes: ok (read), error (a Python exception: the expected refusal), crash (killed by a signal),
timeout, sanitizer (a report from AddressSanitizer/UndefinedBehaviorSanitizer on stderr). With
--sanitize the reader is the ASan/UBSan build that `make sanitize` leaves in build/asan-site.
Not part of the test run: it takes tens of minutes.
"""
import argparse
import collections
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
READ = "import sys, _vesk\ntry:\n    _vesk.SDFReader.read_vti(sys.argv[1])\nexcept Exception as e:\n    sys.exit(3)\n"


def vtk_file(path):
    import vtk
    from vtk.util import numpy_support

    rng = np.random.default_rng(0)
    image = vtk.vtkImageData()
    image.SetDimensions(6, 5, 4)
    a = numpy_support.numpy_to_vtk(rng.standard_normal(120).astype(np.float32), deep=True, array_type=vtk.VTK_FLOAT)
    a.SetName("sdf")
    image.GetPointData().SetScalars(a)
    w = vtk.vtkXMLImageDataWriter()
    w.SetFileName(str(path))
    w.SetInputData(image)
    w.SetDataModeToAppended()
    w.EncodeAppendedDataOff()
    w.SetCompressorTypeToNone()
    w.SetHeaderTypeToUInt64()
    assert w.Write() == 1
    return path.read_bytes()


def mutate(valid, rng):
    data = bytearray(valid)
    kind = rng.integers(0, 4)
    if kind == 0:  # cut short
        data = data[:rng.integers(0, len(data))]
    elif kind == 1:  # numbers in the header replaced by extreme ones
        head = bytes(data[:valid.index(b"_")])
        digits = [i for i, c in enumerate(head) if chr(c).isdigit()]
        if digits:
            i = digits[rng.integers(0, len(digits))]
            big = rng.choice([b"9223372036854775807", b"-9223372036854775808", b"4294967296", b"-1", b"0"])
            data[i:i + 1] = big
    for _ in range(rng.integers(1, 8)):  # random bytes anywhere
        if data:
            data[rng.integers(0, len(data))] = rng.integers(0, 256)
    return bytes(data)


def run(case, env, timeout):
    try:
        proc = subprocess.run([sys.executable, "-c", READ, case], capture_output=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return "timeout", case
    err = proc.stderr.decode(errors="replace")
    if "Sanitizer" in err or "runtime error:" in err:
        return "sanitizer", case
    if proc.returncode < 0:
        return "crash", case
    return {0: "ok", 3: "error"}.get(proc.returncode, "crash"), case


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", type=int, default=10000)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--sanitize", action="store_true", help="read with the ASan/UBSan build in build/asan-site")
    args = ap.parse_args()
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if args.sanitize:
        site = ROOT / "build" / "asan-site"
        if not site.is_dir():
            sys.exit("build/asan-site is missing: run `make sanitize` first")
        gxx = lambda lib: subprocess.run(["g++", f"-print-file-name={lib}"], capture_output=True,  # noqa: E731
                                         text=True).stdout.strip()
        env.update(PYTHONPATH=str(site), LD_PRELOAD=f"{gxx('libasan.so')}:{gxx('libubsan.so')}",
                   ASAN_OPTIONS="detect_leaks=0:abort_on_error=1",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    counts = collections.Counter()
    bad = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        valid = vtk_file(tmp / "valid.vti")
        rng = np.random.default_rng(args.seed)
        paths = []
        for i in range(args.cases):
            path = tmp / f"case{i}.vti"
            path.write_bytes(mutate(valid, rng))
            paths.append(str(path))
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for outcome, case in pool.map(lambda c: run(c, env, args.timeout), paths):
                counts[outcome] += 1
                if outcome in ("crash", "timeout", "sanitizer"):
                    bad.append(case)
                    (ROOT / "build").mkdir(exist_ok=True)
                    (ROOT / "build" / f"fuzz-{outcome}-{len(bad)}.vti").write_bytes(pathlib.Path(case).read_bytes())
    print(f"{args.cases} cases{' (ASan/UBSan build)' if args.sanitize else ''}: " +
          ", ".join(f"{k} {counts.get(k, 0)}" for k in ("ok", "error", "crash", "timeout", "sanitizer")))
    if bad:
        print("kept in build/: " + ", ".join(f"fuzz-*-{i + 1}.vti" for i in range(len(bad))))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
