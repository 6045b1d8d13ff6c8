#include "pdf/encode.h"

#include <isa-l/igzip_lib.h>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "pdf/drawing.h"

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

// Each row goes unfiltered or with filter "Up", by the usual guess of which deflates smaller
// (the smaller sum of bytes taken as signed, over a sample of the row), "Up" only when it wins
// clearly: text on white deflates smaller unfiltered, pictures and shades with "Up".
// `step` 3 (else 1) takes one sample of each RGB pixel (a grey picture still in its RGB rows), so that
// no pass of its own packs the grey bytes before deflating.
void filter_row(const unsigned char* cur, const unsigned char* up, size_t n, unsigned char* out, size_t step) {
  bool use_up = false;
  if (up) {
    auto size = [](unsigned char v) { return v < 128 ? unsigned{v} : 256u - v; };
    unsigned plain = 0, upped = 0;
    for (size_t x = 0; x < n; x += 7) {
      plain += size(cur[x * step]);
      upped += size(static_cast<unsigned char>(cur[x * step] - up[x * step]));
    }
    use_up = 2 * upped < plain;
  }
  if (step == 3) {
    out[0] = use_up ? 2 : 0;
    if (use_up)
      for (size_t x = 0; x < n; ++x) out[1 + x] = static_cast<unsigned char>(cur[3 * x] - up[3 * x]);
    else
      for (size_t x = 0; x < n; ++x) out[1 + x] = cur[3 * x];
    return;
  }
  if (!use_up) {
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

// What deflating a piece needs, kept by each thread for its next piece: fresh, it is half a
// megabyte to zero for every page.
struct Scratch {
  isal_zstream z;
  std::vector<uint8_t> level = std::vector<uint8_t>(ISAL_DEF_LVL1_DEFAULT);
  std::vector<unsigned char> block, out;
};

Scratch& scratch() {
  thread_local std::unique_ptr<Scratch> mine;
  if (!mine) mine = std::make_unique<Scratch>();
  return *mine;
}

// ISA-L's fastest level deflates about three times as fast as zlib's fastest, for files about a
// fifth bigger: the picture only crosses to the page on this computer.
void deflate_rows(const unsigned char* rgb, int width, int channels, size_t step, size_t stride, int from, int to,
                  bool last, Piece& out) noexcept try {
  const size_t row = static_cast<size_t>(width) * static_cast<size_t>(channels);
  Scratch& s = scratch();
  isal_zstream* z = &s.z;
  isal_deflate_init(z);
  z->level = 1;
  z->level_buf = s.level.data();
  z->level_buf_size = static_cast<uint32_t>(s.level.size());
  z->gzip_flag = IGZIP_DEFLATE;
  // Rows are filtered into blocks of about 64 KB for ISA-L, which keeps what it needs of them.
  const size_t rows_a_block = std::max<size_t>(1, (64 << 10) / (row + 1));
  const size_t block_size = (row + 1) * std::min<size_t>(rows_a_block, static_cast<size_t>(std::max(to - from, 1)));
  if (s.block.size() < block_size) s.block.resize(block_size);
  std::vector<unsigned char>& deflated = s.out;
  const size_t guess = (row + 1) * static_cast<size_t>(to - from) / 12 + 1024;
  if (deflated.size() < guess) deflated.resize(guess);
  size_t written = 0;
  for (int y = from;;) {
    const int end = std::min<int>(to, y + static_cast<int>(rows_a_block));
    size_t n = 0;
    for (; y < end; ++y, n += row + 1) {
      const unsigned char* cur = rgb + stride * static_cast<size_t>(y);
      filter_row(cur, y == 0 ? nullptr : cur - stride, row, s.block.data() + n, step);
    }
    out.adler = isal_adler32(static_cast<uint32_t>(out.adler), s.block.data(), n);
    const bool final_block = y >= to;
    z->next_in = s.block.data();
    z->avail_in = static_cast<uint32_t>(n);
    z->end_of_stream = final_block && last;
    z->flush = final_block && !last ? SYNC_FLUSH : NO_FLUSH;
    do {
      if (deflated.size() - written < 256) deflated.resize(deflated.size() * 2);
      z->next_out = deflated.data() + written;
      z->avail_out = static_cast<uint32_t>(deflated.size() - written);
      if (isal_deflate(z) != COMP_OK) return;
      written = deflated.size() - z->avail_out;
    } while (z->avail_in > 0 || z->avail_out == 0 || (z->end_of_stream && z->internal_state.state != ZSTATE_END));
    if (final_block) break;
  }
  out.ok = !last || z->internal_state.state == ZSTATE_END;
  out.deflated.assign(reinterpret_cast<const char*>(deflated.data()), written);
  out.filtered = (row + 1) * static_cast<size_t>(to - from);
  // A giant picture's buffers are not kept.
  if (deflated.size() > (size_t{8} << 20)) std::vector<unsigned char>().swap(deflated);
  if (s.block.size() > (size_t{1} << 20)) std::vector<unsigned char>().swap(s.block);
} catch (const std::bad_alloc&) {
  out.ok = false;
}

// Threads kept for the pieces of big pictures: starting threads for every page costs their
// stacks' first touch and their memory arenas each time.
class Helpers {
 public:
  static Helpers& get() {
    static auto* helpers = new Helpers();  // never destroyed: its threads wait on it until exit
    return *helpers;
  }
  // Runs `job` on a helper soon; false when there is none to run it.
  bool post(std::function<void()> job) {
    std::lock_guard hold(lock_);
    if (threads_ == 0) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

 private:
  Helpers() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned wanted = std::min(3u, cores > 1 ? cores - 1 : 0u);
    for (unsigned k = 0; k < wanted; ++k) {
      try {
        std::thread([this] { run(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock hold(lock_);
        wake_.wait(hold, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  unsigned threads_ = 0;
};

// The pieces of one picture, taken one at a time by the caller and by whichever helpers come.
struct Pieces {
  std::function<void(int)> work;
  int count = 0;
  std::atomic<int> next{0};
  std::mutex lock;
  std::condition_variable finished;
  int ended = 0;

  void take() {
    for (int k; (k = next.fetch_add(1)) < count;) {
      work(k);
      std::lock_guard hold(lock);
      if (++ended == count) finished.notify_all();
    }
  }
};

// Whether every pixel of packed RGB rows is grey (its three samples equal).
bool all_grey(const unsigned char* rgb, int width, int height, size_t stride) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  // Over 48 bytes (16 pixels), a byte must equal the next one unless it is a pixel's blue.
  Bytes mask[3];
  for (int k = 0; k < 48; ++k) reinterpret_cast<unsigned char*>(mask)[k] = k % 3 == 2 ? 0 : 0xff;
  const size_t row = static_cast<size_t>(width) * 3;
  for (int y = 0; y < height; ++y) {
    const unsigned char* p = rgb + stride * static_cast<size_t>(y);
    size_t x = 0;
    Bytes seen = {};
    for (; x + 49 <= row; x += 48)
      for (int k = 0; k < 3; ++k) {
        Bytes a, b;
        std::memcpy(&a, p + x + 16 * k, 16);
        std::memcpy(&b, p + x + 16 * k + 1, 16);
        seen |= (a ^ b) & mask[k];
      }
    for (int k = 0; k < 16; ++k)
      if (seen[k]) return false;
    for (; x + 3 <= row; x += 3)
      if (p[x] != p[x + 1] || p[x + 1] != p[x + 2]) return false;
  }
  return true;
}

std::string encode_rows(const unsigned char* rgb, int width, int height, size_t stride, int channels, size_t step = 1) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(width));
  put32(ihdr, static_cast<uint32_t>(height));
  // 8 bits, grey or RGB, deflate, no interlace
  ihdr += channels == 1 ? std::string("\x08\x00\x00\x00\x00", 5) : std::string("\x08\x02\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);

  // Deflating is most of a page picture's cost: a big one is deflated in pieces side by side
  // (each piece starts afresh, which costs about a percent of its size). A page in grey at a
  // reading size is about a megabyte: in one piece it would wait on one thread.
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(channels) * static_cast<size_t>(height);
  const int pieces = static_cast<int>(std::clamp<size_t>(bytes / (256 << 10), 1, 4));
  std::vector<Piece> done(static_cast<size_t>(pieces));
  {
    auto rows = [&](int k) { return static_cast<int>(static_cast<long long>(height) * k / pieces); };
    auto job = std::make_shared<Pieces>();
    job->count = pieces;
    job->work = [&, pieces](int k) {
      deflate_rows(rgb, width, channels, step, stride, rows(k), rows(k + 1), k == pieces - 1, done[k]);
    };
    for (int k = 1; k < pieces; ++k)
      if (!Helpers::get().post([job] { job->take(); })) break;
    job->take();
    std::unique_lock hold(job->lock);
    job->finished.wait(hold, [&] { return job->ended == job->count; });
    // A helper that comes later finds nothing left and never touches what `work` refers to.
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

}  // namespace

std::string encode_png(const unsigned char* rgb, int width, int height, size_t stride) {
  return encode_rows(rgb, width, height, stride, 3);
}

std::string encode_png(const Picture& p) {
  return encode_png(reinterpret_cast<const unsigned char*>(p.rgb.data()), p.width, p.height,
                    static_cast<size_t>(p.width) * 3);
}

std::string draw_png(fz_display_list* list, double zoom) {
  const fz_irect area = drawn_area(list, zoom);
  const int width = std::max(0, area.x1 - area.x0), height = std::max(0, area.y1 - area.y0);
  const size_t row = static_cast<size_t>(width) * 3;
  PixelLoan pixels(row * static_cast<size_t>(height));
  draw_into(list, zoom, area, pixels.data());
  // Most pages are black on white: as grey the picture is a third to deflate and about half the
  // size, and it shows the same.
  if (!all_grey(pixels.data(), width, height, row)) return encode_png(pixels.data(), width, height, row);
  return encode_rows(pixels.data(), width, height, row, 1, 3);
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
