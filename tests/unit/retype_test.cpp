// Retyping through the page calls, over PDFs written here: the line and paragraph under a
// point, the font used, the letters erased and written, the undo step, and the saved file as
// pdftotext and pdffonts read it.
#include <gtest/gtest.h>

#include <cstdio>

#include "font_fixtures.h"
#include "frame/bridge.h"
#include "pdf/text_edit.h"

using fixtures::FontDef;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Three lines 14.4 pt apart, each placed with its own text matrix.
std::string three_lines(const std::string& a, const std::string& b, const std::string& c, const char* font = "/F1") {
  return std::string("BT ") + font + " 12 Tf 1 0 0 1 72 700 Tm (" + a + ") Tj 1 0 0 1 72 685.6 Tm (" + b +
         ") Tj 1 0 0 1 72 671.2 Tm (" + c + ") Tj ET";
}

class RetypeTest : public ::testing::Test {
 protected:
  fixtures::TempHome home;
  Bridge bridge;

  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  fs::path open(const std::vector<FontDef>& fonts, const std::string& content, int rotate = 0,
                const std::string& name = "doc.pdf") {
    auto file = home / name;
    fixtures::write_font_pdf(file, fonts, content, 612, 792, rotate);
    json r = call("open_file", json::array({file.string()}));
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return file;
  }
  std::vector<FontDef> liberation() { return {{"LiberationSans", fixtures::file_bytes(fixtures::kLiberationSans)}}; }
  vm::pdf::PdfModel& model() { return bridge._need_doc(); }
  fs::path save() {
    json r = call("save");
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return fs::path(model().path);
  }
};

TEST_F(RetypeTest, FixTextInTheEmbeddedFont) {
  open(liberation(), three_lines("Above the line", "Hello there", "Below the line"));
  EXPECT_EQ(call("text_info", json::array({0, 300, 300})), json({{"none", true}}));
  json info = call("text_info", json::array({0, 80, 102}));
  ASSERT_TRUE(info.contains("span")) << info.dump();
  EXPECT_EQ(info["span"]["text"], "Hello there");
  EXPECT_EQ(info["font"]["desc"], "original font (LiberationSans, embedded)");
  EXPECT_EQ(info["font"]["kind"], "embedded");
  EXPECT_TRUE(info["font"]["url"].get<std::string>().rfind("data:font/ttf;base64,", 0) == 0);

  json r = call("fix_text", json::array({0, 80, 102, "Howdy there"}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Line replaced using original font (LiberationSans, embedded).");
  auto saved = save();
  EXPECT_NE(saved.string().find("_edited"), std::string::npos);
  std::string text = run("pdftotext -layout '" + saved.string() + "' -");
  EXPECT_NE(text.find("Howdy there"), std::string::npos) << text;
  EXPECT_EQ(text.find("Hello"), std::string::npos) << text;
  EXPECT_NE(text.find("Above the line"), std::string::npos) << text;
  EXPECT_NE(text.find("Below the line"), std::string::npos) << text;
  std::string fonts = run("pdffonts '" + saved.string() + "'");
  EXPECT_NE(fonts.find("CID TrueType"), std::string::npos) << fonts;
}

TEST_F(RetypeTest, BadInputTakesNoStep) {
  open(liberation(), three_lines("Above the line", "Hello there", "Below the line"));
  EXPECT_EQ(call("fix_text", json::array({3, 80, 88, "x"}))["error"], "That page doesn't exist.");
  EXPECT_EQ(call("fix_text", json::array({0, 300, 300, "x"}))["error"], "There's no text there any more.");
  EXPECT_EQ(call("edit_paragraph", json::array({0, 300, 300, "x", 12}))["error"], "There's no paragraph there any more.");
  EXPECT_EQ(call("fix_text", json::array({0, 80, 102, "x", nullptr, "Comic"}))["error"], "Unknown font.");
  json fit = call("paragraph_fit", json::array({0, 300, 300, "x", 12}));
  EXPECT_EQ(fit["fits"], false);
  EXPECT_TRUE(fit["used"].is_null());
  EXPECT_TRUE(model().undo_stack.empty());
  EXPECT_FALSE(model().dirty);
}

TEST_F(RetypeTest, EditParagraphWithAChosenFont) {
  open(liberation(), three_lines("Above the line", "Hello there", "Below the line"));
  json r = call("edit_paragraph", json::array({0, 80, 102, "A new paragraph of words", 12, nullptr, "Times Bold"}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Paragraph replaced using Times Bold.");
  std::string text = run("pdftotext '" + save().string() + "' -");
  EXPECT_NE(text.find("paragraph of"), std::string::npos) << text;
  EXPECT_EQ(text.find("Hello"), std::string::npos) << text;
}

}  // namespace
