// The picture, spreadsheet, text and QR tools, and the pool a job's files run on.
#include <gtest/gtest.h>

#include <zip.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "fixtures.h"
#include "frame/bridge.h"
#include "intake/csv.h"
#include "intake/image_tools.h"
#include "intake/job_pool.h"
#include "intake/pdf_tools.h"
#include "intake/qr.h"
#include "intake/sheet_tools.h"
#include "intake/tasks.h"
#include "intake/text_transform.h"
#include "intake/tools.h"
#include "intake/xlsx.h"
#include "pdf/mupdf.h"

using fixtures::TempHome;
using vm::json;
namespace fs = std::filesystem;
namespace in = vm::intake;

namespace {

// Binary mode matters here: the CSV tests compare the byte order mark and CRLF line ends exactly.
// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison rather than an exception.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the next line can read it. An existing file is replaced.
void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Writes a zip archive with one entry for each name and body pair, which is how the workbook test
// builds its xlsx files by hand. ASSERT macros need a void function, and a failure here returns
// only from this helper, so the calling test goes on.
void zip_parts(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> keep;
  // libzip is told not to own the buffers (the last argument of zip_source_buffer is 0) and reads
  // them only in zip_close. Without the reserve, a growing vector would move its strings, and a
  // short string keeps its bytes inside the object, so pointers already handed over would dangle.
  keep.reserve(parts.size());
  for (const auto& [name, body] : parts) {
    keep.push_back(body);
    zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Collects what a tool logs. The function from log() holds a pointer to this object, so the object
// must stay in place and outlive each run that uses it. The push_back takes no lock, so lines have
// to arrive one at a time.
struct Lines {
  std::vector<std::string> lines;
  in::Log log() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// A picture of w x h: a left half red and a right half blue, optionally with an alpha band.
vips::VImage halves(int w, int h, bool alpha = false) {
  // libvips has to be started before its first operation, and tests often call halves before any
  // tool, so it is done here.
  in::start_vips();
  // xyz makes an image whose two bands hold each pixel's own x and y. Taking band 0 and comparing
  // it with w / 2 gives a mask that is 255 on the left and 0 on the right: for w = 60, columns 0
  // to 29 are left.
  vips::VImage x = vips::VImage::xyz(w, h)[0];
  vips::VImage left = x < (w / 2);
  vips::VImage r = left.ifthenelse(255, 0), b = left.ifthenelse(0, 255), g = left.ifthenelse(0, 0);
  vips::VImage im = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // Alpha is 0 on the left and 255 on the right, while the clear pixels still carry red. A tool
  // that merely dropped the alpha band would therefore show red where white is expected.
  if (alpha) im = im.bandjoin(left.ifthenelse(0, 255).cast(VIPS_FORMAT_UCHAR));
  return im;
}

// Gives each test its own temporary home, with an output folder inside it that is named but not
// created here. The tests write their inputs straight into home, so a result can share its input's
// name, as big.jpg does, without overwriting it.
class FileToolsTest : public ::testing::Test {
 protected:
  TempHome home;
  // Must stay below home, because members are initialised in the order they are declared and this
  // path is built from it.
  fs::path out = home / "out";
  // Takes the options by value and sets outdir last, so a test's own outdir would be replaced.
  json opts(json more = json::object()) {
    more["outdir"] = out.string();
    return more;
  }
  vips::VImage read(const fs::path& p) { return vips::VImage::new_from_file(p.c_str()); }
};

// ---- text ----

TEST(TextTransform, ModesAsTheBoxOffersThem) {
  // Some rows pin less obvious rules. Sorting ignores case and keeps equal lines in input order:
  // b, A, a, B gives A, a, b, B. Duplicates are compared with case, and the first is kept. Line
  // breaks count as characters, so "two words\nline" is 9 + 1 + 4 = 14. Characters are code
  // points, not bytes, and U+2028 splits both words and lines: é, U+2028 and x make 3 characters
  // from 6 bytes. An unknown mode returns the text untouched.
  struct Case {
    const char* mode;
    std::string in, out;
  } cases[] = {
      {"Sentence case", "hello. world!  yes", "Hello. World!  Yes"},
      {"Sentence case", "HELLO. world", "Hello. World"},
      {"Title Case", "they're here 2day", "They'Re Here 2Day"},
      {"UPPER CASE", "straße", "STRASSE"},
      {"lower case", "ÀB", "àb"},
      {"Plain text (strip formatting/extra spaces)", "  a \t  b\r\nc\rd  ", "a b\nc\nd"},
      {"Remove line breaks", " one\n two\r\n\tthree ", "one two three"},
      {"Remove blank lines", "a\n\n  \nb\n", "a\nb"},
      {"Sort lines", "B\na\nC", "a\nB\nC"},
      {"Sort lines", "b\nA\na\nB", "A\na\nb\nB"},
      {"Remove duplicate lines", "Apple\napple\nApple", "Apple\napple"},
      {"Count words", "two words\nline", "3 words, 14 characters, 2 lines"},
      {"Count words", "", "0 words, 0 characters, 0 lines"},
      {"Count words", "é\u2028x", "2 words, 3 characters, 2 lines"},
      {"UPPER CASE", "", ""},
      {"No such mode", "Left  as\tit is", "Left  as\tit is"},
  };
  for (const auto& c : cases) EXPECT_EQ(in::transform_text(c.in, c.mode), c.out) << c.mode << ": " << c.in;
}

// Title Case over scripts with their own casing rules: a Greek word ends in a final sigma, circled
// letters and Roman numerals have case, digraphs and ligatures take their title forms, and a word
// starts after anything without case (the apostrophe, the hyphen, a digit).
const std::vector<std::pair<std::string, std::string>> kTitles = {
    {"ΟΔΥΣΣΕΥΣ", "Οδυσσευς"},
    {"ΟΔΥΣΣΕΥΣ ΚΑΙ ΠΗΝΕΛΟΠΗ", "Οδυσσευς Και Πηνελοπη"},
    {"ΑΣ'Σ", "Ασ'Σ"},
    {"ᾳ ᾼΣ", "ᾼ ᾼς"},
    {"ⓐⓑⓒ ⓓ", "Ⓐⓑⓒ Ⓓ"},
    {"ⒶⒷⒸ", "Ⓐⓑⓒ"},
    {"ⅻ ⅲ", "Ⅻ Ⅲ"},
    {"1st ǆungla ß ﬁx", "1St ǅungla Ss Fix"},
    {"hello-world o'neil", "Hello-World O'Neil"},
    {"МОСКВА и ленинград", "Москва И Ленинград"},
    {"ÉCOLE d’été", "École D’Été"},
    {"𐐨𐐯 𐐀𐐁", "𐐀𐐯 𐐀𐐩"},
    {"x²y ǈUBLJANA", "X²Y ǈubljana"},
};

// The final sigma depends on what follows, not just on the next character. In ΑΣ'Σ the first sigma
// stays σ because a cased letter comes after the apostrophe, while the second starts a new word
// and so is a capital.
TEST(TextTransform, TitleCaseFollowsUnicodeCasing) {
  for (const auto& [in_text, want] : kTitles) EXPECT_EQ(in::transform_text(in_text, "Title Case"), want) << in_text;
}

// Uses Python's str.title() as the reference for the same words plus some harder ones: combining
// marks, a dotted capital I, ligatures and digraphs. It is skipped where python3 isn't installed.
TEST(TextTransform, TitleCaseAgreesWithPython) {
  if (fixtures::run("command -v python3").empty()) GTEST_SKIP() << "no python3";
  TempHome home;
  json words = json::array();
  for (const auto& [in_text, want] : kTitles) words.push_back(in_text);
  for (const char* more : {"mcDONALD's 3rd ΣΟΦΟΣ", "ǰ ŉ ΐ ﬆ և", "İSTANBUL i̇stanbul", "ⅰⅱ ﬀ ﬂ ǲ ǳ", "a\u0301b \u00c5\u030ac"})
    words.push_back(more);
  // The words travel through a file because some contain an apostrophe, which would end the
  // single-quoted shell argument. On the way back json.dumps writes plain ASCII escapes, so the
  // output encoding doesn't matter.
  spit(home / "words.json", words.dump());
  json python = json::parse(fixtures::run(
      "python3 -c 'import json,sys; print(json.dumps([w.title() for w in json.load(sys.stdin)]))' < '" +
      (home / "words.json").string() + "'"));
  // An ASSERT, because the loop below uses one index for both arrays.
  ASSERT_EQ(python.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(in::transform_text(words[i], "Title Case"), python[i].get<std::string>()) << words[i].get<std::string>();
}

// Tracking parameters are matched without regard to case and the others keep their order and
// escapes. When none is left, the question mark goes too. The scheme is lowercased but the host
// isn't, a bare flag gains an equals sign, and text without a scheme keeps even its outer spaces.
// "Note: call" counts as having a scheme, hence the small n.
TEST(TextTransform, LinksLoseTrackingAndFragment) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://news.example/a?utm_source=x&id=7&UTM_MEDIUM=y", "https://news.example/a?id=7"},
      {"https://example.com/page#section", "https://example.com/page"},
      {"HTTPS://Example.com/p?fbclid=1&gclid=2", "https://Example.com/p"},
      {"https://example.com/s?q=a+b%26c&si=1", "https://example.com/s?q=a+b%26c"},
      {"https://example.com/s?flag&x=%C3%A9", "https://example.com/s?flag=&x=%C3%A9"},
      {"just words", "just words"},
      {"  padded words  ", "  padded words  "},
      {"Note: call", "note: call"},
      {"mailto:a@b.example?subject=hi&ref=x", "mailto:a@b.example?subject=hi"},
  };
  for (const auto& c : cases) EXPECT_EQ(in::clean_url(c.in), c.out) << c.in;
  // In a longer text each line is cleaned by itself. CRLF and LF both end a line, and the result
  // is joined with LF alone.
  EXPECT_EQ(in::transform_text("https://a.example/?ref=1\nplain\r\nhttps://b.example/#x", "Clean URL (strip tracking)"),
            "https://a.example/\nplain\nhttps://b.example/");
}

// Goes through the bridge with labels such as "Sort lines A–Z" and "Join into one line", which
// differ from the mode names used above, so both spellings must keep working. A call without
// arguments answers with empty text.
TEST(TextTransform, ThePageCallTakesTheBoxLabels) {
  TempHome home;
  vm::Bridge bridge;
  EXPECT_EQ(bridge.post("text_transform", {"hello. world! yes", "Sentence case"})["text"], "Hello. World! Yes");
  EXPECT_EQ(bridge.post("text_transform", {"b\na", "Sort lines A–Z"})["text"], "a\nb");
  EXPECT_EQ(bridge.post("text_transform", {"a  b\nc", "Join into one line"})["text"], "a b c");
  EXPECT_EQ(bridge.post("text_transform", {"x", "Remove line breaks"})["text"], "x");
  EXPECT_EQ(bridge.post("text_transform", json::array())["text"], "");
}

// ---- QR ----

TEST_F(FileToolsTest, QrCodesReadBackAtBothSizes) {
  // The size is a ceiling, not an exact width: for 360, a square from 271 to 360 pixels wide
  // passes.
  for (int size : {600, 360}) {
    fs::path p = in::make_qr("https://example.com/phone?code=1234", home / ("qr" + std::to_string(size) + ".png"), size);
    vips::VImage im = read(p);
    EXPECT_EQ(im.width(), im.height());
    EXPECT_LE(im.width(), size);
    EXPECT_GT(im.width(), size * 3 / 4);
    EXPECT_EQ(im.bands(), 1);
    // zbarimg is an outside decoder, so this proves that the picture scans and not just that it
    // was drawn. It ends each code it reads with a line break, which the expected text includes.
    // Its errors are discarded, so a missing program shows up as an empty answer.
    std::string read_back = fixtures::run("zbarimg -q --raw '" + p.string() + "' 2>/dev/null");
    EXPECT_EQ(read_back, "https://example.com/phone?code=1234\n") << size;
  }
  // The inner catch checks the message and throws again so that EXPECT_THROW can check the type.
  // The largest QR code holds 2,953 bytes, so 4,000 can't fit at any size.
  EXPECT_THROW(
      {
        try {
          in::qr_png(std::string(4000, 'x'));
        } catch (const in::ToolError& e) {
          EXPECT_STREQ(e.what(), "That's too much text for one QR code.");
          throw;
        }
      },
      in::ToolError);
}

// For the file name the scheme is dropped and other runs of punctuation or spaces become one
// underscore. The long address ends up as 30 characters, and text with nothing usable in it falls
// back to "code".
TEST_F(FileToolsTest, QrTaskNamesItsPictureAfterTheAddress) {
  EXPECT_EQ(in::qr_name_part("https://www.example.com/some/long/path/to/a/page?x=1"), "www_example_com_some_long_path");
  EXPECT_EQ(in::qr_name_part("?!..."), "code");
  EXPECT_EQ(in::qr_name_part("Call me"), "Call_me");
  Lines l;
  // The text is trimmed before use, and the size may come as a string with a fraction: "300.7"
  // must give a picture at most 300 wide. Because of the trimming, text made only of spaces is
  // refused below.
  auto made = in::qr_runner({}, opts({{"text", " https://example.com/a "}, {"size", "300.7"}}), l.log());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].filename(), "QR code - example_com_a.png");
  EXPECT_LE(read(made[0]).width(), 300);
  EXPECT_EQ(l.lines, std::vector<std::string>{"-> QR code - example_com_a.png"});
  EXPECT_THROW(in::qr_runner({}, opts({{"text", "  "}}), l.log()), in::ToolError);
  // A size no screen or page needs is held to one that is still quick to make.
  auto huge = in::qr_runner({}, opts({{"text", "x"}, {"size", 1e9}}), l.log());
  EXPECT_LE(read(huge[0]).width(), 8000);
}

// ---- the pool ----

TEST_F(FileToolsTest, PoolLogsAndNamesInFileOrder) {
  fs::create_directories(out);
  // The fixed seed gives the same delays, from 0 to 19 ms, on each run. They make pieces finish
  // out of order, without which the ordering checks would prove little.
  std::mt19937 rng(7);
  std::vector<int> delays;
  for (int i = 0; i < 24; ++i) delays.push_back(static_cast<int>(rng() % 20));
  Lines l;
  std::atomic<int> at_once = 0, most = 0;
  // The second callback reserves the output names, and each index asks for the same photo.jpg. The
  // numbers added to avoid clashes therefore show the order in which the names were handed out.
  auto made = in::run_pool(
      24, l.log(), [&](size_t) { return std::vector<fs::path>{in::reserve_file(in::out_path("a/photo.png", opts(), "", ".jpg"))}; },
      [&](in::PoolPiece& p) {
        int now = ++at_once;
        // Raises the recorded peak without a lock. A failed exchange reloads seen with the current
        // peak, so the loop ends once this count is stored or another thread has stored one at
        // least as high.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
        // The first piece waits for a second to be under way, so side by side is seen on any
        // machine (the bound is for a pool that runs one piece at a time).
        if (p.index == 0) fixtures::eventually([&] { return most.load() > 1; }, 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(delays[p.index]));
        p.log("piece " + std::to_string(p.index));
        p.log("piece " + std::to_string(p.index) + " done");
        --at_once;
        return p.index != 3;  // piece 3 makes nothing: its name goes again
      },
      4);
  ASSERT_EQ(l.lines.size(), 48u);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(l.lines[2 * i], "piece " + std::to_string(i));
  ASSERT_EQ(made.size(), 23u);
  EXPECT_EQ(made[0].filename(), "photo.jpg");
  EXPECT_EQ(made[3].filename(), "photo (4).jpg");  // piece 4's: piece 3's "photo (3).jpg" was removed
  EXPECT_FALSE(fs::exists(out / "photo (3).jpg"));
  // More than one proves that pieces really overlap, and no more than 4 proves that the limit
  // passed to run_pool holds.
  EXPECT_GT(most.load(), 1);
  EXPECT_LE(most.load(), 4);
}

// With four pieces at a time, piece 9 normally fails while piece 5 is still in its 50 ms sleep.
// The pool must still report the failure with the lowest index and not the one that came first in
// time.
TEST_F(FileToolsTest, PoolEndsAtTheFirstFailureInFileOrder) {
  Lines l;
  std::atomic<int> started = 0;
  try {
    in::run_pool(
        40, l.log(), [](size_t) { return std::vector<fs::path>{}; },
        [&](in::PoolPiece& p) -> bool {
          ++started;
          // Piece 9 fails late, piece 5 early: the run answers piece 5's failure.
          if (p.index == 9) throw std::runtime_error("nine");
          if (p.index == 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            throw std::runtime_error("five");
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          p.log("ok " + std::to_string(p.index));
          return true;
        },
        4);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "five");
  }
  // After a failure no new pieces are handed out, so not all 40 start.
  EXPECT_LT(started.load(), 40);
  ASSERT_GE(l.lines.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(l.lines[i], "ok " + std::to_string(i));
  // Piece 6 can finish while piece 5 sleeps, but its line has to be held back until piece 5 is
  // settled. Since piece 5 fails, nothing from a later piece may reach the log.
  for (const auto& line : l.lines) EXPECT_NE(line, "ok 6");
}

// ---- pictures ----

TEST_F(FileToolsTest, PicturesAreResizedConvertedAndUpright) {
  // The first picture is over the limit of 1600 and shrinks by 0.4 to 1600x1200. The second is
  // under it and must keep its 1200x800, as pictures are never enlarged to max_px.
  halves(4000, 3000).jpegsave((home / "big.jpg").c_str());
  halves(1200, 800).pngsave((home / "small.png").c_str());
  // Stored on its side, with the camera's note to turn it a quarter to the right.
  halves(60, 40).copy().jpegsave((home / "turned.jpg").c_str());
  {
    // libvips images can be shared, so metadata is set on a copy and not on the loaded image.
    vips::VImage t = vips::VImage::new_from_file((home / "turned.jpg").c_str()).copy();
    t.set("orientation", 6);
    t.jpegsave((home / "side.jpg").c_str());
  }
  Lines l;
  auto made = in::image_convert({home / "big.jpg", home / "small.png", home / "side.jpg"},
                                opts({{"format", "jpg"}, {"max_px", 1600}, {"quality", 85}}), l.log());
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0], out / "big.jpg");
  EXPECT_EQ(read(made[0]).width(), 1600);
  EXPECT_EQ(read(made[0]).height(), 1200);
  EXPECT_EQ(read(made[1]).width(), 1200);
  EXPECT_EQ(made[1].filename(), "small.jpg");
  vips::VImage side = read(made[2]);
  EXPECT_EQ(side.width(), 40);
  EXPECT_EQ(side.height(), 60);
  // get_typeof answers 0 when a field is absent. A leftover orientation tag would make viewers
  // turn the upright picture a second time.
  EXPECT_EQ(side.get_typeof("orientation"), 0u) << "the turn is done, and no note of it is left";
  // Turned a quarter to the right, the red half is on top.
  EXPECT_GT(side.getpoint(20, 5)[0], 200);
  EXPECT_LT(side.getpoint(20, 55)[0], 60);
  EXPECT_EQ(l.lines, (std::vector<std::string>{"big.jpg -> big.jpg  (1600x1200)", "small.png -> small.jpg  (1200x800)",
                                               "side.jpg -> side.jpg  (40x60)"}));
  // Format names work in capitals as well as in small letters. The point checked, x = 1000 of
  // 1200, lies in the blue half, so a swap of the red and blue bands would fail here.
  for (const char* f : {"PNG", "WEBP", "TIFF", "BMP"}) {
    auto one = in::image_convert({home / "small.png"}, opts({{"format", f}}), l.log());
    ASSERT_EQ(one.size(), 1u) << f;
    vips::VImage back = in::open_image(one[0]);
    EXPECT_EQ(back.width(), 1200) << f;
    EXPECT_GT(back.getpoint(1000, 400)[2], 200) << f;
  }
  EXPECT_THROW(in::image_convert({home / "small.png"}, opts({{"format", "GIF"}}), l.log()), std::invalid_argument);
}

