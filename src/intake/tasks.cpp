// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/tasks.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <thread>

#include "base/errors.h"
#include "base/text.h"
#include "frame/brand.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/programs.h"
#include "intake/text_transform.h"
#include "intake/file_tools.h"
#include "intake/tools.h"
#include "pdf/mupdf.h"

namespace vm::intake {
namespace {

// Checks the files for a task, runs it as a Job on a thread of its own and moves the results into
// place. task_prepare and task_run both pass the paths through check_files; task_run then fills in
// missing options and calls start, whose thread runs execute. task_status reads the job's progress
// through snapshot while that thread writes it. registry_lock_ guards the list of jobs and each
// Job's own lock guards its lines, outputs and state; where both are held, the registry's is taken
// first. task_friendly turns failures into one sentence for the page.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Expects at least one name. Two give "a and b", three give "a, b and c", and four or more are
// just counted, as in "4 files", to keep the sentence short.
std::string names_of(const std::vector<std::string>& names) {
  if (names.size() == 1) return names[0];
  if (names.size() > 3) return std::to_string(names.size()) + " files";
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

std::vector<std::string> paths_of(const json& paths) {
  std::vector<std::string> out;
  if (paths.is_array())
    for (const auto& p : paths)
      if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

// Twelve hex digits, each from the low four bits of one random number. The generator is kept per
// thread because sharing one would need a lock.
std::string new_id() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 12; ++i) id += hex[rng() & 15];
  return id;
}

const Task& need_task(const std::string& id) {
  const Task* t = find_task(id);
  if (!t) throw UserError("That task doesn't exist.");
  return *t;
}

// A task whose tools come with a later version answers so at once.
void need_runner(const Task& t) {
  if (!t.run) throw UserError(t.title + " isn't available in this version yet.");
}

// A search that throws counts as not installed, so one failing program can't spoil the whole list.
// `can_install` is false because addon_install answers with instructions and installs nothing.
json addon_status(const Addon& a) {
  bool installed = false;
  try {
    installed = a.find().has_value();
  } catch (...) {
  }
  return {{"key", a.key},   {"name", a.name}, {"installed", installed}, {"why", a.why},
          {"size", a.size}, {"url", a.url},   {"can_install", false},   {"install", install_sentence(a)}};
}

// The files of an unpacked folder, by their paths inside it, for the result to list and open.
constexpr size_t kListedFiles = 500;
void list_files(json& entry, const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> found;
  size_t more = 0;
  std::error_code ec;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && walk != end; walk.increment(ec)) {
    // is_regular_file follows links, so links are tested for and skipped separately. An error set
    // here doesn't end the walk, since increment sets `ec` anew before the loop tests it.
    if (!walk->is_regular_file(ec) || walk->is_symlink(ec)) continue;
    // The limit applies in walking order, before sorting. With 620 files, 500 are listed and
    // `files_more` is 120.
    if (found.size() >= kListedFiles) {
      ++more;
      continue;
    }
    found.emplace_back(walk->path().lexically_relative(folder).generic_string(), walk->path());
  }
  std::sort(found.begin(), found.end());
  json files = json::array();
  for (const auto& [name, path] : found)
    files.push_back({{"path", path.string()}, {"name", name}, {"size", size_text(fs::file_size(path, ec))}});
  entry["files"] = files;
  if (more) entry["files_more"] = more;
}

json out_entry(const fs::path& p, const std::optional<fs::path>& source, bool note) {
  std::error_code ec;
  bool dir = fs::is_directory(p, ec);
  json e = {{"path", p.string()}, {"name", p.filename().string()}, {"is_dir", dir}, {"folder", p.parent_path().string()}};
  if (!dir) {
    e["size"] = size_text(fs::file_size(p, ec));
    if (note && source && fs::is_regular_file(*source, ec))
      e["note"] = size_text(fs::file_size(*source, ec)) + " \u2192 " + size_text(fs::file_size(p, ec));
  }
  return e;
}

}  // namespace

