"""A real process: any thread, fork and spawn, subinterpreters, odd arrays, label types, NaN fields,
worker counts, interrupts, JSON."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vesk
import vesk
from conftest import run_python, smooth_volume

TESTS = os.path.dirname(os.path.abspath(__file__))
SDF = smooth_volume((12, 13, 14), seed=2, offset=0.5)


def test_calls_from_many_threads_equal_sequential_calls():
    out = run_python(f"""
        import sys, threading, numpy as np
        sys.path.insert(0, {TESTS!r})
        from conftest import smooth_volume
        first = {{}}
        def importer():  # the first import of _vesk happens in a thread
            import _vesk
            first["n"] = len(_vesk.extract_pores(np.ones((4, 4, 4), np.float32), [0, 0, 0], [1, 1, 1]))
        t = threading.Thread(target=importer); t.start(); t.join()
        import _vesk
        vols = [smooth_volume((24, 25, 26), seed=s, offset=0.5) for s in range(4)]
        seq = [_vesk.extract_network(v, [0, 0, 0], [1, 1, 1]) for v in vols]
        out = [None] * 4
        def work(i):
            out[i] = _vesk.extract_network(vols[i], [0, 0, 0], [1, 1, 1])
        ts = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        [t.start() for t in ts]; [t.join() for t in ts]
        same = all(all(np.array_equal(a[k], b[k]) for k in a) for a, b in zip(seq, out))
        print(first["n"], same, len(_vesk.extract_pores(np.ones((4, 4, 4), np.float32), [0, 0, 0], [1, 1, 1])))
    """, threads=2)
    assert out.split() == ["1", "True", "1"]


@pytest.mark.parametrize("method, expected", [
    ("fork", "RuntimeError: the parallel runtime of _vesk does not survive fork()"),
    ("spawn", "ok 1"),
])
def test_multiprocessing(tmp_path, method, expected):
    code = f"""
        import multiprocessing as mp, numpy as np
        import _vesk
        def f(_):
            try:
                return "ok %d" % len(_vesk.extract_pores(np.ones((4, 4, 4), np.float32), [0, 0, 0], [1, 1, 1]))
            except RuntimeError as e:
                return "RuntimeError: " + str(e)
        if __name__ == "__main__":
            with mp.get_context({method!r}).Pool(2) as pool:
                results = pool.map(f, range(2))
            print(results[0]); print(results[1]); print(f(0))
    """
    script = tmp_path / "pool.py"  # spawned workers import the main module from its file
    script.write_text(textwrap.dedent(code))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OMP_NUM_THREADS="2"))
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0, proc.stderr
    assert lines[0].startswith(expected) and lines[1].startswith(expected)
    assert lines[2] == "ok 1"  # the parent is unaffected


def test_subinterpreters_are_refused_and_the_main_one_goes_on():
    out = run_python("""
        import _xxsubinterpreters as interpreters, numpy as np
        import _vesk
        iid = interpreters.create()
        try:
            interpreters.run_string(iid, "import _vesk")
        except Exception as e:
            print(str(e).splitlines()[0])
        interpreters.destroy(iid)
        print(len(_vesk.extract_pores(np.ones((4, 4, 4), np.float32), [0, 0, 0], [1, 1, 1])))
    """)
    lines = out.splitlines()
    assert "ImportError" in lines[0] and "cannot be imported in a subinterpreter" in lines[0]
    assert lines[1] == "1"


def _readonly(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def _mapped(tmp_path, a):
    path = tmp_path / f"m{len(list(tmp_path.iterdir()))}.npy"
    np.save(path, a)
    return np.load(path, mmap_mode="r")


ARRAYS = [
    ("read-only", lambda tmp, a: _readonly(a)),
    ("memory-mapped", _mapped),
    ("strided view", lambda tmp, a: np.pad(a, ((0, 0), (0, 0), (0, 3)))[:, :, :a.shape[2]]),
    ("reversed view", lambda tmp, a: a[::-1, :, ::-1].copy()[::-1, :, ::-1]),
    ("Fortran order", lambda tmp, a: np.asfortranarray(a)),
]


@pytest.mark.parametrize("name, make", ARRAYS, ids=[a[0] for a in ARRAYS])
def test_arrays_of_any_layout(tmp_path, name, make):
    ref = _vesk.extract_network(SDF, [0, 0, 0], [1, 1, 1])
    arr = make(tmp_path, SDF)
    got = _vesk.extract_network(arr, [0, 0, 0], [1, 1, 1])
    for key in ref:
        np.testing.assert_array_equal(got[key], ref[key], err_msg=key)
    u = make(tmp_path, np.zeros(SDF.shape))
    assert len(_vesk.extract_network_flow(arr, [0, 0, 0], [1, 1, 1], u, u, u, u)["pores"]) == len(ref["pore_radius"])
    assert vesk.extract(arr).n_pores == vesk.extract(SDF).n_pores


def test_big_endian_through_the_package_and_a_clear_refusal_in_the_core():
    big = SDF.astype(">f4")
    assert vesk.extract(big).n_pores == vesk.extract(SDF).n_pores
    image = (SDF > 0).astype(">i4")
    assert vesk.extract(image).n_pores == vesk.extract(SDF > 0).n_pores
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _vesk.extract_pores(big, [0, 0, 0], [1, 1, 1])


def test_a_broadcast_view_of_a_huge_grid_is_refused_before_any_copy():
    view = np.broadcast_to(np.float32(1.0), (46341, 46341, 1))  # 8.6 GB if it were copied
    out = run_python("""
        import resource, numpy as np, _vesk
        view = np.broadcast_to(np.float32(1.0), (46341, 46341, 1))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            _vesk.extract_pores(view, [0, 0, 0], [1, 1, 1])
        except RuntimeError as e:
            print(str(e).split(":")[0])
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    message, grown_mb = out.splitlines()
    assert message == "SDF grid is too large" and int(grown_mb) < 100
    assert view.strides == (0, 0, 0)


