// The update check: whether a newer version is published, the person's update settings (self-
// install on or off, a version put off for a week), the hand-over of a ready update to its
// installer at close or on "Restart now", and the one report after a self-install.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frame/bridge.h"
#include "frame/updater.h"

namespace vm {

inline constexpr double UPDATE_EVERY = 86400;    // least time between two fetches unless forced
inline constexpr double SNOOZE = 604800;         // how long "Not now" hides a version
inline constexpr double REPORT_WINDOW = 259200;  // how long an install's outcome is reported
inline constexpr size_t MANIFEST_LIMIT = 65536;  // bytes
inline constexpr double MANIFEST_TIMEOUT = 5;    // seconds, connecting and each read
inline constexpr size_t NOTES_LIMIT = 200;       // characters

// The manifest address: the setting update_url when non-empty, else VORLANE_UPDATE_URL when set
// (empty turns the check off), else the brand's; trimmed.
std::string manifest_address(const json& settings);
// Only the JSON value false turns self-install off.
bool auto_updates(const json& settings);
// A time stamp kept in the settings, as seconds since the epoch; one after `now` counts as never
// (0), so a clock set back, or a hand-edited file, can't stop the check or hide a version.
double stamp_of(const json& stamp, double now);
// Whether `version` was put off with "Not now" less than SNOOZE before `now`.
bool snoozed(const json& settings, const std::string& version, double now);
// The keys that report an earlier hand-over (`update_installing`) to the check: {updated,
// updated_notes} or {update_failed}, none once it is over REPORT_WINDOW old or empty.
json install_report(const json& installing, const std::string& current, double now);
// The manifest at `address` (https, or http to this computer; redirects followed by hand and
// checked), at most MANIFEST_LIMIT bytes of UTF-8 JSON. Throws std::runtime_error with the reason.
json fetch_manifest(const std::string& address, const std::string& user_agent);

class UpdateOps : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;

  json update_check(bool force);
  json update_status();
  json update_restart();
  json update_settings_get();
  json update_settings_set(bool on);
  json update_snooze(json version);
  // Hands a ready update to its installer once the program quits; never a page operation. True
  // when the helper started. Never throws.
  bool update_on_exit(bool relaunch);

  // Tests: the updater is made with this setup instead of this run's.
  void use_setup(update::UpdaterSetup setup);

 private:
  update::Updater& updater();

  std::mutex lock_;
  std::unique_ptr<update::Updater> updater_;
  std::optional<update::UpdaterSetup> setup_;
};

}  // namespace vm
