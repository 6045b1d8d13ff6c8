// SPDX-License-Identifier: AGPL-3.0-or-later
// A PNG whose header claims any size, with only a few rows of pixels behind it: what a hostile or
// broken file looks like to a reader that trusts the header.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace fixtures {

inline void put32be(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void png_chunk(std::string& s, const char* type, const std::string& data) {
  put32be(s, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  s += body;
  put32be(s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// `colour`: the PNG colour type (0 grey, 2 RGB).
inline std::string lying_png(uint32_t w, uint32_t h, char colour = 2) {
  std::string s("\x89PNG\r\n\x1a\n", 8), ihdr;
  put32be(ihdr, w);
  put32be(ihdr, h);
  ihdr += std::string(1, '\x08') + std::string(1, colour) + std::string(3, '\0');
  png_chunk(s, "IHDR", ihdr);
  std::string raw(4096, '\0');
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  z.resize(n);
  png_chunk(s, "IDAT", z);
  png_chunk(s, "IEND", "");
  return s;
}

}  // namespace fixtures
