// Signatures and initials: the stored records, their pictures, photo cleaning and placing them
// on pages, over files and PDFs written here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "editing/signatures.h"
#include "editing/stamps.h"
#include "fixtures.h"
#include "frame/bridge.h"
#include "frame/helpers.h"
#include "pdf/encode.h"
#include "pdf/mupdf.h"

using fixtures::PageSpec;
using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

// Each test gets an empty home of its own and a bridge working in it. `home` is declared first, so
// it is built before the bridge and outlives it.
class SignaturesTest : public ::testing::Test {
 protected:
  TempHome home;
  Bridge bridge;
  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  // Writes the record straight to disk, past the checks of `signature_set`, so damaged and
  // old-style contents can be tried. The temporary stream closes at the end of the statement, so
  // the file is complete before the next call reads it.
  void store(const std::string& file, const std::string& text) {
    fs::create_directories(home / ".vorlane");
    std::ofstream(home / ".vorlane" / file) << text;
  }
  // One level stroke at mid-height. Points are fractions of the drawing area, so it runs from 10 %
  // to 90 % of the width.
  const json line = {{"type", "ink"}, {"strokes", {{{0.1, 0.5}, {0.9, 0.5}}}}, {"colour", "#1a237e"}};
};

// A photo of blue strokes on white paper, w x h.
std::string photo(int w, int h) {
  vm::pdf::Picture p{w, h, std::string(static_cast<size_t>(w) * h * 3, '\xff')};
  // For 200 x 90 the band covers rows 30 to 35 and columns 40 to 159, that is 120 x 6 pixels of
  // ink.
  for (int y = h / 3; y < h / 3 + 6; ++y)
    for (int x = w / 5; x < w * 4 / 5; ++x) {
      size_t at = (static_cast<size_t>(y) * w + x) * 3;
      p.rgb[at] = 20, p.rgb[at + 1] = 30, p.rgb[at + 2] = static_cast<char>(200);
    }
  return vm::pdf::encode_jpeg(p, 95);
}

}  // namespace

