// The PC's scanner: one page from the first SANE scanner, through SANE's `scanimage` run as a
// program of its own, so that a backend that crashes or hangs takes only that program with it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vm::intake {

struct ScanResult {
  std::string state;                          // "done", "cancelled", "nodevice" or "error"
  std::optional<std::string> error;           // the sentence, for every state but done and cancelled
  std::optional<std::filesystem::path> page;  // the picture, when done
};

// How long one page may take, in seconds (900; tests shorten it).
void set_scan_timeout(double seconds);

// The scan's result from scanimage's exit status (SANE's status number), what it wrote on its
// error output and whether its page is there.
ScanResult scan_outcome(int code, const std::string& err, bool page_there);
// The arguments for the device's mode and resolution from what `scanimage -A` lists: colour when
// offered, 300 dots per inch or the nearest offered (always given).
std::vector<std::string> scan_settings(const std::string& options);

// Scans one page from SANE_DEFAULT_DEVICE, else the first device listed, into
// `dir`/scan_<8 hex digits>.png. Never throws: every failure is its state and sentence. When
// `stop` answers true (checked a few times a second), scanimage and what it started are ended
// and the page is "cancelled".
ScanResult scan_one_page(const std::filesystem::path& dir, const std::function<bool()>& stop = {});

}  // namespace vm::intake
