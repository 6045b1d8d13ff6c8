// Font choice for retyped text and the installed-font index, over PDFs written here and a test
// home whose fonts folder holds copies of Liberation fonts under other names.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include "editing/font_index.h"
#include "font_fixtures.h"
#include "frame/helpers.h"
#include "pdf/font_subset.h"
#include "pdf/fonts.h"
#include "pdf/text_writer.h"
#include "pdf/web_font.h"

using fixtures::FontDef;
namespace fs = std::filesystem;
using namespace vm::pdf;

namespace {

TEST(FontNames, FamilyKeySameSerif) {
  // The subset tag is six capitals and a plus sign. ABCDEF+ is cut, and so is the trailing space,
  // but ABCDE+ has five letters and stays as part of the name.
  EXPECT_EQ(font_family("ABCDEF+Calibri "), "Calibri");
  EXPECT_EQ(font_family("ABCDE+Calibri"), "ABCDE+Calibri");
  // The key loses the tag, the spaces, the comma and the capitals but keeps the style word, so a
  // bold face and its regular one have different keys.
  EXPECT_EQ(font_key("ABCDEF+Times New Roman,Bold"), "timesnewromanbold");
  // A trailing Regular makes no difference between two names, while Bold on the next line does.
  EXPECT_TRUE(same_font("Arial Unicode MS Regular", "ArialUnicodeMS"));
  EXPECT_FALSE(same_font("Arial", "ArialBold"));
  EXPECT_TRUE(serif_name("Times-Roman"));
  EXPECT_TRUE(serif_name("Book Antiqua"));
  EXPECT_FALSE(serif_name("DejaVu Sans"));
  // The word Serif in a name is not enough when Sans stands before it.
  EXPECT_FALSE(serif_name("PT Sans Serif"));
}

// The rows with flags 0 take both class and style from the name, so Consolas-Italic gives coit.
// Whatever and Foo say nothing by name, so their flags decide: kMono with kBold gives cobo.
// Helvetica takes its class from the name and its style from the flags.
TEST(FontNames, BuiltinByClassAndStyle) {
  struct Case {
    const char* font;
    int flags;
    const char* code;
  } cases[] = {{"Arial-BoldMT", 0, "hebo"},   {"Consolas-Italic", 0, "coit"},   {"Georgia", 0, "tiro"},
               {"Helvetica", kItalic | kBold, "hebi"}, {"Whatever", kSerif, "tiro"}, {"Arial Black", 0, "hebo"},
               {"CourierNew", 0, "cour"},     {"Foo", kMono | kBold, "cobo"}};
  for (const auto& c : cases) EXPECT_EQ(builtin_code(c.font, c.flags), c.code) << c.font;
}

// GoogleTest builds a new fixture object for each test, so the home, the fonts installed in it and
// the index cache written there do not carry over to the next test.
class FontChoiceTest : public ::testing::Test {
 protected:
  fixtures::TempHome home;

