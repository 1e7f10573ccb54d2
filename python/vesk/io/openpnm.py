"""OpenPNM / PoreSpy: a network as PoreSpy's network dictionary (``openpnm.io.network_from_porespy``)."""
import numpy as np


def network_to_openpnm(net):
    """A dict with the names and meanings of PoreSpy's network dictionaries.

    ``openpnm.io.network_from_porespy(net.to_openpnm())`` gives an OpenPNM network whose geometry and
    hydraulic models run with no further code: ``pore.diameter`` / ``throat.diameter`` are the inscribed
    diameters, ``throat.spacing`` the centre-to-centre distance the conduit-length models read.

    Axes: positions are x, y, z with x the last array axis (PoreSpy calls the first array axis x);
    ``param.voxel_size`` is (x, y, z) too, while ``param.shape`` is the array's shape, (z, y, x).
    A cut sample's pores are labelled by the faces their basins touch: ``pore.xmin`` (x = 0),
    ``pore.xmax``, ``pore.ymin``, ... .

    Pores: ``pore.coords`` is the pore's peak (its largest distance to the solid), not its region's
    centroid, and ``pore.inscribed_diameter`` twice that distance, the distance field of the whole image
    (which PoreSpy calls ``pore.extended_diameter``; PoreSpy's own ``inscribed_diameter`` transforms each
    region alone and can be smaller).

    With the record's cross-sections: ``throat.perimeter``, ``throat.shape_factor``,
    ``throat.cross_sectional_area`` (the constriction's section), ``pore.surface_area``,
    ``pore.shape_factor``, ``pore.area`` (a pore's mean section ``V / 2r``), and the conduit lengths
    (each leg's part inside its pore's inscribed sphere, and the rest) both as OpenPNM 3 reads them,
    ``throat.conduit_lengths`` (Nt, 3) for ``valvatne_blunt``, and as OpenPNM 2 did,
    ``throat.conduit_lengths.pore1`` / ``.throat`` / ``.pore2``.

    ``throat.hydraulic_conductance`` is that of :func:`vesk.permeability`'s default model at viscosity 1
    (one conduit per pair of pores, through the image holding the pair's saddle): a phase's own
    conductance is that divided by its viscosity (``water["throat.hydraulic_conductance"] =
    d["throat.hydraulic_conductance"] / mu``). A StokesFlow on a phase without one reads the network's,
    at viscosity 1, whatever the phase's viscosity. (No ``throat.hydraulic_size_factors``: OpenPNM's
    geometry collections add their own.) The default model also counts, for a cut sample, each boundary
    pore's duct to the sample face (``pore.face_area`` holds the areas), which the dict has no throat for:
    StokesFlow with pressures on ``pore.xmin`` and ``pore.xmax`` gives :func:`vesk.permeability` with
    ``boundary="pore_centres"``.

    Periodic networks: ``throat.periodic`` marks the throats that cross the wrap, and ``throat.shift``
    the image each reaches. Their lengths (``throat.spacing``, ``throat.direct_length``,
    ``throat.total_length``) are measured through the wrap, so conduit models that read
    ``throat.spacing`` stay right, but OpenPNM solves with pressure boundary conditions know nothing of
    the periodic jump: trim them first (``openpnm.topotools.trim(pn, throats=pn.throats('periodic'))``) or
    use :func:`vesk.permeability`, which imposes the macroscopic gradient across them. A pair of pores
    that meet through several images (cells about two pores wide) is one throat here, its sections summed,
    and a pore that meets only its own image has no throat: :func:`vesk.permeability` solves with every
    image's conduit (``Network.conduits``).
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
        d["throat.conduit_lengths"] = np.stack([l1, lt, l2], axis=1)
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
