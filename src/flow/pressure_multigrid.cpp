#include "flow/pressure_multigrid.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vesk {

namespace {

constexpr int64_t kCoarsest = 600;   // nodes solved directly: a dense factor of this size costs little
constexpr double kOmega = 2.0 / 3.0;  // damped Jacobi, the usual weight for a 7-point Laplacian
constexpr int kSweeps = 2;
// Piecewise-constant transfer undershoots smooth errors by about half in 3-D (a coarse link
// sums four fine ones where a rediscretised Laplacian would have two), so the correction is
// scaled up, as Braess (1995) does with a factor near 2. 1.5 keeps the cycle's eigenvalues
// (times the operator) below 2, which the W-cycle's second visit needs to stay positive
// definite; 2 converged no faster.
constexpr double kAlpha = 1.5;

// The links of slot s of node i, for both kinds of level: calls link(j, g) when there is one.
struct FaceLinks {
  const FaceGraph& a;
  template <class F>
  void operator()(int64_t i, int s, F&& link) const {
    const int32_t f = a.cellFace[6 * i + s];
    if (f < 0) return;
    const int32_t j = a.faceCell[2 * int64_t(f) + (s & 1)];
    if (j < a.n && j != i) link(j, a.g[s / 2][a.code[f]]);
  }
};
struct SlotLinks {
  const CellGraph& a;
  template <class F>
  void operator()(int64_t i, int s, F&& link) const {
    const int32_t j = a.nb[size_t(6 * i + s)];
    if (j >= 0) link(j, a.g[size_t(6 * i + s)]);
  }
};

}  // namespace

void ChildRuns::build(const std::vector<int32_t>& childStart, const std::vector<int32_t>& children) {
  const size_t n = childStart.empty() ? 0 : childStart.size() - 1;
  start.assign(4 * n, 0);
  length.assign(n, 0);
  for (size_t I = 0; I < n; ++I) {
    int run = -1;
    for (int32_t q = childStart[I]; q < childStart[I + 1]; ++q) {
      const int32_t i = children[size_t(q)];
      if (run >= 0 && i == int32_t(start[4 * I + size_t(run)]) + ((length[I] >> (4 * run)) & 15)) {
        length[I] = uint16_t(length[I] + (1u << (4 * run)));  // the run goes on
        continue;
      }
      if (++run == 4) throw std::runtime_error("internal: a 2x2x2 block's children lie in more than four runs");
      start[4 * I + size_t(run)] = uint32_t(i);
      length[I] = uint16_t(length[I] | (1u << (4 * run)));
    }
  }
}

namespace {

// The next level: 2x2x2 blocks of this level's grid.
template <class Links, class Key>
void coarsen(int64_t n, const int32_t ext[3], const Key& key, const double* diagF, const Links& links, CellGraph& c,
             ChildRuns& runs) {
  for (int a = 0; a < 3; ++a) c.ext[a] = (ext[a] + 1) / 2;
  std::vector<std::pair<int64_t, int32_t>> order(size_t(n), {0, 0});
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k = key(i);
    const int64_t x = k % ext[0], y = (k / ext[0]) % ext[1], z = k / (int64_t(ext[0]) * ext[1]);
    order[size_t(i)] = {((z >> 1) * c.ext[1] + (y >> 1)) * c.ext[0] + (x >> 1), int32_t(i)};
  }
  std::sort(order.begin(), order.end());
  std::vector<int32_t> parent(size_t(n), 0);
  std::vector<int32_t> children(static_cast<size_t>(n)), childStart;
  c.key.clear();
  for (int64_t i = 0; i < n; ++i) {
    if (i == 0 || order[size_t(i)].first != order[size_t(i - 1)].first) {
      childStart.push_back(int32_t(i));
      c.key.push_back(order[size_t(i)].first);
    }
    parent[size_t(order[size_t(i)].second)] = int32_t(c.key.size() - 1);
    children[size_t(i)] = order[size_t(i)].second;
  }
  order = {};
  childStart.push_back(int32_t(n));
  c.n = int64_t(c.key.size());
  c.nb.assign(size_t(6 * c.n), -1);
  c.g.assign(size_t(6 * c.n), 0.0f);
  c.diag.assign(size_t(c.n), 0.0);
  for (int64_t I = 0; I < c.n; ++I) {
    double diag = 0.0;
    for (int32_t q = childStart[size_t(I)]; q < childStart[size_t(I + 1)]; ++q) {
      const int64_t i = children[size_t(q)];
      diag += diagF[i];
      for (int s = 0; s < 6; ++s) {
        links(i, s, [&](int32_t j, float g) {
          const int32_t J = parent[size_t(j)];
          if (J == I) {
            diag -= g;  // a link inside the block: P^T A P adds it and takes it away
          } else {
            c.nb[size_t(6 * I + s)] = J;
            c.g[size_t(6 * I + s)] += g;
          }
        });
      }
    }
    c.diag[size_t(I)] = diag;
  }
  runs.build(childStart, children);
}

