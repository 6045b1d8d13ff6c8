// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/scan_ops.h"

#include <set>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/picture_files.h"
#include "frame/operations.h"
#include "intake/phone_server.h"
#include "intake/qr.h"
#include "intake/scan_tray.h"
#include "intake/scanner.h"

namespace vm::intake {

namespace {

// Serves the page's scan calls from one shared Tray held in tray_. Each call holds lock_ just long
// enough to copy or swap that pointer, then works through its own shared_ptr, so a tray in use
// stays allocated even after another call has replaced or dropped it. Starting the scanner or the
// phone server makes a tray when there is none; status, page and PDF calls throw instead. A scan
// runs on a detached thread and reports through the tray's scanner state, which a later status
// call picks up.
const char* const kNoTray = "Start a scan first.";

}  // namespace

ScanMixin::~ScanMixin() {
  std::shared_ptr<Tray> old;
  {
    std::lock_guard hold(lock_);
    old = std::move(tray_);
  }
  if (old) old->close();
}

void ScanMixin::add_operations(Operations& ops) {
  ops.add("scan_start", this, &ScanMixin::scan_start, {});
  ops.add("scan_stop", this, &ScanMixin::scan_stop, {});
  ops.add("scan_device", this, &ScanMixin::scan_device, {});
  ops.add("scan_phone_start", this, &ScanMixin::scan_phone_start, {});
  ops.add("scan_phone_stop", this, &ScanMixin::scan_phone_stop, {});
  ops.add("scan_status", this, &ScanMixin::scan_status, {{"known", json::array()}});
  ops.add("scan_page", this, &ScanMixin::scan_page, {"op", "id", {"arg", nullptr}});
  ops.add("scan_make_pdf", this, &ScanMixin::scan_make_pdf, {{"opts", json::object()}});
}

std::shared_ptr<Tray> ScanMixin::tray(bool make) {
  // The test and the creation share one lock, so two calls at once can't each make a tray.
  std::lock_guard hold(lock_);
  if (!tray_ && make) tray_ = std::make_shared<Tray>();
  return tray_;
}

std::shared_ptr<Tray> ScanMixin::need_tray() {
  auto t = tray(false);
  if (!t) throw UserError(kNoTray);
  return t;
}

json ScanMixin::scan_start() {
  // Made before the swap: if the folder can't be created, the exception leaves the old tray in
  // place.
  auto fresh = std::make_shared<Tray>();
  std::shared_ptr<Tray> old;
  {
    std::lock_guard hold(lock_);
    old = std::exchange(tray_, fresh);
  }
  if (old) old->close();
  return {{"ok", true}, {"paper", default_paper()}, {"folder", documents_folder().string()}};
}

json ScanMixin::scan_stop() {
  std::shared_ptr<Tray> old;
  {
    std::lock_guard hold(lock_);
    old = std::move(tray_);
  }
  if (old) old->close();
  return {{"ok", true}};
}

json ScanMixin::scan_device() {
  auto t = tray(true);
  // A scan already running also gets "ok", and no second thread is started.
  if (!t->claim_scanner()) return {{"ok", true}};
  // The thread owns a copy of the pointer, so the tray object outlives its removal from tray_
  // until the scan ends.
  std::thread([t] {
    ScannerState done;
    try {
      ScanResult r = scan_one_page(t->dir(), [&t] { return t->closed(); });
      done = {r.state, r.error};
      // The page goes in before the final state is set, so a status that reports the end already
      // lists it. If add() throws, the catch blocks replace the state taken from the result.
      if (r.page) t->add(*r.page, "scanner");
    } catch (const PictureRefused&) {
      done = {"error", std::string("The scanner didn't finish the page. Try again, or use your phone's camera instead.")};
    } catch (const UserError& e) {
      done = {"error", std::string(e.what())};
    } catch (const std::exception& e) {
      log::error(std::string("scanner failed\n") + e.what());
      done = {"error", std::string("The scanner didn't finish the page. Try again, or use your phone's camera instead.")};
    }
    // Reached after each handled failure too; a state left at "running" would make claim_scanner()
    // refuse later scans.
    t->set_scanner(done);
  }).detach();
  return {{"ok", true}};
}

json ScanMixin::scan_phone_start() {
  auto t = tray(true);
  std::shared_ptr<PhoneServer> server = t->phone();
  // A running server is reused, so asking again doesn't replace it; a stopped one is.
  if (!server || !server->running()) {
    server = std::make_shared<PhoneServer>(*t);
    t->set_phone(server);
    log::info("phone scan server on " + server->host() + ":" + std::to_string(server->port()));
  }
  t->set_notice(std::nullopt);
  return {{"url", server->url()},
          {"address", server->host() + ":" + std::to_string(server->port())},
          {"qr", data_url(qr_png(server->url(), 360), "image/png")}};
}

json ScanMixin::scan_phone_stop() {
  if (auto t = tray(false))
    if (auto server = t->phone()) {
      server->stop();
      // Passing the pointer keeps a server that another call has set meanwhile from being dropped.
      t->forget_phone(server.get());
    }
  return {{"ok", true}};
}

json ScanMixin::scan_status(std::vector<std::string> known) {
  return need_tray()->status(std::set<std::string>(known.begin(), known.end()));
}

json ScanMixin::scan_page(std::string op, std::string id, json arg) {
  return need_tray()->page_action(op, id, arg);
}

json ScanMixin::scan_make_pdf(json opts) {
  auto t = need_tray();
  // Options of the wrong type are ignored rather than refused, which leaves the defaults of
  // PdfChoice.
  if (!opts.is_object()) opts = json::object();
  PdfChoice choice;
  if (opts.contains("clean") && opts["clean"].is_boolean()) choice.clean = opts["clean"].get<bool>();
  if (opts.contains("paper") && opts["paper"].is_string()) choice.paper = opts["paper"].get<std::string>();
  fs::path home_docs = documents_folder();
  if (opts.contains("folder") && opts["folder"].is_string() && !opts["folder"].get<std::string>().empty())
    choice.folder = chosen_path(opts["folder"].get<std::string>(), home_docs);
  else
    choice.folder = home_docs;
  return make_scan_pdf(t->pages(), choice);
}

}  // namespace vm::intake
