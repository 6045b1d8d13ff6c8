// The home screen's other ways in: a web link (a PDF downloaded, or a webpage made into a
// PDF) and the sample tour. The page opens each returned path with open_file.
#pragma once

#include <string>

#include "frame/bridge.h"

namespace vm::intake {

class OpenMixin : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;

  json fetch_link(std::string text, bool allow_private);
  json webpage_to_pdf(std::string url, std::string title, bool allow_private);
  json sample_path();
};

}  // namespace vm::intake
