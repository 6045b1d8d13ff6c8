// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/lo_profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <pugixml.hpp>

#include "base/files.h"
#include "base/text.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/programs.h"
#include "intake/tools.h"

namespace vm::intake {

namespace {

// Gives each LibreOffice run a profile folder of its own, copied from one that is prepared once
// per program path. lay_out_profile drives it: the first caller for a path starts LibreOffice on
// an empty profile and marks the version read from the installation, while later callers wait on
// the shared state. The lock covers that state only, not the slow preparing and copying. When
// preparing fails, a run gets a profile with just the version mark, or none if the version is
// unknown.
constexpr int kMostPrepareSeconds = 60;
const char* const kSettings = "registrymodifications.xcu";

// `version` goes into the XML unescaped; libreoffice_version lets through only digits and dots.
std::string version_item(const std::string& version) {
  return "<item oor:path=\"/org.openoffice.Setup/Product\"><prop oor:name=\"ooSetupLastVersion\" oor:op=\"fuse\"><value>" +
         version + "</value></prop></item>\n";
}

// Settings that already name a last version come back unchanged. Otherwise the item is put before
// the last closing tag, and settings that are absent or lack that tag are replaced by a new
// document holding only this item.
std::string settings_with_version(const std::optional<std::string>& settings, const std::string& version) {
  static const std::string end = "</oor:items>";
  if (settings && settings->find("ooSetupLastVersion") != std::string::npos) return *settings;
  if (settings) {
    size_t at = settings->rfind(end);
    if (at != std::string::npos) return settings->substr(0, at) + version_item(version) + settings->substr(at);
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
         version_item(version) + end + "\n";
}

// A folder that is already there is accepted and also narrowed to its owner; anything else under
// that name throws.
void make_owner_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::create_directory(dir, ec) && !fs::is_directory(dir)) throw_file_error(ec ? ec.value() : EEXIST, dir.string());
  ::chmod(dir.c_str(), 0700);
}

// Only folders and plain files are copied: the prepared profile is LibreOffice's own making.
void copy_profile(const fs::path& from, const fs::path& to) {
  // The top folder comes first, and the iterator gives a folder before its contents, so each
  // file's parent exists when it is written.
  make_owner_folder(to);
  for (fs::recursive_directory_iterator it(from), end; it != end; ++it) {
    fs::path target = to / fs::relative(it->path(), from);
    if (it->is_directory() && !it->is_symlink()) {
      make_owner_folder(target);
    } else if (it->is_regular_file() && !it->is_symlink()) {
      auto bytes = read_file(it->path());
      if (!bytes) throw_file_error(EIO, it->path().string());
      write_file(target, *bytes, 0600);
    }
  }
}

// Works on a prepared profile, whose other settings are kept, and on a path not there yet, where
// the folders are made from the top down.
void mark_version(const fs::path& profile, const std::string& version) {
  fs::path user = profile / "user";
  make_owner_folder(profile);
  make_owner_folder(user);
  write_file(user / kSettings, settings_with_version(read_file(user / kSettings), version), 0600);
}

// None moves to Making, then to Ready or Failed, which both last until the program ends. Only a
// stopped preparation goes back to None.
struct Prepared {
  enum class State { None, Making, Ready, Failed } state = State::None;
  std::unique_ptr<TempDir> dir;  // holds "profile" once Ready
  std::string version;
};

// Guards the map and its entries; g_changed is notified whenever an entry leaves Making.
std::mutex g_lock;
std::condition_variable g_changed;
std::map<std::string, Prepared>& prepared() {
  static std::map<std::string, Prepared> p;
  return p;
}

// LibreOffice's own first start on an empty profile, which it ends once started.
std::unique_ptr<TempDir> prepare(const fs::path& soffice, const std::string& version, int timeout,
                                 const std::function<bool()>& stop) {
  auto dir = std::make_unique<TempDir>("vm-lo-");
  fs::path profile = dir->path() / "profile";
  ProgramResult r;
  try {
    // The caller's limit counts only below the cap: 120 seconds become 60, 30 stay 30.
    // ProgramStopped is not caught here, so lay_out_profile can reset the state.
    r = run_program({{soffice.string(), profile_argument(profile), "--headless", "--norestore", "--terminate_after_init"},
                     static_cast<double>(std::min(timeout, kMostPrepareSeconds)),
                     {},
                     stop});
  } catch (const ProgramTimeout&) {
    log::info("LibreOffice took too long to prepare its profile; each conversion starts a new one");
    return nullptr;
  }
  std::error_code ec;
  // A clean exit alone is not enough: without the settings file there is no profile worth copying.
  if (r.code != 0 || !fs::is_regular_file(profile / "user" / kSettings, ec)) {
    log::info("LibreOffice did not prepare a profile (exit " + std::to_string(r.code) +
              "); each conversion starts a new one");
    return nullptr;
  }
  if (!version.empty()) mark_version(profile, version);
  return dir;
}

}  // namespace

