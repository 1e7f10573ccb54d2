#pragma once
// Steady Stokes flow through the pore voxels of a grid, on the grid's own staggered
// (MAC) layout: one velocity per open voxel face, one pressure per pore voxel. Only
// pore voxels and their open faces are stored.
//
// Discretisation (finite volumes on the voxels, walls on voxel faces):
// - a face between two pore voxels is open, every other face closed (zero velocity);
// - viscous term: the 7-point Laplacian of each velocity component over its own faces.
//   A face-parallel neighbour that is closed is a wall half a cell away (mirror value
//   -u); a neighbour in the face's own direction that is closed lies a whole cell away
//   (value 0): a face normal to a wall, where the normal velocity vanishes;
// - pressure gradient across each open face, divergence over each pore voxel.
// Driving, always a unit mean pressure gradient along `axis` (lengths and pressure in
// the caller's units): a periodic axis carries it as a body force; a cut axis gets one
// layer of voxels beyond each end held at fixed pressures, (N + 1) h apart, with
// open faces into every pore voxel of the end slices. One layer suffices: the
// pressure is uniform across a reservoir however thick, and a face between a
// reservoir and a pore voxel sees it at the voxel distance the interior faces see.
// Reservoir-side velocity derivatives are zero. Cut axes other than `axis` are closed.
//
// The saddle-point system is solved by MINRES (Paige and Saunders 1975) with a
// block-diagonal preconditioner: Jacobi for the velocity block and, for the pressure
// (Schur complement), mu I + (B D^-1 B^T)^-1 (Cahouet and Chabard 1988), the second
// term by one multigrid cycle. At the usual tolerances the Krylov vectors (and the
// cycle's) are stored in single precision, all arithmetic and sums in double, and the
// recurrences' claim of convergence is checked against the true residual, restarting
// from it when short (defect correction). At the end the velocity is projected onto the
// discretely divergence-free fields (a Poisson solve to near round-off), so every
// voxel's net outflow is at round-off level, not at solver tolerance.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "flow/pressure_multigrid.hpp"
#include "grid/grid.hpp"

namespace vesk {

struct StokesOptions {
  double spacing[3] = {1.0, 1.0, 1.0};  // x, y, z
  bool periodic[3] = {true, true, true};
  int axis = 0;      // driving axis, x = 0
  double mu = 1.0;   // viscosity
};

struct StokesStatus {
  int64_t iterations = 0;
  double residual = 1.0;  // preconditioned residual norm relative to the start
  double k = 0.0;         // permeability along the axis (length^2)
  bool converged = false;
};

struct StokesStencil;  // a face's viscous stencil, found from the cell tables

class StokesSolver {
 public:
  // Tolerances from here up keep the Krylov vectors in single precision (a restarted
  // cycle of them gains about six digits; tighter solves store them in double).
  static constexpr double kSingleTol = 1e-5;

  // Pore voxels are those with sdf > 0 (NaN is solid). The SDF is read here only.
  StokesSolver(const float* sdf, const GridGeo& g, const StokesOptions& o);

  // Up to `maxIterations` more iterations; stops once converged (see `converged`).
  // Checks for cancellation between iterations.
  StokesStatus iterate(int64_t maxIterations, double tol);
  // Projects the velocity onto divergence-free fields; then the fields are final.
  void finish();

  // Dense fields on the caller's grid (n values each, x fastest): u, v, w on each voxel's
  // -x, -y, -z face, p at voxel centres (solid voxels: the mean of their pore
  // neighbours, else 0). `outlet` (the +axis faces of the last slice, n / N_axis values)
  // is written for a cut axis only.
  void fields(double* u, double* v, double* w, double* p, double* outlet) const;

  const StokesStatus& status() const { return status_; }
  const std::vector<double>& history() const { return history_; }
  const std::vector<double>& kHistory() const { return kHistory_; }
  int64_t poreVoxels() const { return nFluid_; }
  int64_t faces() const { return nFace_; }
  // a pore path between the two ends (cut axis), or one that winds round the cell (periodic axis)
  bool connected() const { return connected_; }
  bool walled() const { return walled_; }        // some wall the flow meets (else no steady flow)
  double divergence() const;  // largest |net outflow| of a pore voxel, relative to the largest face flow
  int64_t bytes() const;
  int multigridLevels() const { return std::max(mgSingle_.levels(), mgDouble_.levels()); }
  int projectionIterations() const { return projectionIterations_; }
  int64_t restarts() const { return restarts_; }

