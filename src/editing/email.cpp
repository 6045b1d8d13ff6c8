/*
 * Hands a file to the person's mail program, with a clipboard route behind it. email_with looks up
 * the mail program, gets from attachable a path that can be passed on, and runs xdg-email on a
 * detached thread. No mail program, a failed copy or a failed run each lead to fallback, which
 * works with the original file and not the copy. Copies stay on disk until forget_mail_copies, as
 * the mail program may still need them.
 */
#include "editing/email.h"

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/shell.h"

namespace vm::editing {
namespace fs = std::filesystem;
namespace {

// Guards g_lookup, which one thread may replace while another reads it.
std::mutex g_lookup_lock;
std::function<std::optional<std::string>()> g_lookup;

std::optional<std::string> desktop_mail_app() {
  GAppInfo* app = g_app_info_get_default_for_uri_scheme("mailto");
  if (!app) return std::nullopt;
  const char* name = g_app_info_get_name(app);
  std::optional<std::string> out;
  if (name && *name) out = name;
  // The app info is owned here and must be released, but the name belongs to it, so the name is
  // copied into a string first.
  g_object_unref(app);
  return out;
}

// The byte is unsigned so that the parts of UTF-8 letters (0x80 and up) pass; as signed values
// they would be below 0x20 and count as awkward.
bool awkward(unsigned char c) { return c == '\'' || c == '"' || c == ',' || c == '\\' || c < 0x20 || c == 0x7F; }

fs::path copies_folder() { return config_dir() / "mail-copies"; }

json fallback(const std::string& file, Window* window) {
  bool copied = false, opened = false;
  try {
    copied = window && window->copy_files({file});
  } catch (const std::exception& e) {
    log::warning(std::string("couldn't copy the file: ") + e.what());
  }
  if (!copied && window) log::info("couldn't copy the file");
  try {
    opened = run_program({"xdg-open", "mailto:?subject=" + percent_encode(fs::path(file).stem().string())}) == 0;
  } catch (const std::exception& e) {
    log::warning(std::string("couldn't open the mail link: ") + e.what());
  }
  // An opened mail link changes the sentence only when the file was copied too; without the copy
  // the person has to attach it by hand either way.
  std::string status = copied && opened
                           ? "Your email opened and the file is copied - click in the message and press Ctrl+V to attach it."
                       : copied ? "The file is copied - open your email, start a message and press Ctrl+V to attach it."
                                : "Open your email and attach the file - it's next to the original.";
  return {{"how", copied ? "clipboard" : "manual"}, {"status", status}, {"path", file}};
}

}  // namespace

std::optional<std::string> default_mail_app() {
  std::function<std::optional<std::string>()> lookup;
  {
    // Only the copying of the function is done under the lock. The look-up runs after it is
    // released, so a slow one holds nobody up.
    std::lock_guard hold(g_lookup_lock);
    lookup = g_lookup;
  }
  try {
    return lookup ? lookup() : desktop_mail_app();
  } catch (const std::exception& e) {
    log::warning(std::string("couldn't find the default mail app: ") + e.what());
    return std::nullopt;
  }
}

void use_mail_app_lookup(std::function<std::optional<std::string>()> lookup) {
  std::lock_guard hold(g_lookup_lock);
  g_lookup = std::move(lookup);
}

std::string attachable(const std::string& file) {
  std::string name = fs::path(file).filename().string();
  bool plain = true;
  // The whole path is tested, not just the name: a comma in a folder's name also leads to a copy.
  // The file "a,b.pdf" is copied as "a_b.pdf".
  for (unsigned char c : file)
    if (awkward(c)) plain = false;
  if (plain) return file;
  std::string clean;
  for (unsigned char c : name) clean += awkward(c) ? '_' : static_cast<char>(c);
  fs::path folder = copies_folder();
  make_config_dir();
  fs::create_directories(folder);
  // Set on each call, so a folder that already existed with wider access is narrowed before a file
  // goes into it.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  // A folder per copy, so that two files cleaned to one name never meet.
  fs::path own = folder / std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  fs::create_directories(own);
  fs::path copy = own / clean;
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  return copy.string();
}

void forget_mail_copies() {
  std::error_code ec;
  fs::remove_all(copies_folder(), ec);
}

json email_with(const std::string& file, Window* window) {
  std::string name = fs::path(file).filename().string();
  std::optional<std::string> app = default_mail_app();
  if (!app) return fallback(file, window);
  std::string attach;
  try {
    attach = attachable(fs::absolute(file).string());
  } catch (const std::exception& e) {
    log::warning(std::string("couldn't make a copy to attach: ") + e.what());
    return fallback(file, window);
  }
  std::vector<std::string> argv = {"xdg-email", "--subject", fs::path(file).stem().string(), "--attach", attach};
  // The mail program may stay open as long as the person writes, so nobody waits for it here.
  std::thread([argv, file, window] {
    // Stays -1 when run_program throws, so that case takes the same way out as a bad exit code.
    int code = -1;
    try {
      code = run_program(argv);
    } catch (const std::exception& e) {
      log::warning(std::string("xdg-email failed: ") + e.what());
    }
    if (code == 0) return;
    log::warning("xdg-email failed with exit code " + std::to_string(code));
    json answer = fallback(file, window);
    // dump() turns the sentence into a quoted and escaped script string; the test before it skips
    // a page without a toast function.
    if (window) window->evaluate("window.toast && toast(" + json(answer["status"]).dump() + ")");
  }).detach();
  return {{"how", "app"}, {"status", "Opening a new email in " + *app + " with " + name + " attached\u2026"}};
}

}  // namespace vm::editing