void Job::log(const std::string& line) {
  std::string l = line;
  while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.pop_back();
  if (l.empty()) return;
  std::lock_guard hold(lock);
  lines.push_back(l);
  progress = l;
  // `mark` is the length of the prefix to cut off: 5 for "skip ", 10 for "[preview] ". Once a list
  // holds kShownLines entries, further ones are only counted, though they stay in `lines`.
  auto keep = [&](std::vector<std::string>& list, size_t& more, size_t mark) {
    if (list.size() < kShownLines) list.push_back(l.substr(mark));
    else ++more;
  };
  if (l.rfind("skip ", 0) == 0) keep(skipped, skipped_more, 5);
  else if (l.rfind("[preview] ", 0) == 0) keep(preview, preview_more, 10);
}

json Job::snapshot() const {
  std::lock_guard hold(lock);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Sends at most the last 300 lines: with 1000 logged, the reply starts at index 700.
  size_t from = lines.size() > 300 ? lines.size() - 300 : 0;
  json r = {{"job", id},
            {"state", state},
            {"progress", progress},
            {"log", std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end())},
            {"outputs", outputs},
            {"elapsed", std::round(elapsed * 10) / 10}};
  if (error) r["error"] = *error;
  if (!skipped.empty()) r["skipped"] = skipped;
  if (skipped_more) r["skipped_more"] = skipped_more;
  if (!preview.empty()) r["preview"] = preview;
  if (preview_more) r["preview_more"] = preview_more;
  return r;
}

// Divides by 1024 until the number is below 1024 or the unit is GB, and drops a final ".0": 1536
// gives "1.5 KB" and 1048576 gives "1 MB". There is no larger unit, so 2 TB reads "2048 GB".
std::string size_text(uintmax_t n) {
  if (n < 1024) return std::to_string(n) + " bytes";
  const char* units[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(n);
  int u = -1;
  do {
    v /= 1024;
    ++u;
  } while (v >= 1024 && u < 2);
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  std::string t = b;
  if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
  return t + " " + units[u];
}

namespace {

// "<stem> (n)<ext>" beside `path` (a folder keeps its whole name as the stem).
fs::path numbered(const fs::path& path, int n) {
  std::error_code ec;
  bool dir = fs::is_directory(path, ec);
  std::string name = path.filename().string();
  std::string stem = name, ext;
  // Splits off the extension so the number lands before it: Report.pdf gives "Report (2).pdf",
  // while a folder named v1.2 gives "v1.2 (2)".
  if (!dir && path.has_extension() && !path.stem().empty()) {
    stem = path.stem().string();
    ext = path.extension().string();
  }
  return path.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
}

}  // namespace

fs::path unique_place(const fs::path& path) {
  std::error_code ec;
  // exists follows links and answers false for one whose target is gone, so is_symlink is asked
  // too. The name is only looked up, not reserved; place is what claims a name.
  if (!fs::exists(path, ec) && !fs::is_symlink(path, ec)) return path;
  for (int n = 2;; ++n) {
    fs::path p = numbered(path, n);
    if (!fs::exists(p, ec) && !fs::is_symlink(p, ec)) return p;
  }
}

// Guesses which item a result came from by its name. The longest match wins: for "Report
// 2024_1.pdf", the item "Report 2024.pdf" beats "Report.pdf". Without a match the first item is
// used, and with no items there is no source.
std::optional<fs::path> source_for(const fs::path& entry, const std::vector<fs::path>& items) {
  if (items.empty()) return std::nullopt;
  std::string stem = entry.stem().string(), name = entry.filename().string();
  const fs::path* best = nullptr;
  size_t best_len = 0;
  std::error_code ec;
  for (const auto& item : items) {
    std::string s = fs::is_directory(item, ec) ? item.filename().string() : item.stem().string();
    bool starts = stem.rfind(s, 0) == 0 || name.rfind(s, 0) == 0;
    if (starts && (!best || s.size() > best_len)) {
      best = &item;
      best_len = s.size();
    }
  }
  return best ? *best : items[0];
}

fs::path place(const fs::path& from, const fs::path& to, const std::function<fs::path(const fs::path&)>& free_name) {
  // Without `free_name`, every name tried comes from the one asked for, and each is taken by a
  // move that never replaces: runs at the same time never share a name, nor count up from another's.
  std::error_code ec;
  // Read from the source, because the target may not exist yet or may be of another kind.
  const bool folder = fs::is_directory(from, ec);
  int n = 1;
  auto next = [&](const fs::path& taken) {
    if (free_name) return free_name(taken);
    ++n;
    if (folder) return to.parent_path() / (to.filename().string() + " (" + std::to_string(n) + ")");
    return numbered(to, n);
  };
  fs::path hidden;
  fs::path target = free_name ? free_name(to) : to;
  for (int tries = 0; tries < 10000; ++tries) {
    const fs::path& source = hidden.empty() ? from : hidden;
    // RENAME_NOREPLACE makes the kernel refuse with EEXIST when the target exists, so checking and
    // taking the name are one step. A copied source is still in its old place and is removed only
    // after the move has worked.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      if (!hidden.empty()) fs::remove_all(from);
      return target;
    }
    if (errno == EEXIST) {
      target = next(target);
      continue;
    }
    // A second EXDEV, when the copy already lies beside the target, is a real failure. errno is
    // saved first because the cleanup may change it.
    if (errno != EXDEV || !hidden.empty()) {
      int e = errno;
      if (!hidden.empty()) fs::remove_all(hidden, ec);
      throw fs::filesystem_error("move", source, target, std::error_code(e, std::generic_category()));
    }
    // Another file system: copied under a hidden name beside the target, then moved into place.
    hidden = target.parent_path() / ("." + target.filename().string() + ".vm-part");
    fs::remove_all(hidden);
    fs::copy(from, hidden, fs::copy_options::recursive);
  }
  if (!hidden.empty()) fs::remove_all(hidden, ec);
  throw std::runtime_error("no free name for " + to.string());
}

