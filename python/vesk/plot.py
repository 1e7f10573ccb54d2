"""Pictures of a network: pore-radius and coordination histograms and a slice of the label volume."""
import pathlib

import numpy as np

from .network import load


def load_network(path):
    """Read back a network written by :meth:`Network.save` (see :func:`vesk.load`)."""
    return load(path)


def plot_network(net, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(15, 4.6))
    ax = axes[0]
    if net.n_pores:
        ax.hist(net.radius, bins=40, color="#3b75af", edgecolor="white")
    ax.set_xlabel("pore radius")
    ax.set_ylabel("pores")
    ax.set_title(f"{net.n_pores} pores")
    ax = axes[1]
    coord = net.coordination()
    if net.n_pores:
        ax.hist(coord, bins=np.arange(coord.max() + 2) - 0.5, color="#e07b39", edgecolor="white")
    ax.set_xlabel("coordination number")
    ax.set_ylabel("pores")
    ax.set_title(f"{net.n_throats} throats, mean coordination {coord.mean() if net.n_pores else 0:.2f}")
    ax = axes[2]
    if net.labels is not None and net.labels.size:
        sl = net.labels[net.labels.shape[0] // 2]
        rng = np.random.default_rng(0)
        colours = rng.uniform(0.25, 1.0, size=(int(sl.max()) + 1 if sl.max() > 0 else 1, 3))
        rgb = np.zeros(sl.shape + (3,))
        pore = sl > 0
        rgb[pore] = colours[sl[pore]]
        rgb[sl < 0] = 0.15
        ax.imshow(rgb, origin="lower", interpolation="nearest")
        ax.set_title(f"labels, slice z = {net.labels.shape[0] // 2} (pores coloured, solid dark)")
        ax.set_xlabel("x")
        ax.set_ylabel("y")
    else:
        ax.axis("off")
    fig.tight_layout()
    path = pathlib.Path(path)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
