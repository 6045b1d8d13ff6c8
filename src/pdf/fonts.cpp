#include "pdf/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "pdf/font_program.h"

namespace vm::pdf {
namespace fs = std::filesystem;

const std::vector<std::string> SERIF_NAMES = {"times",   "serif",     "georgia",    "garamond", "cambria",
                                              "bookman", "bookantiqua", "minion",   "palatino", "caslon",
                                              "baskerville", "didot", "bodoni",     "schoolbook", "goudy"};

namespace {

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool blank_rune(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xa0 || c == 0x3000; }

}  // namespace

// ---- names ----

std::string font_family(const std::string& name) {
  std::string s = name;
  size_t plus = s.find('+');
  if (plus == 6) s = s.substr(plus + 1);
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string font_key(const std::string& name) {
  std::string out;
  for (unsigned char ch : font_family(name))
    if (std::isalnum(ch)) out += static_cast<char>(std::tolower(ch));
  return out;
}

bool same_font(const std::string& a, const std::string& b) {
  std::string ka = font_key(a), kb = font_key(b);
  if (ka == kb) return true;
  auto strip = [](std::string k) {
    if (ends_with(k, "regular")) k.resize(k.size() - 7);
    return k;
  };
  return strip(ka) == strip(kb);
}

bool serif_name(const std::string& name) {
  std::string s;
  for (char ch : lower(name))
    if (ch != ' ' && ch != '-') s += ch;
  if (contains(s, "sans")) return false;
  return std::any_of(SERIF_NAMES.begin(), SERIF_NAMES.end(), [&](const std::string& n) { return contains(s, n.c_str()); });
}

// ---- the index ----

const std::string* FontIndex::find(const std::string& key) const {
  auto it = at_.find(key);
  return it == at_.end() ? nullptr : &entries_[it->second].second;
}

void FontIndex::set(const std::string& key, const std::string& path) {
  if (key.empty()) return;
  auto it = at_.find(key);
  if (it != at_.end()) {
    entries_[it->second].second = path;
    return;
  }
  at_[key] = entries_.size();
  entries_.emplace_back(key, path);
}

void FontIndex::add_new(const std::string& key, const std::string& path) {
  if (!key.empty() && !at_.count(key)) set(key, path);
}

std::vector<fs::path> font_files(const std::vector<fs::path>& folders) {
  std::vector<fs::path> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code fe;
      if (!it->is_regular_file(fe)) continue;
      std::string ext = lower(it->path().extension().string());
      if (ext == ".ttf" || ext == ".otf") out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The names fontconfig's cache gives each file (its first face): full name, PostScript name.
std::map<std::string, std::vector<std::string>> fontconfig_names() {
  std::map<std::string, std::vector<std::string>> names;
  if (!FcInit()) return names;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* wanted = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FULLNAME, FC_POSTSCRIPT_NAME, nullptr);
  FcFontSet* set = pattern && wanted ? FcFontList(nullptr, pattern, wanted) : nullptr;
  for (int k = 0; set && k < set->nfont; ++k) {
    FcPattern* p = set->fonts[k];
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    if (FcPatternGetInteger(p, FC_INDEX, 0, &index) == FcResultMatch && index != 0) continue;
    auto& list = names[reinterpret_cast<const char*>(file)];
    FcChar8* s = nullptr;
    if (FcPatternGetString(p, FC_FULLNAME, 0, &s) == FcResultMatch && s) list.emplace_back(reinterpret_cast<const char*>(s));
    if (FcPatternGetString(p, FC_POSTSCRIPT_NAME, 0, &s) == FcResultMatch && s)
      list.emplace_back(reinterpret_cast<const char*>(s));
  }
  if (set) FcFontSetDestroy(set);
  if (wanted) FcObjectSetDestroy(wanted);
  if (pattern) FcPatternDestroy(pattern);
  return names;
}

// The font's own name as MuPDF loads it; empty when it does not load.
std::string loaded_name(const fs::path& file) {
  std::string name;
  try {
    Font font(guarded<fz_font*>([&](fz_context* c) { return fz_new_font_from_file(c, nullptr, file.c_str(), 0, 0); }));
    name = guarded<const char*>([&](fz_context* c) { return fz_font_name(c, font.get()); });
  } catch (const MupdfError&) {
    return "";
  }
  return name;
}

}  // namespace

FontIndex index_fonts(const std::vector<fs::path>& files) {
  FontIndex index;
  auto listed = fontconfig_names();
  for (const auto& file : files) {
    std::vector<std::string> names;
    auto found = listed.find(file.string());
    if (found != listed.end() && !found->second.empty()) {
      names = found->second;
    } else {
      std::string name = loaded_name(file);
      if (name.empty()) continue;
      names.push_back(name);
    }
    for (const auto& n : names) index.set(font_key(n), file.string());
    index.add_new(font_key(file.stem().string()), file.string());
  }
  return index;
}

std::string index_json(const FontIndex& index, size_t files) {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [key, path] : index.entries()) map[key] = path;
  nlohmann::ordered_json out = {{"n", files}, {"map", map}};
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<FontIndex> index_from_json(const std::string& text, size_t files) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("n") || !j["n"].is_number_integer() || !j.contains("map") || !j["map"].is_object())
    return std::nullopt;
  if (j["n"].get<long long>() != static_cast<long long>(files)) return std::nullopt;
  FontIndex index;
  for (auto& [key, path] : j["map"].items())
    if (path.is_string()) index.set(key, path.get<std::string>());
  return index;
}

