#include "flow/stokes.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <type_traits>

#include "grid/cancel.hpp"
#include "grid/reduce.hpp"
#include "grid/release_memory.hpp"

namespace vesk {

namespace {

static_assert(Kokkos::SpaceAccessibility<Kokkos::HostSpace, MemSpace>::accessible,
              "the Stokes solver keeps its data in host memory across calls");

// Neighbour codes of a face's stencil slot, where there is no face of the same axis to read.
constexpr int32_t kZero = -1;  // closed face a whole cell away: value 0
constexpr int32_t kWall = -2;  // wall half a cell away: mirror value
constexpr int32_t kFree = -3;  // reservoir side: zero derivative

KOKKOS_INLINE_FUNCTION int slotWeight(int32_t code) { return code >= 0 || code == kZero ? 1 : (code == kWall ? 2 : 0); }

struct Steps {
  int32_t ext[3];
  bool wraps[3];  // crossing the grid's end along the axis joins the other end
  int64_t stride[3];
  void coords(int64_t v, int32_t c[3]) const {
    c[0] = int32_t(v % ext[0]);
    c[1] = int32_t((v / ext[0]) % ext[1]);
    c[2] = int32_t(v / (int64_t(ext[0]) * ext[1]));
  }
  // The voxel one step from v along axis a (s = -1 or +1), or -1 across a closed end.
  int64_t step(int64_t v, const int32_t c[3], int a, int s) const {
    const int32_t t = c[a] + s;
    if (t >= 0 && t < ext[a]) return v + s * stride[a];
    if (!wraps[a]) return -1;
    return v + (t < 0 ? (ext[a] - 1) : -(ext[a] - 1)) * stride[a];
  }
};

// How the operator's kernels read a vector over the faces, then the cells.
template <class X>
struct Plain {
  const X* x;
  int64_t nF;
  KOKKOS_INLINE_FUNCTION double face(int64_t f) const { return double(x[f]); }
  KOKKOS_INLINE_FUNCTION double cell(int64_t i) const { return double(x[nF + i]); }
};

// MINRES's Lanczos vector M r / beta. Its velocity part is the Jacobi scaling of r's, so it is
// worked out where it is read (one multiply by its code's factor) rather than stored: the
// vectors then hold one set of faces less. The pressure part (a multigrid cycle) is stored.
template <class R>
struct Lanczos {
  const R* r;
  const R* p;  // the pressure part, already over beta
  const uint8_t* code;
  const double* inv;  // the velocity preconditioner by code
  double s;           // 1 / beta
  KOKKOS_INLINE_FUNCTION double face(int64_t f) const { return s * (double(r[f]) * inv[code[f]]); }
  KOKKOS_INLINE_FUNCTION double cell(int64_t i) const { return double(p[i]); }
};

}  // namespace

// A face's viscous stencil, found from the cell tables rather than stored (it would take
// six indices per face): the face of its own axis in each slot (-x, +x, -y, +y, -z, +z), or
// a code. Across the face's axis, the neighbours are those of the face's pore cell (the +
// side, or the - side for an outlet face) through its open faces: two pore voxels side by
// side always share an open face, so a closed one means solid.
struct StokesStencil {
  const int32_t* cf;
  const int32_t* fc;
  int64_t nP;
  int a0;
  bool self[3];  // a periodic extent of 1: the neighbour across is the face itself
  KOKKOS_INLINE_FUNCTION void operator()(int64_t f, int a, int32_t nb[6]) const {
    const int32_t cm = fc[2 * f], cp = fc[2 * f + 1];
    static_assert(kZero == -1, "a closed face along the axis reads as kZero");
    nb[2 * a] = cm < nP ? cf[6 * int64_t(cm) + 2 * a] : kFree;
    nb[2 * a + 1] = cp < nP ? cf[6 * int64_t(cp) + 2 * a + 1] : kFree;
    const bool plus = cp < nP;
    const int64_t base = plus ? cp : cm;
    const int side = plus ? 0 : 1;
    for (int b = 0; b < 3; ++b) {
      if (b == a) continue;
      for (int s = 0; s < 2; ++s) {
        int32_t code = kWall;
        if (self[b]) {
          code = int32_t(f);
        } else {
          const int32_t g = cf[6 * base + 2 * b + s];
          if (g >= 0) {
            const int32_t q = fc[2 * int64_t(g) + s];
            if (q >= nP) {
              code = a != a0 ? kFree : kWall;  // a reservoir beside an end slice
            } else {
              const int32_t h = cf[6 * int64_t(q) + 2 * a + side];
              code = h >= 0 ? h : kWall;
            }
          }
        }
        nb[2 * b + s] = code;
      }
    }
  }
};

StokesSolver::StokesSolver(const float* sdf, const GridGeo& g, const StokesOptions& o) : g_(g), o_(o) {
  const int a0 = o.axis;
  if (a0 < 0 || a0 > 2) throw std::runtime_error("axis must be 0, 1 or 2");
  cut_ = !o.periodic[a0];
  const int32_t n3[3] = {g.nx, g.ny, g.nz};
  for (int a = 0; a < 3; ++a) ext_[a] = n3[a] + (cut_ && a == a0 ? 1 : 0);
  const ProfilingRegion region("vesk::stokes::setup");
  Steps st{};
  for (int a = 0; a < 3; ++a) {
    st.ext[a] = ext_[a];
    st.wraps[a] = o.periodic[a] || (cut_ && a == a0);
  }
  st.stride[0] = 1;
  st.stride[1] = ext_[0];
  st.stride[2] = int64_t(ext_[0]) * ext_[1];
  const int64_t nExt = st.stride[2] * ext_[2];
  if (nExt >= (int64_t(1) << 31)) throw std::runtime_error("the grid must hold fewer than 2^31 voxels");
  const int32_t N = cut_ ? n3[a0] : 0;  // the reservoir layer's coordinate along the axis
  auto isReservoir = [&](const int32_t c[3]) { return cut_ && c[a0] == N; };

  // cells: pore voxels in voxel order, then the reservoir voxels next to an end slice
  HostVector<int32_t> cellOf(static_cast<size_t>(nExt));
  const int64_t rows = int64_t(ext_[1]) * ext_[2];
  std::vector<int64_t> rowCount(size_t(rows) + 1, 0);
  {
    int64_t* rc = rowCount.data();
    int32_t* co = cellOf.data();
    const int32_t ex = ext_[0], ey = ext_[1];
    const bool cut = cut_;
    const int ax = a0;
    const int32_t nx = g.nx, ny = g.ny;
    Kokkos::parallel_for(
        "vesk::stokes::count_pores", Policy1D(space_, 0, rows), KOKKOS_LAMBDA(int64_t r) {
          const int32_t y = int32_t(r % ey), z = int32_t(r / ey);
          int64_t count = 0;
          for (int32_t x = 0; x < ex; ++x) {
            const int32_t c[3] = {x, y, z};
            bool pore = false;
            if (!(cut && c[ax] == N)) pore = sdf[(int64_t(z) * ny + y) * nx + x] > 0.0f;
            co[r * ex + x] = pore ? 1 : -1;
            count += pore;
          }
          rc[r + 1] = count;
        });
    space_.fence();
    for (int64_t r = 0; r < rows; ++r) rc[r + 1] += rc[r];
    Kokkos::parallel_for(
        "vesk::stokes::number_pores", Policy1D(space_, 0, rows), KOKKOS_LAMBDA(int64_t r) {
          int64_t id = rc[r];
          for (int64_t v = r * ex; v < (r + 1) * ex; ++v)
            if (co[v] > 0) co[v] = int32_t(id++);
        });
    space_.fence();
  }
  nFluid_ = rowCount[size_t(rows)];
  rowCount = std::vector<int64_t>();
  voxel_.resize(size_t(nFluid_));
  {
    const int32_t* co = cellOf.data();
    int32_t* vx = voxel_.data();
    Kokkos::parallel_for(
        "vesk::stokes::pore_voxels", Policy1D(space_, 0, nExt), KOKKOS_LAMBDA(int64_t v) {
          if (co[v] >= 0) vx[co[v]] = int32_t(v);
        });
    space_.fence();
  }
  nCell_ = nFluid_;
  if (cut_) {
    for (int64_t v = 0; v < nExt; ++v) {
      int32_t c[3];
      st.coords(v, c);
      if (!isReservoir(c)) continue;
      const int64_t before = st.step(v, c, a0, -1), after = st.step(v, c, a0, +1);
      if ((before >= 0 && cellOf[size_t(before)] >= 0) || (after >= 0 && cellOf[size_t(after)] >= 0)) {
        cellOf[size_t(v)] = int32_t(nCell_++);
        voxel_.push_back(int32_t(v));
      }
    }
  }
  auto reservoirCell = [&](int64_t c) { return c >= nFluid_; };

  // faces: the -a face of each cell, open between two pore cells or a pore cell and a reservoir
  HostVector<int32_t> minusFace(static_cast<size_t>(3 * nCell_));
  for (int a = 0; a < 3; ++a) {
    faceStart_[a] = nFace_;
    for (int64_t c = 0; c < nCell_; ++c) {
      const int64_t v = voxel_[size_t(c)];
      int32_t cc[3];
      st.coords(v, cc);
      const int64_t m = st.step(v, cc, a, -1);
      const int32_t cm = m >= 0 ? cellOf[size_t(m)] : -1;
      // A face onto the voxel itself (a periodic extent of 1) carries nothing across other
      // axes, so it is left out there; along the driving axis it is the 2-D flow of the slice.
      const bool open = cm >= 0 && !(reservoirCell(c) && reservoirCell(cm)) && (m != v || a == a0);
      minusFace[size_t(3 * c + a)] = open ? int32_t(nFace_++) : -1;
    }
  }
  faceStart_[3] = nFace_;
  if (nFace_ >= (int64_t(1) << 31)) throw std::runtime_error("too many open faces for the Stokes solver");
  faceCell_.resize(size_t(2 * nFace_));
  for (int64_t c = 0; c < nCell_; ++c) {
    const int64_t v = voxel_[size_t(c)];
    int32_t cc[3];
    st.coords(v, cc);
    for (int a = 0; a < 3; ++a) {
      const int32_t f = minusFace[size_t(3 * c + a)];
      if (f < 0) continue;
      faceCell_[size_t(2 * f)] = cellOf[size_t(st.step(v, cc, a, -1))];
      faceCell_[size_t(2 * f + 1)] = int32_t(c);
    }
  }
  cellFace_.resize(size_t(6 * nFluid_));
  for (int64_t c = 0; c < nFluid_; ++c) {
    const int64_t v = voxel_[size_t(c)];
    int32_t cc[3];
    st.coords(v, cc);
    for (int a = 0; a < 3; ++a) {
      cellFace_[size_t(6 * c + 2 * a)] = minusFace[size_t(3 * c + a)];
      const int64_t p = st.step(v, cc, a, +1);
      const int32_t cp = p >= 0 ? cellOf[size_t(p)] : -1;
      cellFace_[size_t(6 * c + 2 * a + 1)] = cp >= 0 ? minusFace[size_t(3 * cp + a)] : -1;
    }
  }
  cellOf = HostVector<int32_t>();
  minusFace = HostVector<int32_t>();
  // each face's diagonal: the wall weights of its stencil slots, summed per axis
  const double h[3] = {o.spacing[0], o.spacing[1], o.spacing[2]};
  for (int a = 0; a < 3; ++a) {
    selfWrap_[a] = st.wraps[a] && ext_[a] == 1;
  }
  for (int c = 0; c < 125; ++c)
    diagTable_[c] = double(c % 5) / (h[0] * h[0]) + double((c / 5) % 5) / (h[1] * h[1]) + double(c / 25) / (h[2] * h[2]);
  for (int c = 0; c < 125; ++c) invDiag_[c] = diagTable_[c] > 0.0 ? 1.0 / (o.mu * diagTable_[c]) : 0.0;  // 0: an unused code
  diagCode_.resize(size_t(nFace_));
  int64_t wallSlots = 0;
  {
    const StokesStencil sten = stencil();
    for (int a = 0; a < 3; ++a) {
      for (int64_t f = faceStart_[a]; f < faceStart_[a + 1]; ++f) {
        int32_t nb[6];
        sten(f, a, nb);
        int code = 0;
        for (int k = 5; k >= 0; --k) {
          wallSlots += nb[k] == kWall || nb[k] == kZero;
          if (k % 2 == 0) code = code * 5 + slotWeight(nb[k]) + slotWeight(nb[k + 1]);
        }
        diagCode_[size_t(f)] = uint8_t(code);
      }
    }
  }
  walled_ = wallSlots > 0 || nFace_ == 0;

  // connected pore regions: those with no face onto a reservoir leave their pressure
  // level free (the null space that the pressure solves remove)
  {
    // With each cell its winding: how often a path from its region's root crosses the end of
    // a periodic driving axis (forwards less backwards). A region whose loops wind is one the
    // body force can drive round; any other holds it by a pressure gradient alone.
    std::vector<int32_t> parent(static_cast<size_t>(nFluid_)), wind(static_cast<size_t>(nFluid_), 0);
    std::iota(parent.begin(), parent.end(), 0);
    std::vector<char> winds(static_cast<size_t>(nFluid_), 0);
    auto findWound = [&](int32_t i, int32_t& w) {  // the root, and i's winding relative to it
      int32_t r = i;
      w = 0;
      while (parent[size_t(r)] != r) {
        w += wind[size_t(r)];
        r = parent[size_t(r)];
      }
      for (int32_t j = i, acc = w; parent[size_t(j)] != j;) {
        const int32_t next = parent[size_t(j)], wj = wind[size_t(j)];
        parent[size_t(j)] = r;
        wind[size_t(j)] = acc;
        acc -= wj;
        j = next;
      }
      return r;
    };
    auto find = [&](int32_t i) {
      int32_t w;
      return findWound(i, w);
    };
    for (int a = 0; a < 3; ++a) {
      for (int64_t f = faceStart_[a]; f < faceStart_[a + 1]; ++f) {
        const int32_t m = faceCell_[size_t(2 * f)], p = faceCell_[size_t(2 * f + 1)];
        if (m >= nFluid_ || p >= nFluid_) continue;
        int32_t step = 0;  // crossing from m to p passes the driving axis's end
        if (a == a0 && !cut_) {
          int32_t cc[3];
          st.coords(voxel_[size_t(p)], cc);
          step = cc[a0] == 0 ? 1 : 0;
        }
        int32_t wm, wp;
        const int32_t rm = findWound(m, wm), rp = findWound(p, wp);
        if (rm == rp) {
          if (wm + step != wp) winds[size_t(rm)] = 1;
          continue;
        }
        // join the larger root under the smaller: W(root p) - W(root m) = wm + step - wp
        const int32_t lo = std::min(rm, rp), hi = std::max(rm, rp);
        parent[size_t(hi)] = lo;
        wind[size_t(hi)] = hi == rp ? wm + step - wp : wp - wm - step;
        winds[size_t(lo)] = char(winds[size_t(lo)] | winds[size_t(hi)]);
      }
    }
    std::vector<char> in(static_cast<size_t>(nFluid_), 0), out(static_cast<size_t>(nFluid_), 0);
    for (int64_t f = faceStart_[a0]; f < faceStart_[a0 + 1]; ++f) {
      if (reservoirCell(faceCell_[size_t(2 * f)])) in[size_t(find(faceCell_[size_t(2 * f + 1)]))] = 1;
      if (reservoirCell(faceCell_[size_t(2 * f + 1)])) out[size_t(find(faceCell_[size_t(2 * f)]))] = 1;
    }
    connected_ = false;
    if (!cut_)
      for (int64_t c = 0; c < nFluid_ && !connected_; ++c) connected_ = parent[size_t(c)] == c && winds[size_t(c)];
    // the closed regions' cells, region by region (numbered in order of their first
    // cell), each in cell order: usually a small part of the pore space
    std::vector<int32_t> closedOf(static_cast<size_t>(nFluid_), -1);
    std::vector<int64_t> members;
    nClosed_ = 0;
    for (int64_t c = 0; c < nFluid_; ++c) {
      const int32_t r = find(int32_t(c));
      if (in[size_t(r)] && out[size_t(r)]) connected_ = true;
      if (!in[size_t(r)] && !out[size_t(r)]) {
        if (closedOf[size_t(r)] < 0) {
          closedOf[size_t(r)] = int32_t(nClosed_++);
          members.push_back(0);
        }
        ++members[size_t(closedOf[size_t(r)])];
      }
    }
    closedStart_.assign(size_t(nClosed_ + 1), 0);
    for (int64_t k = 0; k < nClosed_; ++k) closedStart_[size_t(k + 1)] = closedStart_[size_t(k)] + members[size_t(k)];
    closedCells_.resize(size_t(closedStart_[size_t(nClosed_)]));
    std::vector<int64_t> fill(closedStart_.begin(), closedStart_.end() - 1);
    for (int64_t c = 0; c < nFluid_; ++c) {
      const int32_t r = find(int32_t(c));
      if (!in[size_t(r)] && !out[size_t(r)]) closedCells_[size_t(fill[size_t(closedOf[size_t(r)])]++)] = int32_t(c);
    }
    // Every cell closed (a periodic axis): the largest region is the cells outside the others,
    // so it is not listed (a value a pore voxel less).
    if (nClosed_ > 0 && closedStart_[size_t(nClosed_)] == nFluid_) {
      int64_t big = 0;
      for (int64_t k = 1; k < nClosed_; ++k)
        if (members[size_t(k)] > members[size_t(big)]) big = k;
      restFirst_ = closedCells_[size_t(closedStart_[size_t(big)])];
      restCount_ = members[size_t(big)];
      const int64_t lo = closedStart_[size_t(big)], hi = closedStart_[size_t(big + 1)];
      closedCells_.erase(closedCells_.begin() + lo, closedCells_.begin() + hi);
      closedCells_.shrink_to_fit();
      closedStart_.erase(closedStart_.begin() + big + 1);
      for (int64_t k = big + 1; k < nClosed_; ++k) closedStart_[size_t(k)] -= hi - lo;
      --nClosed_;
    }
  }

  if (cut_) {
    pIn_ = double(N + 1) * h[a0];
    pOut_ = 0.0;
  }
  partial_.resize(size_t(reduceChunks(nFace_ + nFluid_) + 1));
  cellBits_.assign(size_t((nExt + 63) / 64), 0);
  for (const int32_t v : voxel_) cellBits_[size_t(v) >> 6] |= uint64_t(1) << (v & 63);
  releaseFreedMemory();  // the grid-wide maps are gone
}

HostVector<int32_t> StokesSolver::cellVoxels() const {
  // pore cells in voxel order, then the reservoir cells (the layer at the cut axis's far end) in voxel order
  HostVector<int32_t> out(static_cast<size_t>(nCell_));
  const int a0 = o_.axis;
  const int64_t stride = a0 == 0 ? 1 : (a0 == 1 ? int64_t(ext_[0]) : int64_t(ext_[0]) * ext_[1]);
  const int32_t layer = cut_ ? ext_[a0] - 1 : -1;
  int64_t pores = 0, reservoirs = nFluid_;
  for (size_t w = 0; w < cellBits_.size(); ++w) {
    for (uint64_t bits = cellBits_[w]; bits; bits &= bits - 1) {
      const int64_t v = int64_t(w) * 64 + __builtin_ctzll(bits);
      if (int32_t((v / stride) % ext_[a0]) == layer)
        out[size_t(reservoirs++)] = int32_t(v);
      else
        out[size_t(pores++)] = int32_t(v);
    }
  }
  if (pores != nFluid_ || reservoirs != nCell_) throw std::runtime_error("internal: the Stokes cell map is inconsistent");
  return out;
}

StokesStencil StokesSolver::stencil() const {
  return StokesStencil{cellFace_.data(), faceCell_.data(), nFluid_, o_.axis, {selfWrap_[0], selfWrap_[1], selfWrap_[2]}};
}

void StokesSolver::release(bool keepIterate) {
  for (auto* vec : {&single_.r1, &single_.r2, &single_.y, &single_.w1, &single_.w2}) *vec = HostVector<float>();
  for (auto* vec : {&double_.r1, &double_.r2, &double_.y, &double_.w1, &double_.w2}) *vec = HostVector<double>();
  if (!keepIterate) {
    single_.x = HostVector<float>();
    double_.x = HostVector<double>();
  }
}

// The pressure Laplacian the multigrid works on: B D^-1 B^T (the Schur complement's
// stand-in while solving) or B B^T (the projection's own operator).
void StokesSolver::buildMultigrid(bool unit, bool single) {
  // the old hierarchy goes before the new one is built
  mgSingle_ = PressureMultigrid<float>();
  mgDouble_ = PressureMultigrid<double>();
  FaceGraph graph;
  graph.n = nFluid_;
  graph.cellFace = cellFace_.data();
  graph.faceCell = faceCell_.data();
  graph.key = voxel_.data();
  for (int a = 0; a < 3; ++a) graph.ext[a] = ext_[a];
  graph.code = diagCode_.data();
  graph.diag.assign(size_t(nFluid_), 0.0);
  graph.selfFaces = selfWrap_[o_.axis];  // the only faces onto their own cell: see the constructor
  const double* h = o_.spacing;
  auto conductanceOf = [&](int code, int a) {
    const double d = unit ? 1.0 : o_.mu * diagTable_[code];
    return d > 0.0 ? 1.0 / (d * h[a] * h[a]) : 0.0;  // no face has a zero diagonal: an unused code
  };
  auto conductance = [&](int64_t f, int a) { return conductanceOf(diagCode_[size_t(f)], a); };
  for (int a = 0; a < 3; ++a)
    for (int c = 0; c < 125; ++c) {
      graph.gd[a][c] = conductanceOf(c, a);
      graph.g[a][c] = float(graph.gd[a][c]);
    }
  for (int64_t c = 0; c < nFluid_; ++c) {
    for (int k = 0; k < 6; ++k) {
      const int32_t f = cellFace_[size_t(6 * c + k)];
      if (f < 0) continue;
      const double cond = conductance(f, k / 2);
      const int32_t other = faceCell_[size_t(2 * f + (k % 2 == 0 ? 0 : 1))];
      graph.diag[size_t(c)] += cond;
      if (other == c) graph.diag[size_t(c)] -= cond;  // a face onto itself (a periodic extent of 1) carries nothing
    }
  }
  // A closed region's Laplacian is singular (its pressure level is free). One cell of each is tied
  // to a fixed value, as a face onto a reservoir would tie it: the hierarchy then stays well
  // conditioned, and the level it fixes is what deflate() removes around every use.
  std::vector<int32_t> tied;  // each closed region's first cell
  for (int64_t k = 0; k < nClosed_; ++k) tied.push_back(closedCells_[size_t(closedStart_[size_t(k)])]);
  if (restCount_ > 0) tied.push_back(restFirst_);
  if (!tied.empty()) {
    double mean = 0.0;
    for (double d : graph.diag) mean += d;
    mean /= double(std::max<int64_t>(nFluid_, 1));
    for (const int32_t c : tied) {
      graph.diag[size_t(c)] += mean;
      graph.extra.emplace_back(c, mean);
    }
  }
  if (single)
    mgSingle_.build(std::move(graph), 0.0);
  else
    mgDouble_.build(std::move(graph), 0.0);
  releaseFreedMemory();  // coarsening's sort buffers
}

template <class T>
void StokesSolver::deflate(T* p) const {
  for (int64_t k = 0; k < nClosed_; ++k) {
    const int64_t lo = closedStart_[size_t(k)], hi = closedStart_[size_t(k + 1)];
    double sum = 0.0;
    for (int64_t q = lo; q < hi; ++q) sum += p[closedCells_[size_t(q)]];
    sum /= double(hi - lo);
    for (int64_t q = lo; q < hi; ++q) p[closedCells_[size_t(q)]] = T(p[closedCells_[size_t(q)]] - sum);
  }
  if (restCount_ == 0) return;
  // the unlisted region: the listed ones are level-free now, so the sum of all is its sum
  const double mean = orderedSum("vesk::stokes::deflate_sum", space_, nFluid_, partial_.data(),
                                 [=](int64_t i) { return double(p[i]); }) /
                      double(restCount_);
  Kokkos::parallel_for(
      "vesk::stokes::deflate", Policy1D(space_, 0, nFluid_), KOKKOS_LAMBDA(int64_t i) { p[i] = T(p[i] - mean); });
  space_.fence();
  for (const int32_t c : closedCells_) p[c] = T(p[c] + mean);
}

template <class A, class B>
double StokesSolver::dot(const char* label, const A* a, const B* b, int64_t n) const {
  return orderedSum(label, space_, n, partial_.data(), [=](int64_t i) { return double(a[i]) * double(b[i]); });
}

template <class In, class B>
double StokesSolver::dot(const char* label, const In& a, const B* b) const {
  const int64_t nF = nFace_;
  return orderedSum(label, space_, nF + nFluid_, partial_.data(),
                    [=](int64_t i) { return (i < nF ? a.face(i) : a.cell(i - nF)) * double(b[i]); });
}

template <class In, class Y>
void StokesSolver::apply(const In& x, Y* y, double c, bool residual) const {
  const StokesStencil sten = stencil();
  const uint8_t* code = diagCode_.data();
  const double* dt = diagTable_;
  const int32_t* fc = faceCell_.data();
  const int64_t nF = nFace_, nP = nFluid_, s1 = faceStart_[1], s2 = faceStart_[2];
  const double mu = o_.mu;
  // the right-hand side, worked out where it is used rather than kept: a unit mean
  // pressure gradient along the axis (a body force, or the reservoirs' pressures)
  const int a0 = o_.axis;
  const bool cut = cut_;
  const double inlet = pIn_ / o_.spacing[a0], outlet = pOut_ / o_.spacing[a0];
  const double ih[3] = {1.0 / o_.spacing[0], 1.0 / o_.spacing[1], 1.0 / o_.spacing[2]};
  const double ih2[3] = {ih[0] * ih[0], ih[1] * ih[1], ih[2] * ih[2]};
  Kokkos::parallel_for(
      "vesk::stokes::apply_momentum", Policy1D(space_, 0, nF), KOKKOS_LAMBDA(int64_t f) {
        const int a = f < s1 ? 0 : (f < s2 ? 1 : 2);
        int32_t nb[6];
        sten(f, a, nb);
        double s = dt[code[f]] * x.face(f);
        for (int k = 0; k < 6; ++k) {
          const int32_t j = nb[k];
          if (j >= 0) s -= x.face(j) * ih2[k / 2];
        }
        const int32_t cm = fc[2 * f], cp = fc[2 * f + 1];
        const double pm = cm < nP ? x.cell(cm) : 0.0, pp = cp < nP ? x.cell(cp) : 0.0;
        const double out = mu * s + (pp - pm) * ih[a];
        if (residual) {
          double b = 0.0;
          if (a == a0) {
            if (!cut) {
              b = 1.0;
            } else {
              if (cm >= nP) b += inlet;
              if (cp >= nP) b -= outlet;
            }
          }
          y[f] = Y(b - out);
        } else {
          y[f] = Y(c == 0.0 ? out : out - c * double(y[f]));
        }
      });
  divergence("vesk::stokes::apply_continuity", x, y + nF, residual ? 0.0 : c);
  if (residual) {
    Y* q = y + nF;
    Kokkos::parallel_for(
        "vesk::stokes::residual_continuity", Policy1D(space_, 0, nP), KOKKOS_LAMBDA(int64_t i) { q[i] = -q[i]; });
    space_.fence();
  }
}

// out = B u - c out over the pore cells: minus the divergence of the face values (the
// reservoirs and closed faces contribute nothing).
template <class In, class Y>
void StokesSolver::divergence(const char* label, const In& faces, Y* out, double c) const {
  const int32_t* cf = cellFace_.data();
  const double ih[3] = {1.0 / o_.spacing[0], 1.0 / o_.spacing[1], 1.0 / o_.spacing[2]};
  Kokkos::parallel_for(
      label, Policy1D(space_, 0, nFluid_), KOKKOS_LAMBDA(int64_t i) {
        double s = 0.0;
        for (int a = 0; a < 3; ++a) {
          const int32_t fm = cf[6 * i + 2 * a], fp = cf[6 * i + 2 * a + 1];
          s -= ((fp >= 0 ? faces.face(fp) : 0.0) - (fm >= 0 ? faces.face(fm) : 0.0)) * ih[a];
        }
        out[i] = Y(c == 0.0 ? s : s - c * double(out[i]));
      });
  space_.fence();
}

template <class R>
void StokesSolver::precondition(R* r, R* zp) {
  R* rp = r + nFace_;
  // Closed regions: their pressure level is free, so the preconditioner works on and returns
  // level-free values (the projection keeps it symmetric). r's pressure part sums to zero
  // over each closed region (every face inside one is counted twice, with both signs):
  // removing its mean there in place takes off only rounding, and the cycle then reads r itself.
  deflate(rp);
  if constexpr (std::is_same_v<R, float>)
    mgSingle_.apply(space_, rp, zp, o_.mu);
  else
    mgDouble_.apply(space_, rp, zp, o_.mu);
  deflate(zp);
}

template <class T>
double StokesSolver::permeability(const T* x) const {
  const int a0 = o_.axis;
  const int64_t lo = faceStart_[a0];
  const double sum = orderedSum("vesk::stokes::flux", space_, faceStart_[a0 + 1] - lo, partial_.data(),
                                [=](int64_t i) { return double(x[lo + i]); });
  const double cells = double(ext_[0]) * double(ext_[1]) * double(ext_[2]);
  return o_.mu * sum / cells;
}

// MINRES afresh from the true residual b - K x of the current iterate: the start, and the
// defect correction that single-precision vectors need (their recurrences drift from
// the true residual by about their rounding times the condition number).
template <class R>
void StokesSolver::restart(Krylov<R>& k) {
  const int64_t n = nFace_ + nFluid_;
  // The Krylov vectors exist from the first iteration on, so that set-up (which holds the
  // caller's image and a map of the whole grid) never overlaps them.
  if (k.x.empty()) {
    k.x.assign(size_t(n), R(0));
    for (auto* vec : {&k.r1, &k.r2, &k.w1, &k.w2}) vec->resize(size_t(n));
    k.y.resize(size_t(nFluid_));
  }
  apply(Plain<R>{k.x.data(), nFace_}, k.r1.data(), 0.0, true);
  precondition(k.r1.data(), k.y.data());
  std::copy(k.r1.begin(), k.r1.end(), k.r2.begin());
  const double b2 = dot("vesk::stokes::dot", Lanczos<R>{k.r1.data(), k.y.data(), diagCode_.data(), invDiag_, 1.0}, k.r1.data());
  if (!(b2 >= 0.0)) throw std::runtime_error("internal: the Stokes preconditioner is not positive");
  beta1_ = std::sqrt(b2);
  beta_ = beta1_;
  oldb_ = 0.0;
  dbar_ = epsln_ = 0.0;
  phibar_ = beta1_;
  cs_ = -1.0;
  sn_ = 0.0;
  std::fill(k.w1.begin(), k.w1.end(), R(0));
  std::fill(k.w2.begin(), k.w2.end(), R(0));
}

StokesStatus StokesSolver::iterate(int64_t maxIterations, double tol) {
  const ProfilingRegion region("vesk::stokes::iterate");
  const int64_t n = nFace_ + nFluid_;
  if (finished_ || status_.converged) return status_;
  if (n == 0 || nFace_ == 0 || !connected_) {
    status_.converged = true;
    status_.residual = 0.0;
    status_.k = 0.0;
    return status_;
  }
  if (!started_) {
    useSingle_ = tol >= kSingleTol;
    buildMultigrid(false, useSingle_);
    voxel_ = HostVector<int32_t>();  // until finish(): only building a multigrid reads it
    releaseFreedMemory();
    if (useSingle_)
      restart(single_);
    else
      restart(double_);
    if (!(beta1_ > 0.0)) throw std::runtime_error("internal: the Stokes preconditioner is not positive");
    beta0_ = beta1_;
    started_ = true;
  }
  if (useSingle_)
    run(single_, maxIterations, tol);
  else
    run(double_, maxIterations, tol);
  return status_;
}

template <class R>
void StokesSolver::run(Krylov<R>& k, int64_t maxIterations, double tol) {
  const int64_t n = nFace_ + nFluid_, nF = nFace_, nP = nFluid_;
  const double eps = 1e-300;
  // Vectors: x, the last two Lanczos residuals r1 and r2, the last two directions w1 and w2,
  // and the pressure part y of M r2 (the rest of it is read through r2, see Lanczos). K v
  // lands on r1 (fused with the Lanczos step, which is r1's last use); the new direction is
  // made in place of the oldest, w1.
  for (int64_t it = 0; it < maxIterations; ++it) {
    checkCancel();
    R* yp = k.y.data();
    {
      const double s = 1.0 / beta_;
      Kokkos::parallel_for(
          "vesk::stokes::minres_scale", Policy1D(space_, 0, nP), KOKKOS_LAMBDA(int64_t i) { yp[i] = R(s * yp[i]); });
      space_.fence();
    }
    // r2's storage is r1's after the swap below; v keeps reading it
    const Lanczos<R> v{k.r2.data(), yp, diagCode_.data(), invDiag_, 1.0 / beta_};
    apply(v, k.r1.data(), oldb_ > 0.0 ? beta_ / oldb_ : 0.0);
    const double alfa = dot("vesk::stokes::dot", v, k.r1.data());
    {
      R* yy = k.r1.data();
      const R* r2 = k.r2.data();
      const double c = alfa / beta_;
      Kokkos::parallel_for(
          "vesk::stokes::minres_orthogonalise", Policy1D(space_, 0, n),
          KOKKOS_LAMBDA(int64_t i) { yy[i] = R(yy[i] - c * r2[i]); });
      space_.fence();
    }
    std::swap(k.r1, k.r2);  // r2 = the new Lanczos vector
    const double oldeps = epsln_;
    const double delta = cs_ * dbar_ + sn_ * alfa;
    {
      R* w1 = k.w1.data();
      const R* w2 = k.w2.data();
      Kokkos::parallel_for(
          "vesk::stokes::minres_direction", Policy1D(space_, 0, n), KOKKOS_LAMBDA(int64_t i) {
            const double vi = i < nF ? v.face(i) : v.cell(i - nF);
            w1[i] = R(vi - oldeps * double(w1[i]) - delta * double(w2[i]));
          });
      space_.fence();
    }
    precondition(k.r2.data(), yp);
    oldb_ = beta_;
    const double b2 = dot("vesk::stokes::dot", Lanczos<R>{k.r2.data(), yp, diagCode_.data(), invDiag_, 1.0}, k.r2.data());
    beta_ = std::sqrt(std::max(b2, 0.0));
    const double gbar = sn_ * dbar_ - cs_ * alfa;
    epsln_ = sn_ * beta_;
    dbar_ = -cs_ * beta_;
    const double gamma = std::max(std::sqrt(gbar * gbar + beta_ * beta_), eps);
    cs_ = gbar / gamma;
    sn_ = beta_ / gamma;
    const double phi = cs_ * phibar_;
    phibar_ = sn_ * phibar_;
    {
      R* x = k.x.data();
      R* w = k.w1.data();
      const double denom = 1.0 / gamma;
      Kokkos::parallel_for(
          "vesk::stokes::minres_update", Policy1D(space_, 0, n), KOKKOS_LAMBDA(int64_t i) {
            const double wi = double(w[i]) * denom;
            w[i] = R(wi);
            x[i] = R(x[i] + phi * wi);
          });
      space_.fence();
    }
    std::swap(k.w1, k.w2);  // w2 = the new direction, w1 = the one before
    ++status_.iterations;
    status_.residual = phibar_ / beta0_;
    kNow_ = permeability(k.x.data());
    status_.k = kNow_;
    history_.push_back(status_.residual);
    kHistory_.push_back(kNow_);
    // Converged: the residual has fallen by tol and the permeability has settled (changed
    // by less than tol over the last 20 iterations), or the residual is far below tol.
    // On sandstone and sphere packings a residual of tol leaves K within about tol of
    // its limit.
    const size_t m = kHistory_.size();
    bool settled = false;
    if (m > 20) {
      const double change = std::fabs(kHistory_[m - 1] - kHistory_[m - 21]);
      settled = change <= tol * std::fabs(kNow_) && status_.residual <= tol;
    }
    if (status_.residual <= 1e-3 * tol || settled || beta_ == 0.0) {
      // the recurrences' residual is a claim: the true one must be within tol too, and if
      // it is not the iteration goes on from it
      restart(k);
      ++restarts_;
      const double truth = beta1_ / beta0_;
      status_.residual = std::max(status_.residual, truth);
      history_.back() = status_.residual;
      if (truth <= tol || beta1_ == 0.0) {
        status_.converged = true;
        break;
      }
    }
  }
}

void StokesSolver::finish() {
  if (finished_) return;
  const ProfilingRegion region("vesk::stokes::project");
  finished_ = true;
  const int64_t nP = nFluid_, nF = nFace_;
  // the solution in double, made once the other Krylov vectors are gone
  release(true);
  x_.resize(size_t(nF + nP));
  if (!single_.x.empty())
    std::copy(single_.x.begin(), single_.x.end(), x_.begin());
  else if (!double_.x.empty())
    std::copy(double_.x.begin(), double_.x.end(), x_.begin());
  else
    std::fill(x_.begin(), x_.end(), 0.0);
  release(false);
  if (nP == 0 || nF == 0) {
    mgSingle_ = PressureMultigrid<float>();
    mgDouble_ = PressureMultigrid<double>();
    return;
  }
  // B B^T phi = B u, then u -= B^T phi. Conjugate gradients on the pore cells, the
  // multigrid cycle as preconditioner, in double.
  HostVector<double> work(size_t(5 * nP));
  double* u = x_.data();
  double* phi = work.data();
  double* r = phi + nP;
  double* z = r + nP;
  double* q = z + nP;
  double* dir = q + nP;
  const int32_t* fc = faceCell_.data();
  const int32_t* cf = cellFace_.data();
  const int64_t s1 = faceStart_[1], s2 = faceStart_[2];
  const double ih[3] = {1.0 / o_.spacing[0], 1.0 / o_.spacing[1], 1.0 / o_.spacing[2]};
  auto divergence = [&](const double* faces, double* out) {
    this->divergence("vesk::stokes::project_divergence", Plain<double>{faces, nF}, out);
  };
  // the gradient's face values are worked out where they are used, not stored
  auto grad = [=](const double* cells, int64_t f, int a) {
    const int32_t cm = fc[2 * f], cp = fc[2 * f + 1];
    return ((cp < nP ? cells[cp] : 0.0) - (cm < nP ? cells[cm] : 0.0)) * ih[a];
  };
  auto laplacian = [&](const double* cells, double* out) {  // out = B B^T cells
    Kokkos::parallel_for(
        "vesk::stokes::project_laplacian", Policy1D(space_, 0, nP), KOKKOS_LAMBDA(int64_t i) {
          double s = 0.0;
          for (int a = 0; a < 3; ++a) {
            const int32_t fm = cf[6 * i + 2 * a], fp = cf[6 * i + 2 * a + 1];
            s -= ((fp >= 0 ? grad(cells, fp, a) : 0.0) - (fm >= 0 ? grad(cells, fm, a) : 0.0)) * ih[a];
          }
          out[i] = s;
        });
    space_.fence();
  };
  if (voxel_.empty()) voxel_ = cellVoxels();
  buildMultigrid(true, false);  // the solve is over: the hierarchy now serves the projection's own operator
  divergence(u, r);
  deflate(r);
  for (int64_t c = 0; c < nP; ++c) phi[c] = 0.0;
  const double r0 = std::sqrt(dot("vesk::stokes::dot", r, r, nP));
  if (r0 > 0.0) {
    mgDouble_.apply(space_, r, z);
    deflate(z);
    std::copy(z, z + nP, dir);
    double rz = dot("vesk::stokes::dot", r, z, nP);
    // near round-off of the face flows: far below anything the divergence could show
    const double floor = 1e-14 * std::sqrt(dot("vesk::stokes::dot", u, u, nF)) *
                         std::max(ih[0], std::max(ih[1], ih[2]));
    for (int it = 0; it < 2000; ++it) {
      checkCancel();
      laplacian(dir, q);
      const double alpha = rz / dot("vesk::stokes::dot", dir, q, nP);
      Kokkos::parallel_for(
          "vesk::stokes::project_step", Policy1D(space_, 0, nP), KOKKOS_LAMBDA(int64_t c) {
            phi[c] += alpha * dir[c];
            r[c] -= alpha * q[c];
          });
      space_.fence();
      const double rn = std::sqrt(dot("vesk::stokes::dot", r, r, nP));
      projectionIterations_ = it + 1;
      if (rn <= 1e-10 * r0 || rn <= floor) break;
      deflate(r);
      mgDouble_.apply(space_, r, z);
      deflate(z);
      const double rzNew = dot("vesk::stokes::dot", r, z, nP);
      const double beta = rzNew / rz;
      rz = rzNew;
      Kokkos::parallel_for(
          "vesk::stokes::project_direction", Policy1D(space_, 0, nP),
          KOKKOS_LAMBDA(int64_t c) { dir[c] = z[c] + beta * dir[c]; });
      space_.fence();
    }
    Kokkos::parallel_for(
        "vesk::stokes::project_apply", Policy1D(space_, 0, nF), KOKKOS_LAMBDA(int64_t f) {
          u[f] -= grad(phi, f, f < s1 ? 0 : (f < s2 ? 1 : 2));
        });
    space_.fence();
  }
  mgDouble_ = PressureMultigrid<double>();  // only the velocity and the tables the fields are read through are left
  closedCells_ = HostVector<int32_t>();
  closedStart_ = std::vector<int64_t>();
  nClosed_ = restCount_ = 0;
  status_.k = permeability(x_.data());
}

double StokesSolver::divergence() const {
  const int64_t nP = nFluid_;
  double worst = 0.0, top = 0.0;
  const double A[3] = {o_.spacing[1] * o_.spacing[2], o_.spacing[0] * o_.spacing[2], o_.spacing[0] * o_.spacing[1]};
  for (int64_t f = 0; f < nFace_; ++f) {
    const int a = f < faceStart_[1] ? 0 : (f < faceStart_[2] ? 1 : 2);
    top = std::max(top, std::fabs(x_[size_t(f)]) * A[a]);
  }
  for (int64_t c = 0; c < nP; ++c) {
    double s = 0.0;
    for (int a = 0; a < 3; ++a) {
      const int32_t fm = cellFace_[size_t(6 * c + 2 * a)], fp = cellFace_[size_t(6 * c + 2 * a + 1)];
      s += ((fp >= 0 ? x_[size_t(fp)] : 0.0) - (fm >= 0 ? x_[size_t(fm)] : 0.0)) * A[a];
    }
    worst = std::max(worst, std::fabs(s));
  }
  return top > 0.0 ? worst / top : 0.0;
}

int64_t StokesSolver::bytes() const {
  int64_t vectors = int64_t(x_.size()) * 8;
  for (const auto* vec : {&single_.x, &single_.r1, &single_.r2, &single_.y, &single_.w1, &single_.w2})
    vectors += int64_t(vec->size()) * 4;
  for (const auto* vec : {&double_.x, &double_.r1, &double_.r2, &double_.y, &double_.w1, &double_.w2})
    vectors += int64_t(vec->size()) * 8;
  return int64_t(cellBits_.size()) * 8 + int64_t(voxel_.size() + cellFace_.size() + faceCell_.size() + closedCells_.size()) * 4 +
         int64_t(closedStart_.size()) * 8 +
         int64_t(diagCode_.size()) + vectors + mgSingle_.bytes() + mgDouble_.bytes();
}

void StokesSolver::fields(double* u, double* v, double* w, double* p, double* outlet) const {
  const int64_t n = voxelCount(g_);
  double* comp[3] = {u, v, w};
  for (int a = 0; a < 3; ++a) std::fill(comp[a], comp[a] + n, 0.0);
  const int a0 = o_.axis;
  const int32_t n3[3] = {g_.nx, g_.ny, g_.nz};
  auto coordsExt = [&](int64_t vx, int32_t c[3]) {
    c[0] = int32_t(vx % ext_[0]);
    c[1] = int32_t((vx / ext_[0]) % ext_[1]);
    c[2] = int32_t(vx / (int64_t(ext_[0]) * ext_[1]));
  };
  HostVector<int32_t> made;
  const int32_t* voxel = voxel_.data();
  if (voxel_.size() != size_t(nCell_)) {
    made = cellVoxels();
    voxel = made.data();
  }
  for (int a = 0; a < 3; ++a) {
    for (int64_t f = faceStart_[a]; f < faceStart_[a + 1]; ++f) {
      const int32_t cp = faceCell_[size_t(2 * f + 1)];
      int32_t c[3];
      coordsExt(voxel[cp], c);
      if (cp >= nFluid_) {  // an outlet face
        int32_t lat[2], k = 0;
        for (int b = 2; b >= 0; --b)
          if (b != a0) lat[k++] = c[b];
        const int32_t inner = a0 == 0 ? n3[1] : n3[0];
        if (outlet) outlet[int64_t(lat[0]) * inner + lat[1]] = x_[size_t(f)];
      } else {
        comp[a][(int64_t(c[2]) * g_.ny + c[1]) * g_.nx + c[0]] = x_[size_t(f)];
      }
    }
  }
  std::vector<char> pore(size_t(n), 0);
  std::fill(p, p + n, 0.0);
  for (int64_t c = 0; c < nFluid_; ++c) {
    int32_t cc[3];
    coordsExt(voxel[c], cc);
    const int64_t i = (int64_t(cc[2]) * g_.ny + cc[1]) * g_.nx + cc[0];
    p[i] = x_[size_t(nFace_ + c)];
    pore[size_t(i)] = 1;
  }
  // solid voxels: the mean of their pore neighbours, so that interpolating near a wall
  // does not pull towards an arbitrary value
  for (int64_t i = 0; i < n; ++i) {
    if (pore[size_t(i)]) continue;
    const int32_t c[3] = {int32_t(i % g_.nx), int32_t((i / g_.nx) % g_.ny), int32_t(i / (int64_t(g_.nx) * g_.ny))};
    double s = 0.0;
    int k = 0;
    for (int a = 0; a < 3; ++a)
      for (int d = -1; d <= 1; d += 2) {
        int32_t q[3] = {c[0], c[1], c[2]};
        q[a] += d;
        if (q[a] < 0 || q[a] >= n3[a]) {
          if (!o_.periodic[a]) continue;
          q[a] = (q[a] + n3[a]) % n3[a];
        }
        const int64_t j = (int64_t(q[2]) * g_.ny + q[1]) * g_.nx + q[0];
        if (pore[size_t(j)]) {
          s += p[j];
          ++k;
        }
      }
    p[i] = k ? s / k : 0.0;
  }
}

}  // namespace vesk
