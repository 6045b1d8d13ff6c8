// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/scan_tray.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "fixtures.h"
#include "frame/helpers.h"
#include "intake/tools.h"
#include "pdf/mupdf.h"

using fixtures::TempHome;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace in = vm::intake;

namespace {

// A grey picture: the desk's shade, and a sheet of `sheet` shade at [x0, x1) x [y0, y1).
vips::VImage desk(int w, int h, int desk_shade, int sheet_shade, int x0, int y0, int x1, int y1) {
  // The whole picture starts as desk and the sheet is painted over it. Equal bounds such as 0, 0,
  // 0, 0 paint nothing, which leaves a picture of one shade.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h, static_cast<uint8_t>(desk_shade));
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(sheet_shade);
  // The memory is copied, so the image stays valid after `px` goes out of scope on return.
  vips::VImage im(vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 1, VIPS_FORMAT_UCHAR));
  return im.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
}

void save_png(const vips::VImage& im, const fs::path& file) { im.pngsave(file.c_str()); }

// One photo for paper_box(): the sizes and bounds go straight to desk(), so x1 and y1 lie just
// past the sheet. `what` names the case when it fails.
struct BoxCase {
  const char* what;
  int w, h, desk, sheet, x0, y0, x1, y1;
  bool found;
};

// GoogleTest builds a new fixture for each test, so each has a home folder of its own, and vips is
// started before the body makes its first image.
class ScanTrayTest : public ::testing::Test {
 protected:
  void SetUp() override { in::start_vips(); }
  TempHome home;

  // A small picture file in the tray's folder, as a source would leave it.
  fs::path picture(in::Tray& tray, int w = 40, int h = 30, int shade = 200) {
    // The random part keeps names apart when one test asks for several pictures.
    fs::path f = tray.dir() / ("pic_" + vm::random_hex(8) + ".png");
    save_png(desk(w, h, shade, shade, 0, 0, 0, 0), f);
    return f;
  }
};