// What can't be read as a signature must come back as null and not as an error, so a damaged file
// looks the same as none at all.
TEST_F(SignaturesTest, StoredRecordsReadAsTheirKind) {
  struct Case {
    std::string file, text, slot;
    json type;  // null: no signature
  };
  // A bare list of strokes is accepted for the signature but not for the initials, which need an
  // object with a type. An empty list holds no strokes and counts as no signature.
  const std::vector<Case> cases = {
      {"signature.json", "[[[0.1,0.2],[0.5,0.6]]]", "signature", "ink"},
      {"signature.json", "[]", "signature", nullptr},
      {"signature.json", "{\"type\":\"typed\",\"name\":\"Ada\",\"font\":null,\"colour\":\"#000000\"}", "signature", "typed"},
      {"signature.json", "not json", "signature", nullptr},
      {"signature.json", "{\"type\":\"other\"}", "signature", nullptr},
      {"initials.json", "[[[0.1,0.2],[0.5,0.6]]]", "initials", nullptr},
      {"initials.json", "{\"type\":\"ink\",\"strokes\":[[[0,0],[1,1]]]}", "initials", "ink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    store(c.file, c.text);
    json r = call("signature_get", json::array({c.slot}));
    if (c.type.is_null()) {
      EXPECT_TRUE(r["signature"].is_null()) << r.dump();
    } else {
      EXPECT_EQ(r["signature"]["type"], c.type) << r.dump();
      // `rfind` with position 0 is a test for the beginning of the string: the preview has to be
      // an inline PNG.
      EXPECT_EQ(r["preview"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    }
    // Removed so that the next case can't be answered from this one's file; the check after the
    // loop also relies on nothing being left.
    fs::remove(home / ".vorlane" / c.file);
  }
  EXPECT_EQ(call("signature_get", json::array({"signature"}))["signature"], nullptr);
  store("signature.json", "[[[0.1,0.2],[0.5,0.6]]]");
  // Called without a slot, it means the signature. The bare list carries no colour, so the default
  // ink blue is filled in.
  EXPECT_EQ(call("signature_get")["signature"]["colour"], "#1a237e");
  EXPECT_EQ(call("signature_get", json::array({"stamp"}))["error"], "Unknown signature kind.");
}

TEST_F(SignaturesTest, RecordsFromThePageAreCheckedBeforeTheyAreKept) {
  // The first stroke leaves the drawing area, and its point (1.3, -0.2) is pulled back to (1.0,
  // 0.0). The second has a single point, which makes no line, and is dropped whole.
  json r = call("signature_set", json::array({{{"type", "ink"}, {"strokes", {{{1.3, -0.2}, {0.5, 0.5}}, {{0.2, 0.2}}}}}}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_GT(r["aspect"].get<double>(), 0);
  json kept = json::parse(vm::read_file(home / ".vorlane" / "signature.json").value());
  EXPECT_EQ(kept["strokes"], json::parse("[[[1.0,0.0],[0.5,0.5]]]"));
  EXPECT_EQ(kept["colour"], "#1a237e");
  struct stat st{};
  ASSERT_EQ(::stat((home / ".vorlane" / "signature.json").c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: the owner may read and write,
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    json record;
    std::string error;
  };
  auto text = home / "note.txt";
  std::ofstream(text) << "no picture";
  auto blank = home / "blank.jpg";
  // A valid JPEG of plain white. It decodes, so it gets past the "isn't a picture" check and must
  // fail on having no ink.
  std::ofstream(blank, std::ios::binary) << vm::pdf::encode_jpeg({40, 40, std::string(40 * 40 * 3, '\xff')}, 90);
  // The single point is dropped as above and leaves no strokes, the blanks are trimmed and leave
  // no name, and a record that is null is answered like one of an unknown type.
  const std::vector<Case> cases = {
      {{{"type", "ink"}, {"strokes", {{{0.2, 0.2}}}}}, "Draw your signature first."},
      {{{"type", "typed"}, {"name", "   "}}, "Type your name first."},
      {{{"type", "image"}, {"path", text.string()}}, "That file isn't a picture we can read - try a PNG or JPG."},
      {{{"type", "image"}, {"path", blank.string()}}, "No signature found in that picture - use dark ink on light paper."},
      {{{"type", "paint"}}, "Unknown signature type."},
      {nullptr, "Unknown signature type."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(call("signature_preview", json::array({c.record}))["error"], c.error);
  }

  // The second argument picks the slot, and with it the file. A font that isn't known doesn't
  // refuse the record: it is stored as null, and the name is kept without the blanks around it.
  json typed = call("signature_set", json::array({{{"type", "typed"}, {"name", " Ada Lovelace "}, {"font", "Not Installed"}}, "initials"}));
  ASSERT_FALSE(typed.contains("error")) << typed.dump();
  EXPECT_EQ(typed["signature"]["name"], "Ada Lovelace");
  EXPECT_TRUE(json::parse(vm::read_file(home / ".vorlane" / "initials.json").value())["font"].is_null());
  EXPECT_GT(typed["aspect"].get<double>(), 2);

  EXPECT_EQ(call("signature_clear", json::array({"initials"}))["status"], "Saved initials removed.");
  EXPECT_FALSE(fs::exists(home / ".vorlane" / "initials.json"));
  // Clearing again with no file left gives the same answer, so a repeated click is no error.
  EXPECT_EQ(call("signature_clear", json::array({"initials"}))["status"], "Saved initials removed.");
}

TEST_F(SignaturesTest, APhotoOfInkBecomesTransparentAroundBlueInk) {
  auto file = home / "ink.jpg";
  std::ofstream(file, std::ios::binary) << photo(200, 90);
  json r = call("signature_set", json::array({{{"type", "image"}, {"path", file.string()}}}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  json kept = json::parse(vm::read_file(home / ".vorlane" / "signature.json").value());
  // The record keeps the cleaned picture itself, as base64, and not the path of the photo.
  std::string png = vm::unbase64(kept["png"].get<std::string>()).value();
  auto [w, h] = vm::editing::png_size(png);
  // Cropped to the ink: 120 x 6 pixels, give or take the JPEG's blur.
  EXPECT_NEAR(w, 120, 4);
  EXPECT_NEAR(h, 6, 4);
  // In a PNG the colour type is byte 25: 8 of signature, 4 of length, 4 of chunk name, 8 of width
  // and height and 1 of bit depth come before it. Type 6 is colour with alpha.
  EXPECT_EQ(png[25], 6) << "RGBA";
}

TEST_F(SignaturesTest, APhotoOnShadedGrainyPaperIsCroppedToItsInk) {
  // 600 x 300: paper lit from the left (235 falling to 150), grain, a few specks of dust, and
  // a band of ink 400 x 20 in the middle.
  const int w = 600, h = 300;
  vm::pdf::Picture pic{w, h, std::string(static_cast<size_t>(w) * h * 3, '\0')};
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same grain on every
  // run.
  unsigned seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245 + 12345;
      // The light falls from 235 at the left to 151 at the right, and the grain shifts each pixel
      // by -12 to 12. Paper at the right edge can thus be as dark as 139, though still far from
      // the ink's 40.
      int level = 235 - 85 * x / w + static_cast<int>((seed >> 16) % 25) - 12;
      if (x >= 100 && x < 500 && y >= 140 && y < 160) level = 40;
      // The dust is darker than the ink, so darkness can't tell them apart. Were it taken for ink,
      // the crop would reach from row 20 to row 280 and from column 3 to 585.
      if ((x % 97 == 3 || x % 89 == 5) && (y == 20 || y == 21 || y == 280)) level = 30;  // dust
      for (int k = 0; k < 3; ++k) pic.rgb[(static_cast<size_t>(y) * w + x) * 3 + k] = static_cast<char>(std::clamp(level, 0, 255));
    }
  auto file = home / "shaded.jpg";
  std::ofstream(file, std::ios::binary) << vm::pdf::encode_jpeg(pic, 90);
  json r = call("signature_set", json::array({{{"type", "image"}, {"path", file.string()}}}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  std::string png = vm::unbase64(json::parse(vm::read_file(home / ".vorlane" / "signature.json").value())["png"].get<std::string>()).value();
  auto [pw, ph] = vm::editing::png_size(png);
  EXPECT_NEAR(pw, 400, 6);
  EXPECT_NEAR(ph, 20, 6);
  // The bare band is 400 over 20, a ratio of 20, and the bound leaves room for margin and blur.
  // The uncropped photo would give 2.
  EXPECT_GT(r["aspect"].get<double>(), 12) << "placed as the band it is";
}

// Places both kinds by a point and by a box, on an upright and a turned page, and reads the result
// back through `page_layout`.
TEST_F(SignaturesTest, PlacingUsesTheKeptArtAtItsSizeAsOneStep) {
  auto pdf = home / "doc.pdf";
  fixtures::write_pdf(pdf, {PageSpec{612, 792, 0, "Sign here", ""}, PageSpec{612, 792, 90, "", ""}});
  call("open_file", json::array({pdf.string()}));
  EXPECT_EQ(call("annotate", json::array({0, "signature", {{"pt", {200, 300}}, {"slot", "initials"}}}))["error"],
            "Set up your initials first.");
  // The refused placement must not leave a step behind that undo would then appear to take back.
  EXPECT_FALSE(call("document_info")["can_undo"]);
  // Both slots get the same drawing, so the one aspect read below holds for signature and initials
  // alike.
  call("signature_set", json::array({line}));
  call("signature_set", json::array({line, "initials"}));
  struct Case {
    int page;
    json geom;
    double w;  // the stamp's width as shown; 0: its height is checked too
    std::string status;
  };
  double aspect = call("signature_get")["aspect"];
  // A point gives the usual width, 160 for a signature and 60 for initials. The box 100 x 5 is too
  // small to sign in, so the stamp goes back to 160; the box 200 x 80 is filled to its width.
  const std::vector<Case> cases = {
      {0, {{"pt", {200, 300}}}, 160, "Signature added. To move or resize, click it with Select."},
      {0, {{"pt", {200, 300}}, {"slot", "initials"}}, 60, "Initials added. To move or resize, click it with Select."},
      {0, {{"rect", {100, 100, 200, 105}}}, 160, "Signature added. To move or resize, click it with Select."},
      {0, {{"rect", {100, 100, 300, 180}}}, 200, "Signature added. To move or resize, click it with Select."},
      {1, {{"pt", {300, 200}}}, 160, "Signature added. To move or resize, click it with Select."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geom.dump());
    json r = call("annotate", json::array({c.page, "signature", c.geom}));
    // When the reply has no status, the whole reply is compared in its place, so a failure shows
    // the error that came back.
    ASSERT_EQ(r.value("status", r.dump()), c.status);
    json annots = call("page_layout", json::array({c.page}))["annots"];
    json rect = annots.back()["rect"];
    EXPECT_NEAR(rect[2].get<double>() - rect[0].get<double>(), c.w, 0.6);
    // For stamps 160 or 60 wide the height has to follow from the art. This stroke is some 77
    // times as wide as it is high, so 160 points across makes about 2 down.
    if (c.w != 200) {
      EXPECT_NEAR(rect[3].get<double>() - rect[1].get<double>(), c.w / aspect, 0.6);
    }
    EXPECT_EQ(annots.back()["kind"], c.geom.contains("slot") ? "initials" : "signature");
    EXPECT_EQ(annots.back()["xref"], r["xref"]);
    size_t before = annots.size();
    call("undo");
    // One undo takes the stamp away completely, which also leaves the page as it was for the next
    // case.
    EXPECT_EQ(call("page_layout", json::array({c.page}))["annots"].size(), before - 1);
  }
}

namespace {

// The left and top edges are inclusive and the right and bottom ones exclusive, so x1 - x0 is the
// width. All four stay at -1 when no pixel shows.
struct Ink {
  int w = 0, h = 0;                      // the picture
  int x0 = -1, y0 = -1, x1 = -1, y1 = -1;  // its pixels that are not fully transparent
};

vm::pdf::Pixmap pixels_of(const std::string& png) {
  using namespace vm::pdf;
  // The bytes are copied into MuPDF's buffer, so nothing in the returned pixmap depends on `png`.
  // Passing no area and no matrix to the decoder yields the whole picture at its own size.
  Buffer data(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(png.data()), png.size());
  }));
  Image image(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, data.get()); }));
  return Pixmap(guarded<fz_pixmap*>([&](fz_context* c) { return fz_get_pixmap_from_image(c, image.get(), nullptr, nullptr, nullptr, nullptr); }));
}

Ink ink_of(const std::string& png) {
  vm::pdf::Pixmap pix = pixels_of(png);
  fz_pixmap* p = pix.get();
  Ink out{p->w, p->h};
  for (int y = 0; y < p->h; ++y)
    for (int x = 0; x < p->w; ++x)
      if (p->samples[static_cast<size_t>(y) * p->stride + static_cast<size_t>(x) * p->n + p->n - 1]) {
        if (out.x0 < 0 || x < out.x0) out.x0 = x;
        // Rows are read from the top, so the first hit fixes y0 and each later one moves y1 down.
        // Columns start over on each row, so x0 needs the comparison.
        if (out.y0 < 0) out.y0 = y;
        out.x1 = std::max(out.x1, x + 1);
        out.y1 = y + 1;
      }
  return out;
}

const char* kDancing = "/usr/share/fonts/opentype/dancingscript/DancingScript-Regular.otf";
const char* kDancingBold = "/usr/share/fonts/opentype/dancingscript/DancingScript-Bold.otf";

}  // namespace

TEST_F(SignaturesTest, ArtIsCroppedToTheInkWithItsMarginAndATypedNameFitsItsCanvas) {
  // A level stroke across 0.1 to 0.9 at 14 pixels with round ends: 1678 x 14 of ink, 4 of margin.
  auto [png, aspect] = vm::editing::signature_art(line);
  Ink art = ink_of(png);
  // The stroke covers 0.8 of a drawing area 2080 wide, which is 1664; half the pen's 14 pixels at
  // each end make it 1678, and a margin of 4 on both sides 1686.
  EXPECT_EQ(art.w, 1678 + 8);
  EXPECT_NEAR(art.h, 14 + 8, 1);
  EXPECT_NEAR(art.x0, 4, 1);
  EXPECT_NEAR(art.y0, 4, 1);
  // The aspect is that of the picture with its margin, since that is what gets placed on the page.
  EXPECT_NEAR(aspect, static_cast<double>(art.w) / art.h, 1e-9);
  // A tall signature: the margin is 6 % of its height.
  json tall = {{"type", "ink"}, {"strokes", {{{0.5, 0.1}, {0.5, 0.9}}}}};
  // The ink is 640 plus 14 high, and 6 % of 654 is 39. For the level stroke 6 % of 14 would be
  // less than one pixel, yet 4 are expected there.
  Ink t = ink_of(vm::editing::signature_art(tall).first);
  EXPECT_NEAR(t.h, 640 + 14 + 2 * 39, 2);
  EXPECT_NEAR(t.y0, 39, 1);

  ASSERT_TRUE(fs::exists(kDancing)) << "scripts/install-deps installs fonts-dancingscript";
  // A short name and one far too long for the canvas at the same letter size: both have to keep 10
  // pixels clear on each side, so at most 580 x 220 of the 600 x 240 may hold ink.
  for (const std::string name : {"Ada", "Alexandra Konstantinopoulou-Whitfield of Brampton"}) {
    SCOPED_TRACE(name);
    json typed = {{"type", "typed"}, {"name", name}, {"font", kDancing}, {"colour", "#000000"}};
    Ink drawn = ink_of(vm::editing::_render_signature_png(typed, 600, 240));
    // `ink_of` leaves x0 at -1 on an empty picture, which would pass the upper bounds below
    // without a letter drawn.
    ASSERT_GE(drawn.x0, 0) << "something is drawn";
    EXPECT_LE(drawn.x1 - drawn.x0, 600 - 20);
    EXPECT_LE(drawn.y1 - drawn.y0, 240 - 20);
    EXPECT_GE(drawn.x0, 0);
    EXPECT_LE(drawn.x1, 600);
  }
}

// A home whose fonts folder holds copies of Dancing Script: ten plain ones, a bold one and one
// above 2 MiB, named so that both of those sort first.
TEST_F(SignaturesTest, OnlyTheFirstEightPlainHandwritingFontsOfAtMostTwoMegabytesAreOffered) {
  ASSERT_TRUE(fs::exists(kDancing) && fs::exists(kDancingBold)) << "scripts/install-deps installs fonts-dancingscript";
  fs::path fonts = home / ".fonts";
  fs::create_directories(fonts);
  std::string regular = vm::read_file(kDancing).value();
  // The number is padded to two digits so that the order of the names is the order of the numbers;
  // otherwise Copy10 would come before Copy2.
  for (int k = 1; k <= 10; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "Copy%02d-DancingScript.otf", k);
    std::ofstream(fonts / name, std::ios::binary) << regular;
  }
  fs::copy_file(kDancingBold, fonts / "AAA-DancingScript-Bold.otf");
  // 2,100,000 zeros alone exceed 2 MiB, which is 2,097,152 bytes, whatever the font's own size.
  // They follow the font's data, so the file still reads as Dancing Script.
  std::ofstream(fonts / "AAB-DancingScript-Large.otf", std::ios::binary) << regular << std::string(2100000, '\0');

  std::vector<std::string> labels;
  for (const auto& [label, path] : vm::editing::_script_fonts()) labels.push_back(label);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "AAA-DancingScript-Bold"), 0) << "no bold";
  ASSERT_FALSE(labels.empty());
  // The large font is still in the inner list, and first in it. The limits on size and number
  // therefore belong to `signature_fonts`, while bold faces are left out earlier.
  EXPECT_EQ(labels.front(), "AAB-DancingScript-Large");

  json fonts_offered = call("signature_fonts")["fonts"];
  std::vector<std::string> offered;
  for (const auto& f : fonts_offered) {
    offered.push_back(f["label"]);
    EXPECT_EQ(f["id"], f["label"]);
    EXPECT_EQ(f["url"].get<std::string>().rfind("data:font/ttf;base64,", 0), 0u);
  }
  std::vector<std::string> first_eight;
  for (int k = 1; k <= 8; ++k) first_eight.push_back("Copy0" + std::to_string(k) + "-DancingScript");
  // Exactly copies 01 to 08: the large font is passed over without using up one of the eight, and
  // copies 09 and 10 fall to the limit.
  EXPECT_EQ(offered, first_eight);

  // A typed signature keeps the path of the font its label names.
  json kept = call("signature_set", json::array({{{"type", "typed"}, {"name", "Ada"}, {"font", "Copy03-DancingScript"}}}));
  ASSERT_FALSE(kept.contains("error")) << kept.dump();
  json stored = json::parse(vm::read_file(home / ".vorlane" / "signature.json").value());
  EXPECT_EQ(fs::path(stored["font"].get<std::string>()).filename(), "Copy03-DancingScript.otf");
}

namespace {

// The box of the ink-blue pixels of a page as MuPDF draws it: {x0, y0, x1, y1}, or empty.
std::vector<int> blue_box(const vm::pdf::Picture& p) {
  std::vector<int> box;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const auto* px = reinterpret_cast<const unsigned char*>(p.rgb.data()) + (static_cast<size_t>(y) * p.width + x) * 3;
      // The ink #1a237e has 100 more blue than red and white has none, so a pixel at the edge of a
      // stroke counts once the ink covers about 40 % of it. The unsigned view above matters, as a
      // plain char may read 255 as -1.
      if (px[2] < px[0] + 40) continue;
      // The first hit opens the box, and from then on the minimum and maximum widen it.
      if (box.empty()) box = {x, y, x + 1, y + 1};
      box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1), std::max(box[3], y + 1)};
    }
  return box;
}

}  // namespace