// r = b - A x on a coarse level.
template <class S>
void residual(const ExecSpace& space, const CellGraph& a, const S* d, const S* b, const S* x, S* r) {
  const int32_t* nb = a.nb.data();
  const float* g = a.g.data();
  Kokkos::parallel_for(
      "vesk::stokes::mg_residual", Policy1D(space, 0, a.n), KOKKOS_LAMBDA(int64_t i) {
        double s = double(d[i]) * double(x[i]);
        for (int k = 0; k < 6; ++k) {
          const int32_t j = nb[6 * i + k];
          if (j >= 0) s -= double(g[6 * i + k]) * double(x[j]);
        }
        r[i] = S(double(b[i]) - s);
      });
  space.fence();
}

// Level 0's rows, their links found through the faces and their diagonal summed on the way
// (storing it would take a value per cell): First x = om b / d, Scaled r = om (b - A x) / d
// (a Jacobi step is then x += r), Plain r = b - A x.
enum class Row { First, Scaled, Plain };

template <Row mode, class B, class S>
struct Rows0 {
  const int32_t* cf;
  const int32_t* fc;
  const uint8_t* code;
  const float* g;
  const double* gd;
  int64_t n;
  double shift;
  bool selfFaces;  // some face joins a cell to itself
  const B* b;
  const S* x;
  KOKKOS_INLINE_FUNCTION S operator()(int64_t i, double extra) const {
    double d = 0.0, links = 0.0;
    for (int k = 0; k < 6; ++k) {
      const int32_t f = cf[6 * i + k];
      if (f < 0) continue;
      const int row = 125 * (k / 2) + code[f];
      d += gd[row];
      if constexpr (mode == Row::First) {
        if (selfFaces && fc[2 * int64_t(f)] == fc[2 * int64_t(f) + 1]) d -= gd[row];
      } else {
        const int32_t j = fc[2 * int64_t(f) + (k & 1)];
        if (j == i)
          d -= gd[row];  // a face onto itself (a periodic extent of 1) carries nothing
        else if (j < n)
          links += double(g[row]) * double(x[j]);
      }
    }
    d = double(S(d + extra + shift));  // as the coarse levels' diagonals, in the cycle's precision
    if constexpr (mode == Row::First) {
      return S(kOmega * double(b[i]) / d);
    } else {
      const double r = double(b[i]) - (d * double(x[i]) - links);
      return S(mode == Row::Scaled ? kOmega * r / d : r);
    }
  }
};

