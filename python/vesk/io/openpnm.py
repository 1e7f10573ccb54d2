"""OpenPNM / PoreSpy: a network as PoreSpy's network dictionary (``openpnm.io.network_from_porespy``)."""
import numpy as np


def network_to_openpnm(net):
    """A dict with the names and meanings of PoreSpy's network dictionaries.

    ``openpnm.io.network_from_porespy(net.to_openpnm())`` gives an OpenPNM network whose geometry and
    hydraulic models run with no further code: ``pore.diameter`` / ``throat.diameter`` are the inscribed
    diameters, ``throat.spacing`` the centre-to-centre distance the conduit-length models read.

    Axes: positions are x, y, z with x the last array axis (PoreSpy calls the first array axis x).
    A cut sample's pores are labelled by the faces their basins touch: ``pore.xmin`` (x = 0),
    ``pore.xmax``, ``pore.ymin``, ... .

    With the record's cross-sections: ``throat.perimeter``, ``throat.shape_factor``,
    ``throat.cross_sectional_area`` (the constriction's section), ``pore.surface_area``,
    ``pore.shape_factor``, ``pore.area`` (a pore's mean section ``V / 2r``),
    ``throat.conduit_lengths.pore1`` / ``.throat`` / ``.pore2`` (each leg's part inside its pore's
    inscribed sphere, and the rest) as OpenPNM's ``valvatne_blunt`` reads them, and
    ``throat.hydraulic_conductance`` of :func:`vesk.permeability`'s default model (viscosity 1; one
    conduit per pair of pores, through the image holding the pair's saddle).

    Periodic networks: ``throat.periodic`` marks the throats that cross the wrap. Their lengths
    (``throat.spacing``, ``throat.direct_length``, ``throat.total_length``) are measured through the
    wrap, so conduit models that read ``throat.spacing`` stay right, but OpenPNM solves with pressure
    boundary conditions know nothing of the periodic jump: trim them first
    (``openpnm.topotools.trim(pn, throats=pn.throats('periodic'))``) or use :func:`vesk.permeability`,
    which imposes the macroscopic gradient across them.
    """
    n, m = net.n_pores, net.n_throats
    diameter = 2.0 * net.radius
    d = {
        "pore.coords": net.coords.copy(),
        "pore.region_label": np.arange(1, n + 1),
        "pore.inscribed_diameter": diameter,
        "pore.extended_diameter": diameter.copy(),
        "pore.diameter": diameter.copy(),
        "throat.conns": net.throats.copy(),
    }
    volume = net.region_volume()
    if volume is not None:
        d["pore.region_volume"] = volume.copy()  # the dict owns every array it holds
        d["pore.volume"] = volume.copy()
        d["pore.equivalent_diameter"] = np.cbrt(6.0 * volume / np.pi)
    if "peak_index" in net.pore_data and net.shape is not None:
        zyx = np.unravel_index(np.asarray(net.pore_data["peak_index"], np.int64), net.shape)
        d["pore.global_peak"] = (np.stack(zyx[::-1], axis=1) * np.array(net.spacing_zyx[::-1])
                                 + np.array(net.origin_zyx[::-1]))
    for face, mask in net.pore_labels.items():
        d[f"pore.{face}"] = mask.copy()
    if "radius" in net.throat_data:
        t_diameter = 2.0 * np.asarray(net.throat_data["radius"], np.float64)
        d["throat.inscribed_diameter"] = t_diameter
        d["throat.diameter"] = t_diameter.copy()
    if "area" in net.throat_data:
        # the constriction's cross-section where the record has it, else the interface's face area
        area = np.asarray(net.throat_data.get("section_area", net.throat_data["area"]), np.float64)
        d["throat.cross_sectional_area"] = area.copy()
        d["throat.equivalent_diameter"] = np.sqrt(4.0 * area / np.pi)
    direct, total = net.throat_lengths()
    d["throat.direct_length"] = direct
    d["throat.total_length"] = total
    d["throat.spacing"] = direct.copy()
    if "centre" in net.throat_data:
        d["throat.global_peak"] = np.asarray(net.throat_data["centre"], np.float64).copy()
    d["throat.periodic"] = net.throat_shift().any(axis=1) if m else np.zeros(0, bool)
    if "perimeter" in net.throat_data and "surface_area" in net.pore_data and "centre" in net.throat_data:
        from ..permeability import DEFAULT_MODEL, conduit_lengths, model_conductance

        leg1, leg2 = net.legs(net.throats, np.asarray(net.throat_data["centre"], np.float64).reshape(-1, 3))
        r = net.radius
        l1, lt, l2 = conduit_lengths(leg1, r[net.throats[:, 0]], leg2, r[net.throats[:, 1]])
        d["throat.conduit_lengths.pore1"], d["throat.conduit_lengths.throat"] = l1, lt
        d["throat.conduit_lengths.pore2"] = l2
        if volume is not None:
            d["pore.area"] = volume / (2.0 * r)  # the mean section the conduit models give a pore
        # viscosity 1: OpenPNM's StokesFlow on it gives K in the spacing's unit squared
        d["throat.hydraulic_conductance"] = model_conductance(net, DEFAULT_MODEL, per_pair=True)[2]
    for name, values in net.throat_data.items():
        d[f"throat.{name}"] = np.asarray(values).copy()
    for name, values in net.pore_data.items():
        d[f"pore.{name}"] = np.asarray(values).copy()
    d["param.voxel_size"] = np.array(net.spacing_zyx[::-1])
    if net.shape is not None:
        d["param.shape"] = np.array(net.shape)
    return d
