// The page-call contract: safe, friendly, here, reword.
#include "frame/page_call.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <new>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/operations.h"
#include "pdf/mupdf.h"

namespace fs = std::filesystem;
using namespace vm;

namespace {

// These sentences are spelled out in full, so a change of wording in the program fails here.
// kSomethingWentWrong and kNotUnderstood come from the program itself; one test below compares the
// first with its literal text.
constexpr const char* kMissingSentence =
    "That file can't be found - it may have been moved or deleted.";
constexpr const char* kWindowsRefused =
    "Windows won't let us write there - the file may be open in another program. Close it and "
    "try again.";
constexpr const char* kLinuxRefused =
    "Linux won't let us write there - the file may be open in another program. Close it and try "
    "again.";
constexpr const char* kUnreadableSentence =
    "This file doesn't look like a PDF we can read - it may be damaged.";

// Each test gets a log file in a temporary folder and the platform it asks for; both are put
// back afterwards.
class PageCall : public ::testing::Test {
 protected:
  // The platform is saved first: a failed ASSERT leaves SetUp early, yet TearDown still runs and
  // puts saved_ back. mkdtemp writes the folder's real name over the X's in place, so it needs a
  // string of its own to change. The log can be attached once that folder exists.
  void SetUp() override {
    saved_ = platform();
    std::string pattern = (fs::temp_directory_path() / "vm-pagecall-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = dir_ / "log.txt";
    log::attach(log_);
    // Windows is the starting point because the wording is left alone there, so tests that don't
    // choose a platform can compare sentences exactly as thrown.
    set_platform(Platform::Windows);
  }
  // The log is detached before its folder goes, as the log file lies inside it. With an
  // error_code, remove_all reports trouble there instead of throwing out of the teardown.
  void TearDown() override {
    log::detach();
    set_platform(saved_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Reads the file afresh at each call and splits it at line breaks, so one log entry with details
  // counts as several lines. A log file that doesn't exist gives an empty list, the same as an
  // empty one.
  std::vector<std::string> log_lines() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_, log_;
  Platform saved_ = Platform::Linux;
};

// The stamp at the head of an entry, with its milliseconds after a comma and a closing blank, as
// in "2026-01-05 09:30:00,123 ". Tests join it to the rest of the line and use regex_match, which
// needs the whole line to fit, so extra text at the end fails too.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )";

}  // namespace

// ---------------------------------------------------------------------------------------------
// safe

TEST_F(PageCall, UserErrorBecomesItsSentenceAndOneInfoLine) {
  // The lambda names json as its return type because its body only throws: left to deduction it
  // would return void and not fit an operation that answers with json.
  json r = safe("go_to_page", []() -> json { throw UserError("That page doesn't exist."); });
  EXPECT_EQ(r, json({{"error", "That page doesn't exist."}}));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(kStamp + "INFO go_to_page: That page doesn't exist\\.")))
      << lines[0];
}

TEST_F(PageCall, OtherFailureGivesTheGenericSentenceAndErrorDetails) {
  json r = safe("render_page", []() -> json { throw std::runtime_error("index 7 out of range"); });
  EXPECT_EQ(r, json({{"error", kSomethingWentWrong}}));
  EXPECT_EQ(r["error"], "Something went wrong. Details were saved to the log file.");
  auto lines = log_lines();
  // An unexpected failure writes two lines: a stamped headline with the operation's name, then the
  // type and message without a stamp. A UserError writes a single INFO line instead.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + "ERROR render_page failed:")))
      << lines[0];
  EXPECT_EQ(lines[1], "std::runtime_error: index 7 out of range");
}

TEST_F(PageCall, FailureKindIsNamedInTheLog) {
  // FileMissing has a friendly sentence of its own, yet it is logged as a failure with details,
  // not as one INFO line. The type is expected with its namespace, so renaming or moving the class
  // changes the log.
  safe("save", []() -> json { throw FileMissing("/x/y.pdf"); });
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "vm::FileMissing: /x/y.pdf");
}

