// The translation as a tidy A4 PDF: each translated page begins a new page under a marker with
// its source page's number, the AI's structure kept (headings, bullet lists, "cell | cell"
// tables, right-to-left text), the source page's pictures carried over (at the head of the page
// when they lie above its words, else after the text; scans left out), a footer naming the
// document, the language and that AI translated it. Laid out by MuPDF's story (pdf/story.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/bridge.h"
#include "pdf/geometry.h"
#include "pdf/pdf_model.h"

namespace vm::ai {
namespace translated_pdf {

inline constexpr double PAGE_W = 595, PAGE_H = 842;
inline constexpr double MARGIN_X = 56, MARGIN_TOP = 56, MARGIN_BOTTOM = 64, FOOT = 34;
inline constexpr size_t PARAGRAPH = 80;
inline constexpr double CONTENT_W = PAGE_W - 2 * MARGIN_X - 24;
inline constexpr size_t MAX_PICTURES = 8;
inline constexpr double PICTURE_DPI = 200;
inline constexpr int PICTURE_MAX_PX = 2400;

struct Block {
  std::string kind;  // "heading", "list", "table", "lines"
  int level = 0;
  std::string text;
  std::vector<std::string> items;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> lines;
  bool rtl = false;
};

struct PicturePlace {
  pdf::Rect rect;       // on the document's page, page space, rounded to 2 decimals
  std::string where;    // "top" or "end"
  std::string align;    // "left", "center", "right"
  double width = 0, height = 0;  // in the PDF, points, rounded to 1 decimal
  std::string png, src;          // when gathered
};

std::vector<Block> blocks(const std::string& text);
bool is_rtl(const std::string& s);
// translation_title and translation_file_name (translate_job.h).
std::string title(const std::string& name);
std::string file_name(const std::string& name, const std::string& language);
std::string footer(const std::string& name, const std::string& language);
// Boxes in page space; text_top: the top of the page's first words, none for a page without.
std::vector<PicturePlace> picture_places(double page_w, double page_h, std::optional<double> text_top,
                                         const std::vector<pdf::Rect>& rects);
// The caller holds the Bridge's lock. Throws MupdfError.
std::vector<PicturePlace> page_pictures(const pdf::PdfModel& page, int index);
// The body's fixed style sheet.
std::string style_sheet();
std::string html(const std::map<int, std::string>& pages,
                 const std::map<int, std::vector<PicturePlace>>& pictures = {});
// Answers `out`. UserError "nothing translated" for pages without a non-blank translation;
// what pdf::write_story_pdf throws. `password`: the PDF is encrypted with it (AES-256).
std::string make_pdf(const std::string& out, const std::string& name, const std::string& language,
                     const std::map<int, std::string>& pages,
                     const std::map<int, std::vector<PicturePlace>>& pictures = {},
                     const std::string& password = "");

}  // namespace translated_pdf

// "Couldn't save <file name> - <the system's reason>." for a file error while writing `target`.
std::string could_not_save(const std::filesystem::path& target, const std::exception& e);

class TranslatedPdfOps : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;
  json translate_save_pdf(json pages, std::string language, std::optional<std::string> path);
};

}  // namespace vm::ai
