// Getting a document into a tab and out to disk again, and showing and reordering its pages:
// open_file, open_stop, unlock, render_page, thumbnail, undo, redo, page_op, save, save_as.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "frame/bridge.h"

namespace vm {

// The largest page picture we draw, in pixels; a bigger request is drawn at a smaller zoom.
inline constexpr double kMaxPicturePixels = 40e6;
inline constexpr double kMaxPictureSide = 16000;

// The zoom at which the page fits the picture bounds, never above the zoom asked for.
double bounded_zoom(const pdf::PageShape& shape, double zoom);

// The file's stem without one trailing "_edited": the name its copies and exports build on.
std::string plain_stem(const std::filesystem::path& file);

// "<stem>_edited.pdf" beside the source (an "_edited" stem is not doubled), first free name.
std::filesystem::path saved_name(const std::filesystem::path& source);

class DocumentOps : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;

  json open_file(std::optional<std::string> path);
  // Stops the PDF copies being made for files being opened; their open_file answers "stopped".
  json open_stop();
  json unlock(std::optional<std::string> password);
  json render_page(int i, double zoom);
  json thumbnail(int i, double width);
  json undo();
  json redo();
  json page_op(std::string op, int i, json arg);
  json save();
  json save_as(std::optional<std::string> path);

 private:
  json finish_save(PdfModel& m, const std::string& file);
  // Raised by open_stop: a conversion that started before the raise stops.
  std::atomic<unsigned> stops_{0};
  void check_page(PdfModel& m, int i);
};

}  // namespace vm
