// Picture files and picture bytes through libvips: reading every picture type we accept (HEIC and
// WebP included, which MuPDF cannot read), turning and mirroring, resizing with Lanczos, and
// writing PNG and JPEG. Failures are RasterError, which callers turn into their own sentences.
#pragma once

#include <stdexcept>
#include <string>

namespace vm::editing::raster {

class RasterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Operations that bring a stored picture into the position the page shows it in: transpose
// first, then mirror left to right, then top to bottom.
struct Orientation {
  bool transpose = false, flip_x = false, flip_y = false;
  bool none() const { return !transpose && !flip_x && !flip_y; }
};

struct Encoded {
  std::string bytes;
  std::string mime;  // "image/png" or "image/jpeg"
  int w = 0, h = 0;
};

// The picture file upright by its EXIF orientation, shrunk to fit `longest` pixels on its longer
// side (never enlarged), as PNG (with alpha when it has any). Throws RasterError.
Encoded file_png(const std::string& path, int longest);

// Width, height and whether the bytes are a JPEG or PNG in a plain mode (grey, RGB, with or
// without alpha, or a palette); `palette` tells a palette picture apart.
struct Probe {
  int w = 0, h = 0;
  std::string mime;  // "" when neither JPEG nor PNG
  bool plain = false;
  bool palette = false;
};
Probe probe(const std::string& bytes);

// Raw 8-bit pixels (`bands` 1 to 4, rows packed) oriented and written as PNG.
Encoded pixels_png(const unsigned char* data, int w, int h, int bands, Orientation o = {});
// Encoded picture bytes oriented, as PNG.
Encoded oriented_png(const std::string& bytes, Orientation o);

// The picture shrunk to fit `box` x `box` pixels: JPEG of quality 90 when it is RGB or grey
// without alpha, else PNG with alpha.
Encoded fitted(const std::string& bytes, int box);
// The picture as PNG or as RGB JPEG of quality 92 ("image/png" or "image/jpeg").
Encoded convert(const std::string& bytes, const std::string& mime);

// A replacement for a picture box of tw x th pixels whose shown aspect is box_aspect (w / h):
// the file upright, never enlarged, fitted, on a transparent canvas of the box's proportions
// when its own differ by 2 % or more, with the inverse of `o` applied. `canvas` tells whether
// bands were added.
struct Replacement {
  Encoded picture;
  bool canvas = false;
};
Replacement replacement(const std::string& path, int tw, int th, Orientation o);

}  // namespace vm::editing::raster
