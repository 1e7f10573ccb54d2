#pragma once
// Help texts of the Python surface.
#include <string>

namespace vesk::docs {

inline constexpr const char* kModule =
    "vesk \u2014 pore-network extraction from SDF geometry (Kokkos).\n\n"
    "Arrays are (Nz,Ny,Nx) C-order and every describing triple is z-y-x with a `_zyx` suffix. Precision: the SDF is "
    "float32 and the geometry kernels compute in float32; origin_zyx / spacing_zyx are doubles narrowed to float32 "
    "(pore centres and radii are float32 in the input unit system); the network-flow MAC fields (u, v, w, p, ox, oy, "
    "oz) are float64 and their sums are double. SDF sign: negative inside the solid, positive in the pore space.";

inline constexpr const char* kSdfReader =
    "VTI (VTK ImageData) reader for a signed-distance-field volume. Stateless: the class exists only to hold read_vti "
    "as a static method, not to be instantiated \u2014 call SDFReader.read_vti(filename) directly.";

inline constexpr const char* kReadVti =
    "Reads a VTI (VTK ImageData) SDF volume. Returns the tuple (sdf, origin_zyx, spacing_zyx), in that order: sdf a "
    "float32 (Nz,Ny,Nx) C-order array over the reader's buffer (no copy), origin_zyx and spacing_zyx the z-y-x lists "
    "of the grid origin and cell size (float64).";

inline constexpr const char* kFinalize =
    "Release every live object and zero-copy array of this module, then Kokkos::finalize() (deterministic teardown; "
    "also run automatically at interpreter exit). Idempotent. After it, the module's solver objects and *_view "
    "arrays must not be used.";

inline constexpr const char* kPore =
    "One detected pore: a strict local maximum of the SDF over its 26-neighbourhood (periodic in all three "
    "directions). The centre is the peak voxel's position plus a squared-SDF-weighted sub-voxel offset over the "
    "3x3x3 stencil, in the unit system of origin_zyx / spacing_zyx; the radius is the SDF value at the peak, i.e. "
    "the physical inscribed-sphere radius. All fields are float32. The centre is exposed as three self-named scalars "
    "x, y, z rather than as a triple, so no axis order is implied and the `_zyx` suffix rule for triples does not "
    "apply here.";

inline constexpr const char* kPoreX = "Centre x coordinate (physical units of origin_zyx / spacing_zyx).";
inline constexpr const char* kPoreY = "Centre y coordinate.";
inline constexpr const char* kPoreZ = "Centre z coordinate.";
inline constexpr const char* kPoreRadius = "Inscribed-sphere radius = the SDF value at the peak voxel (physical units).";

inline constexpr const char* kExtractPores =
    "Pore detection: every voxel with sdf > 0 that is a strict local maximum of the SDF over its 26 neighbours "
    "(periodic wrap in x, y, z; ties broken towards the higher flat index) becomes a Pore. sdf is a float32 "
    "(Nz,Ny,Nx) C-order array; origin_zyx / spacing_zyx are the grid's z-y-x origin and cell size (narrowed to "
    "float32). Returns the list of Pore(x, y, z, radius) in the input unit system, in device-completion order (NOT "
    "sorted; sort by (z, y, x) for a reproducible order). Every maximum is returned: beyond 1e6 pores the detection "
    "runs a second time with room for all of them.";

inline constexpr const char* kSegmentVolume =
    "Marker-controlled watershed segmentation of the SDF grid. Returns an int32 (Nz,Ny,Nx) C-order label array "
    "(sdf.shape; the same memory as the kernels' flat x-fastest label vector \u2014 no copy, no reshape needed): pore "
    "voxels (sdf > 0) carry the id of the pore basin they belong to, 1, 2, ... in first-encounter (flat-index) order "
    "of the basin peaks \u2014 the same peaks extract_pores finds \u2014 assigned by a gradient-ascent path to the "
    "local SDF maximum; solid voxels (sdf <= 0) carry the NEGATIVE id -1, -2, ... of their connected solid grain "
    "(26-connected components of the deep solid, sdf < -1.5 * min spacing, flooded outwards by a Jacobi min-label "
    "sweep), and 0 marks solid debris no grain reached. Periodic in all three directions. spacing_zyx only sets the "
    "deep-solid marker threshold.";

inline constexpr const char* kExtractTopology =
    "Label adjacency of a segment_volume result: the sorted, unique (a, b) pairs with a < b of labels that share a "
    "voxel face (+x, +y, +z, periodic wrap), as an (M,2) int32 array. segmentation is the int32 (Nz,Ny,Nx) array "
    "segment_volume returned (read in place, no copy); a flat x-fastest label vector is accepted too, then shape_zyx "
    "= (Nz, Ny, Nx) of the grid it was made on (= sdf.shape) is required. Rows with a label <= 0 are pore-solid (or "
    "grain-grain / debris) contacts; the pore-to-pore throats are the rows with both labels > 0. One row per label "
    "pair (a per-PATCH throat list, which can repeat a pair, is what extract_network_flow returns).";

inline constexpr const char* kExtractPoreNetwork =
    "Fused extraction (SDF uploaded once, segmentation device-resident across stages): returns the tuple (pores, "
    "segmentation, connections), in that order, each element exactly what extract_pores, segment_volume and "
    "extract_topology return (list[Pore]; int32 (Nz,Ny,Nx) array; (M,2) int32 array).\n\n"
    "UNITS: everything is in the system `origin_zyx` / `spacing_zyx` and the SDF are stated in (the VTI's own, "
    "straight from SDFReader.read_vti) \u2014 pore centres are physical coordinates and a pore radius is the physical "
    "inscribed radius, not a voxel count. Pass spacing_zyx = [1,1,1] and origin_zyx = [0,0,0] to work in voxels. "
    "Measured on a sample volume: doubling spacing_zyx, origin_zyx and the SDF together leaves the pore count and the "
    "throat-connection count unchanged and doubles every radius bit for bit. One sub-voxel caveat: the centre's "
    "intra-cell offset is guarded by an absolute `sw > 1e-6` on a squared-distance weight sum, so a near-degenerate "
    "peak's centre can shift by a fraction of a cell (measured up to 0.37 cells) under a change of unit system. "
    "Radii, counts and topology are unaffected.";

// Built once, at first registration, from its two parts.
inline const char* networkFlowDoc() {
  static const std::string doc = std::string(
      "Pore-network FLOW data from a MAC field on the same grid as the SDF: segments the SDF, then returns "
      "per-pore-label centers/pressures (trilinear p at the basin peak, periodic) and per-throat flow rates (sum of "
      "openness-weighted MAC face fluxes o*u*A over the label-interface faces; positive from the lower to the higher "
      "label). All arrays are (Nz,Ny,Nx) C-order on the SDF grid: pass the flow solver's face-velocity, pressure and "
      "openness fields transposed into z-y-x order; u(i,j,k) is the -x face velocity of cell (i,j,k), the flow "
      "solver's MAC layout (v and w likewise for -y and -z); omit ox/oy/oz for a fully open grid. grad_p_zyx adds the "
      "macroscopic gradient along the min-image pore-to-pore vector to throat_dp (= P_i - P_j, drives flow i->j when "
      "positive). pore_residual is the signed flux sum over each pore's whole boundary, of the order of the flow "
      "solver's tolerance when u is its projected divergence-free field. Throats are PER-PATCH (a connected patch of "
      "interface faces): two disjoint interfaces between the same two pores are separate parallel throats, so the "
      "throat list can repeat a label pair.") +
      "\n\nReturns a dict: 'pores' (list[Pore], ordered by label: pores[k] is label k+1), 'pore_pressure' and "
      "'pore_residual' (float64 (N,)), 'throats' ((M,2) int32 label pairs a < b, per PATCH), 'throat_flow', "
      "'throat_area' and 'throat_dp' (float64 (M,))."
      "\n\nPRECONDITION (cross-repo, not checkable here): the openness arrays must be the face openness the velocity "
      "field was projected with. With the flow solver's cut-cell immersed-boundary method the solid must have been "
      "set with cut-cell pressure enabled, otherwise every openness it reports is 0 and every throat_flow and "
      "throat_area comes back 0; with its ghost-cell immersed-boundary method pass the projection openness fields "
      "instead.";
  return doc.c_str();
}

inline constexpr const char* kExtractNetwork =
    "Extract the network record of an SDF in one call: the watershed label volume with one pore per basin, the "
    "geometry of every interface between two basins (a throat), the remaining label contacts and the size of every "
    "region.\n\n"
    "Parameters\n----------\n"
    "sdf : ndarray[float32], (Nz, Ny, Nx), C order\n    Signed distance, positive in the pore space. Periodic in "
    "all three directions.\n"
    "origin_zyx, spacing_zyx : sequence of 3 float\n    Grid origin and cell size, z-y-x.\n\n"
    "Returns\n-------\n"
    "dict\n"
    "    labels : int32 (Nz, Ny, Nx), as segment_volume gives it (basins 1..N, grains -1..-G, 0 unreached solid).\n"
    "    pore_centre (N, 3) float64 x y z, pore_radius (N,) float32, pore_peak (N,) int64, pore_voxels (N,) int64:\n"
    "        row k is basin k + 1. Its peak is the voxel whose steepest-ascent walk ends on itself (a basin whose "
    "walks were all cut at the move limit: its highest voxel, ties to the larger flat index); centre and radius come "
    "from the peak as for extract_pores, pore_voxels counts the basin's voxels.\n"
    "    throat_conns (M, 2) int32: every pair a < b of basins meeting across a voxel face (6-neighbour, periodic), "
    "sorted;\n"
    "    throat_faces (M,) int64: the interface's face count; throat_area (M,) float64: its area (each face the "
    "product of its two in-plane spacings);\n"
    "    throat_radius (M,) float32: the saddle height, the largest over the interface faces of the smaller SDF of "
    "the face's two voxels;\n"
    "    throat_centre (M, 3) float64 x y z: the centre of the face holding throat_radius (ties: the face whose "
    "low-side voxel has the smaller flat index, then x before y before z faces), i.e. its low-side voxel moved half "
    "a cell along the face normal; throat_face (M,) int64: that face's index 3 * c + a (c the low-side voxel's flat "
    "index, a = 0, 1, 2 for x, y, z).\n"
    "    throat_normal_area (M, 3) float64 x y z: the interface's vector area, each face's area along its normal "
    "signed from the smaller label to the larger (its length is the area of the patch projected on its mean plane, "
    "the cross-section the flow crosses); throat_wetted_units (M, 3) int64 x y z: the patch's wetted perimeter, "
    "its boundary along the solid (sdf <= 0), each boundary step weighted by the wall normal's component along it "
    "(the Sobel gradient of the SDF), which follows the smooth boundary rather than the staircase; in units of "
    "2^-30 per in-plane axis u, the perimeter being the sum over u of spacing_u * units_u / 2^30 (integers: any "
    "grouping of faces sums them exactly).\n"
    "    throat_axis_faces (M, 3) int64 x y z: the interface's faces per normal axis; throat_oriented (M, 3) int64 "
    "x y z: the same counted +1 where the normal runs from the smaller label to the larger, -1 back. The integers "
    "throat_faces, throat_area and throat_normal_area are made of: merging basins adds them up.\n"
    "    pore_wall_units (N, 3) int64 x y z: basin k + 1's wall with the solid, each pore-solid face weighted by the "
    "wall normal's component along the face normal, in units of 2^-30 per face axis a: the area is the sum over a "
    "of (face area normal to a) * units_a / 2^30.\n"
    "    contacts (K, 2) int32: the remaining adjacency pairs (a label <= 0), as extract_topology gives them.\n"
    "    grain_voxels (G,) int64: voxel count of grain -(k + 1) in row k.\n\n"
    "Raises\n------\n"
    "RuntimeError, TypeError\n    As extract_pore_network, for the same inputs.";

inline constexpr const char* kExtractNetworkFromLabels =
    "The network record of a given label volume on an SDF's grid, e.g. a watershed whose basins were merged.\n\n"
    "Parameters\n----------\n"
    "sdf : ndarray[float32], (Nz, Ny, Nx), C order\n    Signed distance, positive in the pore space.\n"
    "labels : ndarray of integers, (Nz, Ny, Nx)\n    Pore regions 1..N (every label present, only where sdf "
    "> 0), grains -1..-G, 0 elsewhere; any integer type whose values fit in int32, any layout (floats are "
    "refused).\n"
    "origin_zyx, spacing_zyx : sequence of 3 float\n    Grid origin and cell size, z-y-x.\n\n"
    "Returns\n-------\n"
    "dict\n    The fields of extract_network, with a region's peak its voxel of largest SDF (ties to the larger flat "
    "index). On the labels of segment_volume this is extract_network's record: a basin's voxels all ascend to its "
    "peak.\n\n"
    "Raises\n------\n"
    "RuntimeError\n    As extract_network for the SDF and triples; when labels do not match the SDF's shape, when a "
    "label > 0 lies where sdf <= 0, or when a pore label 1..N has no voxel.";

inline constexpr const char* kBoxWalkEnds =
    "Gradient-walk ends on a box cut from a larger periodic grid (a chunk with its halo), as the whole grid's "
    "segmentation walks them: ties between equal SDF values go to the larger global flat index.\n\n"
    "Parameters\n----------\n"
    "sdf : ndarray[float32], (Bz, By, Bx)\n    The box, each extent at least 3.\n"
    "global_x, global_y, global_z : ndarray[int64]\n    The global coordinate of every box x (Bx entries), y and "
    "z, each in [0, global extent).\n"
    "global_shape_zyx : sequence of 3 int\n    The global grid's (Nz, Ny, Nx).\n"
    "periodic_zyx : sequence of 3 bool\n    Axes along which the box is the whole grid (global coordinates 0, 1, "
    "...): there it wraps and has no outer layer.\n\n"
    "Returns\n-------\nndarray[int32], (Bz, By, Bx)\n    For every voxel with sdf > 0 the box flat index of the "
    "end of its walk, -1 for the others. The box's outermost layer (on the axes that are not periodic) stands "
    "above every value: a walk that comes "
    "next to it ends on it, so an end on that layer marks a walk that may leave the box; every other end is the "
    "whole grid's.";

inline constexpr const char* kBoxWalkKeys =
    "The walks of a chunk inside its box (as box_walk_ends walks them) as global keys.\n\n"
    "Parameters\n----------\n"
    "sdf, global_x, global_y, global_z, global_shape_zyx, periodic_zyx\n    As for box_walk_ends.\n"
    "core_offset_zyx, core_shape_zyx : sequence of 3 int\n    The chunk inside the box: its first voxel's box "
    "coordinates and its extents.\n"
    "outside : int, default -1\n    The key of the chunk's voxels with sdf <= 0.\n\n"
    "Returns\n-------\ndict\n    keys (core_shape) int64: for every pore voxel of the chunk the global flat index "
    "of its walk's end, outside for the others; settled (bool): no walk from the chunk ends on the box's outer "
    "layer (else the box must grow); maxima (K, 3) int64: box coordinates (z, y, x) of the chunk's voxels whose "
    "walk ends on themselves, in flat order.";

inline constexpr const char* kBoxFloodGrains =
    "The grain flood on a box cut from a larger grid (a chunk with its halo): seed labels grow one 26-neighbour "
    "layer per sweep through the voxels with sdf < 0, the smaller label winning where fronts meet, as in "
    "segment_volume.\n\n"
    "Parameters\n----------\n"
    "sdf : ndarray[float32], (Bz, By, Bx)\n    The box, each extent at least 3.\n"
    "seeds : ndarray[int], (Bz, By, Bx)\n    Seed labels (>= 1), -1 elsewhere.\n"
    "periodic_zyx : sequence of 3 bool\n    Axes along which the box is the whole grid: there it wraps and has no "
    "outer layer.\n\n"
    "Returns\n-------\nndarray[int32], (Bz, By, Bx)\n    The flooded labels. The outermost layer (on the axes "
    "that are not periodic) is seeded with 0, "
    "which wins every tie: a voxel that reads 0 may take its label from outside the box; one that reads -1 is "
    "reached by no seed; any other label is the one the whole grid gives, when the seeds are.";

inline constexpr const char* kNumberByFirstVoxel =
    "The segmentation's numbering of labels: basins 1.. and grains -1.., each in the flat order of their first "
    "voxels (segment_volume numbers its labels so).\n\n"
    "Parameters\n----------\n"
    "first : ndarray[int64], (K,)\n    Each key's first voxel (a flat index, distinct for every key).\n"
    "basin : ndarray[bool], (K,)\n    Whether the key is a basin (else a grain).\n\n"
    "Returns\n-------\nndarray[int32], (K,)\n    Each key's label.";

inline constexpr const char* kBoxMarkerComponents =
    "The grain markers of a box (a chunk): the voxels deeper in the solid than segment_volume's marker depth "
    "(marker_depth smallest spacings), joined into 26-connected components inside the box, without the periodic "
    "wrap.\n\n"
    "Parameters\n----------\n"
    "sdf : ndarray[float32], (Bz, By, Bx)\n    The box.\n"
    "spacing_zyx : sequence of 3 float\n    Voxel spacing (the smallest sets the depth).\n\n"
    "Returns\n-------\ndict\n    labels (int32, (Bz, By, Bx): components numbered 1.. in the flat order of their "
    "first voxels, 0 elsewhere), first (int64: those first voxels, box flat indices) and negative (the number of "
    "voxels with sdf < 0).";

inline constexpr const char* kBoxFloodComponents =
    "box_flood_grains seeded from the marker components of the chunks a box covers, each numbered 1.. by its "
    "own chunk: component c of the chunk that owns a voxel is the global component offsets[chunk] + c - 1, "
    "whose seed is seeds[offsets[chunk] + c - 1].\n\n"
    "Parameters\n----------\n"
    "sdf : ndarray[float32], (Bz, By, Bx)\n    The box, each extent at least 3 along the axes that are not "
    "periodic.\n"
    "components : ndarray[int32], (Bz, By, Bx)\n    Component numbers, 0 where a voxel has none.\n"
    "owner_z, owner_y, owner_x : ndarray[int32]\n    Per box z, y and x, the index along that axis of the chunk "
    "that owns the coordinate.\n"
    "chunks_zyx : sequence of 3 int\n    Chunks per axis; chunk (iz, iy, ix) is number (iz * Cy + iy) * Cx + ix.\n"
    "offsets : ndarray[int64], (C + 1,)\n    Where each chunk's components start among the seeds, from 0 to "
    "len(seeds).\n"
    "seeds : ndarray[int32]\n    The seed label (>= 1) of every global component.\n"
    "periodic_zyx : sequence of 3 bool\n    As for box_flood_grains.\n\n"
    "Returns\n-------\nndarray[int32], (Bz, By, Bx)\n    The flooded labels, as box_flood_grains returns them.";

inline constexpr const char* kBoxKeyTable =
    "A chunk's keys numbered for storing: a voxel the grain flood reached (flood > 0) has the key -flood, every "
    "other its walk key.\n\n"
    "Parameters\n----------\n"
    "keys : ndarray[int64], (Cz, Cy, Cx)\n    The chunk's walk keys (box_walk_keys).\n"
    "flood : ndarray[int32], (Bz, By, Bx)\n    The grain flood of the box around the chunk (box_flood_grains).\n"
    "core_offset_zyx : sequence of 3 int\n    Where the chunk starts in the box.\n\n"
    "Returns\n-------\ndict\n    keys (int64, ascending, distinct), first (int64: the chunk flat index of each "
    "key's first voxel), counts (int64: its voxels) and index (int32, (Cz, Cy, Cx): each voxel's index among "
    "the keys).";

inline constexpr const char* kBoxPieces =
    "Pieces of the pore regions inside a box (a chunk): the 26-connected components of voxels of equal label > 0 "
    "that stay inside the box, without the periodic wrap.\n\n"
    "Parameters\n----------\n"
    "labels : ndarray[int], (Bz, By, Bx)\n    A label volume (pore regions > 0).\n\n"
    "Returns\n-------\nndarray[int32], (Bz, By, Bx)\n    The smallest box flat index of each voxel's piece, -1 "
    "where the label is not positive.";

inline constexpr const char* kMergeGroups =
    "Groups of the merge tree over a network record (vesk's basin merging).\n\n"
    "Throats in descending saddle height (equal saddles by saddle face), union-find, passes until no "
    "throat joins two groups. A group is represented by its largest member (radius, then peak flat index); "
    "it takes in an adjacent smaller pore whose centre lies inside its inscribed sphere (inclusion) or whose "
    "saddle is at least saddle_ratio times the smaller radius (saddle).\n\n"
    "Parameters\n----------\n"
    "pore_radius : ndarray[float64], (N,)\npore_peak : ndarray[int64], (N,)\n"
    "pore_centre : ndarray[float64], (N, 3)\n    x y z.\n"
    "throat_conns : ndarray[int64], (M, 2)\n    Pores 1..N.\n"
    "throat_radius : ndarray[float64], (M,)\n    The saddle.\n"
    "throat_face : ndarray[int64], (M,)\n    The saddle face (orders equal saddles).\n"
    "inclusion : bool\nsaddle_ratio : float or None\n    None: no saddle rule.\n"
    "box_xyz : sequence of 3 float or None\n    Periodic lengths (minimum-image distances), None for a cut "
    "sample.\n\n"
    "Returns\n-------\ndict\n    group (N,) int64: each pore's group, numbered by the group's smallest "
    "member; reps (G,) int64: each group's representative; inclusion, saddle, passes: counts.\n";

inline constexpr const char* kMergedThroats =
    "The throats of a merged network record: which throats of the record join each pair of groups, and which "
    "of them holds the pair's saddle.\n\n"
    "The throats between two groups are ordered by group pair (lo < hi), then as the merge tree orders throats "
    "(descending saddle, equal saddles by saddle face), so the first member of each pair is its saddle throat.\n\n"
    "Parameters\n----------\n"
    "throat_conns : ndarray[int64], (M, 2)\n    Pores 1..N.\n"
    "throat_radius : ndarray[float64], (M,)\n    The saddle.\n"
    "throat_face : ndarray[int64], (M,)\n    The saddle face (orders equal saddles).\n"
    "group : ndarray[int64], (N,)\n    Each pore's group (merge_groups' group), 0 .. 2^31 - 2.\n\n"
    "Returns\n-------\ndict\n    member (K,) int64: the throats between two groups, in that order; starts (P,) "
    "int64: where each group pair's members begin; turned (K,) uint8: 1 where a member's own pair runs from the "
    "larger group to the smaller (its vector area turns); conns (P, 2) int32: each group pair, lo and hi "
    "(0-based groups).\n\n"
    "Raises\n------\n"
    "RuntimeError\n    When the arrays disagree in length or a throat names a pore outside the group table.\n";

inline constexpr const char* kRelabelBasins =
    "Relabels a label volume in place by a table of its basins (a merge's or a drop's numbering).\n\n"
    "Parameters\n----------\n"
    "labels : ndarray[int32], C order, writable\n    Basins 1..N, grains < 0, 0 elsewhere; changed in place.\n"
    "table : ndarray[int32], (N + 1,)\n    The new label of each basin 0..N (entry 0 is not read).\n"
    "out : ndarray[int32], (Oz, Oy, Ox), C order, optional\n    Given, labels (then 3D) stay unchanged and the "
    "leading (Oz, Oy, Ox) block of the relabelled volume is written here, in one pass: a cut sample's labels "
    "without the solid layer after its last voxels. No larger than labels along any axis, and not overlapping "
    "it.\n\n"
    "Raises\n------\nRuntimeError\n    When a label exceeds N (the volume is then left unchanged; out, when "
    "given, is not whole), and when labels or out is not a C-contiguous int32 array (any other would be "
    "written through a temporary copy and the result lost).";

inline constexpr const char* kBoxInterfaceRows =
    "The interface rows of a box of a larger periodic grid (a chunk), as extract_network groups faces.\n\n"
    "The owned voxels are the box less one voxel below and two above along every axis; the faces are those from "
    "each owned voxel to its +x, +y and +z neighbour (so labels are read on the owned voxels and the layer above "
    "them; the SDF around them, for the wall measures). Rows from boxes whose owned voxels tile the grid add up "
    "(combine_interface_rows) to the record's.\n\n"
    "Parameters\n----------\n"
    "labels : ndarray[int], (Bz, By, Bx)\n    Labels on the box: basins > 0, grains < 0.\n"
    "sdf : ndarray[float32], (Bz, By, Bx)\n    The SDF on the box.\n"
    "lo_zyx : sequence of 3 int\n    Global coordinates of the first owned voxel (box voxel (1, 1, 1)).\n"
    "global_shape_zyx : sequence of 3 int\n    Extents of the grid.\n"
    "spacing_zyx, origin_zyx : sequence of 3 float\n    Cell size and grid origin, z-y-x.\n"
    "piece, piece_roots, piece_shift, pore_wraps, pore_centre : optional, all or none\n    Periodic frames (as "
    "extract_throat_images makes them): piece (int64, on the box) any id shared by the voxels of one piece, -1 "
    "outside regions; piece_roots (K,) int64 ascending, the pieces that have a shift, and piece_shift (K, 3) "
    "their shifts x y z in box lengths (-2..2); pore_wraps (N,) uint8 and pore_centre (N, 3) float64 per pore. "
    "With them the rows are per pair and image class, between pore regions only.\n\n"
    "Returns\n-------\ndict\n    Per row, sorted by pair and image class: pairs (M, 2) int32 (smaller, larger "
    "label); image (M,) int32 (class code); faces (M, 3) int64 per axis x y z; oriented (M, 3) int64; wetted "
    "(M, 3) int64 (wall units); saddle (M,) float32 and face (M,) int64 (global index 3 c + a; -1 for pairs that "
    "are not two basins).\n\n"
    "Raises\n------\nRuntimeError\n    On malformed boxes, frames or coordinates.";

inline constexpr const char* kFramesFromLinks =
    "Periodic frames of regions from the links between their pieces (as extract_throat_images frames them).\n\n"
    "Each region's pieces are walked breadth-first from its start piece, links in sorted order (from, to, "
    "shift); a piece reached again with another shift means the region meets its own image along the axes "
    "where the shifts differ.\n\n"
    "Parameters\n----------\n"
    "links : ndarray[int64], (K, 5)\n    from piece, to piece, shift x y z (-1..1): the to-piece lies that many "
    "box lengths further along than the from-piece.\n"
    "starts : ndarray[int64], (N,)\n    Per region its start piece (the one holding its peak), -1 for none.\n\n"
    "Returns\n-------\ndict\n    piece_roots (M,) int64 ascending, the pieces reached; piece_shift (M, 3) int64, "
    "their shifts x y z in box lengths (clamped to -2..2); pore_wraps (N,) uint8, bits 1, 2, 4 for the axes x, "
    "y, z along which the region meets its own image.\n\n"
    "Raises\n------\nRuntimeError\n    On malformed links.";

inline constexpr const char* kReduceInterfaceRows =
    "Interface rows of boxes (box_interface_rows) added up into one row per pair and image class, as "
    "combine_interface_rows adds them; rows reduced so add up again, so a driver can fold boxes in as they come.\n\n"
    "Parameters\n----------\n"
    "pairs, image, faces, oriented, wetted, saddle, face : ndarray\n    The rows, as box_interface_rows gives them "
    "(concatenated). faces, oriented and wetted may all be None: light rows, reduced to their pairs and saddles "
    "(what merging basins reads).\n"
    "global_shape_zyx : sequence of 3 int\n    Extents of the grid.\n"
    "table : ndarray of integers, (N + 1,), optional\n    Region labels first read through it (label l > 0 becomes "
    "table[l] >= 1, grains and 0 stay), as merging basins relabels them: a pair whose order turns has its "
    "oriented faces turned, a row whose two labels become one is left out. Rows without image classes only.\n\n"
    "Returns\n-------\ndict\n    The rows, as box_interface_rows gives them (light rows without faces, oriented "
    "and wetted), sorted by pair and image class, each pair and class once.\n\n"
    "Raises\n------\nRuntimeError\n    On malformed rows, a label beyond the table, or rows with image classes "
    "given a table.";

inline constexpr const char* kCombineInterfaceRows =
    "The record's interface fields from the rows of boxes that tile a grid (box_interface_rows).\n\n"
    "Rows of one pair and image class add up: face counts, orientation and wall units summed, the saddle the "
    "highest with the smallest face on ties.\n\n"
    "Parameters\n----------\n"
    "pairs, image, faces, oriented, wetted, saddle, face : ndarray\n    The rows, as box_interface_rows gives them "
    "(concatenated).\n"
    "global_shape_zyx : sequence of 3 int\n    Extents of the grid.\n"
    "spacing_zyx, origin_zyx : sequence of 3 float\n    Cell size and grid origin, z-y-x.\n"
    "pores : int\n    The number of basins (the rows of pore_wall_units).\n"
    "images : bool, default False\n    Rows per image class: the throats get throat_shift and no contacts.\n\n"
    "Returns\n-------\ndict\n    throat_conns, throat_faces, throat_area, throat_radius, throat_centre, "
    "throat_face, throat_normal_area, throat_wetted_units as extract_network gives them; with images "
    "throat_shift (M, 3) int32, else contacts (K, 2) int32 and pore_wall_units (pores, 3) int64.\n\n"
    "Raises\n------\nRuntimeError\n    On malformed rows.";

inline constexpr const char* kExtractThroatImages =
    "The throats of a label volume split by periodic image: the conduits a periodic network solve needs.\n\n"
    "Each pore region is framed around its peak: cut along the faces of the periodic box it falls into pieces "
    "(26-connected), and each piece is shifted by whole box lengths to lie next to the peak's. A face between "
    "regions a < b then belongs to the image class s (integers per axis, x y z) for which the vector from a's "
    "peak frame to b's through that face is their direct difference plus s times the box lengths (Nx, Ny, Nz "
    "times the spacing). Faces of one pair with different s are different conduits: in a cell two pores wide, "
    "neighbours meet both directly and across the wrap. A region whose pieces join with two different shifts "
    "meets its own periodic image (pore_wraps: bits 1, 2, 4 for the axes x, y, z along which it repeats): the "
    "faces where it joins its image form the row (a, a, s), s with its first non-zero entry positive, and along "
    "those axes the legs from its centre are measured to each face's nearest image.\n\n"
    "Parameters\n----------\n"
    "sdf, labels, origin_zyx, spacing_zyx\n    As extract_network_from_labels.\n"
    "pore_peak : ndarray[int64], (N,)\n    Flat index of the peak voxel of label k + 1 in row k (the record's "
    "pore_peak).\n"
    "pore_centre : ndarray[float64], (N, 3)\n    x y z of the pore of label k + 1 (the record's pore_centre).\n\n"
    "Returns\n-------\n"
    "dict\n    throat_conns (K, 2) int32 and throat_shift (K, 3) int32, sorted by pair, then by class; "
    "throat_faces, throat_area, throat_radius, throat_centre, throat_face, throat_normal_area and throat_wetted_units "
    "per row, as in extract_network but "
    "over the row's faces only; pore_wraps (N,) uint8.\n\n"
    "Raises\n------\n"
    "RuntimeError\n    As extract_network_from_labels; when pore_peak does not hold one voxel of each label "
    "1..N, or pore_centre is not (N, 3) and finite.";

inline constexpr const char* kExtractNetworkWithFlow =
    "The network record and the network-flow data of one SDF from a single segmentation.\n\n"
    "Takes the arguments of extract_network_flow and returns extract_network's dictionary with one more key, "
    "'flow': the dictionary extract_network_flow returns for the same arguments, plus 'throat_shift' (M, 3) int32: "
    "each throat's periodic image (x y z, in box lengths), the vector from pore a to pore b through it being "
    "b - a + shift * box.\n\n"
    "Raises\n------\n"
    "RuntimeError, TypeError\n    As extract_network_flow, for the same inputs.";

inline constexpr const char* kStokesSolver =
    "StokesSolver(sdf, spacing_zyx=[1, 1, 1], periodic_zyx=[True, True, True], axis='x', viscosity=1.0): steady "
    "Stokes flow through the pore voxels (sdf > 0) on the SDF's MAC grid, driven by a unit mean pressure gradient "
    "along `axis`: a body force when that axis is periodic, else fixed pressures on one reservoir layer beyond each "
    "end face ((N + 1) voxel lengths apart; the other cut axes are closed walls). Only pore voxels and their open "
    "faces are stored. Call iterate() until its result says converged, then finish() for the fields.";

inline constexpr const char* kStokesIterate =
    "iterate(max_iterations, tol=1e-4) -> dict: up to max_iterations more MINRES iterations, stopping early once "
    "converged: the permeability changed by less than tol (relative) over the last 20 iterations with the "
    "preconditioned residual below tol, or the residual below tol/1000, each confirmed by the true residual (below "
    "tol; else the iteration restarts from it). The first call's tol fixes the precision of the stored vectors: "
    "single from 1e-5 up (arithmetic in double), double below. Returns iterations, residual (relative), k "
    "(permeability along the axis, length unit squared) and converged. Ctrl-C stops it between iterations; the "
    "solve can be continued.";

inline constexpr const char* kStokesFinish =
    "finish() -> dict: projects the velocity onto discretely divergence-free fields and returns the status plus u, v, "
    "w (float64 (Nz,Ny,Nx), the velocity on each voxel's -x, -y, -z face), p (cell-centred pressure; solid voxels "
    "hold the mean of their pore neighbours), outlet (for a cut axis, the velocity on the +axis faces of the last "
    "slice, shaped as the two other axes; else None) and divergence (largest net outflow of a pore voxel relative to "
    "the largest face flow). No further iterations after it.";

inline constexpr const char* kSignedDistance =
    "signed_distance(image, spacing_zyx=[1, 1, 1], periodic_zyx=[False, False, False]) -> float32 (Nz,Ny,Nx): the "
    "exact Euclidean distance between voxel centres, positive in the pore (image 1) to the nearest solid voxel, "
    "negative in the solid to the nearest pore voxel. image is bool or integer 0/1 (pore = 1). A periodic axis "
    "measures across the wrap; a cut axis ignores what lies beyond the array. A phase that is absent leaves the "
    "other at +-inf.";

inline constexpr const char* kNetworkSdf =
    "network_sdf(image, spacing_zyx=[1, 1, 1], periodic_zyx=[False, False, False], pad=False) -> float32: the SDF "
    "the extraction needs, exact in the pore; a solid voxel is -step when a pore voxel lies within the marker depth "
    "(marker_depth smallest spacings) of it, else -2 marker_depth step (step: the smallest spacing). Pores, labels "
    "and adjacency equal those of the exact SDF. pad=True adds one solid layer (-step) after the last voxel of each "
    "axis, as a cut sample's extraction needs, without a second copy.";

inline constexpr const char* kExtractNetworkImage =
    "Extract the network record of a segmented image in one call, its SDF made inside the extraction.\n\n"
    "Parameters\n----------\n"
    "image : ndarray[bool or uint8], (Nz, Ny, Nx), C order\n    The pore phase (nonzero = pore).\n"
    "spacing_zyx : sequence of 3 float\n    Cell size, z-y-x; lengths of the record are in its unit, the origin is "
    "the first voxel's centre.\n"
    "periodic : bool\n    True: one periodic cell. False: a cut sample, whose distances stop at its faces and whose "
    "grid gets the solid layer after the last voxel of each axis (network_sdf with pad=True), so no basins meet "
    "across its faces.\n\n"
    "Returns\n-------\ndict\n    The record of extract_network on network_sdf(image, spacing_zyx, periodic, pad=not "
    "periodic), equal to it field for field, and sdf: that network SDF (float32, on the record's grid: (Nz + 1, "
    "Ny + 1, Nx + 1) for a cut sample); seconds: {'sdf': ..., 'extract': ...}, the time of each stage.\n";

inline constexpr const char* kBoxNetworkSdf =
    "box_network_sdf(box, spacing_zyx, core_offset_zyx, core_shape_zyx, halo) -> (sdf, settled): network_sdf of a "
    "box cut out of a larger image (nothing beyond it is seen), returned for the core block at core_offset_zyx of "
    "shape core_shape_zyx; settled is True when no pore distance in the core exceeds halo smallest spacings, so "
    "that no voxel beyond the box could have been nearer.";

inline constexpr const char* kBoxPores =
    "Pores at listed peaks of an SDF box (a chunk with its halo), as the extraction computes them.\n\n"
    "Parameters\n----------\n"
    "sdf : ndarray[float32], (Bz, By, Bx), C order\n    The box (read around its wrap at its edges).\n"
    "peaks_zyx : ndarray[int64], (K, 3)\n    Each peak's coordinates in the box, z y x.\n"
    "global_zyx : ndarray[int64], (K, 3)\n    Each peak's coordinates in the whole grid, z y x (where its centre "
    "is placed).\n"
    "spacing_zyx, origin_zyx : sequence of 3 float\n    Cell size and the grid's origin, z-y-x.\n\n"
    "Returns\n-------\ndict\n    centre (K, 3) float64, x y z; radius (K,) float32.\n";

}  // namespace vesk::docs
