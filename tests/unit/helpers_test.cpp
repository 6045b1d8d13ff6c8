// read_file, unique, nice_time, base64 and data_url, colours, file_stem, log_time, the log.
#include "frame/helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/brand.h"
#include "frame/log.h"

namespace fs = std::filesystem;
using namespace vm;

namespace {

// A fresh folder under the system's temporary folder, removed with everything in it.
class HelperTempDir {
 public:
  // mkdtemp overwrites the six X's in place with a unique suffix, so it needs a writable buffer,
  // which pattern.data() gives. If it fails, the constructor throws and the destructor does not
  // run, so there is no folder to remove.
  HelperTempDir() {
    std::string pattern = (fs::temp_directory_path() / "vm-helpers-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~HelperTempDir() {
    // The error_code form of remove_all reports failure through ec instead of throwing, since an
    // exception leaving a destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // The temporary stream is closed at the end of its statement, so the one-byte file is on disk
  // before the path is returned.
  fs::path touch(const std::string& name) const {
    std::ofstream(path_ / name) << "x";
    return path_ / name;
  }

 private:
  fs::path path_;
};

// getline yields no extra empty line after a final newline: "a\nb\n" gives two lines and empty
// text gives none. The line counts in the log tests rest on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied into a string here because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ. Functions such as localtime_r need not notice a changed
    // variable by themselves.
    tzset();
  }
  ~ScopedTz() {
    // Unset and empty are different states: an empty TZ means UTC, an unset one the system's own
    // zone. So a variable that was missing is removed again, not set to "".
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all before the test.
  std::optional<std::string> old_;
};

// A decoder of the test's own, so the encoder is checked against something other than itself.
// Example: "Zg==" gives Z = 25 and g = 32, so the buffer holds 25 * 64 + 32 = 1632 in 12 bits;
// shifted right by 4 that is 102, the letter f. The 4 bits left over are dropped at the first '='.
std::string unbase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) throw std::runtime_error("not base64");
    // The buffer is not cleared between characters. Old bits run off the top, which is well
    // defined for an unsigned type, and at most 12 low bits are still needed here; the 0xff mask
    // below cuts away the rest.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(HelpersUnique, FreePathComesBackAsItIs) {
  HelperTempDir dir;
  EXPECT_EQ(unique(dir.path() / "Report.pdf"), dir.path() / "Report.pdf");
}

TEST(HelpersUnique, CounterWorksOnTheStemAskedFor) {
  HelperTempDir dir;
  dir.touch("Report.pdf");
  EXPECT_EQ(unique(dir.path() / "Report.pdf"), dir.path() / "Report (2).pdf");
  dir.touch("Report (2).pdf");
  EXPECT_EQ(unique(dir.path() / "Report.pdf"), dir.path() / "Report (3).pdf");
}

TEST(HelpersUnique, SkipsEveryTakenNumber) {
  HelperTempDir dir;
  dir.touch("a.txt");
  dir.touch("a (2).txt");
  dir.touch("a (3).txt");
  dir.touch("a (5).txt");
  // The first gap wins: 4 is free, so the taken 5 beyond it plays no part.
  EXPECT_EQ(unique(dir.path() / "a.txt"), dir.path() / "a (4).txt");
}

TEST(HelpersUnique, NameWithoutExtension) {
  HelperTempDir dir;
  dir.touch("notes");
  EXPECT_EQ(unique(dir.path() / "notes"), dir.path() / "notes (2)");
}

// The split follows std::filesystem's rules: the stem of ".profile" is the whole name, and
// "archive.tar.gz" has the stem "archive.tar" and the extension ".gz", so the counter lands before
// the last dot.
TEST(HelpersUnique, LeadingDotIsNoExtensionAndLastDotSplits) {
  HelperTempDir dir;
  dir.touch(".profile");
  dir.touch("archive.tar.gz");
  EXPECT_EQ(unique(dir.path() / ".profile"), dir.path() / ".profile (2)");
  EXPECT_EQ(unique(dir.path() / "archive.tar.gz"), dir.path() / "archive.tar (2).gz");
}