template <Row mode, class B, class S>
void rows0(const ExecSpace& space, const FaceGraph& a, double shift, const B* b, const S* x, S* out) {
  const Rows0<mode, B, S> row{a.cellFace, a.faceCell, a.code, &a.g[0][0], &a.gd[0][0], a.n, shift, a.selfFaces, b, x};
  Kokkos::parallel_for(
      mode == Row::First ? "vesk::stokes::mg_smooth_first" : (mode == Row::Scaled ? "vesk::stokes::mg_smooth_residual" : "vesk::stokes::mg_residual"),
      Policy1D(space, 0, a.n), KOKKOS_LAMBDA(int64_t i) { out[i] = row(i, 0.0); });
  space.fence();
  for (const auto& [i, extra] : a.extra) out[i] = row(i, extra);  // a handful of rows
}

template <class Links>
void factor(int64_t m, const double* diag, const Links& links, double floor, std::vector<double>& chol) {
  if (m > 4000) throw std::runtime_error("internal: the pressure multigrid does not coarsen this grid");
  chol.assign(size_t(m * m), 0.0);
  for (int64_t i = 0; i < m; ++i) {
    chol[size_t(i * m + i)] += diag[i];
    for (int s = 0; s < 6; ++s) links(i, s, [&](int32_t j, float g) { chol[size_t(i * m + j)] -= g; });
  }
  for (int64_t j = 0; j < m; ++j) {
    double d = chol[size_t(j * m + j)];
    for (int64_t k = 0; k < j; ++k) d -= chol[size_t(j * m + k)] * chol[size_t(j * m + k)];
    // the shift keeps every pivot positive; a pivot lost to rounding is the null space of a
    // closed region, taken as the shift's own scale
    d = d > 1e-300 ? std::sqrt(d) : std::sqrt(floor + 1e-300);
    chol[size_t(j * m + j)] = d;
    for (int64_t i = j + 1; i < m; ++i) {
      double s = chol[size_t(i * m + j)];
      for (int64_t k = 0; k < j; ++k) s -= chol[size_t(i * m + k)] * chol[size_t(j * m + k)];
      chol[size_t(i * m + j)] = s / d;
    }
  }
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = i + 1; j < m; ++j) chol[size_t(i * m + j)] = 0.0;
}

}  // namespace

template <class S>
void PressureMultigrid<S>::build(FaceGraph&& level0, double shift) {
  levels_.clear();
  chol_.clear();
  x0_ = HostVector<S>();
  r0_ = HostVector<S>();
  top_ = std::move(level0);
  if (top_.n == 0) return;
  double mean = 0.0;
  for (double d : top_.diag) mean += d;
  mean /= double(top_.n);
  for (double& d : top_.diag) d += shift * mean;
  shift0_ = shift * mean;
  if (top_.n > kCoarsest) {
    Level first;
    coarsen(top_.n, top_.ext, [&](int64_t i) { return int64_t(top_.key[i]); }, top_.diag.data(), FaceLinks{top_},
            first.a, first.runs);
    if (first.a.n * 10 <= top_.n * 9) levels_.push_back(std::move(first));
  }
  while (!levels_.empty() && levels_.back().a.n > kCoarsest) {
    Level next;
    const CellGraph& fine = levels_.back().a;
    coarsen(fine.n, fine.ext, [&](int64_t i) { return fine.key[size_t(i)]; }, fine.diag.data(), SlotLinks{fine},
            next.a, next.runs);
    if (next.a.n * 10 > fine.n * 9) break;  // nothing left to join (extents of 1)
    levels_.push_back(std::move(next));
  }
  top_.key = nullptr;  // only coarsening reads the keys: the caller may drop its own once built
  for (Level& L : levels_) {
    L.a.key = std::vector<int64_t>();
    L.x.resize(size_t(L.a.n));
    L.r.resize(size_t(L.a.n));
    L.b.resize(size_t(L.a.n));
    L.keep.resize(size_t(L.a.n));
  }
  if (!levels_.empty()) r0_.resize(size_t(top_.n));
  // dense factor of the coarsest level
  if (levels_.empty())
    factor(top_.n, top_.diag.data(), FaceLinks{top_}, shift * mean, chol_);
  else
    factor(levels_.back().a.n, levels_.back().a.diag.data(), SlotLinks{levels_.back().a}, shift * mean, chol_);
  // The diagonals in the cycle's own precision: single precision rounds them as it rounds the
  // links, a perturbation of the operator far below what the preconditioner needs.
  top_.diag = std::vector<double>();  // level 0 sums its own
  for (Level& L : levels_) {
    L.d.resize(L.a.diag.size());
    std::copy(L.a.diag.begin(), L.a.diag.end(), L.d.begin());
    L.a.diag = std::vector<double>();
  }
}

