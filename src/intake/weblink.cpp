/*
 * Turns pasted text into a PDF saved in a folder or a webpage's address and title. fetch
 * normalises the text and gives each address to try to open_address, which checks the host of
 * every hop before it sends the request. The answer runs through a Body: judge_head sees the
 * headers, take gathers the bytes, decide settles the kind from the first of them, and finish
 * places the file or reads the title. Errors inside those callbacks are stored and rethrown once
 * the request returns. A PDF grows under a partial name carrying the process id, which is how
 * leftovers are recognised later.
 */
#include "intake/weblink.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <memory>

#include "base/errors.h"
#include "base/text.h"
#include "frame/brand.h"
#include "frame/helpers.h"
#include "frame/paths.h"
#include "net/addresses.h"
#include "net/http.h"

namespace vm::intake::weblink {

namespace {

// Frees the handle on each way out, so the functions below can return or throw in mid-parse.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// A part that is absent and a part that can't be read both come back as "". curl allocates the
// text, so it is copied and then given back with curl_free.
std::string part_of(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return "";
  std::string out = v;
  curl_free(v);
  return out;
}

// Null when the handle can't be made or curl refuses the address; with no flags set it also
// refuses schemes it doesn't support. Callers test for null before use.
Url parse(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// curl gives an IPv6 host in its brackets, while inet_pton wants it bare: "[::1]" becomes "::1".
std::string unbracket(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// Only the yes or no counts; the buffer has the 16 bytes an IPv6 address needs.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  std::string h = unbracket(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Only `text` is lowered, so `head` has to be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != head[i]) return false;
  return true;
}

constexpr const char* kNotAnAddress = "That doesn't look like a web address - check it and try again.";

// The sentence for a download over the limit, announced or counted.
std::string too_big(uint64_t announced, uint64_t limit) {
  // Whole mebibytes, rounded down: 5767168 bytes (5.5 x 1048576) reads as 5. An `announced` of 0
  // means that no size is known.
  std::string mib = std::to_string(limit / 1048576);
  if (announced)
    return "That PDF is too big to download here (" + std::to_string(announced / 1048576) + " MB; the limit is " +
           mib + " MB).";
  return "That PDF is too big to download here (the limit is " + mib + " MB).";
}

// Expects the type in lower case and without parameters, as Body::type gives it.
std::string what_it_is(const std::string& type) {
  if (type == "image/jpeg") return "a photo";
  if (type == "image/png") return "a picture";
  if (type == "application/zip") return "a zip file";
  if (type == "application/msword" ||
      type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document")
    return "a Word file";
  return "a file";
}

bool looks_like_html(std::string_view first) {
  size_t i = 0;
  while (i < first.size() && std::isspace(static_cast<unsigned char>(first[i]))) ++i;
  first.remove_prefix(i);
  return starts_with_ci(first, "<!doctype html") || starts_with_ci(first, "<html");
}

// The length comes from `n` and not from a terminator, so a decoded %00 doesn't cut the text
// short. Text that curl can't decode comes back as it was.
std::string percent_decode(const std::string& s) {
  int n = 0;
  char* d = curl_easy_unescape(nullptr, s.c_str(), static_cast<int>(s.size()), &n);
  if (!d) return s;
  std::string out(d, static_cast<size_t>(n));
  curl_free(d);
  return out;
}

// Text in the named character set as UTF-8; "" when it can't be read so (an unknown set, or
// bytes the set doesn't have).
std::string in_utf8(const std::string& bytes, const std::string& charset) {
  // Bytes said to be UTF-8, or with no character set named, pass through unchecked;
  // disposition_name runs its result through valid_utf8 for that reason.
  const std::string set = lower(charset);
  if (set.empty() || set == "utf-8" || set == "utf8") return bytes;
  gsize written = 0;
  GError* error = nullptr;
  gchar* out = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", set.c_str(), nullptr, &written, &error);
  if (!out) {
    if (error) g_error_free(error);
    return "";
  }
  std::string text(out, written);
  g_free(out);
  return text;
}

// The file name a Content-Disposition header gives: filename* (RFC 5987) before filename.
std::string disposition_name(const std::string& header) {
  std::string star, plain;
  size_t i = 0;
  while (i < header.size()) {
    size_t semi = header.find(';', i);
    std::string part = trim(header.substr(i, semi == std::string::npos ? std::string::npos : semi - i));
    i = semi == std::string::npos ? header.size() : semi + 1;
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lower(trim(part.substr(0, eq)));
    std::string value = trim(part.substr(eq + 1));
    if (key == "filename*") {
      // charset'language'percent-encoded: the bytes are in the charset named
      size_t q1 = value.find('\''), q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      // In filename*=UTF-8''na%C3%AFve.pdf the quotes stand at 5 and 6 of the value: what precedes
      // the first is the character set, what follows the second is decoded to "naïve.pdf". Without
      // two quotes `star` stays empty.
      if (q2 != std::string::npos) star = in_utf8(percent_decode(value.substr(q2 + 1)), trim(value.substr(0, q1)));
    } else if (key == "filename") {
      if (value.size() >= 2 && value.front() == '"') {
        std::string unq;
        for (size_t k = 1; k < value.size() && value[k] != '"'; ++k) {
          // A backslash makes the next character literal, so an escaped quote becomes part of the
          // name and doesn't end it.
          if (value[k] == '\\' && k + 1 < value.size()) ++k;
          unq += value[k];
        }
        value = unq;
      }
      plain = value;
    }
  }
  // The order in the header doesn't matter: filename* wins wherever it stands, and the plain name
  // steps in when filename* was missing or unreadable.
  return valid_utf8(!star.empty() ? star : plain);
}

// Text decoded from HTML: numeric and the common named character references.
std::string decode_references(const std::string& s) {
  static const std::pair<const char*, const char*> named[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"},
      {"ndash", "\u2013"}, {"mdash", "\u2014"}, {"hellip", "\u2026"}, {"copy", "\u00a9"}, {"reg", "\u00ae"},
      {"rsquo", "\u2019"}, {"lsquo", "\u2018"}, {"rdquo", "\u201d"}, {"ldquo", "\u201c"}, {"middot", "\u00b7"},
      {"eacute", "\u00e9"}, {"uuml", "\u00fc"}, {"ouml", "\u00f6"}, {"auml", "\u00e4"}, {"szlig", "\u00df"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      size_t semi = s.find(';', i);
      // At most 9 characters may stand between "&" and ";". That keeps a stray "&" from pairing
      // with a distant semicolon, and holds a number to 8 decimal or 7 hex digits, which fits a
      // long.
      if (semi != std::string::npos && semi - i <= 10) {
        std::string ref = s.substr(i + 1, semi - i - 1);
        if (ref.size() > 1 && ref[0] == '#') {
          bool hex = ref[1] == 'x' || ref[1] == 'X';
          std::string digits = ref.substr(hex ? 2 : 1);
          // Checked first because strtol would accept a sign, leading spaces or a number followed
          // by other characters.
          bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) {
            return hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
          });
          if (ok) {
            long v = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
            out += utf8(valid_code_point(v));
            i = semi + 1;
            continue;
          }
        } else {
          // Names match in their exact case. Decoded text isn't read again: "&amp;lt;" gives
          // "&lt;" and not "<", because `i` moves past the reference just replaced.
          bool found = false;
          for (const auto& [name, text] : named)
            if (ref == name) {
              out += text;
              found = true;
              break;
            }
          if (found) {
            i = semi + 1;
            continue;
          }
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// Atomic, so that set_whole_timeout can change it while another thread's open_address reads it.
std::atomic<double> g_whole_timeout{WHOLE_TIMEOUT};

// A download's partial file: "<target>.<process id>.part", so that one left by a killed run of
// this program can be told from another program's (a browser's "<target>.part").
fs::path partial_of(const fs::path& target) { return target.string() + "." + std::to_string(::getpid()) + ".part"; }

// The process whose partial file this is, or 0 when the name is not one of ours.
pid_t partial_owner(const std::string& name) {
  // "report.pdf.4321.part" gives 4321, the digits between the last two dots. A browser's
  // "report.pdf.part" has "pdf" in that place and gives 0.
  const std::string end = ".part";
  if (name.size() <= end.size() || name.compare(name.size() - end.size(), end.size(), end) != 0) return 0;
  const size_t digits_end = name.size() - end.size();
  size_t dot = name.rfind('.', digits_end - 1);
  // At most nine digits, so the largest value, 999999999, fits a 32-bit pid_t and std::stol can't
  // overflow.
  if (dot == std::string::npos || dot + 1 == digits_end || digits_end - dot - 1 > 9) return 0;
  for (size_t i = dot + 1; i < digits_end; ++i)
    if (name[i] < '0' || name[i] > '9') return 0;
  return static_cast<pid_t>(std::stol(name.substr(dot + 1, digits_end - dot - 1)));
}

// Partial files our killed runs left in the folder go; those of runs still going stay.
void clear_stale_partials(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = partial_owner(it->path().filename().string());
    // A pid of 0 must not reach kill below, where it would mean our whole process group. Our own
    // pid is skipped because its files may belong to downloads still running.
    if (pid <= 0 || pid == ::getpid()) continue;
    struct stat st;
    // lstat judges a link itself and not what it points to. Only regular files of our own user go
    // on to be removed.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    // Signal 0 delivers nothing and just asks whether the process exists. Only ESRCH says it is
    // gone; EPERM means that it runs under another user, so the file stays. A pid since reused by
    // another program keeps the file too.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

// A download's partial file, made exclusively (never through a link) and removed again unless
// it was put in place.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // errno is saved at once, before another call can change it; open_target uses it to tell a
    // name already taken (EEXIST) from a folder it can't write to.
    error_ = fd_ < 0 ? errno : 0;
    made_ = fd_ >= 0;
  }
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    // `made_` keeps this from deleting a file that someone else had under the name when our open
    // failed, and `placed_` marks one already moved to its final name.
    if (made_ && !placed_) ::unlink(path_.c_str());
  }
  // Two copies would close the same descriptor and delete the same file.
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  bool made() const { return made_; }
  int error() const { return error_; }
  void write(std::string_view bytes) {
    // write may take fewer bytes than it was given, so the rest is offered again; a call
    // interrupted by a signal is simply repeated.
    while (!bytes.empty()) {
      ssize_t k = ::write(fd_, bytes.data(), bytes.size());
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) throw std::runtime_error("cannot write " + path_.string());
      bytes.remove_prefix(static_cast<size_t>(k));
    }
  }
  // Flushed to the disk and moved to `name` only while nothing stands there: false when
  // something does (and the file stays ready for another name).
  bool put_in_new_place(const fs::path& name) {
    if (fd_ >= 0) {
      // EINVAL means that this kind of file can't be synced, which isn't a failed write.
      if (::fsync(fd_) != 0 && errno != EINVAL) throw std::runtime_error("cannot write " + path_.string());
      int fd = fd_;
      // Cleared before close, so the destructor can't close the number a second time. A later call
      // with another name finds -1, skips this block and goes straight to the move.
      fd_ = -1;
      if (::close(fd) != 0) throw std::runtime_error("cannot write " + path_.string());
    }
    // The kernel checks and moves in one step. With a separate check, a file created between the
    // two would be overwritten.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return false;
      throw std::runtime_error("cannot move the download into " + name.string());
    }
    placed_ = true;
    return true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  int error_ = 0;
  bool made_ = false;
  bool placed_ = false;
};

// A name another download is being written to: a browser's partial file, or one of ours.
bool partial_in_way(const fs::path& target) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link counts as taken, and so does a name
  // whose state can't be read.
  if (fs::symlink_status(fs::path(target.string() + ".part"), ec).type() != fs::file_type::not_found) return true;
  // The dot belongs to the match: for "report.pdf" it finds "report.pdf.4321.part", whichever
  // process that number names.
  const std::string stem = target.filename().string() + ".";
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0 && partial_owner(name) > 0) return true;
  }
  return false;
}

// The first free name, numbered as `unique` numbers them, where a name another download is
// being written to counts as taken.
fs::path free_name(const fs::path& wanted) {
  const std::string name = wanted.filename().string();
  const size_t dot = name.rfind('.');
  // A dot at the very start isn't taken as the start of an extension, so ".pdf" is all stem.
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name, ext = has_ext ? name.substr(dot) : "";
  // "report.pdf" is tried as it is, then "report (2).pdf", and so on up to "report (9999).pdf".
  for (int n = 1; n < 10000; ++n) {
    const fs::path at = n == 1 ? wanted : wanted.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
    std::error_code ec;
    if (fs::symlink_status(at, ec).type() == fs::file_type::not_found && !partial_in_way(at)) return at;
  }
  throw std::runtime_error("no free name in " + wanted.parent_path().string());
}

// The answer's body, as the first bytes decide: a PDF streamed to a partial file beside its
// target, a webpage's first bytes kept for its title, anything else refused.
struct Body {
  fs::path folder;
  uint64_t limit = MAX_BYTES;
  std::string url;
  net::HttpResponse head;
  bool have_head = false;
  std::string first;  // the first bytes (for a webpage, up to FIRST_BYTES + PEEK)
  // Leaves Undecided once, in decide, and isn't changed after that. `part` and `target` are set
  // only for Pdf.
  enum Kind { Undecided, Pdf, Page, Other } kind = Undecided;
  std::unique_ptr<PartialFile> part;
  fs::path target;
  uint64_t written = 0;
  // What went wrong inside a callback, kept here so that open_address can rethrow it after
  // http_send has returned.
  std::exception_ptr failure;