TEST_F(FileToolsTest, TransparencyBecomesWhiteInJpegsAndPdfs) {
  halves(100, 50, true).pngsave((home / "logo.png").c_str());
  Lines l;
  auto made = in::image_convert({home / "logo.png"}, opts(), l.log());
  ASSERT_EQ(made.size(), 1u);
  vips::VImage jpg = read(made[0]);
  EXPECT_EQ(jpg.bands(), 3);
  auto px = jpg.getpoint(10, 10);  // transparent (stored as red)
  EXPECT_GT(px[0], 240);
  EXPECT_GT(px[1], 240);
  EXPECT_GT(px[2], 240);
  auto pdf = in::images_to_pdf({home / "logo.png"}, opts({{"name", "logo"}}), l.log());
  // Pages are laid out at 150 pixels to the inch, so drawing at 150 dpi maps one picture pixel to
  // one page pixel, and point (10, 10) stays inside the transparent half.
  std::string png = fixtures::run("mutool draw -q -r 150 -o - -F png '" + pdf[0].string() + "' 1 2>/dev/null");
  // libvips reads from this buffer without copying it, so png must outlive page.
  vips::VImage page = vips::VImage::new_from_buffer(png.data(), png.size(), "");
  EXPECT_GT(page.getpoint(10, 10)[1], 240);
}

