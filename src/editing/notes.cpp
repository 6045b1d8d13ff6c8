/*
 * Reads and changes the notes and colours of text marks, keeps a document's notes box in its
 * memory, and exports all of it as one file. The export runs in two stages: _notes_data gathers
 * annotations, bookmarks and the notes box into one ordered record, then export_notes writes that
 * record as JSON or, through notes_markdown, as Markdown. Annotations are read and changed under
 * the bridge's lock; composing and writing the export happen after it is released. words_under and
 * annot_colour_hex also serve the comments list of the page tools.
 */
#include "editing/notes.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>

#include "base/errors.h"
#include "base/files.h"
#include "frame/brand.h"
#include "frame/docmemory.h"
#include "frame/documents.h"
#include "frame/helpers.h"
#include "frame/paths.h"
#include "pdf/annotations.h"

namespace vm::editing {
namespace {

namespace fs = std::filesystem;
using pdf::guard;
using pdf::guarded;

constexpr const char* kNotMarkNote = "Only highlights, underlines and strike-throughs have notes - use Edit text for this.";
constexpr const char* kNotMarkColour = "Only highlights, underlines and strike-throughs can change colour.";
// The Hidden bit in the flags of a PDF annotation: bit position 2, so the value 2.
constexpr int kHiddenFlag = 2;

struct Named {
  const char* name;
  const char* hex;
};
// Order matters for ties alone: colour_name keeps the first of two equally near entries.
constexpr Named kColours[] = {{"yellow", "#ffd60a"}, {"green", "#86efac"},     {"pink", "#f9a8d4"},
                              {"blue", "#93c5fd"},   {"red", "#e11d48"},       {"dark blue", "#2563eb"},
                              {"black", "#111827"},  {"dark green", "#16a34a"}, {"orange", "#f97316"},
                              {"navy", "#1a237e"}};

// Other types, such as drawings or links, stay out of the export. _notes_data looks the accepted
// types up with annot_names().at, which throws for an unknown key, so a type added here needs a
// name there too.
bool exported(const std::string& type) { return is_markup(type) || type == "Text" || type == "FreeText"; }

bool hidden(pdf_annot* a) { return guarded<int>([&](fz_context* c) { return pdf_annot_flags(c, a); }) & kHiddenFlag; }

std::string colour_text(pdf_annot* a, bool interior) {
  int n = 0;
  float col[4] = {0, 0, 0, 0};
  guard([&](fz_context* c) {
    if (interior) pdf_annot_interior_color(c, a, &n, col);
    else pdf_annot_color(c, a, &n, col);
  });
  // MuPDF sets n to the number of colour components: 0 means no colour and 1 means grey, and both
  // answer "".
  if (n < 3) return "";
  return rgb_hex(std::vector<double>{col[0], col[1], col[2]});
}

// Lowers the whole word first, so "TEXT box" becomes "Text box"; a first character outside a-z
// stays as it is.
std::string capital(std::string word) {
  word = lower(word);
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// The local time now as 2026-11-05T14:30:00 and 5 Nov 2026.
std::pair<std::string, std::string> now_texts() {
  // English month names from a table, because strftime's %b would follow the locale of the
  // process. tm_mon runs from 0 to 11 and indexes it directly.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The _r form fills our own tm, so another thread asking for the time can't overwrite it.
  localtime_r(&t, &tm);
  char iso[32];
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &tm);
  return {iso, std::to_string(tm.tm_mday) + " " + kMonths[tm.tm_mon] + " " + std::to_string(tm.tm_year + 1900)};
}

// Writes through the one writer; false when the folder is missing or can't be written, so the
// caller can fall back to Documents.
bool write_text(const fs::path& file, const std::string& body) {
  // These two failures alone become false; any other exception passes on to the caller and stops
  // the export.
  try {
    write_file(file, body);
    return true;
  } catch (const FileMissing&) {
    return false;
  } catch (const AccessDenied&) {
    return false;
  }
}

// counted(1, "note") gives "1 note"; 0 and 2 give "0 notes" and "2 notes".
std::string counted(size_t n, const std::string& one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); }

}  // namespace

std::string colour_name(const std::string& hex) {
  if (hex.empty()) return "";
  Rgb c = hex_rgb(hex);
  const char* best = "";
  // Larger than any distance between two colours with components from 0 to 1 (at most 3), so the
  // first entry is taken at once.
  double best_d = 1e9;
  for (const Named& n : kColours) {
    Rgb k = hex_rgb(std::string(n.hex));
    double d = 0;
    // Squared distance over red, green and blue. "#ffd91a" is about 0.004 from yellow and about
    // 0.16 from orange, so it is called yellow.
    for (int j = 0; j < 3; ++j) d += (c[j] - k[j]) * (c[j] - k[j]);
    if (d < best_d) {
      best_d = d;
      best = n.name;
    }
  }
  return best;
}

