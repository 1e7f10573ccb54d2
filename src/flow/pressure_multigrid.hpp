#pragma once
// Aggregation multigrid for a Laplacian on the pore cells of a voxel grid (a graph
// with one link per open face): the preconditioner that carries pressure across the
// whole sample in a few steps, which no local iteration does.
//
// Coarsening joins the cells of each 2x2x2 block. With piecewise-constant transfer
// the Galerkin coarse operator is again a Laplacian on the coarse grid, each coarse
// link the sum of the fine links that cross between two blocks (Braess 1995; Notay,
// "An aggregation-based algebraic multigrid method", 2010). Smoothing is damped
// Jacobi, the coarsest level is solved by a dense Cholesky factor; the cycle (a W-cycle)
// is symmetric, so it is a fixed positive definite operator a Krylov method can use.
#include <cstdint>
#include <utility>
#include <vector>

#include "grid/grid.hpp"

namespace vesk {

// Level 0 as the caller holds it: its cells and faces, read in place (the caller keeps
// them alive and unchanged while the multigrid is in use). A face's conductance depends
// only on its axis and a small code, so it is looked up rather than stored.
struct FaceGraph {
  int64_t n = 0;
  const int32_t* cellFace = nullptr;  // 6 n: the face in each slot (-x, +x, -y, +y, -z, +z), or -1
  const int32_t* faceCell = nullptr;  // 2 per face: node on the - and + side; a link only if < n and not itself
  const int32_t* key = nullptr;       // n: flat index of the node's voxel on the grid `ext` (read while building only)
  const uint8_t* code = nullptr;      // per face: its row of `g`
  float g[3][125] = {};               // conductance by the face's axis (its slot's) and code
  double gd[3][125] = {};             // the same in double: the diagonal's terms
  // n: the row's diagonal (links, plus links to fixed values), read while building only: each
  // row's is then the sum of gd over its faces (less a face onto itself), plus its `extra`
  std::vector<double> diag;
  std::vector<std::pair<int32_t, double>> extra;  // the few rows whose diagonal holds more
  bool selfFaces = true;                           // false: no face joins a node to itself
  int32_t ext[3] = {0, 0, 0};
};

// Coarse levels: per node six link slots (-x, +x, -y, +y, -z, +z).
struct CellGraph {
  int64_t n = 0;
  std::vector<int32_t> nb;   // 6 n: the node across each slot, or -1
  std::vector<float> g;      // 6 n: the slot's conductance
  std::vector<double> diag;  // n
  std::vector<int64_t> key;  // n: flat index on the grid `ext`; only while building
  int32_t ext[3] = {0, 0, 0};
};

// Each coarse node's children on the level before: nodes on every level are numbered in
// the voxel order of their grid, so the children of a 2x2x2 block, sorted, are at most four
// runs of consecutive numbers (one per row of the block, some joined).
struct ChildRuns {
  std::vector<uint32_t> start;   // 4 per node: each run's first child
  std::vector<uint16_t> length;  // per node: the four runs' lengths, 4 bits each (0: none)
  void build(const std::vector<int32_t>& childStart, const std::vector<int32_t>& children);
  int64_t bytes() const { return int64_t(start.size()) * 4 + int64_t(length.size()) * 2; }
};

// S: how the cycle's vectors are stored (float or double; its arithmetic is in double).
template <class S>
class PressureMultigrid {
 public:
  // Takes the graph over. `shift` is added to every diagonal entry (relative to the mean
  // diagonal); the graph must be positive definite with it.
  void build(FaceGraph&& level0, double shift);
  // x = M b + s b, M one W-cycle; b and x hold n values and may be the same array.
  // T: double or float.
  template <class T>
  void apply(const ExecSpace& space, const T* b, T* x, double s = 0.0);
  int levels() const { return top_.n ? int(levels_.size()) + 1 : 0; }
  int64_t bytes() const;

 private:
  struct Level {
    CellGraph a;
    ChildRuns runs;  // this level's nodes' children on the level before
    HostVector<S> d;  // the diagonal as the cycle reads it (a.diag goes once built)
    HostVector<S> x, r, b;
    HostVector<S> keep;  // the W-cycle's first visit
  };
  // level l: 0 is top_, l > 0 is levels_[l - 1]
  template <class T>
  void cycle(const ExecSpace& space, size_t l, const T* b, S* x);
  template <class T>
  void solveCoarsest(int64_t n, const T* b, S* x) const;
  FaceGraph top_;
  HostVector<S> x0_, r0_;  // level 0's iterate and residual (its right-hand side is the caller's)
  double shift0_ = 0.0;    // added to level 0's diagonals
  std::vector<Level> levels_;
  std::vector<double> chol_;  // coarsest level: lower Cholesky factor, row-major
};

}  // namespace vesk
