#include "topology/merge_groups.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "grid/grid.hpp"
#include "grid/staging.hpp"

namespace vesk {
namespace {

int64_t findRoot(std::vector<int64_t>& parent, int64_t a) {
  int64_t root = a;
  while (parent[size_t(root)] != root) root = parent[size_t(root)];
  while (parent[size_t(a)] != root) {
    const int64_t next = parent[size_t(a)];
    parent[size_t(a)] = root;
    a = next;
  }
  return root;
}

// The merge tree's order of throats: descending saddle, equal saddles by the saddle face, NaN
// saddles last (as NumPy sorts them; the comparison stays a strict weak order).
bool saddleBefore(const double* saddle, const int64_t* face, size_t x, size_t y) {
  const double sx = saddle[x], sy = saddle[y];
  const bool nx = std::isnan(sx), ny = std::isnan(sy);
  if (nx != ny) return ny;
  if (!nx && sx != sy) return sx > sy;
  return face[x] < face[y];
}

}  // namespace

MergeGroups mergeGroups(const MergeInput& in) {
  const ProfilingRegion region("vesk::merge_groups");
  const size_t n = in.radius.size(), m = in.throats;
  if (in.peak.size() != n || in.centre.size() != 3 * n)
    throw std::runtime_error("pore_peak and pore_centre must hold one entry per pore");
  for (size_t k = 0; k < 2 * m; ++k)
    if (in.conns[k] < 1 || size_t(in.conns[k]) > n) throw std::runtime_error("throat_conns must name pores 1..N");
  const auto poreA = [&](size_t t) { return int64_t(in.conns[2 * t]) - 1; };
  const auto poreB = [&](size_t t) { return int64_t(in.conns[2 * t + 1]) - 1; };
  std::vector<size_t> order(m);
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return saddleBefore(in.saddle, in.face, x, y); });
  std::vector<int64_t> parent(n), rep(n);
  std::iota(parent.begin(), parent.end(), int64_t(0));
  std::iota(rep.begin(), rep.end(), int64_t(0));
  auto larger = [&](int64_t p, int64_t q) {  // whether pore p outranks pore q
    return in.radius[size_t(p)] != in.radius[size_t(q)] ? in.radius[size_t(p)] > in.radius[size_t(q)]
                                                         : in.peak[size_t(p)] > in.peak[size_t(q)];
  };
  auto distance2 = [&](int64_t p, int64_t q) {
    double total = 0.0;
    for (int j = 0; j < 3; ++j) {
      double d = in.centre[size_t(3 * p + j)] - in.centre[size_t(3 * q + j)];
      if (in.periodic) d = minimumImage(d, in.box[size_t(j)]);
      total += d * d;
    }
    return total;
  };
  MergeGroups out;
  for (;;) {
    ++out.passes;
    int64_t merged = 0;
    for (size_t t : order) {
      const int64_t ra = findRoot(parent, poreA(t)), rb = findRoot(parent, poreB(t));
      if (ra == rb) continue;
      const bool aWins = larger(rep[size_t(ra)], rep[size_t(rb)]);
      const int64_t big = aWins ? rep[size_t(ra)] : rep[size_t(rb)], small = aWins ? rep[size_t(rb)] : rep[size_t(ra)];
      const double rBig = in.radius[size_t(big)];
      bool joined = false;
      if (in.inclusion && distance2(small, big) < rBig * rBig) {
        ++out.inclusion;
        joined = true;
      } else if (in.bySaddle && in.saddle[t] >= in.ratio * in.radius[size_t(small)]) {
        ++out.saddle;
        joined = true;
      }
      if (!joined) continue;
      const int64_t lo = std::min(ra, rb), hi = std::max(ra, rb);
      parent[size_t(hi)] = lo;
      rep[size_t(lo)] = big;
      ++merged;
    }
    if (merged == 0) break;
  }
  // roots are each group's smallest member (the smaller root always wins): numbering groups in root
  // order numbers them by smallest original pore
  out.group.assign(n, 0);
  std::vector<int64_t> index(n, -1);
  for (size_t k = 0; k < n; ++k) {
    const int64_t r = findRoot(parent, int64_t(k));
    if (index[size_t(r)] < 0) {
      index[size_t(r)] = int64_t(out.reps.size());
      out.reps.push_back(rep[size_t(r)]);
    }
    out.group[k] = index[size_t(r)];
  }
  return out;
}

