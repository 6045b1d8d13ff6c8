// Pictures under a redaction and photos placed as stamps, checked in the saved file's own
// image data and in the page as drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "frame/bridge.h"
#include "pdf/encode.h"
#include "pdf/mupdf.h"
#include "pdf/pdf_model.h"

using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;
using namespace vm::pdf;

namespace {

constexpr int kSide = 64;  // the picture is kSide x kSide pixels
using Rgb = std::array<int, 3>;

// A colour no other pixel of the picture has, never white.
Rgb original(int u, int v) { return {4 * u, 4 * v, 128}; }
const Rgb kWhite = {255, 255, 255};

std::string picture_samples() {
  std::string s;
  for (int v = 0; v < kSide; ++v)
    for (int u = 0; u < kSide; ++u)
      for (int c : original(u, v)) s.push_back(static_cast<char>(c));
  return s;
}

// A transparency that differs from pixel to pixel, never fully opaque.
int original_alpha(int u, int v) { return 64 + 2 * u + v; }
std::string alpha_samples() {
  std::string s;
  for (int v = 0; v < kSide; ++v)
    for (int u = 0; u < kSide; ++u) s.push_back(static_cast<char>(original_alpha(u, v)));
  return s;
}
// A stencil (a picture of one bit a pixel, painted in the fill colour): squares of 4 pixels.
std::string stencil_samples() {
  std::string s;
  for (int v = 0; v < kSide; ++v)
    for (int byte = 0; byte < kSide / 8; ++byte) {
      int bits = 0;
      for (int b = 0; b < 8; ++b) bits = bits << 1 | (((byte * 8 + b) / 4 + v / 4) % 2);
      s.push_back(static_cast<char>(bits));
    }
  return s;
}

// Pages of Letter size sharing one resource dictionary that names the picture /Im1 and the
// form /Fm1 (the picture drawn in the unit square by a form); /Im2 is the picture with the
// transparency of alpha_samples, /Im3 the stencil of stencil_samples.
void write_picture_pdf(const fs::path& file, const std::vector<std::pair<int, std::string>>& pages) {
  std::string samples = picture_samples();
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "",
      "<< /Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
          std::to_string(samples.size()) + " >>\nstream\n" + samples + "\nendstream",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Im1 3 0 R >> >> /Length 7 >>\n"
      "stream\n/Im1 Do\nendstream",
      "<< /XObject << /Im1 3 0 R /Fm1 4 0 R /Im2 6 0 R /Im3 8 0 R >> >>",
      "<< /Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8"
      " /SMask 7 0 R /Length " + std::to_string(samples.size()) + " >>\nstream\n" + samples + "\nendstream",
      "<< /Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
          std::to_string(kSide * kSide) + " >>\nstream\n" + alpha_samples() + "\nendstream",
      "<< /Type /XObject /Subtype /Image /Width 64 /Height 64 /ImageMask true /BitsPerComponent 1 /Length " +
          std::to_string(kSide * kSide / 8) + " >>\nstream\n" + stencil_samples() + "\nendstream",
  };
  std::string kids;
  for (const auto& [rotate, content] : pages) {
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    int contents = static_cast<int>(objects.size());
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate " + std::to_string(rotate) +
                      " /Resources 5 0 R /Contents " + std::to_string(contents) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  fixtures::write_objects(file, objects);
}

// Where the picture is drawn, in PDF user space: its lower left corner and its side.
struct Place {
  double x0, y0, size;
};
std::string draw(const Place& p, bool in_form = false, const std::string& name = "") {
  return "q 0 0 1 rg " + std::to_string(p.size) + " 0 0 " + std::to_string(p.size) + " " + std::to_string(p.x0) + " " +
         std::to_string(p.y0) + " cm " + (!name.empty() ? name : in_form ? "/Fm1" : "/Im1") + " Do Q\n";
}

// PDF user space to the page as shown at zoom 1 (Letter, turned by 0 or 90).
std::array<double, 2> shown(int rotate, double x, double y) {
  if (rotate == 90) return {y, x};
  return {x, 792 - y};
}
// The centre of picture pixel (u, v), row 0 at the top, as shown.
std::array<double, 2> shown_pixel(int rotate, const Place& p, int u, int v) {
  double cell = p.size / kSide;
  return shown(rotate, p.x0 + (u + 0.5) * cell, p.y0 + p.size - (v + 0.5) * cell);
}

struct Pixels {
  int w = 0, h = 0;
  std::vector<Rgb> rgb;
  Rgb at(int u, int v) const { return rgb[static_cast<size_t>(v * w + u)]; }
  bool operator==(const Pixels&) const = default;
};

// The picture's pixels as RGB; a grey or stencil picture (its one value) in all three.
// With `mask`, those of the picture's transparency (empty when it has none).
Pixels decode(pdf_document* doc, pdf_obj* obj, bool mask = false) {
  Image image(guarded<fz_image*>([&](fz_context* c) { return pdf_load_image(c, doc, obj); }));
  fz_image* which = mask ? image.get()->mask : image.get();
  if (!which) return {};
  Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) {
    return fz_get_pixmap_from_image(c, which, nullptr, nullptr, nullptr, nullptr);
  }));
  int colorants = guarded<int>([&](fz_context* c) { return fz_pixmap_colorants(c, pix.get()); });
  if (colorants != 3 && colorants > 1) {
    pix.reset(guarded<fz_pixmap*>([&](fz_context* c) {
      return fz_convert_pixmap(c, pix.get(), fz_device_rgb(c), nullptr, nullptr, fz_default_color_params, 0);
    }));
    colorants = 3;
  }
  fz_context* c = ctx();
  Pixels out;
  out.w = fz_pixmap_width(c, pix.get());
  out.h = fz_pixmap_height(c, pix.get());
  int n = fz_pixmap_components(c, pix.get());
  ptrdiff_t stride = fz_pixmap_stride(c, pix.get());
  const unsigned char* s = fz_pixmap_samples(c, pix.get());
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      const unsigned char* p = s + y * stride + x * n;
      out.rgb.push_back(colorants == 3 ? Rgb{p[0], p[1], p[2]} : Rgb{p[0], p[0], p[0]});
    }
  return out;
}