// Sorts the paths into accepted ones, kept in the order given, and three groups that make up the
// `rejected` sentence. That stays unset when nothing was refused; repeated paths are dropped
// without a word.
FileCheck check_files(const Task& task, const std::vector<std::string>& paths) {
  FileCheck out;
  std::vector<std::string> missing, left_out, locked;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path path(p);
    bool exists = fs::exists(path, ec);
    // Resolved as it is: on Linux Report.pdf and report.pdf are two files.
    std::string key = exists ? fs::canonical(path, ec).string() : p;
    if (!seen.insert(key).second) continue;
    std::string name = path.filename().string();
    if (!exists) {
      missing.push_back(name);
      continue;
    }
    bool dir = fs::is_directory(path, ec);
    bool suits;
    if (task.pick == "folders") suits = dir;
    else if (task.id == "zip") suits = true;
    else suits = fs::is_regular_file(path, ec) && (!task.exts || task.exts->count(ext_of(path)));
    if (!suits) {
      left_out.push_back(name);
      continue;
    }
    // PDFs are opened before the run so that a locked or damaged one is named at once. Zipping and
    // renaming don't need the pages, so those tasks take any PDF.
    if (!dir && ext_of(path) == ".pdf" && task.id != "zip" && task.id != "rename") {
      try {
        using namespace vm::pdf;
        std::string s = path.string();
        Document d(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, s.c_str()); }));
        if (guarded<int>([&](fz_context* c) { return pdf_needs_password(c, d.get()); })) {
          locked.push_back(name);
          continue;
        }
        // A damaged file MuPDF opens with no page left in it can't be worked on either.
        if (guarded<int>([&](fz_context* c) { return pdf_count_pages(c, d.get()); }) <= 0) {
          left_out.push_back(name);
          continue;
        }
      } catch (const std::exception&) {
        left_out.push_back(name);
        continue;
      }
    }
    out.accepted.push_back(path);
  }
  std::vector<std::string> parts;
  if (!left_out.empty())
    parts.push_back(names_of(left_out) + (left_out.size() > 1 ? " were" : " was") + " left out - this works with " +
                    task.accepts + ".");
  if (!locked.empty())
    parts.push_back(names_of(locked) + (locked.size() > 1 ? " are" : " is") +
                    " locked with a password - open it with Edit a PDF and save a copy first.");
  if (!missing.empty()) parts.push_back(names_of(missing) + " can't be found any more.");
  if (!parts.empty()) {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : " ") + p;
    out.rejected = s;
  }
  return out;
}

