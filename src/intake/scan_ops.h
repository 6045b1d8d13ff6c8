// "Scan a paper document": the page calls of the scan tray (one tray at a time for the whole
// program), its scanner and its phone server.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/bridge.h"

namespace vm::intake {

class Tray;

class ScanMixin : public Feature {
 public:
  using Feature::Feature;
  // A tray still open is closed: its pictures go with it.
  ~ScanMixin() override;
  void add_operations(Operations& ops) override;

  json scan_start();
  json scan_stop();
  json scan_device();
  json scan_phone_start();
  json scan_phone_stop();
  json scan_status(std::vector<std::string> known);
  json scan_page(std::string op, std::string id, json arg);
  json scan_make_pdf(json opts);

 private:
  // The tray, made when `make` and there is none; else null when there is none.
  std::shared_ptr<Tray> tray(bool make);
  std::shared_ptr<Tray> need_tray();

  std::mutex lock_;
  std::shared_ptr<Tray> tray_;
};

}  // namespace vm::intake