TEST(HelpersUnique, FoldersAndDanglingLinksCountAsTaken) {
  HelperTempDir dir;
  fs::create_directory(dir.path() / "out");
  EXPECT_EQ(unique(dir.path() / "out"), dir.path() / "out (2)");
  // The link's target does not exist. fs::exists follows links and would call this path free, so
  // the name has to be judged by the link itself.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link.pdf");
  EXPECT_EQ(unique(dir.path() / "link.pdf"), dir.path() / "link (2).pdf");
}

TEST(HelpersUnique, RelativeNameStaysRelative) {
  EXPECT_EQ(unique("no-such-file-velmorant.pdf"), fs::path("no-such-file-velmorant.pdf"));
}

// ---------------------------------------------------------------------------------------------

TEST(HelpersReadFile, WholeFilesOfEverySize) {
  HelperTempDir dir;
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(7);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(random());
    return s;
  };
  struct Case {
    const char* what;
    std::string content;
  };
  // The NUL case passes its length, 4, because a string built from the bare literal would end at
  // the first NUL. 65537 is 65536 + 1, and the last case adds 11 bytes so that its size is no
  // round number.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"with NUL bytes", std::string("a\0b\0", 4)},
      {"just past one read's piece", bytes(65537)},
      {"a few megabytes", bytes(3 * 1024 * 1024 + 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = dir.path() / "f.bin";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto read = read_file(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), c.content.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(*read == c.content);
  }
  EXPECT_FALSE(read_file(dir.path() / "missing.bin"));
  // On Linux a folder can be opened for reading and fails only at the read itself, so a successful
  // open is not enough to return content.
  EXPECT_FALSE(read_file(dir.path())) << "a folder has no bytes to read";
  // A file whose size says nothing (the kernel's own) is read to its end all the same.
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

TEST(HelpersNiceTime, NothingToShow) {
  EXPECT_EQ(nice_time(std::nullopt), std::nullopt);
  EXPECT_EQ(nice_time(""), std::nullopt);
  EXPECT_EQ(nice_time("?"), std::nullopt);
}

TEST(HelpersNiceTime, UnreadableTextComesBackUnchanged) {
  ScopedTz tz("UTC");
  // Dates must exist in the calendar: 2027 is no leap year, so its 29 February is refused, while
  // 2028-02-29 is accepted in the next test. A fraction needs seconds before it and digits after
  // it, and surrounding spaces are not trimmed.
  for (const char* text : {"yesterday",
                           "2026-02-30",
                           "2027-02-29",
                           "2026-13-01",
                           "2026-00-10",
                           "0000-01-01",
                           "2026-1-5",
                           "2026-10-28T25:00",
                           "2026-10-28T23:60",
                           "2026-10-28T23:30:61",
                           "2026-10-28T23:30+",
                           "2026-10-28T23:30+1",
                           "2026-10-28T23:30Zulu",
                           "2026-10-28T23:30.5",
                           "2026-10-28T23:30:00.",
                           "2026-10-28X23:30",
                           " 2026-10-28",
                           "2026-10-28 ",
                           "2026-10-28T",
                           "2026-10-28T23:30+24:00",
                           "2026/10/28"}) {
    EXPECT_EQ(nice_time(std::string(text)), std::optional<std::string>(text)) << text;
  }
}

TEST(HelpersNiceTime, FormsOfTheSpec) {
  ScopedTz tz("UTC");
  EXPECT_EQ(nice_time("2026-10-28 23:30+00:00"), "28 Oct 2026, 23:30");
  EXPECT_EQ(nice_time("2026-11-05T09:05"), "5 Nov 2026, 09:05");
  // Seconds are cut off, not rounded: 09:05:59 stays 09:05.
  EXPECT_EQ(nice_time("2026-11-05T09:05:59"), "5 Nov 2026, 09:05");
  EXPECT_EQ(nice_time("2026-11-05T09:05:07.123456Z"), "5 Nov 2026, 09:05");
  EXPECT_EQ(nice_time("2026-11-05T09:05:07,5Z"), "5 Nov 2026, 09:05");
  EXPECT_EQ(nice_time("2026-11-05"), "5 Nov 2026, 00:00");
  EXPECT_EQ(nice_time("2028-02-29T12:00"), "29 Feb 2028, 12:00");
}

TEST(HelpersNiceTime, OffsetsAreConvertedToLocalTime) {
  ScopedTz tz("UTC");
  // The offset is subtracted to reach UTC: 23:30 at +01:00 is 22:30. A negative one adds, so 22:00
  // at -05:00 becomes 03:00 the next day, here across the year's end. The last case crosses it
  // backwards: 00:30 less 45 minutes is 23:45 on 31 December.
  EXPECT_EQ(nice_time("2026-10-28T23:30+01:00"), "28 Oct 2026, 22:30");
  EXPECT_EQ(nice_time("2026-10-28T23:30+0130"), "28 Oct 2026, 22:00");
  EXPECT_EQ(nice_time("2026-10-28T23:30+02"), "28 Oct 2026, 21:30");
  EXPECT_EQ(nice_time("2026-12-31T22:00-05:00"), "1 Jan 2027, 03:00");
  EXPECT_EQ(nice_time("2026-01-01T00:30:00+00:45"), "31 Dec 2025, 23:45");
}

TEST(HelpersNiceTime, LocalZoneIsUsed) {
  ScopedTz tz("ABC-02");  // POSIX: two hours east of UTC, no tz database needed
  EXPECT_EQ(nice_time("2026-10-28T23:30Z"), "29 Oct 2026, 01:30");
  // 23:30 at +02:00 is 21:30 UTC, and the zone's two hours bring it back to 23:30.
  EXPECT_EQ(nice_time("2026-10-28T23:30+02:00"), "28 Oct 2026, 23:30");
  // Without an offset the time already is local time.
  EXPECT_EQ(nice_time("2026-10-28T23:30"), "28 Oct 2026, 23:30");
}

// ---------------------------------------------------------------------------------------------

TEST(HelpersBase64, StandardVectors) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("foob"), "Zm9vYg==");
  EXPECT_EQ(base64("fooba"), "Zm9vYmE=");
  EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
  // Reaches the last two letters of the alphabet: the bits of fb ff 00 split into 62, 63, 60 and
  // 0, which are '+', '/', '8' and 'A'. The length is passed because of the NUL byte.
  EXPECT_EQ(base64(std::string("\xfb\xff\x00", 3)), "+/8A");
}