// The order of the tests matters, as the first match decides. PictureRefused has to come before
// UserError, which returns its text as it is, and the search of the message for "password" comes
// before MupdfError, so a locked PDF isn't called damaged.
std::string task_friendly(const std::exception& e) {
  std::string what = e.what();
  if (dynamic_cast<const ToolError*>(&e)) {
    std::string out;
    // Runs of white space become one space, so "a\n  b" reads "a b"; trim has already removed both
    // ends.
    bool space = false;
    for (char c : trim(what)) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        space = true;
        continue;
      }
      if (space) out += ' ';
      space = false;
      out += c;
    }
    return out;
  }
  // A picture refused by its header reads as any picture that can't be read.
  if (dynamic_cast<const PictureRefused*>(&e) && what == kUnreadablePicture)
    return "One of the pictures couldn't be read - it may be damaged or not really a picture.";
  if (dynamic_cast<const UserError*>(&e)) return what;
  if (auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) {
    if (f->code() == std::errc::permission_denied || f->code() == std::errc::operation_not_permitted ||
        f->code() == std::errc::read_only_file_system)
      return "Linux won't let " + brand().name + " write there - a file may be open in another program. Close it and try again.";
    if (f->code() == std::errc::no_such_file_or_directory) return "A file can't be found - it may have been moved or deleted.";
  }
  if (dynamic_cast<const AccessDenied*>(&e))
    return "Linux won't let " + brand().name + " write there - a file may be open in another program. Close it and try again.";
  if (dynamic_cast<const FileMissing*>(&e)) return "A file can't be found - it may have been moved or deleted.";
  std::string l = lower(what);
  if (l.find("decrypt") != std::string::npos || l.find("password") != std::string::npos)
    return "One of the files is locked with a password. Open it with Edit a PDF and save a copy first.";
  if (dynamic_cast<const pdf::MupdfError*>(&e)) return "One of the PDFs looks damaged, so it couldn't be read.";
  if (dynamic_cast<const vips::VError*>(&e))
    return "One of the pictures couldn't be read - it may be damaged or not really a picture.";
  if (dynamic_cast<const ProgramTimeout*>(&e)) return "That took too long and was stopped. Try fewer or smaller files.";
  return "Something went wrong while working on your files. Details were saved to the log file.";
}

void TaskMixin::add_operations(Operations& ops) {
  // Operations added while this wrapper is set answer {"error": sentence} instead of throwing. A
  // UserError is meant for the person and isn't logged. The wrapper is taken off at the end, so
  // that it is in force just for these operations.
  ops.set_wrapper([](const std::string& name, const std::function<json()>& run) -> json {
    try {
      return run();
    } catch (const std::exception& e) {
      if (!dynamic_cast<const UserError*>(&e)) log::error(name + " failed:\n" + e.what());
      return {{"error", task_friendly(e)}};
    } catch (...) {
      log::error(name + " failed: unknown failure");
      return {{"error", "Something went wrong while working on your files. Details were saved to the log file."}};
    }
  });
  ops.add("task_list", this, &TaskMixin::task_list, {});
  ops.add("task_prepare", this, &TaskMixin::task_prepare, {"task_id", {"paths", nullptr}});
  ops.add("task_pick", this, &TaskMixin::task_pick, {"task_id"});
  ops.add("task_run", this, &TaskMixin::task_run, {"task_id", {"paths", nullptr}, {"opts", nullptr}});
  ops.add("task_status", this, &TaskMixin::task_status, {"job"});
  ops.add("rename_preview", this, &TaskMixin::rename_preview, {{"paths", nullptr}, {"opts", nullptr}});
  ops.add("text_transform", this, &TaskMixin::text_transform, {{"text", ""}, {"mode", ""}});
  ops.add("addons", this, &TaskMixin::addons, {});
  ops.add("addon_install", this, &TaskMixin::addon_install, {"key"});
  ops.set_wrapper(nullptr);
}