bool is_image(pdf_obj* obj) {
  return guarded<int>([&](fz_context* c) { return pdf_name_eq(c, pdf_dict_get(c, obj, PDF_NAME(Subtype)), PDF_NAME(Image)); });
}

// Every picture stored anywhere in the file, whether used or not.
std::vector<Pixels> every_picture(PdfModel& m) {
  pdf_document* doc = m.doc();
  int count = guarded<int>([&](fz_context* c) { return pdf_xref_len(c, doc); });
  std::vector<Pixels> out;
  for (int k = 1; k < count; ++k) {
    if (!guarded<int>([&](fz_context* c) { return pdf_obj_num_is_stream(c, doc, k); })) continue;
    Obj obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_indirect(c, doc, k, 0); }));
    if (is_image(obj.get())) out.push_back(decode(doc, obj.get()));
  }
  return out;
}

// Whether any stream of the file, decoded, still holds these bytes.
bool any_stream_holds(PdfModel& m, const std::string& bytes) {
  pdf_document* doc = m.doc();
  int count = guarded<int>([&](fz_context* c) { return pdf_xref_len(c, doc); });
  for (int k = 1; k < count; ++k) {
    if (!guarded<int>([&](fz_context* c) { return pdf_obj_num_is_stream(c, doc, k); })) continue;
    Buffer data(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_stream_number(c, doc, k); }));
    if (to_string(data.get()).find(bytes) != std::string::npos) return true;
  }
  return false;
}

