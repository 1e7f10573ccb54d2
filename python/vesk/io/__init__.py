"""Network files and exports, one module per format: ``network_to_X`` writes (or converts) a
:class:`vesk.Network`, ``network_from_X`` reads one back. :meth:`vesk.Network.save` and :func:`vesk.load`
choose the format by the file's extension."""
from .files import SAVE_FORMATS, load, save
from .jsonfile import network_from_json, network_to_json
from .networkx import network_to_networkx
from .npz import network_from_npz, network_to_npz
from .openpnm import network_to_openpnm
from .vtk import network_from_vtk, network_to_vtk

__all__ = ["SAVE_FORMATS", "load", "save", "network_from_json", "network_to_json", "network_to_networkx",
           "network_from_npz", "network_to_npz", "network_to_openpnm", "network_from_vtk", "network_to_vtk"]
