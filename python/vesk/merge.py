"""Merging over-segmented watershed basins on the network record.

Every strict maximum of the distance field seeds a basin, so a pore body whose distance field has
several maxima (a rough wall, an elongated body) is split into several basins joined by saddles that
are hardly constrictions. The merge joins them by two rules one can state in a paper:

* **inclusion** -- a pore whose centre lies inside the inscribed sphere of an adjacent, larger pore
  joins it (the maximal-ball hierarchy of the image);
* **saddle** -- a pore joins its adjacent, larger pore when the saddle between them is high relative
  to the smaller one: ``throat radius >= saddle_ratio * pore radius`` (a dynamics / h-maxima rule
  measured relative to the pore).

The rules are applied as a merge tree: throats in descending saddle height, union-find. A group is
represented by its largest member (largest radius; ties to the member whose peak has the larger flat
index, the order in which watershed walks climb), so a merged pore keeps that member's peak, centre and
radius, and its volume is the sum of its members'. Passes repeat until no throat joins two groups, so
no throat of the result satisfies either rule. The result equals the record the core computes from the
merged label volume directly (``_vesk.extract_network_from_labels``).
"""
from dataclasses import dataclass

import numpy as np

from ._core import core as _vesk

# Why 0.8: a saddle at 80 % of the smaller pore's radius narrows its cross-section by at most 36 %
# (1 - 0.8^2): no constriction a conduit model would resolve, while real windows stay throats (those of
# a packing of touching spheres lie below 0.3 of the pore radius). Voxel sampling makes small pores' radii
# coarse (1, 1.41, 1.73, 2, ... voxels), so ratios much below 0.8 join whole chains of small pores: on
# the Berea sample 0.7 leaves 765 pores of mean coordination 2.3, 0.8 gives about 1,460 pores, near the
# published count of that rock class (about 1,500 per 200^3); bench/bench_vesk.py --only merge prints it.
DEFAULT_SADDLE_RATIO = 0.8


@dataclass(frozen=True)
class MergeRule:
    """How :func:`vesk.extract` joins over-segmented basins.

    Parameters
    ----------
    inclusion : bool
        Join a pore whose centre lies inside the inscribed sphere of an adjacent, larger pore.
    saddle_ratio : float or None
        Join a pore to its adjacent, larger pore when ``throat_radius >= saddle_ratio * radius`` of the
        smaller; ``None`` switches the rule off. Must lie in (0, 1].
    """

    inclusion: bool = True
    saddle_ratio: float = DEFAULT_SADDLE_RATIO

    def __post_init__(self):
        if not isinstance(self.inclusion, (bool, np.bool_)):
            raise TypeError(f"inclusion must be True or False, got {self.inclusion!r}")
        if self.saddle_ratio is not None:
            try:
                # a number, not text that reads as one
                ratio = float("nan") if isinstance(self.saddle_ratio, (str, bytes)) else float(self.saddle_ratio)
            except (TypeError, ValueError):
                ratio = float("nan")
            if not 0.0 < ratio <= 1.0:
                raise ValueError(f"saddle_ratio must lie in (0, 1] or be None, got {self.saddle_ratio!r}")
            object.__setattr__(self, "saddle_ratio", ratio)
        object.__setattr__(self, "inclusion", bool(self.inclusion))

    @property
    def active(self):
        return self.inclusion or self.saddle_ratio is not None


def as_rule(merge):
    """Normalise the ``merge`` argument: a MergeRule, None/False (no merge), True (defaults) or a dict."""
    if merge is None or (isinstance(merge, (bool, np.bool_)) and not merge):
        return None
    if isinstance(merge, (bool, np.bool_)):
        return MergeRule()
    if isinstance(merge, MergeRule):
        return merge
    if isinstance(merge, dict):
        return MergeRule(**merge)
    raise TypeError(f"merge must be a MergeRule, a dict of its fields, True or None, got {type(merge).__name__}")


def merge_groups(rec, rule, box_xyz=None):
    """Group of every pore (0-based, numbered by each group's smallest member) and merge counts.

    ``box_xyz``: the periodic box lengths for minimum-image distances, or None for a cut sample.
    """
    r = _vesk.merge_groups(
        np.ascontiguousarray(rec["pore_radius"], np.float64), np.ascontiguousarray(rec["pore_peak"], np.int64),
        np.ascontiguousarray(np.asarray(rec["pore_centre"], np.float64).reshape(-1, 3)),
        np.asarray(rec["throat_conns"]).reshape(-1, 2),  # any integers: the core reads int32 in place, checks others
        np.ascontiguousarray(rec["throat_radius"], np.float64), np.ascontiguousarray(rec["throat_face"], np.int64),
        bool(rule.inclusion), None if rule.saddle_ratio is None else float(rule.saddle_ratio),
        None if box_xyz is None else [float(b) for b in box_xyz])
    counts = {"inclusion": int(r["inclusion"]), "saddle": int(r["saddle"]), "passes": int(r["passes"])}
    return r["group"], r["reps"], counts


