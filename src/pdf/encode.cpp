#include "pdf/encode.h"

#include <jpeglib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vm::pdf {
namespace {

void put32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
  put32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::string encode_png(const Picture& p) {
  const size_t row = static_cast<size_t>(p.width) * 3;
  // Filter "Up" costs one subtraction a byte and shrinks page pictures (mostly flat colour) a lot.
  std::string raw;
  raw.resize((row + 1) * p.height);
  for (int y = 0; y < p.height; ++y) {
    char* dst = raw.data() + (row + 1) * y;
    const char* cur = p.rgb.data() + row * y;
    if (y == 0) {
      dst[0] = 0;
      std::memcpy(dst + 1, cur, row);
    } else {
      dst[0] = 2;
      const char* up = cur - row;
      for (size_t x = 0; x < row; ++x) dst[1 + x] = static_cast<char>(cur[x] - up[x]);
    }
  }
  uLongf bound = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(bound, '\0');
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit");
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  int rc = deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(p.width));
  put32(ihdr, static_cast<uint32_t>(p.height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

std::string encode_jpeg(const Picture& p, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  // libjpeg's default error exit ends the process; a C++ throw from here unwinds plain C frames only.
  jerr.error_exit = [](j_common_ptr) { throw std::runtime_error("jpeg encoding failed"); };
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_create_compress(&cinfo);
  try {
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = static_cast<JDIMENSION>(p.width);
    cinfo.image_height = static_cast<JDIMENSION>(p.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const size_t row = static_cast<size_t>(p.width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW line = reinterpret_cast<JSAMPROW>(const_cast<char*>(p.rgb.data() + row * cinfo.next_scanline));
      jpeg_write_scanlines(&cinfo, &line, 1);
    }
    jpeg_finish_compress(&cinfo);
  } catch (...) {
    jpeg_destroy_compress(&cinfo);
    free(mem);
    throw;
  }
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(mem), size);
  free(mem);
  return out;
}

}  // namespace vm::pdf
