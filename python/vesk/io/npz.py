"""NumPy .npz: every array of the network (dots in names written as double underscores) and the labels."""
import numpy as np

from .stored import network_from_arrays, stored_arrays


def network_to_npz(net, path):
    """Write ``net`` to ``path`` (a name or an open binary file) as compressed NumPy arrays, labels included."""
    arrays = {k.replace(".", "__"): v for k, v in stored_arrays(net).items()}
    if net.labels is not None:
        arrays["labels"] = net.labels
    if hasattr(path, "write"):
        np.savez_compressed(path, **arrays)
        return
    with open(path, "wb") as f:  # a handle: savez would add ".npz" to a name without it
        np.savez_compressed(f, **arrays)


def network_from_npz(path, labels=True):
    """Read a network written by :func:`network_to_npz`; the label volume only with ``labels=True``."""
    with np.load(path, allow_pickle=False) as f:
        data = {k.replace("__", "."): f[k] for k in f.files if labels or k != "labels"}
    return network_from_arrays(data)