template <class S>
int64_t PressureMultigrid<S>::bytes() const {
  int64_t total = int64_t(chol_.size() * sizeof(double));
  total += int64_t(x0_.size() + r0_.size()) * int64_t(sizeof(S));
  for (const Level& L : levels_)
    total += L.a.n * (6 * 4 + 6 * 4 + 5 * int64_t(sizeof(S))) + L.runs.bytes();
  return total;
}

template <class S>
template <class T>
void PressureMultigrid<S>::apply(const ExecSpace& space, const T* b, T* x, double s) {
  if (top_.n == 0) return;
  // The cycle reads b to its end: it runs straight into x unless x is b (or of another type),
  // and only then holds an iterate of its own.
  S* y = nullptr;
  if constexpr (std::is_same_v<T, S>) {
    if (static_cast<const void*>(b) != static_cast<const void*>(x)) y = x;
  }
  if (!y) {
    if (x0_.empty()) x0_.resize(size_t(top_.n));
    y = x0_.data();
  }
  cycle(space, 0, b, y);
  if (static_cast<const void*>(y) == static_cast<const void*>(x) && s == 0.0) return;
  Kokkos::parallel_for(
      "vesk::stokes::mg_out", Policy1D(space, 0, top_.n),
      KOKKOS_LAMBDA(int64_t i) { x[i] = T(double(y[i]) + s * double(b[i])); });
  space.fence();
}

template <class S>
template <class T>
void PressureMultigrid<S>::solveCoarsest(int64_t n, const T* b, S* x) const {
  // forward and back substitution with the dense factor, in double
  const double* Lf = chol_.data();
  std::vector<double> y(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    double s = double(b[i]);
    for (int64_t k = 0; k < i; ++k) s -= Lf[i * n + k] * y[size_t(k)];
    y[size_t(i)] = s / Lf[i * n + i];
  }
  for (int64_t i = n - 1; i >= 0; --i) {
    double s = y[size_t(i)];
    for (int64_t k = i + 1; k < n; ++k) s -= Lf[k * n + i] * y[size_t(k)];
    y[size_t(i)] = s / Lf[i * n + i];
  }
  for (int64_t i = 0; i < n; ++i) x[i] = S(y[size_t(i)]);
}

