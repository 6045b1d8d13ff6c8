// What the AI jobs read of the current tab's document: the page texts prepared for the AI,
// the pages that are pictures of text (scans), a page's picture for a service that reads
// pictures, and a page read on this computer by Tesseract. The document is used only under the
// Bridge's lock; Tesseract runs outside it. One reader per Bridge, with its caches.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ai/page_text.h"
#include "frame/bridge.h"

namespace vm::ai {

struct PageTexts {
  std::vector<std::string> texts;  // prepared text per page; "" for a page of junk text
  std::string name;                // the document's file name
  // What the page choice reads of `texts`, when asked for; remembered with them.
  std::shared_ptr<const PageIndex> index;
};

// The AI's text of a page (its tables as Markdown rows, runs of blanks made one), none when the
// plain text is the junk of an old font: the page text store's preparer (src/frame/page_texts.h).
// Throws MupdfError.
std::optional<std::string> prepare_page_text(fz_page* page, fz_stext_page* text, const std::string& plain);

// The sentence when Tesseract is not installed.
std::string no_tesseract_sentence();

class DocReader : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations&) override {}
  // The reader of a Bridge.
  static DocReader& of(Bridge& bridge);

  // Every page's prepared text, with the page choice's index of them when `with_index`; the
  // tab's junk pages are replaced by this read. Throws ValueError "No document is open." and
  // MupdfError.
  PageTexts _texts(bool with_index = false);
  // The pages whose text is shorter than 25 characters and that are junk or hold a picture.
  std::vector<int> _picture_pages(const std::vector<std::string>& texts);
  // The page as a base64 JPEG, its longer side image_edge pixels (zoom at most 4).
  std::string _page_jpeg(int index);
  // The page's text as Tesseract reads it. Throws UserError (no Tesseract), ProgramStopped when
  // `stop` answers true, ProgramTimeout, std::runtime_error.
  std::string _ocr_page(int index, const std::function<bool()>& stop = nullptr);

  // Tesseract's time-out, seconds (tests shorten it).
  double ocr_timeout = 120;

 private:
  bool has_picture(const Tab& tab, const pdf::PdfModel& m, int i);
  struct Memo {
    const void* model = nullptr;
    unsigned changes = 0;
    std::vector<std::string> texts;
    std::shared_ptr<const PageIndex> index;  // made when first asked for
    std::set<int> garbled;
    std::map<int, bool> pictures;  // whether a page holds a picture, as it was asked
  };
  std::mutex cache_lock_;
  std::map<std::tuple<std::string, int, unsigned>, std::string> ocr_cache_;
  std::map<std::string, Memo> memo_;  // by tab id
};

}  // namespace vm::ai
