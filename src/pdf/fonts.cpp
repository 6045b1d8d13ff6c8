#include "pdf/fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "pdf/font_program.h"
#include "pdf/font_subset.h"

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

bool collection_ext(const std::string& ext) { return ext == ".ttc" || ext == ".otc"; }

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
  if (std::any_of(SERIF_NAMES.begin(), SERIF_NAMES.end(), [&](const std::string& n) { return contains(s, n.c_str()); }))
    return true;
  // TeX's roman faces: Computer Modern ("CMR10", "CMBX12", "CMTI10") and Latin Modern.
  std::string key = font_key(name);
  if (key.rfind("lmroman", 0) == 0) return true;
  size_t digits = key.find_first_of("0123456789");
  std::string stem = digits == std::string::npos ? key : key.substr(0, digits);
  for (const char* cm : {"cmr", "cmbx", "cmti", "cmbxti", "cmsl", "cmbxsl", "cmcsc"})
    if (stem == cm && digits != std::string::npos) return true;
  return false;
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

std::string face_entry(const std::string& path, int face) {
  return face > 0 ? path + ":" + std::to_string(face) : path;
}

FontFace face_of_entry(const std::string& entry) {
  size_t colon = entry.rfind(':');
  if (colon != std::string::npos && colon + 1 < entry.size() && colon + 6 >= entry.size() &&
      entry.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
      collection_ext(lower(fs::path(entry.substr(0, colon)).extension().string())))
    return {entry.substr(0, colon), std::stoi(entry.substr(colon + 1))};
  return {entry, 0};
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
      if (ext == ".ttf" || ext == ".otf" || collection_ext(ext)) out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The names fontconfig's cache gives each face (by its index entry): full name, PostScript name.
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
    if (FcPatternGetInteger(p, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    // The upper bits number the named instances of a variable font: the face itself serves.
    if (index >> 16) continue;
    auto& list = names[face_entry(reinterpret_cast<const char*>(file), index)];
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

// The face's own name as MuPDF loads it; empty when it does not load.
std::string loaded_name(const fs::path& file, int face) {
  std::string name;
  try {
    Font font(guarded<fz_font*>([&](fz_context* c) { return fz_new_font_from_file(c, nullptr, file.c_str(), face, 0); }));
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
    // Every face of a collection (CJK fonts come as one file of several): fontconfig lists
    // them, else the file says how many it holds.
    int faces = 1;
    if (collection_ext(lower(file.extension().string()))) {
      faces = 0;
      while (listed.count(face_entry(file.string(), faces))) ++faces;
      if (!faces) {
        try {
          Buffer buf(guarded<fz_buffer*>([&](fz_context* c) { return fz_read_file(c, file.c_str()); }));
          faces = static_cast<int>(face_count(to_string(buf.get())));
        } catch (const MupdfError&) {
        }
      }
    }
    bool any = false;
    for (int face = 0; face < faces; ++face) {
      std::string entry = face_entry(file.string(), face);
      std::vector<std::string> names;
      auto found = listed.find(entry);
      if (found != listed.end() && !found->second.empty()) {
        names = found->second;
      } else {
        std::string name = loaded_name(file, face);
        if (name.empty()) continue;
        names.push_back(name);
      }
      for (const auto& n : names) index.set(font_key(n), entry);
      any = true;
    }
    if (any) index.add_new(font_key(file.stem().string()), file.string());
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
    int face = 0;
    if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    if (FcPatternGetCharSet(p, FC_CHARSET, 0, &has) != FcResultMatch || !has) continue;
    if (FcPatternGetInteger(p, FC_INDEX, 0, &face) != FcResultMatch) face = 0;
    std::string path = reinterpret_cast<const char*>(file);
    std::string ext = lower(fs::path(path).extension().string());
    if (ext != ".ttf" && ext != ".otf" && !collection_ext(ext)) continue;
    if (face >> 16) continue;  // a named instance of a variable font: its face is listed too
    bool all = std::all_of(needed.begin(), needed.end(), [&](int r) { return FcCharSetHasChar(has, static_cast<FcChar32>(r)); });
    if (all) out = face_entry(path, face);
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
  // Made once: a built-in is the same font every time.
  static std::mutex lock;
  static std::map<std::string, Font> made;
  const std::string& program = builtin_program(code);
  std::lock_guard hold(lock);
  auto& font = made[code];
  if (!font) {
    const unsigned char* data = reinterpret_cast<const unsigned char*>(program.data());
    size_t len = program.size();
    font = Font(guarded<fz_font*>([&](fz_context* c) {
      fz_buffer* buf = fz_new_buffer_from_shared_data(c, data, len);
      fz_font* f = nullptr;
      fz_try(c) f = fz_new_font_from_buffer(c, nullptr, buf, 0, 0);
      fz_always(c) fz_drop_buffer(c, buf);
      fz_catch(c) fz_rethrow(c);
      return f;
    }));
  }
  fz_font* f = font.get();
  return Font(guarded<fz_font*>([&](fz_context* c) { return fz_keep_font(c, f); }));
}

namespace {

const char* base14_name(const std::string& code) {
  static const std::map<std::string, const char*> base14 = {
      {"helv", "Helvetica"},         {"hebo", "Helvetica-Bold"},     {"heit", "Helvetica-Oblique"},
      {"hebi", "Helvetica-BoldOblique"}, {"tiro", "Times-Roman"},    {"tibo", "Times-Bold"},
      {"tiit", "Times-Italic"},      {"tibi", "Times-BoldItalic"},   {"cour", "Courier"},
      {"cobo", "Courier-Bold"},      {"coit", "Courier-Oblique"},    {"cobi", "Courier-BoldOblique"}};
  auto it = base14.find(code);
  return it == base14.end() ? "Helvetica" : it->second;
}

// The installed OpenType file of a PostScript name, as fontconfig lists it.
std::optional<std::string> file_of_postscript_name(const std::string& ps) {
  if (ps.empty() || !FcInit()) return std::nullopt;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(ps.c_str()));
  FcObjectSet* wanted = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, wanted);
  std::optional<std::string> out;
  for (int k = 0; set && k < set->nfont && !out; ++k) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(set->fonts[k], FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    std::string path = reinterpret_cast<const char*>(file);
    std::string ext = lower(fs::path(path).extension().string());
    if (ext == ".otf" || ext == ".ttf") out = path;
  }
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(wanted);
  FcPatternDestroy(pattern);
  return out;
}

// The URW face of a built-in's design.
std::optional<std::string> urw_file(const std::string& code) {
  static const std::map<std::string, const char*> urw = {
      {"helv", "NimbusSans-Regular"},  {"hebo", "NimbusSans-Bold"},     {"heit", "NimbusSans-Italic"},
      {"hebi", "NimbusSans-BoldItalic"}, {"tiro", "NimbusRoman-Regular"}, {"tibo", "NimbusRoman-Bold"},
      {"tiit", "NimbusRoman-Italic"},  {"tibi", "NimbusRoman-BoldItalic"}, {"cour", "NimbusMonoPS-Regular"},
      {"cobo", "NimbusMonoPS-Bold"},   {"coit", "NimbusMonoPS-Italic"}, {"cobi", "NimbusMonoPS-BoldItalic"}};
  auto it = urw.find(code);
  return it == urw.end() ? std::nullopt : file_of_postscript_name(it->second);
}

// TeX's Computer Modern faces and the Latin Modern ones drawn from them: (name before the
// size, Latin Modern family, style, whether the family has the size).
struct TexFace {
  const char* cm;
  const char* lm;
  const char* style;
  std::vector<int> sizes;
};
const std::vector<TexFace>& tex_faces() {
  static const std::vector<TexFace> faces = {
      {"cmr", "LMRoman", "Regular", {5, 6, 7, 8, 9, 10, 12, 17}}, {"cmbx", "LMRoman", "Bold", {5, 6, 7, 8, 9, 10, 12}},
      {"cmti", "LMRoman", "Italic", {7, 8, 9, 10, 12}},           {"cmbxti", "LMRoman", "BoldItalic", {10}},
      {"cmsl", "LMRomanSlant", "Regular", {8, 9, 10, 12, 17}},    {"cmbxsl", "LMRomanSlant", "Bold", {10}},
      {"cmcsc", "LMRomanCaps", "Regular", {10}},                  {"cmtt", "LMMono", "Regular", {8, 9, 10, 12}},
      {"cmitt", "LMMono", "Italic", {10}},                        {"cmsltt", "LMMonoSlant", "Regular", {10}},
      {"cmss", "LMSans", "Regular", {8, 9, 10, 12, 17}},          {"cmssbx", "LMSans", "Bold", {10}},
      {"cmssi", "LMSans", "Oblique", {8, 9, 10, 12, 17}}};
  return faces;
}

// The Latin Modern PostScript name for a TeX font's name ("CMR10" -> "LMRoman10-Regular"); a
// Latin Modern name as it is; empty for anything else.
std::string latin_modern_name(const std::string& font) {
  std::string family = font_family(font);
  std::string key = font_key(family);
  if (key.rfind("lm", 0) == 0) return family;
  size_t digits = key.find_first_of("0123456789");
  if (digits == std::string::npos || digits == 0) return "";
  std::string stem = key.substr(0, digits), size = key.substr(digits);
  if (size.find_first_not_of("0123456789") != std::string::npos || size.size() > 2) return "";
  for (const TexFace& f : tex_faces()) {
    if (stem != f.cm) continue;
    int want = std::stoi(size);
    int use = std::find(f.sizes.begin(), f.sizes.end(), want) != f.sizes.end() ? want : 10;
    return std::string(f.lm) + std::to_string(use) + "-" + f.style;
  }
  return "";
}

}  // namespace

const std::string& builtin_program(const std::string& code0) {
  static std::mutex lock;
  static std::map<std::string, std::string> read;
  std::string code = builtin_name(code0).empty() ? "helv" : code0;
  std::lock_guard hold(lock);
  auto it = read.find(code);
  if (it != read.end()) return it->second;
  std::string bytes;
  if (auto path = urw_file(code)) {
    try {
      Buffer buf(guarded<fz_buffer*>([&](fz_context* c) { return fz_read_file(c, path->c_str()); }));
      bytes = to_string(buf.get());
    } catch (const MupdfError&) {
    }
  }
  if (bytes.empty()) {
    const char* name = base14_name(code);
    int len = 0;
    const unsigned char* data = guarded<const unsigned char*>([&](fz_context* c) { return fz_lookup_base14_font(c, name, &len); });
    if (data && len > 0) bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  }
  return read.emplace(code, std::move(bytes)).first->second;
}

bool writable_program(const std::string& bytes) {
  return bytes.size() > 4 && (bytes.compare(0, 4, std::string("\0\1\0\0", 4)) == 0 || bytes.compare(0, 4, "OTTO") == 0 ||
                              bytes.compare(0, 4, "true") == 0 ||
                              (static_cast<unsigned char>(bytes[0]) == 1 && bytes[1] == 0));
}

Font font_object(const FontChoice& choice) {
  if (choice.shape && choice.shape->get()) {
    fz_font* f = choice.shape->get();
    return Font(guarded<fz_font*>([&](fz_context* c) { return fz_keep_font(c, f); }));
  }
  return font_object(choice.name, choice.bytes);
}

namespace {

// Letters drawn by no outline of their own: a font may map them to an empty glyph.
bool invisible_rune(int r) { return r == 0xad || (r >= 0x200b && r <= 0x200f) || r == 0x2060 || r == 0xfeff; }

// Whether the font's program holds the glyph the letter maps to: a subset keeps the cmap
// entries and glyph ids of letters it dropped, with empty outlines and no advance, and a
// blank must move the pen (TeX's subsets hold no space). The program's own outlines and
// metrics are read, not the PDF's widths, which give any missing glyph the default width.
bool program_holds(fz_font* font, int rune) {
  return guarded<int>([&](fz_context* c) {
    int gid = fz_encode_character(c, font, rune);
    if (gid <= 0) return 0;
    auto* face = static_cast<FT_Face>(fz_font_ft_face(c, font));
    if (!face) return 1;  // a Type 3 font: its codes are all there is to know
    if (gid >= face->num_glyphs) return 0;
    bool blank = rune == ' ' || rune == 0x3000;
    int held = 0;
    fz_lock(c, FZ_LOCK_FREETYPE);
    if (FT_Load_Glyph(face, static_cast<FT_UInt>(gid), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) == 0) {
      FT_GlyphSlot g = face->glyph;
      if (blank) held = g->metrics.horiAdvance > 0;
      else if (invisible_rune(rune)) held = 1;
      else if (g->format == FT_GLYPH_FORMAT_OUTLINE) held = g->outline.n_contours > 0;
      else held = 1;
    } else if (FT_Load_Glyph(face, static_cast<FT_UInt>(gid), FT_LOAD_DEFAULT) == 0) {
      // A face of pictures (no outlines to read unscaled): what it loads is what it has.
      held = face->glyph->format != FT_GLYPH_FORMAT_BITMAP || face->glyph->bitmap.width > 0;
    }
    fz_unlock(c, FZ_LOCK_FREETYPE);
    return held;
  }) != 0;
}

// The same answer, read from a font's program once a letter: the fit check asks at every
// keystroke, and each answer loads the glyph's outline. The last fonts asked about are kept, each
// by a reference of its own, so that an address stands for no other font while it is here.
bool glyph_held(fz_font* font, int rune) {
  constexpr size_t kFonts = 16;
  static std::mutex lock;
  static std::list<std::pair<Font, std::unordered_map<int, bool>>> recent;  // latest first
  auto find = [&] {
    return std::find_if(recent.begin(), recent.end(), [&](const auto& e) { return e.first.get() == font; });
  };
  {
    std::lock_guard hold(lock);
    auto it = find();
    if (it != recent.end()) {
      auto known = it->second.find(rune);
      if (known != it->second.end()) return known->second;
    }
  }
  bool held = program_holds(font, rune);
  Font kept(guarded<fz_font*>([&](fz_context* c) { return fz_keep_font(c, font); }));
  std::lock_guard hold(lock);
  auto it = find();
  if (it == recent.end()) {
    recent.emplace_front(std::move(kept), std::unordered_map<int, bool>{});
    if (recent.size() > kFonts) recent.pop_back();
    it = recent.begin();
  } else if (it != recent.begin()) {
    recent.splice(recent.begin(), recent, it);
  }
  it->second[rune] = held;
  return held;
}

// The writer sets every blank of a line as the font's space.
bool written_blank(int r) { return r == ' ' || r == '\t' || r == 0xa0; }

}  // namespace

std::vector<int> missing_letters(fz_font* font, const std::string& text) {
  std::set<int> missing, seen;
  for (int r : utf32(text)) {
    if (blank_rune(r) || !seen.insert(r).second) continue;
    if (!glyph_held(font, r)) missing.insert(r);
  }
  return {missing.begin(), missing.end()};
}

bool has_letters(fz_font* font, const std::string& text) {
  if (!missing_letters(font, text).empty()) return false;
  auto runes = utf32(text);
  bool blanks = std::any_of(runes.begin(), runes.end(), written_blank);
  bool wide = std::find(runes.begin(), runes.end(), 0x3000) != runes.end();
  return (!blanks || glyph_held(font, ' ')) && (!wide || glyph_held(font, 0x3000));
}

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

// An installed face read and loaded once per run: the fit check asks at every keystroke. A
// face of a collection is taken out as a font of its own: that is what a page can embed, and
// each face then has a name and a program of its own.
FontChoice installed_choice(const std::string& entry) {
  static std::mutex lock;
  static std::map<std::string, std::pair<std::string, std::shared_ptr<Font>>> loaded;
  std::lock_guard hold(lock);
  FontFace where = face_of_entry(entry);
  auto it = loaded.find(entry);
  if (it == loaded.end()) {
    Buffer buf(guarded<fz_buffer*>([&](fz_context* c) { return fz_read_file(c, where.path.c_str()); }));
    std::string bytes = to_string(buf.get());
    if (bytes.compare(0, 4, "ttcf") == 0) {
      bytes = collection_face(bytes, static_cast<unsigned>(where.face));
      if (bytes.empty()) throw MupdfError(FZ_ERROR_GENERIC, "no such face in the font collection");
    }
    auto font = std::make_shared<Font>(font_object("", bytes));
    it = loaded.emplace(entry, std::make_pair(std::move(bytes), std::move(font))).first;
  }
  size_t h = std::hash<std::string>{}(entry) % 100000000u;
  return {"VRSYS" + std::to_string(h), it->second.first,
          fs::path(where.path).stem().string() + " (installed on this PC)", it->second.second};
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

FontChoice builtin_choice(const std::string& font, int flags) {
  std::string code = builtin_code(font, flags);
  return {code, std::nullopt, "built-in " + code + " (original '" + font_family(font) + "' not available)", nullptr};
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

namespace {

// Whether a stem letter of the font ends in serifs: its foot much wider than its middle.
bool serif_outlines(fz_font* font) {
  for (int letter : {'I', 'l', 'i', 'h', 'n', 'm', 'd'}) {
    int gid = guarded<int>([&](fz_context* c) { return fz_encode_character(c, font, letter); });
    if (gid <= 0) continue;
    fz_matrix at = fz_scale(200, -200);
    Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) { return fz_render_glyph_pixmap(c, font, gid, &at, nullptr, 0); }));
    if (!pix) continue;
    int w = pix.get()->w, h = pix.get()->h, n = pix.get()->n;
    if (w <= 0 || h < 20 || n != 1) continue;
    const unsigned char* px = pix.get()->samples;
    auto ink = [&](int row) {
      int count = 0;
      for (int x = 0; x < w; ++x) count += px[static_cast<size_t>(row) * pix.get()->stride + x] > 127;
      return count;
    };
    int first = 0, last = h - 1;
    while (first < h && ink(first) == 0) ++first;
    while (last > first && ink(last) == 0) --last;
    int rows = last - first + 1;
    if (rows < 20) continue;
    int middle = ink(first + rows / 2);
    int foot = ink(last - std::max(1, rows / 40));
    return middle > 0 && foot > 1.6 * middle;
  }
  return false;
}

}  // namespace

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
      bool serif = (bits & 2) != 0;
      // Many descriptors leave the flag out (TeX's say only "symbolic"): the name and the
      // letters' own shapes tell too.
      if (!serif) serif = serif_name(family);
      if (!serif) {
        try {
          pdf_document* doc = m.doc();
          pdf_obj* dict = f.ref ? f.ref : f.dict;
          Font loaded(guarded<fz_font*>([&](fz_context* c) {
            pdf_font_desc* d = pdf_load_font(c, doc, nullptr, dict);
            fz_font* kept = fz_keep_font(c, d->font);
            pdf_drop_font(c, d);
            return kept;
          }));
          serif = !(bits & 1) && serif_outlines(loaded.get());
        } catch (const MupdfError&) {
        }
      }
      return (flags & ~kSerif) | (serif ? kSerif : 0);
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
    bool letters = false, ours = false;
    try {
      pdf_document* doc = m.doc();
      pdf_obj* dict = f.ref ? f.ref : f.dict;
      loaded = std::make_shared<Font>(guarded<fz_font*>([&](fz_context* c) {
        pdf_font_desc* desc = pdf_load_font(c, doc, nullptr, dict);
        fz_font* kept = fz_keep_font(c, desc->font);
        pdf_drop_font(c, desc);
        return kept;
      }));
      letters = has_letters(loaded->get(), text);
      // A subset this program wrote keeps every glyph id, and a CFF one the glyphs' names, from
      // which FreeType makes up letters whose glyphs are empty: the letters it was cut to tell.
      const char* held = guarded<const char*>([&](fz_context* c) {
        return pdf_to_text_string(c, pdf_dict_gets(c, dict, "VMChars"));
      });
      if (held && *held) {
        ours = true;
        std::u32string have = utf32(held);
        letters = true;
        for (int r : utf32(text))
          if (!blank_rune(r) && have.find(static_cast<char32_t>(r)) == std::u32string::npos) letters = false;
      }
    } catch (const MupdfError&) {
    }
    std::optional<FontProgram> program;
    try {
      program = font_program(f.dict);
    } catch (const MupdfError&) {
      continue;  // this copy cannot be read; another font of the name may serve
    }
    // A program that cannot be written (Type 1) is as good as none.
    if (!program || !writable_program(program->bytes)) break;
    if (!letters && !ours) {
      // MuPDF reads a design program's subset through its codes: the program as taken out
      // carries the letters it holds.
      try {
        auto own = std::make_shared<Font>(font_object("", program->bytes));
        if (has_letters(own->get(), text)) {
          letters = true;
          loaded = own;
        }
      } catch (const MupdfError&) {
      }
    }
    if (letters) return {"VR" + std::to_string(f.xref), program->bytes, "original font (" + family + ", embedded)", loaded};
    break;
  }

  // The installed file of the name, else for TeX's Computer Modern the Latin Modern face drawn
  // from it.
  for (auto path : {system_font_path(index, font, flags), file_of_postscript_name(latin_modern_name(font))}) {
    if (!path) continue;
    try {
      FontChoice installed = installed_choice(*path);
      if (has_letters(installed.shape->get(), text)) return installed;
    } catch (const MupdfError&) {
    }
  }

  return able_to_write(builtin_choice(font, flags), text);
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