def merged_pores(rec, group, reps):
    """The pore fields of the merged record but their walls: each group's representative's centre, radius
    and peak, its members' voxels added up."""
    n_groups = len(reps)
    return {
        "pore_centre": rec["pore_centre"][reps],
        "pore_radius": rec["pore_radius"][reps],
        "pore_peak": rec["pore_peak"][reps],
        "pore_voxels": np.bincount(group, weights=rec["pore_voxels"], minlength=n_groups).astype(np.int64),
    }


def merged_record(rec, group, reps, spacing_zyx, origin_zyx, shape_zyx=None):
    """The record of the merged label volume, assembled from the record and the grouping.

    ``spacing_zyx``, ``origin_zyx`` and ``shape_zyx`` (by default the labels' shape) are those of the grid
    the record was extracted on. A merged throat is the rows of its member throats added up: their face,
    orientation and wall counts (integers, exact in any order), the highest saddle; the core makes its
    record from them as from any rows, so the merged record is the record of the merged labels."""
    missing = [k for k in ("throat_axis_faces", "throat_oriented", "throat_wetted_units") if k not in rec]
    if missing:
        raise ValueError(f"the record has no {', '.join(missing)}: merging adds up a throat's face counts, which "
                         "records of this version of vesk's core carry (extract it again)")
    out = merged_pores(rec, group, reps)
    # a merged pore's wall is its members' walls: integer sums over faces, exact in any order
    out["pore_wall_units"] = np.zeros((len(reps), 3), np.int64)
    np.add.at(out["pore_wall_units"], group, np.asarray(rec["pore_wall_units"], np.int64).reshape(-1, 3))
    out["grain_voxels"] = rec["grain_voxels"]
    shape = rec["labels"].shape if shape_zyx is None else tuple(shape_zyx)
    # which member throats make each merged throat, and which holds its saddle: the core's rule
    t = _vesk.merged_throats(np.ascontiguousarray(np.asarray(rec["throat_conns"], np.int64).reshape(-1, 2)),
                             np.ascontiguousarray(rec["throat_radius"], np.float64),
                             np.ascontiguousarray(rec["throat_face"], np.int64), np.ascontiguousarray(group, np.int64))
    member, starts, turned = t["member"], t["starts"], t["turned"].view(bool)
    pick = member[starts]

    # each column gathered once and added up per group pair: a big run's record is large, and every
    # temporary is a copy of a column of it
    def sums(name, turn=False):
        v = np.asarray(rec[name], np.int64).reshape(-1, 3)[member]
        if turn:  # faces counted from the group pair's smaller group
            v[turned] *= -1
        return np.ascontiguousarray(np.add.reduceat(v, starts, axis=0) if len(starts) else v[:0])

    m = len(starts)
    throats = _vesk.combine_interface_rows(
        pairs=np.ascontiguousarray((t["conns"] + 1).astype(np.int32).reshape(-1, 2)),
        image=np.zeros(m, np.int32), faces=sums("throat_axis_faces"), oriented=sums("throat_oriented", turn=True),
        wetted=sums("throat_wetted_units"),
        saddle=np.ascontiguousarray(np.asarray(rec["throat_radius"])[pick], np.float32),
        face=np.ascontiguousarray(np.asarray(rec["throat_face"], np.int64)[pick]), global_shape_zyx=list(shape),
        spacing_zyx=list(spacing_zyx), origin_zyx=list(origin_zyx), pores=len(reps), images=False)
    del member, turned
    out.update({k: v for k, v in throats.items() if k.startswith("throat_")})
    lut = np.r_[0, group + 1].astype(np.int32)
    out["contacts"] = merged_contacts(rec["contacts"], lut)
    return out, lut


def merged_contacts(contacts, lut):
    """The label contacts of the merged volume: each pore read through ``lut``, distinct rows, sorted."""
    contacts = np.asarray(contacts).copy()
    pore = contacts > 0
    contacts[pore] = lut[contacts[pore]]
    if len(contacts):  # distinct rows, sorted (a lexical sort of two int32 columns, far faster than unique rows)
        contacts = contacts[np.lexsort((contacts[:, 1], contacts[:, 0]))]
        contacts = contacts[np.r_[True, (np.diff(contacts, axis=0) != 0).any(axis=1)]]
    return contacts.astype(np.int32).reshape(-1, 2)


