"""NetworkX: a network as a graph (a multigraph where one pair of pores has several throats)."""
import numpy as np


def network_to_networkx(net):
    import networkx as nx

    repeated = len(np.unique(net.throats, axis=0)) < net.n_throats  # per-patch throats of one pair
    graph = nx.MultiGraph() if repeated else nx.Graph()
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
