// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/file_tools.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/evp.h>
#include <unicode/unistr.h>

#include "base/text.h"
#include "frame/helpers.h"
#include "frame/paths.h"
#include "intake/tools.h"

namespace vm::intake {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int e) {
  throw fs::filesystem_error(what, p, std::error_code(e, std::generic_category()));
}

std::string name_of(const fs::path& p) { return p.filename().string(); }

// Full Unicode lower case, as the person reads names.
std::string lower_name(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

// The stem and the extension from the last dot; a leading dot is part of the stem.
std::pair<std::string, std::string> split_name(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Whether anything stands at the path. Only "no such file" means free: any other failure to look
// (a file where a folder should be, no access) is a failure, never a name to count past.
bool taken(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  fail("look at", p, errno);
}

// Renames without ever replacing: false when the target name is taken (also when it appeared
// after any check the caller made). Other refusals throw.
bool rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL) fail("rename", from, errno);
  // A file system without the flag: a hard link is made only where nothing is.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail("rename", from, errno);
  }
  if (::unlink(from.c_str()) != 0) fail("rename", from, errno);
  return true;
}

std::string date_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) fail("stat", p, errno);
  struct tm t;
  localtime_r(&st.st_mtime, &t);
  char b[16];
  std::strftime(b, sizeof b, "%Y-%m-%d", &t);
  return b;
}

std::string new_name(const fs::path& file, const std::string& mode, const std::string& text,
                     const std::string& replace, int number) {
  std::string name = name_of(file);
  auto [stem, ext] = split_name(name);
  if (mode == "Add prefix") return text + stem + ext;
  if (mode == "Add suffix") return stem + text + ext;
  if (mode == "Replace text") {
    if (text.empty()) return name;
    std::string out;
    for (size_t at = 0;;) {
      size_t hit = stem.find(text, at);
      if (hit == std::string::npos) {
        out += stem.substr(at);
        break;
      }
      out += stem.substr(at, hit - at) + replace;
      at = hit + text.size();
    }
    return out + ext;
  }
  if (mode == "Number sequentially") {
    char b[32];
    std::snprintf(b, sizeof b, "%03d", number);
    return text + b + ext;
  }
  if (mode == "Prefix with file date") return date_of(file) + " " + stem + ext;
  if (mode == "Lowercase") return lower_name(name);
  if (mode == "Spaces to underscores") {
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
  }
  return name;
}

// A new path that is no plain name in the old one's folder ("a/b", "..", empty).
bool bad_new_path(const fs::path& old, const fs::path& now) {
  std::string folder = old.parent_path().string();
  std::string s = now.string();
  if (s.size() <= folder.size()) return true;
  return bad_name(folder.empty() ? s : s.substr(folder.size() + 1));
}

