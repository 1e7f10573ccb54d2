"""vesk: exact, periodic pore-network extraction from signed-distance fields.

The compiled core is the module ``_vesk``; this package adds the user-facing helpers.
"""
from _vesk import (  # noqa: F401
    Pore,
    SDFReader,
    extract_network_flow,
    extract_pore_network,
    extract_pores,
    extract_topology,
    segment_volume,
)

from .samples import sphere_packing_sdf  # noqa: F401

__all__ = [
    "Pore",
    "SDFReader",
    "extract_network_flow",
    "extract_pore_network",
    "extract_pores",
    "extract_topology",
    "segment_volume",
    "sphere_packing_sdf",
]
