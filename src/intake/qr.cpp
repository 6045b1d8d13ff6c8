// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/qr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <qrencode.h>

#include "base/text.h"
#include "intake/pdf_tools.h"
#include "intake/tools.h"

namespace vm::intake {

namespace {

// Turns typed text into a QR code picture and stores it as a PNG in the output folder. The runner
// checks the options and picks a free name, then the whole PNG is built in memory before a file is
// opened, so text too long for a code leaves nothing on disk. The bytes go to a temporary file
// that is renamed over the target, so a reader of the target never meets a half-written picture.
void throw_errno(int e, const std::string& what) { throw fs::filesystem_error(what, std::error_code(e, std::generic_category())); }

// Bytes written to a fresh file of our own beside the target, flushed, then moved over it.
void write_whole(const fs::path& target, const std::string& bytes) {
  // A bare name such as "code.png" has no parent, so "." stands in. Staying in the target's folder
  // keeps the later rename within one file system.
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::random_device rd;
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = folder / ("." + target.filename().string() + "." + std::to_string(rd()) + ".tmp");
    // O_EXCL refuses a name that exists, even as a symbolic link; only that failure leads to
    // another random name, up to 100 tries.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) throw_errno(errno, tmp.string());
  }
  if (fd < 0) throw std::runtime_error("no free name beside " + target.string());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw_errno(e, tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  // EINVAL from fsync means the file can't be synced at all, which doesn't count as a failed
  // write.
  if ((::fsync(fd) != 0 && errno != EINVAL) || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw_errno(e, tmp.string());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw_errno(e, target.string());
  }
}

}  // namespace

std::string qr_png(const std::string& text, int size_px) {
  // Version 0 lets the library pick the smallest symbol that fits; the length is passed, so zero
  // bytes in the text don't end it.
  QRcode* code = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                   0, QR_ECLEVEL_M);
  if (!code) {
    if (errno == ERANGE || errno == EINVAL) throw ToolError("That's too much text for one QR code.");
    throw std::runtime_error("the QR code couldn't be made");
  }
  int n = code->width;
  // Four blank modules on each side, the quiet zone scanners need.
  int side = n + 8;
  // Whole pixels per module keep edges sharp, so the picture may come out smaller than asked: 21
  // modules give side 29, and 600 / 29 gives cells of 20 and 580 pixels. Below one pixel per
  // module the picture exceeds size_px instead.
  int cell = std::max(1, size_px / side);
  int px = cell * side;
  std::string pixels(static_cast<size_t>(px) * px, static_cast<char>(255));
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Only the lowest bit says dark or light; the others describe the module's role.
      if (!(code->data[y * n + x] & 1)) continue;
      for (int dy = 0; dy < cell; ++dy) {
        size_t row = static_cast<size_t>((y + 4) * cell + dy) * px;
        std::fill_n(pixels.begin() + static_cast<long>(row + static_cast<size_t>((x + 4) * cell)), cell, '\0');
      }
    }
  QRcode_free(code);
  start_vips();
  // The image refers to `pixels` without copying, so the buffer must live until the PNG is
  // written.
  vips::VImage im = vips::VImage::new_from_memory(pixels.data(), pixels.size(), px, px, 1, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  im.write_to_buffer(".png", &buf, &len, vips::VImage::option()->set("strip", true));
  std::string png(static_cast<const char*>(buf), len);
  g_free(buf);
  return png;
}

fs::path make_qr(const std::string& text, const fs::path& target, int size_px) {
  write_whole(target, qr_png(text, size_px));
  return target;
}

std::string qr_name_part(const std::string& text) {
  size_t slashes = text.rfind("//");
  std::string tail = slashes == std::string::npos ? text : text.substr(slashes + 2);
  std::string name;
  bool run = false;
  for (char c : tail) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      name += c;
      run = false;
    } else if (!run) {
      name += '_';
      run = true;
    }
  }
  // Cut before trimming, since the cut can leave an underscore at the end. "a//Hi, you!" becomes
  // "Hi_you_", then "Hi_you".
  if (name.size() > 30) name.resize(30);
  size_t a = name.find_first_not_of('_'), b = name.find_last_not_of('_');
  name = a == std::string::npos ? "" : name.substr(a, b - a + 1);
  return name.empty() ? "code" : name;
}

std::vector<fs::path> qr_runner(const std::vector<fs::path>&, const json& opts, const Log& log) {
  std::string text = trim(text_opt(opts, "text"));
  if (text.empty()) throw ToolError("Type the web address or text to put in the QR code.");
  int size = _as_int(opts.value("size", json()), 600);
  // A picture past this is no use on a screen or a page, and would take memory for nothing.
  size = std::clamp(size, 1, 8000);
  fs::path out = out_path("code.png", opts, "", ".png", "QR code - " + qr_name_part(text));
  make_qr(text, out, size);
  log("-> " + out.filename().string());
  return {out};
}

}  // namespace vm::intake