// Files are judged by their content, not their extension. An SVG and a PDF named .jpg are both
// refused, and task_friendly must turn either failure into the same sentence for the user.
TEST_F(FileToolsTest, OnlyRealPicturesOpen) {
  spit(home / "drawing.jpg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>");
  fixtures::write_pdf(home / "paper.jpg", fixtures::numbered(1));
  for (const char* f : {"drawing.jpg", "paper.jpg"}) {
    try {
      in::open_image(home / f);
      ADD_FAILURE() << f << " opened";
    } catch (const std::exception& e) {
      EXPECT_EQ(in::task_friendly(e), "One of the pictures couldn't be read - it may be damaged or not really a picture.");
    }
  }
  // A PNG named .jpg opens by what it is.
  halves(20, 10).pngsave((home / "really-png.jpg").c_str());
  EXPECT_EQ(in::open_image(home / "really-png.jpg").width(), 20);
  // BMP both ways.
  halves(30, 20).magicksave((home / "old.bmp").c_str(), vips::VImage::option()->set("format", "bmp"));
  EXPECT_EQ(in::picture_kind(home / "old.bmp"), "bmp");
  EXPECT_EQ(in::open_image(home / "old.bmp").width(), 30);
}

TEST_F(FileToolsTest, HeicPhotosConvert) {
  halves(64, 48).jpegsave((home / "src.jpg").c_str());
  // The helper returns what the command prints, not its exit status, so the shell echoes the
  // status. The encoder's own output is discarded, which leaves exactly "0" and a line break on
  // success.
  if (fixtures::run("heif-enc -q 90 -o '" + (home / "photo.heic").string() + "' '" + (home / "src.jpg").string() +
                    "' >/dev/null 2>&1; echo $?") != "0\n")
    GTEST_SKIP() << "heif-enc can't write HEIC here";
  Lines l;
  // No format is given here, and the .jpg name below shows that JPEG is the default.
  auto made = in::image_convert({home / "photo.heic"}, opts({{"max_px", 32}}), l.log());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].filename(), "photo.jpg");
  EXPECT_EQ(read(made[0]).width(), 32);
}