// The pictures the page's resources name (with `masks`, their transparencies).
std::vector<Pixels> page_pictures(PdfModel& m, int i, bool masks = false) {
  pdf_document* doc = m.doc();
  pdf_obj* xobjects = guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* page = pdf_lookup_page_obj(c, doc, i);
    return pdf_dict_get(c, pdf_dict_get_inheritable(c, page, PDF_NAME(Resources)), PDF_NAME(XObject));
  });
  int count = guarded<int>([&](fz_context* c) { return pdf_dict_len(c, xobjects); });
  std::vector<Pixels> out;
  for (int k = 0; k < count; ++k) {
    pdf_obj* x = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_val(c, xobjects, k); });
    if (is_image(x)) out.push_back(decode(doc, x, masks));
  }
  return out;
}

// The picture pixels a redaction takes: columns [c0, c1) and rows [r0, r1).
struct Cells {
  int c0, c1, r0, r1;
  bool inside(int u, int v) const { return u >= c0 && u < c1 && v >= r0 && v < r1; }
  // A pixel next to a border inside the picture, which a rounding may put on either side.
  bool on_border(int u, int v) const {
    auto near = [](int k, int a, int b) { return (a > 0 && (k == a || k == a - 1)) || (b < kSide && (k == b || k == b - 1)); };
    return near(u, c0, c1) || near(v, r0, r1);
  }
};

// The picture the page's resources name `name`.
Pixels page_picture(PdfModel& m, int i, const char* name) {
  pdf_document* doc = m.doc();
  pdf_obj* x = guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* page = pdf_lookup_page_obj(c, doc, i);
    pdf_obj* xobjects = pdf_dict_get(c, pdf_dict_get_inheritable(c, page, PDF_NAME(Resources)), PDF_NAME(XObject));
    return pdf_dict_gets(c, xobjects, name);
  });
  if (!x) return {};
  return decode(doc, x);
}

// The picture blanked in `cells` and untouched elsewhere.
::testing::AssertionResult blanked_in(const Pixels& p, const Cells& cells) {
  if (p.w != kSide || p.h != kSide) return ::testing::AssertionFailure() << "size " << p.w << "x" << p.h;
  int wrong = 0;
  std::ostringstream first;
  for (int v = 0; v < kSide; ++v)
    for (int u = 0; u < kSide; ++u) {
      if (cells.on_border(u, v)) continue;
      Rgb want = cells.inside(u, v) ? kWhite : original(u, v);
      if (p.at(u, v) != want && wrong++ == 0)
        first << "pixel (" << u << ", " << v << ") is " << p.at(u, v)[0] << "," << p.at(u, v)[1] << "," << p.at(u, v)[2];
    }
  if (wrong) return ::testing::AssertionFailure() << wrong << " pixels wrong, first " << first.str();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult untouched(const Pixels& p) { return blanked_in(p, Cells{0, 0, 0, 0}); }

Rgb drawn_at(const Picture& page, std::array<double, 2> at) {
  int x = static_cast<int>(at[0]), y = static_cast<int>(at[1]);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(page.rgb.data()) + (y * page.width + x) * 3;
  return {s[0], s[1], s[2]};
}
bool close_to(const Rgb& a, const Rgb& b, int tolerance = 12) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(a[k] - b[k]) > tolerance) return false;
  return true;
}

class EditPictures : public ::testing::Test {
 protected:
  TempHome home;
  Bridge bridge;

  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  void open(const fs::path& file) {
    json r = call("open_file", json::array({file.string()}));
    ASSERT_FALSE(r.contains("error")) << r.dump();
  }
  PdfModel& model() { return bridge._need_doc(); }
  json redact(int i, std::array<double, 2> a, std::array<double, 2> b) {
    json rect = {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[0], b[0]), std::max(a[1], b[1])};
    return call("annotate", json::array({i, "redact", {{"rect", rect}}, json::object()}));
  }
};

}  // namespace

