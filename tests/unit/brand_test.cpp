// The product identity from brand.json, and the build's record.
#include "frame/brand.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using namespace vm;

namespace {

// SetUp and TearDown both walk this list, so a variable missing from it is neither cleared nor
// restored. A test that sets another one, such as BRAND_UPDATE_KEYS, has to unset it itself.
constexpr const char* kVars[] = {"BRAND_NAME",    "BRAND_AI_NAME",   "BRAND_VERSION",
                                 "BRAND_TAGLINE", "BRAND_PUBLISHER", "BRAND_UPDATE_URL"};

// A temporary folder for brand files, and the BRAND_* environment cleared for the test and put
// back afterwards.
class BrandFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and dir_
    // may take the path only after the call.
    std::string pattern = (fs::temp_directory_path() / "vm-brand-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* v : kVars) {
      // The text is copied into the map before unsetenv, because the pointer from getenv need not
      // stay valid once the environment changes. A variable that was not set gets no entry.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : kVars) {
      // An entry means the variable existed, even with empty text, and it is set again; no entry
      // means it has to be absent again, not empty.
      if (auto it = saved_.find(v); it != saved_.end())
        setenv(v, it->second.c_str(), 1);
      else
        unsetenv(v);
    }
    // With an error_code the removal reports failure through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before its path is returned. Binary mode writes the bytes unchanged.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  fs::path dir_;
  std::map<std::string, std::string> saved_;
};

// Compares the text fields only; update_keys is left to its own test.
void expect_defaults(const Brand& b) {
  EXPECT_EQ(b.name, "Velmorant");
  EXPECT_EQ(b.ai_name, "Tavisk AI");
  EXPECT_EQ(b.version, "0.1.0");
  EXPECT_EQ(b.tagline, "PDF and document helper");
  EXPECT_EQ(b.publisher, "Velmorant");
  EXPECT_EQ(b.update_url, "");
}

}  // namespace

TEST_F(BrandFiles, DefaultsWithoutAFile) {
  expect_defaults(load_brand({}));
  expect_defaults(load_brand({dir_ / "missing.json"}));
}

TEST_F(BrandFiles, ValuesAreTrimmedAndBlankOnesIgnored) {
  // In a raw string the \n reaches the parser as a JSON escape, so ai_name really ends in a line
  // break and trimming has to remove that too. Null counts like blank, and the unknown key
  // "colour" is passed over.
  auto f = write("brand.json", R"({"name": "   ", "ai_name": "  Quill AI \n", "version": "",
                                    "tagline": null, "publisher": "Acme Ltd", "colour": "red"})");
  Brand b = load_brand({f});
  EXPECT_EQ(b.name, "Velmorant");
  EXPECT_EQ(b.ai_name, "Quill AI");
  EXPECT_EQ(b.version, "0.1.0");
  EXPECT_EQ(b.tagline, "PDF and document helper");
  EXPECT_EQ(b.publisher, "Acme Ltd");
}

TEST_F(BrandFiles, NumbersCountAsText) {
  auto f = write("brand.json", R"({"version": 2})");
  EXPECT_EQ(load_brand({f}).version, "2");
}

