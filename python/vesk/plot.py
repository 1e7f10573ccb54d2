"""Pictures of a network: pore and throat size distributions, coordination and a 3-D view."""
import pathlib

import numpy as np

_MAX_BINS = 200


def _radius_bins(values, step):
    """Bin edges a whole number of voxels wide (one, unless that makes more than _MAX_BINS bins), centred on
    whole numbers of voxels: radii measured on the grid come in uneven steps (1, 1.41, 1.73, 2, ... voxels),
    which finer bins would show as spikes. One huge radius must not make millions of bins."""
    top = float(np.max(values)) if len(values) else step
    width = max(1.0, np.ceil((top / step + 2) / _MAX_BINS))
    return (np.arange(0, top / step / width + 2) * width - 0.5).clip(min=0) * step


def _finite(values):
    values = np.asarray(values, np.float64)
    return values[np.isfinite(values)]


def _network_picture(fig, ax, net, unit):
    """Pores as points sized and coloured by diameter, throats as lines (a throat across the periodic wrap in
    two halves, each to the box face it crosses); a slab through the middle when the network is big."""
    from mpl_toolkits.mplot3d.art3d import Line3DCollection

    keep = np.ones(net.n_pores, bool)
    title = "network"
    if net.n_pores > 1500:
        z = net.coords[:, 2]
        lo, hi = np.quantile(z, [0.4, 0.6]) if net.n_pores else (0, 0)
        keep = (z >= lo) & (z <= hi)
        title = f"network, slab {lo:.3g} <= z <= {hi:.3g} {unit}"
    idx = np.flatnonzero(keep)
    both = keep[net.throats].all(axis=1) if net.n_throats else np.zeros(0, bool)
    if net.n_throats:
        extra, first, halves, crossing = net._drawn_throats()
        points = np.concatenate([net.coords, extra])
        lines = np.concatenate([first[both], halves[both[crossing]]])
        segments = points[lines]
        ax.add_collection3d(Line3DCollection(segments, colors="#7a7a7a", linewidths=0.6, alpha=0.7))
    d = 2.0 * net.radius[idx]
    top = np.max(d, initial=0.0, where=np.isfinite(d))
    size = 4 + 60 * (np.clip(np.nan_to_num(d, nan=0.0), 0.0, top) / top) ** 2 if top > 0 else 4
    dots = ax.scatter(*net.coords[idx].T, s=size, c=d, cmap="viridis", depthshade=False)
    if len(idx):
        fig.colorbar(dots, ax=ax, shrink=0.6, pad=0.1, label=f"pore diameter ({unit})")
    ax.set_xlabel(f"x ({unit})")
    ax.set_ylabel(f"y ({unit})")
    ax.set_zlabel(f"z ({unit})")
    ax.set_title(f"{title}: {len(idx)} pores, {int(both.sum())} throats")


def plot_network(net, path):
    """Pore and throat size distributions (diameters, as PoreSpy and OpenPNM report them), coordination and a
    picture of the network, in one figure (.png, .pdf, .svg)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    unit = getattr(net, "length_unit", "unit")
    step = 2.0 * min(net.spacing_zyx)  # diameters come in steps of two radii
    fig = plt.figure(figsize=(14, 10))
    ax = fig.add_subplot(2, 2, 1)
    width = 1
    if net.n_pores:
        volume = net.region_volume()
        keep = np.isfinite(net.radius)
        if volume is not None:
            keep &= np.isfinite(volume)
        diameters = 2.0 * net.radius[keep]
        weights = volume[keep] / volume[keep].sum() if volume is not None and volume[keep].sum() > 0 else None
        bins = _radius_bins(diameters, step)
        width = round((bins[-1] - bins[-2]) / step) if len(bins) > 2 else 1
        ax.hist(diameters, bins=bins, weights=weights, color="#3b75af", edgecolor="white")
        if len(diameters):
            # cumulative: the fraction of pore volume in pores of at most that diameter
            order = np.argsort(diameters)
            share = np.cumsum(weights[order] if weights is not None else np.ones(len(order)) / len(order))
            twin = ax.twinx()
            twin.plot(diameters[order], share, color="#1b2a3a", linewidth=1.5)
            twin.set_ylim(0, 1.02)
            twin.set_ylabel("cumulative fraction")
    ax.set_xlabel(f"pore inscribed diameter ({unit})")
    weighted = bool(net.n_pores) and net.region_volume() is not None
    ax.set_ylabel("fraction of pore volume" if weighted else "pores")
    ax.set_title(f"{net.n_pores} pores: {'volume-weighted ' if weighted else ''}size distribution "
                 f"(bins of {width * step:.4g} {unit})")
    ax = fig.add_subplot(2, 2, 2)
    diameter = 2.0 * _finite(net.throat_data.get("radius", []))
    if len(diameter):
        ax.hist(diameter, bins=_radius_bins(diameter, step), color="#59a14f", edgecolor="white")
        ax.set_xlabel(f"throat inscribed diameter ({unit})")
    else:
        ax.text(0.5, 0.5, "no throat sizes in this network", ha="center", va="center", transform=ax.transAxes)
        ax.set_xlabel(f"throat diameter ({unit})")
    ax.set_ylabel("throats")
    ax.set_title(f"{net.n_throats} throats")
    ax = fig.add_subplot(2, 2, 3)
    coord = net.coordination()
    isolated = int(np.count_nonzero(coord == 0))
    if net.n_pores:
        connected = coord[coord > 0]
        if len(connected):
            ax.hist(connected, bins=np.arange(1, connected.max() + 2) - 0.5, color="#e07b39", edgecolor="white",
                    label="connected pores")
        if isolated:
            ax.bar([0], [isolated], width=1.0, color="#b0b0b0", edgecolor="white", label="isolated (no throat)")
        ax.legend(loc="upper right")
    ax.set_xlabel("coordination number")
    ax.set_ylabel("pores")
    mean = coord[coord > 0].mean() if (coord > 0).any() else 0.0
    ax.set_title(f"mean coordination {mean:.2f} over connected pores; {isolated} isolated")
    _network_picture(fig, fig.add_subplot(2, 2, 4, projection="3d"), net, unit)
    fig.tight_layout()
    path = pathlib.Path(path)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


def same_pores(net, flow_net):
    """Whether ``flow_net`` holds ``net``'s pores (the calibration compares conduit by conduit)."""
    return flow_net.n_pores == net.n_pores and np.allclose(flow_net.coords, net.coords)


