// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/scanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/programs.h"
#include "intake/tools.h"

namespace vm::intake {

namespace {

// Gets one page by running scanimage up to three times: a listing when SANE_DEFAULT_DEVICE gives
// no device, an `-A` run whose output scan_settings turns into arguments, and the scan itself.
// scan_outcome turns the last run's exit status, its error text and the presence of the page into
// a state and a sentence. Timeouts and stops arrive as exceptions, which scan_one_page turns into
// results too, removing the target file on the way. The time limit is the one piece of shared
// state, atomic so that it can be set while another thread scans.
std::atomic<double> g_timeout{900};

const char* const kNoScanimage =
    "Scanning needs SANE's scanimage, which isn't on this PC - install sane-utils, or use your phone's camera instead.";
const char* const kNoDevice = "No scanner was found. Check it's switched on and connected - or use your phone's camera instead.";
const char* const kBusy = "The scanner is busy. Wait a moment and try again.";
const char* const kOffline = "The scanner is switched off or disconnected. Switch it on and try again.";
const char* const kPaper = "The scanner's document feeder is empty. Put the page in and try again.";
const char* const kUnfinished = "The scanner didn't finish the page. Try again, or use your phone's camera instead.";
const char* const kNoPage = "The scanner didn't send a page. Try again.";
const char* const kTooLong = "The scanner took too long. Try again.";

// SANE's status numbers, which scanimage exits with.
constexpr int SANE_CANCELLED = 2, SANE_BUSY = 3, SANE_NO_DOCS = 7, SANE_IO_ERROR = 9;

std::string tail(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b);
}

ScanResult failed(const std::string& sentence) { return {"error", sentence, std::nullopt}; }

// The line of `-A` that offers the option, without its leading blanks; "" when it isn't there.
std::string option_line(const std::string& options, const std::string& name) {
  // The blank after the name is part of the match, so an option whose name merely begins the same
  // way isn't taken. A line "    --resolution 75|150|300dpi [75]" gives "75|150|300dpi [75]".
  std::istringstream in(options);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trimmed(line);
    if (t.rfind(name + " ", 0) == 0) return t.substr(name.size() + 1);
  }
  return "";
}

// Runs scanimage with the arguments, the C locale for its messages.
ProgramResult scanimage(const fs::path& program, std::vector<std::string> args, double timeout,
                        const std::function<bool()>& stop) {
  ProgramRun run;
  run.stop = stop;
  run.argv.push_back(program.string());
  for (auto& a : args) run.argv.push_back(std::move(a));
  run.timeout = timeout;
  // Translated messages would break the text searches here: scan_outcome looks for the English
  // "open of device", scan_settings for "(in steps of ".
  run.env = {{"LC_ALL", "C"}};
  return run_program(run);
}

}  // namespace

void set_scan_timeout(double seconds) { g_timeout = seconds; }

ScanResult scan_outcome(int code, const std::string& err, bool page_there) {
  // Exit status 0 isn't enough for "done": without a page the scan still counts as failed.
  if (code == 0) return page_there ? ScanResult{"done", std::nullopt, std::nullopt} : failed(kNoPage);
  // Tested before the status number, so a device that couldn't be opened gives the offline
  // sentence whatever the number is.
  if (err.find("open of device") != std::string::npos) return failed(kOffline);
  switch (code) {
    case SANE_CANCELLED: return {"cancelled", std::nullopt, std::nullopt};
    case SANE_BUSY: return failed(kBusy);
    case SANE_NO_DOCS: return failed(kPaper);
    case SANE_IO_ERROR: return failed(kOffline);
    default: return failed(kUnfinished);
  }
}

