"""NetworkX: a network as a graph (a multigraph where one pair of pores has several throats)."""
import numpy as np


def network_to_networkx(net):
    try:
        import networkx as nx
    except ImportError:
        raise ImportError("a NetworkX graph needs the networkx package: pip install networkx "
                          "(or vesk[graph])") from None

    repeated = len(np.unique(net.throats, axis=0)) < net.n_throats  # per-patch throats of one pair
    graph = nx.MultiGraph() if repeated else nx.Graph()
    # what lengths and positions mean, which the nodes and edges do not say
    graph.graph.update(spacing_zyx=tuple(net.spacing_zyx), origin_zyx=tuple(net.origin_zyx),
                       periodic=bool(net.periodic), length_unit=net.length_unit,
                       shape=None if net.shape is None else tuple(net.shape))
    for k in range(net.n_pores):
        graph.add_node(k, coords=tuple(net.coords[k]), radius=float(net.radius[k]), label=k + 1,
                       **{name: _scalar(v[k]) for name, v in net.pore_data.items()})
    for m, (a, b) in enumerate(net.throats.tolist()):
        graph.add_edge(a, b, **{name: _scalar(v[m]) for name, v in net.throat_data.items()})
    return graph


def _scalar(value):
    """A plain Python value of one row: a number, or a tuple for vector rows."""
    value = np.asarray(value)
    return tuple(value.tolist()) if value.ndim else value.item()