TEST_F(FileToolsTest, PhotosBecomePagesAt150Dpi) {
  halves(1500, 2100).jpegsave((home / "a.jpg").c_str(), vips::VImage::option()->set("Q", 80));
  {
    vips::VImage t = vips::VImage::new_from_file((home / "a.jpg").c_str()).copy();
    t.set("orientation", 6);
    t.jpegsave((home / "b.jpg").c_str());
  }
  halves(300, 150).pngsave((home / "c.png").c_str());
  Lines l;
  auto made = in::images_to_pdf({home / "a.jpg", home / "b.jpg", home / "c.png"}, opts({{"name", "Trip"}}), l.log());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].filename(), "Trip.pdf");
  EXPECT_EQ(l.lines, (std::vector<std::string>{"page 1: a.jpg", "page 2: b.jpg", "page 3: c.png", "-> " + made[0].string()}));
  // At 150 pixels to the inch and 72 points to the inch, 1500 pixels are 10 inches or 720 points,
  // and 2100 pixels are 14 inches or 1008 points. The 300x150 picture becomes 144x72 in the same
  // way.
  std::string info = fixtures::run("pdfinfo -f 1 -l 3 '" + made[0].string() + "'");
  EXPECT_NE(info.find("Page    1 size:  720 x 1008 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    2 size:  1008 x 720 pts"), std::string::npos) << info;  // turned upright
  EXPECT_NE(info.find("Page    3 size:  144 x 72 pts"), std::string::npos) << info;
  // The upright RGB JPEG went in as it was: its compressed picture is the file's.
  std::string list = fixtures::run("pdfimages -list '" + made[0].string() + "'");
  EXPECT_NE(list.find("jpeg"), std::string::npos);
  EXPECT_NE(list.find("image"), std::string::npos);
  // With -j, pdfimages writes out a stored JPEG without encoding it again, so the bytes can be
  // compared with the source. The only difference allowed is the removed camera details. The cd
  // puts first-000.jpg into the temporary home.
  fixtures::run("cd '" + home.path().string() + "' && pdfimages -f 1 -l 1 -j '" + made[0].string() + "' first");
  EXPECT_EQ(slurp(home / "first-000.jpg"), in::jpeg_without_details(slurp(home / "a.jpg")));
  EXPECT_THROW(in::images_to_pdf({home / "x.pdf"}, opts(), l.log()), in::ToolError);
}

