#include "io/vti.hpp"

#include <algorithm>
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

// Text from the file made safe for a message: valid UTF-8 kept, any other byte and
// control characters written as \xHH, long values cut.
std::string printable(const std::string& text, size_t limit = 200) {
  std::string out;
  auto hex = [&](unsigned char c) {
    static const char* digits = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
  };
  size_t i = 0;
  while (i < text.size() && out.size() < limit) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 2;
    if (valid && len == 1 && (c < 0x20 || c == 0x7f)) valid = false;
    if (!valid) {
      hex(c);
      ++i;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  if (i < text.size()) out += "...";
  return out;
}

std::string quoted(const std::string& value) { return "\"" + printable(value, 60) + "\""; }

// Checked integer parse of a whole attribute value.
bool parseOffset(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  out = v;
  return true;
}

// The point array to read: the one PointData's Scalars names, or the only one.
std::string chosenArray(const std::string& header) {
  const std::string pointData = vtiElement(header, "PointData");
  const auto open = header.find("<PointData");
  const auto close = header.find("</PointData>", open == std::string::npos ? 0 : open);
  std::vector<std::string> arrays;
  if (open != std::string::npos) {
    size_t at = open;
    for (;;) {
      const std::string a = vtiElement(header, "DataArray", at);
      if (a.empty()) break;
      const auto pos = header.find(a, at);
      if (close != std::string::npos && pos > close) break;
      arrays.push_back(a);
      at = pos + a.size();
    }
  }
  bool named = false;
  const std::string scalars = elementAttribute(pointData, "Scalars", &named);
  if (arrays.empty()) return std::string();  // the layout checks below report what is missing
  if (!named) {
    if (arrays.size() > 1)
      throw std::runtime_error("VTI PointData holds several arrays and no Scalars attribute names the one to read");
    return arrays[0];
  }
  for (const std::string& a : arrays)
    if (elementAttribute(a, "Name") == scalars) return a;
  throw std::runtime_error("VTI PointData Scalars names the array " + quoted(scalars) + ", which the file does not hold");
}

}  // namespace

std::string vtiElement(const std::string& header, const std::string& tag, size_t from) {
  for (size_t at = header.find("<" + tag, from); at != std::string::npos; at = header.find("<" + tag, at + 1)) {
    const char next = at + 1 + tag.size() < header.size() ? header[at + 1 + tag.size()] : '\0';
    if (next != ' ' && next != '>' && next != '/' && next != '\n' && next != '\t' && next != '\r') continue;
    const auto end = header.find('>', at);
    if (end == std::string::npos) return std::string();
    return header.substr(at, end - at + 1);
  }
  return std::string();
}

