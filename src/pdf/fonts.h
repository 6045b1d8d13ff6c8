// Fonts for new words written into a page: the index of installed font files, the choice of
// the font that matches a line's own (the document's program, else the installed file, else
// one of MuPDF's twelve built-ins), and the font objects the text writer needs.
//
// The index knows nothing of where the program keeps its files: its owner (editing/font_index.h)
// gives the folders and keeps the cache file. Every function may throw MupdfError unless it
// says otherwise.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "pdf/pdf_model.h"

namespace vm::pdf {

using Font = Handle<fz_font, fz_drop_font>;

// MuPDF's span flags.
constexpr int kItalic = 2, kSerif = 4, kMono = 8, kBold = 16;

// Name fragments that mark a serif family.
extern const std::vector<std::string> SERIF_NAMES;

// The name without a six-letter subset prefix ("ABCDEF+"), blanks trimmed.
std::string font_family(const std::string& name);
// The family in lower case, letters and digits only.
std::string font_key(const std::string& name);
// Equal keys, or equal once a trailing "regular" is dropped from each.
bool same_font(const std::string& a, const std::string& b);
bool serif_name(const std::string& name);

// A face of an installed font file: collections (.ttc, .otc) hold several.
struct FontFace {
  std::string path;
  int face = 0;
};
// The index's entry for a face: the path for a face 0, else the path, a colon and the face's
// number (never mistaken for a path: font files end in their extension); and back.
std::string face_entry(const std::string& path, int face);
FontFace face_of_entry(const std::string& entry);

// Font key -> index entry (face_entry), in the order the keys were added. Never changed once
// built.
class FontIndex {
 public:
  const std::string* find(const std::string& key) const;
  void set(const std::string& key, const std::string& path);  // a known key keeps its place
  void add_new(const std::string& key, const std::string& path);  // only when the key is unknown
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::map<std::string, size_t> at_;
};

// Every .ttf, .otf, .ttc and .otc file (any case) under the folders, at any depth, sorted; folders that do
// not exist and entries that cannot be read are skipped. Does not throw.
std::vector<std::filesystem::path> font_files(const std::vector<std::filesystem::path>& folders);
// The index of those files: each face's own names (from fontconfig's cache; a face fontconfig
// does not list is loaded with MuPDF), every face of a collection, and the file stem (for its
// first face). Files that do not load are skipped.
// Does not throw.
FontIndex index_fonts(const std::vector<std::filesystem::path>& files);
// The cache file's text {"n": count, "map": {...}} without indentation, and back (nullopt when
// the text is unreadable or its count differs).
std::string index_json(const FontIndex& index, size_t files);
std::optional<FontIndex> index_from_json(const std::string& text, size_t files);

// The installed face (its index entry) for a span's font name and flags, or nullopt.
std::optional<std::string> system_font_path(const FontIndex& index, const std::string& font, int flags);
// An installed face (its index entry) of the class (fontconfig's "sans-serif", "serif" or
// "monospace" match) that has every letter of `text`, or nullopt. Does not throw.
std::optional<std::string> covering_font_path(const std::string& text, bool serif, bool mono, bool bold, bool italic);

// The font chosen for new words.
struct FontChoice {
  std::string name;                  // resource name, or a built-in code
  std::optional<std::string> bytes;  // the font program; none for a built-in
  std::string desc;                  // for the person
  std::shared_ptr<Font> shape;       // the font already loaded for it, when there is one
};

// The flags with the serif bit as the document's font descriptor says.
int true_flags(PdfModel& m, int i, const std::string& font, int flags);
// The document's program when it has every letter of `text`, else the installed file, else the
// closest built-in. Failures fall through to the next source; only a text no built-in can
// encode and no installed font covers gives UserError "This text has letters that no font on
// this PC can write." (the installed font fontconfig matches for the class serves when it can).
FontChoice resolve_font(PdfModel& m, int i, const std::string& font, int flags, const std::string& text,
                        const FontIndex& index);
// The choice itself, unless it is a built-in and the text holds letters beyond Latin: then
// the installed font fontconfig matches for its class with every letter; none: UserError.
FontChoice able_to_write(FontChoice choice, const std::string& text);
// The built-in code for a font name and flags (already corrected by true_flags).
std::string builtin_code(const std::string& font, int flags);
// The built-in the class of that font and flags takes, described as standing in for it: what
// the choice ends in, and what a retype writes when the chosen font cannot be written.
FontChoice builtin_choice(const std::string& font, int flags);
// The program of a built-in: the installed URW OpenType face of its design when fontconfig
// knows one (so it can be embedded as a subset), else MuPDF's own copy. Read once per code.
const std::string& builtin_program(const std::string& code);
// Whether a font program can be written as a composite font: TrueType, OpenType or bare CFF
// (a Type 1 program cannot).
bool writable_program(const std::string& bytes);
// Which simple encoding of a built-in holds every letter of the text (Latin, else Greek, else
// Cyrillic: PDF_SIMPLE_ENCODING_*); none. Line feeds are not letters.
std::optional<int> simple_encoding(const std::string& text);
// The byte for a letter in that encoding (blanks as the space), -1 when it has none.
int simple_code(int encoding, int rune);
// "Helvetica Bold" and the like for a built-in code; empty for an unknown code.
std::string builtin_name(const std::string& code);

// A MuPDF font from the bytes when given, else the built-in of that code ("helv" for an
// unknown one).
Font font_object(const std::string& code, const std::optional<std::string>& bytes);
// The choice's font: the one loaded while choosing, else made as above.
Font font_object(const FontChoice& choice);
// True when the font's program holds a glyph with an outline for every letter of `text` that
// is not blank, and a space that advances when the text has blanks (the writer sets them as
// the space).
bool has_letters(fz_font* font, const std::string& text);
// The letters of `text` (not blank) the font lacks (no glyph, or an empty one), each once,
// sorted.
std::vector<int> missing_letters(fz_font* font, const std::string& text);

}  // namespace vm::pdf