std::string one_line(const std::string& text) {
  std::string out;
  bool gap = false;
  for (char ch : text) {
    // Tab, line feed, vertical tab, form feed and carriage return are the range \t to \r. The
    // bytes of UTF-8 letters fall outside it and are copied unchanged.
    if (ch == ' ' || (ch >= '\t' && ch <= '\r')) {
      gap = true;
      continue;
    }
    // The blank is written when the next visible character arrives, so none is left at the end,
    // and the test on out drops those at the start: "  a \n b " gives "a b".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += ch;
  }
  return out;
}

std::string annot_colour_hex(pdf_annot* a) { return colour_text(a, false); }

std::string words_under(PdfModel& m, int i, pdf_annot* a, const std::vector<pdf::Word>& words) {
  // Quads and rectangles come in MuPDF's turned coordinates: both go through the one derotation.
  fz_matrix to_page = m.fitz_to_page(i);
  std::vector<pdf::Rect> areas;
  // Zero quads, whether the type has none or the mark lists none, leads to the annotation's
  // rectangle below.
  int n = guarded<int>([&](fz_context* c) {
    return pdf_annot_has_quad_points(c, a) ? pdf_annot_quad_point_count(c, a) : 0;
  });
  for (int k = 0; k < n; ++k) {
    // A mark over several lines has several quads. They stay separate areas, since one box around
    // them all would also catch unmarked words beside a short first or last line.
    fz_quad q = guarded<fz_quad>([&](fz_context* c) { return pdf_annot_quad_point(c, a, k); });
    areas.push_back(pdf::from_fz(fz_transform_rect(fz_rect_from_quad(q), to_page)));
  }
  if (areas.empty()) areas.push_back(pdf::annot_rect(m, i, a));
  std::string out;
  for (const pdf::Word& w : words) {
    // The centre decides, so a word merely touched by the mark's edge stays out. With an area from
    // x 100 to 200, a word from 190 to 210 (centre 200) counts and one from 190 to 214 (centre
    // 202) doesn't, as the limit is 201.
    double cx = (w.box.x0 + w.box.x1) / 2, cy = (w.box.y0 + w.box.y1) / 2;
    bool inside = std::any_of(areas.begin(), areas.end(), [&](const pdf::Rect& r) {
      return cx >= r.x0 - 1 && cx <= r.x1 + 1 && cy >= r.y0 - 1 && cy <= r.y1 + 1;
    });
    // One test over all areas per word: a word under two overlapping quads is taken once, and the
    // text keeps the order of the word list.
    if (!inside) continue;
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  return out;
}

std::string notes_markdown(const json& r) {
  std::vector<std::string> lines = {"# Notes: " + r.value("document", std::string()), "",
                                    "Exported from " + r.value("app", std::string()) + " on " +
                                        r.value("exported_label", std::string()) + ".",
                                    ""};
  // These three fields may be missing from the record, but an entry of pages must have "page" and
  // "items": they are read with [] on a const value, which can't add a missing key.
  std::string notes = trim(r.value("notes", std::string()));
  json bookmarks = r.value("bookmarks", json::array());
  json pages = r.value("pages", json::array());
  if (!notes.empty()) lines.insert(lines.end(), {"## My notes", "", notes, ""});
  if (!bookmarks.empty()) {
    std::string list;
    // Bookmarks arrive as page numbers counted from 1, so [3, 7] becomes "3, 7".
    for (const auto& b : bookmarks) list += (list.empty() ? "" : ", ") + b.dump();
    lines.insert(lines.end(), {"## Bookmarked pages", "", list, ""});
  }
  for (const auto& p : pages) {
    lines.push_back("## Page " + p["page"].dump());
    lines.push_back("");
    for (const auto& item : p["items"]) {
      std::string kind = item.value("kind", std::string());
      // Notes and text boxes carry the user's own words and are written plainly; for marks the
      // text comes from the page, so it is quoted and the user's note goes on a line below.
      bool text_kind = kind == "note" || kind == "text box";
      std::string line = "- " + capital(kind);
      // A kind "highlight" with the colour "yellow" starts as "- Highlight (yellow)". A note's
      // colour is left out here but stays in the JSON export.
      if (item.contains("colour") && kind != "note") line += " (" + item["colour"].get<std::string>() + ")";
      // A line break inside the text would end the list item, so it is folded to a single line.
      std::string text = one_line(item.value("text", std::string()));
      line += text_kind ? ": " + text : ": \u201c" + text + "\u201d";
      lines.push_back(line);
      std::string note = one_line(item.value("note", std::string()));
      if (!text_kind && !note.empty()) lines.push_back("  - Note: " + note);
    }
    lines.push_back("");
  }
  if (notes.empty() && bookmarks.empty() && pages.empty()) lines.insert(lines.end(), {"(No notes, highlights or bookmarks yet.)", ""});
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) out += (k ? "\n" : "") + lines[k];
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\r')) out.pop_back();
  // The blank lines that close the sections were stripped above, so the text ends in exactly one
  // line break.
  return out + "\n";
}

