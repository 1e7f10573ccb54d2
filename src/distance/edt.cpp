#include "distance/edt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "grid/cancel.hpp"
#include "segmentation/segment.hpp"

namespace vesk {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kBlock = 64;  // lines gathered together across the fast axis: whole cache lines, fewer pages
constexpr int32_t kShortRun = 16;
constexpr uint8_t kBothPhases = 2;  // a pass's target: both transforms at once (signedEnvelope)  // runs up to this long are solved by a direct minimum

// Per-worker scratch of the envelope: sites, their values, the parabolas kept and their bounds.
struct Envelope {
  std::vector<double> pos, val, z, f;  // f: w p^2 + g of each kept parabola
  std::vector<int32_t> keep;
  void reserve(size_t n) {
    if (pos.size() < n) {
      pos.resize(n);
      val.resize(n);
      z.resize(n + 1);
      f.resize(n);
      keep.resize(n);
    }
  }
};

// Whether the 8 floats at p are all +0 (a feature's value; no pass writes -0).
inline bool allZero8(const float* p) {
  uint64_t w[4];
  std::memcpy(w, p, sizeof w);
  return (w[0] | w[1] | w[2] | w[3]) == 0;
}

// The lower envelope of the e.pos/e.val sites [0, m) (increasing positions), evaluated at
// q = qlo .. qhi - 1 and written to out[(q mod n) * stride].
void envelopeOf(Envelope& e, int32_t m, double w, int32_t qlo, int32_t qhi, int32_t n, float* out, int32_t stride) {
  int32_t k = 0;
  e.keep[0] = 0;
  e.f[0] = e.val[0] + w * e.pos[0] * e.pos[0];
  e.z[0] = -kInf;
  e.z[1] = kInf;
  const double w2 = 2.0 * w;
  for (int32_t i = 1; i < m; ++i) {
    const double pi = e.pos[size_t(i)], fi = e.val[size_t(i)] + w * pi * pi;
    double s;
    for (;;) {
      const double pj = e.pos[size_t(e.keep[size_t(k)])];
      s = (fi - e.f[size_t(k)]) / (w2 * (pi - pj));
      if (s <= e.z[size_t(k)] && k > 0) {
        --k;
        continue;
      }
      break;
    }
    if (s <= e.z[size_t(k)]) {  // k == 0: the new parabola is lower everywhere the first one ruled
      e.keep[0] = i;
      e.f[0] = fi;
      e.z[1] = kInf;
      continue;
    }
    ++k;
    e.keep[size_t(k)] = i;
    e.f[size_t(k)] = fi;
    e.z[size_t(k)] = s;
    e.z[size_t(k + 1)] = kInf;
  }
  int32_t j = 0;
  for (int32_t q = qlo; q < qhi; ++q) {
    while (e.z[size_t(j + 1)] < double(q)) ++j;
    const int32_t site = e.keep[size_t(j)];
    const double d = double(q) - e.pos[size_t(site)];
    out[int64_t(q < n ? q : q - n) * stride] = float(w * d * d + e.val[size_t(site)]);
  }
}

// The run (a, p) of a line solved in place: the sites a + 1 .. p - 1 (unwrapped: indices go
// round a periodic line) and, as sites at 0, the feature a when a >= 0 and p when `bounded`.
// Short runs by a direct minimum over the sites near enough to matter (cheaper than the envelope's
// divisions, the same minimum), longer ones by the envelope.
void solveRun(float* line, int32_t n, int32_t a, int32_t p, bool bounded, double w, Envelope& e) {
  const auto g = [line, n](int32_t r) { return line[r < n ? r : r - n]; };
  const int32_t len = p - a - 1;
  if (len <= 0) return;
  if (len <= kShortRun) {
    double v[kShortRun];
    for (int32_t r = 0; r < len; ++r) v[r] = g(a + 1 + r);
    for (int32_t q = 0; q < len; ++q) {
      const double dl = double(q + 1), dr = double(len - q);
      double best = std::min(std::min(a >= 0 ? w * dl * dl : kInf, bounded ? w * dr * dr : kInf), v[q]);
      // sites outward from q, until the distance alone reaches the best: every site beyond adds g >= 0 to
      // a larger distance, so the minimum is that of every site, value for value
      for (int32_t k = 1; k < len; ++k) {
        const double d = double(k);
        const double reach = w * d * d;
        if (reach >= best) break;
        if (q - k >= 0) best = std::min(best, reach + v[q - k]);
        if (q + k < len) best = std::min(best, reach + v[q + k]);
      }
      const int32_t qq = a + 1 + q;
      line[qq < n ? qq : qq - n] = float(best);
    }
    return;
  }
  int32_t m = 0;
  if (a >= 0) {
    e.pos[0] = double(a), e.val[0] = 0.0;
    m = 1;
  }
  for (int32_t r = a + 1; r < p; ++r) {
    const double v = g(r);
    if (v < kInf) e.pos[size_t(m)] = double(r), e.val[size_t(m)] = v, ++m;
  }
  if (bounded) e.pos[size_t(m)] = double(p), e.val[size_t(m)] = 0.0, ++m;
  envelopeOf(e, m, w, a + 1, p, n, line, 1);
}

// A line without features, solved in place: every site against every voxel (on a periodic line
// each site's image that can be the nearer one to some q too: p - n for p >= n/2 and p + n for
// p < n/2).
void solveWhole(float* line, int32_t n, double w, bool periodic, Envelope& e) {
  int32_t m = 0;
  auto add = [&](double p, double v) {
    e.pos[size_t(m)] = p;
    e.val[size_t(m)] = v;
    ++m;
  };
  if (periodic) {
    for (int32_t p = (n + 1) / 2; p < n; ++p)
      if (line[p] < kInf) add(double(p - n), line[p]);
  }
  for (int32_t p = 0; p < n; ++p)
    if (line[p] < kInf) add(double(p), line[p]);
  if (periodic) {
    for (int32_t p = 0; p < n / 2 + (n % 2); ++p)
      if (line[p] < kInf) add(double(p + n), line[p]);
  }
  if (m == 0) {
    for (int32_t q = 0; q < n; ++q) line[q] = float(kInf);
    return;
  }
  envelopeOf(e, m, w, 0, n, n, line, 1);
}

// f(q) = min over sites p of w (q - p)^2 + g(p) for q = 0 .. n-1, in place on a contiguous
// line. Sites with g = inf are skipped.
//
// g >= 0, so a site with g = 0 (a feature voxel) is strictly nearer than any site beyond
// it: a line with features splits at them into runs, each solved with only its own sites
// and the features that bound it (on a periodic line the runs go round, so it needs no
// images). Most of a line is features or short runs between them.
// Kept out of line and unspecialised: inlined (or cloned for its one caller), every use of the
// thread_local scratch passed in went through the TLS lookup.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((noinline, noipa))
#elif defined(__GNUC__)
__attribute__((noinline))
#endif
void lowerEnvelope(float* line, int32_t n, double w, bool periodic, Envelope& e) {
  e.reserve(size_t(2 * n + 2));
  int32_t first = -1;
  for (int32_t p = 0; p < n && first < 0; ++p)
    if (line[p] == 0.0f) first = p;
  if (first < 0) return solveWhole(line, n, w, periodic, e);
  // runs between consecutive features a < b (unwrapped: b may exceed n on a periodic line);
  // a cut line's ends bound runs with a feature on one side only
  int32_t a = periodic ? first : -1;
  const int32_t end = periodic ? first + n : n;
  for (int32_t p = (periodic ? first + 1 : 0); p <= end; ++p) {
    const bool last = p == end;
    if (!last && line[p < n ? p : p - n] != 0.0f) continue;
    if (p == a + 1 && p < end) {
      // a feature right after a feature (most of a line in the solid): it holds 0 already;
      // whole words of zeros are passed over at once
      while (p + 8 < end && p + 8 < n && allZero8(line + p + 1)) p += 8;
      a = p;
      continue;
    }
    // p is a feature (or the end of a cut line): the run (a, p), if any
    solveRun(line, n, a, p, !last || periodic, w, e);
    a = p;  // a feature holds 0 already
  }
}

// Both transforms of a two-phase line at once, in place: each voxel holds its own phase's
// value (phase[q], 0 or 1), and the voxels of the other phase are that transform's features.
// The runs of one phase are then exactly one transform's runs, bounded by the other phase: every
// run is solved with its own values and its bounds at 0, as the single transform would.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((noinline, noipa))
#elif defined(__GNUC__)
__attribute__((noinline))
#endif
void signedEnvelope(float* line, const uint8_t* phase, int32_t n, double w, bool periodic, Envelope& e) {
  e.reserve(size_t(2 * n + 2));
  int32_t first = -1;  // the first voxel of another phase than voxel 0's
  for (int32_t p = 1; p < n && first < 0; ++p)
    if (phase[p] != phase[0]) first = p;
  if (first < 0) return solveWhole(line, n, w, periodic, e);
  // runs [s, t) of one phase, unwrapped; a periodic line starts at a phase change and goes round
  const int32_t begin = periodic ? first : 0, end = periodic ? first + n : n;
  const auto at = [phase, n](int32_t p) { return phase[p < n ? p : p - n]; };
  for (int32_t s = begin; s < end;) {
    int32_t t = s + 1;
    while (t < end && at(t) == at(s)) ++t;
    const bool low = periodic || s > 0, high = periodic || t < n;  // bounded by the other phase
    solveRun(line, n, low ? s - 1 : -1, t, high, w, e);
    s = t;
  }
}

// One pass along axis a over the whole grid, in place on `d` (float32 squared distances).
// `d` has its own row and plane pitch (`pitch`: y and z strides, at least the grid's), so that
// a padded output is filled in place; the image is dense on the grid.
void pass(const ExecSpace& space, const DistanceGeometry& geo, int a, float* d, const int64_t pitch[2],
          const uint8_t* image, uint8_t target) {
  const GridGeo& g = geo.g;
  const int32_t ext[3] = {g.nx, g.ny, g.nz};
  const int64_t stride[3] = {1, pitch[0], pitch[1]};
  const int32_t n = ext[a];
  const double w = geo.h[a] * geo.h[a];
  const bool periodic = geo.periodic[a];
  if (a == 0) {
    // rows: contiguous. The first pass starts from the image itself, so it is the distance to
    // the nearest feature along the row: one scan each way (around the row when periodic), in
    // whole steps, squared through a table (the same float(w k^2) for every k)
    const int64_t rows = int64_t(g.ny) * g.nz;
    std::vector<float> squares(size_t(n) + 1);
    for (int32_t k = 0; k <= n; ++k) squares[size_t(k)] = float(w * double(k) * double(k));
    const float* const sq = squares.data();
    Kokkos::parallel_for(
        "vesk::distance::rows", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
          const uint8_t* in = image + r * n;
          float* row = d + (r / g.ny) * pitch[1] + (r % g.ny) * pitch[0];
          if (target == kBothPhases) {
            // each voxel's steps to the nearest voxel of the other phase, both phases at once; the
            // wrap needs each phase's last and first voxel, searched from each end (as below)
            thread_local std::vector<int32_t> back;
            back.resize(size_t(n));
            int32_t* const behind = back.data();
            int32_t prev[2] = {-2 * n - 1, -2 * n - 1}, next[2] = {3 * n + 1, 3 * n + 1};
            if (periodic) {
              int32_t last[2] = {-1, -1}, first[2] = {-1, -1};
              for (int32_t x = n - 1; x >= 0 && (last[0] < 0 || last[1] < 0); --x)
                if (last[in[x] != 0] < 0) last[in[x] != 0] = x;
              if (last[0] < 0 || last[1] < 0) {
                for (int32_t x = 0; x < n; ++x) row[x] = float(kInf);
                return;
              }
              for (int32_t x = 0; first[0] < 0 || first[1] < 0; ++x)
                if (first[in[x] != 0] < 0) first[in[x] != 0] = x;
              for (int k = 0; k < 2; ++k) prev[k] = last[k] - n, next[k] = first[k] + n;
            }
            for (int32_t x = 0; x < n; ++x) {
              const int k = in[x] != 0;
              behind[x] = x - prev[1 - k];
              prev[k] = x;
            }
            if (prev[0] < 0 || prev[1] < 0) {  // a cut row of one phase
              for (int32_t x = 0; x < n; ++x) row[x] = float(kInf);
              return;
            }
            for (int32_t x = n - 1; x >= 0; --x) {
              const int k = in[x] != 0;
              row[x] = sq[std::min(behind[x], next[1 - k] - x)];
              next[k] = x;
            }
            return;
          }
          thread_local std::vector<int32_t> back;
          back.resize(size_t(n));
          int32_t* const behind = back.data();
          // forward: steps back to the last feature at or before x (wrapped: the row's last one, a
          // period back; more than n when there is none). The wrap needs the row's last and first
          // features, searched from each end: most rows meet one within a few voxels.
          int32_t prev = -2 * n - 1;
          if (periodic) {
            int32_t last = n - 1;
            while (last >= 0 && in[last] != target) --last;
            if (last < 0) {
              for (int32_t x = 0; x < n; ++x) row[x] = float(kInf);
              return;
            }
            prev = last - n;
          }
          for (int32_t x = 0; x < n; ++x) {
            prev = in[x] == target ? x : prev;
            behind[x] = x - prev;
          }
          if (prev < 0) {  // a cut row without features
            for (int32_t x = 0; x < n; ++x) row[x] = float(kInf);
            return;
          }
          int32_t next = 3 * n + 1;
          if (periodic) {
            int32_t first = 0;
            while (in[first] != target) ++first;
            next = first + n;
          }
          for (int32_t x = n - 1; x >= 0; --x) {
            next = in[x] == target ? x : next;
            row[x] = sq[std::min(behind[x], next - x)];  // one side always has a feature: at most n
          }
        });
    space.fence();
    return;
  }
  // y or z lines, kBlock of them side by side along x so that every gathered cache line is used
  const int b = a == 1 ? 2 : 1;  // the other slow axis
  const int64_t blocks = (g.nx + kBlock - 1) / kBlock;
  const int64_t tasks = blocks * ext[b];
  const int64_t sa = stride[a], sb = stride[b];
  const int64_t dense[3] = {1, g.nx, int64_t(g.nx) * g.ny};  // the image's own strides
  const int32_t nx = g.nx;
  Kokkos::parallel_for(
      "vesk::distance::columns", Policy1D(space, 0, tasks), KOKKOS_LAMBDA(int64_t t) {
        thread_local Envelope e;
        thread_local std::vector<float> lines;  // float32 as stored: the sites are read exactly
        const int32_t x0 = int32_t(t % blocks) * kBlock;
        const int32_t cb = int32_t(t / blocks);
        const int32_t width = std::min(kBlock, nx - x0);
        lines.resize(size_t(n) * kBlock);
        float* const L = lines.data();  // once: every use of a thread_local goes through the TLS lookup
        const int64_t base = int64_t(cb) * sb + x0;
        // each line contiguous (line i at L + i n), solved in place
        for (int32_t q = 0; q < n; ++q) {
          const float* src = d + base + int64_t(q) * sa;
          for (int32_t i = 0; i < width; ++i) L[size_t(i) * n + q] = src[i];
        }
        if (target == kBothPhases) {
          thread_local std::vector<uint8_t> phases;
          phases.resize(size_t(n) * kBlock);
          uint8_t* const P = phases.data();
          const uint8_t* const im = image + int64_t(cb) * dense[b] + x0;
          for (int32_t q = 0; q < n; ++q) {
            const uint8_t* src = im + int64_t(q) * dense[a];
            for (int32_t i = 0; i < width; ++i) P[size_t(i) * n + q] = src[i] != 0;
          }
          for (int32_t i = 0; i < width; ++i) signedEnvelope(L + size_t(i) * n, P + size_t(i) * n, n, w, periodic, e);
        } else {
          for (int32_t i = 0; i < width; ++i) lowerEnvelope(L + size_t(i) * n, n, w, periodic, e);
        }
        for (int32_t q = 0; q < n; ++q) {
          float* dst = d + base + int64_t(q) * sa;
          for (int32_t i = 0; i < width; ++i) dst[i] = L[size_t(i) * n + q];
        }
      });
  space.fence();
}

}  // namespace

