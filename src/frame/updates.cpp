/*
 * Finds out from a manifest on the web whether a newer version exists, hands it to the Updater and
 * reports the outcome to the page. The settings carry the state between runs: the last check, the
 * offer it found, a snooze, and a note that an install was begun. update_check ties these
 * together, reading the note first, then choosing between the kept offer and a new fetch. A ready
 * update is installed through update_on_exit, which update_restart also calls before it closes the
 * window. The one Updater is built on first use under lock_.
 */
#include "frame/updates.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "base/text.h"
#include "frame/brand.h"
#include "frame/close_question.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "net/http.h"

namespace vm {

namespace {

double now() { return static_cast<double>(std::time(nullptr)); }

// A field of the wrong type reads as empty text, so a malformed manifest or setting counts as a
// missing one instead of throwing.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string notes_of(const json& v) { return first_chars(text_of(v), NOTES_LIMIT); }

double number_of(const json& v) { return v.is_number() ? v.get<double>() : 0; }

// The offer's fields the page and the updater need, taken from a manifest (the Linux ones) or
// from the copy kept of the last one; the link already resolved and checked.
json offer_of(const json& manifest, const std::string& address) {
  // Taken before the link is checked: a link that is then refused empties only the url, and the
  // version is still offered. Without any linux_url the version is empty, which update_check reads
  // as nothing new.
  const bool offered = !text_of(manifest.value("linux_url", json())).empty();
  std::string url = text_of(manifest.value("linux_url", json()));
  if (!url.empty()) {
    url = update::resolve(address, url);
    if (!update::address_ok(url)) url.clear();
  }
  return {{"version", offered ? trim(text_of(manifest.value("linux_version", json()))) : ""},
          {"url", url},
          {"notes", notes_of(manifest.value("linux_notes", json()))},
          {"file", manifest.value("linux_file", json())},
          {"sha256", manifest.value("linux_sha256", json())},
          {"size", manifest.value("linux_size", json())},
          {"signature", manifest.value("linux_signature", json())}};
}

}  // namespace

// The setting wins over the environment variable, which wins over the brand. A variable that is
// set but blank still counts, giving an empty address, and that turns the check off.
std::string manifest_address(const json& settings) {
  const std::string set = trim(text_of(settings.value("update_url", json())));
  if (!set.empty()) return set;
  if (const char* env = std::getenv("VORLANE_UPDATE_URL")) return trim(env);
  return trim(brand().update_url);
}

// Only a stored false turns automatic updates off; a missing entry, null or a value of another
// type leaves them on.
bool auto_updates(const json& settings) {
  auto it = settings.find("update_auto");
  return it == settings.end() || !(it->is_boolean() && !it->get<bool>());
}

// A stamp later than `at` counts as 0, so a clock that was set back can't hold off checks or
// stretch a snooze: a stamp of 2000 read at 1500 gives 0.
double stamp_of(const json& v, double at) {
  const double stamp = number_of(v);
  return stamp > at ? 0 : stamp;
}

// A snooze holds for one exact version text, so a later version is offered at once. A missing or
// future stamp comes out as 0 and doesn't snooze.
bool snoozed(const json& settings, const std::string& version, double at) {
  const json s = settings.value("update_snoozed", json());
  if (!s.is_object() || text_of(s.value("version", json())) != version) return false;
  const double put_off = stamp_of(s.value("at", json()), at);
  return put_off > 0 && at - put_off < SNOOZE;
}

// Judges the install by the version now running: with 1.4.0 noted, running 1.4.0 or later reports
// it as updated, while 1.3.9 reports a failure. A note older than REPORT_WINDOW gives an empty
// report.
json install_report(const json& installing, const std::string& current, double at) {
  if (!installing.is_object()) return json::object();
  const std::string version = text_of(installing.value("version", json()));
  if (version.empty() || at - number_of(installing.value("at", json())) > REPORT_WINDOW) return json::object();
  if (update::compare_check(current, version) >= 0)
    return {{"updated", version}, {"updated_notes", notes_of(installing.value("notes", json()))}};
  return {{"update_failed", version}};
}

json fetch_manifest(const std::string& start, const std::string& user_agent) {
  std::string address = start;
  for (int hop = 0;; ++hop) {
    // Checked again on each hop, so a redirect can't lead from https to plain http on another
    // computer.
    if (!update::address_ok(address)) throw std::runtime_error("the address isn't https: " + address);
    net::HttpRequest request;
    request.url = address;
    request.headers = {{"User-Agent", user_agent}};
    request.timeout = MANIFEST_TIMEOUT;
    request.max_bytes = MANIFEST_LIMIT;
    std::string body;
    const auto response = net::http_send(request, [&](std::string_view piece) {
      body.append(piece);
      return true;
    });
    if (response.status >= 300 && response.status < 400) {
      // Hops count from 0, so with MAX_REDIRECTS at 5 the redirects of hops 0 to 4 are followed
      // and one on the sixth response throws. A redirect without a location ends here as well.
      auto location = response.headers.find("location");
      if (location == response.headers.end() || hop >= update::MAX_REDIRECTS)
        throw std::runtime_error("sent on too many times");
      address = update::resolve(address, location->second);
      continue;
    }
    if (response.status < 200 || response.status >= 300)
      throw std::runtime_error("HTTP " + std::to_string(response.status));
    if (response.too_big || body.size() > MANIFEST_LIMIT)
      throw std::runtime_error("the manifest is bigger than " + std::to_string(MANIFEST_LIMIT) + " bytes");
    // With exceptions off, a syntax error gives a discarded value, which isn't an object, so the
    // next line refuses it together with arrays and bare values.
    json doc = json::parse(body, nullptr, false);  // malformed UTF-8 is refused here too
    if (!doc.is_object()) throw std::runtime_error("the manifest isn't a JSON object");
    return doc;
  }
}

void UpdateOps::add_operations(Operations& ops) {
  ops.add("update_check", this, &UpdateOps::update_check, {{"force", false}});
  ops.add("update_status", this, &UpdateOps::update_status, {});
  ops.add("update_restart", this, &UpdateOps::update_restart, {});
  ops.add("update_settings_get", this, &UpdateOps::update_settings_get, {});
  ops.add("update_settings_set", this, &UpdateOps::update_settings_set, {"auto"});
  ops.add("update_snooze", this, &UpdateOps::update_snooze, {"version"});
}

// Has an effect only before the first call of updater(), which reads setup_ once, when it builds
// the Updater.
void UpdateOps::use_setup(update::UpdaterSetup setup) {
  std::lock_guard hold(lock_);
  setup_ = std::move(setup);
}

// startup() runs under the lock, so a second caller waits until an earlier run's update has been
// restored or cleared. If it throws, the Updater is kept and startup isn't tried again.
update::Updater& UpdateOps::updater() {
  std::lock_guard hold(lock_);
  if (!updater_) {
    updater_ = std::make_unique<update::Updater>(setup_ ? *setup_ : update::default_setup());
    try {
      updater_->startup();
    } catch (const std::exception& e) {
      log::error(std::string("update folder\n") + e.what());
    }
  }
  return *updater_;
}

json UpdateOps::update_check(bool force) {
  const json settings = load_settings();
  json report = json::object();
  // The note is cleared in the stored settings before it is judged, so an install is reported
  // once. The report is made from the copy loaded above, which still holds the note.
  if (settings.contains("update_installing") && !settings["update_installing"].is_null()) {
    change_settings([](json& s) { s["update_installing"] = nullptr; });
    report = install_report(settings["update_installing"], brand().version, now());
  }
  // Each return below goes through this, so the install report reaches the page even when the
  // check is off, skipped or offline.
  auto answer = [&](json record) {
    record.update(report);
    return record;
  };
  const std::string address = manifest_address(settings);
  if (address.empty()) return answer({{"enabled", false}});
  update::Updater& up = updater();
  const bool on = auto_updates(settings);

  // The daily limit spares the relay, not the person: what the last fetch found is offered at
  // every start until it is installed, put off or replaced.
  const bool recent = !force && now() - stamp_of(settings.value("update_checked", json()), now()) < UPDATE_EVERY;
  json offer;
  if (recent) {
    // A finished download is answered from the ready record, without a fetch or a new start; its
    // notes come from update_notes, saved when the download was started.
    const json ready = up.ready();
    if (on && ready.is_object())
      return answer({{"enabled", true},
                     {"newer", true},
                     {"version", ready["version"]},
                     {"current", brand().version},
                     {"url", ""},
                     {"notes", notes_of(settings.value("update_notes", json()))},
                     {"auto", true},
                     {"update", up.status()}});
    offer = settings.value("update_found", json());
    if (!offer.is_object()) return answer({{"enabled", true}, {"newer", false}, {"skipped", true}});
  } else {
    json manifest;
    try {
      manifest = fetch_manifest(address, exe_stem() + "/" + brand().version);
    } catch (const std::exception& e) {
      log::info(std::string("update check failed: ") + e.what());
      // Returns before update_checked is written, so a failed fetch doesn't use up the interval
      // and the next check tries again.
      return answer({{"enabled", true}, {"newer", false}, {"offline", true}});
    }
    offer = offer_of(manifest, address);
  }

  const std::string version = text_of(offer.value("version", json()));
  // A kept offer is compared afresh too, so once its version is running it no longer counts as
  // newer.
  bool newer = !version.empty() && update::compare_check(version, brand().version) > 0;
  // Stamped only after a real fetch; stamping a skipped check would push the next fetch back at
  // every start. A manifest with nothing newer also drops the offer kept from before.
  if (!recent) {
    change_settings([&](json& s) {
      s["update_checked"] = now();
      if (newer) s["update_found"] = offer;
      else s.erase("update_found");
    });
  }
  // Applied after the offer is stored, so the offer outlasts the snooze and can return without a
  // fetch. A forced check shows it regardless.
  if (newer && !force && snoozed(settings, version, now())) newer = false;
  json record = {{"enabled", true},
                 {"newer", newer},
                 {"version", version},
                 {"current", brand().version},
                 {"url", text_of(offer.value("url", json()))},
                 {"notes", notes_of(offer.value("notes", json()))}};
  if (recent) record["skipped"] = true;

  if (newer && on) {
    const json state = up.start({{"version", version},
                                 {"file", offer.value("file", json())},
                                 {"sha256", offer.value("sha256", json())},
                                 {"size", offer.value("size", json())},
                                 {"signature", offer.value("signature", json())}});
    // When this copy can't install by itself, the record goes out without `auto` and `update`,
    // leaving the page the version, link and notes.
    if (state.value("state", "") != "unavailable") {
      change_settings([&](json& s) { s["update_notes"] = record["notes"]; });
      record["auto"] = true;
      record["update"] = state;
    } else {
      log::info("update " + version + ": not installing it by itself - " + state.value("why", ""));
    }
  }
  return answer(record);
}

json UpdateOps::update_status() { return updater().status(); }

json UpdateOps::update_settings_get() {
  update::Updater& up = updater();
  const json settings = load_settings();
  auto [can, why] = up.possible();
  return {{"auto", auto_updates(settings)}, {"possible", can},    {"why", why},
          {"current", brand().version},     {"update", up.status()}, {"enabled", !manifest_address(settings).empty()}};
}

json UpdateOps::update_settings_set(bool on) {
  change_settings([&](json& s) { s["update_auto"] = on; });
  return update_settings_get();
}

json UpdateOps::update_snooze(json version) {
  updater();
  // Any other JSON value is kept as its JSON text, since snoozed() compares texts: the number 2.5
  // becomes "2.5".
  const std::string text = version.is_string() ? version.get<std::string>() : version.dump();
  change_settings([&](json& s) { s["update_snoozed"] = {{"version", text}, {"at", now()}}; });
  return {{"ok", true}};
}

bool UpdateOps::update_on_exit(bool relaunch) {
  try {
    update::Updater* up;
    {
      std::lock_guard hold(lock_);
      // Reads updater_ directly, as updater() would build one and run its startup just to quit.
      // The lock covers only this read.
      up = updater_.get();
    }
    if (!up) return false;
    const json ready = up->ready();
    const json settings = load_settings();
    if (!ready.is_object() || !auto_updates(settings)) return false;
    if (!up->install_on_exit(relaunch)) return false;
    // Written only once the helper has started, so a refused start leaves no note for the next run
    // to report as a failed update. The notes are copied in for that report.
    change_settings([&](json& s) {
      s["update_installing"] = {{"version", ready["version"]},
                                {"from", brand().version},
                                {"at", now()},
                                {"notes", text_of(s.value("update_notes", json()))}};
    });
    return true;
  } catch (const std::exception& e) {
    log::error(std::string("update on exit\n") + e.what());
    return false;
  }
}

// The order matters: declining the question returns before anything is kept or started, and the
// window closes only once the helper is running. A failed start throws and leaves the window open.
json UpdateOps::update_restart() {
  if (!updater().ready().is_object()) throw UserError("The new version isn't ready yet.");
  if (bridge_._window) {
    if (auto question = unsaved_message(bridge_, "Close " + brand().name + " and update");
        question && !bridge_._window->confirm("Unsaved changes", *question))
      return {{"cancelled", true}};
  }
  bridge_._keep_all();
  if (!update_on_exit(true))
    throw UserError("The update couldn't be started - it will be tried again when you close the app.");
  if (Window* window = bridge_._window) {
    // Closing waits 200 ms on its own thread so that this call can return its answer to the page
    // first.
    std::thread([window] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      window->close_now();
    }).detach();
  }
  return {{"ok", true}};
}

}  // namespace vm
