#pragma once
// The merge tree of over-segmented basins: throats in descending saddle height (equal saddles
// by saddle face), union-find, passes until no throat joins two groups. A group is
// represented by its largest member (radius, then peak flat index); it takes in an adjacent
// smaller pore by inclusion (the smaller's centre inside the larger's inscribed sphere,
// minimum image when the box is periodic) or by saddle (saddle >= ratio * smaller radius).
#include <array>
#include <cstdint>
#include <vector>

#include "grid/grid.hpp"

namespace vesk {

struct MergeInput {
  std::vector<double> radius;        // per pore
  std::vector<int64_t> peak;         // per pore: flat index of its peak
  std::vector<double> centre;        // per pore: x y z
  // per throat, read in place (a big network's throats are the largest input; the caller's arrays
  // outlive the call): its pores (1-based pairs), saddle and saddle face
  size_t throats = 0;
  const int32_t* conns = nullptr;  // (throats, 2)
  const double* saddle = nullptr;
  const int64_t* face = nullptr;
  bool inclusion = true;
  bool bySaddle = true;
  double ratio = 0.8;
  bool periodic = false;
  std::array<double, 3> box{0.0, 0.0, 0.0};  // periodic lengths x y z
};

struct MergeGroups {
  std::vector<int64_t> group;  // per pore: its group, numbered by each group's smallest member
  std::vector<int64_t> reps;   // per group: its representative pore
  int64_t inclusion = 0, saddle = 0, passes = 0;
};

MergeGroups mergeGroups(const MergeInput& in);

// The throats of a merged network: the throats between two groups (pores a, b 0-based; `group`
// per pore), ordered by group pair (lo, hi), then by the merge tree's saddle order (descending
// saddle, equal saddles by saddle face), so each pair's first member holds its saddle. The
// merged record's sums run over `member` from each of `starts`; `turned` marks the members
// whose own pair runs from the larger group to the smaller (their vector area turns).
struct MergedThroats {
  std::vector<int64_t> member;  // throats between groups, in merged order
  std::vector<int64_t> starts;  // per group pair: its first position in `member`
  std::vector<uint8_t> turned;  // per member
  std::vector<int32_t> conns;   // per group pair: lo, hi (0-based groups)
};

MergedThroats mergedThroats(const std::vector<int64_t>& a, const std::vector<int64_t>& b,
                            const std::vector<double>& saddle, const std::vector<int64_t>& face,
                            const std::vector<int64_t>& group);

// Relabels a label volume in place by a table of the basins 0..N: basin l > 0 becomes
// table[l]; grains (< 0) and 0 stay. Throws, changing nothing, when a label exceeds N.
void relabelBasins(const ExecSpace& space, int32_t* labels, int64_t n, const std::vector<int32_t>& table);

// The same relabelling of the leading block of a volume on grid `g`, written to `out` on grid
// `o` (no larger along any axis; a cut sample's labels without their solid layer): one pass,
// the labels unchanged. Throws when a label of the block exceeds N (`out` is then not whole).
void relabelBasinsInto(const ExecSpace& space, const int32_t* labels, const GridGeo& g, const std::vector<int32_t>& table,
                       int32_t* out, const GridGeo& o);

}  // namespace vesk