void squaredDistanceTo(const ExecSpace& space, const uint8_t* image, uint8_t target, const DistanceGeometry& geo,
                       float* out) {
  const int64_t dense[2] = {geo.g.nx, int64_t(geo.g.nx) * geo.g.ny};
  squaredDistanceTo(space, image, target, geo, out, dense);
}

void squaredDistanceTo(const ExecSpace& space, const uint8_t* image, uint8_t target, const DistanceGeometry& geo,
                       float* out, const int64_t pitch[2]) {
  const ProfilingRegion region("vesk::distance");
  if (voxelCount(geo.g) == 0) return;
  for (int a = 0; a < 3; ++a) {
    pass(space, geo, a, out, pitch, image, target);
    checkCancel();
  }
}

HostVector<float> signedDistance(const ExecSpace& space, const uint8_t* pore, const DistanceGeometry& geo) {
  const int64_t n = voxelCount(geo.g);
  // both transforms in one buffer: each voxel holds its own phase's squared distance
  HostVector<float> d(static_cast<size_t>(n));
  squaredDistanceTo(space, pore, kBothPhases, geo, d.data());
  float* s = d.data();
  // a square root in double, rounded once to float32: the value a double transform would give
  Kokkos::parallel_for(
      "vesk::distance::signed", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) {
        const float v = float(std::sqrt(double(s[i])));
        s[i] = pore[i] ? v : -v;
      });
  space.fence();
  return d;
}

