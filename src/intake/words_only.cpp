// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/words_only.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "intake/csv.h"
#include "intake/package.h"
#include "intake/tools.h"
#include "intake/xlsx.h"
#include "pdf/mupdf.h"

namespace vm::intake {
namespace {

constexpr const char* kWord = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kDrawing = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* kOdfText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

constexpr const char* kStyle =
    "* { font-family: sans-serif; }\n"
    "body { font-size: 10.5pt; line-height: 1.4; color: #1f2328; }\n"
    "h1 { font-size: 16pt; margin: 10pt 0 4pt 0; }\n"
    "h2 { font-size: 13pt; margin: 10pt 0 4pt 0; }\n"
    "h3 { font-size: 11.5pt; margin: 8pt 0 3pt 0; }\n"
    "p { margin: 0 0 5pt 0; }\n"
    "p.pre { font-family: monospace; font-size: 9.5pt; margin: 0; white-space: pre-wrap; }\n"
    "table { border-collapse: collapse; margin: 4pt 0 8pt 0; }\n"
    "td { border: 0.5pt solid #9ca3af; padding: 2pt 4pt 2pt 4pt; font-size: 9.5pt; }\n"
    ".slide { color: #6b7280; font-size: 9pt; margin-top: 12pt; }\n";

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Line feeds become line breaks.
std::string with_breaks(const std::string& text) {
  std::string out, esc = html_escape(text);
  for (char c : esc) {
    if (c == '\n') out += "<br/>";
    else out += c;
  }
  return out;
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    if (std::all_of(row.begin(), row.end(), blank)) continue;
    out += "<tr>";
    for (const auto& cell : row) out += "<td>" + html_escape(cell) + "</td>";
    out += "</tr>";
  }
  return out.empty() ? "" : "<table>" + out + "</table>";
}

// ---- text ----

bool valid_utf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    unsigned cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Drops a character cut in half at the end of UTF-8 bytes.
void drop_partial_utf8(std::string& s) {
  size_t back = 0;
  while (back < 4 && back < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back >= s.size()) return;
  unsigned char lead = s[s.size() - 1 - back];
  size_t len = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (len > back + 1) s.resize(s.size() - 1 - back);
}

std::optional<std::string> convert(const std::string& bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* o = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

std::string latin1(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string read_text(const fs::path& src) {
  std::ifstream in(src, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + src.string());
  std::string bytes(MAX_TEXT_BYTES + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  bool cut = bytes.size() > MAX_TEXT_BYTES;
  if (cut) bytes.resize(MAX_TEXT_BYTES);
  return decode_text(std::move(bytes), cut);
}

std::string text_html(const std::string& text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += "<p class=\"pre\">" + (line.empty() ? std::string("&nbsp;") : html_escape(line)) + "</p>";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string decode_text(std::string bytes, bool cut) {
  auto u8 = [](unsigned char c) { return c; };
  if (bytes.size() >= 2 && ((u8(bytes[0]) == 0xFF && u8(bytes[1]) == 0xFE) || (u8(bytes[0]) == 0xFE && u8(bytes[1]) == 0xFF))) {
    bool le = u8(bytes[0]) == 0xFF;
    std::string body = bytes.substr(2);
    if (body.size() % 2) body.pop_back();
    if (cut && body.size() >= 2) {
      // A high surrogate whose partner was cut off.
      unsigned hi = le ? u8(body[body.size() - 1]) : u8(body[body.size() - 2]);
      if (hi >= 0xD8 && hi <= 0xDB) body.resize(body.size() - 2);
    }
    if (auto s = convert(body, le ? "UTF-16LE" : "UTF-16BE")) return *s;
    return latin1(bytes);
  }
  if (cut) drop_partial_utf8(bytes);
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    std::string rest = bytes.substr(3);
    if (valid_utf8(rest)) return rest;
  } else if (valid_utf8(bytes)) {
    return bytes;
  }
  if (auto s = convert(bytes, "WINDOWS-1252")) return *s;
  return latin1(bytes);
}

std::vector<std::vector<std::string>> csv_rows(const std::string& text, bool tsv) {
  char best = csv_separator(text, tsv);
  bool more = false;
  auto rows = parse_csv(text, best, '"', MAX_ROWS, &more);
  for (auto& r : rows)
    if (r.size() > MAX_COLS) r.resize(MAX_COLS);
  if (more) rows.push_back({"\x01"});  // the caller words the notice row
  return rows;
}

namespace {

std::string csv_html(const fs::path& src) {
  auto rows = csv_rows(read_text(src), ext_of(src) == ".tsv");
  if (!rows.empty() && rows.back().size() == 1 && rows.back()[0] == "\x01")
    rows.back()[0] = "\u2026 " + src.filename().string() + " has more rows than this copy shows.";
  return table(rows);
}

// ---- Word ----

void word_text(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string n = local_name(c);
    if (namespace_of(c) != kWord) continue;
    if (n == "t") out += c.text().get();
    else if (n == "tab") out += '\t';
    else if (n == "br" || n == "cr") out += '\n';
    else if (n == "p" || n == "tbl") continue;  // nested paragraphs (text boxes) stand on their own
    else word_text(c, out);
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string word_paragraph(const pugi::xml_node& p) {
  std::string text;
  word_text(p, text);
  if (blank(text)) return "";
  std::string style;
  bool numbered = false;
  for (pugi::xml_node pr : p.children())
    if (is(pr, kWord, "pPr"))
      for (pugi::xml_node k : pr.children()) {
        if (is(k, kWord, "pStyle"))
          for (pugi::xml_attribute a : k.attributes())
            if (std::string(a.name()).ends_with("val")) style = a.value();
        if (is(k, kWord, "numPr")) numbered = true;
      }
  std::string s = lower(style);
  if (s.starts_with("heading")) {
    size_t i = 7;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      int level = std::clamp(s[i] - '0', 1, 3);
      std::string h = "h" + std::to_string(level);
      return "<" + h + ">" + with_breaks(text) + "</" + h + ">";
    }
  }
  if (s.starts_with("title")) return "<h1>" + with_breaks(text) + "</h1>";
  if (numbered || s.starts_with("list")) return "<p>\u2022 " + with_breaks(text) + "</p>";
  return "<p>" + with_breaks(text) + "</p>";
}

void word_paragraphs_in(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node c : node.children()) {
    if (is(c, kWord, "p")) out += word_paragraph(c);
    else if (c.type() == pugi::node_element) word_paragraphs_in(c, out);
  }
}

std::string cell_text(const pugi::xml_node& tc) {
  std::string out;
  bool first = true;
  // Every paragraph inside the cell, at any depth, joined by single spaces.
  std::function<void(const pugi::xml_node&)> walk = [&](const pugi::xml_node& n) {
    for (pugi::xml_node c : n.children()) {
      if (is(c, kWord, "p")) {
        std::string t;
        word_text(c, t);
        if (!first) out += ' ';
        out += t;
        first = false;
      } else if (c.type() == pugi::node_element) {
        walk(c);
      }
    }
  };
  walk(tc);
  return out;
}

std::string docx_html(const Package& pkg) {
  pugi::xml_document doc = pkg.xml("word/document.xml");
  std::string out;
  for (pugi::xml_node body : doc.document_element().children()) {
    if (!is(body, kWord, "body")) continue;
    for (pugi::xml_node c : body.children()) {
      if (is(c, kWord, "p")) {
        out += word_paragraph(c);
      } else if (is(c, kWord, "tbl")) {
        std::vector<std::vector<std::string>> rows;
        for (pugi::xml_node tr : c.children()) {
          if (!is(tr, kWord, "tr")) continue;
          std::vector<std::string> row;
          for (pugi::xml_node tc : tr.children())
            if (is(tc, kWord, "tc")) row.push_back(cell_text(tc));
          rows.push_back(std::move(row));
        }
        out += table(rows);
      } else if (is(c, kWord, "sdt")) {
        word_paragraphs_in(c, out);
      }
    }
  }
  return out;
}

// ---- PowerPoint ----

std::string pptx_html(const Package& pkg) {
  static const std::regex slide_name(R"(ppt/slides/slide(\d+)\.xml)");
  std::vector<std::pair<long, std::string>> slides;
  for (const auto& n : pkg.names()) {
    std::smatch m;
    if (std::regex_match(n, m, slide_name)) slides.emplace_back(std::stol(m[1].str().substr(0, 9)), n);
  }
  std::sort(slides.begin(), slides.end());
  std::string out;
  int n = 0;
  for (const auto& [number, name] : slides) {
    out += "<p class=\"slide\">Slide " + std::to_string(++n) + "</p>";
    pugi::xml_document doc = pkg.xml(name);
    std::function<void(const pugi::xml_node&)> walk = [&](const pugi::xml_node& node) {
      for (pugi::xml_node c : node.children()) {
        if (is(c, kDrawing, "p")) {
          std::string text;
          std::function<void(const pugi::xml_node&)> runs = [&](const pugi::xml_node& k) {
            for (pugi::xml_node t : k.children()) {
              if (is(t, kDrawing, "t")) text += t.text().get();
              else if (t.type() == pugi::node_element) runs(t);
            }
          };
          runs(c);
          if (!blank(text)) out += "<p>" + html_escape(text) + "</p>";
        } else if (c.type() == pugi::node_element) {
          walk(c);
        }
      }
    };
    walk(doc);
  }
  return out;
}

// ---- Excel ----

std::string xlsx_html(const fs::path& src) {
  Workbook wb = read_xlsx(src, MAX_ROWS, MAX_COLS);
  std::string out;
  for (size_t i = 0; i < wb.sheets.size(); ++i) {
    auto rows = wb.sheets[i].rows;
    if (wb.more[i]) rows.push_back({"\u2026 this sheet has more rows than this copy shows."});
    std::string t = table(rows);
    if (t.empty()) continue;
    out += "<h2>" + html_escape(wb.sheets[i].name) + "</h2>" + t;
  }
  return out;
}

// ---- OpenDocument text ----

void odf_text(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (c.type() == pugi::node_element) {
      std::string n = local_name(c);
      bool text_ns = namespace_of(c) == kOdfText;
      if (text_ns && n == "s") out.append(std::clamp(c.attribute("text:c").as_int(1), 1, 1000), ' ');
      else if (text_ns && n == "tab") out += '\t';
      else if (text_ns && n == "line-break") out += ' ';
      else odf_text(c, out);
    }
  }
}

void odt_walk(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    bool p = is(c, kOdfText, "p"), h = is(c, kOdfText, "h");
    if (p || h) {
      std::string text;
      odf_text(c, text);
      text = trim(text);
      if (!text.empty()) out += h ? "<h2>" + html_escape(text) + "</h2>" : "<p>" + html_escape(text) + "</p>";
    } else {
      odt_walk(c, out);
    }
  }
}

std::string odt_html(const Package& pkg) {
  pugi::xml_document doc = pkg.xml("content.xml");
  std::string out;
  odt_walk(doc, out);
  return out;
}

// Removes every run of "<" up to the next ">".
std::string without_tags(const std::string& html) {
  std::string out;
  bool in = false;
  for (char c : html) {
    if (in) {
      if (c == '>') in = false;
    } else if (c == '<') {
      in = true;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string words_body(const fs::path& src) {
  std::string e = ext_of(src);
  if (e == ".md" || e == ".log" || e == ".txt" || e == ".text") return text_html(read_text(src));
  if (e == ".csv" || e == ".tsv") return csv_html(src);
  if (e == ".xlsx" || e == ".xlsm") return xlsx_html(src);
  if (e == ".docx" || e == ".docm") return docx_html(Package(src));
  if (e == ".pptx" || e == ".pptm") return pptx_html(Package(src));
  if (e == ".odt") return odt_html(Package(src));
  throw UserError(src.filename().string() + " can't be read without Office.");
}

void story_pdf(const std::string& body, const fs::path& out) {
  using namespace vm::pdf;
  std::string html = "<body>" + body + "</body>";
  Buffer source(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(html.data()), html.size());
  }));
  Handle<fz_story, fz_drop_story> story(
      guarded<fz_story*>([&](fz_context* c) { return fz_new_story(c, source.get(), kStyle, 10.5f, nullptr); }));
  Buffer bytes(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer(c, 1 << 16); }));
  Output output(guarded<fz_output*>([&](fz_context* c) { return fz_new_output_with_buffer(c, bytes.get()); }));
  // The writer takes the output over, and closes it with itself.
  Handle<fz_document_writer, fz_drop_document_writer> writer(guarded<fz_document_writer*>(
      [&](fz_context* c) { return fz_new_pdf_writer_with_output(c, output.get(), "compress"); }));
  output.release();
  const fz_rect page = {0, 0, 595, 842};
  const fz_rect area = {54, 54, 595 - 54, 842 - 54};
  int pages = 0;
  bool more = true;
  while (more && pages < MAX_TEXT_PAGES) {
    fz_rect filled{};
    guard([&](fz_context* c) {
      fz_device* dev = fz_begin_page(c, writer.get(), page);
      more = fz_place_story(c, story.get(), area, &filled) != 0;
      fz_draw_story(c, story.get(), dev, fz_identity);
      fz_end_page(c, writer.get());
    });
    ++pages;
    if (more && filled.y1 <= filled.y0) break;  // nothing fitted: it never will
  }
  guard([&](fz_context* c) { fz_close_document_writer(c, writer.get()); });
  std::string data = to_string(bytes.get());
  write_file(out, data);
}

void via_text(const fs::path& src, const fs::path& out) {
  std::string body = words_body(src);
  if (blank(without_tags(body)))
    throw UserError(src.filename().string() + " has no words that can be read without Office.");
  story_pdf(body, out);
}

}  // namespace vm::intake
