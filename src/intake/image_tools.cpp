// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/image_tools.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "frame/helpers.h"
#include "intake/job_pool.h"
#include "intake/pdf_tools.h"
#include "intake/tools.h"
#include "pdf/encode.h"
#include "pdf/mupdf.h"
#include "pdf/writing.h"

namespace vm::intake {

namespace {

// Saves pictures in another format or size, and gathers pictures into one PDF. Converting and
// compressing share one path: the options are read once, then each picture is a piece of work for
// `run_pool` that opens it, shrinks it, and writes it to a name reserved for it. The PDF is built
// in a plain loop instead, so its pages follow the order of the files given. Both paths use
// `on_white` wherever transparency or an unusual colour space has to become plain 8-bit colour.
struct Format {
  const char* name;
  const char* ext;
};
// The option must match a first column exactly after trimming and upper-casing: "jpg" finds JPG,
// while "jpeg" finds nothing and throws.
const Format FORMATS[] = {{"JPG", ".jpg"}, {"PNG", ".png"}, {"WEBP", ".webp"}, {"TIFF", ".tif"}, {"BMP", ".bmp"}};

std::string upper_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// `quality` matters only to JPG and WEBP. JPEG can't hold transparency, so that branch flattens
// first. The last branch takes any other name, which is only BMP because `convert_all` has already
// checked the format against the table.
void save(const vips::VImage& picture, const std::string& format, int quality, const fs::path& out) {
  const char* file = out.c_str();
  if (format == "JPG") {
    on_white(picture).jpegsave(file, vips::VImage::option()->set("Q", quality)->set("optimize_coding", true)->set("strip", true));
  } else if (format == "PNG") {
    picture.pngsave(file, vips::VImage::option()->set("strip", true));
  } else if (format == "WEBP") {
    eight_bit(picture).webpsave(file, vips::VImage::option()->set("Q", quality)->set("strip", true));
  } else if (format == "TIFF") {
    picture.tiffsave(file, vips::VImage::option()->set("strip", true));
  } else {
    vips::VImage im = eight_bit(picture);
    im.magicksave(file, vips::VImage::option()->set("format", "bmp")->set("strip", true));
  }
}

// `keep` may be empty; when set, it runs after the save, so both the source and the finished
// output are on disk for it to compare.
std::vector<fs::path> convert_all(const std::vector<fs::path>& files, const json& opts, const Log& log,
                                  const std::function<bool(const fs::path&, const fs::path&, const Log&)>& keep) {
  std::string format = upper_ascii(trim(text_opt(opts, "format")));
  if (format.empty()) format = "JPG";
  const Format* f = nullptr;
  for (const auto& x : FORMATS)
    if (format == x.name) f = &x;
  if (!f) throw std::invalid_argument("no picture format " + format);
  // A negative size becomes 0, which means no limit; a quality of 250 becomes 100.
  int max_px = std::max(0, _as_int(opts.value("max_px", json()), 0));
  int quality = std::clamp(_as_int(opts.value("quality", json()), 85), 1, 100);
  std::vector<fs::path> pictures;
  for (const auto& p : files)
    if (IMAGE_EXTS.count(ext_of(p))) pictures.push_back(p);
  std::string ext = f->ext;
  // Pieces are numbered by `pictures`, the filtered list, not by `files`; both lambdas must index
  // the same one.
  return run_pool(
      pictures.size(), log, [&](size_t i) { return std::vector<fs::path>{reserve_file(out_path(pictures[i], opts, "", ext))}; },
      [&](PoolPiece& piece) {
        const fs::path& src = pictures[piece.index];
        const fs::path& out = piece.reserved[0];
        // Shrunk while it is read when a smaller size is asked; the size kept when none is.
        vips::VImage im = fit_within(open_image(src, max_px), max_px);
        save(im, format, quality, out);
        // A refusal ends the piece with false and skips the line that reports the result.
        if (keep && !keep(src, out, piece.log)) return false;
        piece.log(src.filename().string() + " -> " + out.filename().string() + "  (" + std::to_string(im.width()) + "x" +
                  std::to_string(im.height()) + ")");
        return true;
      });
}

// The segments that hold nothing a picture needs to be shown: APP1 (Exif, XMP), APP12, APP13 (IPTC), comments.
bool detail_segment(unsigned char marker) { return marker == 0xE1 || marker == 0xEC || marker == 0xED || marker == 0xFE; }

}  // namespace

// Only ever shrinks. With a limit of 1000, 4000x3000 is scaled by 0.25 to 1000x750, and 800x600
// comes back as it is.
vips::VImage fit_within(const vips::VImage& im, int max_px) {
  int longest = std::max(im.width(), im.height());
  if (max_px <= 0 || longest <= max_px) return im;
  double scale = static_cast<double>(max_px) / longest;
  vips::VImage out = im.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
  return out;
}

// Gives 8-bit samples in three sRGB bands, or in one band when `keep_grey` is set and the picture
// is already grey. Transparency goes before the colour conversion, so the band count tested there
// is of colours alone.
vips::VImage on_white(vips::VImage im, bool keep_grey) {
  // White is 255 only once the samples are 8 bits (a 16-bit picture's white is 65535).
  im = eight_bit(im);
  VipsInterpretation in = im.interpretation();
  bool grey = keep_grey && in == VIPS_INTERPRETATION_B_W;
  if (im.has_alpha()) {
    vips::VImage flat = im.flatten(vips::VImage::option()->set("background", std::vector<double>{grey ? 255.0 : 255.0, 255.0, 255.0}));
    im = flat;
  }
  if (!grey && (im.interpretation() != VIPS_INTERPRETATION_sRGB || im.bands() != 3)) {
    im = im.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
  int want = grey ? 1 : 3;
  if (im.bands() > want) im = im.extract_band(0, vips::VImage::option()->set("n", want));
  return im;
}

// Walks the segments ahead of the picture data and copies all but the detail ones, so nothing is
// compressed again. Input that isn't a JPEG, or whose segment lengths don't add up, comes back
// whole.
std::string jpeg_without_details(const std::string& jpeg) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return jpeg;
  std::string out = jpeg.substr(0, 2);
  size_t i = 2;
  while (i + 4 <= jpeg.size() && byte(i) == 0xFF) {
    unsigned char marker = byte(i + 1);
    if (marker == 0xDA || marker == 0xD9) break;  // the compressed picture starts: the rest as it is
    // The length is big-endian and counts its own two bytes but not the two of the marker: 00 10
    // is 16, so the segment takes 18 bytes.
    size_t len = static_cast<size_t>(byte(i + 2)) << 8 | byte(i + 3);
    if (len < 2 || i + 2 + len > jpeg.size()) return jpeg;
    if (!detail_segment(marker)) out.append(jpeg, i, 2 + len);
    i += 2 + len;
  }
  out.append(jpeg, i, std::string::npos);
  return out;
}

std::vector<fs::path> image_convert(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  return convert_all(files, opts, log, {});
}

// Any format in the options is overridden, so a PNG comes out as a JPEG too.
std::vector<fs::path> image_compress(const std::vector<fs::path>& files, const json& opts, const Log& log,
                                     const std::function<bool(const fs::path&, const fs::path&, const Log&)>& keep) {
  json o = opts;
  o["format"] = "JPG";
  if (!o.contains("max_px")) o["max_px"] = 0;
  return convert_all(files, o, log, keep);
}

std::vector<fs::path> images_to_pdf(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  using namespace vm::pdf;
  std::vector<fs::path> pictures;
  for (const auto& p : files)
    if (IMAGE_EXTS.count(ext_of(p))) pictures.push_back(p);
  if (pictures.empty()) throw ToolError("Select some images.");
  std::string name = trim(text_opt(opts, "name"));
  // Placed by the first picture, and called "images" unless a name is given.
  fs::path out = out_path(pictures[0], opts, "", ".pdf", name.empty() ? std::string("images") : name);
  Document doc(guarded<pdf_document*>([](fz_context* c) { return pdf_create_document(c); }));
  int n = 0;
  for (const auto& src : pictures) {
    std::string kind = picture_kind(src);
    vips::VImage im = open_image(src);
    int w = im.width(), h = im.height();
    Image image;
    bool as_is = false;
    if (kind == "jpeg") {
      // An RGB JPEG already upright goes in as it is: no second loss of quality.
      vips::VImage head = vips::VImage::jpegload(src.c_str(), vips::VImage::option()->set("access", "sequential"));
      // The orientation must be 1 because the tag lives in the Exif segment removed below; a
      // turned picture would lose it and lie on its side.
      as_is = head.bands() == 3 && head.interpretation() == VIPS_INTERPRETATION_sRGB && image_orientation(src) == 1 &&
              head.width() == w && head.height() == h;
    }
    if (as_is) {
      auto bytes = read_file(src);
      if (!bytes) throw FileMissing(src.string());
      std::string jpeg = jpeg_without_details(*bytes);
      Buffer buf(guarded<fz_buffer*>([&](fz_context* c) {
        return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
      }));
      image.reset(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, buf.get()); }));
    } else {
      // Exactly three bytes a pixel from here on, which the encoder and the row copy below count
      // on.
      vips::VImage rgb = on_white(im, false);
      size_t size = 0;
      void* raw = rgb.write_to_memory(&size);
      std::string pixels(static_cast<const char*>(raw), size);
      g_free(raw);
      // These sources are usually lossy already, so a JPEG at 90 keeps the PDF small; other kinds
      // go in as exact pixels.
      bool photo = kind == "jpeg" || kind == "heif" || kind == "webp";
      if (photo) {
        std::string jpeg = encode_jpeg(Picture{w, h, std::move(pixels)}, 90);
        Buffer buf(guarded<fz_buffer*>([&](fz_context* c) {
          return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
        }));
        image.reset(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, buf.get()); }));
      } else {
        Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) { return fz_new_pixmap(c, fz_device_rgb(c), w, h, nullptr, 0); }));
        unsigned char* samples = fz_pixmap_samples(ctx(), pix.get());
        size_t stride = static_cast<size_t>(fz_pixmap_stride(ctx(), pix.get()));
        // Row by row, since a pixmap's stride may be wider than `w * 3`.
        for (int y = 0; y < h; ++y)
          std::memcpy(samples + stride * y, pixels.data() + static_cast<size_t>(y) * w * 3, static_cast<size_t>(w) * 3);
        image.reset(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_pixmap(c, pix.get(), nullptr); }));
      }
    }
    // Pages are sized at 150 pixels to the inch, in points of 1/72 inch: 1500 pixels make 720
    // points, or 10 inches.
    float pw = static_cast<float>(w * 72.0 / 150.0), ph = static_cast<float>(h * 72.0 / 150.0);
    add_picture_page(doc.get(), image.get(), pw, ph);
    log("page " + std::to_string(++n) + ": " + src.filename().string());
  }
  // Written only once every picture has its page, so one that fails to open throws before this
  // point.
  write_finished(doc.get(), out.string(), finished_options());
  log("-> " + out.string());
  return {out};
}

}  // namespace vm::intake