std::optional<std::string> system_font_path(const FontIndex& index, const std::string& font, int flags) {
  std::string key = font_key(font);
  if (key.empty()) return std::nullopt;
  if (const std::string* p = index.find(key)) return *p;
  std::string family = key;
  for (const char* end : {"psmt", "mt", "regular", "roman"})
    if (ends_with(family, end)) family.resize(family.size() - std::string(end).size());
  bool bold = (flags & kBold) || contains(key, "bold");
  bool italic = (flags & kItalic) || contains(key, "italic");
  std::vector<const char*> ends;
  if (bold && italic) ends = {"bolditalic", "boldoblique", "bi", "z"};
  else if (bold) ends = {"bold", "bd", "b"};
  else if (italic) ends = {"italic", "oblique", "i"};
  else ends = {"", "regular", "mt"};
  for (const char* e : ends)
    if (const std::string* p = index.find(family + e)) return *p;
  if (family.empty()) return std::nullopt;
  for (const auto& [k, path] : index.entries()) {
    if (k.rfind(family, 0) != 0) continue;
    bool b = contains(k, "bold"), it = contains(k, "italic") || contains(k, "oblique");
    if (b == bold && it == italic) return path;
  }
  return std::nullopt;
}

std::optional<std::string> covering_font_path(const std::string& text, bool serif, bool mono, bool bold, bool italic) {
  if (!FcInit()) return std::nullopt;
  FcCharSet* letters = FcCharSetCreate();
  std::vector<int> needed;
  for (int r : utf32(text))
    if (!blank_rune(r)) {
      FcCharSetAddChar(letters, static_cast<FcChar32>(r));
      needed.push_back(r);
    }
  FcPattern* pattern = FcPatternCreate();
  const char* family = mono ? "monospace" : serif ? "serif" : "sans-serif";
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddCharSet(pattern, FC_CHARSET, letters);
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcFontSet* sorted = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
  std::optional<std::string> out;
  for (int k = 0; sorted && k < sorted->nfont && !out; ++k) {
    FcPattern* p = sorted->fonts[k];
    FcChar8* file = nullptr;
    FcCharSet* has = nullptr;
    if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    if (FcPatternGetCharSet(p, FC_CHARSET, 0, &has) != FcResultMatch || !has) continue;
    std::string path = reinterpret_cast<const char*>(file);
    std::string ext = lower(fs::path(path).extension().string());
    if (ext != ".ttf" && ext != ".otf") continue;
    bool all = std::all_of(needed.begin(), needed.end(), [&](int r) { return FcCharSetHasChar(has, static_cast<FcChar32>(r)); });
    if (all) out = path;
  }
  if (sorted) FcFontSetDestroy(sorted);
  FcPatternDestroy(pattern);
  FcCharSetDestroy(letters);
  return out;
}

// ---- font objects ----

Font font_object(const std::string& code, const std::optional<std::string>& bytes) {
  if (bytes) {
    Buffer buf(guarded<fz_buffer*>([&](fz_context* c) {
      return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    }));
    return Font(guarded<fz_font*>([&](fz_context* c) { return fz_new_font_from_buffer(c, nullptr, buf.get(), 0, 0); }));
  }
  static const std::map<std::string, const char*> base14 = {
      {"helv", "Helvetica"},         {"hebo", "Helvetica-Bold"},     {"heit", "Helvetica-Oblique"},
      {"hebi", "Helvetica-BoldOblique"}, {"tiro", "Times-Roman"},    {"tibo", "Times-Bold"},
      {"tiit", "Times-Italic"},      {"tibi", "Times-BoldItalic"},   {"cour", "Courier"},
      {"cobo", "Courier-Bold"},      {"coit", "Courier-Oblique"},    {"cobi", "Courier-BoldOblique"}};
  auto it = base14.find(code);
  const char* name = it == base14.end() ? "Helvetica" : it->second;
  // Made once: a built-in is the same font every time.
  static std::mutex lock;
  static std::map<std::string, Font> made;
  std::lock_guard hold(lock);
  auto& font = made[name];
  if (!font) font = Font(guarded<fz_font*>([&](fz_context* c) { return fz_new_base14_font(c, name); }));
  fz_font* f = font.get();
  return Font(guarded<fz_font*>([&](fz_context* c) { return fz_keep_font(c, f); }));
}