void NotesMixin::add_operations(Operations& ops) {
  ops.add("annot_note", this, &NotesMixin::annot_note, {"i", "xref", {"text", nullptr}});
  ops.add("annot_colour", this, &NotesMixin::annot_colour, {"i", "xref", {"colour", nullptr}});
  ops.add("doc_notes", this, &NotesMixin::doc_notes, {{"text", nullptr}});
  ops.add("export_notes", this, &NotesMixin::export_notes, {{"fmt", "md"}, {"path", nullptr}});
}

json NotesMixin::annot_note(int i, int xref, std::optional<std::string> text) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  pdf_annot* a = _annot(i, xref);
  if (!is_markup(pdf::annot_type_name(a))) throw UserError(kNotMarkNote);
  // No text counts as empty text, which removes the note.
  std::string now = trim(text.value_or(""));
  std::string was = trim(pdf::annot_contents(a));
  // Both sides are trimmed, so a difference in outer blanks alone leaves the PDF untouched.
  if (now == was) return _done(std::nullopt, "Nothing changed.");
  pdf::set_annot_text(m, i, xref, now);
  // An empty new note means there was one before, as equal texts have already returned. Otherwise
  // the old text tells "changed" from "added".
  return _done(i, now.empty() ? "Note removed." : !was.empty() ? "Note changed." : "Note added. Point at the highlight to read it.");
}

json NotesMixin::annot_colour(int i, int xref, std::optional<std::string> colour) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  if (!is_markup(pdf::annot_type_name(_annot(i, xref)))) throw UserError(kNotMarkColour);
  // Parsed before the snapshot; the second argument is the fallback colour, a yellow.
  Rgb rgb = hex_rgb(colour, {1, 0.85, 0.1});
  m.snapshot();
  // Looked up again after the snapshot instead of keeping the pointer used for the check above.
  pdf_annot* a = _annot(i, xref);
  float col[3] = {static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2])};
  guard([&](fz_context* c) { pdf_set_annot_color(c, a, 3, col); });
  // PDF viewers draw an annotation from its appearance stream, so a new colour entry alone might
  // not be seen.
  pdf::renew_appearance(m, i, a);
  return _done(i, "Colour changed.");
}

// Null reads the notes box and any other value writes it, so an empty string clears it. Both ways
// answer with the notes as they now stand in the memory.
json NotesMixin::doc_notes(json text) {
  std::optional<std::string> key = b_.tab().doc_key;
  // Without a key there is nowhere to keep notes: "remembers" tells the caller that the text was
  // not stored.
  if (!key) return {{"notes", ""}, {"remembers", false}};
  json mem;
  if (text.is_null()) {
    mem = b_._memory().load(key);
  } else {
    // A value that isn't a string is kept as its JSON text, so the number 12 becomes "12".
    mem = b_._memory().update(key, {{"notes", text.is_string() ? text.get<std::string>() : text.dump()}});
  }
  json notes = mem.value("notes", json(""));
  return {{"notes", notes.is_string() ? notes : json("")}, {"remembers", true}};
}