LABELS = [
    (np.int64, None),
    (np.uint8, None),
    (np.int16, None),
    (np.float64, "segmentation must hold integer labels (floats are not converted)"),
    (np.bool_, "segmentation must hold integer labels"),
]


@pytest.mark.parametrize("dtype, message", LABELS, ids=[np.dtype(d).name for d, _ in LABELS])
def test_label_types(dtype, message):
    seg = np.zeros((4, 5, 6), np.int32)
    seg[:, :, 3:] = 2
    seg[0, 0, 0] = 1
    ref = _vesk.extract_topology(seg)
    if message is None:
        np.testing.assert_array_equal(_vesk.extract_topology(seg.astype(dtype)), ref)
    else:
        with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
            _vesk.extract_topology(seg.astype(dtype))


def test_labels_that_do_not_fit_in_int32_are_refused():
    seg = np.zeros((2, 2, 2), np.int64)
    seg[0, 0, 0] = 2 ** 32 + 1  # would become 1 if cast
    with pytest.raises(RuntimeError, match="segmentation holds 1 labels outside the int32 range"):
        _vesk.extract_topology(seg)
    with pytest.raises(RuntimeError, match="outside the int32 range"):
        _vesk.extract_topology(np.full(8, 2 ** 31, np.uint32), (2, 2, 2))
    with pytest.raises(RuntimeError, match="segmentation length does not match shape_zyx"):
        _vesk.extract_topology(np.zeros(0, np.int32), [2 ** 21, 2 ** 21, 2 ** 22])  # the product overflows int64


FIELDS = [
    ("u", dict(u=np.nan)), ("p", dict(p=np.inf)), ("oz", dict(oz=-np.inf)), ("grad_p_zyx", dict(grad=np.nan)),
]


@pytest.mark.parametrize("name, bad", FIELDS, ids=[f[0] for f in FIELDS])
def test_non_finite_flow_fields_are_refused(name, bad):
    fields = {k: np.zeros(SDF.shape) for k in ("u", "v", "w", "p")}
    openness = {k: np.ones(SDF.shape) for k in ("ox", "oy", "oz")}
    grad = [0.0, 0.0, 0.0]
    for key, value in bad.items():
        if key == "grad":
            grad[1] = value
        elif key in fields:
            fields[key][1, 2, 3] = value
        else:
            openness[key][1, 2, 3] = value
    with pytest.raises(RuntimeError) as err:
        _vesk.extract_network_flow(SDF, [0, 0, 0], [1, 1, 1], **fields, **openness, grad_p_zyx=grad)
    expected = "grad_p_zyx values must be finite" if name == "grad_p_zyx" else f"{name} contains non-finite values"
    assert str(err.value) == expected


