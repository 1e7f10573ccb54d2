"""Command line: ``vesk demo``."""
import argparse
import sys
import time

import numpy as np


def _demo(args):
    import _vesk
    from .samples import sphere_packing_sdf

    t0 = time.perf_counter()
    sdf = sphere_packing_sdf(args.size, seed=args.seed)
    t1 = time.perf_counter()
    pores, seg, conn = _vesk.extract_pore_network(sdf, [0, 0, 0], [1, 1, 1])
    t2 = time.perf_counter()
    throats = conn[(conn[:, 0] > 0) & (conn[:, 1] > 0)]
    n_pores = int(seg.max())
    coord = np.bincount(throats.ravel(), minlength=n_pores + 1)[1:] if n_pores else np.zeros(0)
    radii = np.array([p.radius for p in pores])
    print(f"vesk demo: periodic random sphere packing, {args.size}^3 voxels (seed {args.seed})")
    print(f"  execution space      {_vesk.execution_space}")
    print(f"  porosity             {float((sdf > 0).mean()):.3f}")
    print(f"  pores                {len(pores)}")
    print(f"  pore basins          {n_pores}")
    print(f"  solid grains         {int(-seg.min()) if seg.min() < 0 else 0}")
    print(f"  pore-pore throats    {len(throats)}")
    print(f"  mean coordination    {coord.mean() if len(coord) else 0.0:.2f}")
    if len(radii):
        print(f"  pore radius (voxels) mean {radii.mean():.2f}, max {radii.max():.2f}")
    print(f"  sample build         {t1 - t0:.2f} s")
    print(f"  extraction           {t2 - t1:.3f} s ({sdf.size / (t2 - t1) / 1e6:.1f} Mvoxel/s)")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="vesk", description="Pore-network extraction from SDF volumes.")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="extract the network of a built-in random sphere packing")
    demo.add_argument("--size", type=int, default=128)
    demo.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    return _demo(args)


if __name__ == "__main__":
    sys.exit(main())
