// Webpage printing: a webpage made into an A4 PDF with selectable text by WebKitGTK's print,
// in a program of our own (`velmorant --print-webpage`) so that no browser runs inside the
// caller. The child loads the page in an off-screen view that keeps nothing and has no script
// bridge, sends every request through a guard on 127.0.0.1 that lets none reach this computer
// or its network, and runs under the window's display or an X server of its own.
#pragma once

#include <filesystem>
#include <string>

#include "base/errors.h"

namespace vm::intake {

inline constexpr double A4_WIDTH = 595, A4_HEIGHT = 842;  // points
inline constexpr double MARGIN = 36;                       // points, every side
inline constexpr double SETTLE = 1.2;                      // seconds after loading, for late content
inline constexpr double PRINT_TIMEOUT = 60;                // seconds, loading and printing together
inline constexpr int VIEW_WIDTH = 1024, VIEW_HEIGHT = 1400;

// A webpage print failed; the message is the sentence for the person.
class WebpageError : public UserError {
 public:
  using UserError::UserError;
};

// Prints `url` to `out` (a file that does not exist, or an empty one reserved for it) and
// answers `out`. `allowed_host`, when not empty, is the one host of the own network the person
// agreed to open. Throws WebpageError; a failure leaves no output.
std::filesystem::path make_pdf(const std::string& url, const std::filesystem::path& out,
                               double timeout = PRINT_TIMEOUT, const std::string& allowed_host = "");

}  // namespace vm::intake
