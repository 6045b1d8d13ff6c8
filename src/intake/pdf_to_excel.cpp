// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/pdf_to_excel.h"

#include <cctype>
#include <set>

#include "ai/amounts.h"
#include "ai/extract_files.h"
#include "ai/found_tables.h"
#include "ai/page_text.h"
#include "base/text.h"
#include "frame/helpers.h"
#include "intake/pdf_tools.h"
#include "intake/tools.h"
#include "pdf/mupdf.h"

namespace vm::intake {

namespace {

// A page with no more than this many characters of its own has no words to speak of: the
// same measure the scan reader uses to keep a page's own text.
constexpr size_t kOwnText = 40;

struct PageLines {
  std::vector<std::string> lines;
  bool words = false;    // more than kOwnText characters of its own text
  bool picture = false;  // a picture is drawn on it
};

PageLines lines_of(fz_document* doc, int i) {
  using namespace vm::pdf;
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, doc, i); }));
  fz_stext_options options{};
  options.flags = FZ_STEXT_PRESERVE_IMAGES;
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &options); }));
  PageLines out;
  for (fz_stext_block* b = text.get()->first_block; b; b = b->next)
    if (b->type == FZ_STEXT_BLOCK_IMAGE) out.picture = true;
  const std::string plain = ai::plain_text(text.get());
  out.words = code_points(strip(plain)) > kOwnText;
  size_t start = 0;
  while (start < plain.size()) {
    size_t end = plain.find('\n', start);
    if (end == std::string::npos) end = plain.size();
    std::string line = strip(plain.substr(start, end - start));
    if (!line.empty()) out.lines.push_back(valid_utf8(line));
    start = end + 1;
  }
  return out;
}

pdf::Document open_document(const fs::path& file) {
  using namespace vm::pdf;
  std::string path = file.string();
  Document d(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, path.c_str()); }));
  if (guarded<int>([&](fz_context* c) { return pdf_needs_password(c, d.get()); }))
    throw std::runtime_error("the PDF needs a password");
  return d;
}

// A column of which two thirds of the filled cells or more are amounts holds figures, written to the workbook as
// numbers: money when some amount has hundredths, else whole numbers. A cell of it that is no
// amount ("n/a", a note) stays its text in its place, so one such cell cannot turn the whole
// column into text. A code with a leading zero keeps the column text.
std::string column_type(const json& rows, size_t j) {
  size_t filled = 0, amounts = 0;
  bool hundredths = false;
  for (const auto& r : rows) {
    const json& cells = r["cells"];
    if (j >= cells.size() || !cells[j].is_string()) continue;
    const std::string c = strip(cells[j].get<std::string>());
    if (c.empty()) continue;
    ++filled;
    if (c.size() >= 2 && c[0] == '0' && c[1] >= '0' && c[1] <= '9') return "text";
    if (!ai::amount(c)) continue;
    ++amounts;
    const size_t dot = c.find_last_of(".,");
    hundredths = hundredths || (dot != std::string::npos && c.size() - dot == 3 && std::isdigit(static_cast<unsigned char>(c[dot + 1])) &&
                                std::isdigit(static_cast<unsigned char>(c[dot + 2])));
  }
  if (amounts < 2 || amounts * 3 < filled * 2) return "text";
  return hundredths ? "money" : "number";
}

std::string pages_text(const std::vector<int>& pages) {
  std::string out = pages.size() == 1 ? "page " : "pages ";
  for (size_t k = 0; k < pages.size(); ++k) out += (k ? ", " : "") + std::to_string(pages[k]);
  return out;
}

}  // namespace

std::vector<fs::path> pdf_to_excel(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  using namespace vm::pdf;
  ai::install_table_finder();
  std::vector<fs::path> made;
  std::vector<std::string> refused;
  for (const auto& f : files) {
    if (ext_of(f) != ".pdf") continue;
    const std::string name = f.filename().string();
    Document pdf = open_document(f);
    fz_document* doc = &pdf.get()->super;
    const int n = guarded<int>([&](fz_context* c) { return fz_count_pages(c, doc); });
    std::vector<PageLines> pages;
    bool words = false, lines = false, pictures = false;
    for (int i = 0; i < n; ++i) {
      pages.push_back(lines_of(doc, i));
      words = words || pages.back().words;
      lines = lines || !pages.back().lines.empty();
      pictures = pictures || pages.back().picture;
    }
    if (!words && pictures) {
      log("FAILED " + name + ": it is a scan with no words of its own yet.");
      refused.push_back(name + " is a scan: its words need reading first. Use \"Pull text from a scan\" to make a searchable "
                               "PDF of it, then turn that into a spreadsheet.");
      continue;
    }
    if (!lines) {
      log("FAILED " + name + ": it has no words or tables to put in a spreadsheet.");
      refused.push_back(name + " has no words or tables to put in a spreadsheet.");
      continue;
    }
    json tables = ai::find_tables(doc);
    json sheets = json::array();
    std::set<int> in_tables;
    for (const auto& t : tables) {
      json columns = json::array();
      for (size_t j = 0; j < t["columns"].size(); ++j) columns.push_back({{"label", t["columns"][j]}, {"type", column_type(t["rows"], j)}});
      for (const auto& r : t["rows"]) in_tables.insert(r["page"].get<int>());
      sheets.push_back({{"name", t["label"]}, {"kind", "table"}, {"columns", columns}, {"rows", t["rows"]}});
    }
    json text_rows = json::array();
    std::vector<int> unread;
    for (int i = 0; i < n; ++i) {
      const PageLines& p = pages[static_cast<size_t>(i)];
      if (in_tables.count(i + 1)) continue;
      for (const auto& line : p.lines) text_rows.push_back({{"cells", {line}}, {"page", i + 1}});
      if (!p.words && p.picture) unread.push_back(i + 1);
    }
    if (!text_rows.empty())
      sheets.push_back({{"name", "Text"}, {"kind", "text"}, {"columns", {{{"label", "Text"}, {"type", "text"}}}}, {"rows", text_rows}});
    fs::path out = out_path(f, opts, "", ".xlsx");
    ai::write_xlsx(out.string(), sheets, nullptr);
    if (!unread.empty())
      log(name + ": " + pages_text(unread) +
          (unread.size() == 1 ? " is a scan - its words need" : " are scans - their words need") +
          " reading first to be in the workbook.");
    log(name + " -> " + out.filename().string() + " (" + std::to_string(tables.size()) +
        (tables.size() == 1 ? " table" : " tables") + ")");
    made.push_back(out);
  }
  if (made.empty() && !refused.empty()) throw ToolError(refused.front());
  return made;
}

}  // namespace vm::intake