// The first page is turned by 90, the second is upright and the third turned by 270, so the copies
// must each be turned to suit their own page and not just repeat the first one's.
TEST_F(SignaturesTest, ASignatureOnATurnedPageIsDrawnUprightAndCopiesToEveryPageInOneStep) {
  auto pdf = home / "turned.pdf";
  fixtures::write_pdf(pdf, {PageSpec{612, 792, 90, "", ""}, PageSpec{612, 792, 0, "", ""}, PageSpec{612, 792, 270, "", ""}});
  call("open_file", json::array({pdf.string()}));
  call("signature_set", json::array({line}));
  json r = call("annotate", json::array({0, "signature", {{"pt", {300, 200}}}}));
  ASSERT_TRUE(r.contains("xref")) << r.dump();
  json copied = call("place_on_every_page", json::array({0, r["xref"]}));
  EXPECT_EQ(copied["status"], "Signature added to 2 more pages.");
  auto& m = bridge._need_doc();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The stroke is level as shown on every page, whatever the page's turn.
    std::vector<int> box = blue_box(m.render(i, 4.0));
    // At scale 4 the 160 points become 640 pixels across, and the stroke must stay under 32 down.
    // A stamp drawn sideways would swap the two and fail both checks.
    ASSERT_EQ(box.size(), 4u);
    EXPECT_NEAR(box[2] - box[0], 4 * 160, 12);
    EXPECT_LT(box[3] - box[1], 4 * 8);
  }
  call("undo");
  EXPECT_TRUE(blue_box(m.render(1, 2.0)).empty());
  // The original came from an earlier step, so it must survive. Four numbers mean that blue was
  // found.
  EXPECT_EQ(blue_box(m.render(0, 2.0)).size(), 4u) << "one undo takes the copies only";
}

