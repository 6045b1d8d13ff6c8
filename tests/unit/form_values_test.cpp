// Form values as other programs read them, on a form ReportLab writes: a ticked button's value
// is a name (qpdf), and a list box shows its chosen row (mutool draw) and lists its index.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "pdf/forms.h"
#include "base/text.h"
#include "pdf/text_edit.h"

using namespace vm::pdf;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A check box, two radio buttons and a list box of three fruits with Apple chosen.
fs::path make_form(const fs::path& dir) {
  if (std::system("/usr/bin/python3 -c 'import reportlab' >/dev/null 2>&1") != 0) return {};
  std::ofstream(dir / "form.py") << "import sys\n"
                                    "from reportlab.pdfgen import canvas\n"
                                    "c = canvas.Canvas(sys.argv[1], pagesize=(400, 400))\n"
                                    "f = c.acroForm\n"
                                    "c.drawString(40, 360, 'Agree:')\n"
                                    "f.checkbox(name='agree', x=100, y=350, size=20, checked=False)\n"
                                    "f.radio(name='colour', value='red', selected=False, x=100, y=300, size=20)\n"
                                    "f.radio(name='colour', value='green', selected=False, x=140, y=300, size=20)\n"
                                    "f.listbox(name='fruit', value='Apple', options=['Apple', 'Banana', 'Cherry'], "
                                    "x=100, y=180, width=120, height=70, fontSize=12)\n"
                                    "c.save()\n";
  std::string cmd = "cd '" + dir.string() + "' && /usr/bin/python3 form.py form.pdf";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir / "form.pdf";
}

// qpdf's reading of the saved form's fields, by full name; a radio group's widgets share one.
std::multimap<std::string, json> qpdf_fields(const fs::path& file) {
  json j = json::parse(fixtures::run("qpdf --json --json-key=acroform '" + file.string() + "'"), nullptr, false);
  std::multimap<std::string, json> out;
  if (j.is_discarded()) return out;
  for (const auto& f : j["acroform"]["fields"]) out.emplace(f["fullname"].get<std::string>(), f);
  return out;
}

// The dictionary of one object as qpdf reads it from the file.
json qpdf_object(const fs::path& file, int num) {
  json j = json::parse(fixtures::run("qpdf --json --json-key=qpdf '" + file.string() + "'"), nullptr, false);
  if (j.is_discarded()) return json();
  return j["qpdf"][1]["obj:" + std::to_string(num) + " 0 R"]["value"];
}

class FormValues : public ::testing::Test {
 protected:
  fixtures::TempHome home;
};

TEST_F(FormValues, TickedButtonsKeepNamesAsTheirValues) {
  fs::path file = make_form(home.path());
  if (file.empty()) GTEST_SKIP() << "ReportLab is not installed";
  PdfModel m(file.string());
  auto fields = page_fields(m, 0);
  std::vector<int> radios;
  int box = 0;
  for (const auto& f : fields) {
    if (f.kind == FieldKind::Radio) radios.push_back(f.xref);
    if (f.kind == FieldKind::Check) box = f.xref;
  }
  ASSERT_EQ(radios.size(), 2u);
  ASSERT_NE(box, 0);
  // The second radio button is green.
  set_widget(m, 0, box, {true, ""});
  set_widget(m, 0, radios[1], {true, ""});
  m.save((home / "ticked.pdf").string());
  auto ticked = qpdf_fields(home / "ticked.pdf");
  ASSERT_EQ(ticked.count("agree"), 1u);
  EXPECT_EQ(ticked.find("agree")->second["value"], "/Yes");
  EXPECT_EQ(ticked.find("agree")->second["annotation"]["appearancestate"], "/Yes");
  ASSERT_EQ(ticked.count("colour"), 2u);
  std::vector<std::string> states;
  for (auto [it, end] = ticked.equal_range("colour"); it != end; ++it) {
    EXPECT_EQ(it->second["value"], "/green");
    states.push_back(it->second["annotation"]["appearancestate"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"/Off", "/green"}));

  // Unticked again: the name Off, not the text.
  set_widget(m, 0, box, {false, ""});
  m.save((home / "unticked.pdf").string());
  auto unticked = qpdf_fields(home / "unticked.pdf");
  EXPECT_EQ(unticked.find("agree")->second["value"], "/Off");
  EXPECT_EQ(unticked.find("agree")->second["annotation"]["appearancestate"], "/Off");
  EXPECT_EQ(unticked.find("colour")->second["value"], "/green");
}