nlohmann::ordered_json NotesMixin::_notes_data() {
  // ordered_json keeps the order of insertion, which is the order the fields have in the exported
  // JSON.
  nlohmann::ordered_json pages = nlohmann::ordered_json::array();
  fs::path source;
  {
    std::lock_guard hold(b_.lock());
    PdfModel& m = b_._need_doc();
    source = _source();
    for (int i = 0, n = m.page_count(); i < n; ++i) {
      // The annotation pointers collected below belong to this page and are usable while it is
      // held.
      pdf_page* page = pdf::hold_page(m, i);
      std::vector<pdf_annot*> list;
      for (pdf_annot* a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_first_annot(c, page); }); a;
           a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_next_annot(c, a); }))
        list.push_back(a);
      struct Item {
        pdf::Rect at;
        nlohmann::ordered_json rec;
      };
      std::vector<Item> items;
      // Filled at the first mark, so a page without marks skips the text extraction and one with
      // many does it once.
      std::optional<std::vector<pdf::Word>> words;
      for (pdf_annot* a : list) {
        std::string type = pdf::annot_type_name(a);
        if (!exported(type) || hidden(a)) continue;
        nlohmann::ordered_json rec;
        rec["kind"] = annot_names().at(type);
        std::string contents = trim(pdf::annot_contents(a));
        if (is_markup(type)) {
          if (!words) words = m.words(i);
          rec["text"] = words_under(m, i, a, *words);
          rec["note"] = contents;
        } else {
          // A note or text box without text is dropped, while a mark without a note is kept for
          // the words it covers.
          if (contents.empty()) continue;
          rec["text"] = contents;
        }
        if (type != "FreeText") {
          std::string hex = colour_text(a, false);
          // An annotation without a usable stroke colour is named by its interior colour; with
          // neither, the field is left out.
          if (hex.empty()) hex = colour_text(a, true);
          if (!hex.empty()) rec["colour"] = colour_name(hex);
        }
        items.push_back({pdf::annot_rect(m, i, a), rec});
      }
      // Top to bottom, and left to right where the tops are equal; items at the same corner keep
      // the order of the page's list.
      std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
        return x.at.y0 != y.at.y0 ? x.at.y0 < y.at.y0 : x.at.x0 < y.at.x0;
      });
      if (items.empty()) continue;
      nlohmann::ordered_json recs = nlohmann::ordered_json::array();
      for (auto& it : items) recs.push_back(std::move(it.rec));
      pages.push_back({{"page", i + 1}, {"items", recs}});
      m._held_page.reset();
    }
    // Also releases a last page that had nothing to export, since the loop moves on from such
    // pages before its own reset.
    m._held_page.reset();
  }
  json mem = b_._memory().load(b_.tab().doc_key);
  // The memory counts pages from 0 and the record from 1, so a stored 4 becomes 5. Entries that
  // aren't whole numbers are skipped.
  json bookmarks = json::array();
  if (mem.contains("bookmarks") && mem["bookmarks"].is_array())
    for (const auto& p : mem["bookmarks"])
      if (p.is_number_integer()) bookmarks.push_back(p.get<long long>() + 1);
  json notes = mem.value("notes", json(""));
  auto [iso, label] = now_texts();
  nlohmann::ordered_json r;
  r["app"] = brand().name;
  r["document"] = source.filename().string();
  r["exported"] = iso;
  r["exported_label"] = label;
  r["notes"] = notes.is_string() ? notes.get<std::string>() : "";
  r["bookmarks"] = bookmarks;
  r["pages"] = pages;
  return r;
}

json NotesMixin::export_notes(std::optional<std::string> fmt, std::optional<std::string> path) {
  // Any other format, or none, gives Markdown.
  bool as_json = fmt && *fmt == "json";
  fs::path source;
  {
    std::lock_guard hold(b_.lock());
    b_._need_doc();
    source = _source();
  }
  nlohmann::ordered_json record = _notes_data();
  std::string body;
  if (as_json) {
    nlohmann::ordered_json out = record;
    // The readable date serves the Markdown sentence; the JSON keeps the ISO time in "exported".
    out.erase("exported_label");
    // Text from a PDF may hold bytes that aren't valid UTF-8. The replace handler writes a
    // substitute character for them, where the default one would throw.
    body = out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  } else {
    body = notes_markdown(json::parse(record.dump()));
  }
  std::string ext = as_json ? "json" : "md";
  fs::path file;
  std::string name = plain_stem(source) + " - notes." + ext;
  if (path && !path->empty()) {
    // A chosen path is written where asked or refused with its sentence, as every writer does:
    // never quietly put somewhere else.
    file = chosen_path(*path, source.parent_path());
    // Compared in small letters, so "Notes.MD" is accepted as it stands.
    if (lower(file.extension().string()) != "." + ext) {
      file.replace_extension("." + ext);
      // The name asked about was another file: this one must not replace anything.
      file = unique(file);
    }
    write_file(file, body);
  } else {
    file = unique(source.parent_path() / name);
    if (!write_text(file, body)) {
      // The document's own folder refuses (or is gone): the default name goes to Documents.
      file = unique(home_dir() / "Documents" / name);
      std::error_code ec;
      // An error here is ignored because the write that follows fails on the same cause and
      // reports it.
      fs::create_directories(file.parent_path(), ec);
      if (!write_text(file, body)) throw AccessDenied(file.string());
    }
  }
  size_t marks = 0, notes = 0;
  for (const auto& p : record["pages"])
    for (const auto& item : p["items"]) {
      // The status counts marks of every sort as highlights, and notes and text boxes together as
      // notes: "Exported 2 highlights and 1 note as ...".
      std::string k = item.value("kind", std::string());
      (k == "note" || k == "text box" ? notes : marks)++;
    }
  std::string what;
  if (marks) what = counted(marks, "highlight");
  if (notes) what += (what.empty() ? "" : " and ") + counted(notes, "note");
  // Reached when the export holds no annotations, for instance just the notes box or bookmarks.
  if (what.empty()) what = "your notes";
  return {{"saved", file.string()}, {"count", marks + notes}, {"status", "Exported " + what + " as " + file.filename().string() + "."}};
}

}  // namespace vm::editing