template <class S>
template <class T>
void PressureMultigrid<S>::cycle(const ExecSpace& space, size_t l, const T* b, S* x) {
  const int64_t n = l == 0 ? top_.n : levels_[l - 1].a.n;
  if (l == levels_.size()) {
    solveCoarsest(n, b, x);
    return;
  }
  S* r = l == 0 ? r0_.data() : levels_[l - 1].r.data();
  const double om = kOmega;
  // level 0 reads its rows through the caller's faces (rows0); the coarse levels their own tables
  auto first = [&] {
    if (l == 0) {
      rows0<Row::First>(space, top_, shift0_, b, x, x);
      return;
    }
    const S* d = levels_[l - 1].d.data();
    Kokkos::parallel_for(
        "vesk::stokes::mg_smooth_first", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) { x[i] = S(om * double(b[i]) / double(d[i])); });
    space.fence();
  };
  auto resid = [&] {
    if constexpr (std::is_same_v<T, S>) {
      if (l > 0) {
        residual(space, levels_[l - 1].a, levels_[l - 1].d.data(), b, x, r);
        return;
      }
    }
    rows0<Row::Plain>(space, top_, shift0_, b, x, r);
  };
  auto sweep = [&] {
    if (l == 0) {
      rows0<Row::Scaled>(space, top_, shift0_, b, x, r);
      Kokkos::parallel_for(
          "vesk::stokes::mg_smooth", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) { x[i] = S(double(x[i]) + double(r[i])); });
      space.fence();
      return;
    }
    resid();
    const S* d = levels_[l - 1].d.data();
    Kokkos::parallel_for(
        "vesk::stokes::mg_smooth", Policy1D(space, 0, n), KOKKOS_LAMBDA(int64_t i) { x[i] = S(double(x[i]) + om * double(r[i]) / double(d[i])); });
    space.fence();
  };
  first();
  for (int s = 1; s < kSweeps; ++s) sweep();
  resid();
  Level& C = levels_[l];
  {
    S* cb = C.b.data();
    const uint32_t* start = C.runs.start.data();
    const uint16_t* len = C.runs.length.data();
    Kokkos::parallel_for(
        "vesk::stokes::mg_restrict", Policy1D(space, 0, C.a.n), KOKKOS_LAMBDA(int64_t I) {
          double s = 0.0;
          for (int q = 0; q < 4; ++q) {
            const uint32_t lo = start[4 * I + q], hi = lo + ((len[I] >> (4 * q)) & 15u);
            for (uint32_t i = lo; i < hi; ++i) s += double(r[i]);
          }
          cb[I] = S(s);
        });
    space.fence();
  }
  cycle<S>(space, l + 1, C.b.data(), C.x.data());
  if (l + 1 < levels_.size()) {
    // W-cycle: a second visit to the coarse level, on the residual the first one left. With
    // aggregation a V-cycle loses too much on the way down (Notay and Vassilevski 2008); the
    // second visit halves the outer iterations for a quarter more work. C + C (I - A C) is
    // symmetric, so the cycle stays a fixed positive definite operator.
    // (the residual in place of the coarse right-hand side: nothing reads it afterwards)
    std::copy(C.x.begin(), C.x.end(), C.keep.begin());
    residual(space, C.a, C.d.data(), C.b.data(), C.keep.data(), C.b.data());
    cycle<S>(space, l + 1, C.b.data(), C.x.data());
    S* cx = C.x.data();
    const S* keep = C.keep.data();
    Kokkos::parallel_for(
        "vesk::stokes::mg_second_visit", Policy1D(space, 0, C.a.n),
        KOKKOS_LAMBDA(int64_t i) { cx[i] = S(double(cx[i]) + double(keep[i])); });
    space.fence();
  }
  {
    const S* cx = C.x.data();
    const uint32_t* start = C.runs.start.data();
    const uint16_t* len = C.runs.length.data();
    const double al = kAlpha;
    // each node has one parent: looping over the parents writes each node once
    Kokkos::parallel_for(
        "vesk::stokes::mg_prolong", Policy1D(space, 0, C.a.n), KOKKOS_LAMBDA(int64_t I) {
          for (int q = 0; q < 4; ++q) {
            const uint32_t lo = start[4 * I + q], hi = lo + ((len[I] >> (4 * q)) & 15u);
            for (uint32_t i = lo; i < hi; ++i) x[i] = S(double(x[i]) + al * double(cx[I]));
          }
        });
    space.fence();
  }
  for (int s = 0; s < kSweeps; ++s) sweep();
}

template class PressureMultigrid<float>;
template class PressureMultigrid<double>;
template void PressureMultigrid<float>::apply<float>(const ExecSpace&, const float*, float*, double);
template void PressureMultigrid<double>::apply<double>(const ExecSpace&, const double*, double*, double);
template void PressureMultigrid<double>::apply<float>(const ExecSpace&, const float*, float*, double);

}  // namespace vesk