TEST(JpegDetails, CameraSegmentsGoThePictureStays) {
  // SOI, APP0 (JFIF), APP1 (Exif with a place), COM, then the picture's segments.
  std::string jfif = std::string("\xFF\xE0\x00\x06JFIF", 8);
  // The length counts its own two bytes: 0x0A is 2 + 8 for "Exif", a zero byte and "GPS". That
  // zero byte is why the string needs an explicit size. The literal is split because the E would
  // otherwise be read as another hex digit of \x0A.
  std::string exif = std::string("\xFF\xE1\x00\x0A" "Exif\0GPS", 12);
  std::string com = std::string("\xFF\xFE\x00\x05", 4) + "hey";
  // After the FF DA segment come picture data with no length field, up to the end marker FF D9, so
  // everything from there on has to be copied as it is.
  std::string rest = std::string("\xFF\xDB\x00\x03\x01\xFF\xDA\x00\x02" "scan\xFF\xD9", 15);
  std::string jpeg = std::string("\xFF\xD8", 2) + jfif + exif + com + rest;
  EXPECT_EQ(in::jpeg_without_details(jpeg), std::string("\xFF\xD8", 2) + jfif + rest);
  EXPECT_EQ(in::jpeg_without_details("not a jpeg"), "not a jpeg");
}