TEST_F(EditPictures, AreaRedactionBlanksThePicturePixelsUnderItAndKeepsNoCopy) {
  const Place place{100, 400, 200};  // 3.125 points a pixel: 32 pixels are 100 points
  struct Case {
    const char* name;
    int rotate;
    bool in_form;
    std::array<double, 2> a, b;  // the area's corners in PDF user space
    Cells cells;
  };
  const std::vector<Case> cases = {
      {"upright, top left quarter", 0, false, {50, 500}, {200, 650}, {0, 32, 0, 32}},
      {"turned by 90, bottom left quarter", 90, false, {50, 350}, {200, 500}, {0, 32, 32, 64}},
      {"drawn by a form, right half", 0, true, {200, 350}, {350, 650}, {32, 64, 0, 64}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto file = home / "picture.pdf";
    write_picture_pdf(file, {{k.rotate, draw(place, k.in_form)}});
    open(file);
    // The fixture is where the test thinks it is.
    Picture before = model().render(0, 1.0);
    ASSERT_TRUE(close_to(drawn_at(before, shown_pixel(k.rotate, place, 10, 50)), original(10, 50)));
    ASSERT_TRUE(close_to(drawn_at(before, shown_pixel(k.rotate, place, 50, 10)), original(50, 10)));

    json r = redact(0, shown(k.rotate, k.a[0], k.a[1]), shown(k.rotate, k.b[0], k.b[1]));
    ASSERT_EQ(r.value("status", ""), "Removed for good - the hidden text is gone from the file, not just covered.") << r.dump();
    auto saved = home / "redacted.pdf";
    model().save(saved.string());
    call("close_document");

    PdfModel again(saved.string());
    std::vector<Pixels> all = every_picture(again);
    ASSERT_EQ(all.size(), 1u) << "a picture besides the one shown is still in the file";
    EXPECT_TRUE(blanked_in(all[0], k.cells));
    // Nor is any run of the pixels taken kept in a stream of its own.
    int v = (k.cells.r0 + k.cells.r1) / 2;
    size_t from = 3 * static_cast<size_t>(v * kSide + k.cells.c0 + 1), count = 3 * static_cast<size_t>(k.cells.c1 - k.cells.c0 - 2);
    EXPECT_FALSE(any_stream_holds(again, picture_samples().substr(from, count)));

    // As drawn: the area filled black over the blanked pixels, the rest as it was.
    Picture after = again.render(0, 1.0);
    for (int v = 2; v < kSide; v += 6)
      for (int u = 2; u < kSide; u += 6) {
        if (k.cells.on_border(u, v)) continue;
        Rgb got = drawn_at(after, shown_pixel(k.rotate, place, u, v));
        Rgb want = k.cells.inside(u, v) ? Rgb{0, 0, 0} : original(u, v);
        EXPECT_TRUE(close_to(got, want)) << "at pixel " << u << ", " << v << ": " << got[0] << "," << got[1] << "," << got[2];
      }
  }
}

TEST_F(EditPictures, APictureDrawnTwiceChangesOnlyWhereItWasRedacted) {
  const Place top{100, 450, 200}, bottom{100, 100, 200}, other{100, 400, 200};
  auto file = home / "twice.pdf";
  // Both pages share one resource dictionary and so the one picture object.
  write_picture_pdf(file, {{0, draw(top) + draw(bottom)}, {0, draw(other)}});
  open(file);
  json r = redact(0, shown(0, 50, 550), shown(0, 200, 700));  // the top use's top left quarter
  ASSERT_FALSE(r.contains("error")) << r.dump();
  auto saved = home / "redacted.pdf";
  model().save(saved.string());
  call("close_document");

  PdfModel again(saved.string());
  const Cells cells{0, 32, 0, 32};
  std::vector<Pixels> first = page_pictures(again, 0);
  ASSERT_EQ(first.size(), 2u);
  int blanked = 0, whole = 0;
  for (const Pixels& p : first) {
    blanked += static_cast<bool>(blanked_in(p, cells));
    whole += static_cast<bool>(untouched(p));
  }
  EXPECT_EQ(blanked, 1);
  EXPECT_EQ(whole, 1);
  // The second page was not touched and still draws the one shared picture.
  EXPECT_TRUE(untouched(page_picture(again, 1, "Im1")));

  // The other uses still show the pixels taken from the redacted one.
  Picture page1 = again.render(0, 1.0), page2 = again.render(1, 1.0);
  for (int v = 1; v < 31; v += 5)
    for (int u = 1; u < 31; u += 5) {
      EXPECT_TRUE(close_to(drawn_at(page1, shown_pixel(0, bottom, u, v)), original(u, v))) << u << ", " << v;
      EXPECT_TRUE(close_to(drawn_at(page2, shown_pixel(0, other, u, v)), original(u, v))) << u << ", " << v;
      EXPECT_TRUE(close_to(drawn_at(page1, shown_pixel(0, top, u, v)), {0, 0, 0})) << u << ", " << v;
    }
  EXPECT_TRUE(close_to(drawn_at(page1, shown_pixel(0, top, 50, 50)), original(50, 50)));
}

TEST_F(EditPictures, TransparencyAndStencilsKeepNothingOfTheArea) {
  const Place place{100, 400, 200};
  const Cells cells{0, 32, 0, 32};
  auto file = home / "masks.pdf";
  write_picture_pdf(file, {{0, draw(place, false, "/Im2")}, {0, draw(place, false, "/Im3")}});
  Pixels stencil_before;
  {
    PdfModel fixture(file.string());
    stencil_before = page_picture(fixture, 1, "Im3");
  }
  const Rgb unpainted = stencil_before.at(4, 0), painted = stencil_before.at(0, 0);
  ASSERT_EQ(stencil_before.w, kSide);
  ASSERT_NE(unpainted, painted);
  open(file);
  for (int i : {0, 1}) {
    json r = redact(i, shown(0, 50, 500), shown(0, 200, 650));
    ASSERT_FALSE(r.contains("error")) << r.dump();
  }
  auto saved = home / "redacted.pdf";
  model().save(saved.string());
  call("close_document");
  PdfModel again(saved.string());

  // The picture with transparency: its colours and its transparency both lose the area.
  std::vector<Pixels> seen = page_pictures(again, 0), alpha = page_pictures(again, 0, true);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(blanked_in(seen[0], cells));
  ASSERT_EQ(alpha[0].w, kSide);
  ASSERT_EQ(alpha[0].h, kSide);
  int kept = 0, wrong = 0;
  const int inside_value = alpha[0].at(5, 5)[0];
  EXPECT_TRUE(inside_value == 0 || inside_value == 255) << inside_value;
  for (int v = 0; v < kSide; ++v)
    for (int u = 0; u < kSide; ++u) {
      if (cells.on_border(u, v)) continue;
      int a = alpha[0].at(u, v)[0];
      if (cells.inside(u, v))
        kept += a != inside_value;
      else
        wrong += a != original_alpha(u, v);
    }
  EXPECT_EQ(kept, 0) << "the transparency under the area is still in the file";
  EXPECT_EQ(wrong, 0);

  // The stencil: nothing painted inside the area, the rest as it was.
  std::vector<Pixels> stencil = page_pictures(again, 1);
  ASSERT_EQ(stencil.size(), 1u);
  ASSERT_EQ(stencil[0].w, kSide);
  kept = wrong = 0;
  for (int v = 0; v < kSide; ++v)
    for (int u = 0; u < kSide; ++u) {
      if (cells.on_border(u, v)) continue;
      if (cells.inside(u, v))
        kept += stencil[0].at(u, v) != unpainted;
      else
        wrong += stencil[0].at(u, v) != stencil_before.at(u, v);
    }
  EXPECT_EQ(kept, 0) << "the stencil under the area is still in the file";
  EXPECT_EQ(wrong, 0);
  Picture page = again.render(1, 1.0);
  EXPECT_TRUE(close_to(drawn_at(page, shown_pixel(0, place, 41, 41)), {0, 0, 255}));  // painted
  EXPECT_TRUE(close_to(drawn_at(page, shown_pixel(0, place, 45, 41)), kWhite));
  EXPECT_TRUE(close_to(drawn_at(page, shown_pixel(0, place, 5, 5)), {0, 0, 0}));
}

namespace {

// An 80 x 40 photo, red on its left half and blue on its right, with an EXIF orientation.
std::string photo_with_orientation(int orientation, bool little_endian) {
  Picture p;
  p.width = 80;
  p.height = 40;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      bool left = x < p.width / 2;
      p.rgb += left ? std::string("\xE0\x10\x10", 3) : std::string("\x10\x10\xE0", 3);
    }
  std::string jpeg = encode_jpeg(p, 95);
  if (orientation == 0) return jpeg;
  auto u16 = [&](int v) {
    return little_endian ? std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}
                         : std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
  };
  auto u32 = [&](int v) { return little_endian ? u16(v & 0xffff) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xffff); };
  // A TIFF header and one IFD holding only the orientation (tag 0x0112, SHORT, one value).
  std::string tiff = (little_endian ? std::string("II") : std::string("MM")) + u16(42) + u32(8);
  tiff += u16(1) + u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0) + u32(0);
  std::string body = std::string("Exif\0\0", 6) + tiff;
  int length = static_cast<int>(body.size()) + 2;
  std::string app1 = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xff) + body;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