TEST(HelpersBase64, DataUrl) {
  EXPECT_EQ(data_url(std::string("\x89PNG", 4), "image/png"), "data:image/png;base64,iVBORw==");
  EXPECT_EQ(data_url("", "text/plain"), "data:text/plain;base64,");
}

TEST(HelpersBase64, LargeInputAcrossBlocksRoundTrips) {
  // Larger than the encoder's 3 MiB block, not a multiple of three.
  std::mt19937 gen(7);
  // 3145728 + 3000 + 2 = 3148730 bytes, which leaves two over after division by three. The encoded
  // text is then 1049577 groups of four, 4198308 characters, with a single '=' at its end.
  std::string bytes(3 * (1u << 20) + 3 * 1000 + 2, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  const std::string encoded = base64(bytes);
  EXPECT_EQ(encoded.size(), (bytes.size() + 2) / 3 * 4);
  // An output buffer sized beforehand but not filled to its end would show up here as NUL
  // characters.
  EXPECT_EQ(encoded.find('\0'), std::string::npos);
  EXPECT_EQ(encoded.substr(encoded.size() - 1), "=");
  // unbase64 stops at the first '=', so padding written at the end of an inner block would shorten
  // the result and fail here.
  EXPECT_EQ(unbase64(encoded), bytes);
  EXPECT_EQ(data_url(bytes, "image/png"), "data:image/png;base64," + encoded);
}

// ---------------------------------------------------------------------------------------------

TEST(HelpersColour, HexToFractions) {
  // The doubles are compared exactly, so hex_rgb has to arrive at the same values as these
  // divisions by 255. In the short form each digit is doubled: "#abc" reads as "#aabbcc".
  const Rgb aabbcc{0xaa / 255.0, 0xbb / 255.0, 0xcc / 255.0};
  EXPECT_EQ(hex_rgb("#abc"), aabbcc);
  EXPECT_EQ(hex_rgb("#aabbcc"), aabbcc);
  EXPECT_EQ(hex_rgb("AABBCC"), aabbcc);
  EXPECT_EQ(hex_rgb("##aAbBcC"), aabbcc);
  EXPECT_EQ(hex_rgb("#aabbcc99"), aabbcc);  // beyond the sixth digit: ignored
  EXPECT_EQ(hex_rgb("#aabbccZZ"), aabbcc);
  EXPECT_EQ(hex_rgb("#ffffff"), (Rgb{1, 1, 1}));
}

TEST(HelpersColour, UnreadableGivesTheDefault) {
  const Rgb black{0, 0, 0};
  // Differs from black so that the cases passing it show that the caller's colour came back and
  // not the built-in default.
  const Rgb fallback{1, 0.85, 0.1};
  EXPECT_EQ(hex_rgb("zz"), black);
  EXPECT_EQ(hex_rgb(std::nullopt), black);
  EXPECT_EQ(hex_rgb(""), black);
  EXPECT_EQ(hex_rgb("#"), black);
  EXPECT_EQ(hex_rgb("zz", fallback), fallback);
  EXPECT_EQ(hex_rgb(std::nullopt, fallback), fallback);
  EXPECT_EQ(hex_rgb("#abcd", fallback), fallback);    // four digits: too few
  EXPECT_EQ(hex_rgb("#abcde", fallback), fallback);   // five digits: too few
  EXPECT_EQ(hex_rgb("#abcdeg", fallback), fallback);  // sixth is no digit
  EXPECT_EQ(hex_rgb("#xbc", fallback), fallback);
  EXPECT_EQ(hex_rgb(" #abc", fallback), fallback);
  // Number parsers such as strtol accept a sign, so "+f" could pass for a two-digit value; here a
  // sign is no digit.
  EXPECT_EQ(hex_rgb("#+f+f+f", fallback), fallback);
}

TEST(HelpersColour, FractionsToHex) {
  EXPECT_EQ(rgb_hex(std::vector<double>{}), "#000000");
  EXPECT_EQ(rgb_hex(std::vector<double>{1, 0.5, 0}), "#ff8000");  // 127.5 -> 128 (even)
  // 0.2, 0.4 and 0.6 times 255 are 51, 102 and 153, in hex 33, 66 and 99. The fourth value is
  // ignored.
  EXPECT_EQ(rgb_hex(std::vector<double>{0.2, 0.4, 0.6, 0.9}), "#336699");
  EXPECT_EQ(rgb_hex(std::vector<double>{0.5}), "#808080");  // a grey
  // Exact halves go to the even number: 0.5 -> 0, 2.5 -> 2 (not 1 and 3).
  EXPECT_EQ(rgb_hex(std::vector<double>{0.5 / 255, 2.5 / 255, 1}), "#0002ff");
  const Rgb c = hex_rgb("#1a2b3c");
  EXPECT_EQ(rgb_hex(std::vector<double>(c.begin(), c.end())), "#1a2b3c");
}

TEST(HelpersColour, PackedToHex) {
  EXPECT_EQ(rgb_hex(0xff8000), "#ff8000");
  EXPECT_EQ(rgb_hex(0), "#000000");
  // Leading zeros are kept, so a small component still takes two digits.
  EXPECT_EQ(rgb_hex(0x0a0b0c), "#0a0b0c");
  EXPECT_EQ(rgb_hex(0xffffff), "#ffffff");
}

// ---------------------------------------------------------------------------------------------

TEST(HelpersFileStem, Cleans) {
  // Once dots and spaces are trimmed from both ends nothing is left, and an empty result is
  // replaced by "App".
  EXPECT_EQ(file_stem(" . .. . "), "App");
  EXPECT_EQ(file_stem(""), "App");
  // Characters a file name may not hold are dropped, not replaced, so A and B close up while the
  // inner space stays.
  EXPECT_EQ(file_stem("A/B: C"), "AB C");
  EXPECT_EQ(file_stem("Velmorant"), "Velmorant");
  EXPECT_EQ(file_stem("..My App.."), "My App");
  EXPECT_EQ(file_stem("<>:\"/\\|?*"), "App");
  // The literal is in pieces because a hex escape takes in as many hex digits as follow: "\x01c"
  // would be one character. The length 7 counts four letters and three control characters.
  EXPECT_EQ(file_stem(std::string("a\tb\x01"
                                  "c\x1f"
                                  "d",
                                  7)),
            "abcd");
  // The two bytes of the accented letter must survive. Where char is signed they are negative, so
  // a plain "less than 32" test for control characters would strip them.
  EXPECT_EQ(file_stem("Caf\xc3\xa9 v1.2"), "Caf\xc3\xa9 v1.2");
  EXPECT_EQ(file_stem(" x/ "), "x");
}

TEST(HelpersFileStem, ExeStemFollowsTheBrand) {
  // The brand is shared by the whole process, so it is copied first and put back at the end.
  // EXPECT_EQ lets the test go on after a failure, so the old brand is restored then too.
  const Brand saved = brand();
  Brand b;
  b.name = "A/B: C";
  set_brand(b);
  EXPECT_EQ(exe_stem(), "AB C");
  set_brand(saved);
}

// ---------------------------------------------------------------------------------------------

namespace {
const std::regex kTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})");
}

