// Drawing a page straight into a window's picture memory: MuPDF writes into the caller's
// 32-bit pixels (blue, green, red, alpha premultiplied: Cairo's ARGB32 on little-endian
// machines), only the area asked for, so a page at a large zoom costs what is on screen.
#pragma once

#include "pdf/pdf_model.h"

namespace vm::standalone {

// The part `area` (pixels of the page as shown at `zoom`, the page's top left at 0, 0) of the
// display list drawn on white into `pixels`, `stride` bytes a row, area.width() x
// area.height() pixels. Throws MupdfError.
void draw_into(fz_display_list* list, double zoom, const pdf::Rect& area, unsigned char* pixels, int stride);

}  // namespace vm::standalone