// ---- spreadsheets ----

TEST(CsvCells, TypingAndTitles) {
  // Only plain decimals become numbers; exponents, a plus sign, thousands commas and a trailing
  // point leave the cell as text. The limit is 15 digits, the precision Excel keeps, so a 16-digit
  // card or account number isn't rounded.
  struct Case {
    std::string in;
    bool number;
    double value;
  } cases[] = {{"-12", true, -12}, {"3.50", true, 3.5}, {".5", true, 0.5}, {"007", true, 7}, {" 42 ", true, 42},
               {"1e5", false, 0},  {"+5", false, 0},    {"1,234", false, 0}, {"1.", false, 0}, {"", false, 0},
               {"123456789012345", true, 123456789012345.0}, {"1234567890123456", false, 0}, {"-", false, 0}};
  for (const auto& c : cases) {
    auto got = in::coerce_cell(c.in);
    EXPECT_EQ(got.number, c.number) << c.in;
    if (c.number) {
      EXPECT_DOUBLE_EQ(got.value, c.value) << c.in;
    }
  }
  // Excel forbids these characters in sheet names and allows 31 characters. Names clash regardless
  // of case. A suffix has to fit inside the limit too, so 31 y's are cut to 27 before the 4
  // characters of " (2)" are added.
  EXPECT_EQ(in::sheet_title("a[b]:c*d?e/f\\g", {}), "a_b__c_d_e_f_g");
  EXPECT_EQ(in::sheet_title(std::string(40, 'x'), {}), std::string(31, 'x'));
  EXPECT_EQ(in::sheet_title("Jan", {"jan"}), "Jan (2)");
  EXPECT_EQ(in::sheet_title(std::string(31, 'y'), {std::string(31, 'y')}), std::string(27, 'y') + " (2)");
  EXPECT_EQ(in::sheet_title("Jan", {"Jan", "Jan (2)"}), "Jan (3)");
  // A leading apostrophe stops a spreadsheet from running the cell as a formula. Text that starts
  // with a minus is left alone only when it is a number, so -12 stays and "- item" is quoted.
  for (auto [text, safe] : std::vector<std::pair<std::string, std::string>>{
           {"=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"}, {"+1+2", "'+1+2"}, {"@SUM(A1)", "'@SUM(A1)"},
           {"\tcmd", "'\tcmd"}, {"-12", "-12"}, {"-1.5", "-1.5"}, {"- item", "'- item"}, {"plain", "plain"}})
    EXPECT_EQ(in::csv_safe_text(text), safe);
}

