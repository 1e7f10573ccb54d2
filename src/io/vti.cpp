#include "io/vti.hpp"

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace vesk {
namespace {

constexpr size_t kHeaderBytes = 8192;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void readTriple(const std::string& value, float& a, float& b, float& c) {
  a = b = c = 0.0f;
  std::istringstream in(value);
  float* out[3] = {&a, &b, &c};
  for (float* o : out) {
    float v;
    if (!(in >> v)) return;
    *o = v;
  }
}

// Bytes left in the file from the current position, or -1 when unknown.
int64_t bytesRemaining(std::FILE* f) {
  const long here = std::ftell(f);
  if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (std::fseek(f, here, SEEK_SET) != 0 || end < 0) return -1;
  return int64_t(end) - int64_t(here);
}

}  // namespace

std::string vtiAttribute(const std::string& header, const std::string& name) {
  const std::string key = name + "=\"";
  const auto start = header.find(key);
  if (start == std::string::npos) return std::string();
  const auto from = start + key.size();
  const auto end = header.find('"', from);
  if (end == std::string::npos) return std::string();
  return header.substr(from, end - from);
}

SDFVolume readSdfVolume(const std::string& filename) {
  File file(std::fopen(filename.c_str(), "rb"));
  if (!file) throw std::runtime_error("Could not open file: " + filename);

  std::string header(kHeaderBytes, '\0');
  header.resize(std::fread(&header[0], 1, kHeaderBytes, file.get()));

  const std::string extent = vtiAttribute(header, "WholeExtent");
  if (extent.empty()) throw std::runtime_error("Could not find WholeExtent in VTI header");
  long long e[6];
  {
    std::istringstream in(extent);
    for (long long& v : e)
      if (!(in >> v))
        throw std::runtime_error("WholeExtent must hold six integers x0 x1 y0 y1 z0 z1");
  }
  const long long ext[3] = {e[1] - e[0] + 1, e[3] - e[2] + 1, e[5] - e[4] + 1};
  for (long long n : ext)
    if (n < 0 || n > 2147483647LL) throw std::runtime_error("WholeExtent gives a negative or oversized extent");
  if (ext[0] * ext[1] > 0 && (ext[0] * ext[1] >= (1LL << 31) || ext[0] * ext[1] * ext[2] >= (1LL << 31)))
    throw std::runtime_error("WholeExtent describes 2^31 voxels or more");

  SDFVolume vol;
  vol.nx = int32_t(ext[0]);
  vol.ny = int32_t(ext[1]);
  vol.nz = int32_t(ext[2]);
  readTriple(vtiAttribute(header, "Origin"), vol.ox, vol.oy, vol.oz);
  readTriple(vtiAttribute(header, "Spacing"), vol.sx, vol.sy, vol.sz);

  const auto tag = header.find("<AppendedData encoding=\"raw\">");
  if (tag == std::string::npos) throw std::runtime_error("Could not find AppendedData tag");
  const auto marker = header.find('_', tag);
  if (marker == std::string::npos) throw std::runtime_error("Could not find binary data marker '_' in first 8KB");

  std::clearerr(file.get());
  unsigned char raw[8] = {0};
  if (std::fseek(file.get(), long(marker + 1), SEEK_SET) != 0 || std::fread(raw, 1, 8, file.get()) != 8)
    throw std::runtime_error("Failed to read data_bytes (UInt64) from file.");
  uint64_t dataBytes = 0;
  for (int i = 7; i >= 0; --i) dataBytes = (dataBytes << 8) | raw[i];

  const int64_t count = int64_t(vol.nx) * vol.ny * vol.nz;
  const uint64_t expected = uint64_t(4 * count);
  if (dataBytes != expected)
    throw std::runtime_error("VTI appended data length (" + std::to_string(dataBytes) +
                             " bytes) does not match WholeExtent x Float32 (" + std::to_string(expected) +
                             " bytes) in " + filename + ": expected one uncompressed Float32 array (raw appended encoding)");

  // A short file must not make us allocate what the header merely claims.
  const int64_t available = bytesRemaining(file.get());
  if (available >= 0 && uint64_t(available) < dataBytes)
    throw std::runtime_error("VTI file " + filename + " is truncated: read " + std::to_string(available) + " of " +
                             std::to_string(dataBytes) + " data bytes");

  vol.voxels.resize(size_t(count));
  const size_t got = dataBytes ? std::fread(vol.voxels.data(), 1, size_t(dataBytes), file.get()) : 0;
  if (got != dataBytes)
    throw std::runtime_error("VTI file " + filename + " is truncated: read " + std::to_string(got) + " of " +
                             std::to_string(dataBytes) + " data bytes");
  return vol;
}

}  // namespace vesk
