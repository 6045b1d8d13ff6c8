// Hebrew and Arabic on pages other makers wrote (Chromium, LibreOffice Writer): find compares
// words in reading order and marks them where they stand, and retyped lines are written in
// drawing order from their right edge, Arabic joined, reading back in reading order. pdftotext
// and mutool are the independent readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/bidi.h"
#include "base/text.h"
#include "fixtures.h"
#include "frame/bridge.h"
#include "intake/tools.h"

using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

TEST(Bidi, DrawnLinesComeBackInReadingOrder) {
  struct Case {
    const char* drawn;
    const char* read;
  } cases[] = {
      // Hebrew with a number and a Latin word, as Chromium draws it from the left.
      {"הרבח Lighthouse ידי לע 1885 תנשב הנבנ", "נבנה בשנת 1885 על ידי Lighthouse חברה"},
      // Arabic letters (class AL), a number inside.
      {"ءانيملا يف 1885 ةميدقلا", "القديمة 1885 في الميناء"},
      // A Hebrew word in an English line stays in its place.
      {"see םולש here", "see שלום here"},
      // No right-to-left letter: nothing moves.
      {"plain 12 text", "plain 12 text"},
  };
  for (const auto& c : cases) {
    std::u32string drawn = vm::utf32(c.drawn), read;
    for (size_t k : vm::reading_order(drawn)) read += drawn[k];
    EXPECT_EQ(vm::utf8(read), c.read) << c.drawn;
  }
}

TEST(Bidi, LettersOfOneGlyphKeepTheirOrderWhereverTheLineIsDrawnFrom) {
  // "السلام": its lam-alef is one glyph read back as two letters at one place.
  struct Case {
    std::u32string text;
    std::vector<double> at;
  } cases[] = {
      {U"السلام", {30, 25, 20, 10, 10, 5}},  // drawn from the right, in reading order
      {U"ملاسلا", {5, 10, 10, 20, 25, 30}},  // drawn from the left
  };
  for (const auto& c : cases) {
    std::u32string read;
    for (size_t k : vm::reading_order_at(c.text, c.at)) read += c.text[k];
    EXPECT_EQ(vm::utf8(read), "السلام") << vm::utf8(c.text);
  }
}

TEST(Bidi, RunsStandLeftToRightEachInItsDirection) {
  std::u32string line = vm::utf32("נבנה בשנת 1885 על Lighthouse");
  ASSERT_TRUE(vm::starts_rtl(line));
  std::string drawn;
  std::vector<bool> ways;
  for (const vm::BidiRun& r : vm::visual_runs(line, true)) {
    std::u32string piece = line.substr(r.start, r.end - r.start);
    if (r.rtl) std::reverse(piece.begin(), piece.end());
    drawn += vm::utf8(piece);
    ways.push_back(r.rtl);
  }
  EXPECT_EQ(drawn, "Lighthouse לע 1885 תנשב הנבנ");
  EXPECT_EQ(ways, (std::vector<bool>{false, true, false, true}));
  EXPECT_FALSE(vm::starts_rtl(vm::utf32("1885 Lighthouse נבנה")));
  EXPECT_TRUE(vm::starts_rtl(vm::utf32("1885"), true));
}

// pdftotext's text without the direction marks it puts around right-to-left lines and the runs
// inside them, one blank between words, presentation forms (lam-alef) as their letters.
std::string plain(const std::string& text) {
  std::u32string out;
  for (char32_t c : vm::utf32(text)) {
    if (c == 0x202A || c == 0x202B || c == 0x202C || c == 0x200E || c == 0x200F) c = U' ';
    if (c == U' ' && (out.empty() || out.back() == U' ' || out.back() == U'\n')) continue;
    if (c == U'\n' && !out.empty() && out.back() == U' ') out.pop_back();
    out += vm::reading_letters(c);
  }
  return vm::utf8(out);
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

std::string drawn_word(const std::string& w) {
  std::u32string r = vm::utf32(w), out;
  if (vm::has_rtl(r)) std::reverse(r.begin(), r.end());
  for (char32_t c : r) out += vm::reading_letters(c);
  return vm::utf8(out);
}

struct Box {
  double x0, y0, x1, y1;
};
// pdftotext's words with their boxes (points, from the top left); it gives a right-to-left word
// as it is drawn, so those are turned back.
std::vector<std::pair<std::string, Box>> words_of(const fs::path& file) {
  std::string html = fixtures::run("pdftotext -bbox '" + file.string() + "' -");
  std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  std::vector<std::pair<std::string, Box>> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator(); ++it)
    out.push_back({drawn_word((*it)[5]), {std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])}});
  return out;
}
std::optional<Box> box_of(const fs::path& file, const std::string& w) {
  for (const auto& [text, box] : words_of(file))
    if (text == w || drawn_word(text) == w) return box;
  return std::nullopt;
}