TEST(CsvCells, StreamedParsingMatchesWholeText) {
  std::string text = "a,\"b \"\"q\"\", c\"\r\n\"multi\nline\",2\r\n\nlast,row";
  std::vector<in::CsvRow> rows;
  in::CsvParser p(',', '"', [&](in::CsvRow& r) {
    rows.push_back(r);
    return true;
  });
  for (char c : text) p.feed(std::string_view(&c, 1));  // a byte at a time: every split point
  // The text doesn't end in a line break, so the last row is delivered only when finish is called.
  p.finish();
  EXPECT_EQ(rows, in::parse_csv(text, ',', '"', 100, nullptr));
  // The line break inside quotes doesn't end a row, and the blank line counts as a row with one
  // empty cell, which makes four.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (in::CsvRow{"a", "b \"q\", c"}));
  EXPECT_EQ(rows[1], (in::CsvRow{"multi\nline", "2"}));
  EXPECT_EQ(rows[2], (in::CsvRow{""}));
  EXPECT_EQ(in::csv_separator("a;b;c\n1;2;3\n", false), ';');
  EXPECT_EQ(in::csv_separator("one\ntwo\n", false), ',');
}

TEST_F(FileToolsTest, WorkbooksBecomeOneCsvPerSheet) {
  std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                   "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  auto sheet = [&](const std::string& rows) { return "<worksheet " + ns + "><sheetData>" + rows + "</sheetData></worksheet>"; };
  // Cells of type s are indexes into the shared strings, and style 1 is the date format declared
  // in styles below. Row 3 is left out and D2 has a formula with no stored result, so both must
  // come out empty.
  std::string jan =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"b\"><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>3.5000000000000004</v></c><c r=\"B2\" s=\"1\"><v>45292.5</v></c>"
      "<c r=\"C2\" s=\"1\"><v>0.5</v></c><c r=\"D2\"><f>A2*2</f></c><c r=\"E2\" t=\"str\"><f>\"=x\"</f><v>=x</v></c></row>"
      "<row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t>-12</t></is></c><c r=\"B4\" t=\"e\"><v>#DIV/0!</v></c><c r=\"C4\"><v>-12</v></c></row>";
  std::string styles = "<styleSheet " + ns + "><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"22\"/></cellXfs></styleSheet>";
  auto book = [&](const fs::path& f, bool two, bool date1904) {
    std::string sheets = "<sheet name=\"Jan\" sheetId=\"1\" r:id=\"rId1\"/>";
    if (two) sheets += "<sheet name=\"Q1/Q2\" sheetId=\"2\" r:id=\"rId2\"/>";
    // The second sheet's part is always written, but with two set to false the workbook doesn't
    // list it. It must then be ignored, and the single CSV is named after the book alone.
    zip_parts(f, {{"xl/workbook.xml", "<workbook " + ns + ">" + (date1904 ? "<workbookPr date1904=\"1\"/>" : "") +
                                          "<sheets>" + sheets + "</sheets></workbook>"},
                  {"xl/_rels/workbook.xml.rels",
                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
                   "<Relationship Id=\"rId2\" Target=\"worksheets/sheet2.xml\"/></Relationships>"},
                  {"xl/sharedStrings.xml", "<sst " + ns + "><si><t>=HYPERLINK(\"http://x\",\"a, b\")</t></si><si><t>say \"hi\"</t></si></sst>"},
                  {"xl/styles.xml", styles},
                  {"xl/worksheets/sheet1.xml", sheet(jan)},
                  {"xl/worksheets/sheet2.xml", sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"/>"
                                                     "<row r=\"3\"><c r=\"A3\"><v>2</v></c></row><row r=\"4\"/>")}});
  };
  book(home / "two.xlsx", true, false);
  book(home / "one.xlsm", false, true);
  Lines l;
  auto made = in::excel_to_csv({home / "two.xlsx", home / "one.xlsm"}, opts(), l.log());
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].filename(), "two_Jan.csv");
  EXPECT_EQ(made[1].filename(), "two_Q1_Q2.csv");
  EXPECT_EQ(made[2].filename(), "one.csv");
  // Row 2 reaches column E, so each row is padded to five cells. Serial 45292.5 is noon on 1
  // January 2024, while 0.5 has no day part and prints as a time only. The number -12 stays bare,
  // while texts starting with = get an apostrophe.
  EXPECT_EQ(slurp(made[0]),
            "\xEF\xBB\xBF"
            "\"'=HYPERLINK(\"\"http://x\"\",\"\"a, b\"\")\",\"say \"\"hi\"\"\",True,,\r\n"
            "3.5000000000000004,2024-01-01 12:00:00,12:00:00,,'=x\r\n"
            ",,,,\r\n"
            "-12,#DIV/0!,-12,,\r\n");
  // In a sheet one column wide, an empty row in the middle is written as a pair of quotes, since a
  // bare line break could be taken for no row at all. The empty row at the end is dropped.
  EXPECT_EQ(slurp(made[1]), "\xEF\xBB\xBF" "1\r\n\"\"\r\n2\r\n");
  // 1904 dates: the same serial is four years and a day later.
  EXPECT_NE(slurp(made[2]).find("2028-01-02 12:00:00"), std::string::npos);
  EXPECT_EQ(l.lines[0], "two.xlsx [Jan] -> two_Jan.csv");
  EXPECT_EQ(l.lines[1], "two.xlsx [Q1/Q2] -> two_Q1_Q2.csv");
}