std::vector<std::string> scan_settings(const std::string& options) {
  std::vector<std::string> args;
  std::string mode = option_line(options, "--mode");
  {
    // The values end at the first blank: "Lineart|Gray|Color [Gray]" leaves "Lineart|Gray|Color".
    // A missing option leaves an empty string, the loop finds nothing, and no --mode is passed.
    std::string values = mode.substr(0, mode.find(' '));
    std::istringstream in(values);
    std::string v;
    while (std::getline(in, v, '|')) {
      std::string lower = v;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "color") {
        // Compared in lower case but passed on in the device's own spelling.
        args = {"--mode", v};
        break;
      }
    }
  }
  int dpi = 300;
  std::string res = option_line(options, "--resolution");
  res = res.substr(0, res.find(' '));
  if (size_t unit = res.find("dpi"); unit != std::string::npos) res = res.substr(0, unit);
  // The whole string has to be a finite number: "300" passes, while "", "300x" and "inf" don't.
  auto number = [](const std::string& s, double& out) {
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0' && std::isfinite(out);
  };
  // Two forms are understood: a range such as "50..1200" and a list such as "75|150|300". When
  // neither gives a usable number, dpi stays at 300.
  if (size_t dots = res.find(".."); dots != std::string::npos) {
    double lo = 0, hi = 0;
    if (number(res.substr(0, dots), lo) && number(res.substr(dots + 2), hi) && lo <= hi) {
      double step = 1;
      // `res` was cut at its first blank, so the step has to be read from the full line again; 13
      // is the length of "(in steps of ".
      std::string line = option_line(options, "--resolution");
      if (size_t s = line.find("(in steps of "); s != std::string::npos) {
        std::string st = line.substr(s + 13, line.find(')', s) - s - 13);
        double parsed = 0;
        if (number(st, parsed) && parsed > 0) step = parsed;
      }
      double want = std::clamp(300.0, lo, hi);
      // Steps count from the low end, not from zero: with 100..1200 in steps of 150, (300 - 100) /
      // 150 rounds to 1, which gives 250. Rounding up can pass the high end, hence the clamp that
      // follows.
      want = lo + std::round((want - lo) / step) * step;
      dpi = static_cast<int>(std::lround(std::clamp(want, lo, hi)));
    }
  } else if (!res.empty()) {
    std::istringstream in(res);
    std::string v;
    double best = -1;
    while (std::getline(in, v, '|')) {
      double d = 0;
      // The strict comparison keeps the earlier of two equally near values: "200|400" gives 200. A
      // negative `best` means none was found yet.
      if (number(v, d) && (best < 0 || std::abs(d - 300) < std::abs(best - 300))) best = d;
    }
    if (best > 0) dpi = static_cast<int>(std::lround(best));
  }
  args.push_back("--resolution");
  args.push_back(std::to_string(dpi));
  return args;
}

ScanResult scan_one_page(const fs::path& dir, const std::function<bool()>& stop) {
  // Read once, so that a change during the scan doesn't give its runs different limits.
  const double timeout = g_timeout;
  auto program = which({"scanimage"}, programs().search_path, {});
  if (!program) return failed(kNoScanimage);
  std::string device;
  if (const char* d = std::getenv("SANE_DEFAULT_DEVICE"); d && *d) device = d;
  const fs::path target = dir / ("scan_" + random_hex(8) + ".png");
  ProgramResult result;
  try {
    if (device.empty()) {
      // A backend that crashes while listing takes only this run with it: none is listed.
      ProgramResult list = scanimage(*program, {"-f", "%d%n"}, std::min(timeout, 120.0), stop);
      // The format prints one device name a line. A listing that fails counts as empty and ends in
      // "nodevice", even if it printed something.
      std::istringstream in(list.code == 0 ? list.out : "");
      std::string line;
      while (device.empty() && std::getline(in, line)) device = trimmed(line);
      if (device.empty()) {
        log::info("scanner: nodevice " + tail(list.out + list.err, 300));
        return {"nodevice", kNoDevice, std::nullopt};
      }
    }
    // The two runs before the scan get 120 seconds at most, or less when the limit itself is
    // shorter. The exit status isn't looked at: from empty output scan_settings still gives
    // "--resolution 300", and the scan goes ahead.
    ProgramResult offered = scanimage(*program, {"-d", device, "-A"}, std::min(timeout, 120.0), stop);
    std::vector<std::string> args = {"-d", device};
    for (auto& a : scan_settings(offered.out)) args.push_back(std::move(a));
    args.push_back("--format=png");
    args.push_back("-o");
    args.push_back(target.string());
    result = scanimage(*program, args, timeout, stop);
  } catch (const ProgramTimeout&) {
    std::error_code ec;
    // A run that was cut short may leave part of a picture. The error_code form doesn't throw when
    // there is no file to remove.
    fs::remove(target, ec);
    return failed(kTooLong);
  } catch (const ProgramStopped&) {
    std::error_code ec;
    fs::remove(target, ec);
    return {"cancelled", std::nullopt, std::nullopt};
  } catch (const std::exception& e) {
    log::error(std::string("scanner failed\n") + e.what());
    std::error_code ec;
    fs::remove(target, ec);
    return failed(kUnfinished);
  }
  std::error_code ec;
  // The file is looked at only after exit status 0, and an empty one counts as no page.
  bool there = result.code == 0 && fs::is_regular_file(target, ec) && fs::file_size(target, ec) > 0;
  ScanResult out = scan_outcome(result.code, result.err, there);
  if (out.state == "done") {
    ::chmod(target.c_str(), 0600);
    out.page = target;
  } else {
    fs::remove(target, ec);
    // A cancelled scan isn't logged as a failure. For the others the end of the output is kept,
    // where the last messages stand.
    if (out.state != "cancelled") log::info("scanner: " + out.state + " " + tail(result.out + result.err, 300));
  }
  return out;
}

}  // namespace vm::intake
