// Paragraphs and lines on pages set by other programs (TeX, LaTeX, groff through PostScript,
// ReportLab): the paragraph under a point is that paragraph alone, whether the maker's block
// holds one or several, and a line set beside margin numbers can be retyped on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <fstream>
#include <regex>
#include <sstream>

#include "fixtures.h"
#include "base/text.h"
#include "pdf/text_edit.h"

namespace fs = std::filesystem;
using namespace vm::pdf;

namespace {

const std::vector<std::string> kParagraphs = {
    "The first paragraph of this page is long enough that it wraps over a few lines of the column, and the word "
    "ambergris stands somewhere in the middle of it, before it comes to its end here.",
    "The second paragraph starts on a line of its own and it also wraps over a number of lines; its own word bergamot "
    "sits in its middle, and it runs on for a while before it ends.",
    "The third paragraph closes the page with more words than are needed to fill one line, and cardamom is the "
    "word that marks it for the test.",
};
const std::vector<std::string> kMarks = {"ambergris", "bergamot", "cardamom"};

bool have(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0; }

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Plain TeX sets paragraphs as LaTeX does: justified, each marked only by its first line's indent.
std::string tex_source(const std::string& before = "", bool numbered = false) {
  std::string s = "\\hsize=4in \\parindent=20pt \\hyphenpenalty=10000 \\tolerance=9999 \\nopagenumbers\n" + before;
  for (const auto& p : kParagraphs) s += (numbered ? "\\np{" + p + "}" : p) + "\n\n";
  return s + "\\bye\n";
}

// The pages of each maker, made in `dir`; empty when the maker is not installed.
fs::path make_tex(const fs::path& dir, const std::string& source) {
  if (!have("pdftex")) return {};
  write(dir / "doc.tex", source);
  std::string cmd = "cd '" + dir.string() + "' && pdftex -interaction=batchmode doc.tex >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir / "doc.pdf";
}

// LaTeX's article; with line numbers when the preamble loads lineno.
fs::path make_latex(const fs::path& dir, const std::string& preamble = "") {
  bool numbered = preamble.find("lineno") != std::string::npos;
  if (!have("pdflatex") || (numbered && fixtures::run("kpsewhich lineno.sty").empty())) return {};
  std::string src = "\\documentclass{article}\n" + preamble + (numbered ? "\n\\linenumbers" : "") + "\n\\begin{document}\n";
  for (const auto& p : kParagraphs) src += p + "\n\n";
  write(dir / "doc.tex", src + "\\end{document}\n");
  std::string cmd = "cd '" + dir.string() + "' && pdflatex -interaction=batchmode doc.tex >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir / "doc.pdf";
}

fs::path make_groff(const fs::path& dir) {
  if (!have("groff") || !have("ps2pdf")) return {};
  std::string src = ".ll 4i\n";
  for (const auto& p : kParagraphs) src += ".PP\n" + p + "\n";
  write(dir / "doc.ms", src);
  std::string cmd = "cd '" + dir.string() + "' && groff -ms -Tps doc.ms > doc.ps 2>/dev/null && ps2pdf doc.ps doc.pdf";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir / "doc.pdf";
}

fs::path make_reportlab(const fs::path& dir, bool indented) {
  if (std::system("/usr/bin/python3 -c 'import reportlab' >/dev/null 2>&1") != 0) return {};
  std::string py =
      "import sys\n"
      "from reportlab.platypus import SimpleDocTemplate, Paragraph\n"
      "from reportlab.lib.styles import ParagraphStyle\n"
      "st = ParagraphStyle('b', fontName='Times-Roman', fontSize=11, leading=12.5, alignment=4, " +
      std::string(indented ? "firstLineIndent=18, spaceAfter=0" : "spaceAfter=8") +
      ")\n"
      "d = SimpleDocTemplate(sys.argv[1], pagesize=(360, 500))\n"
      "d.build([Paragraph(t, st) for t in sys.argv[2:]])\n";
  write(dir / "make.py", py);
  std::string cmd = "cd '" + dir.string() + "' && /usr/bin/python3 make.py doc.pdf";
  for (const auto& p : kParagraphs) cmd += " '" + p + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir / "doc.pdf";
}

std::string squeeze(const std::string& s) { return std::regex_replace(s, std::regex("\\s+"), " "); }

// The middle of a word's first letter, page space.
std::optional<Point> word_at(const std::vector<TextBlock>& text, const std::string& word) {
  for (const auto& b : text)
    for (const auto& l : b.lines)
      for (const auto& s : l.spans) {
        size_t at = s.text.find(word);
        if (at == std::string::npos) continue;
        // Byte offset to letter index: the test's words are ASCII, the text before them may not be.
        size_t k = 0;
        for (size_t byte = 0; byte < at; ++byte)
          if ((static_cast<unsigned char>(s.text[byte]) & 0xc0) != 0x80) ++k;
        if (k >= s.chars.size()) continue;
        const Rect& r = s.chars[k].box;
        return Point{(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2};
      }
  return std::nullopt;
}

class MakerParagraphs : public ::testing::Test {
 protected:
  fixtures::TempHome home;
};

TEST_F(MakerParagraphs, ThePointsOwnParagraphAloneWhateverTheMaker) {
  struct Case {
    const char* maker;
    fs::path file;
  };
  std::vector<Case> cases;
  auto dir = [&](const char* name) {
    fs::create_directories(home / name);
    return home / name;
  };
  cases.push_back({"TeX", make_tex(dir("tex"), tex_source())});
  cases.push_back({"LaTeX", make_latex(dir("latex"))});
  cases.push_back({"groff and ps2pdf", make_groff(dir("groff"))});
  cases.push_back({"ReportLab, indented", make_reportlab(dir("rl-indent"), true)});
  cases.push_back({"ReportLab, spaced", make_reportlab(dir("rl-spaced"), false)});
  int checked = 0;
  for (const auto& c : cases) {
    if (c.file.empty()) continue;
    PdfModel m(c.file.string());
    auto text = read_text(m, 0);
    for (size_t k = 0; k < kParagraphs.size(); ++k) {
      auto at = word_at(text, kMarks[k]);
      ASSERT_TRUE(at) << c.maker << ": " << kMarks[k] << " not on the page";
      auto p = block_at(text, *at);
      ASSERT_TRUE(p) << c.maker << " " << k;
      EXPECT_EQ(squeeze(normalise(p->text)), kParagraphs[k]) << c.maker << " paragraph " << k;
      // Its box holds its own lines only: the marks of the others are outside it.
      for (size_t o = 0; o < kMarks.size(); ++o) {
        auto other = word_at(text, kMarks[o]);
        ASSERT_TRUE(other);
        bool inside = other->y >= p->bbox.y0 && other->y <= p->bbox.y1;
        EXPECT_EQ(inside, o == k) << c.maker << " paragraph " << k << " and the mark of " << o;
      }
    }
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "none of the makers is installed";
}

// Replacing the middle one of three TeX paragraphs leaves the other two as they were, as
// pdftotext reads the saved file.
TEST_F(MakerParagraphs, EditingATexParagraphLeavesItsNeighbours) {
  fs::path file = make_tex(home.path(), tex_source());
  if (file.empty()) GTEST_SKIP() << "pdftex is not installed";
  PdfModel m(file.string());
  auto text = read_text(m, 0);
  auto at = word_at(text, "bergamot");
  ASSERT_TRUE(at);
  auto p = block_at(text, *at);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->align, 3);
  const std::string fresh = "A new second paragraph, shorter than the old one.";
  replace_block(m, 0, *p, fresh, p->size, {0, 0, 0}, fallback_font(m, 0, p->font, p->flags));
  m.save((home / "edited.pdf").string());
  std::string out = squeeze(fixtures::run("pdftotext '" + (home / "edited.pdf").string() + "' -"));
  EXPECT_NE(out.find(kParagraphs[0]), std::string::npos) << out;
  EXPECT_NE(out.find(fresh), std::string::npos) << out;
  EXPECT_NE(out.find(kParagraphs[2]), std::string::npos) << out;
  EXPECT_EQ(out.find("bergamot"), std::string::npos) << out;
  // The new words stand where the old paragraph did: between the other two.
  EXPECT_LT(out.find(kParagraphs[0]), out.find(fresh));
  EXPECT_LT(out.find(fresh), out.find(kParagraphs[2]));
}

// The margin numbers pdftotext reads: the words that are all digits (the text has none).
std::multiset<std::string> numbers_in(const fs::path& file) {
  std::istringstream words(fixtures::run("pdftotext '" + file.string() + "' -"));
  std::multiset<std::string> out;
  for (std::string w; words >> w;)
    if (std::all_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) out.insert(w);
  return out;
}

// Line numbers in the margin, drawn in the same text object as the lines: fixing a line
// changes that line's words and leaves every number, whether the numbers are lines of their
// own in the line's block or, set close, in the line's own line.
TEST_F(MakerParagraphs, ALineBesideItsMarginNumberIsFixedAlone) {
  const std::string close_numbers =
      "\\hoffset=0.3in \\font\\lnf=cmss8 \\newcount\\ln\n"
      "\\def\\numberlines{\\setbox0=\\lastbox \\ifhbox0 {\\unskip\\unpenalty\\numberlines}"
      "\\global\\advance\\ln by 1 \\hbox{\\llap{\\lnf\\the\\ln\\hskip 6pt}\\box0}\\fi}\n"
      "\\def\\np#1{\\setbox1=\\vbox{#1\\par\\numberlines}\\unvbox1 }\n";
  struct Case {
    const char* maker;
    fs::path file;
  };
  auto dir = [&](const char* name) {
    fs::create_directories(home / name);
    return home / name;
  };
  std::vector<Case> cases = {
      {"TeX, numbers close to their lines", make_tex(dir("close"), tex_source(close_numbers, true))},
      {"LaTeX lineno", make_latex(dir("lineno"), "\\usepackage{lineno}")},
      {"LaTeX lineno, on the right", make_latex(dir("right"), "\\usepackage[right]{lineno}")},
      {"LaTeX lineno, in the text's font", make_latex(dir("textfont"), "\\usepackage{lineno}\\renewcommand\\linenumberfont{\\normalfont}")},
  };
  int checked = 0;
  for (const auto& c : cases) {
    if (c.file.empty()) continue;
    auto numbers = numbers_in(c.file);
    EXPECT_GE(numbers.size(), 6u) << c.maker;
    PdfModel m(c.file.string());
    auto text = read_text(m, 0);
    auto at = word_at(text, "bergamot");
    ASSERT_TRUE(at) << c.maker;
    auto hit = span_at(text, *at);
    ASSERT_TRUE(hit) << c.maker;
    try {
      whiteout_retype(m, 0, *hit, "Fixed line", hit->span.size, {0, 0, 0},
                      fallback_font(m, 0, hit->span.font, hit->span.flags));
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.maker << ": " << e.what();
      continue;
    }
    fs::path fixed = c.file.parent_path() / "fixed.pdf";
    m.save(fixed.string());
    std::string out = squeeze(fixtures::run("pdftotext '" + fixed.string() + "' -"));
    EXPECT_NE(out.find("Fixed line"), std::string::npos) << c.maker << ": " << out;
    EXPECT_EQ(out.find("bergamot"), std::string::npos) << c.maker << ": " << out;
    EXPECT_EQ(numbers_in(fixed), numbers) << c.maker << ": " << out;
    EXPECT_NE(out.find("ambergris stands"), std::string::npos) << c.maker << ": " << out;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "neither TeX nor LaTeX with lineno is installed";
}

}  // namespace
