// Translation's stateless rules: the language lookup with its typing allowance, the neighbours'
// ends, the order of a page request's parts, the notes sample and cut, fingerprints, estimates.
#include <gtest/gtest.h>

#include <fstream>

#include "ai/prompts.h"
#include "ai/translate_prompts.h"
#include "base/errors.h"
#include "fixtures.h"

using namespace vm::ai;
using vm::UserError;
namespace fs = std::filesystem;

namespace {

// The program's own prompts file with the languages (and templates) a test chooses.
class Translate : public ::testing::Test {
 protected:
  // The empty braces make a null json, whose items() gives nothing, so each test starts from the
  // list below without changes.
  void SetUp() override { use({}); }
  // The file written by use() lies in the temporary home and goes with it, so the program's own
  // prompts are loaded again for the tests that follow.
  void TearDown() override { load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json"); }
  // Reads the program's file anew on each call, so changes from an earlier call don't add up. The
  // changes replace entries under "translate" and are applied last, so they win over the languages
  // set here.
  void use(const json& changes) {
    json p = read_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    // Chosen to collide: French, Frisian and the less common Friulian all begin with "Fr", and
    // both kinds of Chinese share the alias "Chinese".
    p["translate"]["languages"] = json::array({
        {{"name", "English"}, {"code", "en"}},
        {{"name", "French"}, {"code", "fr"}, {"own", "Français"}},
        {{"name", "Frisian"}, {"code", "fy"}, {"own", "Frysk"}},
        {{"name", "Chinese (Simplified)"}, {"code", "zh"}, {"aliases", {"Mandarin", "Chinese"}}},
        {{"name", "Chinese (Traditional)"}, {"code", "zh-Hant"}, {"aliases", {"Chinese"}}},
        {{"name", "German"}, {"code", "de"}, {"own", "Deutsch"}},
    });
    p["translate"]["other_languages"] = json::array({{{"name", "Friulian"}, {"code", "fur"}}});
    for (const auto& [k, v] : changes.items()) p["translate"][k] = v;
    fs::path file = home.path() / "prompts.json";
    std::ofstream(file) << p.dump();
    load_prompts(file);
  }
  fixtures::TempHome home;
};

}  // namespace

TEST_F(Translate, LanguagesAreKnownDespiteTypingMistakes) {
  // Case, accents and outer blanks make no difference, and such a match still counts as exact.
  for (const char* typed : {"french", "Français", "FRANCAIS", "  fran\u00e7ais  "}) {
    EXPECT_EQ(language_name(typed), "French") << typed;
    EXPECT_TRUE(find_languages(typed).first) << typed;
  }
  struct Case {
    const char* typed;
    bool exact;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Frnch", false, {"French"}},                              // five letters: two mistakes allowed
      {"Fr", false, {"French", "Frisian", "Friulian"}},           // every name beginning so, by name
      {"xy", false, {}},                                          // two letters never by edit distance
      {"Chinese", false, {"Chinese (Simplified)", "Chinese (Traditional)"}},  // an alias of two
      {"mandarin", true, {"Chinese (Simplified)"}},
      {"traditional", false, {"Chinese (Traditional)"}},          // a later word of the name
      {"", false, {}},
  };
  for (const auto& c : cases) {
    // Exact means that one language can be taken without asking. "Chinese" is spelled correctly
    // but is an alias of two, so it isn't exact.
    auto [exact, names] = find_languages(c.typed);
    EXPECT_EQ(exact, c.exact) << c.typed;
    EXPECT_EQ(names, c.names) << c.typed;
  }
  // Returns an empty string when nothing is thrown, so a language wrongly accepted shows up as a
  // mismatch with the expected message.
  auto says = [](const std::string& typed) {
    try {
      language_name(typed);
    } catch (const UserError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(says("Chinese"), "Did you mean Chinese (Simplified) or Chinese (Traditional)?");
  EXPECT_EQ(says("Frnch"), "Did you mean French?");
  EXPECT_EQ(says("Fr"), "Did you mean French, Frisian or Friulian?");
  EXPECT_EQ(says("!?"), "Choose a language to translate into.");
  EXPECT_EQ(says(""), "Choose a language to translate into.");
  EXPECT_EQ(says("Klingonese"),
            "There's no language called \u201cKlingonese\u201d that Translate knows - check the spelling, or choose one from the list.");
}

TEST_F(Translate, HeadsAndTailsCutAtAWord) {
  // 600 characters whose last 400 have their first space at 250: not below 200, kept whole.
  std::string text = std::string(200, 'a') + std::string(250, 'b') + " " + std::string(149, 'c');
  ASSERT_EQ(text.size(), 600u);
  EXPECT_EQ(tail_of(text, 400), text.substr(200));
  // The first space early in the tail: the tail starts after it.
  std::string early = std::string(300, 'a') + " " + std::string(299, 'b');
  // The last 400 characters begin with 100 a's, so the space is at 100, below 200: the broken word
  // before it is dropped and 299 b's remain.
  EXPECT_EQ(tail_of(early, 400), std::string(299, 'b'));
  // Twelve characters would end inside "three", so the cut goes back to the space before it. The
  // row of x below has no space and is cut at the limit.
  EXPECT_EQ(head_of("one two three four", 12), "one two");
  EXPECT_EQ(head_of("  short  ", 12), "short");
  EXPECT_EQ(head_of(std::string(20, 'x'), 10), std::string(10, 'x'));
  auto [before, after] = neighbours({"first page ends here", "middle", "", ""}, 1, 400);
  EXPECT_EQ(before, "first page ends here");
  EXPECT_EQ(after, "");
}

TEST_F(Translate, APageRequestPutsItsPartsInOrder) {
  // Each template is cut down to a letter and its fields, so the expected string shows which parts
  // were used, in what order and with which page numbers.
  use({{"notes_block", "N:{notes}"}, {"before_block", "B{prev}:{text}"}, {"after_block", "A{next}:{text}"},
       {"skip_start", "S{page}<{prev}"}, {"finish_end", "F{page}>{next}"}, {"prompt", "P{page} {name} {language}"},
       {"pictures_prompt", "Q{page}"}});
  EXPECT_EQ(page_message(3, "x.pdf", "French", false, "end", "start", true, "notes"),
            "N:notes\n\nB2:end\n\nA4:start\n\nS3<2\n\nF3>4\n\nP3 x.pdf French");
  // With pictures the request takes the other prompt; without neighbours or notes nothing else is
  // added.
  EXPECT_EQ(page_message(1, "x.pdf", "French", true), "Q1");
  // The flag is off, so the end of page 1 is given without the order to skip a start. No text
  // follows, so the parts about page 3 are left out too.
  EXPECT_EQ(page_message(2, "x.pdf", "French", false, "end", "", false), "B1:end\n\nP2 x.pdf French");
}

TEST_F(Translate, NotesAreSampledAndCut) {
  use({{"notes_min_chars", 100}});
  std::vector<std::string> texts = {std::string(80, 'a'), "", std::string(80, 'b'), std::string(5000, 'c')};
  // The sample keeps one entry for each page of the document, empty where nothing is taken, so its
  // indexes stay page indexes.
  EXPECT_EQ(notes_sample(texts, {0}, 1000), std::vector<std::string>(4));  // one page: no notes
  // "short" and "text" make 9 characters, under the least of 100, so no notes are made.
  EXPECT_EQ(notes_sample({"short", "text"}, {0, 1}, 1000), std::vector<std::string>(2));
  auto sample = notes_sample(texts, {0, 1, 2, 3}, 1200);
  EXPECT_EQ(sample[0], texts[0]);
  EXPECT_EQ(sample[1], "");
  EXPECT_EQ(sample[3].size(), 400u);  // 1200 shared by three pages with words
  // 600 shared by three pages would be 200 each, so the floor of 300 applies.
  EXPECT_EQ(notes_sample(texts, {0, 2, 3}, 600)[3].size(), 300u);  // never under 300 a page

  std::string notes;
  for (int k = 0; k < 90; ++k) notes += std::string(33, 'n') + "\n";  // 3,060 characters
  // The last line feed within the first 1,200 is the 35th, at 1,189.
  EXPECT_EQ(clean_notes(notes, 1200), notes.substr(0, 1189));
  // Without a line feed to end on, the cut falls exactly at the limit.
  EXPECT_EQ(clean_notes(std::string(3000, 'x'), 1200).size(), 1200u);
}

TEST_F(Translate, FingerprintsFollowTheTemplates) {
  EXPECT_EQ(page_hash("Bonjour").size(), 20u);
  EXPECT_EQ(page_hash("Bonjour"), page_hash("Bonjour"));
  EXPECT_NE(page_hash("Bonjour"), page_hash("Bonjour."));
  std::string before = prompt_version();
  EXPECT_EQ(before.size(), 8u);
  // Only the wording of one template changes here, and that alone must give another version.
  use({{"prompt", "Translate page {page} of {name} into {language}, please."}});
  EXPECT_NE(prompt_version(), before);
}

TEST_F(Translate, EstimatesAndWaits) {
  json prices = {{"in", 3.0}, {"out", 15.0}};
  json e = estimate({700, 0, 0}, {0, 1, 2}, {false, false, true}, true, prices, 0.8);
  // The first page has words and the third is a picture; the second has neither and isn't counted.
  EXPECT_EQ(e["pages"], 2);
  EXPECT_EQ(e["chars"], 700);
  EXPECT_EQ(e["pictures"], 1);
  EXPECT_EQ(e["read_here"], 0);
  // Sent: 200 for the words, 350 for each of two pages and 1,600 for the picture, 2,500 in all.
  // Back: 233.33 for the words and 700 for the picture page.
  double sent = 700 / 3.5 + 700 + 1600, back = 700 / 3.0 + 700;
  // 2,500 x 3 + 933.33 x 15 is 21,500 millionths of a dollar; times 0.8 that is 0.0172 pounds.
  EXPECT_DOUBLE_EQ(e["gbp"].get<double>(), std::round((sent * 3 + back * 15) / 1e6 * 0.8 * 10000) / 10000);
  json none = estimate({0}, {0}, {false}, false, prices, 0.8);
  EXPECT_EQ(none["pages"], 0);
  EXPECT_EQ(none["gbp"], 0.0);
  // Without prices the key is left out, so an unknown cost can't be read as a cost of nothing.
  EXPECT_FALSE(estimate({10}, {0}, {false}, false, nullptr, 0.8).contains("gbp"));
  // The model can't take pictures, so both pages are to be read here.
  EXPECT_EQ(estimate({0, 0}, {0, 1}, {true, true}, false, nullptr, 1)["read_here"], 2);
  // The wait runs to the next whole minute and two seconds past it: 120 starts a minute, so 60 +
  // 2; 179 has one second left, so 1 + 2.
  EXPECT_EQ(busy_wait_at(120), 62);
  EXPECT_EQ(busy_wait_at(179), 3);
}
