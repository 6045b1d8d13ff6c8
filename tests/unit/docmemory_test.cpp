/*
 * Checks a store that remembers things about documents: one JSON record per document, named by the
 * document's SHA-256, with side files for its conversation and its translations. The tests change
 * the store through its methods, then read back through it or look straight into the docs folder.
 * Where a test needs a full, damaged or partial state, it writes the file by hand first. Each test
 * has a temporary home of its own, so the shared key K carries nothing from one test to the next.
 */
#include "frame/docmemory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/errors.h"
#include "fixtures.h"

using fixtures::TempHome;
using vm::DocMemory;
using vm::json;
namespace fs = std::filesystem;

namespace {

// Makes a valid key without hashing a file: n in lowercase hex, padded with zeros to 64 digits, so
// 1000 ends in 3e8. The 65th byte of the buffer holds the terminator.
std::string key_of(int n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}
const std::string K = key_of(1);

// A second opinion from the system's own tool, which prints the 64 digits first and the file name
// after them. The zeroed last byte ends the string; a failed or short read returns an empty
// string, which can't equal a real digest. The path stands in single quotes, so it must not
// contain one.
std::string sha256sum(const fs::path& file) {
  std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[65] = {};
  if (p) {
    if (std::fread(buf, 1, 64, p) != 64) buf[0] = 0;
    pclose(p);
  }
  return buf;
}

class DocMemoryTest : public ::testing::Test {
 protected:
  TempHome home;
  // Declared after home, because it is built from home's path.
  DocMemory mem{home.path()};
  fs::path docs() const { return home.path() / "docs"; }
};

}  // namespace

TEST_F(DocMemoryTest, FingerprintIsTheSha256OfTheWholeFile) {
  auto empty = home / "empty.bin";
  std::ofstream(empty).close();
  EXPECT_EQ(vm::fingerprint(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Longer than one 1 MiB piece, with a short last piece.
  auto big = home / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    // 3145745 bytes: three full pieces and 17 bytes more. The pattern repeats every 251 bytes,
    // which doesn't divide a piece evenly, so the second piece starts with 101 where the first
    // starts with 0, and pieces read twice or out of order change the digest.
    for (int i = 0; i < 3 * 1048576 + 17; ++i) out.put(static_cast<char>(i * 31 % 251));
  }
  EXPECT_EQ(vm::fingerprint(big), sha256sum(big));
  EXPECT_THROW(vm::fingerprint(home / "missing.pdf"), fs::filesystem_error);
}

TEST_F(DocMemoryTest, FieldsKeepOnlyValuesOfTheirType) {
  // In the first case the bookmarks come back sorted and without the duplicate, while true, -1,
  // 100000 and 3.5 are dropped one by one. A null is a real value for fit, though it removes other
  // fields such as zoom.
  struct Case {
    json values;
    json expected;  // the record without `seen`
  } cases[] = {
      {{{"bookmarks", {5, 2, 5, true, -1, 100000, 3.5}}}, {{"bookmarks", {2, 5}}}},
      {{{"page", true}}, json::object()},
      {{{"page", 4}, {"zoom", 1.25}, {"spread", true}, {"fit", "width"}}, {{"page", 4}, {"zoom", 1.25}, {"spread", true}, {"fit", "width"}}},
      {{{"spread", 1}, {"zoom", "2"}, {"fit", 3}, {"bookmarks", "1"}}, json::object()},
      {{{"fit", nullptr}}, {{"fit", nullptr}}},
      {{{"unknown", 1}, {"seen", 5}}, json::object()},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new key for each case, since update merges into what a key already holds.
    std::string key = key_of(100 + n++);
    json r = mem.update(key, c.values);
    // The store stamps this itself: the last case passes seen as the integer 5, and it must still
    // come back as a float.
    ASSERT_TRUE(r["seen"].is_number_float()) << c.values;
    r.erase("seen");
    EXPECT_EQ(r, c.expected) << c.values;
    // Loading again shows that the record kept is the same as the one update returned.
    json loaded = mem.load(key);
    loaded.erase("seen");
    EXPECT_EQ(loaded, c.expected);
  }
}

TEST_F(DocMemoryTest, NullRemovesAFieldAndOtherFieldsStay) {
  mem.update(K, {{"zoom", 2}, {"page", 3}});
  json r = mem.update(K, {{"zoom", nullptr}});
  EXPECT_FALSE(r.contains("zoom"));
  EXPECT_EQ(r["page"], 3);
}

TEST_F(DocMemoryTest, NotesAreCutToTheLimitInCharactersAndBlankNotesGo) {
  std::string long_notes;
  // 30000 characters make 60000 bytes. The expected 40000 bytes are 20000 characters, so the limit
  // counts characters and no é is cut in half.
  for (int i = 0; i < 30000; ++i) long_notes += "\xC3\xA9";  // é, two bytes each
  json r = mem.update(K, {{"notes", long_notes}});
  EXPECT_EQ(r["notes"].get<std::string>(), long_notes.substr(0, 40000));
  // Blank notes remove the notes saved before; they don't leave the old ones standing.
  r = mem.update(K, {{"notes", "   \n\t "}});
  EXPECT_FALSE(r.contains("notes"));
  // Written on one line, non-ASCII as escapes.
  mem.update(K, {{"notes", "caf\xC3\xA9"}});
  std::ifstream in(docs() / (K + ".json"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);
}

TEST_F(DocMemoryTest, OnlyFingerprintsAreKeys) {
  // The last three are exactly 64 characters long, so a check of the length alone would let them
  // through, two of them with a slash that would end up in a file path.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a'), std::string(62, 'a') + "/.",
                          "../" + std::string(61, 'a')}) {
    EXPECT_EQ(mem.load(bad), json::object()) << bad;
    try {
      mem.update(bad, {{"page", 1}});
      ADD_FAILURE() << "accepted " << bad;
    } catch (const vm::ValueError& e) {
      EXPECT_STREQ(e.what(), "bad document key");
    }
  }
  // No key at all is not an error, unlike a malformed one: nothing is stored and an empty record
  // comes back.
  EXPECT_EQ(mem.update(std::nullopt, {{"page", 1}}), json::object());
  EXPECT_EQ(mem.update(std::string(), {{"page", 1}}), json::object());
  // The folder is made by the first real write, so its absence shows that none of the calls above
  // wrote anything.
  EXPECT_FALSE(fs::exists(docs()));
}

