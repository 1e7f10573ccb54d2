// A Kokkos tool library for the benchmarks: per-kernel and per-region wall time, and the
// peak of live Kokkos allocations, written as JSON to $VESK_PROFILE_OUT when Kokkos finalises.
//
//   c++ -O2 -shared -fPIC bench/kokkos_profile.cpp -o kokkos_profile.so
//   KOKKOS_PROFILE_LIBRARY=./kokkos_profile.so VESK_PROFILE_OUT=p.json python -c "..."
//
// Kernel launches on the host backends return only when the kernel is done, so the time
// between a kernel's begin and end callbacks is its run time. Regions are inclusive.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Stat {
  double seconds = 0;
  uint64_t calls = 0;
};

struct Open {
  std::string name;
  Clock::time_point start;
};

struct State {
  std::mutex lock;
  std::map<std::string, Stat> kernels, regions, copies;
  std::unordered_map<uint64_t, Open> running;
  std::vector<Open> regionStack;
  uint64_t nextId = 0;
  int64_t live = 0, peak = 0;
  std::unordered_map<const void*, uint64_t> sizes;
  std::map<std::string, int64_t> largest;  // the largest allocation seen under each label
  Clock::time_point first = Clock::now();
};

State& state() {
  static State s;
  return s;
}

struct SpaceHandle {
  char name[64];
};

void begin(const char* kind, const char* name, uint64_t* id) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  *id = s.nextId++;
  s.running[*id] = Open{std::string(kind) + " " + name, Clock::now()};
}

void end(uint64_t id) {
  const auto now = Clock::now();
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.running.find(id);
  if (it == s.running.end()) return;
  Stat& st = s.kernels[it->second.name];
  st.seconds += std::chrono::duration<double>(now - it->second.start).count();
  ++st.calls;
  s.running.erase(it);
}

std::string escaped(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

void writeTable(FILE* f, const char* key, const std::map<std::string, Stat>& table, bool comma) {
  std::fprintf(f, "\"%s\": {", key);
  bool first = true;
  for (const auto& [name, st] : table) {
    std::fprintf(f, "%s\"%s\": [%.9f, %llu]", first ? "" : ", ", escaped(name).c_str(), st.seconds,
                 static_cast<unsigned long long>(st.calls));
    first = false;
  }
  std::fprintf(f, "}%s\n", comma ? "," : "");
}

}  // namespace

extern "C" {

void kokkosp_init_library(int, uint64_t, uint32_t, void*) { state(); }

void kokkosp_finalize_library() {
  const char* path = std::getenv("VESK_PROFILE_OUT");
  if (!path) return;
  FILE* f = std::fopen(path, "w");
  if (!f) return;
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  std::fprintf(f, "{\n");
  writeTable(f, "kernels", s.kernels, true);
  writeTable(f, "regions", s.regions, true);
  writeTable(f, "copies", s.copies, true);
  std::fprintf(f, "\"largest\": {");
  bool first = true;
  for (const auto& [name, bytes] : s.largest) {
    std::fprintf(f, "%s\"%s\": %lld", first ? "" : ", ", escaped(name).c_str(), static_cast<long long>(bytes));
    first = false;
  }
  std::fprintf(f, "},\n\"peak_bytes\": %lld\n}\n", static_cast<long long>(s.peak));
  std::fclose(f);
}

void kokkosp_begin_parallel_for(const char* name, uint32_t, uint64_t* id) { begin("for", name, id); }
void kokkosp_end_parallel_for(uint64_t id) { end(id); }
void kokkosp_begin_parallel_reduce(const char* name, uint32_t, uint64_t* id) { begin("reduce", name, id); }
void kokkosp_end_parallel_reduce(uint64_t id) { end(id); }
void kokkosp_begin_parallel_scan(const char* name, uint32_t, uint64_t* id) { begin("scan", name, id); }
void kokkosp_end_parallel_scan(uint64_t id) { end(id); }

void kokkosp_push_profile_region(const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.regionStack.push_back(Open{name, Clock::now()});
}

void kokkosp_pop_profile_region() {
  const auto now = Clock::now();
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.regionStack.empty()) return;
  const Open o = s.regionStack.back();
  s.regionStack.pop_back();
  Stat& st = s.regions[o.name];
  st.seconds += std::chrono::duration<double>(now - o.start).count();
  ++st.calls;
}

void kokkosp_allocate_data(SpaceHandle, const char* label, const void* ptr, uint64_t size) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.sizes[ptr] = size;
  s.live += int64_t(size);
  if (s.live > s.peak) s.peak = s.live;
  int64_t& l = s.largest[label];
  if (int64_t(size) > l) l = int64_t(size);
}

void kokkosp_deallocate_data(SpaceHandle, const char*, const void* ptr, uint64_t) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.sizes.find(ptr);
  if (it == s.sizes.end()) return;
  s.live -= int64_t(it->second);
  s.sizes.erase(it);
}

static thread_local Clock::time_point copyStart;
static thread_local std::string copyName;

void kokkosp_begin_deep_copy(SpaceHandle, const char* dstName, const void*, SpaceHandle, const char*, const void*,
                             uint64_t) {
  copyName = dstName;
  copyStart = Clock::now();
}

void kokkosp_end_deep_copy() {
  const auto now = Clock::now();
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  Stat& st = s.copies[copyName];
  st.seconds += std::chrono::duration<double>(now - copyStart).count();
  ++st.calls;
}

}  // extern "C"
