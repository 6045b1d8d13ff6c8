// The document as a whole: the comments list (every annotation and web link, page by page in
// reading order) and deleting one of them, pages made from other files (PDFs and pictures)
// inserted after a page, and one page saved as a PNG picture beside the document.
#pragma once

#include <vector>

#include "editing/edit_result.h"

namespace vm::editing {

// The picture files that can become pages, in small letters.
inline constexpr const char* IMAGE_EXTS[] = {".bmp", ".gif",  ".jpg",  ".png",  ".tif",
                                             ".heic", ".heif", ".jpeg", ".tiff", ".webp"};
bool is_picture_file(const std::string& path);

class PageTools : public Feature, protected EditContract {
 public:
  explicit PageTools(Bridge& bridge) : Feature(bridge), EditContract(bridge) {}
  void add_operations(Operations& ops) override;

  json comments();
  json comment_delete(int i, int xref, std::string kind);
  json insert_from_files(int i, std::vector<std::string> paths);
  json page_picture(int i, double dpi);
};

}  // namespace vm::editing
