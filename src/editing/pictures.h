// The pictures drawn on a page: viewing one at its own quality, copying it to the clipboard,
// saving it as a PNG or JPEG file and replacing it by another picture in the same place. A turned
// or mirrored picture always comes out the way the page shows it. Pictures are numbered by the
// page's content walk (pdf/pictures.h), the same numbering page_layout lists.
#pragma once

#include "editing/edit_result.h"
#include "editing/raster.h"
#include "pdf/pictures.h"

namespace vm::editing {

inline constexpr double TINY_PT = 12;
inline constexpr double PAGE_SIZED = 0.85;
inline constexpr size_t VIEW_MAX_BYTES = 12582912;
inline constexpr int VIEW_MAX_PX = 4000;
inline constexpr double REPLACE_DPI = 300;

// The operations that bring the stored picture into the position the matrix shows it in.
raster::Orientation orientation_of(const fz_matrix& shown);

class PicturesMixin : public Feature, protected EditContract {
 public:
  explicit PicturesMixin(Bridge& bridge) : Feature(bridge), EditContract(bridge) {}
  void add_operations(Operations& ops) override;

  json picture_get(int i, int k, std::optional<int> xref);
  json picture_copy(int i, int k, std::optional<int> xref);
  json picture_save(int i, int k, std::optional<int> xref, std::optional<std::string> path);
  json picture_replace(int i, int k, std::string path, std::optional<int> xref);
  // sign_places.cpp: the first places of the document that ask to be signed or initialled.
  json sign_places();

  // The picture at k as shown, at full quality: its stored bytes when they can go out unchanged.
  raster::Encoded _shown(int i, const pdf::Placement& p);
  // The placement at k; UserError "That picture is no longer on the page." when k is outside the
  // list or the xref given is not the one there.
  pdf::Placement _find(int i, int k, std::optional<int> xref);
};

}  // namespace vm::editing
