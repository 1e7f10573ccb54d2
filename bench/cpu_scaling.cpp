// What a second worker can give on this machine right now: a vectorised, compute-bound
// loop (no memory traffic) and a streaming copy, on 1 and then 2 OpenMP threads. Where
// the two vCPUs share a physical core, or the host is busy, the loop gains little.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main() {
  const int n = 1 << 12;  // per thread, fits in L1
  const size_t m = size_t(1) << 26;
  std::vector<float> a(m, 1.0f), b(m, 0.0f);
  double loop[2], stream[2];
  for (int t = 1; t <= 2; ++t) {
    omp_set_num_threads(t);
    double bestLoop = 1e9, bestStream = 1e9;
    for (int r = 0; r < 5; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      float sink = 0;
#pragma omp parallel reduction(+ : sink)
      {
        std::vector<float> x(n, 1.0f), y(n, 2.0f);
        const int me = omp_get_thread_num(), nt = omp_get_num_threads();
        for (int it = me; it < 40000; it += nt)
          for (int i = 0; i < n; ++i) x[i] = x[i] * 0.999f + y[i];
        sink += x[5];
      }
      const auto t1 = std::chrono::steady_clock::now();
#pragma omp parallel for
      for (long i = 0; i < long(m); ++i) b[size_t(i)] = a[size_t(i)] + sink * 0.0f;
      const auto t2 = std::chrono::steady_clock::now();
      bestLoop = std::min(bestLoop, std::chrono::duration<double>(t1 - t0).count());
      bestStream = std::min(bestStream, std::chrono::duration<double>(t2 - t1).count());
    }
    loop[t - 1] = bestLoop;
    stream[t - 1] = bestStream;
  }
  std::printf("machine check, 2 threads against 1: compute loop x%.2f, streaming copy x%.2f\n", loop[0] / loop[1],
              stream[0] / stream[1]);
  return b[7] > 0 ? 0 : 1;
}