  // The name given here is what the index goes by, not the family recorded inside the font:
  // Liberation Sans copied as Calibri.ttf is found under calibri. Install before asking for the
  // index or calling choose. copy_file throws if the name is already taken in this home.
  void install(const char* from, const std::string& as) {
    fs::create_directories(home / ".fonts");
    fs::copy_file(from, home / ".fonts" / as);
  }
  // Writes a one-page PDF with the given fonts, opens it and resolves the font for page 0. The
  // font of the span is a separate argument because it may be written differently from the name in
  // the PDF, for instance without its subset tag. The file is overwritten on each call.
  FontChoice choose(const std::vector<FontDef>& fonts, const std::string& span_font, int flags, const std::string& text) {
    auto file = home / "f.pdf";
    fixtures::write_font_pdf(file, fonts, "BT /F1 12 Tf 72 700 Td (Hello there) Tj ET");
    PdfModel m(file.string());
    return resolve_font(m, 0, span_font, flags, text, vm::editing::installed_fonts());
  }
};

// Both alphabets leave out the letter q, so Pack can be written with this subset and Quick cannot.
// The set has no space either, so the texts tried against it are single words.
std::string calibri_without_q() {
  std::set<int> letters;
  for (char ch : std::string("ABCDEFGHIJKLMNOPRSTUVWXYZabcdefghijklmnoprstuvwxyz")) letters.insert(ch);
  return subset_font(fixtures::file_bytes(fixtures::kLiberationSans), letters);
}

TEST_F(FontChoiceTest, EmbeddedProgramWithEveryLetter) {
  auto c = choose({{"LiberationSans", fixtures::file_bytes(fixtures::kLiberationSans)}}, "LiberationSans", 0, "Howdy");
  EXPECT_EQ(c.desc, "original font (LiberationSans, embedded)");
  // rfind with position 0 can match at the start alone, which makes it a prefix test. Names of
  // installed fonts start with VRSYS, so an embedded font must start with VR but not with VRSYS.
  EXPECT_EQ(c.name.rfind("VR", 0), 0u);
  EXPECT_NE(c.name.rfind("VRSYS", 0), 0u);
  ASSERT_TRUE(c.bytes);
}

// No Calibri is installed in this home, so once the Q of Quick is found lacking the choice goes on
// to the built-in font.
TEST_F(FontChoiceTest, SubsetLackingALetterFallsToInstalledThenBuiltin) {
  FontDef subset{"ABCDEF+Calibri", calibri_without_q()};
  EXPECT_EQ(choose({subset}, "ABCDEF+Calibri", 0, "Pack").desc, "original font (Calibri, embedded)");
  EXPECT_EQ(choose({subset}, "ABCDEF+Calibri", 0, "Quick").desc, "built-in helv (original 'Calibri' not available)");
}

TEST_F(FontChoiceTest, SubsetLackingALetterUsesTheInstalledCopy) {
  // The installed copy is complete, so it supplies the Q that the embedded subset lacks and is
  // taken ahead of the built-in font.
  install(fixtures::kLiberationSans, "Calibri.ttf");
  auto c = choose({{"ABCDEF+Calibri", calibri_without_q()}}, "ABCDEF+Calibri", 0, "Quick");
  EXPECT_EQ(c.desc, "Calibri (installed on this PC)");
  EXPECT_EQ(c.name.rfind("VRSYS", 0), 0u);
  // The same file gives the same name throughout the run.
  EXPECT_EQ(choose({{"ABCDEF+Calibri", calibri_without_q()}}, "Calibri", 0, "Q").name, c.name);
}

TEST_F(FontChoiceTest, FamilyKeySearchFindsTimesNewRoman) {
  // The index key comes from the file name and is timesnewroman, while the PDF's name ends in
  // PSMT. The match therefore has to come from the family and not from the whole name.
  install(fixtures::kLiberationSerif, "Times New Roman.ttf");
  auto c = choose({{"TimesNewRomanPSMT", ""}}, "TimesNewRomanPSMT", kSerif, "Hi");
  EXPECT_EQ(c.desc, "Times New Roman (installed on this PC)");
}

TEST_F(FontChoiceTest, DescriptorOverridesTheSerifFlag) {
  std::vector<FontDef> fonts = {{"MysteryGrotesk", "", "FontFile2", "", "TrueType", 32}};
  auto file = home / "m.pdf";
  fixtures::write_font_pdf(file, fonts, "");
  PdfModel m(file.string());
  // The descriptor has the last word on serif and leaves the other flags alone: kSerif with kBold
  // goes in and kBold comes out.
  EXPECT_EQ(true_flags(m, 0, "MysteryGrotesk", kSerif | kBold), kBold);
  fonts[0].flags = 32 | 2;
  fixtures::write_font_pdf(file, fonts, "");
  // The model is opened again after the file is rewritten. With 2 added to the descriptor's flags
  // serif is switched on even though the caller passed 0.
  PdfModel m2(file.string());
  EXPECT_EQ(true_flags(m2, 0, "MysteryGrotesk", 0), kSerif);
  // No font of this name is in the PDF, so there is no descriptor to consult and the flags come
  // back as given.
  EXPECT_EQ(true_flags(m2, 0, "Elsewhere", kBold), kBold);
  // The corrected flags reach the final choice: the caller says serif, yet the result is helv and
  // not tiro.
  EXPECT_EQ(choose({{"MysteryGrotesk", "", "FontFile2", "", "TrueType", 32}}, "MysteryGrotesk", kSerif, "Hi").name, "helv");
}

TEST_F(FontChoiceTest, LettersBeyondABuiltinTakeAnInstalledFont) {
  std::vector<FontDef> helvetica = {{"Helvetica", "", "FontFile2", "", "Type1", 32, false}};
  // The German letters are within the built-in font's reach, so nothing installed is needed. The
  // Cyrillic and Greek ones below are not.
  EXPECT_EQ(choose(helvetica, "Helvetica", 0, "Grüße").name, "helv");
  auto c = choose(helvetica, "Helvetica", 0, "Привет and αβγ");
  // Which font is found depends on the machine, so the test checks where it came from and then,
  // through the font object, that it has the letters.
  EXPECT_NE(c.desc.find("(installed on this PC)"), std::string::npos) << c.desc;
  Font f = font_object(c.name, c.bytes);
  EXPECT_TRUE(has_letters(f.get(), "Привет and αβγ"));
}

TEST_F(FontChoiceTest, IndexIsCachedAndAPlantedCacheIsTrusted) {
  // The cache is accepted by the number of font files, so the count is taken from the same folders
  // the index will look at.
  auto files = font_files(vm::editing::font_folders());
  ASSERT_FALSE(files.empty());
  // A cache with the right count is used as it stands.
  fs::create_directories(home / ".vorlane");
  std::ofstream(home / ".vorlane" / "fontcache.json")
      << "{\"n\":" << files.size() << ",\"map\":{\"mysteryfont\":\"" << fixtures::kLiberationSerif << "\"}}";
  // The planted map is what links MysteryFont to a file. The description uses the name of that
  // file, which shows that the entry was followed.
  auto c = choose({{"MysteryFont", ""}}, "MysteryFont", 0, "Hi");
  EXPECT_EQ(c.desc, "LiberationSerif-Regular (installed on this PC)");
}

TEST_F(FontChoiceTest, IndexIsWrittenWithItsCount) {
  install(fixtures::kLiberationSans, "Calibri.ttf");
  const FontIndex& index = vm::editing::installed_fonts();
  ASSERT_TRUE(index.find("calibri"));
  EXPECT_EQ(*index.find("calibri"), (home / ".fonts" / "Calibri.ttf").string());
  auto text = vm::read_file(home / ".vorlane" / "fontcache.json");
  ASSERT_TRUE(text);
  // Reading the cache back needs the current number of font files. With the right count the
  // entries are the same as in memory; with 1 the cache is refused, as the system's fonts are
  // counted along with Calibri.ttf.
  auto again = index_from_json(*text, font_files(vm::editing::font_folders()).size());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries(), index.entries());
  EXPECT_FALSE(index_from_json(*text, 1));
  EXPECT_FALSE(index_from_json("{broken", 0));
  EXPECT_EQ(text->find('\n'), std::string::npos);
}