def calibrated_conductances(net, flow_net):
    """The conduits of ``net``'s permeability solve and, per conduit, the Stokes-calibrated conductance of
    the same pair of pores through the same periodic image from ``flow_net`` (NaN where it has none).

    ``flow_net`` is :func:`vesk.flow` of a Stokes solution on the same image carried onto ``net``'s pores
    (``vesk.flow(result, network=net)``). Throats whose flow is at round-off level calibrate nothing and are
    left NaN; a calibrated conductance holds 1 / viscosity and is brought to viscosity 1 here.
    """
    from .permeability import conduit_geometry

    if not same_pores(net, flow_net):
        raise ValueError("the flow network's pores are not the network's: pass vesk.flow(result, network=net)")
    geo = conduit_geometry(net)
    shift = (np.asarray(net.conduits["throat_shift"], np.int64).reshape(-1, 3) if net.periodic and net.conduits
             is not None else np.zeros((len(geo["conns"]), 3), np.int64))
    index = {(a, b, *s): i for i, ((a, b), s) in enumerate(zip(geo["conns"].tolist(), shift.tolist()))}
    calibrated = np.full(len(geo["conns"]), np.nan)
    flow = np.abs(np.asarray(flow_net.throat_data["flow"], np.float64))
    viscosity = getattr(flow_net, "viscosity", None)  # None: a flow network not from vesk.stokes (viscosity 1)
    g = np.asarray(flow_net.throat_data["hydraulic_conductance"], np.float64) * float(1.0 if viscosity is None
                                                                                        else viscosity)
    top = flow.max() if len(flow) else 0.0
    for (a, b), s, gg, q in zip(flow_net.throats.tolist(), flow_net.throat_shift().tolist(), g, flow):
        i = index.get((a, b, *s))
        if i is not None and q > 1e-6 * top:
            calibrated[i] = gg
    return geo, calibrated


def conductance_panel(ax, geo, calibrated, model, title=None):
    """Log-log scatter of a model's conduit conductance against the calibrated one, with the median ratio and
    the spread (half the 16-84 % range of log10 of the ratio, as a factor); returns (median, spread)."""
    from .permeability import model_conductance_of_geometry

    g = model_conductance_of_geometry(geo, model)
    ok = np.isfinite(calibrated) & (calibrated > 0) & np.isfinite(g) & (g > 0)
    median = spread = float("nan")
    if ok.any():
        ratio = np.log10(g[ok] / calibrated[ok])
        median = 10 ** float(np.median(ratio))
        spread = 10 ** float((np.percentile(ratio, 84) - np.percentile(ratio, 16)) / 2)
        ax.loglog(calibrated[ok], g[ok], ".", ms=3, alpha=0.5, color="#3b75af")
        lo = min(calibrated[ok].min(), g[ok].min())
        hi = max(calibrated[ok].max(), g[ok].max())
        ax.plot([lo, hi], [lo, hi], "k-", lw=0.8)
        ax.plot([lo, hi], [lo * median, hi * median], "--", color="#e07b39", lw=0.8)
    else:
        ax.text(0.5, 0.5, "no calibrated throats", ha="center", va="center", transform=ax.transAxes)
    ax.set_xlabel("Stokes-calibrated conductance")
    ax.set_ylabel(f"{model} conductance")
    text = f"median ratio {median:.2f}, spread x{spread:.2f}, {int(ok.sum())} throats"
    ax.set_title(f"{title}\n{text}" if title else text, fontsize=9)
    return median, spread


def plot_conductance(net, flow_net, path, models=None):
    """Per-throat conductance of each model against the Stokes-calibrated one (log-log), with the median ratio,
    the spread, and K(network) / K(Stokes) along the axis the Stokes solve drove; one PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from .permeability import DEFAULT_MODEL, MODELS, permeability

    models = list(models or [m for m in MODELS if m != "flow"])
    axis = (getattr(flow_net, "stokes", None) or {}).get("axis", "x")
    k_flow = permeability(flow_net, axis=axis, model="flow").k
    geo, calibrated = calibrated_conductances(net, flow_net)
    fig, axes = plt.subplots(1, len(models), figsize=(4.5 * len(models), 4.5), squeeze=False)
    for ax, model in zip(axes.ravel(), models):
        k = permeability(net, axis=axis, model=model).k
        label = f"{model}{' (default)' if model == DEFAULT_MODEL else ''}: K / K(Stokes) along {axis} {k / k_flow:.3f}"
        conductance_panel(ax, geo, calibrated, model, title=label)
    fig.tight_layout()
    path = pathlib.Path(path)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path