MergedThroats mergedThroats(const std::vector<int64_t>& a, const std::vector<int64_t>& b,
                            const std::vector<double>& saddle, const std::vector<int64_t>& face,
                            const std::vector<int64_t>& group) {
  const size_t m = a.size(), n = group.size();
  if (b.size() != m || saddle.size() != m || face.size() != m)
    throw std::runtime_error("throat_conns, throat_radius and throat_face must hold one entry per throat");
  for (size_t t = 0; t < m; ++t)
    if (a[t] < 0 || b[t] < 0 || size_t(a[t]) >= n || size_t(b[t]) >= n)
      throw std::runtime_error("throat_conns must name pores 1..N of the group table");
  for (int64_t g : group)
    if (g < 0 || g > int64_t(INT32_MAX) - 1) throw std::runtime_error("groups must lie in [0, 2^31 - 1)");
  const auto lo = [&](size_t t) { return std::min(group[size_t(a[t])], group[size_t(b[t])]); };
  const auto hi = [&](size_t t) { return std::max(group[size_t(a[t])], group[size_t(b[t])]); };
  std::vector<size_t> order;
  for (size_t t = 0; t < m; ++t)
    if (group[size_t(a[t])] != group[size_t(b[t])]) order.push_back(t);
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    if (lo(x) != lo(y)) return lo(x) < lo(y);
    if (hi(x) != hi(y)) return hi(x) < hi(y);
    return saddleBefore(saddle.data(), face.data(), x, y);
  });
  MergedThroats out;
  out.member.reserve(order.size());
  out.turned.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t t = order[k];
    if (k == 0 || lo(t) != lo(order[k - 1]) || hi(t) != hi(order[k - 1])) {
      out.starts.push_back(int64_t(k));
      out.conns.push_back(int32_t(lo(t)));
      out.conns.push_back(int32_t(hi(t)));
    }
    out.member.push_back(int64_t(t));
    out.turned.push_back(group[size_t(a[t])] > group[size_t(b[t])] ? 1 : 0);
  }
  return out;
}

void relabelBasins(const ExecSpace& space, int32_t* labels, int64_t n, const std::vector<int32_t>& tableHost) {
  const ProfilingRegion region("vesk::relabel");
  const int64_t top = int64_t(tableHost.size()) - 1;
  const Kokkos::View<int32_t*, MemSpace, Kokkos::MemoryUnmanaged> volume(labels, size_t(n));
  int32_t highest = 0;
  Kokkos::parallel_reduce(
      "vesk::merge::relabel_check", Policy1D(space, 0, n),
      KOKKOS_LAMBDA(int64_t i, int32_t& m) { m = volume(i) > m ? volume(i) : m; }, Kokkos::Max<int32_t>(highest));
  space.fence();
  if (int64_t(highest) > top) throw std::runtime_error("labels must not exceed the table's basins");
  const auto table = uploadView("vesk::merge::relabel_table", tableHost);
  Kokkos::parallel_for(
      "vesk::merge::relabel", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        const int32_t l = volume(i);  // read once: whatever the array holds meanwhile, the index stays in range
        if (l > 0 && l <= top) volume(i) = table(l);
      });
  space.fence();
}

void relabelBasinsInto(const ExecSpace& space, const int32_t* labels, const GridGeo& g,
                       const std::vector<int32_t>& tableHost, int32_t* out, const GridGeo& o) {
  if (o.nx > g.nx || o.ny > g.ny || o.nz > g.nz) throw std::runtime_error("out must be no larger than labels");
  const ProfilingRegion region("vesk::relabel");
  const int32_t top = int32_t(std::min<int64_t>(int64_t(tableHost.size()) - 1, INT32_MAX));
  const auto table = uploadView("vesk::merge::relabel_table", tableHost);
  int64_t beyond = 0;
  Kokkos::parallel_reduce(
      "vesk::merge::relabel_into", Policy1D(space, 0, int64_t(o.ny) * o.nz),
      KOKKOS_LAMBDA(int64_t r, int64_t& bad) {
        const int64_t y = r % o.ny, z = r / o.ny;
        const int32_t* src = labels + (z * g.ny + y) * g.nx;
        int32_t* dst = out + r * o.nx;
        for (int32_t x = 0; x < o.nx; ++x) {
          const int32_t l = src[x];
          if (l > top) ++bad;
          dst[x] = l > 0 && l <= top ? table(l) : l;
        }
      },
      beyond);
  space.fence();
  if (beyond) throw std::runtime_error("labels must not exceed the table's basins");
}

}  // namespace vesk
