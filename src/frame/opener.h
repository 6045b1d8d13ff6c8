// SPDX-License-Identifier: AGPL-3.0-or-later
// Files other than PDFs open through a PDF copy that a feature below the front ends makes; the
// frame only asks for it, so it needs to know nothing of converters. features.cpp installs the
// one opener at start; with none, only PDFs open.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vm {

// A PDF copy of another file and how it was made.
struct PdfCopy {
  std::filesystem::path pdf;
  std::string kind, via;
  bool text_only = false;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Whether the file's kind opens through a copy. Does not throw.
  virtual bool can_open(const std::filesystem::path& file) const = 0;
  // The endings of every kind that opens that way, lower case with their dot.
  virtual std::vector<std::string> endings() const = 0;
  // Makes or reuses the copy in `cache_dir`. Throws UserError with one sentence, and
  // ProgramStopped once `stop` answers true.
  virtual PdfCopy to_pdf(const std::filesystem::path& file, const std::filesystem::path& cache_dir,
                         const std::function<bool()>& stop) const = 0;
};

// Installs the opener (null takes it away). Called once at start, before any page call.
void use_opener(std::shared_ptr<const Opener> opener);
// The installed opener, or null.
const Opener* opener();

}  // namespace vm