TEST_F(PageCall, NestedFailuresAreAllLogged) {
  json r = safe("open_file", []() -> json {
    try {
      throw std::runtime_error("inner trouble");
    } catch (...) {
      // throw_with_nested throws a type made from both std::logic_error and std::nested_exception,
      // which carries the inner failure along. Its printed name is therefore not plain
      // std::logic_error, and the check on the outer line looks for the message alone.
      std::throw_with_nested(std::logic_error("outer trouble"));
    }
  });
  EXPECT_EQ(r["error"], kSomethingWentWrong);
  auto lines = log_lines();
  // Headline, outer failure, "caused by:" and inner failure make four lines; each further level of
  // nesting would need its own pair.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("outer trouble"), std::string::npos);
  EXPECT_EQ(lines[2], "caused by:");
  EXPECT_EQ(lines[3], "std::runtime_error: inner trouble");
}

TEST_F(PageCall, NonStandardFailureIsCaughtToo) {
  // An int is no std::exception and has no what(), so a handler for std::exception alone would let
  // it through. The log can still name its type.
  json r = safe("odd", []() -> json { throw 42; });
  EXPECT_EQ(r, json({{"error", kSomethingWentWrong}}));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + "ERROR odd failed:")));
  EXPECT_NE(lines[1].find("int"), std::string::npos) << lines[1];
}

// A ValueError sits between the two other kinds: its own sentence is shown, as with a UserError,
// but the log entry is at ERROR level.
TEST_F(PageCall, ValueErrorShowsItsSentenceAtError) {
  json r = safe("save", []() -> json { throw ValueError("No document is open."); });
  EXPECT_EQ(r, json({{"error", "No document is open."}}));
  auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + "ERROR save failed:")));
}

TEST_F(PageCall, SuccessPassesThroughAndLogsNothing) {
  json record = {{"status", "Saved on this PC."}, {"changed", {1}}, {"dirty", false}};
  json r = safe("save", [&] { return record; });
  EXPECT_EQ(r, record);
  EXPECT_TRUE(log_lines().empty());
}

// Calling an empty std::function throws std::bad_function_call. The caller must get the generic
// sentence, not that exception.
TEST_F(PageCall, EmptyOperationIsAFailureNotACrash) {
  json r = safe("nothing", std::function<json()>());
  EXPECT_EQ(r, json({{"error", kSomethingWentWrong}}));
}

// The Part's table: status, items[].note and name on macOS and on Windows.
TEST_F(PageCall, MacRewordsTheMessageKeysOfASuccess) {
  // Three cases in one answer: a message key at the top, another inside a list item, and "name",
  // whose value has the same words but is a file name and must stay. The lambdas return a copy of
  // this const record, so the Windows run starts from the original words.
  const json record = {{"status", "Saved on this PC."},
                       {"items", json::array({{{"note", "Your PC is busy."}}})},
                       {"name", "this PC.pdf"}};
  set_platform(Platform::Mac);
  json mac = safe("save", [&] { return record; });
  EXPECT_EQ(mac["status"], "Saved on this Mac.");
  EXPECT_EQ(mac["items"][0]["note"], "Your Mac is busy.");
  EXPECT_EQ(mac["name"], "this PC.pdf");

  set_platform(Platform::Windows);
  json win = safe("save", [&] { return record; });
  EXPECT_EQ(win, record);
}