  std::string header(const std::string& name) const {
    auto it = head.headers.find(name);
    return it == head.headers.end() ? "" : it->second;
  }
  std::string type() const {
    std::string t = lower(trim(header("content-type")));
    if (auto semi = t.find(';'); semi != std::string::npos) t = trim(t.substr(0, semi));
    return t;
  }
  uint64_t announced() const {
    std::string v = trim(header("content-length"));
    // 0 stands for no usable length: absent, not all digits, or over 19 digits. The largest
    // 19-digit number is below 2^64, so stoull can't overflow.
    if (v.empty() || !std::all_of(v.begin(), v.end(), ::isdigit) || v.size() > 19) return 0;
    return std::stoull(v);
  }

  void decide() {
    std::string_view look(first.data(), std::min(first.size(), FIRST_BYTES));
    std::string t = type();
    // The marker may stand anywhere in the first FIRST_BYTES, not just at the start. It is tested
    // before the content type, so a PDF sent as text/html is still saved as a PDF.
    if (look.find("%PDF") != std::string_view::npos) {
      kind = Pdf;
      // Needed although judge_head compares the same numbers: that one lets any length pass for an
      // answer labelled as HTML, and such an answer can turn out to be a PDF.
      if (announced() > limit) throw UserError(too_big(announced(), limit));
      open_target();
      // The bytes gathered while undecided are the start of the file, so they go in before take
      // passes on the rest.
      part->write(first);
      written = first.size();
      first.clear();
    } else if (t == "text/html" || t == "application/xhtml+xml" || looks_like_html(look)) {
      kind = Page;
    } else {
      kind = Other;
      throw UserError("That link is " + what_it_is(t) +
                      ", not a PDF or a webpage. Download it, then open it with Choose a file.");
    }
  }