json TaskMixin::task_list() {
  json tasks = json::array();
  for (const auto& t : TASK_LIST()) tasks.push_back(t.meta());
  return {{"groups", GROUPS}, {"tasks", tasks}};
}

json TaskMixin::task_prepare(std::string task_id, json paths) {
  const Task& t = need_task(task_id);
  FileCheck check = check_files(t, paths_of(paths));
  json files = json::array();
  std::error_code ec;
  for (const auto& f : check.accepted) {
    bool dir = fs::is_directory(f, ec);
    files.push_back({{"path", f.string()}, {"name", f.filename().string()}, {"is_dir", dir},
                     {"size", dir ? std::string("folder") : size_text(fs::file_size(f, ec))}});
  }
  json addon;
  if (t.needs_addon())
    if (const Addon* a = find_addon(*t.addon)) addon = addon_status(*a);
  return {{"task", t.meta()},
          {"rejected", check.rejected ? json(*check.rejected) : json()},
          {"files", files},
          {"options", t.options_for(check.accepted)},
          {"addon", addon}};
}

json TaskMixin::task_pick(std::string task_id) {
  const Task& t = need_task(task_id);
  if (!bridge_._window) throw UserError("File pickers only work in the app window.");
  if (t.pick == "folders") {
    auto folder = bridge_._window->folder_dialog();
    return {{"paths", folder ? json::array({*folder}) : json::array()}};
  }
  std::vector<FileType> types;
  if (t.exts) {
    std::vector<std::string> patterns;
    std::string list;
    // The set is sorted, so Excel files give the label "Excel files (*.xlsm;*.xlsx)". "All files"
    // is offered as well, since check_files refuses what doesn't suit.
    for (const auto& e : *t.exts) {
      patterns.push_back("*" + e);
      list += (list.empty() ? "*" : ";*") + e;
    }
    types.push_back({t.picker + " (" + list + ")", patterns});
  }
  types.push_back({"All files (*.*)", {"*"}});
  return {{"paths", bridge_._window->open_dialog(types, true)}};
}

json TaskMixin::task_run(std::string task_id, json paths, json opts) {
  const Task& t = need_task(task_id);
  need_runner(t);
  // Checked anew, because files may have gone or changed since task_prepare. Refused files don't
  // stop the run as long as enough others remain.
  FileCheck check = check_files(t, paths_of(paths));
  if (t.pick == "files" || t.pick == "folders") {
    if (check.accepted.empty()) throw UserError("Add some " + t.accepts + " first.");
    if (static_cast<int>(check.accepted.size()) < t.min_files)
      throw UserError("Add at least " + std::to_string(t.min_files) + " " + t.accepts + " - you have " +
                      std::to_string(check.accepted.size()) + ".");
  }
  if (t.needs_addon()) {
    const Addon* a = find_addon(*t.addon);
    if (!a || !a->find()) throw UserError("This needs the free " + (a ? a->name : *t.addon) + " add-on - install it first.");
  }
  // An option the page didn't send takes its default, including a name suggested from the files. A
  // value that was sent stays, even an empty one.
  json values = opts.is_object() ? opts : json::object();
  for (const auto& o : t.options_for(check.accepted)) {
    std::string key = o["key"];
    if (!values.contains(key)) values[key] = o["default"];
  }
  std::vector<fs::path> items = check.accepted;
  const Task* task = &t;
  // This call returns while the job is still running, so the files and options are copied into the
  // lambda. The task goes in as a pointer, which is valid because the task list lives as long as
  // the program.
  std::string id = start(t.id, [task, items, values](Job& job) { execute(job, *task, items, values); });
  return {{"job", id}};
}