Font font_object(const FontChoice& choice) {
  if (choice.shape && choice.shape->get()) {
    fz_font* f = choice.shape->get();
    return Font(guarded<fz_font*>([&](fz_context* c) { return fz_keep_font(c, f); }));
  }
  return font_object(choice.name, choice.bytes);
}

std::vector<int> missing_letters(fz_font* font, const std::string& text) {
  std::set<int> missing;
  for (int r : utf32(text)) {
    if (blank_rune(r) || missing.count(r)) continue;
    int gid = guarded<int>([&](fz_context* c) { return fz_encode_character(c, font, r); });
    if (gid <= 0) missing.insert(r);
  }
  return {missing.begin(), missing.end()};
}

bool has_letters(fz_font* font, const std::string& text) { return missing_letters(font, text).empty(); }

// ---- the choice ----

namespace {

struct Style {
  bool serif, mono, bold, italic;
};

Style style_of(const std::string& font, int flags) {
  std::string family = lower(font_family(font));
  Style st{(flags & kSerif) != 0, (flags & kMono) != 0, (flags & kBold) != 0, (flags & kItalic) != 0};
  if (!st.serif && !st.mono && serif_name(family)) st.serif = true;
  if (contains(family, "courier") || contains(family, "mono") || contains(family, "consol")) st.mono = true;
  std::string name = lower(font);
  if (contains(name, "bold") || contains(name, "black")) st.bold = true;
  if (contains(name, "italic") || contains(name, "oblique")) st.italic = true;
  return st;
}

// An installed file read and loaded once per run: the fit check asks at every keystroke.
FontChoice installed_choice(const std::string& path) {
  static std::mutex lock;
  static std::map<std::string, std::pair<std::string, std::shared_ptr<Font>>> loaded;
  std::lock_guard hold(lock);
  auto it = loaded.find(path);
  if (it == loaded.end()) {
    Buffer buf(guarded<fz_buffer*>([&](fz_context* c) { return fz_read_file(c, path.c_str()); }));
    std::string bytes = to_string(buf.get());
    auto font = std::make_shared<Font>(font_object("", bytes));
    it = loaded.emplace(path, std::make_pair(std::move(bytes), std::move(font))).first;
  }
  size_t h = std::hash<std::string>{}(path) % 100000000u;
  return {"VRSYS" + std::to_string(h), it->second.first, fs::path(path).stem().string() + " (installed on this PC)",
          it->second.second};
}

int encode_simple(int encoding, int rune) {
  switch (encoding) {
    case PDF_SIMPLE_ENCODING_GREEK: return fz_iso8859_7_from_unicode(rune);
    case PDF_SIMPLE_ENCODING_CYRILLIC: return fz_koi8u_from_unicode(rune);
    default: return fz_windows_1252_from_unicode(rune);
  }
}

}  // namespace

int simple_code(int encoding, int rune) { return encode_simple(encoding, blank_rune(rune) ? ' ' : rune); }

std::optional<int> simple_encoding(const std::string& text) {
  for (int enc : {PDF_SIMPLE_ENCODING_LATIN, PDF_SIMPLE_ENCODING_GREEK, PDF_SIMPLE_ENCODING_CYRILLIC}) {
    bool all = true;
    for (int r : utf32(text))
      if (r != '\n' && simple_code(enc, r) < 0) all = false;
    if (all) return enc;
  }
  return std::nullopt;
}

std::string builtin_code(const std::string& font, int flags) {
  Style st = style_of(font, flags);
  static const char* codes[3][4] = {{"cour", "cobo", "coit", "cobi"}, {"tiro", "tibo", "tiit", "tibi"},
                                    {"helv", "hebo", "heit", "hebi"}};
  int cls = st.mono ? 0 : st.serif ? 1 : 2;
  int style = st.bold && st.italic ? 3 : st.italic ? 2 : st.bold ? 1 : 0;
  return codes[cls][style];
}

