"""Results do not depend on the number of workers."""
import hashlib

import pytest

from conftest import run_python

SCRIPT = """
import hashlib, numpy as np, _vesk, sys
sys.path.insert(0, {tests!r})
from conftest import smooth_volume, sphere_packing_sdf
rng = np.random.default_rng(7)
vols = [smooth_volume((24, 20, 22), seed=5),
        sphere_packing_sdf((30, 30, 30), rng.uniform(0, 30, (25, 3)), 4.0)]
h = hashlib.sha256()
for sdf in vols:
    pores = sorted((p.x, p.y, p.z, p.radius) for p in _vesk.extract_pores(sdf, [0, 0, 0], [1, 1, 1]))
    h.update(np.array(pores, np.float32).tobytes())
    seg = _vesk.segment_volume(sdf, [1, 1, 1])
    h.update(seg.tobytes())
    h.update(_vesk.extract_topology(seg).tobytes())
    p2, s2, c2 = _vesk.extract_pore_network(sdf, [0, 0, 0], [1, 1, 1])
    h.update(s2.tobytes()); h.update(c2.tobytes())
    h.update(np.array([(p.x, p.y, p.z, p.radius) for p in p2], np.float32).tobytes())  # in peak order
    fr = np.random.default_rng(11)
    fields = [fr.standard_normal(sdf.shape) for _ in range(4)]
    openness = [fr.choice([0.0, 0.3, 1.0], size=sdf.shape) for _ in range(3)]
    for kw in (dict(), dict(ox=openness[0], oy=openness[1], oz=openness[2])):
        f = _vesk.extract_network_flow(sdf, [0.5, 0, -1], [0.7, 1.1, 1.3], *fields, **kw)
        for k in ("throats", "throat_flow", "throat_area", "throat_dp", "pore_pressure", "pore_residual"):
            h.update(np.ascontiguousarray(f[k]).tobytes())
from vesk.chunked import extract_chunked
net = extract_chunked(smooth_volume((24, 20, 22), seed=6) > 0, chunks=(12, 10, 11), periodic=True, halo=2)
h.update(net.label_store[...].tobytes()); h.update(net.throats.tobytes()); h.update(net.coords.tobytes())
many = np.random.default_rng(3).integers(-40, 40, (64, 64, 64)).astype(np.int32)
h.update(_vesk.extract_topology(many).tobytes())
print(h.hexdigest())
"""


def test_one_and_two_workers_agree():
    import os
    tests = os.path.dirname(__file__)
    one = run_python(SCRIPT.format(tests=tests), threads=1)
    two = run_python(SCRIPT.format(tests=tests), threads=2)
    assert one == two