std::string TaskMixin::start(const std::string& kind, std::function<void(Job&)> work) {
  auto job = std::make_shared<Job>();
  job->id = new_id();
  job->kind = kind;
  {
    std::lock_guard hold(registry_lock_);
    jobs_.push_back(job);
    // Jobs over kKeepJobs are dropped, oldest first. Running jobs and the new one are passed over,
    // so the list can grow beyond the limit while many are running.
    size_t over = jobs_.size() > kKeepJobs ? jobs_.size() - kKeepJobs : 0;
    for (auto it = jobs_.begin(); over > 0 && it != jobs_.end();) {
      bool running;
      {
        // The job's lock must be released before erase, which may destroy the job along with it.
        std::lock_guard j((*it)->lock);
        running = (*it)->state == "running";
      }
      if (!running && *it != job) {
        it = jobs_.erase(it);
        --over;
      } else {
        ++it;
      }
    }
  }
  // The thread holds its own shared_ptr, so the job outlives its removal from the list.
  std::thread([job, work = std::move(work)] { work(*job); }).detach();
  return job->id;
}

size_t TaskMixin::job_count() {
  std::lock_guard hold(registry_lock_);
  return jobs_.size();
}

// A wrapped task works in a temporary folder, and what lies there afterwards is its result; the
// paths the runner returns are used only for an unwrapped task. A std::exception ends as the job's
// error, since nobody could catch it outside this thread.
void TaskMixin::execute(Job& job, const Task& task, const std::vector<fs::path>& items, json opts) {
  std::optional<TempDir> work;
  try {
    job.log("task " + task.id + " started on " + std::to_string(items.size()) + " item(s)");
    std::string save_to = trim(text_opt(opts, "save_to"));
    opts.erase("save_to");
    std::error_code ec;
    if (!save_to.empty() && !fs::is_directory(save_to, ec))
      throw ToolError("The folder chosen under 'Save results in' doesn't exist any more.");
    Log log = [&job](const std::string& line) { job.log(line); };
    json outputs = json::array();
    bool note = task.id == "smaller";
    if (!task.wrap) {
      for (const auto& p : task.run(items, opts, log))
        if (fs::exists(p, ec)) outputs.push_back(out_entry(p, std::nullopt, false));
    } else {
      work.emplace("vorlane_");
      opts["outdir"] = work->path().string();
      task.run(items, opts, log);
      std::vector<fs::path> made;
      // Collected before any move, because moving entries would disturb the walk. Sorting gives a
      // steady order, as the directory's own order is unspecified.
      for (const auto& e : fs::directory_iterator(work->path())) made.push_back(e.path());
      std::sort(made.begin(), made.end(),
                [](const fs::path& a, const fs::path& b) { return lower(a.filename().string()) < lower(b.filename().string()); });
      for (const auto& entry : made) {
        std::optional<fs::path> source = source_for(entry, items);
        // The chosen folder comes first, then the one the source lies in. `dest` counts only when
        // there were no items, as for a QR code.
        fs::path folder = !save_to.empty() ? fs::path(save_to)
                          : source        ? source->parent_path()
                          : task.dest     ? task.dest()
                                          : home_dir();
        std::string name = entry.filename().string();
        bool file = fs::is_regular_file(entry, ec);
        // Added only when the result has its source's name, so clip.mp4 converted to MP4 becomes
        // clip_converted.mp4, and clip.mov becomes clip.mp4. Extensions are compared without
        // regard to case.
        if (!task.suffix.empty() && file && source && entry.stem() == source->stem() &&
            (task.suffix_when == "always" || lower(entry.extension().string()) == lower(source->extension().string())))
          name = entry.stem().string() + task.suffix + entry.extension().string();
        fs::path placed = place(entry, folder / name);
        json out = out_entry(placed, source, note);
        if (task.id == "unzip" && out["is_dir"] == true) list_files(out, placed);
        // Added one at a time, so that snapshot shows results as they arrive and those already
        // placed stay listed if a later move fails.
        std::lock_guard hold(job.lock);
        job.outputs.push_back(std::move(out));
      }
      {
        std::lock_guard hold(job.lock);
        outputs = job.outputs;
      }
      // With nothing made, log lines starting with "FAILED" decide: two of them give "It didn't
      // work for 2 files." Without any, the job ends as done with an empty list.
      if (outputs.empty()) {
        int failed = 0;
        {
          std::lock_guard hold(job.lock);
          for (const auto& l : job.lines)
            if (l.rfind("FAILED", 0) == 0) ++failed;
        }
        if (failed)
          throw ToolError("It didn't work for " + std::to_string(failed) + (failed == 1 ? " file" : " files") +
                          ". The file may be damaged or protected - see Details.");
      }
    }
    job.log("task " + task.id + " done: " + std::to_string(outputs.size()) + " output(s)");
    // Taken after the last log call, since log takes the same lock. One lock for all three fields
    // means that a snapshot can't show "done" with the old progress.
    std::lock_guard hold(job.lock);
    job.outputs = outputs;
    job.progress = "Done.";
    job.state = "done";
  } catch (const std::exception& e) {
    if (dynamic_cast<const ToolError*>(&e)) log::info("task " + task.id + " stopped: " + e.what());
    else log::error("task " + task.id + " failed:\n" + e.what());
    std::string sentence = task_friendly(e);
    std::lock_guard hold(job.lock);
    job.error = sentence;
    job.state = "error";
  }
}