// ---- subsets that lack letters, and font collections ----

using fixtures::gid_of;
using fixtures::kDejaVuSerif;

TEST(ProgramGlyphs, ASubsetLacksTheLettersItsGlyphsLack) {
  // The sentence has a small z but no capital Z, and no j, q or x. Those four are what the test
  // words find missing, listed once each in code order and not in the order of the text.
  const std::string line = "Crazy bears drew over a muddy creek";
  std::string whole = fixtures::file_bytes(kDejaVuSerif);
  for (bool stale : {false, true}) {
    Font cut = font_object("", fixtures::serif_cut(line, stale));
    // The stale cmap really maps the dropped letters to glyphs.
    EXPECT_EQ(gid_of(cut.get(), 'Z') > 0, stale);
    EXPECT_EQ(missing_letters(cut.get(), "Zebra quorum jackdaw vexed"), (std::vector<int>{'Z', 'j', 'q', 'x'})) << stale;
    EXPECT_TRUE(has_letters(cut.get(), "Crazybears")) << stale;
    // No space to set the blanks with: the words would run together.
    EXPECT_FALSE(has_letters(cut.get(), "Crazy bears")) << stale;
    EXPECT_TRUE(missing_letters(cut.get(), "Crazy bears").empty()) << stale;
  }
  Font f = font_object("", whole);
  EXPECT_TRUE(has_letters(f.get(), "Zebra quorum jackdaw vexed"));
}