@pytest.mark.parametrize("value", ["100000", "4096"])
def test_worker_counts_beyond_the_machine_are_lowered_with_a_warning(value):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import numpy as np, _vesk
        print(_vesk.worker_count, len(_vesk.extract_pores(np.ones((4, 4, 4), np.float32), [0, 0, 0], [1, 1, 1])))
    """)], capture_output=True, text=True, timeout=120, env=dict(os.environ, OMP_NUM_THREADS=value))
    assert proc.returncode == 0, proc.stderr
    workers, pores = map(int, proc.stdout.split())
    ceiling = max(64, 8 * (os.cpu_count() or 1))
    assert pores == 1 and workers == min(int(value), ceiling)
    assert ("RuntimeWarning" in proc.stderr) == (int(value) > ceiling)


def test_ctrl_c_interrupts_a_long_call_and_the_runtime_stays_usable():
    out = run_python("""
        import os, signal, threading, time, numpy as np, _vesk
        from vesk.samples import sphere_packing_sdf
        sdf = sphere_packing_sdf(160, seed=1)
        t0 = time.perf_counter(); _vesk.extract_network(sdf, [0, 0, 0], [1, 1, 1]); full = time.perf_counter() - t0
        threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        t0 = time.perf_counter()
        try:
            _vesk.extract_network(sdf, [0, 0, 0], [1, 1, 1])
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted", (time.perf_counter() - t0) < full)
        print(len(_vesk.extract_pores(np.ones((4, 4, 4), np.float32), [0, 0, 0], [1, 1, 1])))
    """, threads=1)
    assert out.split() == ["interrupted", "True", "1"]


def test_json_exports_are_strict_json(tmp_path):
    net = vesk.extract(SDF, merge=None)
    net.throat_data["odd"] = np.where(np.arange(net.n_throats) % 2, np.nan, 1.0)
    path = net.save(tmp_path / "n.json")
    text = path.read_text()
    assert "NaN" not in text and "Infinity" not in text
    json.loads(text, parse_constant=lambda c: pytest.fail(f"non-JSON constant {c}"))
    back = vesk.load(path)
    np.testing.assert_array_equal(np.isnan(back.throat_data["odd"]), np.isnan(net.throat_data["odd"]))


def test_finalize_while_other_threads_call():
    for _ in range(5):  # a race: repeated
        out = run_python("""
            import random, threading, time, numpy as np, _vesk
            seg = np.ones((2, 2, 2), np.int32)
            ends = []
            def loop():
                while True:
                    try:
                        _vesk.extract_topology(seg)
                    except RuntimeError as e:
                        ends.append(str(e).startswith("the parallel runtime has been finalised"))
                        return
            threads = [threading.Thread(target=loop, daemon=True) for _ in range(4)]
            [t.start() for t in threads]
            time.sleep(random.uniform(0.01, 0.05))
            _vesk.finalize()
            [t.join(5) for t in threads]
            print(sum(t.is_alive() for t in threads), all(ends), len(ends))
        """, threads=2)
        assert out.split() == ["0", "True", "4"]


def test_a_signal_handler_calling_during_a_call_is_refused_not_deadlocked():
    out = run_python("""
        import signal, numpy as np, _vesk
        from vesk.samples import sphere_packing_sdf
        sdf = sphere_packing_sdf(96, seed=1)
        seen = []
        def handler(signum, frame):
            try:
                _vesk.finalize()
            except RuntimeError as e:
                seen.append(str(e))
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        _vesk.extract_network(sdf, [0, 0, 0], [1, 1, 1])
        print(seen[0] if seen else "handler did not run during the call")
        print(len(_vesk.extract_pores(np.ones((4, 4, 4), np.float32), [0, 0, 0], [1, 1, 1])))
    """, threads=1)
    first, last = out.strip().splitlines()
    assert first.startswith("_vesk cannot be called while one of its calls is in progress") and last == "1"


def test_a_failed_import_leaves_no_runtime_behind():
    proc = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", textwrap.dedent("""
        import threading
        try:
            import _vesk
        except ImportError:
            print("refused")
        print(threading.active_count())
    """)], capture_output=True, text=True, timeout=120, env=dict(os.environ, OMP_NUM_THREADS="100000"))
    assert proc.stdout.split() == ["refused", "1"]
    assert "still initialized" not in proc.stderr


@pytest.mark.parametrize("convert", [lambda a: a.astype(np.int64), np.asfortranarray, lambda a: a.astype(np.uint16)],
                         ids=["int64", "Fortran order", "uint16"])
def test_label_volumes_of_any_integer_type_and_layout(convert):
    rec = _vesk.extract_network(SDF, [0, 0, 0], [1, 1, 1])
    labels = rec["labels"]
    if convert(np.zeros(1, np.int32)).dtype == np.uint16:
        labels = np.where(labels < 0, 0, labels)  # unsigned: no grains
    ref = _vesk.extract_network_from_labels(SDF, labels, [0, 0, 0], [1, 1, 1])
    got = _vesk.extract_network_from_labels(SDF, convert(labels), [0, 0, 0], [1, 1, 1])
    for key in ref:
        np.testing.assert_array_equal(got[key], ref[key], err_msg=key)
    with pytest.raises(RuntimeError, match="labels must hold integer labels"):
        _vesk.extract_network_from_labels(SDF, labels.astype(np.float32), [0, 0, 0], [1, 1, 1])
