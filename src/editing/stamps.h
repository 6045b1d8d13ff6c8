// Pictures for stamps: a picture file made into a PNG, a PNG turned for a page, and the tick,
// cross and dot marks.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "frame/picture_files.h"
#include "pdf/mupdf.h"

namespace vm::editing {

// The picture file upright (its EXIF orientation applied), shrunk to fit `longest` pixels on
// its longer side (never enlarged), as PNG: RGBA when it has transparency or a palette, else
// RGB. Answers the PNG and width / height. UserError kUnreadablePicture.
std::pair<std::string, double> picture_png(const std::string& path, int longest = 2400);

// The PNG turned counter-clockwise by the rotation (modulo 360), so that it shows upright on a
// page turned by it. 0 answers the PNG unchanged.
std::string turn_png(const std::string& png, int rotation);

// A 400 x 400 PNG of the mark ("tick", "cross", "dot") in the colour, transparent around it.
// UserError "Unknown mark." for any other kind.
std::string mark_png(const std::string& kind, const std::optional<std::string>& colour);

// Strokes the path onto the device in the RGB colour, `width` wide before `ctm`, with round caps
// and joins (the ends of a pen's line). MuPDF calls only: for use inside the guard.
void stroke_round(fz_context* c, fz_device* dev, fz_path* path, float width, fz_matrix ctm, const float* rgb);

// Width and height of a PNG in pixels.
std::pair<int, int> png_size(const std::string& png);

}  // namespace vm::editing