TEST_F(DocMemoryTest, FilesAndFolderAreTheOwnersOnly) {
  mem.update(K, {{"page", 1}});
  EXPECT_EQ(fs::status(docs()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(docs() / (K + ".json")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Also catches a temporary file left behind by the write.
  for (const auto& e : fs::directory_iterator(docs())) EXPECT_EQ(e.path().extension(), ".json") << e.path();
}

TEST_F(DocMemoryTest, AConversationKeepsItsLastTurns) {
  json turns = json::array();
  // One turn more than the 40 kept, so q0 goes and q1 becomes the first.
  for (int i = 0; i < 41; ++i) turns.push_back({{"prompt", "q" + std::to_string(i)}, {"answer", "a"}});
  mem.save_chat(K, turns);
  json kept = mem.load_chat(K);
  ASSERT_EQ(kept.size(), 40u);
  EXPECT_EQ(kept[0]["prompt"], "q1");
  EXPECT_TRUE(mem.load(K).contains("seen"));  // the stamp made the record

  // Turns of the wrong shape are dropped singly: a number as answer and a bare string go, the good
  // turn between them stays.
  mem.save_chat(K, json::array({{{"prompt", "x"}, {"answer", 3}}, {{"prompt", "y"}, {"answer", "b"}}, "odd"}));
  EXPECT_EQ(mem.load_chat(K), json::array({{{"prompt", "y"}, {"answer", "b"}}}));
  mem.save_chat(K, json::array());
  EXPECT_FALSE(fs::exists(docs() / (K + ".ask.json")));
  EXPECT_EQ(mem.load_chat(K), json::array());
}

TEST_F(DocMemoryTest, TranslationsKeepTheNewestLanguagesAndPages) {
  // Five languages saved in turn: French, the first, is pushed out while German, the second,
  // stays, so the limit is four.
  for (const char* lang : {"French", "German", "Welsh", "Polish", "Urdu"}) mem.save_translation(K, lang, 0, "h", std::string("in ") + lang);
  EXPECT_TRUE(mem.load_translations(K, "French").empty());
  EXPECT_EQ(mem.load_translations(K, "Urdu").at(0).t, "in Urdu");
  EXPECT_EQ(mem.load_translations(K, "German").at(0).h, "h");

  // 2000 pages, added in the order 1999, 1998, ... 0; page 1999 came first.
  nlohmann::ordered_json pages = nlohmann::ordered_json::object();
  // An ordered_json keeps the order of insertion; plain json would sort the keys and lose the age
  // of the pages.
  for (int p = 1999; p >= 0; --p) pages[std::to_string(p)] = {{"h", "h"}, {"t", "t"}};
  nlohmann::ordered_json file = {{"languages", {{"German", {{"pages", pages}, {"at", 1.0}}}}}};
  std::ofstream(docs() / (K + ".translate.json")) << file.dump();
  mem.save_translation(K, "German", 1998, "h2", "again");  // an old page keeps its place
  EXPECT_EQ(mem.load_translations(K, "German").size(), 2000u);
  // Page 2001 by count, so the page that was added first has to make room.
  mem.save_translation(K, "German", 5000, "h", "new");
  auto german = mem.load_translations(K, "German");
  EXPECT_EQ(german.size(), 2000u);
  EXPECT_FALSE(german.count(1999));  // the first page added went first
  EXPECT_EQ(german.at(1998).t, "again");
  EXPECT_EQ(german.at(5000).t, "new");
  mem.save_translation(K, "German", 5001, "h", "newer");
  german = mem.load_translations(K, "German");
  EXPECT_FALSE(german.count(1998));  // it had kept its early place
  EXPECT_TRUE(german.count(1997));
  // Unlike blank notes, a blank translation leaves the stored text alone.
  mem.save_translation(K, "German", 9, "h", "   ");  // blank: nothing
  EXPECT_EQ(mem.load_translations(K, "German").at(9).t, "t");
}

TEST_F(DocMemoryTest, AMalformedTranslationsFileReadsAsNothing) {
  fs::create_directories(docs());
  // Nothing is returned from this file, not even its well-formed page 1.
  std::ofstream(docs() / (K + ".translate.json")) << R"({"languages":{"French":{"pages":{"x":{"h":"a","t":"b"},"1":{"h":"a","t":"b"}}}}})";
  EXPECT_TRUE(mem.load_translations(K, "French").empty());
  std::ofstream(docs() / (K + ".translate.json")) << "{not json";
  EXPECT_TRUE(mem.load_translations(K, "French").empty());
}

TEST_F(DocMemoryTest, TheLeastRecentlyChangedDocumentGoesWithItsSideFiles) {
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 200; ++i) {
    std::string key = key_of(1000 + i);
    mem.update(key, {{"page", i}});
    // Sets the ages apart, as quick writes could share a time: the first record is 1000 hours old,
    // the last 801.
    fs::last_write_time(docs() / (key + ".json"), now - std::chrono::hours(1000 - i));
  }
  std::string oldest = key_of(1000);
  // These side files are newer than any record's set time, yet must go too: the age of the record
  // decides.
  std::ofstream(docs() / (oldest + ".ask.json")) << "{}";
  std::ofstream(docs() / (oldest + ".translate.json")) << "{}";
  mem.update(key_of(5000), {{"page", 1}});  // the 201st
  EXPECT_FALSE(fs::exists(docs() / (oldest + ".json")));
  EXPECT_FALSE(fs::exists(docs() / (oldest + ".ask.json")));
  EXPECT_FALSE(fs::exists(docs() / (oldest + ".translate.json")));
  // The next oldest stays, so one new document pushes out just one.
  EXPECT_TRUE(fs::exists(docs() / (key_of(1001) + ".json")));
  EXPECT_TRUE(fs::exists(docs() / (key_of(5000) + ".json")));
}

TEST_F(DocMemoryTest, ASavedCopyGetsTheMemory) {
  const std::string a = key_of(1), b = key_of(2), c = key_of(3);
  mem.update(a, {{"page", 5}, {"fit", nullptr}, {"bookmarks", {1, 2}}});
  mem.update(b, {{"zoom", 3}});
  mem.save_chat(a, json::array({{{"prompt", "p"}, {"answer", "a"}}}));
  mem.copy(a, b);
  json r = mem.load(b);
  EXPECT_EQ(r["page"], 5);
  EXPECT_EQ(r["fit"], nullptr);
  EXPECT_EQ(r["zoom"], 3);  // its own field stays
  EXPECT_EQ(mem.load_chat(b).size(), 1u);

  // A source with no memory but with translations gives only that file.
  std::string d = key_of(4);
  fs::create_directories(docs());
  std::ofstream(docs() / (d + ".translate.json")) << R"({"languages":{}})";
  // The copy must not make up an empty record or conversation for the target.
  mem.copy(d, c);
  EXPECT_TRUE(fs::exists(docs() / (c + ".translate.json")));
  EXPECT_FALSE(fs::exists(docs() / (c + ".json")));
  EXPECT_FALSE(fs::exists(docs() / (c + ".ask.json")));
}

TEST_F(DocMemoryTest, ConcurrentWritersLoseNothing) {
  // Two objects on one folder, so a lock held inside a single object would not be enough to pass.
  DocMemory other(home.path());  // a second store on the same folder
  const char* fields[] = {"page", "zoom", "spread", "notes"};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      DocMemory& store = w % 2 ? other : mem;
      for (int i = 0; i < 25; ++i) {
        json v;
        // Each writer has its own field and gives it a value of the right type, as the store drops
        // others.
        if (w == 2)
          v[fields[w]] = i % 2 == 0;
        else if (w == 3)
          v[fields[w]] = "note " + std::to_string(i);
        else
          v[fields[w]] = i;
        store.update(K, v);
        // The writers' pages don't overlap (0 to 24, 100 to 124 and so on), so the count of 100
        // below falls short if one save overwrites another.
        store.save_translation(K, "French", w * 100 + i, "h", "t");
      }
    });
  for (auto& t : writers) t.join();
  json r = mem.load(K);
  // A record written back from a stale read would be missing another writer's field.
  for (const char* f : fields) EXPECT_TRUE(r.contains(f)) << f;
  EXPECT_EQ(mem.load_translations(K, "French").size(), 100u);
  for (const auto& e : fs::directory_iterator(docs())) EXPECT_NE(e.path().extension(), ".tmp");
}