std::string elementAttribute(const std::string& element, const std::string& name, bool* found) {
  for (size_t at = element.find(name + "=\""); at != std::string::npos; at = element.find(name + "=\"", at + 1)) {
    const char before = at > 0 ? element[at - 1] : ' ';
    if (before != ' ' && before != '\n' && before != '\t' && before != '\r') continue;  // header_type is not type
    const auto from = at + name.size() + 2;
    const auto end = element.find('"', from);
    if (end == std::string::npos) break;
    if (found) *found = true;
    return element.substr(from, end - from);
  }
  if (found) *found = false;
  return std::string();
}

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
  if (!file) throw std::runtime_error("Could not open file: " + printable(filename, 4096));

  std::string header(kHeaderBytes, '\0');
  header.resize(std::fread(&header[0], 1, kHeaderBytes, file.get()));

  // The layout this reader takes, checked attribute by attribute (VTK's defaults differ).
  const std::string vtkFile = vtiElement(header, "VTKFile");
  if (!vtkFile.empty()) {
    const std::string type = elementAttribute(vtkFile, "type");
    if (type != "ImageData") throw std::runtime_error("VTI VTKFile type must be ImageData, not " + quoted(type));
    const std::string order = elementAttribute(vtkFile, "byte_order");
    if (order != "LittleEndian")
      throw std::runtime_error("VTI byte_order must be LittleEndian, not " + quoted(order));
    bool given = false;
    const std::string compressor = elementAttribute(vtkFile, "compressor", &given);
    if (given && !compressor.empty())
      throw std::runtime_error("VTI compressor must be absent (uncompressed data), not " + quoted(compressor));
    const std::string headerType = elementAttribute(vtkFile, "header_type", &given);
    if (headerType != "UInt64")
      throw std::runtime_error("VTI header_type must be UInt64, not " +
                               (given ? quoted(headerType) : std::string("UInt32 (absent)")));
  }

  const std::string extent = vtiAttribute(header, "WholeExtent");
  if (extent.empty()) throw std::runtime_error("Could not find WholeExtent in VTI header");
  long long e[6];
  {
    std::istringstream in(extent);
    for (long long& v : e)
      if (!(in >> v))
        throw std::runtime_error("WholeExtent must hold six integers x0 x1 y0 y1 z0 z1");
  }
  long long ext[3];
  for (int a = 0; a < 3; ++a) {
    // Values come from the file: any 64-bit integers, so the differences are checked.
    long long d = 0;
    if (__builtin_sub_overflow(e[2 * a + 1], e[2 * a], &d) || __builtin_add_overflow(d, 1LL, &ext[a]))
      throw std::runtime_error("WholeExtent gives a negative or oversized extent");
  }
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

  uint64_t offset = 0;
  const std::string array = chosenArray(header);
  if (!array.empty()) {
    const std::string type = elementAttribute(array, "type");
    if (type != "Float32") throw std::runtime_error("VTI DataArray type must be Float32, not " + quoted(type));
    bool given = false;
    const std::string components = elementAttribute(array, "NumberOfComponents", &given);
    if (given && components != "1")
      throw std::runtime_error("VTI DataArray NumberOfComponents must be 1, not " + quoted(components));
    const std::string format = elementAttribute(array, "format", &given);
    if (given && format != "appended")
      throw std::runtime_error("VTI DataArray format must be appended, not " + quoted(format));
    const std::string off = elementAttribute(array, "offset", &given);
    if (given && !parseOffset(off, offset))
      throw std::runtime_error("VTI DataArray offset must be a byte count, not " + quoted(off));
  }

  const auto tag = header.find("<AppendedData encoding=\"raw\">");
  if (tag == std::string::npos) throw std::runtime_error("Could not find AppendedData tag");
  const auto marker = header.find('_', tag);
  if (marker == std::string::npos) throw std::runtime_error("Could not find binary data marker '_' in first 8KB");

  std::clearerr(file.get());
  unsigned char raw[8] = {0};
  const int64_t fileBytes = [&] {
    std::fseek(file.get(), 0, SEEK_END);
    return int64_t(std::ftell(file.get()));
  }();
  if (offset > uint64_t(std::max<int64_t>(fileBytes, 0)))
    throw std::runtime_error("VTI DataArray offset lies beyond the end of the file");
  if (std::fseek(file.get(), long(marker + 1 + offset), SEEK_SET) != 0 || std::fread(raw, 1, 8, file.get()) != 8)
    throw std::runtime_error("Failed to read data_bytes (UInt64) from file.");
  uint64_t dataBytes = 0;
  for (int i = 7; i >= 0; --i) dataBytes = (dataBytes << 8) | raw[i];

  const int64_t count = int64_t(vol.nx) * vol.ny * vol.nz;
  const uint64_t expected = uint64_t(4 * count);
  if (dataBytes != expected)
    throw std::runtime_error("VTI appended data length (" + std::to_string(dataBytes) +
                             " bytes) does not match WholeExtent x Float32 (" + std::to_string(expected) +
                             " bytes) in " + printable(filename, 4096) + ": expected one uncompressed Float32 array (raw appended encoding)");

  // A short file must not make us allocate what the header merely claims.
  const int64_t available = bytesRemaining(file.get());
  if (available >= 0 && uint64_t(available) < dataBytes)
    throw std::runtime_error("VTI file " + printable(filename, 4096) + " is truncated: read " + std::to_string(available) + " of " +
                             std::to_string(dataBytes) + " data bytes");

  vol.voxels.resize(size_t(count));
  const size_t got = dataBytes ? std::fread(vol.voxels.data(), 1, size_t(dataBytes), file.get()) : 0;
  if (got != dataBytes)
    throw std::runtime_error("VTI file " + printable(filename, 4096) + " is truncated: read " + std::to_string(got) + " of " +
                             std::to_string(dataBytes) + " data bytes");
  return vol;
}

}  // namespace vesk