TEST_F(ScanTrayTest, PaperBoxIsFoundOnlyWhenTheSheetStandsOutClearly) {
  // The sizes sit close to the limits on the sheet's share of the photo. 351 x 351 of 360 x 360 is
  // 0.951 and 197 x 197 is 0.299, both refused, while 240 x 280 is 0.52 and accepted. The light
  // photo has that same 0.52, so only its shades can refuse it.
  const BoxCase cases[] = {
      {"a sheet over half of a dark desk", 360, 360, 90, 230, 60, 40, 300, 320, true},
      {"a sheet covering 0.95 of the photo", 360, 360, 90, 230, 4, 4, 355, 355, false},
      {"a sheet covering 0.3 of the photo", 360, 360, 90, 230, 60, 60, 257, 257, false},
      {"a very light photo (threshold above 215)", 360, 360, 225, 252, 60, 40, 300, 320, false},
      {"no sheet at all", 360, 360, 90, 90, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto box = in::paper_box(desk(c.w, c.h, c.desk, c.sheet, c.x0, c.y0, c.x1, c.y1));
    EXPECT_EQ(box.has_value(), c.found) << c.what;
  }
}

TEST_F(ScanTrayTest, PaperBoxEdgesAreDrawnInByTwoPixels) {
  // At 360 pixels no shrinking: the sheet's edges 60..299 and 40..319 give the box drawn in by 2.
  auto box = in::paper_box(desk(360, 360, 90, 230, 60, 40, 300, 320));
  // An ASSERT, because the lines below read through the optional and must not run when it is
  // empty.
  ASSERT_TRUE(box);
  EXPECT_EQ(box->left, 62);
  EXPECT_EQ(box->top, 42);
  // Right and bottom are exclusive like desk()'s bounds: 300 - 2 = 298 and 320 - 2 = 318.
  EXPECT_EQ(box->right, 298);
  EXPECT_EQ(box->bottom, 318);
  // Twice the size: the same box scaled back.
  auto big = in::paper_box(desk(720, 720, 90, 230, 120, 80, 600, 640));
  ASSERT_TRUE(big);
  // Halved, the edges 120 and 600 become 60 and 300, drawn in to 62 and 298, and doubled again 124
  // and 596. The tolerance leaves room for rounding in the scaling.
  EXPECT_NEAR(big->left, 124, 3);
  EXPECT_NEAR(big->right, 596, 3);
}

TEST_F(ScanTrayTest, CleanUpCropsToThePaperAndMakesItWhiteKeepingTheText) {
  // A greyish sheet with a dark line of "text" on a dark desk.
  vips::VImage im = desk(600, 800, 90, 190, 100, 100, 500, 700);
  std::vector<uint8_t> px(600 * 800);
  size_t size = 0;
  // vips hands over a buffer that the caller owns, hence the g_free() once the pixels are copied.
  // One byte a pixel makes its size 600 x 800, the same as `px`.
  void* raw = im.write_to_memory(&size);
  std::memcpy(px.data(), raw, size);
  g_free(raw);
  for (int y = 300; y < 320; ++y)
    for (int x = 150; x < 450; ++x) px[static_cast<size_t>(y) * 600 + x] = 20;
  vips::VImage page(vips_image_new_from_memory_copy(px.data(), px.size(), 600, 800, 1, VIPS_FORMAT_UCHAR));
  in::Grey g = in::clean_page(page);
  // The sheet is 400 x 600, so a crop to it, drawn in a little at each edge, must land between
  // these bounds; the uncropped photo is 600 wide.
  EXPECT_LT(g.width, 420);
  EXPECT_GT(g.width, 380);
  EXPECT_LT(g.height, 620);
  // Row 40 of the crop is far above the bar, which starts about 200 rows below the sheet's top.
  EXPECT_EQ(g.at(g.width / 2, 40), 255) << "the paper became white";
  // The bar's middle is row 310 of the photo. The sheet has 100 rows of desk above and below it,
  // so half of the rows cut off came from the top: with a height of 596, 102 rows are gone and the
  // bar's middle is at row 208.
  EXPECT_LT(g.at(g.width / 2, 310 - (800 - g.height) / 2), 60) << "the text stayed dark";
  // A very light photo is not cropped and still cleaned.
  in::Grey light = in::clean_page(desk(300, 300, 225, 252, 30, 30, 270, 270));
  // The sheet fills 0.64 of this photo, a share that would pass, so it is the light shade that
  // prevents the crop.
  EXPECT_EQ(light.width, 300);
  EXPECT_EQ(light.at(150, 150), 255);
}

TEST_F(ScanTrayTest, PagesArePlacedOnTheirPaper) {
  struct Case {
    const char* what;
    int w, h;
    const char* paper;
    bool clean;
    double page_w, page_h, margin;
  } cases[] = {
      {"a landscape photo on A4 makes a landscape page", 3000, 2000, "a4", false, 841.89, 595.28, 18},
      {"2200 x 1700 on image paper is 792 x 612", 2200, 1700, "image", false, 792, 612, 0},
      {"a portrait page on Letter", 1700, 2200, "letter", false, 612, 792, 18},
      {"cleaned pages have half the margin", 1700, 2200, "letter", true, 612, 792, 9},
  };
  for (const auto& c : cases) {
    // For 3000 x 2000 on A4 the page turns to landscape. Inside margins of 18 the width allows a
    // scale of 805.89 / 3000 = 0.2686 and the height 559.28 / 2000 = 0.2796, so the width decides
    // and x is 18.
    in::PagePlace at = in::place_on_paper(c.w, c.h, c.paper, c.clean);
    EXPECT_NEAR(at.page_w, c.page_w, 0.01) << c.what;
    EXPECT_NEAR(at.page_h, c.page_h, 0.01) << c.what;
    // Proportions kept, and the tighter side sits exactly on the margin.
    EXPECT_NEAR(at.w / at.h, static_cast<double>(c.w) / c.h, 1e-6) << c.what;
    EXPECT_NEAR(std::min(at.x, at.y), c.margin, 0.01) << c.what;
    EXPECT_GE(std::max(at.x, at.y), c.margin - 0.01) << c.what;
  }
}

TEST_F(ScanTrayTest, DefaultPaperFollowsTheLocaleForPaper) {
  // The rows fix the order of precedence: LC_ALL beats LC_PAPER, which beats LANG, and an empty
  // value is passed over. So de_DE in LC_ALL gives a4 although LC_PAPER says en_US.
  struct Case {
    const char* all;
    const char* paper_var;
    const char* lang;
    const char* paper;
  } cases[] = {
      {"", "", "en_US.UTF-8", "letter"},  {"", "", "en_GB.UTF-8", "a4"},
      {"", "es_MX.UTF-8", "en_GB.UTF-8", "letter"}, {"de_DE.UTF-8", "en_US.UTF-8", "", "a4"},
      {"", "", "English_United States.1252", "letter"}, {"", "", "C", "a4"}, {"", "", "", "a4"},
      {"", "", "fr_CA", "letter"},
  };
  // Kept as strings, not as getenv()'s pointers, because setenv() below may invalidate those.
  std::string saved[3];
  const char* names[3] = {"LC_ALL", "LC_PAPER", "LANG"};
  for (int i = 0; i < 3; ++i) saved[i] = std::getenv(names[i]) ? std::getenv(names[i]) : "";
  for (const auto& c : cases) {
    ::setenv("LC_ALL", c.all, 1);
    ::setenv("LC_PAPER", c.paper_var, 1);
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(in::default_paper(), c.paper) << c.all << "|" << c.paper_var << "|" << c.lang;
  }
  for (int i = 0; i < 3; ++i) ::setenv(names[i], saved[i].c_str(), 1);
}

TEST_F(ScanTrayTest, TheTrayHoldsTwoHundredPagesAndIsPrivate) {
  // Declared outside the block so that the path outlives the tray and can be checked after its
  // destructor has run.
  fs::path dir;
  {
    in::Tray tray;
    dir = tray.dir();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dir.filename().string().rfind("vorlane_scan_", 0), 0u);
    // This picture is only the source for the copies and is never added, so it doesn't count
    // towards the 200.
    fs::path one = picture(tray);
    for (int i = 0; i < in::MAX_PAGES; ++i) {
      fs::path f = tray.dir() / ("p" + std::to_string(i) + ".png");
      fs::copy_file(one, f);
      tray.add(f, i % 2 ? "phone" : "scanner");
    }
    fs::path extra = picture(tray);
    try {
      tray.add(extra, "phone");
      ADD_FAILURE() << "the 201st page was taken";
    } catch (const vm::UserError& e) {
      EXPECT_STREQ(e.what(), "That's 200 pages already - make this PDF first, then scan the rest.");
    }
    EXPECT_EQ(tray.count(), 200u);
    // A refused page's file is deleted too, so it doesn't linger in the folder.
    EXPECT_FALSE(fs::exists(extra));
    ASSERT_EQ(::stat((tray.dir() / "p0.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(dir)) << "closing the tray removes its pictures";
}

TEST_F(ScanTrayTest, PageActionsTurnRemoveAndMove) {
  in::Tray tray;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) tray.add(picture(tray, 40 + i, 30), "phone");
  // The tray gives out the ids, so they are read back in page order.
  for (const auto& p : tray.pages()) ids.push_back(p.id);
  // The argument lists the picture keys the caller already has; with none, each page comes with
  // its thumbnail.
  json s = tray.status({});
  ASSERT_EQ(s["pages"].size(), 3u);
  EXPECT_TRUE(s["pages"][0]["thumb"].get<std::string>().rfind("data:image/jpeg;base64,", 0) == 0);
  EXPECT_TRUE(s["pages"][0]["landscape"].get<bool>());
  // Known keys get no thumbnail.
  json again = tray.status({s["pages"][0]["key"].get<std::string>()});
  EXPECT_FALSE(again["pages"][0].contains("thumb"));
  EXPECT_TRUE(again["pages"][1].contains("thumb"));

  json turned = tray.page_action("rotate", ids[0], nullptr);
  EXPECT_EQ(turned["pages"][0]["rot"], 90);
  EXPECT_FALSE(turned["pages"][0]["landscape"].get<bool>());
  EXPECT_FALSE(turned["pages"][0].contains("thumb")) << "the answer counts every key as known";
  // -1 turns the other way: 90 goes back to 0, and the next call wraps to 270 rather than -90.
  EXPECT_EQ(tray.page_action("rotate", ids[0], -1)["pages"][0]["rot"], 0);
  EXPECT_EQ(tray.page_action("rotate", ids[0], -1)["pages"][0]["rot"], 270);

  json moved = tray.page_action("move", ids[0], 99);
  EXPECT_EQ(moved["pages"][2]["id"], ids[0]) << "a move past the end puts it last";
  // A negative position is clamped to the front. This also restores the first order, which the
  // delete below relies on to find ids[1] at index 1.
  moved = tray.page_action("move", ids[0], -5);
  EXPECT_EQ(moved["pages"][0]["id"], ids[0]);

  // The path is copied before the delete, as the page's entry is gone afterwards.
  fs::path gone = tray.pages()[1].path;
  json left = tray.page_action("delete", ids[1], nullptr);
  EXPECT_EQ(left["pages"].size(), 2u);
  EXPECT_FALSE(fs::exists(gone));

  struct Bad {
    const char* op;
    std::string id;
    const char* sentence;
  } bad[] = {{"rotate", "nosuchpage", "That page isn't in the tray any more."},
             {"flip", ids[0], "Unknown page action."}};
  for (const auto& b : bad) {
    try {
      tray.page_action(b.op, b.id, nullptr);
      ADD_FAILURE() << b.op;
    } catch (const vm::UserError& e) {
      EXPECT_STREQ(e.what(), b.sentence);
    }
  }
}

TEST_F(ScanTrayTest, AFinalScannerStateIsReportedOnce) {
  in::Tray tray;
  EXPECT_TRUE(tray.claim_scanner());
  EXPECT_FALSE(tray.claim_scanner()) << "one scanner request at a time";
  EXPECT_EQ(tray.status({})["scanner"]["state"], "running");
  tray.set_scanner({"cancelled", std::nullopt});
  // This first status after the final state reports it and also resets it, so the next call
  // already says idle. `s` is kept for the checks further down.
  json s = tray.status({});
  EXPECT_EQ(s["scanner"]["state"], "cancelled");
  EXPECT_TRUE(s["scanner"]["error"].is_null());
  EXPECT_EQ(tray.status({})["scanner"]["state"], "idle");
  EXPECT_EQ(s["phone"]["running"], false);
  EXPECT_EQ(s["phone"]["uploads"], 0);
}

// Counts the places where `needle` starts. The search resumes one character on, so overlapping
// matches count as well.
int count_of(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(ScanTrayTest, TheScanPdfHoldsOneJpegAPageAndNeverReplacesAFile) {
  in::Tray tray;
  // A photo of a sheet on a desk, and a landscape one.
  fs::path photo = tray.dir() / "photo.png";
  save_png(desk(1200, 1600, 90, 215, 200, 200, 1000, 1400), photo);
  tray.add(photo, "phone");
  fs::path wide = tray.dir() / "wide.png";
  save_png(desk(2600, 1800, 200, 200, 0, 0, 0, 0), wide);
  tray.add(wide, "scanner");
  fs::path out_dir = home / "out";
  fs::create_directories(out_dir);

  json first = in::make_scan_pdf(tray.pages(), {true, "a4", out_dir});
  ASSERT_FALSE(first.contains("error")) << first.dump();
  const std::string name = first["name"];
  // The time in the name changes from run to run, so only the prefix and the length of a sample
  // name are compared.
  EXPECT_TRUE(name.rfind("Scan ", 0) == 0 && name.size() == std::string("Scan 2026-01-01 10.00.pdf").size()) << name;
  EXPECT_EQ(first["status"], "Saved 2 pages as " + name + ".");
  EXPECT_EQ(first["pages"], 2);
  auto bytes = vm::read_file(first["path"].get<std::string>());
  ASSERT_TRUE(bytes);
  // DCTDecode is PDF's filter name for JPEG data, so two of them mean one JPEG for each page.
  EXPECT_EQ(count_of(*bytes, "/DCTDecode"), 2);

  using namespace vm::pdf;
  const std::string path = first["path"];
  Document d(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, path.c_str()); }));
  auto page_size = [&](int i) {
    // The MuPDF calls run inside guarded(), which supplies the context. The loaded page is a
    // reference that must be dropped; the rectangle is returned by value and outlives it.
    return guarded<fz_rect>([&](fz_context* c) {
      pdf_page* p = pdf_load_page(c, d.get(), i);
      fz_rect r = pdf_bound_page(c, p);
      fz_drop_page(c, reinterpret_cast<fz_page*>(p));
      return r;
    });
  };
  EXPECT_NEAR(page_size(0).x1, 595.28, 0.01);
  EXPECT_NEAR(page_size(1).x1, 841.89, 0.01) << "the landscape picture makes a landscape page";

  json second = in::make_scan_pdf({tray.pages()[0]}, {false, "image", out_dir});
  // Cuts off the four characters of ".pdf", so that the number can go before the extension.
  const std::string stem = name.substr(0, name.size() - 4);
  // Made in the same minute (nearly always), it takes the first free name after the first's.
  if (second["name"].get<std::string>().rfind(stem, 0) == 0) {
    EXPECT_EQ(second["name"], stem + " (2).pdf");
  }
  EXPECT_EQ(second["status"], "Saved 1 page as " + second["name"].get<std::string>() + ".");
  EXPECT_EQ(tray.count(), 2u) << "the tray is left as it was";

  try {
    in::make_scan_pdf({}, {true, "a4", out_dir});
    ADD_FAILURE();
  } catch (const vm::UserError& e) {
    EXPECT_STREQ(e.what(), "Scan or photograph at least one page first.");
  }
  try {
    // The folder was never created: a missing one is refused, not made.
    in::make_scan_pdf(tray.pages(), {true, "a4", home / "gone"});
    ADD_FAILURE();
  } catch (const vm::UserError& e) {
    EXPECT_STREQ(e.what(), "That folder doesn't exist any more - choose another.");
  }
}

}  // namespace