// What a program holds is remembered per font: fonts made and dropped one after another, more
// of them than are remembered, may stand at an address another one had, and each answers for its
// own glyphs however often it is asked.
TEST(ProgramGlyphs, EachFontAnswersForItsOwnGlyphsAsFontsComeAndGo) {
  const std::string cut_bytes = fixtures::serif_cut("Crazy bears drew over a muddy creek", true);
  const std::string whole_bytes = fixtures::file_bytes(kDejaVuSerif);
  for (int k = 0; k < 40; ++k) {
    // Fonts 0, 3, 6 and so on are whole and the two after each are cut, so a result left over from
    // a font dropped earlier would often be the wrong one.
    bool cut = k % 3 != 0;
    Font f = font_object("", cut ? cut_bytes : whole_bytes);
    // The second round asks the same font again, so a remembered answer is compared as well as a
    // fresh one.
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(missing_letters(f.get(), "Zebra"), cut ? std::vector<int>{'Z'} : std::vector<int>{}) << k;
      EXPECT_EQ(has_letters(f.get(), "Crazy bears"), !cut) << k;
    }
  }
}

TEST_F(FontChoiceTest, AnEmbeddedSubsetServesOnlyTheLettersItHolds) {
  const std::string line = "Crazy bears drew over a muddy creek";
  for (bool stale : {false, true}) {
    std::string cut = fixtures::serif_cut(line, stale);
    Font f = font_object("", cut);
    auto file = home / "lua.pdf";
    // The PDF's own character map is given C alone. That bears is still accepted below shows that
    // the glyphs in the program are what counts.
    fixtures::write_cid_font_pdf(file, "ABCDEF+DejaVuSerif", cut, {{gid_of(f.get(), 'C'), 'C', 700}});
    PdfModel m(file.string());
    const FontIndex& index = vm::editing::installed_fonts();
    EXPECT_EQ(resolve_font(m, 0, "ABCDEF+DejaVuSerif", kSerif, "bears", index).desc,
              "original font (DejaVuSerif, embedded)");
    // The installed face of the family, which has every letter (and the space).
    for (const char* text : {"Zebra", "bears drew"}) {
      auto c = resolve_font(m, 0, "ABCDEF+DejaVuSerif", kSerif, text, index);
      EXPECT_EQ(c.desc, "DejaVuSerif (installed on this PC)") << text << stale;
    }
  }
}

TEST_F(FontChoiceTest, EveryFaceOfACollectionIsIndexedAndTheFaceUsedTaken) {
  fs::create_directories(home / ".fonts");
  std::ofstream(home / ".fonts" / "Pair.ttc", std::ios::binary) << fixtures::japanese_pair();
  std::string pair = (home / ".fonts" / "Pair.ttc").string();
  ASSERT_EQ(font_files({home / ".fonts"}), std::vector<fs::path>{pair});
  const FontIndex& index = vm::editing::installed_fonts();
  // An entry for a later face is the path with a colon and the face number, so face 1 is
  // Pair.ttc:1. The first face, found by the file's name, is the plain path.
  EXPECT_EQ(system_font_path(index, "VelmorantTestJP-Regular", 0), pair + ":1");
  EXPECT_EQ(system_font_path(index, "Pair", 0), pair);
  EXPECT_EQ(face_of_entry(pair + ":1").path, pair);
  EXPECT_EQ(face_of_entry(pair + ":1").face, 1);
  EXPECT_EQ(face_of_entry("/a/b:1.ttf").path, "/a/b:1.ttf");  // a path is never cut
  // The suffix is read as a face number after a collection's name, not after a .ttf.
  EXPECT_EQ(face_of_entry("/a/b.ttf:1").face, 0);

  const std::string japanese = vm::utf8(fixtures::kJapanese);
  auto c = choose({{"VelmorantTestJP-Regular", ""}}, "VelmorantTestJP-Regular", 0, japanese);
  EXPECT_EQ(c.desc, "Pair (installed on this PC)");
  ASSERT_TRUE(c.bytes);
  EXPECT_NE(c.bytes->substr(0, 4), "ttcf");  // one face, as a page can embed it
  Font f = font_object(c.name, c.bytes);
  EXPECT_TRUE(has_letters(f.get(), japanese));
  // A line in a font of no collection, typed in Japanese: fontconfig's face that writes it.
  ASSERT_TRUE(FcConfigAppFontAddDir(nullptr, reinterpret_cast<const FcChar8*>((home / ".fonts").c_str())));
  // The folder was added to fontconfig's current configuration just above, since this search asks
  // fontconfig and not the index. It must come back with the face number too.
  EXPECT_EQ(covering_font_path(japanese, false, false, false, false), pair + ":1");
  auto h = choose({{"Helvetica", "", "FontFile2", "", "Type1", 32, false}}, "Helvetica", 0, japanese);
  // The current configuration is shared by the whole process, so the added folder is taken out
  // before later tests ask fontconfig for a font.
  FcConfigAppFontClear(nullptr);
  EXPECT_EQ(h.desc, "Pair (installed on this PC)");
  // The face was reached by name the first time and by its letters the second, yet the name is
  // equal because the font is the same.
  EXPECT_EQ(h.name, c.name);
}