def pores_to_drop(rec, voxel_volume, drop_isolated, min_pore_volume, boundary):
    """Which pores go, and the counts: those below ``min_pore_volume`` (``pore_voxels * voxel_volume``),
    and with ``drop_isolated`` those left without a throat to a kept pore, unless ``boundary`` (per pore)
    says they reach a face of a cut sample or their own image across the wrap."""
    n = len(rec["pore_radius"])
    volume = np.asarray(rec["pore_voxels"], np.float64) * float(voxel_volume)
    small = volume < min_pore_volume if min_pore_volume is not None else np.zeros(n, bool)
    conns = np.asarray(rec["throat_conns"], np.int64).reshape(-1, 2) - 1
    kept_throats = conns[~small[conns].any(axis=1)]
    isolated = np.zeros(n, bool)
    if drop_isolated:
        isolated = ~small & (np.bincount(kept_throats.ravel(), minlength=n)[:n] == 0) & ~np.asarray(boundary, bool)
    return small | isolated, {"dropped small": int(small.sum()), "dropped isolated": int(isolated.sum())}


def dropped_record(rec, gone):
    """The record of the label volume whose ``gone`` pores are emptied (label 0), the rest renumbered in
    order, assembled from the record: a kept pore's own measures and its throats to kept pores do not
    change; a throat to an emptied pore leaves its kept pore in contact with label 0. Returns the record
    (without labels) and the table old label -> new label (0 for the emptied ones)."""
    gone = np.asarray(gone, bool)
    keep = ~gone
    n = len(keep)
    lut = np.zeros(n + 1, np.int32)
    lut[1:][keep] = np.arange(1, int(keep.sum()) + 1, dtype=np.int32)
    out = {k: np.asarray(v)[keep] for k, v in rec.items() if k.startswith("pore_")}
    conns = np.asarray(rec["throat_conns"], np.int64).reshape(-1, 2)
    a, b = gone[conns[:, 0] - 1], gone[conns[:, 1] - 1]
    both = ~a & ~b
    for k, v in rec.items():
        if k.startswith("throat_"):
            out[k] = np.asarray(v)[both]
    out["throat_conns"] = lut[conns[both]].astype(rec["throat_conns"].dtype).reshape(-1, 2)
    contacts = np.asarray(rec["contacts"], np.int64).reshape(-1, 2).copy()
    pore = contacts > 0
    contacts[pore] = lut[contacts[pore]]
    one = a != b
    kept = np.where(a[one], conns[one, 1], conns[one, 0])
    contacts = np.concatenate([contacts, np.stack([np.zeros(len(kept), np.int64), lut[kept]], axis=1)])
    contacts = np.sort(contacts, axis=1)
    contacts = contacts[contacts[:, 0] != contacts[:, 1]]
    out["contacts"] = (np.unique(contacts, axis=0) if len(contacts) else contacts).astype(
        rec["contacts"].dtype).reshape(-1, 2)
    out["grain_voxels"] = rec["grain_voxels"]
    return out, lut


def relabel(labels, lut, grains):
    """Relabel in place: basin ``k`` becomes ``lut[k]``, grains and 0 stay (``grains``: how many there are, kept
    for callers; the core leaves every negative label as it is)."""
    if labels.dtype != np.int32 or not labels.flags.c_contiguous or not labels.flags.writeable:
        table = np.r_[lut.astype(np.int32), np.arange(-grains, 0, dtype=np.int32)]
        labels[...] = table[labels]
        return labels
    _vesk.relabel_basins(labels, np.ascontiguousarray(lut, np.int32))
    return labels


def merge_tables(rec, rule, box_xyz, spacing_zyx, origin_zyx):
    """Merge the basins of a core record by ``rule``, leaving its labels as they are: returns the merged
    record (without labels), the merge counts and the table old label -> merged label. ``spacing_zyx`` and
    ``origin_zyx``: those the record was extracted with."""
    group, reps, counts = merge_groups(rec, rule, box_xyz)
    out, lut = merged_record(rec, group, reps, spacing_zyx, origin_zyx)
    info = {"basins": len(rec["pore_radius"]), "merged by inclusion": counts["inclusion"],
            "merged by saddle": counts["saddle"]}
    return out, info, lut


def merge_record(rec, rule, box_xyz, spacing_zyx, origin_zyx, in_place=False):
    """Merge the basins of a core record by ``rule``; returns the merged record and the merge counts.

    The merged record holds the same fields as the core record, ``labels`` included. ``spacing_zyx`` and
    ``origin_zyx``: those the record was extracted with. With ``in_place`` the record's own label volume is
    relabelled (no copy; the record must not be used again).
    """
    out, info, lut = merge_tables(rec, rule, box_xyz, spacing_zyx, origin_zyx)
    labels = rec["labels"] if in_place else rec["labels"].copy()
    out["labels"] = relabel(labels, lut, len(rec["grain_voxels"]))
    return out, info