  // The name stays free until the download is whole: only its partial file is made now.
  void open_target() {
    std::error_code ec;
    // A failure here isn't reported at once; it shows below, when the partial file can't be made.
    fs::create_directories(folder, ec);
    clear_stale_partials(folder);
    const std::string name = pdf_name(header("content-disposition"), url);
    // Another download can take the partial name between free_name and the exclusive open. The
    // next round then sees that file through partial_in_way and picks another name.
    for (int tries = 0; tries < 100; ++tries) {
      const fs::path t = free_name(folder / name);
      auto p = std::make_unique<PartialFile>(partial_of(t));
      if (!p->made()) {
        if (p->error() == EEXIST) continue;  // another download of ours took it meanwhile
        throw AccessDenied("cannot write " + t.string());
      }
      target = t;
      part = std::move(p);
      return;
    }
    throw std::runtime_error("no free name in " + folder.string());
  }

  // On the headers alone, before any of the body: a file announced past the limit is refused at
  // once (a webpage is only peeked at, so its length does not matter). Answers false to stop.
  bool judge_head() {
    const std::string t = type();
    if (announced() > limit && t != "text/html" && t != "application/xhtml+xml") {
      failure = std::make_exception_ptr(UserError(too_big(announced(), limit)));
      return false;
    }
    return true;
  }