 private:
  // y = K x - c y, or with `residual` y = b - K x. In: how x is read (face(f), cell(i)).
  template <class In, class Y>
  void apply(const In& x, Y* y, double c, bool residual = false) const;
  template <class In, class Y>
  void divergence(const char* label, const In& faces, Y* out, double c = 0.0) const;
  void release(bool keepIterate);  // drops the Krylov vectors
  // zp = the pressure part of M^-1 r (its velocity part, a diagonal scaling, is read
  // where it is used: see Lanczos in stokes.cpp); r's pressure part is made level-free
  template <class R>
  void precondition(R* r, R* zp);
  template <class A, class B>
  double dot(const char* label, const A* a, const B* b, int64_t n) const;
  template <class In, class B>
  double dot(const char* label, const In& a, const B* b) const;  // over faces and cells
  template <class T>
  double permeability(const T* x) const;
  template <class T>
  void deflate(T* p) const;  // removes each closed region's mean
  template <class R>
  struct Krylov {
    HostVector<R> x, r1, r2, w1, w2;
    HostVector<R> y;  // nFluid: the pressure part of M r2
  };
  template <class R>
  void restart(Krylov<R>& k);  // MINRES afresh from the true residual of x
  template <class R>
  void run(Krylov<R>& k, int64_t maxIterations, double tol);
  void buildMultigrid(bool unit, bool single);
  StokesStencil stencil() const;
  HostVector<int32_t> cellVoxels() const;  // voxel_ from cellBits_

  ExecSpace space_;
  GridGeo g_;        // the caller's grid
  int32_t ext_[3];   // the solver's grid: the caller's plus the reservoir layer of a cut axis
  StokesOptions o_;
  bool cut_ = false;  // driving axis cut: pressure-driven
  double pIn_ = 0.0, pOut_ = 0.0;
  int64_t nFluid_ = 0, nCell_ = 0, nFace_ = 0;
  int64_t faceStart_[4] = {0, 0, 0, 0};  // faces of axis a: [faceStart_[a], faceStart_[a + 1])
  bool connected_ = true, walled_ = true;

  // The viscous stencil is not stored: each face's neighbours follow from these two tables
  // (see stencil() in stokes.cpp), its diagonal from a one-byte code.
  HostVector<int32_t> voxel_;     // nCell: voxel on the solver's grid (pore voxels, then reservoir voxels)
  // a bit per voxel of the solver's grid, set on the cells: voxel_ is dropped while the
  // Krylov vectors are held (only building the multigrid and the fields read it) and made again
  std::vector<uint64_t> cellBits_;
  HostVector<int32_t> cellFace_;  // 6 nFluid: (-x, +x, -y, +y, -z, +z) face, or -1
  HostVector<int32_t> faceCell_;  // 2 nFace: cell on the - and + side (>= nFluid: reservoir)
  HostVector<uint8_t> diagCode_;  // nFace: the diagonal's wall weights per axis, c0 + 5 c1 + 25 c2
  bool selfWrap_[3] = {false, false, false};  // a periodic extent of 1: a voxel's neighbour is itself
  double diagTable_[125] = {};                // diagonal of each code
  double invDiag_[125] = {};                  // the velocity block's preconditioner: 1 / (mu diagonal)
  // regions joined to no reservoir (a cut axis) or all of them (periodic): their cells,
  // region k's at [closedStart_[k], closedStart_[k + 1])
  HostVector<int32_t> closedCells_;
  std::vector<int64_t> closedStart_;
  int64_t nClosed_ = 0;
  // with every cell closed, one more region: the cells outside the listed ones (restCount_ of
  // them, the first restFirst_); else restCount_ is 0
  int64_t restCount_ = 0;
  int32_t restFirst_ = 0;

  // the pressure hierarchy, its vectors stored as the Krylov vectors are (the projection's: double)
  PressureMultigrid<float> mgSingle_;
  PressureMultigrid<double> mgDouble_;
  // MINRES state (Paige-Saunders recurrences); allocated by the first iterate(). Its
  // vectors are stored in single precision (all arithmetic and sums in double) unless the
  // tolerance is tight, with a restart from the true residual whenever the recurrences
  // claim convergence (defect correction). finish() leaves the solution in x_, in double.
  HostVector<double> x_;
  Krylov<float> single_;
  Krylov<double> double_;
  bool useSingle_ = true;
  double beta0_ = 0;  // the first start's residual norm: residuals are relative to it
  int64_t restarts_ = 0;
  mutable HostVector<double> partial_;
  double beta1_ = 0, beta_ = 0, oldb_ = 0, dbar_ = 0, epsln_ = 0, phibar_ = 0, cs_ = -1, sn_ = 0;
  double kNow_ = 0.0;
  StokesStatus status_;
  std::vector<double> history_, kHistory_;
  bool started_ = false, finished_ = false;
  int projectionIterations_ = 0;
};

}  // namespace vesk
