"""vesk: exact, periodic pore-network extraction from signed-distance fields.

The compiled core is the module ``_vesk``; this package adds the user-facing layer: signed distance
fields from segmented images, a :class:`Network` object with exports, flow data, and the ``vesk``
command line.
"""
from ._version import __version__
from .workers import use_available_cores as _use_available_cores

_use_available_cores()

# the core's own entries, reached through the package without importing the core before its first use
_CORE_NAMES = frozenset({
    "Pore",
    "SDFReader",
    "extract_network",
    "extract_network_flow",
    "extract_network_from_labels",
    "extract_network_with_flow",
    "extract_throat_images",
    "extract_pore_network",
    "extract_pores",
    "extract_topology",
    "segment_volume",
})


def __getattr__(name):
    if name in _CORE_NAMES:
        import _vesk

        value = getattr(_vesk, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'vesk' has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | _CORE_NAMES)


from .api import extract, flow
from .chunked import extract_chunked
from .merge import MergeRule
from .permeability import Permeability, permeability
from .network import Network
from .io import load
from .samples import sphere_packing_sdf
from .sdf import sdf_from_image
from .stokes import StokesResult, load_field, stokes

__all__ = sorted(_CORE_NAMES | {
    "MergeRule",
    "Network",
    "Permeability",
    "StokesResult",
    "extract",
    "extract_chunked",
    "flow",
    "load",
    "load_field",
    "permeability",
    "sdf_from_image",
    "sphere_packing_sdf",
    "stokes",
})
