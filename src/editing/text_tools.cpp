/*
 * Reports, tries out and replaces the text found at a point of a page. Every operation takes the
 * document lock, reads the page's text afresh and looks up the line or paragraph under the point,
 * so nothing found by an earlier call is relied on. The font is then chosen for the new text,
 * either near the document's own or one picked by code, and the editing operations write the
 * result and finish through _done. The fit check goes through the same lookup and font choice but
 * only lays the text out, so the page can ask before it edits.
 */
#include "editing/text_tools.h"

#include <cmath>
#include <map>

#include "base/errors.h"
#include "editing/edit_ops.h"
#include "editing/font_index.h"
#include "frame/helpers.h"
#include "pdf/web_font.h"

namespace vm::editing {
namespace {

// In bytes, 4 MiB; a font program of this size or larger is reported without a preview.
constexpr size_t FONT_PREVIEW_MAX = 4194304;
// Indexed directly by a block's align value, so the order is fixed and the value must be 0 to 3.
const char* ALIGN_NAMES[] = {"left", "centred", "right", "justified"};

std::string lower(std::string s) {
  // The cast matters for bytes above 127, as in UTF-8 letters: tolower is undefined for a negative
  // char.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}
bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }
bool starts(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

std::string font_class(const std::string& font, int flags) {
  std::string name = lower(font);
  // Fixed width is tested before serif, so a Courier that also carries the serif flag is classed
  // as "mono".
  if ((flags & pdf::kMono) || has(name, "courier") || has(name, "mono") || has(name, "consol")) return "mono";
  if ((flags & pdf::kSerif) || pdf::serif_name(font)) return "serif";
  return "sans";
}

const char* css_font(const std::string& cls) {
  if (cls == "serif") return "'Times New Roman', Times, serif";
  if (cls == "mono") return "'Courier New', Courier, monospace";
  return "Arial, Helvetica, sans-serif";
}

// Unpacks 0xRRGGBB into parts from 0 to 1: 0xFF8000 gives 1.0, about 0.502, and 0.
pdf::Colour fractions(int packed) {
  return {((packed >> 16) & 255) / 255.0, ((packed >> 8) & 255) / 255.0, (packed & 255) / 255.0};
}

// The substitute used when the document's own font lacks letters of the new text; null when
// the document's font serves or the document holds no program for it.
json stand_in(pdf::PdfModel& m, int i, const pdf::Paragraph& p, const pdf::FontChoice& chosen, const std::string& text) {
  if (starts(chosen.desc, "original font")) return nullptr;
  // Resolving with empty text asks for no letters at all, so a font that was passed over only for
  // missing letters comes back here as the original, and its program can be searched for them.
  pdf::FontChoice own = pdf::resolve_font(m, i, p.font, p.flags, "", installed_fonts());
  if (!own.bytes || !starts(own.desc, "original font")) return nullptr;
  std::string missing;
  // Names at most eight missing letters, parted by blanks. If MuPDF cannot open the program, the
  // list stays empty and the substitute is still reported.
  try {
    // The program as taken out (which carries the letters a design program's subset holds),
    // not MuPDF's reading of the page's font through its codes.
    pdf::Font f = pdf::font_object(own.name, own.bytes);
    auto letters = pdf::missing_letters(f.get(), pdf::normalise(text));
    for (size_t k = 0; k < letters.size() && k < 8; ++k) missing += (k ? " " : "") + utf8(letters[k]);
  } catch (const pdf::MupdfError&) {
  }
  bool installed = has(chosen.desc, "installed");
  std::string name;
  if (installed) {
    name = chosen.desc.substr(0, chosen.desc.find(" ("));
  } else {
    // The name is cut out of the description, so this depends on how descriptions are worded:
    // "word code (original ..." leaves "word code", then "code". Where a mark is not found, substr
    // and the wrap of npos + 1 to 0 keep the whole string.
    std::string code = chosen.desc.substr(0, chosen.desc.find(" (original"));
    code = code.substr(code.find(' ') + 1);
    name = pdf::builtin_name(code);
  }
  return {{"kind", installed ? "installed" : "builtin"}, {"name", name}, {"missing", missing}};
}

}  // namespace

void TextTools::add_operations(Operations& ops) {
  // Names stand in the order of the method's parameters, and a pair gives the default for a value
  // left out. A font left out becomes "original", which font_for takes as the document's own.
  ops.add("text_info", this, &TextTools::text_info, {"i", "x", "y"});
  ops.add("fix_text", this, &TextTools::fix_text, {"i", "x", "y", "text", {"size", nullptr}, {"font", "original"}});
  ops.add("paragraph_fit", this, &TextTools::paragraph_fit,
          {"i", "x", "y", "text", "size", {"align", nullptr}, {"font", "original"}});
  ops.add("edit_paragraph", this, &TextTools::edit_paragraph,
          {"i", "x", "y", "text", "size", {"align", nullptr}, {"font", "original"}, {"keep_original", false}});
}

json TextTools::_font_report(pdf::PdfModel& m, int i, const std::string& font, int flags0, const std::string& text) {
  // The corrected flags serve the class, bold, italic and the built-in fallback, while
  // resolve_font is given the flags as they were read.
  int flags = pdf::true_flags(m, i, font, flags0);
  pdf::FontChoice choice;
  try {
    choice = pdf::resolve_font(m, i, font, flags0, text, installed_fonts());
  } catch (const UserError&) {
    // Letters no font here can write: the dialog still shows the built-in the class would use.
    choice = pdf::builtin_choice(font, flags);
  }
  std::string family = pdf::font_family(font);
  std::string kind = starts(choice.desc, "original font") ? "embedded" : has(choice.desc, "installed") ? "installed" : "builtin";
  // Hyphens are dropped before comparing, so a family "Times-Roman" becomes "timesroman" and
  // counts as "standard", as do names starting with helvetica or courier.
  if (kind == "builtin") {
    std::string f;
    for (char ch : lower(family))
      if (ch != '-') f += ch;
    if (starts(f, "helvetica") || starts(f, "times") || starts(f, "courier")) kind = "standard";
  }
  std::string name = lower(font);
  json report = {{"family", family.empty() ? "unknown" : family},
                 {"desc", choice.desc},
                 {"kind", kind},
                 {"fallback", css_font(font_class(font, flags))},
                 {"bold", (flags & pdf::kBold) != 0 || has(name, "bold")},
                 {"italic", (flags & pdf::kItalic) != 0 || has(name, "italic")}};
  // The url is added only when there is a program, it is small enough and web_font can convert it;
  // otherwise the report has just the CSS fallback. A file starting with "OTTO" is OpenType with
  // CFF outlines, hence the other media type.
  if (choice.bytes && choice.bytes->size() < FONT_PREVIEW_MAX)
    if (auto file = pdf::web_font(*choice.bytes))
      report["url"] = data_url(*file, file->compare(0, 4, "OTTO") == 0 ? "font/otf" : "font/ttf");
  return report;
}

pdf::FontChoice TextTools::_font_for(pdf::PdfModel& m, int i, const std::string& choice, const std::string& font,
                                     int flags, const std::string& text) {
  return font_for(m, i, choice, font, flags, text);
}

pdf::FontChoice font_for(pdf::PdfModel& m, int i, const std::string& choice, const std::string& font, int flags,
                         const std::string& text) {
  std::string clean = pdf::normalise(text);
  // Only this branch considers the document's font and the installed ones. A font picked by code
  // carries no program, and able_to_write is given the normalised text to check it against.
  if (choice.empty() || choice == "original") return pdf::resolve_font(m, i, font, flags, clean, installed_fonts());
  const char* code = known_font_code(choice);
  if (!code) throw UserError("Unknown font.");
  return pdf::able_to_write({code, std::nullopt, choice}, clean);
}

json TextTools::text_info(int i, double x, double y) {
  std::lock_guard hold(b_.lock());
  pdf::PdfModel& m = _page_ok(i);
  auto text = pdf::read_text(m, i);
  pdf::Point p = _P(i, x, y);
  auto span = pdf::span_at(text, p);
  auto block = pdf::block_at(text, p);
  // A point can hit a line without a paragraph or the reverse, so either part may be absent from
  // the answer. The font report prefers the paragraph and falls back to the line.
  if (!span && !block) return {{"none", true}};
  json out = json::object();
  if (span) {
    out["span"] = {{"text", trim(pdf::normalise(span->span.text))},
                   {"bbox", _D(i, span->span.bbox)},
                   {"size", round2(span->span.size)},
                   {"color", rgb_hex(span->span.color)}};
  }
  if (block) {
    out["block"] = {{"text", block->text},
                    {"bbox", _D(i, block->bbox)},
                    {"size", round2(block->size)},
                    {"align", block->align},
                    {"align_name", ALIGN_NAMES[block->align]},
                    {"lineheight", round2(block->lineheight)},
                    {"color", rgb_hex(block->color)},
                    {"tracking", block->tracking}};
    out["font"] = _font_report(m, i, block->font, block->flags, block->text);
  } else {
    out["font"] = _font_report(m, i, span->span.font, span->span.flags, trim(pdf::normalise(span->span.text)));
  }
  m._held_page.reset();
  return out;
}

json TextTools::fix_text(int i, double x, double y, std::string text, std::optional<double> size, std::string font) {
  // Checked before waiting for the lock. Without a size, the minimum is put in its place, because
  // the line's own size is not known until the page is read.
  pdf::check_retype(size.value_or(pdf::kRetypeMinSize), text, std::nullopt, true);
  std::lock_guard hold(b_.lock());
  pdf::PdfModel& m = _page_ok(i);
  pdf::hold_page(m, i);  // loaded once for the whole edit
  auto page = pdf::read_text(m, i);
  auto span = pdf::span_at(page, _P(i, x, y));
  if (!span) throw UserError("There's no text there any more.");
  // The line's own size stands even when it is smaller than a new size may be.
  if (size) pdf::check_retype(*size, text, std::nullopt, std::fabs(*size - span->span.size) < 0.01);
  pdf::FontChoice f = _font_for(m, i, font, span->span.font, span->span.flags, text);
  std::string written =
      pdf::whiteout_retype(m, i, *span, text, size.value_or(span->span.size), fractions(span->span.color), f, &page);
  return _done(i, "Line replaced using " + written + ".");
}

json TextTools::paragraph_fit(int i, double x, double y, std::string text, double size, std::optional<int> align,
                              std::string font) {
  pdf::check_retype(size, text, align);
  std::lock_guard hold(b_.lock());
  pdf::PdfModel& m = _page_ok(i);
  auto p = pdf::block_at(pdf::read_text(m, i), _P(i, x, y));
  json no = {{"fits", false}, {"used", nullptr}};
  if (!p) return no;
  pdf::FontChoice f = _font_for(m, i, font, p->font, p->flags, text);
  json report = (font.empty() || font == "original") ? stand_in(m, i, *p, f, text) : json(nullptr);
  pdf::Font shape;
  try {
    shape = pdf::font_object(f);
  } catch (const pdf::MupdfError&) {
    return no;
  }
  int a = align.value_or(p->align);
  // Tries the asked size first, then half a point less each time, down to 4. Text asked for at 12
  // that first fits at 10.5 answers fits false and used 10.5. If no size works, or the asked size
  // is below 4, the answer is fits false with used null.
  for (double s = size; s >= 4; s -= 0.5) {
    auto layout = pdf::lay_out(*p, text, s, a, shape.get(), size);
    if (!layout) continue;
    json out = {{"fits", std::fabs(s - size) < 0.01}, {"used", round2(s)}, {"spare_lines", layout->spare_lines}};
    // The font report is given only for text that is not turned.
    if (p->turn == 0) out["font"] = report;
    return out;
  }
  if (p->turn == 0) no["font"] = report;
  return no;
}

json TextTools::edit_paragraph(int i, double x, double y, std::string text, double size, std::optional<int> align,
                               std::string font, bool keep_original) {
  pdf::check_retype(size, text, align);
  std::lock_guard hold(b_.lock());
  pdf::PdfModel& m = _page_ok(i);
  pdf::hold_page(m, i);  // loaded once for the whole edit: reading, erasing, counting, writing
  auto page = pdf::read_text(m, i);
  auto p = pdf::block_at(page, _P(i, x, y));
  if (!p) throw UserError("There's no paragraph there any more.");
  pdf::FontChoice f = _font_for(m, i, font, p->font, p->flags, text);
  // Starts as the chosen font's description; replace_block gets its address and may change it, so
  // the status is built only after that call.
  std::string written = f.desc;
  double used = pdf::replace_block(m, i, *p, text, size, fractions(p->color), f, align, std::nullopt, &page, &written);
  // p was read before the replacement, so it still holds the old wording and box. The note goes 2
  // units to the right of that box, level with y0.
  if (keep_original)
    pdf::add_note(m, i, {p->bbox.x1 + 2, p->bbox.y0}, "Original wording:\n" + p->text, {1, 0.8, 0}, "Comment", false);
  std::string status = "Paragraph replaced using " + written + ".";
  // replace_block answers the size it really used. Asked for 12 and given 10.5, the difference is
  // above 0.01 and the status mentions the shrinking.
  if (std::fabs(used - size) >= 0.01) status += " It was shrunk to " + pdf::num(round2(used)) + " pt to fit.";
  return _done(i, status);
}

}  // namespace vm::editing