// Writes the whole text through a fresh file of our own beside the target, flushed to the disk,
// then moved over the target.
void write_replacing(const fs::path& target, const std::string& bytes) {
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = target.parent_path() / ("." + name_of(target) + "." + random_hex(8) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt > 50)) fail("write", tmp, errno);
  }
  try {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("write", tmp, errno);
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 && errno != EINVAL) fail("write", tmp, errno);
    int f = fd;
    fd = -1;
    if (::close(f) != 0) fail("write", tmp, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("write", target, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

// SHA-256 of the file read in 1 MiB pieces (of the first `limit` bytes when given).
std::string sha256_of(const fs::path& p, uintmax_t limit = UINTMAX_MAX) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail("read", p, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  uintmax_t left = limit;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<uintmax_t>(buf.size(), left)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      fail("read", p, e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    left -= static_cast<uintmax_t>(n);
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::file_size(a, ec) == fs::file_size(b, ec) && !ec && sha256_of(a) == sha256_of(b);
}

}  // namespace

bool bad_name(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.size() > 255 || name.find('/') != std::string::npos ||
         name.find('\0') != std::string::npos;
}

std::vector<std::pair<fs::path, fs::path>> rename_preview(const std::vector<fs::path>& files, const json& opts) {
  std::string mode = text_opt(opts, "mode");
  if (mode.empty()) mode = "Add prefix";
  std::string text = text_opt(opts, "text"), replace = text_opt(opts, "replace");
  int start = _as_int(opts.is_object() ? opts.value("start", json()) : json(), 1);
  if (start == 0) start = 1;
  std::vector<std::pair<std::string, fs::path>> sorted;
  for (const auto& f : files) sorted.emplace_back(lower_name(name_of(f)), f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<fs::path, fs::path>> pairs;
  int i = 0;
  for (const auto& [key, f] : sorted) {
    std::string name = new_name(f, mode, text, replace, start + i++);
    // Joined as text, so a "/" in the new name shows up as a path that leaves the folder.
    fs::path folder = f.parent_path();
    pairs.emplace_back(f, folder.empty() ? fs::path(name) : fs::path(folder.string() + "/" + name));
  }
  return pairs;
}

std::vector<fs::path> bulk_rename(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::vector<fs::path> done;
  std::set<fs::path> given;
  for (const auto& [old, now] : rename_preview(files, opts)) {
    if (now == old) continue;
    std::string folder = old.parent_path().string();
    std::string shown = folder.empty() ? now.string() : now.string().substr(std::min(now.string().size(), folder.size() + 1));
    if (bad_new_path(old, now)) {
      log("skip " + name_of(old) + ": '" + shown + "' can't be the name of a file");
      continue;
    }
    if (given.count(now) || !rename_noreplace(old, now)) {
      log("skip " + name_of(old) + ": '" + shown + "' already exists");
      continue;
    }
    given.insert(now);
    done.push_back(now);
    log(name_of(old) + "  ->  " + shown);
  }
  return done;
}

std::string tidy_category(const std::string& ext) {
  static const std::vector<std::pair<std::string, std::set<std::string>>> table = {
      {"Images", {".bmp", ".gif", ".heic", ".heif", ".jpeg", ".jpg", ".png", ".tif", ".tiff", ".webp", ".svg", ".ico"}},
      {"Documents", {".doc", ".docx", ".odp", ".odt", ".ppt", ".pptx", ".rtf", ".txt", ".md", ".pdf", ".epub"}},
      {"Spreadsheets", {".csv", ".ods", ".xls", ".xlsx"}},
      {"Installers", {".deb", ".dmg", ".exe", ".msi", ".pkg", ".appx", ".msix"}},
      {"Archives", {".7z", ".gz", ".xz", ".bz2", ".rar", ".tar", ".tgz", ".zip"}},
      {"Audio", {".aac", ".m4a", ".mp3", ".ogg", ".wav", ".flac"}},
      {"Video", {".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"}},
      {"Code", {".js", ".py", ".sh", ".ts", ".bat", ".css", ".ps1", ".sql", ".xml", ".html", ".json"}},
  };
  for (const auto& [name, exts] : table)
    if (exts.count(ext)) return name;
  return "Other";
}

std::vector<fs::path> tidy_folder(const std::vector<fs::path>&, const json& opts, const Log& log) {
  std::string given = trim(text_opt(opts, "folder"));
  fs::path folder = given.empty() ? home_dir() / "Downloads" : fs::path(given);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw ToolError("Folder not found: " + folder.string());
  bool dry = _truthy(opts.value("dry_run", json()));
  int older = _as_int(opts.value("older_days", json()), 0);
  auto cutoff = std::chrono::system_clock::now() - std::chrono::seconds(static_cast<long long>(older) * 86400);
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());

  struct Move {
    fs::path file;
    std::string category;
  };
  std::vector<Move> moves;
  for (const auto& p : entries) {
    std::string name = name_of(p);
    // Links stay where they are: a relative one moved a folder down would point at nothing.
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || name[0] == '.') continue;
    std::string ext = lower(split_name(name).second);
    if (ext == ".tmp" || ext == ".part" || ext == ".crdownload") continue;
    if (older != 0 && std::chrono::system_clock::from_time_t(st.st_mtime) > cutoff) continue;
    moves.push_back({p, tidy_category(lower_name(split_name(name).second))});
  }

  // Each category's folder is chosen before anything moves, so a preview shows what a run does:
  // its own name, or, when something other than a folder holds that name (a file called
  // "Spreadsheets"), the first free "<category> (n)".
  std::map<std::string, std::optional<fs::path>> category_dir;
  for (const auto& m : moves) {
    if (category_dir.count(m.category)) continue;
    std::optional<fs::path> dir;
    for (int n = 1; n <= 1000 && !dir; ++n) {
      fs::path d = folder / (n == 1 ? m.category : m.category + " (" + std::to_string(n) + ")");
      struct stat st;
      if (::lstat(d.c_str(), &st) != 0) {
        if (errno != ENOENT) fail("look at", d, errno);
        dir = d;
      } else if (S_ISDIR(st.st_mode)) {
        dir = d;
      }
    }
    if (!dir) log("skip the " + m.category + " files: every name for their folder is taken");
    else if (name_of(*dir) != m.category) log(m.category + " is the name of a file here, so they go to " + name_of(*dir));
    category_dir[m.category] = dir;
  }

  std::vector<fs::path> moved;
  for (const auto& m : moves) {
    const auto& dest_dir = category_dir[m.category];
    if (!dest_dir) continue;
    std::string name = name_of(m.file);
    auto [stem, e] = split_name(name);
    auto candidate = [&, stem = stem, e = e](int n) {
      return *dest_dir / (n == 0 ? name : stem + " (" + std::to_string(n) + ")" + e);
    };
    int n = 0;
    while (taken(candidate(n))) ++n;
    std::string shown = name_of(*dest_dir) + "/";
    if (dry) {
      log("[preview] " + name + "  ->  " + shown + name_of(candidate(n)));
      continue;
    }
    fs::create_directory(*dest_dir);
    // A name taken after the look above takes the next number.
    while (!rename_noreplace(m.file, candidate(n))) ++n;
    log(name + "  ->  " + shown + name_of(candidate(n)));
    moved.push_back(candidate(n));
  }
  if (dry) log("Preview only - nothing moved. Untick 'Preview' to apply.");
  else log(std::to_string(moved.size()) + " file(s) moved.");
  return moved;
}

fs::path move_file(const fs::path& from, const fs::path& to) {
  for (int tries = 0; tries < 1000; ++tries) {
    fs::path target = unique(to);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno != EXDEV) {
      if (errno == EINVAL && rename_noreplace(from, target)) return target;
      if (errno != EINVAL) fail("move", from, errno);
      continue;
    }
    // Another disk: a copy of our own beside the target, checked against the original, then
    // given its name; the original goes only once the copy is in place.
    fs::path hidden = target.parent_path() / ("." + name_of(target) + "." + random_hex(8) + ".part");
    fs::copy_file(from, hidden);
    try {
      if (!same_bytes(from, hidden)) throw std::runtime_error("the copy of " + from.string() + " doesn't match it");
      while (!rename_noreplace(hidden, target)) target = unique(to);
    } catch (...) {
      std::error_code ec;
      fs::remove(hidden, ec);
      throw;
    }
    fs::remove(from);
    return target;
  }
  throw std::runtime_error("no free name for " + to.string());
}