std::string profile_argument(const fs::path& profile) {
  return "-env:UserInstallation=file://" + percent_encode(fs::absolute(profile).string(), "/");
}

std::string libreoffice_version(const fs::path& soffice) {
  std::error_code ec;
  // Links are resolved first, since the registry is found relative to the real program:
  // /opt/lo/program/soffice leads to /opt/lo/share/registry/main.xcd.
  fs::path program = fs::canonical(soffice, ec);
  if (ec) return "";
  fs::path registry = program.parent_path().parent_path() / "share" / "registry" / "main.xcd";
  pugi::xml_document doc;
  if (!fs::is_regular_file(registry, ec) || !doc.load_file(registry.c_str())) return "";
  // The schema declares the property with an empty value; the data part gives it.
  for (pugi::xpath_node found : doc.select_nodes("//prop[@oor:name='ooSetupVersion']/value")) {
    std::string v = found.node().child_value();
    // "7.4" passes; an empty value or one with letters does not, and the search goes on to the
    // next match.
    bool plain = !v.empty() && v.size() <= 16 && std::isdigit(static_cast<unsigned char>(v.front())) &&
                 std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (plain) return v;
  }
  return "";
}

void lay_out_profile(const fs::path& soffice, const fs::path& profile, int timeout, const std::function<bool()>& stop) {
  std::unique_lock hold(g_lock);
  // The reference stays good while the lock is released, because std::map does not move its nodes
  // and no entry is erased.
  Prepared& p = prepared()[soffice.string()];
  // Wakes every 100 ms so that this caller's own `stop` is noticed. If the preparing caller was
  // stopped, the state is None again and one of the waiters takes over below.
  while (p.state == Prepared::State::Making) {
    if (stop && stop()) throw ProgramStopped();
    g_changed.wait_for(hold, std::chrono::milliseconds(100));
  }
  if (p.state == Prepared::State::None) {
    p.state = Prepared::State::Making;
    hold.unlock();
    std::string version = libreoffice_version(soffice);
    std::unique_ptr<TempDir> made;
    try {
      made = prepare(soffice, version, timeout, stop);
    } catch (const ProgramStopped&) {
      hold.lock();
      p.state = Prepared::State::None;  // the next conversion tries again
      g_changed.notify_all();
      throw;
    } catch (const std::exception& e) {
      // Other errors don't end the conversion: `made` stays empty, the state becomes Failed, and
      // later callers don't try again.
      log::info(std::string("LibreOffice's profile couldn't be prepared: ") + e.what());
    }
    hold.lock();
    p.version = version;
    // The entry keeps the temporary folder, so the profile is there for every later copy.
    p.dir = std::move(made);
    p.state = p.dir ? Prepared::State::Ready : Prepared::State::Failed;
    g_changed.notify_all();
  }
  // Once Ready the prepared profile never changes until the program ends: copied unlocked.
  std::optional<fs::path> from;
  if (p.state == Prepared::State::Ready) from = p.dir->path() / "profile";
  std::string version = p.version;
  hold.unlock();
  if (from) copy_profile(*from, profile);
  else if (!version.empty()) mark_version(profile, version);
}

std::optional<fs::path> prepared_profile(const fs::path& soffice) {
  std::lock_guard hold(g_lock);
  // Looks with find, not [], so that asking adds no entry. A profile still being made counts as
  // none, without waiting.
  auto it = prepared().find(soffice.string());
  if (it == prepared().end() || it->second.state != Prepared::State::Ready) return std::nullopt;
  return it->second.dir->path() / "profile";
}

}  // namespace vm::intake