// The page's glyphs as mutool traces them: (letter read back, glyph id).
std::vector<std::pair<std::string, int>> glyphs_of(const fs::path& file) {
  std::string trace = fixtures::run("mutool trace '" + file.string() + "' 2>/dev/null");
  std::regex glyph(R"re(<g unicode="([^"]*)" glyph="(\d+)")re");
  std::vector<std::pair<std::string, int>> out;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), glyph); it != std::sregex_iterator(); ++it)
    out.emplace_back((*it)[1], std::stoi((*it)[2]));
  return out;
}

const char* kPage =
    "<!doctype html><html lang=\"he\" dir=\"rtl\"><head><meta charset=\"utf-8\"><style>body{font-family:'DejaVu Sans';"
    "font-size:18px}</style></head><body>"
    "<p>המגדלור הישן בנמל</p>"
    "<p>נבנה בשנת 1885 על ידי Lighthouse חברה</p>"
    "<p lang=\"ar\">المنارة القديمة في الميناء</p>"
    "<p lang=\"ar\">بنيت عام 1885 بواسطة Marine شركة</p>"
    "</body></html>";

// The same right-to-left page as two makers print it.
class RightToLeft : public ::testing::TestWithParam<std::string> {
 protected:
  fixtures::TempHome home;
  Bridge bridge;
  fs::path file;

  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  void SetUp() override {
    std::ofstream(home / "page.html") << kPage;
    if (GetParam() == "chromium") {
      if (fixtures::run("command -v chromium").empty()) GTEST_SKIP() << "Chromium is not installed";
      fixtures::run("cd '" + home.path().string() +
                    "' && chromium --headless --no-sandbox --disable-gpu --no-pdf-header-footer --print-to-pdf=page.pdf "
                    "page.html >/dev/null 2>&1");
    } else {
      if (!vm::intake::find_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
      fixtures::run("cd '" + home.path().string() + "' && soffice -env:UserInstallation=file://" + (home / "lo").string() +
                    " --headless --infilter=\"HTML (StarWriter)\" --convert-to pdf:writer_pdf_Export page.html >/dev/null 2>&1");
    }
    file = home / "page.pdf";
    ASSERT_TRUE(fs::exists(file));
    ASSERT_FALSE(call("open_file", json::array({file.string()})).contains("error"));
  }
  fs::path save() {
    json r = call("save");
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return fs::path(bridge._need_doc().path);
  }
};

TEST_P(RightToLeft, FindMatchesWordsInReadingOrderWherePdftotextDoes) {
  std::string text = plain(fixtures::run("pdftotext '" + file.string() + "' -"));
  for (const char* w : {"המגדלור", "בנמל", "בשנת 1885", "Lighthouse", "המגדלור הישן", "المنارة", "الميناء", "بواسطة",
                        "في الميناء"}) {
    ASSERT_EQ(count_of(text, w), 1u) << w << "\n" << text;
    json hits = call("search", json::array({w, json::object()}))["hits"];
    ASSERT_EQ(hits.size(), 1u) << w << " " << hits.dump();
    EXPECT_EQ(hits[0]["snippet"]["match"], w);
  }
  // Each hit is marked over the word itself, as pdftotext places it.
  for (const char* w : {"המגדלור", "בנמל", "המגדלור", "الميناء", "1885"}) {
    json hits = call("search", json::array({w, {{"whole_words", true}}}))["hits"];
    ASSERT_FALSE(hits.empty()) << w;
    std::optional<Box> b = box_of(file, w);
    ASSERT_TRUE(b) << w;
    bool over = false;
    for (const json& h : hits) {
      double x = (h["rect"][0].get<double>() + h["rect"][2].get<double>()) / 2;
      double y = (h["rect"][1].get<double>() + h["rect"][3].get<double>()) / 2;
      over = over || (x > b->x0 && x < b->x1 && y > b->y0 && y < b->y1);
    }
    EXPECT_TRUE(over) << w << " " << hits.dump();
  }
}

TEST_P(RightToLeft, RetypedLinesReadInOrderFromTheOldRightEdge) {
  struct Case {
    const char* old_word;  // a word of the line to click on
    const char* line;      // the old line's last word on the left
    const char* now;
  } cases[] = {
      {"המגדלור", "בנמל", "המגדלור החדש בנמל"},
      {"נבנה", "חברה", "נבנה בשנת 1990 על ידי Harbour חברה"},
      {"المنارة", "الميناء", "المنارة الجديدة في الميناء"},
      // Lam and alef are one glyph.
      {"بنيت", "شركة", "السلام عليكم"},
  };
  std::map<std::string, double> right;
  // Writer sets the Latin words and the numbers in its Western font, spans of their own: those
  // lines are no one span there.
  std::vector<Case> asked;
  for (const auto& c : cases)
    if (GetParam() != "writer" || (std::string(c.old_word) != "נבנה" && std::string(c.old_word) != "بنيت"))
      asked.push_back(c);
  for (const auto& c : asked) {
    std::optional<Box> at = box_of(file, c.old_word);
    ASSERT_TRUE(at) << c.old_word;
    double line_right = at->x1;
    for (const auto& [w, b] : words_of(file))
      if (std::abs(b.y0 - at->y0) < 2) line_right = std::max(line_right, b.x1);
    right[c.now] = line_right;
    double x = (at->x0 + at->x1) / 2, y = (at->y0 + at->y1) / 2;
    json info = call("text_info", json::array({0, x, y}));
    ASSERT_TRUE(info.contains("span")) << info.dump();
    // The old line is offered for editing in reading order.
    EXPECT_NE(info["span"]["text"].get<std::string>().find(c.old_word), std::string::npos) << info.dump();
    json r = call("fix_text", json::array({0, x, y, c.now}));
    ASSERT_FALSE(r.contains("error")) << r.dump();
  }
  fs::path saved = save();
  std::string text = plain(fixtures::run("pdftotext '" + saved.string() + "' -"));
  for (const auto& c : asked) {
    EXPECT_EQ(count_of(text, c.now), 1u) << c.now << "\n" << text;
    // Set from the right edge the old line had: its first word stands at the right.
    std::u32string now = vm::utf32(c.now);
    std::string first = vm::utf8(now.substr(0, now.find(U' ')));
    double line_right = 0;
    std::optional<Box> b = box_of(saved, first);
    ASSERT_TRUE(b) << first;
    for (const auto& [w, box] : words_of(saved))
      if (std::abs(box.y0 - b->y0) < 2) line_right = std::max(line_right, box.x1);
    EXPECT_NEAR(line_right, right[c.now], 1.5) << c.now;
  }
  EXPECT_EQ(text.find("הישן"), std::string::npos) << text;
  EXPECT_EQ(text.find("القديمة"), std::string::npos) << text;
  // One glyph per letter read back (lam-alef one for two), and Arabic joined: the yeh of
  // "في" (final) is another glyph than the yeh inside "الميناء" and "الجديدة" (medial).
  std::map<std::string, std::set<int>> forms;
  size_t traced = 0, read = 0;
  for (const auto& [u, g] : glyphs_of(saved)) {
    forms[u].insert(g);
    traced += u != " ";
  }
  for (char32_t ch : vm::utf32(text)) read += !vm::is_space(ch) && ch != U'\f';
  EXPECT_EQ(traced, read - count_of(text, "لا"));
  EXPECT_GE(forms["ي"].size(), 2u) << "yeh written in one form only";
}

TEST_P(RightToLeft, AParagraphOfOneRightToLeftLineIsSetFromTheRight) {
  std::optional<Box> at = box_of(file, "המגדלור");
  ASSERT_TRUE(at);
  double x = (at->x0 + at->x1) / 2, y = (at->y0 + at->y1) / 2;
  json info = call("text_info", json::array({0, x, y}));
  ASSERT_TRUE(info.contains("block")) << info.dump();
  EXPECT_EQ(info["block"]["text"], "המגדלור הישן בנמל");
  EXPECT_EQ(info["block"]["align_name"], "right");
  double size = info["block"]["size"];
  json r = call("edit_paragraph", json::array({0, x, y, "המגדלור החדש בנמל", size}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  fs::path saved = save();
  EXPECT_EQ(count_of(plain(fixtures::run("pdftotext '" + saved.string() + "' -")), "המגדלור החדש בנמל"), 1u);
  std::optional<Box> now = box_of(saved, "המגדלור");
  ASSERT_TRUE(now);
  EXPECT_NEAR(now->x1, at->x1, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Makers, RightToLeft, ::testing::Values("chromium", "writer"));

}  // namespace