json TaskMixin::task_status(std::string id) {
  std::shared_ptr<Job> job;
  {
    // Held just for the search; the shared_ptr keeps the job alive for snapshot even if start
    // drops it meanwhile.
    std::lock_guard hold(registry_lock_);
    for (const auto& j : jobs_)
      if (j->id == id) job = j;
  }
  if (!job) throw UserError("That job has finished and been forgotten - run it again.");
  return job->snapshot();
}

json TaskMixin::rename_preview(json paths, json opts) {
  FileCheck check = check_files(need_task("rename"), paths_of(paths));
  json rows = json::array();
  int changes = 0;
  std::set<fs::path> earlier;
  for (const auto& [old, now] : intake::rename_preview(check.accepted, _rename_opts(opts))) {
    std::string folder = old.parent_path().string();
    // Cuts off the folder and its slash instead of taking filename(), so that a slash inside the
    // new name stays visible to bad_name. min keeps substr from throwing on a shorter path.
    std::string name = folder.empty() ? now.string() : now.string().substr(std::min(now.string().size(), folder.size() + 1));
    bool changed = now != old;
    std::error_code ec;
    // symlink_status doesn't follow links, so a link to a missing file also counts as a taken
    // name. `earlier` holds the unchanged names too, so no later row can claim one.
    bool clash = changed && (bad_name(name) || earlier.count(now) || fs::exists(fs::symlink_status(now, ec)));
    earlier.insert(now);
    if (changed && !clash) ++changes;
    rows.push_back({{"old", old.filename().string()}, {"new", name}, {"changed", changed}, {"clash", clash}});
  }
  return {{"rows", rows}, {"changes", changes}, {"rejected", check.rejected ? json(*check.rejected) : json()}};
}

json TaskMixin::text_transform(json text, json mode) {
  std::string t = text.is_string() ? text.get<std::string>() : "";
  std::string m = mode.is_string() ? mode.get<std::string>() : "";
  return {{"text", transform_text(t, text_mode_of(m))}};
}

json TaskMixin::addons() {
  json list = json::array();
  for (const auto& a : ADDONS()) list.push_back(addon_status(a));
  return {{"addons", list}};
}

// Nothing is downloaded or run from the web: the person installs the package from the system's own archive.
json TaskMixin::addon_install(std::string key) {
  const Addon* a = find_addon(key);
  if (!a) throw UserError("Unknown add-on.");
  if (a->find()) return {{"installed", true}};
  // The instructions go out as a UserError, which the wrapper hands to the page unchanged and
  // without logging a failure.
  throw UserError(install_sentence(*a));
}

}  // namespace vm::intake