std::string builtin_name(const std::string& code) {
  static const std::map<std::string, std::string> names = {
      {"helv", "Helvetica"},         {"hebo", "Helvetica Bold"}, {"heit", "Helvetica Italic"},
      {"hebi", "Helvetica Bold Italic"}, {"tiro", "Times"},      {"tibo", "Times Bold"},
      {"tiit", "Times Italic"},      {"tibi", "Times Bold Italic"}, {"cour", "Courier"},
      {"cobo", "Courier Bold"},      {"coit", "Courier Italic"}, {"cobi", "Courier Bold Italic"}};
  auto it = names.find(code);
  return it == names.end() ? "" : it->second;
}

int true_flags(PdfModel& m, int i, const std::string& font, int flags) {
  try {
    std::string family = font_family(font);
    for (const PageFont& f : page_fonts(m, i)) {
      if (!same_font(f.base, family)) continue;
      pdf_obj* desc = font_descriptor(f.dict);
      if (!desc) return flags;
      pdf_obj* value = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, desc, PDF_NAME(Flags)); });
      if (!guarded<int>([&](fz_context* c) { return pdf_is_int(c, value); })) return flags;
      int bits = guarded<int>([&](fz_context* c) { return pdf_to_int(c, value); });
      return (flags & ~kSerif) | ((bits & 2) ? kSerif : 0);
    }
  } catch (const MupdfError&) {
  }
  return flags;
}

FontChoice resolve_font(PdfModel& m, int i, const std::string& font, int flags0, const std::string& text,
                        const FontIndex& index) {
  std::string family = font_family(font);
  int flags = true_flags(m, i, font, flags0);

  std::vector<PageFont> fonts;
  try {
    fonts = page_fonts(m, i);
  } catch (const MupdfError&) {
  }
  for (size_t k = 0; k < fonts.size(); ++k) {
    const PageFont& f = fonts[k];
    if (!same_font(f.base, family)) continue;
    // MuPDF's own loading of the page's font first, kept in its store between calls, so the
    // program is read (and inflated) only when it is wanted: the font writes the text, or an
    // unreadable program must give way to a later font of the name.
    std::shared_ptr<Font> loaded;
    bool letters = false;
    try {
      pdf_document* doc = m.doc();
      pdf_obj* dict = f.dict;
      loaded = std::make_shared<Font>(guarded<fz_font*>([&](fz_context* c) {
        pdf_font_desc* desc = pdf_load_font(c, doc, nullptr, dict);
        fz_font* kept = fz_keep_font(c, desc->font);
        pdf_drop_font(c, desc);
        return kept;
      }));
      letters = has_letters(loaded->get(), text);
    } catch (const MupdfError&) {
    }
    bool later = std::any_of(fonts.begin() + static_cast<long>(k) + 1, fonts.end(),
                             [&](const PageFont& g) { return same_font(g.base, family); });
    if (!letters && !later) break;
    std::optional<FontProgram> program;
    try {
      program = font_program(f.dict);
    } catch (const MupdfError&) {
      continue;  // this copy cannot be read; another font of the name may serve
    }
    if (!program) break;
    if (letters) return {"VR" + std::to_string(f.xref), program->bytes, "original font (" + family + ", embedded)", loaded};
    break;
  }

  if (auto path = system_font_path(index, font, flags)) {
    try {
      FontChoice installed = installed_choice(*path);
      if (has_letters(installed.shape->get(), text)) return installed;
    } catch (const MupdfError&) {
    }
  }

  std::string code = builtin_code(font, flags);
  return able_to_write({code, std::nullopt, "built-in " + code + " (original '" + family + "' not available)"}, text);
}

FontChoice able_to_write(FontChoice choice, const std::string& text) {
  if (choice.bytes || simple_encoding(text) == PDF_SIMPLE_ENCODING_LATIN) return choice;
  // A built-in goes in unembedded: a reader's own Helvetica or Times may lack Greek and
  // Cyrillic, and letters beyond the encoding would vanish. An embedded font writes them.
  const std::string& code = choice.name;
  bool bold = code == "hebo" || code == "hebi" || code == "tibo" || code == "tibi" || code == "cobo" || code == "cobi";
  bool italic = ends_with(code, "it") || ends_with(code, "bi");
  if (auto path = covering_font_path(text, code[0] == 't', code[0] == 'c', bold, italic)) {
    try {
      return installed_choice(*path);
    } catch (const MupdfError&) {
    }
  }
  throw UserError("This text has letters that no font on this PC can write.");
}

}  // namespace vm::pdf