namespace {

// The JPEG with an EXIF block saying it is to be shown turned a quarter clockwise (orientation 6).
std::string with_exif_turn(const std::string& jpeg) {
  const unsigned char app1[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,             // APP1, 34 bytes
                                'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,                 // TIFF, IFD at 8
                                0x00, 0x01,                                                   // one entry
                                0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00,  // Orientation 6
                                0x00, 0x00, 0x00, 0x00};                                      // no next IFD
  // The block goes in right after the two bytes that open a JPEG. Its length is passed along
  // because it contains zero bytes, at which a plain C string would end.
  return jpeg.substr(0, 2) + std::string(reinterpret_cast<const char*>(app1), sizeof app1) + jpeg.substr(2);
}

}  // namespace

TEST_F(SignaturesTest, APhotoTurnedByItsExifComesUprightWithItsInkStillBlue) {
  auto file = home / "turned.jpg";
  // A level stroke and, below its right end, a blot: white paper lies between them.
  vm::pdf::Picture pic{200, 90, std::string(200 * 90 * 3, '\xff')};
  auto ink = [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        size_t at = (static_cast<size_t>(y) * 200 + x) * 3;
        pic.rgb[at] = 20, pic.rgb[at + 1] = 30, pic.rgb[at + 2] = static_cast<char>(200);
      }
  };
  // Stroke and blot together span columns 40 to 160 and rows 30 to 70, so the ink is 120 x 40
  // before the turn. The blot makes the shape lopsided, which lets the corners tell one direction
  // of turn from the other.
  ink(40, 30, 160, 36);
  ink(150, 60, 160, 70);
  std::ofstream(file, std::ios::binary) << with_exif_turn(vm::pdf::encode_jpeg(pic, 95));
  json r = call("signature_set", json::array({{{"type", "image"}, {"path", file.string()}}}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  std::string png = vm::unbase64(json::parse(vm::read_file(home / ".vorlane" / "signature.json").value())["png"].get<std::string>()).value();
  vm::pdf::Pixmap pix = pixels_of(png);
  fz_pixmap* p = pix.get();
  // Turned a quarter clockwise and cropped to the ink: 40 wide, 120 high.
  EXPECT_NEAR(p->w, 40, 4);
  EXPECT_NEAR(p->h, 120, 4);
  // The lambda below steps four bytes a pixel, so colour plus alpha has to be certain first.
  ASSERT_EQ(p->n, 4);
  auto at = [&](int x, int y) { return p->samples + static_cast<size_t>(y) * p->stride + static_cast<size_t>(x) * 4; };
  int blue = 0, clear = 0;
  for (int y = 0; y < p->h; ++y)
    for (int x = 0; x < p->w; ++x) {
      // The ink was painted with red 20 and blue 200. If the two channels were swapped on the way,
      // no pixel would pass this test.
      if (at(x, y)[3] == 255 && at(x, y)[2] > at(x, y)[0] + 100) ++blue;
      if (at(x, y)[3] == 0) ++clear;
    }
  // The stroke has 720 pixels, and half of them are enough to allow for JPEG blur. Of the 4800 in
  // the crop some 3980 are paper, against the 2000 asked for below.
  EXPECT_GT(blue, 6 * 120 / 2) << "the ink keeps its blue";
  EXPECT_GT(clear, 20 * 100) << "the paper between is transparent";
  // Turned clockwise, the stroke's left end is at the top and the stroke at the right edge.
  EXPECT_EQ(at(p->w - 3, 5)[3], 255);
  EXPECT_EQ(at(3, 5)[3], 0);
}

// A signature placed on a page turned any way is its ink on a clear ground, as poppler draws it.
TEST_F(SignaturesTest, OnATurnedPageTheSignatureIsInkOnAClearGround) {
  // Two crossing diagonals give the stamp some height, so most of its box is empty ground that
  // would show if it came out dark.
  const json cross = {{"type", "ink"}, {"strokes", {{{0.1, 0.2}, {0.9, 0.8}}, {{0.1, 0.8}, {0.9, 0.2}}}}, {"colour", "#000000"}};
  call("signature_set", json::array({cross}));
  for (int turn : {0, 90, 180, 270}) {
    SCOPED_TRACE(turn);
    auto pdf = home / ("turned" + std::to_string(turn) + ".pdf");
    fixtures::write_pdf(pdf, {PageSpec{612, 792, turn, "", ""}});
    ASSERT_FALSE(call("open_file", json::array({pdf.string()})).contains("error"));
    json placed = call("annotate", json::array({0, "signature", {{"pt", {250, 250}}}}));
    ASSERT_FALSE(placed.contains("error")) << placed.dump();
    auto out = home / ("placed" + std::to_string(turn) + ".pdf");
    // Poppler reads from disk, so the document is written out with its stamp first. A second
    // renderer shows whether the transparency holds outside MuPDF.
    bridge._need_doc().write_copy(out.string());
    // At 72 dots per inch one pixel is one point, so the dark pixels can be compared with an area
    // in points. `-singlefile` keeps the page number out of the name, so the picture is shown.png
    // on each turn.
    fixtures::run("pdftoppm -r 72 -gray -png -singlefile '" + out.string() + "' '" + (home / "shown").string() + "'");
    vm::pdf::Pixmap pix = pixels_of(vm::read_file(home / "shown.png").value_or(""));
    fz_pixmap* p = pix.get();
    int dark = 0;
    for (int y = 0; y < p->h; ++y)
      for (int x = 0; x < p->w; ++x) dark += p->samples[static_cast<size_t>(y) * p->stride + static_cast<size_t>(x) * p->n] < 128;
    // The stamp is 160 points wide; its cross of two thin strokes darkens a small share of it.
    double aspect = call("signature_get")["aspect"];
    // The stamp is 160 wide and 160 / aspect high, and this is their product. Lost transparency
    // would darken nearly all of it, whereas two thin strokes stay far below a quarter.
    double box = 160 * 160 / aspect;
    EXPECT_GT(dark, 100) << "the ink is drawn";
    EXPECT_LT(dark, box * 0.25) << "no dark box around it: " << dark << " of " << box;
    call("close_document");
  }
}
