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
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(p.width));
  put32(ihdr, static_cast<uint32_t>(p.height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no interlace
  chunk(out, "IHDR", ihdr);

  // Deflated straight into the IDAT chunk, one filtered row at a time: a whole-picture filtered
  // copy and a worst-case output buffer cost more (fresh memory to fault in) than deflating.
  const size_t idat = out.size();
  put32(out, 0);  // the length, once known
  out.append("IDAT", 4);
  const size_t data = out.size();
  const size_t row = static_cast<size_t>(p.width) * 3;
  out.resize(data + (row + 1) * p.height / 16 + 1024);

  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit");
  size_t written = data;
  auto pump = [&](int flush) {
    int rc = Z_OK;
    do {
      if (written == out.size()) out.resize(out.size() * 2);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + written);
      z.avail_out = static_cast<uInt>(out.size() - written);
      rc = deflate(&z, flush);
      written = out.size() - z.avail_out;
    } while (rc == Z_OK && (z.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END)));
    return rc;
  };
  // Filter "Up" costs one subtraction a byte and shrinks page pictures (mostly flat colour) a lot.
  std::string line(row + 1, '\0');
  int rc = Z_OK;
  for (int y = 0; y < p.height && (rc == Z_OK || rc == Z_BUF_ERROR); ++y) {
    const char* cur = p.rgb.data() + row * y;
    if (y == 0) {
      line[0] = 0;
      std::memcpy(line.data() + 1, cur, row);
    } else {
      line[0] = 2;
      const char* up = cur - row;
      for (size_t x = 0; x < row; ++x) line[1 + x] = static_cast<char>(cur[x] - up[x]);
    }
    z.next_in = reinterpret_cast<Bytef*>(line.data());
    z.avail_in = static_cast<uInt>(line.size());
    rc = pump(Z_NO_FLUSH);
  }
  if (rc == Z_OK || rc == Z_BUF_ERROR) rc = pump(Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(written);

  const size_t length = written - data;
  for (int k = 0; k < 4; ++k) out[idat + k] = static_cast<char>(length >> (24 - 8 * k));
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + idat + 4), static_cast<uInt>(length + 4));
  put32(out, static_cast<uint32_t>(crc));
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
