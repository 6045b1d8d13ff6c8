/*
 * Fetches a signed update in the background and swaps it in after the app has quit. Updater::start
 * checks the offer and runs fetch on a thread, which verifies the signature, downloads, unpacks,
 * checks the copy and only then writes ready.json. install_on_exit later starts this same program
 * as a helper, whose install_main waits for the app to end, verifies the record again, moves the
 * copy beside the running one and switches the `current` link. The state and the ready record are
 * shared with the thread under lock_.
 */
#include "frame/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "frame/brand.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/settings.h"
#include "net/http.h"

extern char** environ;

namespace vm::update {

namespace {

// A failure whose text is the reason the person sees.
class NotReady : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each piece of a version text as its digits, without leading zeros ("" counts 0).
std::vector<std::string> pieces(const std::string& text) {
  std::string_view v = trim_view(text);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  std::vector<std::string> out;
  std::string digits;
  auto flush = [&] {
    size_t nz = digits.find_first_not_of('0');
    // Leading zeros go so that compare_number can go by length. "v1.02." gives "1", "2" and "0",
    // the last from the empty piece after the final dot.
    out.push_back(nz == std::string::npos ? "0" : digits.substr(nz));
    digits.clear();
  };
  for (char c : v) {
    if (c == '.')
      flush();
    else if (c >= '0' && c <= '9')
      digits.push_back(c);
  }
  flush();
  return out;
}

// Compares digit strings without converting them, so no length can overflow. Without leading zeros
// the longer number is the larger, so "10" beats "9"; at equal length the order of the text is the
// order of the numbers.
int compare_number(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// When one list is the start of the other, the shorter is lower. The two callers even out trailing
// zeros first, each in its own way.
int compare_tuples(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = compare_number(a[i], b[i])) return c;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Owns one curl URL handle, which is null when curl couldn't make it, so users test h first. get
// copies the part out before freeing curl's text and answers "" for a part the URL doesn't have.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(h, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
};

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Takes the bytes piece by piece. hex_digest finishes the calculation, so it is called once, after
// the last add.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return hex(md, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Accepts lower-case digits only, so callers lower the text first; that form also matches
// hex_digest, which lets digests be compared as plain text.
bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

bool is_under(const fs::path& inner, const fs::path& outer) {
  // The added slash makes the test stop at a folder boundary: "/a/updates-old/x" is not under
  // "/a/updates". The comparison is of names alone and follows no links.
  const std::string a = inner.lexically_normal().string(), b = outer.lexically_normal().string() + "/";
  return a.rfind(b, 0) == 0;
}

// ready.json as it stands, or null when it is missing or no JSON object.
json raw_ready(const fs::path& folder) {
  auto text = read_file(folder / "ready.json");
  if (!text) return nullptr;
  json doc = json::parse(*text, nullptr, false);
  return doc.is_object() ? doc : json(nullptr);
}

fs::path target_in(const UpdaterSetup& s, const std::string& version) {
  return s.folder / (s.stem + "-" + version + ".tar.gz");
}

// The ready record when every field is text, the version may name files, its paths are the
// ones that version names inside the updates folder, and its statement verifies.
json valid_ready(const UpdaterSetup& s) {
  json rec = raw_ready(s.folder);
  if (!rec.is_object()) return nullptr;
  for (const char* key : {"version", "sha256", "kind", "install", "file", "signature", "size"})
    if (!rec.contains(key) || !rec[key].is_string()) return nullptr;
  const std::string version = rec["version"], size = rec["size"];
  if (!version_names_path(version) || rec["kind"] != "linux") return nullptr;
  // Twelve digits at most keep std::stoull below from overflowing, and the digit test keeps it
  // from throwing on other text.
  if (size.empty() || size.size() > 12 || size.find_first_not_of("0123456789") != std::string::npos) return nullptr;
  const fs::path install = rec["install"].get<std::string>(), file = rec["file"].get<std::string>();
  if (install != s.folder / version || file != target_in(s, version) || !is_under(install, s.folder)) return nullptr;
  // The statement is rebuilt from the record's own fields, so a version, hash or size changed
  // since it was written no longer matches the signature.
  if (!signature_ok(statement(s.stem, version, rec["sha256"], std::stoull(size)), rec["signature"], s.keys))
    return nullptr;
  return rec;
}

// lstat looks at the entry itself, so a symbolic link doesn't count even when it points to a
// program.
bool executable_file(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// The unpacked copy must be this app, at the version the statement named, with its program.
void check_copy(const UpdaterSetup& s, const fs::path& copy, const std::string& version) {
  auto text = read_file(copy / "brand.json");
  json brand_doc = text ? json::parse(*text, nullptr, false) : json();
  if (!brand_doc.is_object()) throw NotReady("the update has no brand.json");
  const std::string name = trim(text_of(brand_doc.value("name", json())));
  if (name != s.name) throw NotReady("it's a different app (" + name + ")");
  const std::string said = trim(text_of(brand_doc.value("version", json())));
  // Compared as versions rather than text, so a copy that says "1.2" is accepted for "1.2.0".
  if (compare_versions(said, version) != 0) throw NotReady("it says version " + said + ", not " + version);
  if (!executable_file(copy / s.program)) throw NotReady("the update has no program file");
}

std::string clock_text() {
  const time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// The environment of this process without the helper's own variables, plus `extra`.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    // The extra variables go at the end and getenv finds the first of a name, so a leftover
    // VM_UPDATE_PID would hide the new one.
    if (v.rfind("VM_NO_RELAUNCH=", 0) == 0 || v.rfind("VM_UPDATE_PID=", 0) == 0) continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `program` with `args` in a session of its own; input from nowhere, output to
// `output` (appended; nowhere when empty); descriptor `keep`, when given, becomes 3.
pid_t spawn_detached(const fs::path& program, const std::vector<std::string>& args, const fs::path& output,
                     int keep, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (output.empty())
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the opening of 1, so that errors land in the same place as normal output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // dup2 gives a descriptor that stays open across exec, unlike the close-on-exec one it is made
  // from.
  if (keep >= 0) posix_spawn_file_actions_adddup2(&fa, keep, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child would otherwise inherit this thread's blocked signals and the process's ignored
  // ones. With an empty mask, default handling and a new session it behaves like a freshly started
  // program, and a hangup of the app's terminal doesn't reach it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t child = 0;
  const int rc = posix_spawn(&child, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so rc is what the exception
  // carries.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "starting " + program.string());
  return child;
}

}  // namespace

int compare_check(const std::string& a, const std::string& b) {
  auto x = pieces(a), y = pieces(b);
  while (x.size() < 4) x.push_back("0");
  while (y.size() < 4) y.push_back("0");
  return compare_tuples(x, y);
}

// Drops trailing zeros instead of padding, so versions are equal at any length: "1.2.0" becomes 1,
// 2 and matches "1.2". One piece always stays, so "0.0" equals "0".
int compare_versions(const std::string& a, const std::string& b) {
  auto x = pieces(a), y = pieces(b);
  while (x.size() > 1 && x.back() == "0") x.pop_back();
  while (y.size() > 1 && y.back() == "0") y.pop_back();
  return compare_tuples(x, y);
}

// Accepts one to four numbers of up to nine digits, joined by single dots, after optional white
// space and a leading "v". "1..2", "1." and an empty text fail because each number needs a digit.
// No slash can pass, so the text stays a single folder name when it is joined to a path.
bool version_names_path(const std::string& version) {
  std::string_view v = trim_view(version);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  int numbers = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start || i - start > 9) return false;
    if (++numbers > 4) return false;
    if (i == v.size()) return true;
    if (v[i] != '.') return false;
    ++i;
  }
}

// Requires https, except that plain http is allowed to this machine itself. curl keeps the
// brackets around an IPv6 host, hence the bracketed form in the list.
bool address_ok(const std::string& url) {
  CurlUrl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = lower(u.get(CURLUPART_SCHEME)), host = lower(u.get(CURLUPART_HOST));
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && (host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost");
}

std::string resolve(const std::string& base, const std::string& reference) {
  CurlUrl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  // Setting a second URL on the same handle makes curl resolve it against the first: "c.gz" after
  // a base ending in "/a/b.gz" ends in "/a/c.gz". A failure gives "", which address_ok refuses.
  if (curl_url_set(u.h, CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return {};
  return u.get(CURLUPART_URL);
}

fs::path updates_dir() { return config_dir() / "updates"; }

fs::path running_app() { return program_dir(); }

// Answers whether this copy may replace itself, with the reason when not. The tests run from the
// plainest case on, and the first that fails supplies the reason. Both start and the helper ask,
// so the answer is worked out anew at install time.
std::pair<bool, std::string> can_install(const fs::path& app, const std::vector<std::string>& keys) {
  std::error_code ec;
  const bool build_tree = fs::exists(app / "CMakeCache.txt", ec) || fs::exists(app.parent_path() / "CMakeCache.txt", ec) ||
                          fs::is_symlink(app / "ui", ec) || !fs::is_regular_file(app / "brand.json", ec);
  if (build_tree) return {false, "not a built app (a dev run)"};
  if (app.lexically_normal().string().rfind("/usr/", 0) == 0)
    return {false, "installed by the system's package manager - it updates the app"};
  const fs::path root = app.parent_path();
  const fs::path current = fs::weakly_canonical(root / "current", ec);
  // The layout needed is a folder per version with a link `current` beside them that leads to this
  // one. Both sides are resolved, so it doesn't matter whether the app was started through the
  // link or by its real path.
  if (ec || !fs::is_symlink(root / "current", ec) || current != fs::weakly_canonical(app, ec))
    return {false, "not installed by the installer (the portable copy)"};
  // The parent must be writable because install_main creates the new version's folder and the new
  // link there.
  if (::access(root.c_str(), W_OK) != 0) return {false, "can't write to " + root.string()};
  if (keys.empty()) return {false, "this copy has no key to check updates with"};
  return {true, ""};
}

// These are the exact bytes the signature covers, so any change to the wording, order or line ends
// makes existing signatures fail. For stem "app", version 1.2.0 and size 5 the lines are "app
// update", "linux", "1.2.0", the hash and "5", each ended by a newline.
std::string statement(const std::string& stem, const std::string& version, const std::string& sha256, uint64_t size) {
  return stem + " update\nlinux\n" + version + "\n" + sha256 + "\n" + std::to_string(size) + "\n";
}

// One matching key is enough, so several can be valid side by side. A key that doesn't decode to
// 32 bytes is passed over rather than ending the search, and an empty list verifies nothing.
bool signature_ok(const std::string& text, const std::string& signature, const std::vector<std::string>& keys) {
  auto sig = unbase64(trim(signature));
  if (!sig || sig->size() != 64) return false;
  for (const auto& key : keys) {
    auto raw = unbase64(trim(key));
    if (!raw || raw->size() != 32) continue;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                    raw->size()),
        EVP_PKEY_free);
    if (!pkey) continue;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL takes such a signature only
    // in one call over the whole text.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) continue;
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1)
      return true;
  }
  return false;
}

// Answers "" when the file can't be opened or read, which equals no real digest, so the caller's
// comparison simply fails.
std::string file_sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  Sha256 sha;
  std::string buf(CHUNK, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the stream's fail state, but gcount still
    // tells how many bytes arrived, so they are added before the loop tests the stream.
    sha.add(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return {};
  return sha.hex_digest();
}

// Unpacks a gzipped tar with a single top folder, whose name is dropped, into a folder that is
// emptied first. Whatever goes wrong, `into` is removed before the exception goes on, so a partial
// copy isn't left for a later step to find. `stop` is looked at between entries.
void unpack(const fs::path& archive_file, const fs::path& into, const std::atomic<bool>* stop) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  std::error_code ec;
  fs::remove_all(into, ec);
  try {
    if (archive_read_open_filename(a.get(), archive_file.c_str(), 1 << 16) != ARCHIVE_OK)
      throw NotReady(std::string("the update isn't a readable archive: ") + archive_error_string(a.get()));
    fs::create_directories(into);
    std::string top;
    uint64_t total = 0;
    std::string buf(CHUNK, '\0');
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
      if (stop && *stop) throw NotReady("stopped");
      const char* raw_name = archive_entry_pathname(entry);
      const std::string name = raw_name ? raw_name : "";
      if (name.empty() || name.front() == '/') throw NotReady("the update holds a name outside its folder (" + name + ")");
      std::vector<std::string> parts;
      // Splits the name at slashes, dropping empty parts and ".": "./app//bin/" becomes app, bin.
      // Any ".." ends the unpacking, since it could climb out of `into`.
      for (size_t i = 0; i <= name.size();) {
        size_t slash = name.find('/', i);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(i, slash - i);
        if (part == "..") throw NotReady("the update holds a name outside its folder (" + name + ")");
        if (!part.empty() && part != ".") parts.push_back(part);
        i = slash + 1;
      }
      // With a link in the tree, a later entry's path could lead through it to somewhere outside
      // `into`.
      if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || archive_entry_filetype(entry) == AE_IFLNK)
        throw NotReady("the update holds a link (" + name + ")");
      const auto type = archive_entry_filetype(entry);
      if (type != AE_IFREG && type != AE_IFDIR)
        throw NotReady("the update holds something that is no file or folder (" + name + ")");
      if (parts.empty()) continue;
      if (top.empty()) top = parts.front();
      // The first entry sets the top folder and the rest must share it. A lone name that isn't a
      // folder is refused too, because dropping the top part would leave it no name.
      if (parts.front() != top || (parts.size() == 1 && type != AE_IFDIR))
        throw NotReady("the update has more than one top folder");
      fs::path dest = into;
      // Starts at 1 to leave out the top folder: "app-1.2/bin/x" goes to bin/x inside `into`.
      for (size_t i = 1; i < parts.size(); ++i) dest /= parts[i];
      // Keeps only the read, write and execute bits, so set-user-id and the like are dropped.
      // Folders below also get full owner rights, without which later entries couldn't be created
      // in them.
      const mode_t mode = archive_entry_perm(entry) & 0777;
      if (type == AE_IFDIR) {
        fs::create_directories(dest);
        ::chmod(dest.c_str(), mode | 0700);
        continue;
      }
      const auto size = archive_entry_size(entry);
      // Adds up the declared sizes before anything is written. The check inside the read loop
      // holds each file to its declared size, so the two together bound what reaches the disk.
      total += size > 0 ? static_cast<uint64_t>(size) : 0;
      if (total > MAX_UNPACKED) throw NotReady("the update unpacks to more than 2 GB");
      fs::create_directories(dest.parent_path());
      FreshFile out(dest, mode | 0600);
      la_ssize_t n;
      uint64_t written = 0;
      while ((n = archive_read_data(a.get(), buf.data(), buf.size())) > 0) {
        written += static_cast<uint64_t>(n);
        if (written > static_cast<uint64_t>(size)) throw NotReady("the update unpacks to more than it says");
        out.write(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
      if (n < 0) throw NotReady(std::string("the update isn't a readable archive: ") + archive_error_string(a.get()));
      // Reached only when the entry's data has been read to the end without an error.
      out.put_in_place();
      // chmod isn't subject to the umask, so rights for group and others come out as the archive
      // gives them.
      if ((mode & 077) != 0) ::chmod(dest.c_str(), mode);
    }
    // The loop stops at anything but ARCHIVE_OK, warnings included; only a proper end of the
    // archive counts as success.
    if (r != ARCHIVE_EOF) throw NotReady(std::string("the update isn't a readable archive: ") + archive_error_string(a.get()));
    if (top.empty()) throw NotReady("the update is empty");
  } catch (...) {
    fs::remove_all(into, ec);
    throw;
  }
}

UpdaterSetup default_setup() {
  UpdaterSetup s;
  s.current = brand().version;
  s.app = running_app();
  s.folder = updates_dir();
  s.keys = brand().update_keys;
  s.name = brand().name;
  s.stem = exe_stem();
  std::error_code ec;
  // This link names the binary that is running. Its path starts the helper, and its file name is
  // the program expected inside an unpacked update.
  s.helper = fs::read_symlink("/proc/self/exe", ec);
  s.program = s.helper.filename().string();
  return s;
}

Updater::Updater(UpdaterSetup setup) : setup_(std::move(setup)) {}

// The flag comes first: the download's cancel test and unpack both look at it, so the join needn't
// wait for the whole update. The thread must be joined, as destroying a joinable std::thread ends
// the process.
Updater::~Updater() {
  stopping_ = true;
  join();
}

void Updater::join() {
  if (thread_.joinable()) thread_.join();
}

json Updater::status() const {
  std::lock_guard hold(lock_);
  return state_;
}

json Updater::ready() const {
  std::lock_guard hold(lock_);
  return ready_;
}

std::pair<bool, std::string> Updater::possible() const {
  if (!setup_.app) return {false, "not a built app (a dev run)"};
  return can_install(*setup_.app, setup_.keys);
}

fs::path Updater::target_for(const std::string& version) const { return target_in(setup_, version); }

void Updater::set_state(json state) {
  std::lock_guard hold(lock_);
  state_ = std::move(state);
}

// Checks the offer before taking the lock, then starts at most one fetch at a time. The answer is
// the state right after the call; later progress is read through status.
json Updater::start(const json& info) {
  const std::string version = trim(text_of(info.value("version", json())));
  const std::string address = text_of(info.value("file", json()));
  const std::string sha256 = lower(text_of(info.value("sha256", json())));
  const std::string signature = text_of(info.value("signature", json()));
  const json size = info.value("size", json());
  auto [can, why] = possible();
  if (!can) return {{"state", "unavailable"}, {"why", why}};
  // Accepts only whole positive numbers. A text, a fraction or a negative size leaves bytes at 0,
  // which the test below refuses together with a size over MAX_BYTES.
  const bool whole = size.is_number_unsigned() || (size.is_number_integer() && size.get<int64_t>() > 0);
  const uint64_t bytes = whole ? size.get<uint64_t>() : 0;
  if (version.empty() || !version_names_path(version) || !address_ok(address) || !is_hex64(sha256) || bytes == 0 ||
      bytes > MAX_BYTES)
    return {{"state", "unavailable"}, {"why", "the relay gave no file to install"}};
  if (compare_versions(version, setup_.current) <= 0) return {{"state", "unavailable"}, {"why", "not newer"}};

  std::lock_guard hold(lock_);
  const std::string state = state_.value("state", "");
  // Asking again for a version under way or ready changes nothing, while one that failed may be
  // tried again.
  if (state_.value("version", "") == version && (state == "downloading" || state == "checking" || state == "ready"))
    return state_;
  // A fetch of another version is still running, so the caller gets that one's state and the new
  // offer isn't queued.
  if (running_) return state_;
  if (thread_.joinable()) thread_.join();  // finished: it only has to be collected
  state_ = {{"state", "downloading"}, {"version", version}, {"done", 0}, {"total", bytes}};
  // Set before the thread exists, so that it can't overwrite the false that fetch stores at its
  // end.
  running_ = true;
  thread_ = std::thread([this, version, address, sha256, bytes, signature] {
    pthread_setname_np(pthread_self(), "update");
    fetch(version, address, sha256, bytes, signature);
  });
  return state_;
}

// Clears the updates folder except for the log and what belongs to the version to keep; with no
// version nothing else stays. The record goes first, so it doesn't outlive the copy it points to.
void Updater::tidy(const std::optional<std::string>& keep) {
  std::error_code ec;
  if (!fs::is_directory(setup_.folder, ec)) return;
  const json rec = raw_ready(setup_.folder);
  const std::string named = rec.is_object() ? text_of(rec.value("version", json())) : "";
  if (!keep || named != *keep) fs::remove(setup_.folder / "ready.json", ec);
  for (const auto& entry : fs::directory_iterator(setup_.folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "ready.json" || name == "install.log") continue;
    const bool unfinished = name.ends_with(".part") || name.ends_with(".tmp");
    // Matching the version inside the name covers both its folder and its archive, which has the
    // stem in front. Unfinished files go even when they belong to the kept version.
    if (keep && !keep->empty() && name.find(*keep) != std::string::npos && !unfinished) continue;
    std::error_code gone;
    fs::remove_all(entry.path(), gone);
  }
}

json Updater::read_ready() const { return valid_ready(setup_); }

// Runs on the update thread. Each stage is skipped when an earlier run left its result, and any
// exception ends as the state "failed" with its text, since one leaving the thread would end the
// process.
void Updater::fetch(std::string version, std::string address, std::string sha256, uint64_t size,
                    std::string signature) {
  try {
    fs::create_directories(setup_.folder);
    tidy(version);
    const fs::path target = target_for(version);
    json rec = read_ready();
    std::error_code ec;
    const bool have = rec.is_object() && rec["version"] == version && rec["sha256"] == sha256 &&
                      rec["signature"] == signature && fs::is_directory(rec["install"].get<std::string>(), ec);
    if (!have) {
      // Checked before the download, so an offer with a bad signature costs no transfer. The hash
      // and size it covers are then what the downloaded bytes are held to.
      if (!signature_ok(statement(setup_.stem, version, sha256, size), signature, setup_.keys))
        throw NotReady("its signature doesn't verify - not installing it");
      // An archive left by an earlier run is used again when it still matches. The cheap size test
      // comes first, so a file of the wrong length isn't hashed.
      if (!(fs::is_regular_file(target, ec) && fs::file_size(target, ec) == size && file_sha256(target) == sha256))
        download(version, address, sha256, size, target);
      set_state({{"state", "checking"}, {"version", version}});
      const fs::path install = setup_.folder / version;
      try {
        unpack(target, install, &stopping_);
        check_copy(setup_, install, version);
      } catch (...) {
        fs::remove_all(install, ec);
        // The archive goes as well as the copy, so the next attempt downloads it afresh instead of
        // failing on the same file.
        fs::remove(target, ec);
        throw;
      }
      rec = {{"version", version},          {"sha256", sha256},       {"kind", "linux"},
             {"install", install.string()}, {"file", target.string()}, {"signature", trim(signature)},
             {"size", std::to_string(size)}};
      // Written last, once the copy has passed its checks, so a run cut short before this leaves
      // no record of a finished update.
      write_file(setup_.folder / "ready.json", rec.dump(), 0600);
    }
    {
      std::lock_guard hold(lock_);
      // Both change under one lock, so the state never says "ready" while the record is still
      // missing.
      ready_ = rec;
      state_ = {{"state", "ready"}, {"version", version}};
    }
    log::info("update " + version + " ready to install (" + rec["install"].get<std::string>() + ")");
  } catch (const std::exception& e) {
    log::warning("update " + version + " not ready: " + e.what());
    // Made valid UTF-8 because the JSON library throws on other bytes when the state is written
    // out; the cut is at 300 characters, not bytes.
    set_state({{"state", "failed"}, {"version", version}, {"error", first_chars(valid_utf8(e.what()), 300)}});
  }
  // Must stay after the last use of lock_: start joins this thread while holding that lock once it
  // sees false here, and would wait forever if the thread still needed it.
  running_ = false;
}

void Updater::download(const std::string& version, std::string address, const std::string& sha256, uint64_t size,
                       const fs::path& target) {
  // Follows redirects itself, so that each new address can be checked. Every hop starts with a new
  // file, hash and count, so bytes from a redirect's body don't mix with the archive's.
  for (int hop = 0;; ++hop) {
    net::HttpRequest request;
    request.url = address;
    request.headers = {{"User-Agent", setup_.stem + "/" + setup_.current + " (update)"}};
    request.timeout = DOWNLOAD_TIMEOUT;
    request.cancel = [this] { return stopping_.load(); };
    FreshFile out(target, 0600);
    Sha256 sha;
    uint64_t done = 0;
    bool too_big = false;
    std::exception_ptr failure;
    auto reader = [&](std::string_view piece) {
      // Stops at the first piece that would go past the promised size, before writing it, so no
      // more than `size` bytes are stored.
      if (done + piece.size() > size) {
        too_big = true;
        return false;
      }
      try {
        out.write(piece);
      } catch (...) {
        // A write error is kept and thrown again after http_send returns, so it doesn't unwind
        // through the HTTP client's code.
        failure = std::current_exception();
        return false;
      }
      sha.add(piece);
      done += piece.size();
      set_state({{"state", "downloading"}, {"version", version}, {"done", done}, {"total", size}});
      return true;
    };
    const net::HttpResponse response = net::http_send(request, reader);
    if (response.status >= 300 && response.status < 400) {
      auto location = response.headers.find("location");
      if (location == response.headers.end() || hop >= MAX_REDIRECTS)
        throw NotReady("the download was sent on too many times");
      // The location may be relative, so it is resolved against the address just asked. The result
      // must pass the same test as the first one, so https can't turn into plain http to another
      // machine.
      const std::string next = resolve(address, location->second);
      if (!address_ok(next)) throw NotReady("the download was sent on to an address that isn't safe");
      address = next;
      continue;
    }
    if (response.status < 200 || response.status >= 300)
      throw NotReady("the download failed (HTTP " + std::to_string(response.status) + ")");
    if (too_big) throw NotReady("the download is bigger than the relay said");
    if (failure) std::rethrow_exception(failure);
    if (done < size)
      throw NotReady("the download stopped early (" + std::to_string(done) + " of " + std::to_string(size) + " bytes)");
    if (sha.hex_digest() != sha256) throw NotReady("the download doesn't match its SHA-256 - not installing it");
    // Only a file of the full size with the right hash takes the target's name; an exception on
    // the way here skips this step.
    out.put_in_place();
    return;
  }
}

// Takes up an update that an earlier run prepared, so it can be installed without another
// download.
void Updater::startup() {
  std::error_code ec;
  if (!fs::exists(setup_.folder / "ready.json", ec)) return;
  const json rec = read_ready();
  // After a successful update the record names the version now running, so the comparison gives 0
  // and the leftovers are cleared here.
  if (!rec.is_object() || compare_versions(rec["version"], setup_.current) <= 0 || !possible().first) {
    tidy(std::nullopt);
    return;
  }
  // The copy is gone but the record is valid: nothing is announced, and fetch can unpack the
  // archive again if it is still there.
  if (!fs::is_directory(rec["install"].get<std::string>(), ec)) return;
  std::lock_guard hold(lock_);
  ready_ = rec;
  state_ = {{"state", "ready"}, {"version", rec["version"]}};
}

// Starts the helper while the app is still running; it does its work once the process named by
// pid, or this one for 0, has ended. True means the helper was started, not that the update is
// installed.
bool Updater::install_on_exit(bool relaunch, pid_t pid) {
  std::string version;
  {
    std::lock_guard hold(lock_);
    if (!ready_.is_object() || spawned_) return false;
    version = ready_["version"];
  }
  int pidfd = -1;
  try {
    fs::create_directories(setup_.folder);
    if (!pid) pid = ::getpid();
    // A pidfd names this very process, so the helper can't mistake another that got its number.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) throw std::system_error(errno, std::generic_category(), "pidfd_open");
    if (pidfd <= 3) {
      // spawn_detached fills 0, 1 and 2 before it copies this descriptor to 3, so one with such a
      // low number would be overwritten first. Taking the lowest free number from 10 up keeps it
      // clear of them all.
      const int high = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 10);
      ::close(pidfd);
      pidfd = high;
      if (pidfd < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
    }
    std::vector<std::string> extra{"VM_UPDATE_PID=" + std::to_string(pid)};
    if (!relaunch) extra.push_back("VM_NO_RELAUNCH=1");
    spawn_detached(setup_.helper, {"--install-update", setup_.folder.string()}, setup_.folder / "install.log", pidfd,
                   child_environment(extra));
    ::close(pidfd);
  } catch (const std::exception& e) {
    if (pidfd >= 0) ::close(pidfd);
    log::error(std::string("couldn't start installing the update\n") + e.what());
    return false;
  }
  {
    std::lock_guard hold(lock_);
    // Set only after the start succeeded, so a failed attempt can be repeated while a second
    // helper isn't started.
    spawned_ = true;
  }
  log::info("installing update " + version + " once the app has quit");
  return true;
}

// The helper's whole run, with its output going to the log. It answers 0 once `current` names the
// new version and 1 otherwise. Until the link is switched the old version stays in place, so the
// failures before that point leave the installation usable.
int install_main(const fs::path& folder) {
  auto say = [](const std::string& line) { std::cout << clock_text() << " " << line << std::endl; };
  const char* pid = std::getenv("VM_UPDATE_PID");
  say("waiting for " + std::string(pid ? pid : "?") + " to quit");
  // Descriptor 3 is the pidfd from install_on_exit, which becomes readable when that process ends.
  // A result of 0 means the time ran out, and POLLNVAL that 3 isn't open; neither shows that the
  // app has quit, so nothing is touched.
  pollfd waiting{3, POLLIN, 0};
  int r;
  do r = ::poll(&waiting, 1, QUIT_WAIT_MS);
  while (r < 0 && errno == EINTR);
  if (r <= 0 || (waiting.revents & POLLNVAL)) {
    say("the app didn't quit - not updating");
    return 1;
  }
  ::close(3);

  UpdaterSetup s = default_setup();
  s.folder = folder;
  const fs::path app = running_app();
  const fs::path root = app.parent_path();
  const char* no_relaunch = std::getenv("VM_NO_RELAUNCH");
  // Callers pass the `current` link, so this starts whichever version it names at that moment: the
  // old one after a failure, the new one after the switch.
  auto start_again = [&](const fs::path& copy) {
    if (no_relaunch && *no_relaunch) return;
    try {
      spawn_detached(copy / s.program, {}, {}, -1, child_environment({}));
      say("started " + (copy / s.program).string());
    } catch (const std::exception& e) {
      say(std::string("couldn't start the app again: ") + e.what());
    }
  };
  auto [can, why] = can_install(app, s.keys);
  if (!can) {
    say("not updating: " + why);
    return 1;
  }
  // The record is read and verified again because this is another process and the files may have
  // changed since the app announced the update.
  const json rec = valid_ready(s);
  std::error_code ec;
  if (!rec.is_object() || !fs::is_directory(rec["install"].get<std::string>(), ec)) {
    say("the new version is missing");
    start_again(root / "current");
    return 1;
  }
  const std::string version = rec["version"];
  if (compare_versions(version, s.current) <= 0) {
    say("not updating: " + version + " is not newer than " + s.current);
    return 1;
  }
  const fs::path from = rec["install"].get<std::string>(), to = root / version;
  // A folder left by an earlier attempt has to go first, since rename doesn't replace a folder
  // that has contents.
  if (fs::exists(to, ec)) fs::remove_all(to, ec);
  fs::rename(from, to, ec);
  // A rename can't cross file systems, and the config folder may be on another one than the app,
  // so the copy is then made file by file.
  if (ec == std::errc::cross_device_link) {
    ec.clear();
    fs::copy(from, to, fs::copy_options::recursive, ec);
    if (!ec) fs::remove_all(from, ec);
  }
  if (ec) {
    fs::remove_all(to, ec);
    say("couldn't put the new version in place - keeping the old one");
    start_again(root / "current");
    return 1;
  }
  // A new link renamed over the old one: `current` names one version or the other at every moment.
  const fs::path link = root / (".current-" + random_hex(8));
  // The link holds just the version, relative to root, so it still works when the whole folder is
  // moved. The random part keeps it from meeting a leftover link.
  fs::create_symlink(version, link, ec);
  if (!ec) fs::rename(link, root / "current", ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(link, ignore);
    // Undoes the move as well, leaving `current` and the old version as they were.
    fs::remove_all(to, ignore);
    say("couldn't switch to the new version - keeping the old one");
    start_again(root / "current");
    return 1;
  }
  // Both paths are resolved first so that the new version isn't deleted should they be the same
  // folder. The helper may be running from the old one, which Linux allows: a removed program file
  // lives on until its process ends. A failure here is only logged, as the switch has already been
  // made.
  if (fs::weakly_canonical(app, ec) != fs::weakly_canonical(to, ec)) {
    fs::remove_all(app, ec);
    if (ec) say("couldn't remove the old version: " + ec.message());
  }
  // Said once the work is done: whoever reads the log finds the old version gone already.
  say("updated: " + to.string());
  start_again(root / "current");
  return 0;
}

}  // namespace vm::update
