"""JSON: every array of the network as plain lists (NaN and infinities as null) and its summary; no labels."""
import json
import pathlib

import numpy as np

from .stored import network_from_arrays, stored_arrays


def network_to_json(net, path):
    """Write ``net`` to ``path`` as one JSON object."""
    data = {k: _json_ready(v) for k, v in stored_arrays(net).items()}
    data["summary"] = {k: _json_ready(v) for k, v in net.summary(as_dict=True).items()}
    pathlib.Path(path).write_text(json.dumps(data, allow_nan=False))


def network_from_json(path):
    """Read a network written by :func:`network_to_json`."""
    return network_from_arrays({k: _json_array(v) for k, v in json.loads(pathlib.Path(path).read_text()).items() if k != "summary"})


def _json_ready(values):
    """Plain JSON values: NaN and infinities become null (JSON has no such numbers)."""
    values = np.asarray(values)
    if values.dtype.kind == "f":
        out = values.astype(object)
        out[~np.isfinite(values)] = None
        return out.tolist()
    return values.tolist()


def _json_array(values):
    array = np.asarray(values)
    if array.dtype == object:  # nulls among numbers
        array = np.asarray(values, dtype=np.float64)
    return array