TEST_F(PageCall, MacRewordsAFailureToo) {
  set_platform(Platform::Mac);
  json r =
      safe("scan_start", []() -> json { throw UserError("No scanner is connected to this PC."); });
  EXPECT_EQ(r, json({{"error", "No scanner is connected to this Mac."}}));
  // Only the answer is reworded: the log keeps the sentence as it was thrown, with "PC", even on a
  // Mac.
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO scan_start: No scanner is connected to this PC."),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// reword

TEST_F(PageCall, RewordWalksEveryDepthButOnlyMessageKeys) {
  set_platform(Platform::Mac);
  // The keys from "note" to "sentence" are the message keys, and between them their values use all
  // three phrases with small and capital first letters. "text", "title", "path" and "lines" hold
  // the same phrases under keys that must be left alone. The rest checks nesting and values that
  // are not strings.
  json r = {
      {"note", "this PC"},
      {"error", "the PC"},
      {"detail", "your PC"},
      {"status", "This PC"},
      {"message", "The PC"},
      {"progress", "Your PC"},
      {"problem", "on this PC."},
      {"ai_note", "on the PC."},
      {"sentence", "on your PC."},
      {"text", "this PC"},
      {"title", "your PC"},
      {"path", "/the PC/a.pdf"},
      {"lines", {"this PC", "your PC"}},
      {"deep", {{"list", json::array({json::array({{{"status", "the PC"}}}), "the PC"})}}},
      {"detail_obj", {{"detail", {{"note", "your PC"}}}}},
      {"count", 3},
      {"flag", true},
  };
  reword(r);
  EXPECT_EQ(r["note"], "this Mac");
  EXPECT_EQ(r["error"], "the Mac");
  EXPECT_EQ(r["detail"], "your Mac");
  EXPECT_EQ(r["status"], "This Mac");
  EXPECT_EQ(r["message"], "The Mac");
  EXPECT_EQ(r["progress"], "Your Mac");
  EXPECT_EQ(r["problem"], "on this Mac.");
  EXPECT_EQ(r["ai_note"], "on the Mac.");
  EXPECT_EQ(r["sentence"], "on your Mac.");
  EXPECT_EQ(r["text"], "this PC");
  EXPECT_EQ(r["title"], "your PC");
  EXPECT_EQ(r["path"], "/the PC/a.pdf");
  EXPECT_EQ(r["lines"], json({"this PC", "your PC"}));
  // The record lies in a list within a list within a record, so the walk has to pass through both
  // kinds of container. The bare string beside it has no message key of its own and stays.
  EXPECT_EQ(r["deep"]["list"][0][0]["status"], "the Mac");
  EXPECT_EQ(r["deep"]["list"][1], "the PC");
  // Here the message key "detail" holds a record, not a string: there is nothing to reword in it
  // directly, but the walk must still go inside.
  EXPECT_EQ(r["detail_obj"]["detail"]["note"], "your Mac");
  EXPECT_EQ(r["count"], 3);
}

TEST_F(PageCall, RewordLeavesOtherPlatformsAndPlainValuesAlone) {
  json r = {{"status", "this PC"}};
  set_platform(Platform::Windows);
  reword(r);
  EXPECT_EQ(r["status"], "this PC");
  set_platform(Platform::Linux);
  reword(r);
  EXPECT_EQ(r["status"], "this PC");
  set_platform(Platform::Mac);
  // A string at the very top has no key, so nothing marks it as a message and it stays, even on a
  // Mac. In the list below, the loose string stays for the same reason while the record beside it
  // is reworded.
  json s = "this PC";
  reword(s);
  EXPECT_EQ(s, "this PC");
  json list = json::array({"this PC", {{"note", "this PC"}}});
  reword(list);
  EXPECT_EQ(list, json::array({"this PC", {{"note", "this Mac"}}}));
}

// ---------------------------------------------------------------------------------------------
// here

TEST_F(PageCall, HereOnMac) {
  set_platform(Platform::Mac);
  // The rule these pairs fix: "this", "the" or "your", with a small or capital first letter, then
  // exactly one blank, then "PC", standing as whole words. Letters, digits and underscores join a
  // word, accented letters included; quotes, dashes, brackets and a no-break space end it. So
  // "this PC's" changes and "this PCs" does not, and in "the PC PC" just the first is replaced.
  // When adding a case, note that a hex escape swallows any hex digits right after it: "\xa9the"
  // is fine, "\xa9and" is not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Save it on this PC.", "Save it on this Mac."},
      {"this PC's", "this Mac's"},
      {"this PCs", "this PCs"},
      {"THIS PC", "THIS PC"},
      {"PC", "PC"},
      {"", ""},
      {"The PC and your PC and this PC", "The Mac and your Mac and this Mac"},
      {"this  PC", "this  PC"},  // two blanks
      {"this\tPC", "this\tPC"},  // no blank
      {"athis PC", "athis PC"},  // "this" not a whole word
      {"_the PC", "_the PC"},
      {"2your PC", "2your PC"},
      {"this PC2", "this PC2"},
      {"this PC_x", "this PC_x"},
      {"this PCx", "this PCx"},
      {"(your PC)", "(your Mac)"},
      {"\"the PC\"", "\"the Mac\""},
      {"this PC\xe2\x80\x99s files", "this Mac\xe2\x80\x99s files"},  // curly apostrophe
      {"\xe2\x80\x94the PC", "\xe2\x80\x94the Mac"},                  // em dash before
      {"\xc3\xa9the PC", "\xc3\xa9the PC"},                           // a letter before
      {"this PC\xc3\xa9", "this PC\xc3\xa9"},                         // a letter after
      {"this PC\xc2\xa0now", "this Mac\xc2\xa0now"},                  // no-break space after
      {"on this PC.\nOn your PC too.", "on this Mac.\nOn your Mac too."},
      {"tHe PC", "tHe PC"},
      {"the PC PC", "the Mac PC"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(here(in), out) << in;
}

TEST_F(PageCall, HereElsewhereIsUnchanged) {
  set_platform(Platform::Windows);
  EXPECT_EQ(here("Save it on this PC."), "Save it on this PC.");
  set_platform(Platform::Linux);
  EXPECT_EQ(here("Save it on this PC."), "Save it on this PC.");
}

// ---------------------------------------------------------------------------------------------
// friendly

TEST_F(PageCall, FriendlySentences) {
  // Three sources of wording meet here: UserError and ValueError show their own message,
  // FileMissing, UnreadableDocument and ArgumentError get a fixed sentence, and the rest fall to
  // the generic one.
  EXPECT_EQ(friendly(UserError("Pick a page first.")), "Pick a page first.");
  EXPECT_EQ(friendly(FileMissing("/gone.pdf")), kMissingSentence);
  EXPECT_EQ(friendly(pdf::UnreadableDocument(2, "no objects found")), kUnreadableSentence);
  EXPECT_EQ(friendly(ValueError("No document is open.")), "No document is open.");
  // An empty message would show the user a blank error, so the generic sentence takes its place.
  EXPECT_EQ(friendly(ValueError("")), kSomethingWentWrong);
  // The engine's own wording is not shown. UnreadableDocument above is built from the same kind of
  // arguments, a code and a message, yet its type earns it a sentence.
  EXPECT_EQ(friendly(pdf::MupdfError(2, "cannot render")), kSomethingWentWrong);
  EXPECT_EQ(friendly(std::invalid_argument("stoi")), kSomethingWentWrong);
  EXPECT_EQ(friendly(std::runtime_error("")), kSomethingWentWrong);
  EXPECT_EQ(friendly(std::bad_alloc()), kSomethingWentWrong);
  // The count of arguments means nothing to a user; it is replaced by the sentence for a call that
  // was not understood.
  EXPECT_EQ(friendly(ArgumentError("takes 2 arguments, got 3")), kNotUnderstood);
}

TEST_F(PageCall, FriendlyForFileSystemFailures) {
  // A real failure of the file system: a missing file.
  try {
    (void)fs::file_size(dir_ / "no such file.pdf");
    FAIL() << "file_size did not throw";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(friendly(e), kMissingSentence);
  }
  // make_error_code on a std::errc gives a code of the generic category, while a code from the
  // operating system may be of the system category. Both kinds are tried for a missing file, so
  // the choice of sentence can't rest on one category alone.
  const auto fs_error = [](std::errc code) {
    return fs::filesystem_error("op", "/a.pdf", std::make_error_code(code));
  };
  EXPECT_EQ(friendly(fs_error(std::errc::no_such_file_or_directory)), kMissingSentence);
  EXPECT_EQ(friendly(std::system_error(ENOENT, std::system_category())), kMissingSentence);
  // A full disk and an overlong name are file system failures too, but neither is a missing file
  // nor a refusal, so they must not borrow those sentences.
  EXPECT_EQ(friendly(fs_error(std::errc::no_space_on_device)), kSomethingWentWrong);
  EXPECT_EQ(friendly(fs_error(std::errc::filename_too_long)), kSomethingWentWrong);

  // Three different codes count as one refusal. A read-only file system belongs here as well: to
  // the user the result is the same, the file can't be written.
  for (auto code : {std::errc::permission_denied, std::errc::operation_not_permitted,
                    std::errc::read_only_file_system}) {
    set_platform(Platform::Windows);
    EXPECT_EQ(friendly(fs_error(code)), kWindowsRefused);
    // A Mac gets the same sentence as Windows from friendly; Linux is the one platform here with a
    // different text.
    set_platform(Platform::Mac);
    EXPECT_EQ(friendly(fs_error(code)), kWindowsRefused);
    set_platform(Platform::Linux);
    EXPECT_EQ(friendly(fs_error(code)), kLinuxRefused);
  }
  set_platform(Platform::Windows);
  // AccessDenied carries a path and no system code, so its type alone has to lead to the refusal
  // sentence.
  EXPECT_EQ(friendly(AccessDenied("/a.pdf")), kWindowsRefused);
  set_platform(Platform::Linux);
  EXPECT_EQ(friendly(AccessDenied("/a.pdf")), kLinuxRefused);
}

TEST_F(PageCall, ErrorResultIsJustTheSentence) {
  EXPECT_EQ(error_result("No document is open."), json({{"error", "No document is open."}}));
}

// ---------------------------------------------------------------------------------------------
// call_arguments and the log's bytes

TEST(CallArguments, AListOrNothingElse) {
  // Brackets nested to a given depth: nested(3) is "[[[]]]".
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // nullopt stands for a refused call. An empty body means no arguments, the same as "[]", while
  // "{}" and "3" are valid JSON but no list. An escaped surrogate pair becomes one character,
  // U+1F600, whereas half a pair or a raw 0xFF byte is refused. The last two rows pin the limit:
  // exactly kMaxCallDepth levels pass and one more fails.
  const struct {
    std::string body;
    std::optional<json> args;
  } cases[] = {
      {"", json::array()},
      {"[]", json::array()},
      {R"([1, "a", {"b": [null]}])", json::parse(R"([1, "a", {"b": [null]}])")},
      {R"(["\u00e9\ud83d\ude00"])", json::array({"\u00e9\U0001F600"})},
      {"{}", std::nullopt},
      {"3", std::nullopt},
      {"[1,", std::nullopt},
      {R"(["\ud800"])", std::nullopt},  // a lone surrogate
      {R"(["\udc00x"])", std::nullopt},
      {"[\"\xff\"]", std::nullopt},
      {nested(kMaxCallDepth), json::parse(nested(kMaxCallDepth))},
      {nested(kMaxCallDepth + 1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(call_arguments(c.body), c.args) << c.body.substr(0, 40);
}

TEST(CallArguments, ARecordArgumentIsReadWhereItLies) {
  // A workbook of 100,000 rows arrives as one argument: copying its tree cost more than saving it.
  Operations ops;
  // Keeps the address of the value the operation was given, so the test can tell the caller's own
  // object from a copy with equal contents.
  const json* seen = nullptr;
  ops.add("look", std::function<json(const json&)>([&](const json& v) {
            seen = &v;
            return json{{"n", v.size()}};
          }),
          {"sheets"});
  ops.add("keep", std::function<json(json)>([](json v) {
            v.push_back(4);  // its own copy: the caller's list stays as sent
            return json{{"n", v.size()}};
          }),
          {"list"});
  const json args = json::array({json::array({1, 2, 3})});
  EXPECT_EQ(ops.call("look", args), (json{{"n", 3}}));
  // Equal addresses prove that a parameter of type const json& refers straight into the argument
  // list.
  EXPECT_EQ(seen, &args[0]);
  EXPECT_EQ(ops.call("keep", args), (json{{"n", 4}}));
  EXPECT_EQ(args, json::array({json::array({1, 2, 3})}));
  // Text is accepted for a json parameter as well. The size is 1 because json counts a single
  // value as one element, whatever the length of the text.
  EXPECT_EQ(ops.call("look", json::array({"text"})), (json{{"n", 1}}));
  // A call with too few arguments comes back as an answer holding an error, not as an exception.
  EXPECT_EQ(ops.call("look", json::array()).value("error", ""), kNotUnderstood);
}

TEST(CallArguments, AWorkbookOfRowsReadsAsOneParseWould) {
  // Calls of a megabyte and more with a list of thousands of items are read in pieces: the
  // value must be the one parse's, and a fault anywhere in the list must still refuse the call.
  const auto rows = [](int n, const std::string& odd_row = "", int odd_at = -1) {
    // Writes n rows, with odd_row in place of the one at odd_at, counted from 0. The default of -1
    // matches no row, so the list stays regular.
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      if (i) out += ", ";
      if (i == odd_at) {
        out += odd_row;
        continue;
      }
      // Each row holds quotes, a bracket pair and braces inside a text, so a reader that looks for
      // the ends of items by counting brackets must know when it is inside a string. Pages change
      // after 40 rows: row 39 is on page 1 and row 40 on page 2.
      out += R"({"cells": ["2026-01-)" + std::to_string(1 + i % 28) +
             R"(", "Shop \"A, [B]\" {c} \u00e9 )" + std::to_string(i) + R"(", "", "12.50", null], "page": )" +
             std::to_string(1 + i / 40) + "}";
    }
    return out + "]";
  };
  // The rows lie three levels down, in a record in a list in the call. What is passed as more
  // follows the row list inside the same record, which lets a case repeat the "rows" key.
  const auto call = [](const std::string& sheet_rows, const std::string& more = "") {
    return R"(["xlsx", [{"name": "T", "kind": "table", "rows": )" + sheet_rows + more + R"(}], "/tmp/a b.xlsx"])";
  };
  // Here the long list is the call itself, not something inside it. 200,000 multiples of 7 with
  // their commas come to about 1.4 million bytes, enough for the size check below.
  const std::string numbers = [] {
    std::string out = "[";
    for (int i = 0; i < 200000; ++i) out += (i ? "," : "") + std::to_string(i * 7);
    return out + "]";
  }();
  // The valid cases are those where reading in pieces could go astray: with a repeated key the
  // later, empty list wins, and escaped control characters in a row are plain data. The broken
  // ones put the fault deep in the list or after the call's end; a row of one blank leaves two
  // commas with nothing between them.
  const struct {
    const char* what;
    std::string body;
    bool valid;
  } cases[] = {
      {"rows", call(rows(12000)), true},
      {"the call itself the longest list", numbers, true},
      {"the list dropped by a repeated key", call(rows(12000), R"(, "rows": [])"), true},
      {"the list's own mark in a row", call(rows(12000, R"({"cells": ["\u0001\u0002\u0003\u0004"]})", 5000)), true},
      {"an empty row list in a row", call(rows(12000, R"({"cells": []})", 11999)), true},
      {"a broken row", call(rows(12000, R"({"cells": [1,]})", 6000)), false},
      {"a missing row", call(rows(12000, " ", 3000)), false},
      {"a lone surrogate far in", call(rows(12000, R"({"cells": ["\ud800"]})", 9000)), false},
      {"a bracket of the other kind", call(rows(12000, R"({"cells": [1}})", 9000)), false},
      {"left open", call(rows(12000)) + R"([{"cells": ["an open text)", false},
  };
  for (const auto& c : cases) {
    // 1u << 20 is 1,048,576 bytes. A shorter body would not count as a large call and the case
    // would prove nothing, so keep the row counts high enough if the rows ever get shorter.
    ASSERT_GE(c.body.size(), 1u << 20) << c.what;
    const std::optional<json> args = call_arguments(c.body);
    // json::parse throws on a broken body, so the refused cases must leave the loop before the
    // comparison below.
    if (!c.valid) {
      EXPECT_EQ(args, std::nullopt) << c.what;
      continue;
    }
    EXPECT_EQ(args, json::parse(c.body)) << c.what;
  }
}

TEST(CallArguments, ALargeCallIsRefusedWhereASmallOneIs) {
  // The same list of a few items and of a megabyte's worth, with odd bytes put at one item:
  // both answer alike. A byte-order mark is no part of a JSON text inside it, but each item
  // read on its own saw one at the start of its own text.
  const std::string bom = "\xEF\xBB\xBF";
  // Builds n items and puts before and after directly around item number at, counted from 0; -1
  // leaves all items bare.
  const auto body = [](int n, const std::string& before, const std::string& after, int at) {
    std::string out = R"(["xlsx", [)";
    for (int k = 0; k < n; ++k) {
      if (k) out += ",";
      if (k == at) out += before;
      out += R"({"cells": ["2026-01-05", "Shop )" + std::to_string(k) + R"(", 12.5]})";
      if (k == at) out += after;
    }
    return out + R"(], "/tmp/a.xlsx"])";
  };
  enum Where { First, Middle, Last };
  // JSON allows just four blanks between values: space, tab, line feed and carriage return. The
  // last two cases use them and must pass; a byte-order mark, or part of one, is none of them,
  // even after a real blank.
  const struct {
    const char* what;
    std::string before, after;
    Where where;
    bool valid;
  } cases[] = {
      {"a mark after a comma", bom, "", Middle, false},
      {"a mark before the first item", bom, "", First, false},
      {"a mark before the last item", bom, "", Last, false},
      {"a mark after an item", "", bom, Middle, false},
      {"a mark after a blank", " " + bom, "", Middle, false},
      {"half a mark", "\xEF\xBB", "", Middle, false},
      {"a lone first byte of a mark", "\xEF", "", First, false},
      {"blanks", " \n\t", "\r ", Middle, true},
      {"blanks around the first item", "\n", " ", First, true},
  };
  for (const auto& c : cases) {
    // Turns a place into an item number for either size: Middle is item 20 of 40 and item 20,000
    // of 40,000, Last is 39 and 39,999.
    const auto at = [&](int n) { return c.where == First ? 0 : c.where == Middle ? n / 2 : n - 1; };
    const std::string small = body(40, c.before, c.after, at(40));
    const std::string large = body(40000, c.before, c.after, at(40000));
    ASSERT_GE(large.size(), 1u << 20) << c.what;
    const std::optional<json> a = call_arguments(small), b = call_arguments(large);
    EXPECT_EQ(a.has_value(), c.valid) << c.what;
    EXPECT_EQ(b.has_value(), c.valid) << c.what;
    // The test of b keeps a wrongly refused large call from being dereferenced; the EXPECT above
    // has already reported it.
    if (c.valid && b) {
      EXPECT_EQ(*b, json::parse(large)) << c.what;
    }
  }
  // A mark before the whole call is the one place one parse allows it; the long call agrees.
  EXPECT_EQ(call_arguments(bom + body(40000, "", "", -1)).has_value(), call_arguments(bom + body(40, "", "", -1)).has_value());
}

TEST(CallArguments, AMillionDeepIsRefusedWithoutRecursing) {
  // A reader that called itself for each bracket would use up the stack and bring down the whole
  // test program. Getting nullopt back shows that the depth is limited before that can happen.
  const std::string body = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_EQ(call_arguments(body), std::nullopt);
  EXPECT_EQ(call_arguments(std::string(1'000'000, '{')), std::nullopt);
}

TEST_F(PageCall, LogLinesAreUtf8WhateverTheMessageWasMadeOf) {
  // Four kinds of bytes in one message: 0xFF and 0xFE, which UTF-8 never uses; a proper é; a
  // surrogate written as three bytes; and a first byte whose second is cut off by the end.
  log::info("message not understood: \xff\xfe caf\xc3\xa9 \xed\xa0\x80 \xc3");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // valid_utf8 returning the line unchanged means there was nothing left to repair in the file.
  // The next two checks make sure that é survived and that bad bytes became U+FFFD instead of
  // vanishing.
  EXPECT_EQ(valid_utf8(lines[0]), lines[0]);
  EXPECT_NE(lines[0].find("caf\xc3\xa9"), std::string::npos);
  EXPECT_NE(lines[0].find("\xef\xbf\xbd"), std::string::npos);
}

TEST(AnswerText, IsTheCompactDumpOfEveryKindOfAnswer) {
  const std::string picture = "data:image/png;base64," + std::string(300000, 'A') + "+/=";
  // Beside plain values the list has what a writer of JSON gets wrong most easily: control
  // characters, quotes in a key, broken UTF-8, empty containers inside others, and a very long
  // text. The record with "b" before "a" checks the order too, since json keeps its keys sorted by
  // name.
  const json cases[] = {
      json::object(),
      json::array(),
      nullptr,
      true,
      42,
      -3.25,
      1e300,
      "plain",
      "",
      "quote \" backslash \\ slash / tab \t newline \n bell \x07 delete \x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "broken \xff\xfe UTF-8 \xc3",
      {{"page", 3}, {"zoom", 1.5}, {"src", picture}},
      {{"b", {1, "two", nullptr, {{"c", json::array()}}}}, {"a", "first by name"}, {"\"key\"", false}},
      json::array({json::object(), json::array({json::array()}), "x"}),
  };
  for (const json& value : cases) {
    // -1 asks for no line breaks or indents, false leaves characters beyond ASCII as they are, and
    // replace puts U+FFFD for broken bytes. The default handler would throw on the "broken" case.
    const std::string expected = value.dump(-1, ' ', false, json::error_handler_t::replace);
    SCOPED_TRACE(expected.substr(0, 80));
    EXPECT_EQ(answer_text(value), expected);
  }
}