TEST_F(BrandFiles, UpdateUrlOnlyWhenHttps) {
  EXPECT_EQ(
      load_brand({write("a.json", R"({"update_url": "http://example.org/m.json"})")}).update_url,
      "");
  // The scheme is compared with case, so HTTPS in capitals is dropped as plain http is.
  EXPECT_EQ(
      load_brand({write("b.json", R"({"update_url": "HTTPS://example.org/m.json"})")}).update_url,
      "");
  EXPECT_EQ(load_brand({write("c.json", R"({"update_url": "ftp://example.org"})")}).update_url, "");
  // Trimming comes before the scheme check; otherwise the leading space would make this address
  // fail.
  EXPECT_EQ(
      load_brand({write("d.json", R"({"update_url": " https://example.org/m.json "})")}).update_url,
      "https://example.org/m.json");
}

TEST_F(BrandFiles, MalformedCandidatesAreSkippedAndTheFirstReadableWins) {
  // Three kinds of bad candidate: JSON that breaks off, valid JSON that is an array instead of an
  // object, and, in an ordinary string literal, two bytes that are not valid UTF-8.
  auto broken = write("broken.json", R"({"name": "Broken",)");
  auto list = write("list.json", R"(["name", "Listed"])");
  auto bad_utf8 = write("utf8.json", "{\"name\": \"Bad\xff\xfe\"}");
  auto first = write("first.json", R"({"name": "First"})");
  auto second = write("second.json", R"({"name": "Second", "version": "9.9"})");
  Brand b = load_brand({dir_ / "missing.json", broken, list, bad_utf8, first, second});
  EXPECT_EQ(b.name, "First");
  EXPECT_EQ(b.version, "0.1.0");  // the second file is never read
}

// Values are not merged across candidates: {} is a readable object, so it is chosen and the
// defaults fill in what it lacks.
TEST_F(BrandFiles, AFileWithoutTheKeysStillEndsTheSearch) {
  auto empty = write("empty.json", "{}");
  auto second = write("second.json", R"({"name": "Second"})");
  EXPECT_EQ(load_brand({empty, second}).name, "Velmorant");
}

TEST_F(BrandFiles, BrandValue) {
  Brand b;
  b.update_url = "https://example.org";
  EXPECT_EQ(brand_value(b, "name"), "Velmorant");
  EXPECT_EQ(brand_value(b, "ai_name"), "Tavisk AI");
  EXPECT_EQ(brand_value(b, "version"), "0.1.0");
  EXPECT_EQ(brand_value(b, "tagline"), "PDF and document helper");
  EXPECT_EQ(brand_value(b, "publisher"), "Velmorant");
  EXPECT_EQ(brand_value(b, "update_url"), "https://example.org");
  // An unknown key gives nullopt, not empty text, and keys match with case, so "NAME" is unknown
  // as well.
  EXPECT_EQ(brand_value(b, "stem"), std::nullopt);
  EXPECT_EQ(brand_value(b, "NAME"), std::nullopt);
}

TEST_F(BrandFiles, SetBrandFixesTheRun) {
  // The brand is shared by the whole process, so a copy is taken first and put back for the tests
  // that run later.
  const Brand saved = brand();
  Brand b;
  b.name = "Quill";
  set_brand(b);
  EXPECT_EQ(brand().name, "Quill");
  set_brand(saved);
  EXPECT_EQ(brand().name, saved.name);
}

// ---------------------------------------------------------------------------------------------

TEST_F(BrandFiles, BuildTakesTheFileThenTheEnvironment) {
  auto f = write("brand.json", R"({"name": "FromFile", "version": "1.2", "publisher": "P"})");
  setenv("BRAND_NAME", "  Acme Reader ", 1);
  setenv("BRAND_AI_NAME", "Acme AI", 1);
  setenv("BRAND_VERSION", "2.3.4.5", 1);
  setenv("BRAND_PUBLISHER", "   ", 1);  // blank: the file's value stays
  setenv("BRAND_UPDATE_URL", "https://acme.example/manifest.json", 1);
  Brand b = brand_for_build(f);
  EXPECT_EQ(b.name, "Acme Reader");
  EXPECT_EQ(b.ai_name, "Acme AI");
  EXPECT_EQ(b.version, "2.3.4.5");
  EXPECT_EQ(b.tagline, "PDF and document helper");
  EXPECT_EQ(b.publisher, "P");
  EXPECT_EQ(b.update_url, "https://acme.example/manifest.json");
}

TEST_F(BrandFiles, UpdateKeysComeFromTheFileOrTheBuildsEnvironment) {
  // Key entries are trimmed, and the number and the blank are dropped without losing the rest or
  // their order. A bare string in place of the array gives no keys.
  auto f = write("brand.json", R"({"update_keys": [" k1 ", 7, "", "k2"]})");
  EXPECT_EQ(load_brand({f}).update_keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(load_brand({write("n.json", R"({"update_keys": "k1"})")}).update_keys.empty());
  // Commas, spaces and tabs all separate keys here, and the result replaces k1 and k2 from the
  // file instead of adding to them.
  setenv("BRAND_UPDATE_KEYS", "a1, b2\tc3", 1);
  EXPECT_EQ(brand_for_build(f).update_keys, (std::vector<std::string>{"a1", "b2", "c3"}));
  unsetenv("BRAND_UPDATE_KEYS");
}

TEST_F(BrandFiles, BuildWithoutFileOrEnvironmentGivesTheDefaults) {
  expect_defaults(brand_for_build(dir_ / "missing.json"));
}

TEST_F(BrandFiles, BuildDropsAPlainHttpUpdateUrl) {
  setenv("BRAND_UPDATE_URL", "http://acme.example/manifest.json", 1);
  EXPECT_EQ(brand_for_build(dir_ / "missing.json").update_url, "");
}

TEST_F(BrandFiles, BuildAcceptsOneToFourNumbers) {
  // The version stays text: "007" comes back with its zeros.
  for (const char* v : {"1", "1.2", "1.2.3", "1.2.3.4", "10.0.2024", "007"}) {
    setenv("BRAND_VERSION", v, 1);
    EXPECT_EQ(brand_for_build(dir_ / "missing.json").version, v);
  }
}

TEST_F(BrandFiles, BuildRefusesABadVersion) {
  for (const char* v : {"1.2.3.4.5", "v1.2", "1..2", "1.2.", ".1", "1.2-beta", "1,2", "1. 2"}) {
    setenv("BRAND_VERSION", v, 1);
    try {
      brand_for_build(dir_ / "missing.json");
      // ADD_FAILURE doesn't end the test, so one accepted version doesn't keep the rest of the
      // list from being tried.
      ADD_FAILURE() << "accepted " << v;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("brand version must look like 1.2.3, not '") + v + "'");
    }
  }
  // The loop leaves "1. 2" set, and the environment wins over the file, so without this the throw
  // below would come from that value and "one" would go unchecked.
  unsetenv("BRAND_VERSION");
  auto f = write("brand.json", R"({"version": "one"})");
  EXPECT_THROW(brand_for_build(f), std::invalid_argument);
}
