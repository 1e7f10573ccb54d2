// Fixed-point sums: the same bits whatever order the terms arrive in, and exact where
// the terms lie on the grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "grid/exact_sum.hpp"

namespace {

class KokkosRuntime : public ::testing::Environment {
 public:
  void SetUp() override {
    Kokkos::InitializationSettings settings;
    settings.set_num_threads(2);
    Kokkos::initialize(settings);
  }
  void TearDown() override { Kokkos::finalize(); }
};
const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new KokkosRuntime);

using vesk::FixedScale;
using vesk::FixedSumView;

// The raw 128-bit state and the rounded total after adding `terms` one after the other.
struct Summed {
  uint64_t lo, hi;
  double total;
};

Summed addInOrder(const std::vector<double>& terms, FixedScale scale) {
  const FixedSumView s("sum", 1);
  for (const double x : terms) vesk::atomicAddFixed(s, 0, x, scale);
  return {s(0, 0), s(0, 1), vesk::fixedSumsToHost(s, scale)[0]};
}

double largest(const std::vector<double>& terms) {
  double m = 0;
  for (const double x : terms) m = std::max(m, std::fabs(x));
  return m;
}

struct Case {
  const char* name;
  std::vector<double> terms;
  double exact;  // the sum, where the terms lie on the grid
};

TEST(ExactSum, OrderDoesNotMatterAndGridTermsSumExactly) {
  const std::vector<Case> cases = {
      {"cancellation a double sum loses", {1e20, 1.0, -1e20}, 1.0},
      {"negative total", {-3.5, -0.25, 1.0}, -2.75},
      {"carries across the low word", {0x1p70, 0x1p70, -0x1p-10, 0x1p64}, 0x1p71 + 0x1p64 - 0x1p-10},
      {"opposite terms cancel to zero", {0x1p100, -0x1p100, 0x1p-20, -0x1p-20}, 0.0},
      {"zeros", {0.0, -0.0, 0.0}, 0.0},
  };
  for (const Case& c : cases) {
    const FixedScale scale = vesk::fixedScaleFor(largest(c.terms), double(c.terms.size()));
    const Summed forward = addInOrder(c.terms, scale);
    std::vector<double> reversed(c.terms.rbegin(), c.terms.rend());
    const Summed backward = addInOrder(reversed, scale);
    EXPECT_EQ(forward.lo, backward.lo) << c.name;
    EXPECT_EQ(forward.hi, backward.hi) << c.name;
    EXPECT_EQ(forward.total, c.exact) << c.name;
  }
}

TEST(ExactSum, WorkersAddingAtOnceGiveTheSerialBits) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  std::vector<double> terms(200000);
  for (double& x : terms) x = normal(rng) * std::ldexp(1.0, int(rng() % 40) - 20);
  const FixedScale scale = vesk::fixedScaleFor(largest(terms), double(terms.size()));
  std::vector<double> shuffled = terms;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  const Summed serial = addInOrder(shuffled, scale);

  const Kokkos::View<const double*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged> t(terms.data(), terms.size());
  const FixedSumView s("sums", 3);  // a few sums, so that workers meet on each
  Kokkos::parallel_for(
      "exact_sum_test", Kokkos::RangePolicy<>(0, int64_t(terms.size())),
      KOKKOS_LAMBDA(int64_t i) {
        for (int k = 0; k < 3; ++k) vesk::atomicAddFixed(s, k, t(i), scale);
      });
  Kokkos::fence();
  const std::vector<double> totals = vesk::fixedSumsToHost(s, scale);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(s(k, 0), serial.lo);
    EXPECT_EQ(s(k, 1), serial.hi);
    EXPECT_EQ(totals[size_t(k)], serial.total);
  }
  // within rounding of the terms onto the grid of the true sum (long double as the yardstick)
  long double reference = 0;
  for (const double x : terms) reference += x;
  EXPECT_NEAR(serial.total, double(reference), 1e-9 * largest(terms));
}

TEST(ExactSum, ScaleLeavesRoomForEverySumButNoMore) {
  struct Row {
    double bound, terms;
  };
  for (const Row& r : {Row{1.0, 1.0}, Row{1.0, 1024.0}, Row{0x1p-30, 3.0}, Row{7.5e300, 3e9}, Row{3e-300, 5e7}}) {
    const int e = vesk::fixedScaleFor(r.bound, r.terms).e;
    const double units = std::ldexp(r.bound, e) * r.terms;  // the largest possible sum, in units of 2^-e
    EXPECT_LT(units, 0x1p123) << r.bound << " " << r.terms;
    EXPECT_GE(units, 0x1p118) << r.bound << " " << r.terms;
  }
  EXPECT_EQ(vesk::fixedScaleFor(0.0, 10.0).e, 0);  // every term is zero
  EXPECT_EQ(vesk::fixedScaleFor(5.0, 0.0).e, 0);   // no terms
}

}  // namespace
