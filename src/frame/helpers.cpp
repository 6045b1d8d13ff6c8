#include "frame/helpers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "frame/brand.h"

namespace vm {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Free names

namespace {

// True when something (a file, a folder, even a dangling link) stands at the path. A path that
// cannot be examined counts as free, so an unreadable folder never makes the search endless;
// the caller's write then fails with the real reason.
bool taken(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec) return false;
  return st.type() != fs::file_type::not_found;
}

}  // namespace

fs::path unique(const fs::path& path) {
  if (!taken(path)) return path;
  const std::string name = path.filename().string();
  // Leading dots belong to the stem (".profile" has no extension), as the last dot splits.
  size_t first = name.find_first_not_of('.');
  size_t dot = first == std::string::npos ? std::string::npos : name.rfind('.');
  if (dot != std::string::npos && dot < first) dot = std::string::npos;
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  const fs::path folder = path.parent_path();
  for (unsigned long long n = 2;; ++n) {
    fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!taken(candidate)) return candidate;
  }
}

// ---------------------------------------------------------------------------------------------
// Times

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`, moving past them.
bool digits(std::string_view s, size_t& pos, int count, int& value) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (int i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  pos += count;
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool has_offset = false;
  long offset_seconds = 0;  // east of UTC
};

// YYYY-MM-DD, optionally followed by "T" or a blank and HH:MM[:SS[(.|,)fraction]], optionally
// followed by "Z", +HH, +HHMM, +HH:MM or +HH:MM:SS (or the same with "-"). Nothing else.
bool parse_iso(std::string_view s, Stamp& t) {
  size_t pos = 0;
  if (!digits(s, pos, 4, t.year) || pos >= s.size() || s[pos++] != '-') return false;
  if (!digits(s, pos, 2, t.month) || pos >= s.size() || s[pos++] != '-') return false;
  if (!digits(s, pos, 2, t.day)) return false;
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in(t.year, t.month))
    return false;
  if (pos == s.size()) return true;
  if (s[pos] != 'T' && s[pos] != ' ') return false;
  ++pos;
  if (!digits(s, pos, 2, t.hour) || pos >= s.size() || s[pos++] != ':') return false;
  if (!digits(s, pos, 2, t.minute)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, t.second)) return false;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      size_t start = pos;
      while (pos < s.size() && is_digit(s[pos])) ++pos;
      if (pos == start) return false;
    }
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  if (pos == s.size()) return true;
  if (s[pos] == 'Z') {
    t.has_offset = true;
    return pos + 1 == s.size();
  }
  if (s[pos] != '+' && s[pos] != '-') return false;
  const int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int oh = 0, om = 0, os = 0;
  if (!digits(s, pos, 2, oh)) return false;
  if (pos < s.size()) {
    bool colon = s[pos] == ':';
    if (colon) ++pos;
    if (!digits(s, pos, 2, om)) return false;
    if (colon && pos < s.size()) {
      if (s[pos++] != ':' || !digits(s, pos, 2, os)) return false;
    }
  }
  if (pos != s.size() || oh > 23 || om > 59 || os > 59) return false;
  t.has_offset = true;
  t.offset_seconds = sign * (oh * 3600L + om * 60L + os);
  return true;
}

std::string format_time(int year, int month, int day, int hour, int minute) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d %s %04d, %02d:%02d", day, kMonths[month - 1], year, hour,
                minute);
  return buf;
}

}  // namespace

std::optional<std::string> nice_time(const std::optional<std::string>& iso) {
  if (!iso || iso->empty() || *iso == "?") return std::nullopt;
  const std::string& text = *iso;
  Stamp t;
  if (!parse_iso(text, t)) return text;
  if (!t.has_offset)  // already local time
    return format_time(t.year, t.month, t.day, t.hour, t.minute);
  std::tm utc{};
  utc.tm_year = t.year - 1900;
  utc.tm_mon = t.month - 1;
  utc.tm_mday = t.day;
  utc.tm_hour = t.hour;
  utc.tm_min = t.minute;
  utc.tm_sec = t.second;
  const time_t when = timegm(&utc) - t.offset_seconds;
  std::tm local{};
  if (!localtime_r(&when, &local)) return text;
  const int year = local.tm_year + 1900;
  if (year < 1 || year > 9999) return text;
  return format_time(year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

// ---------------------------------------------------------------------------------------------
// Base64 and data URLs

namespace {

// Encodes into `out` from position `at`, which must have room for the whole encoding.
void encode_into(std::string_view bytes, std::string& out, size_t at) {
  // EVP_EncodeBlock takes an int length and writes a terminating NUL; feed it whole groups of
  // three bytes at a time so only the last block carries padding.
  constexpr size_t kChunk = 3 * (1u << 20);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + at;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    const size_t n = left < kChunk ? left : kChunk;
    const int written = EVP_EncodeBlock(dst, src, static_cast<int>(n));
    dst += written;
    src += n;
    left -= n;
  }
}

size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }

}  // namespace

std::string base64(std::string_view bytes) {
  // One byte of slack for the NUL that EVP_EncodeBlock writes after the last block.
  std::string out(encoded_size(bytes.size()) + 1, '\0');
  encode_into(bytes, out, 0);
  out.pop_back();
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  if (clean.size() % 4) return std::nullopt;
  std::string out(clean.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  size_t pad = clean.size() >= 2 && clean[clean.size() - 1] == '=' ? (clean[clean.size() - 2] == '=' ? 2 : 1) : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string data_url(std::string_view bytes, std::string_view mime) {
  std::string head = "data:";
  head.append(mime);
  head.append(";base64,");
  std::string out(head.size() + encoded_size(bytes.size()) + 1, '\0');
  out.replace(0, head.size(), head);
  encode_into(bytes, out, head.size());
  out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Colours

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits for a whole number; a number outside 0..255 is written as it is (with
// more digits, or a minus sign), since no clamping is done here.
std::string two_hex(long long v) {
  char buf[32];
  if (v < 0)
    std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-v));
  else
    std::snprintf(buf, sizeof buf, "%02llx", static_cast<unsigned long long>(v));
  return buf;
}

long long to_byte(double fraction) {
  double v = std::nearbyint(fraction * 255.0);  // default rounding: halves to even
  if (!std::isfinite(v)) return 0;
  if (v > 1e15) v = 1e15;
  if (v < -1e15) v = -1e15;
  return static_cast<long long>(v);
}

}  // namespace

Rgb hex_rgb(const std::optional<std::string>& text, Rgb fallback) {
  if (!text || text->empty()) return fallback;
  std::string_view h = *text;
  while (!h.empty() && h.front() == '#') h.remove_prefix(1);
  std::string digits6;
  if (h.size() == 3) {
    for (char c : h) digits6.append(2, c);
  } else if (h.size() >= 6) {
    digits6 = std::string(h.substr(0, 6));
  } else {
    return fallback;
  }
  Rgb out{};
  for (int i = 0; i < 3; ++i) {
    int hi = hex_value(digits6[2 * i]);
    int lo = hex_value(digits6[2 * i + 1]);
    if (hi < 0 || lo < 0) return fallback;
    out[i] = (hi * 16 + lo) / 255.0;
  }
  return out;
}

std::string rgb_hex(int packed) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%06x", static_cast<unsigned>(packed) & 0xffffffu);
  return buf;
}

std::string rgb_hex(const std::vector<double>& fractions) {
  if (fractions.empty()) return "#000000";
  // A grey (one component) stands for itself three times; a missing third part counts as 0.
  double r = fractions[0];
  double g = fractions.size() >= 2 ? fractions[1] : r;
  double b = fractions.size() >= 3 ? fractions[2] : (fractions.size() == 1 ? r : 0.0);
  return "#" + two_hex(to_byte(r)) + two_hex(to_byte(g)) + two_hex(to_byte(b));
}

// ---------------------------------------------------------------------------------------------
// File stems

std::string file_stem(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) continue;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        continue;
      default:
        kept.push_back(c);
    }
  }
  const size_t start = kept.find_first_not_of(" .");
  if (start == std::string::npos) return "App";
  const size_t end = kept.find_last_not_of(" .");
  return kept.substr(start, end - start + 1);
}

std::string exe_stem() { return file_stem(brand().name); }

// ---------------------------------------------------------------------------------------------
// The log's clock

std::string log_time() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const time_t secs = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return buf;
}

void prefer_huge_pages(char* data, size_t size) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (size < 2 * kHuge) return;
  const auto start = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Read straight into a string of the file's size: a stream grown as it goes copied a 25 MB
  // document four times over.
  struct stat st {};
  size_t expected = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  std::string out;
  out.reserve(expected);
  prefer_huge_pages(out.data(), expected);
  out.resize(expected);
  size_t have = 0;
  char more[65536];
  for (;;) {
    // Past the expected size (a file that grew meanwhile, or no plain file) in pieces.
    const bool inside = have < out.size();
    ssize_t n = inside ? ::read(fd, out.data() + have, out.size() - have) : ::read(fd, more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (!inside) out.append(more, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    int extra = b0 < 0x80 ? 0 : (b0 >> 5) == 0x6 ? 1 : (b0 >> 4) == 0xe ? 2 : (b0 >> 3) == 0x1e ? 3 : -1;
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < s.size();
    if (ok && extra > 0) {
      char32_t cp = b0 & (0x3f >> extra);
      for (int k = 1; ok && k <= extra; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        ok = (b & 0xc0) == 0x80;
        cp = (cp << 6) | (b & 0x3f);
      }
      const char32_t least[] = {0, 0x80, 0x800, 0x10000};
      ok = ok && cp >= least[extra] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(s.substr(i, extra + 1));
      i += extra + 1;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string random_hex(size_t digits) {
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::lock_guard hold(lock);
  std::string id;
  uint64_t bits = 0;
  for (size_t i = 0; i < digits; ++i, bits >>= 4) {
    if (i % 16 == 0) bits = random();
    id += hex[bits & 15];
  }
  return id;
}

}  // namespace vm
