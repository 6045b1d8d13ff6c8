/*
 * Serves the home screen: checked theme and look settings, the recent list, pickers and facts
 * about paths. add_operations binds the request names to methods, which keep no state of their own
 * and go through the settings, the recent list or the bridge's window. Programs are started by one
 * spawn helper from an argument list, and its callers must then collect the child, by waiting for
 * it or on a detached thread, so that no zombie stays behind.
 */
#include "frame/shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include "base/errors.h"
#include "base/text.h"
#include "frame/brand.h"
#include "frame/opener.h"
#include "frame/recent.h"
#include "frame/settings.h"

extern char** environ;

namespace vm {
namespace fs = std::filesystem;

namespace {

// Sorting comes before unique, which drops only equal neighbours; ".pdf" is therefore listed once
// even when the opener names it too.
std::vector<std::string> openable_with_pdf() {
  std::vector<std::string> all;
  if (const Opener* copies = opener()) all = copies->endings();
  all.push_back(".pdf");
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// Anything but the three known words, or a value that isn't text, falls back to "system", so a
// damaged settings file still gives a usable theme.
std::string stored_theme(const json& s) {
  if (s.contains("theme") && s["theme"].is_string()) {
    std::string t = s["theme"];
    if (t == "system" || t == "light" || t == "dark") return t;
  }
  return "system";
}

}  // namespace

std::string stored_look(const json& s) {
  if (s.contains("look") && s["look"].is_string()) {
    std::string l = s["look"];
    if (std::find(LOOKS.begin(), LOOKS.end(), l) != LOOKS.end()) return l;
  }
  return "classic";
}

// A look without an entry here gets the classic colours, so a name added to LOOKS needs its own
// pair. The "classic" entry must stay, because the fallback uses it without testing for it.
std::string look_desk(const std::string& look, bool dark) {
  static const std::map<std::string, std::pair<std::string, std::string>> desk = {
      {"classic", {"#eceae6", "#17181a"}},
      {"highlighter", {"#f6f7fb", "#0e1526"}},
      {"teal", {"#eef5f2", "#0d1a18"}},
      {"midnight", {"#f4f2ff", "#0f1024"}},
  };
  auto it = desk.find(look);
  if (it == desk.end()) it = desk.find("classic");
  return dark ? it->second.second : it->second.first;
}

// A kind that matches no branch, such as "any", reaches the end and gets the all-files filter.
std::vector<FileType> file_types(const std::string& kind) {
  if (kind == "pdf") return {{"PDF files (*.pdf)", {"*.pdf"}}};
  if (kind == "doc") {
    std::vector<std::string> patterns;
    std::string list;
    for (const auto& ext : openable_with_pdf()) {
      patterns.push_back("*" + ext);
      // For ".jpg" and ".pdf" the label's list grows to "*.jpg;*.pdf", while the patterns stay
      // separate.
      list += (list.empty() ? "*" : ";*") + ext;
    }
    return {{"Documents and pictures (" + list + ")", patterns},
            {"PDF files (*.pdf)", {"*.pdf"}},
            {"All files (*.*)", {"*"}}};
  }
  const std::vector<std::string> pictures = {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.webp",
                                             "*.tif", "*.tiff", "*.heic", "*.heif"};
  if (kind == "image") return {{"Pictures (*.png;*.jpg;*.jpeg;*.gif;*.bmp;*.webp;*.tif;*.tiff;*.heic;*.heif)", pictures}};
  // Pages from other files: PDFs and pictures.
  if (kind == "pages") {
    std::vector<std::string> both = pictures;
    both.insert(both.begin(), "*.pdf");
    return {{"PDFs and pictures (*.pdf;*.png;*.jpg;*.jpeg;*.gif;*.bmp;*.webp;*.tif;*.tiff;*.heic;*.heif)", both},
            {"All files (*.*)", {"*"}}};
  }
  return {{"All files (*.*)", {"*"}}};
}

namespace {

// Looks the program up on PATH and hands the child's pid to the caller, who must wait for it. The
// argument list must hold at least the program's name. The char pointers borrow from argv, which
// outlives the call.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0)
    throw std::runtime_error("couldn't start " + argv[0]);
  return pid;
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so only errors other than EINTR
  // end it.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void start_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  // Reaped in the background so that no zombie is left; nobody waits for the answer.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

// Polls about every 20 ms, looking at the child before the clock, so a wait of 0 still checks
// once. With 0.05 it looks at roughly 0, 20, 40 and 60 ms and then gives up.
std::optional<int> start_program(const std::vector<std::string>& argv, double wait) {
  pid_t pid = spawn(argv);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child outlived the wait, so this thread takes over collecting it, and the pid must not be
  // waited for anywhere else.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return std::nullopt;
}

void ShellOps::add_operations(Operations& ops) {
  ops.add("startup", this, &ShellOps::startup, {});
  ops.add("theme_get", this, &ShellOps::theme_get, {});
  ops.add("theme_set", this, &ShellOps::theme_set, {"theme"});
  ops.add("look_set", this, &ShellOps::look_set, {"look"});
  ops.add("recent", this, &ShellOps::recent, {});
  ops.add("forget_recent", this, &ShellOps::forget_recent, {"path"});
  ops.add("pick_files", this, &ShellOps::pick_files, {{"kind", "pdf"}, {"multiple", false}});
  ops.add("pick_folder", this, &ShellOps::pick_folder, {});
  ops.add("show_in_folder", this, &ShellOps::show_in_folder, {"path"});
  ops.add("open_external", this, &ShellOps::open_external, {"path"});
  ops.add("file_info", this, &ShellOps::file_info, {"paths"});
}

json ShellOps::startup() {
  json s = load_settings();
  return {{"theme", stored_theme(s)},
          {"look", stored_look(s)},
          {"recent", recent_files()},
          {"start_files", bridge_.start_files()},
          {"version", brand().version},
          {"dev", bridge_._window == nullptr},
          {"name", brand().name},
          {"ai_name", brand().ai_name},
          {"openable", openable_with_pdf()},
          {"mac", false},
          {"carry_on", bridge_._carry_on_card()}};
}

json ShellOps::theme_get() { return {{"theme", stored_theme(load_settings())}}; }

json ShellOps::theme_set(std::string theme) {
  // Checked before the settings are touched, so an unknown name is refused and the stored theme
  // stays as it was.
  if (theme != "system" && theme != "light" && theme != "dark") throw UserError("Unknown theme.");
  change_settings([&](json& s) { s["theme"] = theme; });
  return {{"theme", theme}};
}

json ShellOps::look_set(std::string look) {
  if (std::find(LOOKS.begin(), LOOKS.end(), look) == LOOKS.end()) throw UserError("Unknown look.");
  change_settings([&](json& s) { s["look"] = look; });
  return {{"look", look}};
}

json ShellOps::recent() { return {{"recent", recent_files()}, {"carry_on", bridge_._carry_on_card()}}; }

json ShellOps::forget_recent(std::string path) {
  // The vm:: prefix picks the free function; without it the name would mean this method, which
  // would call itself without end.
  vm::forget_recent(path);
  return {{"recent", recent_files()}};
}

json ShellOps::pick_files(std::string kind, bool multiple) {
  if (!bridge_._window) throw UserError("File pickers only work in the app window.");
  return {{"paths", bridge_._window->open_dialog(file_types(kind), multiple)}};
}

json ShellOps::pick_folder() {
  if (!bridge_._window) throw UserError("Folder pickers only work in the app window.");
  auto folder = bridge_._window->folder_dialog();
  // The path is JSON null when the dialog gives back no folder.
  return {{"path", folder ? json(*folder) : json()}};
}

// Absolute, so that a name beginning with "-" is never taken for an option.
json ShellOps::show_in_folder(std::string path) {
  if (trim(path).empty()) throw UserError("There's no file to show.");
  start_program({"xdg-open", fs::absolute(path).parent_path().string()});
  return {{"ok", true}};
}

json ShellOps::open_external(std::string path) {
  if (trim(path).empty()) throw UserError("There's no file to open.");
  start_program({"xdg-open", fs::absolute(path).string()});
  return {{"ok", true}};
}

json ShellOps::file_info(std::vector<std::string> paths) {
  json files = json::array();
  for (const auto& p : paths) {
    fs::path fp(p);
    std::string ext = fp.extension().string();
    // The parameter is unsigned char because tolower is undefined for negative values, which bytes
    // of non-ASCII names can be. ".PDF" becomes ".pdf".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Taking the error here makes both tests below answer false for a path that can't be examined,
    // so one bad path doesn't fail the whole list.
    std::error_code ec;
    files.push_back({{"path", p},
                     {"name", fp.filename().string()},
                     {"ext", ext},
                     {"is_dir", fs::is_directory(fp, ec)},
                     {"exists", fs::exists(fp, ec)}});
  }
  return {{"files", files}};
}

}  // namespace vm