  // Answers false to stop reading.
  bool take(std::string_view bytes) {
    try {
      if (kind == Undecided) {
        first.append(bytes);
        // An answer shorter than FIRST_BYTES gets no further than this; finish decides on it once
        // the body has ended.
        if (first.size() < FIRST_BYTES) return true;
        decide();
        // A PDF is read to its end, a webpage just until `first` holds enough to look for a title.
        return kind == Pdf || first.size() < FIRST_BYTES + PEEK;
      }
      if (kind == Pdf) {
        part->write(bytes);
        written += bytes.size();
        return true;
      }
      // The inner min keeps the unsigned subtraction from wrapping: the first piece is appended
      // whole, so `first` may already be longer than the cap, and then nothing is added.
      first.append(bytes.substr(0, FIRST_BYTES + PEEK - std::min(first.size(), FIRST_BYTES + PEEK)));
      return first.size() < FIRST_BYTES + PEEK;
    } catch (...) {
      // Kept and not let through the HTTP layer; answering false ends the transfer, and
      // open_address throws it on.
      failure = std::current_exception();
      return false;
    }
  }

  json finish() {
    // Reached undecided by a short or empty body. An empty one labelled text/html becomes a
    // webpage titled with its host; an empty one of another type is refused.
    if (kind == Undecided) decide();
    if (kind == Page) {
      std::string title = page_title(first);
      if (title.empty()) title = host_of(url);
      if (title.empty()) title = "Webpage";
      return {{"kind", "webpage"}, {"url", url}, {"title", title}};
    }
    // Should another file have taken the name meanwhile, the next free name: never over it.
    fs::path to = target;
    for (int tries = 0; !part->put_in_new_place(to); ++tries) {
      if (tries > 100) throw std::runtime_error("cannot move the download into " + to.string());
      to = free_name(to);
    }
    return {{"kind", "pdf"}, {"path", to.string()}, {"url", url}, {"bytes", written}};
  }
};

// A failure status of the answer, before anything of its body was taken.
struct HttpFailure {
  long status;
};

std::string user_agent() { return brand().name + "/" + brand().version + " (+PDF reader)"; }

// One try: the address and its redirects, each checked and pinned.
json open_address(const std::string& start, const fs::path& folder, bool allow_private, uint64_t limit) {
  std::string current = start;
  // The limit is tested when a redirect arrives, so MAX_REDIRECTS of them are followed and the
  // next one fails.
  for (int hop = 0;; ++hop) {
    Url u = parse(current);
    if (!u) throw UserError(kCouldntOpen);
    std::string scheme = lower(part_of(u.get(), CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") throw UserError(kCouldntOpen);
    // Read back from the parser, so that the host check and the request below work on the same
    // spelling of the address.
    current = part_of(u.get(), CURLUPART_URL);
    // Stands inside the loop so that a redirect's target is checked like the first address.
    // Otherwise a public site could send us on to a private one.
    std::vector<std::string> addresses = checked_addresses(host_of(current), allow_private);

    // New for each hop, so nothing of a redirect's own answer gets into the file or title of the
    // next.
    Body body;
    body.folder = folder;
    body.limit = limit;
    body.url = current;
    net::HttpRequest r;
    r.url = current;
    r.headers = {{"User-Agent", user_agent()}, {"Accept", "application/pdf,text/html;q=0.9,*/*;q=0.5"}};
    r.timeout = TIMEOUT;
    r.whole_timeout = g_whole_timeout;
    r.decompress = true;
    r.addresses = addresses;
    // Holds for a body that announces no length or a wrong one; judge_head can act only on what
    // the headers say.
    r.max_bytes = limit;
    net::HttpResponse a = net::http_send(
        r, [&](std::string_view bytes) { return body.take(bytes); },
        [&](const net::HttpResponse& h) {
          body.head = h;
          body.have_head = true;
          return body.judge_head();
        });
    // Comes before the status tests because a callback that stopped the transfer has the more
    // exact reason, such as a file too big or of the wrong kind.
    if (body.failure) std::rethrow_exception(body.failure);
    if (a.too_big) throw UserError(too_big(0, limit));
    if (a.status >= 300 && a.status < 400 && a.headers.count("location")) {
      if (hop >= MAX_REDIRECTS) throw UserError(kCouldntOpen);
      // The new address is read against the one that sent it (a relative Location).
      if (curl_url_set(u.get(), CURLUPART_URL, a.headers.at("location").c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw UserError(kCouldntOpen);
      current = part_of(u.get(), CURLUPART_URL);
      continue;
    }
    // A 3xx answer without a Location ends up here too.
    if (a.status < 200 || a.status >= 300) throw HttpFailure{a.status};
    // finish reads the type and the file name from body.head, which is still empty if the header
    // callback didn't run.
    if (!body.have_head) body.head = a;
    json out = body.finish();
    body.part.reset();
    return out;
  }
}

}  // namespace

fs::path partial_for(const fs::path& target) { return partial_of(target); }
fs::path free_name_for(const fs::path& wanted) { return free_name(wanted); }
void clear_killed_partials(const fs::path& folder) { clear_stale_partials(folder); }

// Counts from the next request; one already sent took its copy of the old value.
void set_whole_timeout(double seconds) { g_whole_timeout = seconds; }

// Two limits apply, first `letters` characters and then NAME_BYTES bytes, as letters outside ASCII
// take several bytes each.
std::string cut_name(const std::string& name, size_t letters) {
  std::string out = first_chars(name, letters);
  if (out.size() <= NAME_BYTES) return out;
  // out[end] is the first byte to go. If the cut falls inside "é" (C3 A9), that byte is A9, so
  // `end` steps back to C3 and the whole letter is left out.
  size_t end = NAME_BYTES;
  // Back over the continuation bytes of a letter the cut would split, to its first byte.
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  return out.substr(0, end);
}

std::string normalise(const std::string& text) {
  std::string t = trim(text);
  auto edge = [](char c) { return c == '<' || c == '>' || c == '"' || c == '\''; };
  while (!t.empty() && edge(t.front())) t.erase(0, 1);
  while (!t.empty() && edge(t.back())) t.pop_back();
  t = trim(t);
  if (t.empty()) throw UserError("Paste a web address first.");

  static const Regex scheme(U"^[A-Za-z][A-Za-z0-9+.\\-]*:");
  static const Regex host_port(U"^[A-Za-z0-9.\\-]+:[0-9]+(?:[/?#]|$)");
  bool web = starts_with_ci(t, "http://") || starts_with_ci(t, "https://");
  std::u32string t32 = utf32(t);
  if (!web && scheme.found(t32)) {
    if (!host_port.found(t32)) throw UserError("Only web addresses (starting https://) can be opened this way.");
  }
  if (!web) t = "https://" + t;

  size_t colon = t.find("://");
  std::string scheme_part = lower(t.substr(0, colon));
  std::string rest = t.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  // Ordinary words such as "hello world" are caught here by the space in the host part.
  if (authority.empty() || authority.find_first_of(" \t") != std::string::npos) throw UserError(kNotAnAddress);
  std::string path = tail.substr(0, tail.find_first_of("?#"));
  std::string query;
  // A "?" after the "#" belongs to the fragment: "/a#b?c" has no query.
  if (size_t q = tail.find('?'); q != std::string::npos && (tail.find('#') == std::string::npos || q < tail.find('#')))
    query = tail.substr(q, tail.find('#', q) == std::string::npos ? std::string::npos : tail.find('#', q) - q);
  std::string out = scheme_part + "://" + authority + (path.empty() ? "/" : path) + query;

  std::string host = host_of(out);
  if (host.empty()) throw UserError(kNotAnAddress);
  // Trailing dots go from this copy alone, so "intranet." counts as a name without a dot and is
  // refused. Only localhost and literal addresses may do without one.
  std::string h = lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.find('.') == std::string::npos && h != "localhost" && !is_ip_literal(host)) throw UserError(kNotAnAddress);
  return out;
}

// The host comes back decoded and without IPv6 brackets, the form the address checks are given. ""
// when the address can't be parsed.
std::string host_of(const std::string& url) {
  Url u = parse(url);
  if (!u) return "";
  return unbracket(part_of(u.get(), CURLUPART_HOST, CURLU_URLDECODE));
}

bool is_private(const std::string& host) {
  if (net::is_local_name(host)) return true;
  try {
    return net::check_host(host).local;
  } catch (const net::LookupFailed&) {
    // A failed look-up means just that nothing private was found. checked_addresses, which fetch
    // relies on, refuses such a host instead.
    return false;
  }
}

std::vector<std::string> checked_addresses(const std::string& host, bool allow_private) {
  // Local names are turned away before any look-up is made.
  if (!allow_private && net::is_local_name(host)) throw PrivateAddress(host);
  net::CheckedHost c;
  try {
    c = net::check_host(host);
  } catch (const net::LookupFailed&) {
    // Counting it as public would let curl's own look-up answer differently.
    throw UserError(kCantBeFound);
  }
  if (c.local && !allow_private) throw PrivateAddress(host);
  return c.addresses;
}

// A plain http address is tried over https first, then as given. A lost connection, a broken
// transfer or a status of 500 and above moves on to the second try; other failures, such as a 404
// or a private address, end it at once.
json fetch(const std::string& text, const std::optional<fs::path>& dest_dir, bool allow_private, uint64_t max_bytes) {
  std::string url = normalise(text);
  std::vector<std::string> tries;
  if (starts_with_ci(url, "http://")) tries.push_back("https://" + url.substr(7));
  tries.push_back(url);
  fs::path folder = dest_dir ? *dest_dir : downloads_dir();
  std::string last = kCouldntOpen;
  for (size_t i = 0; i < tries.size(); ++i) {
    bool final_try = i + 1 == tries.size();
    try {
      return open_address(tries[i], folder, allow_private, max_bytes);
    } catch (const HttpFailure& f) {
      if (!final_try && f.status >= 500) continue;
      throw UserError(http_sentence(f.status));
    } catch (const net::ConnectionFailed& e) {
      last = e.timed_out() ? "The website didn't answer in time - try again later." : kCouldntOpen;
    } catch (const net::StreamBroken& e) {
      last = e.timed_out() ? "The website didn't answer in time - try again later." : kCouldntOpen;
    }
  }
  throw UserError(last);
}

// The title's text, or "" when no closed title element lies within the bytes given. References are
// decoded before squash, so that spaces written as references reach it as spaces, and before the
// cut to 120 characters, so that none is cut in half.
std::string page_title(std::string_view html) {
  static const Regex title(U"<title(?:\\s[^>]*)?>([\\s\\S]*?)</title\\s*>", true);
  std::u32string text = utf32(std::string(html));
  auto [a, b] = title.group(text, 1);
  if (a == std::u32string::npos) return "";
  std::string inner = utf8(text.substr(a, b - a));
  return first_chars(squash(decode_references(inner)), 120);
}

fs::path downloads_dir() {
  std::error_code ec;
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    fs::path p = d;
    // A desktop can switch a special folder off by pointing it at the home folder, so that answer
    // counts as unset and the usual names are tried next. GLib owns `d`, so it isn't freed.
    if (p != home_dir() && fs::is_directory(p, ec)) return p;
  }
  for (const char* name : {"Downloads", "Documents"})
    if (fs::is_directory(home_dir() / name, ec)) return home_dir() / name;
  return home_dir();
}

std::string pdf_name(const std::string& disposition, const std::string& final_url) {
  std::string name = disposition_name(disposition);
  Url u = parse(final_url);
  if (name.empty() && u) {
    std::string path = part_of(u.get(), CURLUPART_PATH);
    name = percent_decode(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
  }
  name = clean_name(valid_utf8(name));
  if (name.empty()) name = clean_name(host_of(final_url));
  if (name.empty()) name = "Download";
  std::string l = lower(name);
  auto ends = [&](const std::string& e) { return l.size() >= e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0; };
  std::string stem = name, ending = ".pdf";
  if (ends(".pdf")) {
    stem = name.substr(0, name.size() - 4);
    // The ending keeps its own spelling, so "REPORT.PDF" isn't changed to "REPORT.pdf".
    ending = name.substr(name.size() - 4);
  } else {
    for (const char* e : {".php", ".aspx", ".asp", ".jsp", ".cgi", ".html", ".htm"})
      if (ends(e)) {
        stem = name.substr(0, name.size() - std::string(e).size());
        break;
      }
  }
  // The stem is cut before the ending is added, so a long name can't lose its ".pdf".
  return cut_name(stem, 150) + ending;
}

// A run of forbidden characters becomes one space: "a<>b" gives "a b". Slashes go, and so do dots
// and spaces at both ends, so ".." comes out empty and a name can't lead out of its folder. Bytes
// from 0x80 up pass, which keeps UTF-8 letters whole.
std::string clean_name(const std::string& name) {
  std::string out;
  bool gap = false;
  for (unsigned char ch : name) {
    bool bad = ch < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(ch)) != std::string_view::npos;
    if (bad && !gap) out += ' ';
    if (!bad) out += static_cast<char>(ch);
    gap = bad;
  }
  size_t a = out.find_first_not_of(" ."), b = out.find_last_not_of(" .");
  return a == std::string::npos ? "" : out.substr(a, b - a + 1);
}

// Gets any status outside 200 to 299 that wasn't followed as a redirect; those without a sentence
// of their own are named by number.
std::string http_sentence(long status) {
  if (status == 401 || status == 403)
    return "That website won't share the file without signing in - download it in your browser, then open it here.";
  if (status == 404) return "There's nothing at that address (the website says it can't be found).";
  if (status == 429) return "The website is busy - try again in a minute.";
  return "The website couldn't give us that file (it answered " + std::to_string(status) + ").";
}

}  // namespace vm::intake::weblink