// The colour of the pixel at a page point, drawn by mutool at 72 dpi: r, g, b.
std::array<int, 3> pixel(const fs::path& file, Point at) {
  fs::path out = file.parent_path() / "page.ppm";
  std::string cmd = "mutool draw -q -r 72 -o '" + out.string() + "' '" + file.string() + "' 1 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {-1, -1, -1};
  std::ifstream in(out, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  std::string data((std::istreambuf_iterator<char>(in)), {});
  long x = std::lround(at.x), y = std::lround(at.y);
  if (magic != "P6" || x < 0 || y < 0 || x >= w || y >= h || data.size() < static_cast<size_t>(w) * h * 3) return {-1, -1, -1};
  size_t k = (static_cast<size_t>(y) * w + x) * 3;
  return {static_cast<unsigned char>(data[k]), static_cast<unsigned char>(data[k + 1]), static_cast<unsigned char>(data[k + 2])};
}

// The middle of the row a word stands on, near the list box's right edge, clear of the words,
// page space, as mutool's text extraction of the drawn page (fields included) places it.
std::optional<Point> row_of(const fs::path& file, const std::string& word, const Rect& box) {
  std::istringstream xml(fixtures::run("mutool draw -q -F stext -o - '" + file.string() + "' 1 2>/dev/null"));
  static const std::regex line_re("<line bbox=\"([-0-9.]+) ([-0-9.]+) ([-0-9.]+) ([-0-9.]+)\""), char_re(" c=\"([^\"]*)\"");
  std::optional<Point> at;
  std::string text;
  for (std::string l; std::getline(xml, l);) {
    std::smatch mt;
    if (std::regex_search(l, mt, line_re)) {
      text.clear();
      at = Point{box.x1 - 5, (std::stod(mt[2]) + std::stod(mt[4])) / 2};
    } else if (std::regex_search(l, mt, char_re)) {
      text += mt[1];
    } else if (l.find("</line>") != std::string::npos && at && vm::strip(text) == word) {
      return at;
    }
  }
  return std::nullopt;
}

TEST_F(FormValues, AChosenListItemIsMarkedAndListed) {
  fs::path file = make_form(home.path());
  if (file.empty()) GTEST_SKIP() << "ReportLab is not installed";
  PdfModel m(file.string());
  const FieldInfo* list = nullptr;
  auto fields = page_fields(m, 0);
  for (const auto& f : fields)
    if (f.kind == FieldKind::List) list = &f;
  ASSERT_TRUE(list);
  const int xref = list->xref;
  const Rect box = list->rect;
  // As ReportLab drew it: Apple's row marked, Banana's not.
  auto apple = row_of(file, "Apple", box), banana = row_of(file, "Banana", box);
  ASSERT_TRUE(apple && banana);
  const auto marked = pixel(file, *apple), plain = pixel(file, *banana);
  ASSERT_NE(marked, plain);

  set_widget(m, 0, xref, {std::nullopt, "Banana"});
  m.save((home / "banana.pdf").string());
  json dict = qpdf_object(home / "banana.pdf", xref);
  EXPECT_EQ(dict["/V"], "u:Banana") << dict.dump();
  EXPECT_EQ(dict["/I"], json::array({1})) << dict.dump();
  apple = row_of(home / "banana.pdf", "Apple", box);
  banana = row_of(home / "banana.pdf", "Banana", box);
  ASSERT_TRUE(apple && banana);
  // Marked as ReportLab marked Apple, on Banana's row only.
  auto on = pixel(home / "banana.pdf", *banana), off = pixel(home / "banana.pdf", *apple);
  EXPECT_EQ(on, marked) << on[0] << " " << on[1] << " " << on[2];
  EXPECT_EQ(off, plain) << off[0] << " " << off[1] << " " << off[2];

  // Emptied: no row marked, no index left.
  set_widget(m, 0, xref, {std::nullopt, ""});
  m.save((home / "none.pdf").string());
  EXPECT_FALSE(qpdf_object(home / "none.pdf", xref).contains("/I"));
  banana = row_of(home / "none.pdf", "Banana", box);
  ASSERT_TRUE(banana);
  EXPECT_EQ(pixel(home / "none.pdf", *banana), plain);
}

}  // namespace