TEST_F(FileToolsTest, CsvFilesBecomeWorkbooks) {
  spit(home / "prices.csv", "\xEF\xBB\xBFname;price;code\r\nTea;3.50;007\r\nJam;.5;1e5\r\n=HYPERLINK(\"http://x\");-12;+5\r\n");
  spit(home / (std::string(40, 'L') + ".csv"), "a,b\n1,2\n");
  Lines l;
  auto made = in::csv_to_excel({home / "prices.csv"}, opts(), l.log());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].filename(), "prices.xlsx");
  in::Workbook wb = in::read_xlsx(made[0], 100, 100);
  ASSERT_EQ(wb.sheets.size(), 1u);
  // A book made from one file keeps the plain name "Sheet". When files are combined, each sheet is
  // named after its file instead, cut to 31 characters.
  EXPECT_EQ(wb.sheets[0].name, "Sheet");
  const auto& r = wb.sheets[0].rows;
  const auto& k = wb.sheets[0].kinds;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1], (std::vector<std::string>{"Tea", "3.5", "7"}));
  EXPECT_EQ(k[1][1], in::CellKind::Number);
  EXPECT_EQ(r[2], (std::vector<std::string>{"Jam", "0.5", "1e5"}));
  EXPECT_EQ(k[2][2], in::CellKind::Text);
  EXPECT_EQ(r[3][0], "=HYPERLINK(\"http://x\")");
  EXPECT_EQ(k[3][0], in::CellKind::Text);
  EXPECT_EQ(r[3][2], "+5");
  // No formula went into the sheet.
  {
    int err = 0;
    zip_t* z = zip_open(made[0].c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(z, "xl/worksheets/sheet1.xml", 0, &st), 0);
    // zip_stat gives the unpacked size, so one read fetches the whole part. The raw XML is
    // searched because the cell's text alone wouldn't show whether it was stored as a formula.
    std::string xml(st.size, '\0');
    zip_file_t* f = zip_fopen(z, "xl/worksheets/sheet1.xml", 0);
    zip_fread(f, xml.data(), st.size);
    zip_fclose(f);
    zip_discard(z);
    EXPECT_EQ(xml.find("<f>"), std::string::npos);
    // Finding the text here also shows that strings are stored in the sheet itself and not in a
    // shared strings part.
    EXPECT_NE(xml.find("HYPERLINK"), std::string::npos);
  }

  auto combined = in::csv_to_excel({home / "prices.csv", home / (std::string(40, 'L') + ".csv")},
                                   opts({{"combine", true}, {"name", "All"}}), l.log());
  ASSERT_EQ(combined.size(), 1u);
  EXPECT_EQ(combined[0].filename(), "All.xlsx");
  in::Workbook both = in::read_xlsx(combined[0], 100, 100);
  ASSERT_EQ(both.sheets.size(), 2u);
  EXPECT_EQ(both.sheets[0].name, "prices");
  EXPECT_EQ(both.sheets[1].name, std::string(31, 'L'));
}

TEST_F(FileToolsTest, CsvThatExcelCannotHoldIsRefusedByName) {
  // Each file breaks one limit by the smallest step. The lone byte E9 is é in Latin-1 but not
  // valid UTF-8. 16,384 commas make 16,385 cells, and the long cell has one character more than
  // the 32,767 allowed.
  spit(home / "latin.csv", "caf\xE9,1\n");
  spit(home / "wide.csv", std::string(16384, ',') + "\n");
  spit(home / "long.csv", "a," + std::string(32768, 'x') + "\n");
  Lines l;
  // Returns the message of a ToolError, or "no failure" if the file was accepted. Any other
  // exception passes through and fails the test.
  auto sentence = [&](const char* f) {
    try {
      in::csv_to_excel({home / f}, opts(), l.log());
    } catch (const in::ToolError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(sentence("latin.csv"), "latin.csv isn't UTF-8 text - save it as CSV UTF-8 and try again.");
  EXPECT_NE(sentence("wide.csv").find("wide.csv has more than 16,384 columns"), std::string::npos);
  EXPECT_NE(sentence("long.csv").find("long.csv has a cell longer than 32,767 characters"), std::string::npos);
  {
    // The inner block closes the stream, so all 1,048,577 rows, one over the limit, are on disk
    // before the tool reads them.
    std::ofstream rows(home / "rows.csv", std::ios::binary);
    for (int i = 0; i < 1048577; ++i) rows << "1\n";
  }
  EXPECT_NE(sentence("rows.csv").find("rows.csv has more than 1,048,576 rows"), std::string::npos);
  EXPECT_THROW(in::csv_to_excel({home / "a.txt"}, opts(), l.log()), in::ToolError);
}

}  // namespace