void markerReach(const double h[3], bool reach[27]) {
  const double step = std::min(h[0], std::min(h[1], h[2]));
  const float threshold = markerThreshold(float(step));
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const double d2 = (dx * h[0]) * (dx * h[0]) + (dy * h[1]) * (dy * h[1]) + (dz * h[2]) * (dz * h[2]);
        reach[(dz + 1) * 9 + (dy + 1) * 3 + dx + 1] = !(-float(std::sqrt(d2)) < threshold);
      }
}

HostVector<float> networkSdf(const ExecSpace& space, const uint8_t* pore, const DistanceGeometry& geo, bool padHigh) {
  const GridGeo& g = geo.g;
  const GridGeo out{g.nx + (padHigh ? 1 : 0), g.ny + (padHigh ? 1 : 0), g.nz + (padHigh ? 1 : 0)};
  // the squared distances go straight into the SDF's own buffer (padded or not), which the last
  // kernel turns into the SDF in place: each voxel is read before it is written
  HostVector<float> sdf(static_cast<size_t>(voxelCount(out)));
  const int64_t pitch[2] = {out.nx, int64_t(out.nx) * out.ny};
  squaredDistanceTo(space, pore, 0, geo, sdf.data(), pitch);
  bool reach[27];
  markerReach(geo.h, reach);
  const double step = std::min(geo.h[0], std::min(geo.h[1], geo.h[2]));
  const float nearValue = -float(step), deepValue = float(-2.0 * double(kMarkerDepth) * step);
  float* s = sdf.data();
  const bool wrapX = geo.periodic[0], wrapY = geo.periodic[1], wrapZ = geo.periodic[2];
  // the offsets within reach, as (dx, row of (dy, dz)): row k = (dz + 1) * 3 + dy + 1
  int32_t offDx[26], offRow[26], count = 0;
  for (int k = 0; k < 27; ++k)
    if (reach[k] && k != 13) {
      offDx[count] = k % 3 - 1;
      offRow[count] = k / 3;
      ++count;
    }
  const int64_t rows = int64_t(out.ny) * out.nz;
  Kokkos::parallel_for(
      "vesk::distance::network_sdf", Policy1D(space, 0, rows), KOKKOS_LAMBDA(int64_t r) {
        const int32_t y = int32_t(r % out.ny), z = int32_t(r / out.ny);
        float* row = s + r * out.nx;
        if (y >= g.ny || z >= g.nz) {
          for (int32_t x = 0; x < out.nx; ++x) row[x] = nearValue;  // the padding layer
          return;
        }
        if (padHigh) row[g.nx] = nearValue;
        // the nine rows around this one (null across a cut face)
        const uint8_t* around[9];
        for (int dz = -1; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy) {
            int32_t yy = y + dy, zz = z + dz;
            bool ok = true;
            if (yy < 0 || yy >= g.ny) {
              ok = ok && wrapY;
              yy = (yy + g.ny) % g.ny;
            }
            if (zz < 0 || zz >= g.nz) {
              ok = ok && wrapZ;
              zz = (zz + g.nz) % g.nz;
            }
            around[(dz + 1) * 3 + dy + 1] = ok ? pore + (int64_t(zz) * g.ny + yy) * g.nx : nullptr;
          }
        // whether a pore voxel lies within reach, a whole row at a time: one shifted OR per
        // offset, which the compiler vectorises (a test per voxel and offset branched on every one)
        thread_local std::vector<uint8_t> nearRow;
        nearRow.assign(size_t(g.nx), 0);
        uint8_t* near = nearRow.data();
        for (int32_t k = 0; k < count; ++k) {
          const uint8_t* line = around[offRow[k]];
          if (!line) continue;
          const int32_t dx = offDx[k];
          const int32_t lo = dx < 0 ? 1 : 0, hi = dx > 0 ? g.nx - 1 : g.nx;
          for (int32_t x = lo; x < hi; ++x) near[x] |= uint8_t(line[x + dx] != 0);
          if (dx != 0 && wrapX && g.nx > 0) {
            const int32_t x = dx < 0 ? 0 : g.nx - 1, xx = dx < 0 ? g.nx - 1 : 0;
            near[x] |= uint8_t(line[xx] != 0);
          }
        }
        const int64_t base = (int64_t(z) * g.ny + y) * g.nx;
        for (int32_t x = 0; x < g.nx; ++x)
          row[x] = pore[base + x] ? float(std::sqrt(double(row[x]))) : (near[x] ? nearValue : deepValue);
      });
  space.fence();
  return sdf;
}

}  // namespace vesk