TEST(HelpersLog, TimeLooksLikeTheLogs) {
  EXPECT_TRUE(std::regex_match(log_time(), kTime)) << log_time();
}

TEST(HelpersLog, LinesAreAppendedWholeWithTheirLevel) {
  HelperTempDir dir;
  const fs::path file = dir.path() / "log.txt";
  // Text already in the file shows that attach appends and does not truncate.
  std::ofstream(file) << "earlier line\n";
  log::attach(file);
  log::info("hello");
  log::warning("careful");
  log::error("broken:\nstd::runtime_error: boom");
  log::detach();
  log::info("not written");
  auto lines = lines_of(vm::read_file(file).value_or(""));
  // One earlier line, one each for info and warning, and two for the error, whose second line
  // carries no time or level of its own. The line logged after detach is missing.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "earlier line");
  const std::regex info(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO hello)");
  const std::regex warning(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} WARNING careful)");
  const std::regex error(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} ERROR broken:)");
  EXPECT_TRUE(std::regex_match(lines[1], info)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], warning)) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], error)) << lines[3];
  EXPECT_EQ(lines[4], "std::runtime_error: boom");
}

TEST(HelpersLog, NewFileIsOwnerOnly) {
  HelperTempDir dir;
  const fs::path file = dir.path() / "log.txt";
  log::attach(file);
  log::info("x");
  log::detach();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. A file created with the usual 0666 under a
  // umask of 022 would come out as 0644 and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HelpersLog, UnopenableFileLeavesTheLogUnattached) {
  HelperTempDir dir;
  const fs::path good = dir.path() / "log.txt";
  log::attach(good);
  // The folder is missing, so the open fails. The earlier attachment must end as well: "lost" may
  // not land in the first file.
  log::attach(dir.path() / "no" / "such" / "folder" / "log.txt");
  log::info("lost");
  log::detach();
  EXPECT_EQ(vm::read_file(good).value_or(""), "");
}

TEST(HelpersLog, ThreadsNeverMixTheirLines) {
  HelperTempDir dir;
  const fs::path file = dir.path() / "log.txt";
  log::attach(file);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  // The thread number is captured by value because t changes as the loop goes on. It also picks
  // the filler letter, so thread 3 writes 200 times 'd'.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        log::info("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                  std::string(200, 'a' + t));
    });
  // Joined before detach, as lines logged after it would be dropped and the count of 8 * 300 =
  // 2400 would fall short.
  for (auto& th : threads) th.join();
  log::detach();
  auto lines = lines_of(vm::read_file(file).value_or(""));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The back-reference asks for the first letter 199 more times, 200 in all, so a piece of another
  // thread's line inside the run breaks the match.
  const std::regex line(R"(\S+ \S+ INFO thread (\d) line \d+ ([a-h])\2{199})");
  for (const auto& l : lines) {
    std::smatch m;
    // An assertion that stops the test, since without a match the group would be empty and
    // std::stoi below would throw.
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
  }
}
