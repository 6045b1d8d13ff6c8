// Pictures that come from outside (files a person picks, photos a phone sends, pictures a PDF
// carries): measured from their header before any pixel is decoded, and opened only through
// the loader their first bytes name. Every feature reads outside pictures through here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <vips/vips8>

#include "base/errors.h"

namespace vm {

inline constexpr const char* kUnreadablePicture = "That file isn't a picture we can read - try a PNG or JPG.";

// No real photo has more pixels than this; a header that claims more is lying.
inline constexpr double kMostPicturePixels = 500e6;
// The most frames of a many-page picture that are opened: more would keep a person waiting
// for minutes on pages nobody reads in a row.
inline constexpr int kMostPictureFrames = 5000;

// A file or bytes that are no picture of the kinds below, or whose header claims a size no
// real picture has. The message is kUnreadablePicture unless a caller names its own.
class PictureRefused : public UserError {
 public:
  PictureRefused() : UserError(kUnreadablePicture) {}
  using UserError::UserError;
};

// Starts libvips once for the program, with every loader libvips marks untrusted (ImageMagick,
// PDF, SVG, CSV, FITS, MAT, OpenSlide...) and the matrix loader blocked. Throws std::runtime_error
// when libvips cannot start.
void start_pictures();

// What the first bytes say: "jpeg", "png", "gif", "webp", "tiff", "bmp", "heif", or "".
std::string picture_kind_of(std::string_view head);
// The same for a file's first bytes ("" when it can't be read).
std::string picture_kind(const std::filesystem::path& path);

// A picture's header, read through its own loader; nothing of its pixels is decoded.
struct PictureHead {
  std::string kind;
  int w = 0, h = 0;
  int bands = 0;
  int sample_bytes = 1;  // 2 for 16-bit pictures
  int orientation = 1;   // the EXIF orientation it is stored with
};

// Throws PictureRefused when the first bytes name no kind, the header can't be read, or its
// size is empty, above kMostPicturePixels or its decoded pixels past the memory budget (these
// two say the picture is too big, with its size). A HEIC
// or HEIF without HEIF support in libvips is a PictureRefused with its own sentence.
PictureHead measure_picture(const std::filesystem::path& path);
PictureHead measure_picture_bytes(std::string_view bytes);

// How a measured picture is read.
struct PictureWant {
  int longest = 0;          // > 0: shrunk (never enlarged) to fit longest x longest, while loading where the format allows
  bool upright = true;      // turned by its EXIF orientation
  int page = -1;            // a frame of a multi-frame picture (GIF, TIFF, WebP, HEIF); -1 the first
};

// The picture measured (above) and read. Failures of the measure are PictureRefused; a picture
// whose pixels turn out unreadable fails with vips::VError when its pixels are used.
vips::VImage load_picture(const std::filesystem::path& path, const PictureWant& want = {});
vips::VImage load_picture_bytes(const std::string& bytes, const PictureWant& want = {});
// The number of frames a picture holds (1 for JPEG, PNG and BMP). Measures it first.
int picture_frames(const std::filesystem::path& path);
// Each frame of a picture of more than one (TIFF pages, GIF frames), in order and as stored
// (not turned), handed to `take` one at a time; false, with nothing handed, for a picture of one
// frame. A TIFF's pages are read in one pass along the file. PictureRefused for more than
// kMostPictureFrames frames (before any is read), or a frame that can't be read.
bool each_picture_frame(const std::filesystem::path& path, const std::function<void(vips::VImage)>& take);

// The picture with 8 bits a sample: 16-bit samples scaled (not cut) to 0-255; interpretation
// B_W or sRGB for grey and colour pictures; CMYK turned to RGB as ink on white paper, the one
// CMYK conversion for viewing, placing and saving. Alpha kept.
vips::VImage eight_bit(vips::VImage im);

}  // namespace vm
