// A handwritten signature and a set of initials: drawn, typed in an installed handwriting font,
// or taken from a photo of ink on paper; kept in two small owner-only files in the config folder,
// drawn as transparent pictures cropped to the ink, and placed on pages as stamps.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "frame/bridge.h"

namespace vm::editing {

inline constexpr const char* kDefaultInk = "#1a237e";
inline constexpr int SIG_IMAGE_MAX = 1600;

// The slot's file; UserError "Unknown signature kind." for a slot other than signature/initials.
std::filesystem::path slot_file(const std::string& slot);
// The stored record of the slot, or null (nothing, foreign or damaged). Does not throw.
json load_signature(const std::string& slot);
// Writes the record owner-only through a temporary file moved into place.
void save_signature(const json& record, const std::string& slot);
// The record to store from the one the page sent (refusals are UserErrors with their sentences).
json _build_signature(const json& sent);
// The art at high resolution, cropped to the ink with a margin: (PNG, width / height).
std::pair<std::string, double> signature_art(const json& record);
// An ink or typed record drawn on a transparent W x H canvas, as PNG.
std::string _render_signature_png(const json& record, int w = 600, int h = 240);
// The installed handwriting fonts as (label, path), sorted by label without regard to case.
std::vector<std::pair<std::string, std::string>> _script_fonts();

class SignatureOps : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;

  json signature_get(std::string slot);
  json signature_fonts();
  json signature_set(json record, std::string slot);
  json signature_preview(json record);
  json signature_clear(std::string slot);
};

}  // namespace vm::editing