void for_each_parallel(size_t count, const std::function<void(size_t)>& work, unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers = static_cast<unsigned>(std::min<size_t>(workers, count));
  std::vector<std::exception_ptr> failures(count);
  std::atomic<size_t> next = 0;
  std::atomic<bool> stop = false;
  auto run = [&] {
    for (size_t i; !stop && (i = next++) < count;) {
      try {
        work(i);
      } catch (...) {
        failures[i] = std::current_exception();
        stop = true;
      }
    }
  };
  if (workers <= 1) {
    run();
  } else {
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(run);
    for (auto& t : threads) t.join();
  }
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
}

std::vector<fs::path> find_duplicates(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (const auto& f : files)
    if (fs::is_directory(f, ec)) folders.push_back(f);
  if (folders.empty()) throw ToolError("Choose one or more folders to scan.");

  // Every regular file once: links are neither followed nor gathered (a link kept while its
  // target is moved away as the extra would lose the real file), and hard links of one file,
  // reached twice through nested folders or not, are that one file.
  struct Found {
    fs::path path;
    uintmax_t size;
  };
  std::vector<Found> found;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto& folder : folders) {
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied), end;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (name_of(p) == "_duplicates") {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
      found.push_back({p, static_cast<uintmax_t>(st.st_size)});
    }
  }

  // Size groups in the order their sizes were first met.
  std::map<uintmax_t, size_t> group_of;
  std::vector<std::vector<size_t>> by_size;
  for (size_t i = 0; i < found.size(); ++i) {
    auto [it, fresh] = group_of.emplace(found[i].size, by_size.size());
    if (fresh) by_size.emplace_back();
    by_size[it->second].push_back(i);
  }
  std::vector<size_t> candidates;
  for (const auto& g : by_size)
    if (g.size() > 1 && found[g[0]].size > 0) candidates.insert(candidates.end(), g.begin(), g.end());

  // A first block tells most same-size files apart cheaply; only files that agree on it are
  // read whole. A file that can't be read (gone, locked) is left out of the groups.
  constexpr uintmax_t kFirstBlock = 64 << 10;
  std::vector<std::string> head(found.size()), whole(found.size());
  std::mutex log_lock;
  auto unreadable = [&](size_t i) {
    std::lock_guard hold(log_lock);
    log("skip " + found[i].path.string() + ": it can't be read");
  };
  for_each_parallel(candidates.size(), [&](size_t k) {
    size_t i = candidates[k];
    try {
      head[i] = sha256_of(found[i].path, kFirstBlock);
      if (found[i].size <= kFirstBlock) whole[i] = head[i];
    } catch (const fs::filesystem_error&) {
      unreadable(i);
    }
  });
  std::vector<size_t> to_hash;
  for (const auto& g : by_size) {
    if (g.size() < 2 || found[g[0]].size <= kFirstBlock) continue;
    std::map<std::string, int> heads;
    for (size_t i : g)
      if (!head[i].empty()) ++heads[head[i]];
    for (size_t i : g)
      if (!head[i].empty() && heads[head[i]] > 1) to_hash.push_back(i);
  }
  for_each_parallel(to_hash.size(), [&](size_t k) {
    size_t i = to_hash[k];
    try {
      whole[i] = sha256_of(found[i].path);
    } catch (const fs::filesystem_error&) {
      unreadable(i);
    }
  });

  std::vector<std::vector<size_t>> groups;
  for (const auto& g : by_size) {
    std::map<std::string, size_t> at;
    std::vector<std::vector<size_t>> these;
    for (size_t i : g) {
      if (whole[i].empty()) continue;
      auto [it, fresh] = at.emplace(whole[i], these.size());
      if (fresh) these.emplace_back();
      these[it->second].push_back(i);
    }
    for (auto& h : these)
      if (h.size() > 1) groups.push_back(std::move(h));
  }

  fs::path first = folders[0];
  std::string report;
  uintmax_t recoverable = 0;
  std::vector<std::vector<fs::path>> sorted;
  for (const auto& g : groups) {
    std::vector<fs::path> paths;
    for (size_t i : g) paths.push_back(found[i].path);
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
      size_t la = code_points(a.string()), lb = code_points(b.string());
      return la != lb ? la < lb : a < b;
    });
    for (size_t k = 0; k < paths.size(); ++k) report += (k == 0 ? "KEEP   " : "DUP    ") + paths[k].string() + "\n";
    report += "\n";
    recoverable += found[g[0]].size * (g.size() - 1);
    sorted.push_back(std::move(paths));
  }
  fs::path report_path = first / "duplicates_report.txt";
  write_replacing(report_path, report);
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(recoverable) / 1e6);
  log(std::to_string(groups.size()) + " duplicate group(s), " + mb + " MB recoverable. Report: " + report_path.string());

  if (_truthy(opts.value("move", json())) && !groups.empty()) {
    fs::path extras = first / "_duplicates";
    fs::path base = fs::weakly_canonical(first, ec);
    for (const auto& paths : sorted)
      for (size_t k = 1; k < paths.size(); ++k) {
        fs::path rel = fs::weakly_canonical(paths[k], ec).lexically_relative(base);
        bool inside = !rel.empty() && *rel.begin() != "..";
        fs::path to = extras / (inside ? rel : paths[k].filename());
        fs::create_directories(to.parent_path());
        move_file(paths[k], to);
      }
    log("Extras moved to " + extras.string() + " - review, then delete that folder when happy.");
  }
  return {report_path};
}

}  // namespace vm::intake
