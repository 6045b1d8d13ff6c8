#include "pdf/encode.h"

#include <isa-l/igzip_lib.h>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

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

// Rows [from, to) filtered and deflated as a raw deflate piece; the last piece ends the stream,
// the others end on a byte boundary (a sync flush), so pieces made apart join into one stream.
struct Piece {
  std::string deflated;
  uLong adler = 1;
  size_t filtered = 0;
  bool ok = false;
};

// Filter "Up" costs one subtraction a byte and shrinks page pictures (mostly flat colour) a lot.
void filter_row(const unsigned char* cur, const unsigned char* up, size_t n, unsigned char* out) {
  if (!up) {
    out[0] = 0;
    std::memcpy(out + 1, cur, n);
    return;
  }
  out[0] = 2;
  using Bytes = unsigned char __attribute__((vector_size(16)));
  size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    Bytes a, b;
    std::memcpy(&a, cur + x, 16);
    std::memcpy(&b, up + x, 16);
    a -= b;
    std::memcpy(out + 1 + x, &a, 16);
  }
  for (; x < n; ++x) out[1 + x] = static_cast<unsigned char>(cur[x] - up[x]);
}

// ISA-L's fastest level deflates about three times as fast as zlib's fastest, for files about a
// fifth bigger: the picture only crosses to the page on this computer.
void deflate_rows(const unsigned char* rgb, int width, size_t stride, int from, int to, bool last, Piece& out) noexcept try {
  const size_t row = static_cast<size_t>(width) * 3;
  auto z = std::make_unique<isal_zstream>();
  isal_deflate_init(z.get());
  std::vector<uint8_t> level(ISAL_DEF_LVL1_DEFAULT);
  z->level = 1;
  z->level_buf = level.data();
  z->level_buf_size = static_cast<uint32_t>(level.size());
  z->gzip_flag = IGZIP_DEFLATE;
  // Rows are filtered into blocks of about 64 KB for ISA-L, which keeps what it needs of them.
  const size_t rows_a_block = std::max<size_t>(1, (64 << 10) / (row + 1));
  std::vector<unsigned char> block((row + 1) * std::min<size_t>(rows_a_block, static_cast<size_t>(std::max(to - from, 1))));
  out.deflated.resize((row + 1) * static_cast<size_t>(to - from) / 12 + 1024);
  size_t written = 0;
  for (int y = from;;) {
    const int end = std::min<int>(to, y + static_cast<int>(rows_a_block));
    size_t n = 0;
    for (; y < end; ++y, n += row + 1) {
      const unsigned char* cur = rgb + stride * static_cast<size_t>(y);
      filter_row(cur, y == 0 ? nullptr : cur - stride, row, block.data() + n);
    }
    out.adler = isal_adler32(static_cast<uint32_t>(out.adler), block.data(), n);
    const bool final_block = y >= to;
    z->next_in = block.data();
    z->avail_in = static_cast<uint32_t>(n);
    z->end_of_stream = final_block && last;
    z->flush = final_block && !last ? SYNC_FLUSH : NO_FLUSH;
    do {
      if (out.deflated.size() - written < 256) out.deflated.resize(out.deflated.size() * 2);
      z->next_out = reinterpret_cast<uint8_t*>(out.deflated.data() + written);
      z->avail_out = static_cast<uint32_t>(out.deflated.size() - written);
      if (isal_deflate(z.get()) != COMP_OK) return;
      written = out.deflated.size() - z->avail_out;
    } while (z->avail_in > 0 || z->avail_out == 0 || (z->end_of_stream && z->internal_state.state != ZSTATE_END));
    if (final_block) break;
  }
  out.ok = !last || z->internal_state.state == ZSTATE_END;
  out.deflated.resize(written);
  out.filtered = (row + 1) * static_cast<size_t>(to - from);
} catch (const std::bad_alloc&) {
  out.ok = false;
}

}  // namespace

std::string encode_png(const unsigned char* rgb, int width, int height, size_t stride) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(width));
  put32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no interlace
  chunk(out, "IHDR", ihdr);

  // Deflating is most of a page picture's cost: a big one is deflated in pieces side by side
  // (each piece starts afresh, which costs about a percent of its size).
  const size_t bytes = static_cast<size_t>(width) * 3 * static_cast<size_t>(height);
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const int pieces = static_cast<int>(std::clamp<size_t>(bytes / (1 << 20), 1, std::min<size_t>(4, cores)));
  std::vector<Piece> done(static_cast<size_t>(pieces));
  {
    std::vector<std::thread> helpers;
    auto rows = [&](int k) { return static_cast<int>(static_cast<long long>(height) * k / pieces); };
    for (int k = 1; k < pieces; ++k) {
      try {
        helpers.emplace_back(deflate_rows, rgb, width, stride, rows(k), rows(k + 1), k == pieces - 1, std::ref(done[k]));
      } catch (const std::system_error&) {
        deflate_rows(rgb, width, stride, rows(k), rows(k + 1), k == pieces - 1, done[k]);
      }
    }
    deflate_rows(rgb, width, stride, 0, rows(1), pieces == 1, done[0]);
    for (auto& t : helpers) t.join();
  }
  size_t length = 2 + 4;
  uLong adler = 1;
  for (const auto& piece : done) {
    if (!piece.ok) throw std::runtime_error("deflate");
    length += piece.deflated.size();
    adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.filtered));
  }
  put32(out, static_cast<uint32_t>(length));
  const size_t idat = out.size();
  out.reserve(out.size() + 4 + length + 4 + 12);
  out.append("IDAT", 4);
  out.append("\x78\x01", 2);  // zlib: deflate, 32 KB window, fastest
  for (const auto& piece : done) out.append(piece.deflated);
  put32(out, static_cast<uint32_t>(adler));
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + idat), static_cast<uInt>(out.size() - idat));
  put32(out, static_cast<uint32_t>(crc));
  chunk(out, "IEND", "");
  return out;
}

std::string encode_png(const Picture& p) {
  return encode_png(reinterpret_cast<const unsigned char*>(p.rgb.data()), p.width, p.height,
                    static_cast<size_t>(p.width) * 3);
}

std::string draw_png(fz_display_list* list, double zoom) {
  Pixmap pix = draw_pixmap(list, zoom);
  fz_context* c = ctx();
  return encode_png(fz_pixmap_samples(c, pix.get()), fz_pixmap_width(c, pix.get()), fz_pixmap_height(c, pix.get()),
                    static_cast<size_t>(fz_pixmap_stride(c, pix.get())));
}

std::string encode_jpeg(const Picture& p, int quality, bool optimise) {
  return encode_jpeg(reinterpret_cast<const unsigned char*>(p.rgb.data()), p.width, p.height, 3,
                     static_cast<size_t>(p.width) * 3, quality, optimise);
}

std::string encode_jpeg(const unsigned char* samples, int width, int height, int components, size_t stride,
                        int quality, bool optimise) {
  if (components != 1 && components != 3) throw std::invalid_argument("jpeg takes grey or RGB");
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
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = optimise ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW line = const_cast<JSAMPROW>(samples + stride * cinfo.next_scanline);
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