bool reddish(const Rgb& c) { return c[0] > 150 && c[2] < 100; }
bool bluish(const Rgb& c) { return c[2] > 150 && c[0] < 100; }

}  // namespace

TEST_F(EditPictures, PhotoStampsShowUprightByTheirExifOrientation) {
  struct Case {
    int orientation;  // EXIF
    bool little_endian;
    int rotate;       // of the page
    bool tall;        // as it should show
    const char* red;  // the side its left half should show on
  };
  const std::vector<Case> cases = {
      {0, false, 0, false, "left"},  {1, false, 0, false, "left"}, {6, false, 0, true, "top"},
      {6, true, 0, true, "top"},     {8, true, 0, true, "bottom"}, {3, false, 0, false, "right"},
      {6, false, 90, true, "top"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("orientation " + std::to_string(k.orientation) + (k.little_endian ? " II" : " MM") + " page turned " +
                 std::to_string(k.rotate));
    auto photo = home / "photo.jpg";
    std::ofstream(photo, std::ios::binary) << photo_with_orientation(k.orientation, k.little_endian);
    auto file = home / "blank.pdf";
    fixtures::write_pdf(file, {fixtures::PageSpec{612, 792, k.rotate, "", ""}});
    open(file);
    json r = call("annotate", json::array({0, "image", {{"pt", {300, 300}}, {"path", photo.string()}}, json::object()}));
    ASSERT_FALSE(r.contains("error")) << r.dump();
    json annots = call("page_layout", json::array({0}))["annots"];
    ASSERT_EQ(annots.size(), 1u);
    json rect = annots[0]["rect"];  // as shown
    double w = rect[2].get<double>() - rect[0].get<double>(), h = rect[3].get<double>() - rect[1].get<double>();
    EXPECT_NEAR(w, k.tall ? 40 : 80, 0.5);
    EXPECT_NEAR(h, k.tall ? 80 : 40, 0.5);
    EXPECT_NEAR((rect[0].get<double>() + rect[2].get<double>()) / 2, 300, 0.5);
    EXPECT_NEAR((rect[1].get<double>() + rect[3].get<double>()) / 2, 300, 0.5);

    Picture page = model().render(0, 1.0);
    const std::string red = k.red;
    std::array<double, 2> near_red = red == "left"    ? std::array<double, 2>{270, 300}
                                     : red == "right" ? std::array<double, 2>{330, 300}
                                     : red == "top"   ? std::array<double, 2>{300, 275}
                                                      : std::array<double, 2>{300, 325};
    std::array<double, 2> near_blue = {600 - near_red[0], 600 - near_red[1]};
    Rgb a = drawn_at(page, near_red), b = drawn_at(page, near_blue);
    EXPECT_TRUE(reddish(a)) << a[0] << "," << a[1] << "," << a[2];
    EXPECT_TRUE(bluish(b)) << b[0] << "," << b[1] << "," << b[2];
    call("close_document");
  }
}