TEST(FontIndexPath, CandidatesInOrder) {
  FontIndex index;
  index.set("arial", "/a.ttf");
  index.set("arialbd", "/abd.ttf");
  index.set("arialbolditalic", "/abi.ttf");
  index.set("georgiaboldfoo", "/gb.ttf");
  // The key arialmt is not in the index, so the family arial is tried with the endings for the
  // style: none for plain, bd for bold, bolditalic for both.
  EXPECT_EQ(system_font_path(index, "ArialMT", 0), "/a.ttf");
  EXPECT_EQ(system_font_path(index, "ArialMT", kBold), "/abd.ttf");
  EXPECT_EQ(system_font_path(index, "ArialMT", kBold | kItalic), "/abi.ttf");
  EXPECT_EQ(system_font_path(index, "Arial", kBold), "/a.ttf");  // the key itself comes first
  EXPECT_FALSE(system_font_path(index, "Arial-BoldMT", 0));
  // No exact bold key exists for Georgia, so a key that starts with georgiabold is accepted.
  // Without the bold flag that entry is not taken for the plain face.
  EXPECT_EQ(system_font_path(index, "Georgia", kBold), "/gb.ttf");
  EXPECT_FALSE(system_font_path(index, "Georgia", 0));
  EXPECT_FALSE(system_font_path(index, "", 0));
}

}  // namespace

namespace {

// Adds the data up as big-endian 32-bit words, filling a short last word with zeros and letting
// the sum wrap. The bytes 00 01 00 00 02 give 0x00010000 + 0x02000000 = 0x02010000.
uint32_t whole_checksum(const std::string& data) {
  uint32_t sum = 0;
  for (size_t k = 0; k < data.size(); k += 4) {
    uint32_t word = 0;
    for (size_t b = 0; b < 4; ++b) word = (word << 8) | (k + b < data.size() ? static_cast<uint8_t>(data[k + b]) : 0);
    sum += word;
  }
  return sum;
}

TEST(WebFont, TrueTypePassesAndBareCffIsWrapped) {
  std::string ttf = fixtures::file_bytes(fixtures::kLiberationSans);
  EXPECT_EQ(web_font(ttf), ttf);
  EXPECT_FALSE(web_font(""));
  EXPECT_FALSE(web_font("%!PS-AdobeFont-1.0: Foo"));
  std::string cff = fixtures::cff_table(fixtures::file_bytes(fixtures::kNimbusSans));
  ASSERT_FALSE(cff.empty());
  auto wrapped = web_font(cff);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->substr(0, 4), "OTTO");
  // OpenType stores an adjustment in the head table that brings the sum of the whole file to this
  // constant. A byte changed after the adjustment was worked out would show here.
  EXPECT_EQ(whole_checksum(*wrapped), 0xB1B0AFBAu);
  fixtures::TempHome home;
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before fc-scan reads it.
  std::ofstream(home / "p.otf", std::ios::binary) << *wrapped;
  std::string scan;
  // The single quotes keep the shell from touching the braces and percent sign. If the command
  // cannot be started, scan stays empty and the comparison below fails.
  FILE* p = popen(("fc-scan --format '%{family}' " + (home / "p.otf").string()).c_str(), "r");
  char buf[256];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) scan.append(buf, n);
  if (p) pclose(p);
  EXPECT_EQ(scan, "Velmorant Preview");
  // The wrapped file loads as a font with the letters.
  Font f = font_object("", *wrapped);
  EXPECT_TRUE(has_letters(f.get(), "Hello"));
}

}  // namespace
