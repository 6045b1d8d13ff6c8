// SPDX-License-Identifier: AGPL-3.0-or-later
// Words in a scan with the real Tesseract: scans made here from a born-digital page, stored
// turned by 0, 90, 180 and 270 degrees with the page turned back, get words where the born page
// has them, that pdftotext reads with their blanks, and that stay after saving and reopening.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/text.h"
#include "fixtures.h"
#include "frame/bridge.h"
#include "frame/programs.h"
#include "scan_fixture.h"

using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

const char* kLine = "Invoice 4471 due December";

// The grey picture turned so that a page turned by `rotate` shows it upright again.
fixtures::Grey stored_turned(const fixtures::Grey& s, int rotate) {
  fixtures::Grey u;
  bool side = rotate % 180 != 0;
  u.w = side ? s.h : s.w;
  u.h = side ? s.w : s.h;
  u.pixels.resize(s.pixels.size());
  for (int y = 0; y < u.h; ++y)
    for (int x = 0; x < u.w; ++x) {
      int sx = x, sy = y;
      if (rotate == 90) sx = s.w - 1 - y, sy = x;
      if (rotate == 180) sx = s.w - 1 - x, sy = s.h - 1 - y;
      if (rotate == 270) sx = y, sy = s.h - 1 - x;
      u.pixels[static_cast<size_t>(y) * u.w + x] = s.pixels[static_cast<size_t>(sy) * s.w + sx];
    }
  return u;
}

// One page per turn, each showing the same upright letter page.
void write_turned_scans(const fs::path& file, const fixtures::Grey& shown, const std::vector<int>& turns) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int r : turns) {
    fixtures::Grey g = stored_turned(shown, r);
    bool side = r % 180 != 0;
    int w = side ? 792 : 612, h = side ? 612 : 792;
    objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(g.w) + " /Height " +
                      std::to_string(g.h) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                      std::to_string(g.pixels.size()) + " >>\nstream\n" + g.pixels + "\nendstream");
    int image = static_cast<int>(objects.size());
    std::string stream = "q " + std::to_string(w) + " 0 0 " + std::to_string(h) + " 0 0 cm /Im1 Do Q";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    int contents = static_cast<int>(objects.size());
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) +
                      "] /Rotate " + std::to_string(r) + " /Resources << /XObject << /Im1 " + std::to_string(image) +
                      " 0 R >> >> /Contents " + std::to_string(contents) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(turns.size()) + " >>";
  fixtures::write_objects(file, objects);
}

// The page's words in display points.
std::vector<vm::pdf::Word> shown_words(const vm::pdf::PdfModel& m, int i) {
  auto shape = m.shape(i);
  auto words = m.words(i);
  for (auto& w : words) w.box = shape.to_display(w.box);
  return words;
}

}  // namespace

TEST(ScanWordsReal, TurnedScansGetTheirWordsWhereTheyStand) {
  if (!vm::find_tesseract()) GTEST_SKIP() << "tesseract is not installed";
  TempHome home;
  auto born = home / "born.pdf";
  fixtures::write_pdf(born, {{612, 792, 0, kLine, ""}});
  fixtures::Grey shown = fixtures::grey_picture(home.path(), kLine);
  auto scan = home / "turned.pdf";
  const std::vector<int> turns = {0, 90, 180, 270};
  write_turned_scans(scan, shown, turns);

  Bridge bridge;
  ASSERT_FALSE(bridge.post("open_file", {scan.string()}).contains("error"));
  EXPECT_EQ(bridge.post("scan_pages", json::array())["pages"], json::array({0, 1, 2, 3}));
  ASSERT_EQ(bridge.post("scan_words_start", {nullptr})["total"], 4);
  json result;
  for (int k = 0; k < 1200 && !result.is_object(); ++k) {
    json s = bridge.post("scan_words_status", json::array());
    if (s.contains("result")) result = s["result"];
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(result.is_object());
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["changed"], json::array({0, 1, 2, 3}));
  EXPECT_EQ(result["status"], "The words on 4 pages can now be selected, copied, highlighted and found. Save to keep them.");
  EXPECT_EQ(bridge.post("scan_pages", json::array())["pages"], json::array());

  vm::pdf::PdfModel source(born.string());
  auto expected = shown_words(source, 0);
  ASSERT_EQ(expected.size(), 4u);
  auto saved = home / "saved.pdf";
  {
    std::lock_guard hold(bridge.lock());
    vm::pdf::PdfModel& m = bridge._need_doc();
    for (int i = 0; i < 4; ++i) {
      auto got = shown_words(m, i);
      ASSERT_EQ(got.size(), expected.size()) << "turned " << turns[i];
      for (size_t k = 0; k < got.size(); ++k) {
        const auto& a = got[k].box;
        const auto& b = expected[k].box;
        EXPECT_EQ(vm::strip(got[k].text), expected[k].text) << "turned " << turns[i];
        // Across, the word covers the letters' ink, which starts a side bearing (up to 2.3 points
        // at 24 points) after the born word's advance box.
        EXPECT_NEAR(a.x0, b.x0, 2.5) << got[k].text << " turned " << turns[i];
        EXPECT_NEAR(a.x1, b.x1, 2.5) << got[k].text << " turned " << turns[i];
        // Down, the ink lies inside the font's box.
        EXPECT_GE(a.y0, b.y0 - 2.0) << got[k].text << " turned " << turns[i];
        EXPECT_LE(a.y1, b.y1 + 2.0) << got[k].text << " turned " << turns[i];
      }
    }
    m.save(saved.string());
  }
  std::string text = fixtures::run("pdftotext '" + saved.string() + "' -");
  size_t found = 0;
  for (size_t at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) ++found;
  EXPECT_EQ(found, 4u) << text;

  vm::pdf::PdfModel reopened(saved.string());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(shown_words(reopened, i).size(), expected.size()) << "turned " << turns[i];
  // Still pictures to the eye: the words are invisible.
  // One font for the whole document, Helvetica's design embedded as a subset.
  EXPECT_EQ(fixtures::run("pdffonts '" + saved.string() + "' | tail -n +3 | wc -l"), "1\n");
  EXPECT_EQ(fixtures::run("pdffonts '" + saved.string() + "' | grep -c -i -E 'Helvetica|NimbusSans'"), "1\n");
}
