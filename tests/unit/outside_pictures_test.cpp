// Pictures from outside the program: headers that lie about their size, files that are no
// pictures at all, CMYK and 16-bit pictures, each through every road a picture comes in by.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "lying_png.h"
#include "frame/bridge.h"
#include "frame/helpers.h"
#include "frame/picture_files.h"
#include "frame/programs.h"
#include "intake/image_tools.h"
#include "intake/ocr.h"
#include "intake/scan_tray.h"
#include "intake/tasks.h"
#include "intake/tools.h"

using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;
namespace in = vm::intake;

namespace {

// The bridge calls answer with this sentence, which speaks of one file. The file tools work on a
// list and use the one below. Both are compared word for word.
const std::string kPicture = "That file isn't a picture we can read - try a PNG or JPG.";
const std::string kToolPicture = "One of the pictures couldn't be read - it may be damaged or not really a picture.";

void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes the low 16 bits only, low byte first, and drops the rest. put32le builds on this: 100,000
// is 0x186A0 and comes out as A0 86 01 00.
void put16le(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32le(std::string& s, uint32_t v) {
  put16le(s, v & 0xFFFF);
  put16le(s, v >> 16);
}

using fixtures::lying_png;
using fixtures::png_chunk;
using fixtures::put32be;

// 29 bytes: a GIF whose screen and only frame claim 65535 x 65535.
std::string lying_gif() {
  // The parts add up to the 29 bytes: 6 of signature, 4 of screen size, 3 more of screen header, 1
  // separator, 8 of frame position and size, and 7 at the end.
  std::string s = "GIF89a";
  put16le(s, 65535);
  put16le(s, 65535);
  s += std::string("\0\0\0", 3);
  s += ',';
  put16le(s, 0);
  put16le(s, 0);
  put16le(s, 65535);
  put16le(s, 65535);
  // The length is given because the text contains zero bytes. Made from the bare literal, the
  // string would end at the first of them, which here is the very first byte.
  s += std::string("\0\x02\x02\x44\x01\0;", 7);
  return s;
}

// A real little JPEG whose frame header is rewritten to claim 65535 x 65535.
std::string lying_jpeg() {
  in::start_vips();
  vips::VImage im = vips::VImage::black(16, 16, vips::VImage::option()->set("bands", 3));
  void* buf = nullptr;
  size_t n = 0;
  im.write_to_buffer(".jpg", &buf, &n);
  std::string s(static_cast<const char*>(buf), n);
  // libvips hands the buffer to the caller, who frees it with GLib. The bytes were copied into the
  // string just before.
  g_free(buf);
  // Starts after the two-byte start marker and stops early enough for i + 8 to stay inside the
  // string. Frame headers are marked FF C0 to FF CF; C4 lies in that range but introduces Huffman
  // tables, so it is passed over.
  for (size_t i = 2; i + 9 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xFF && (static_cast<unsigned char>(s[i + 1]) & 0xF0) == 0xC0 &&
        static_cast<unsigned char>(s[i + 1]) != 0xC4) {
      // After the two marker bytes come two of length and one of precision, so height sits at i +
      // 5 and i + 6 and width at i + 7 and i + 8. Setting all four to FF claims 65535 both ways.
      s[i + 5] = s[i + 6] = s[i + 7] = s[i + 8] = static_cast<char>(0xFF);
      return s;
    }
  ADD_FAILURE() << "no frame header in the JPEG";
  return s;
}

// A 24-bit BMP whose header claims 65535 x 65535.
std::string lying_bmp() {
  std::string info;
  put32le(info, 40);
  put32le(info, 65535);
  put32le(info, 65535);
  put16le(info, 1);
  put16le(info, 24);
  put32le(info, 0);
  put32le(info, 0);
  put32le(info, 2835);
  put32le(info, 2835);
  put32le(info, 0);
  put32le(info, 0);
  std::string s = "BM";
  // The file header is 14 bytes and the info header 40, so the pixels start at 54 and the file is
  // 118 bytes long. These fields tell the truth; only width and height lie, claiming about 12.9
  // billion bytes of pixels where 64 follow.
  put32le(s, static_cast<uint32_t>(14 + info.size() + 64));
  put32le(s, 0);
  put32le(s, static_cast<uint32_t>(14 + info.size()));
  return s + info + std::string(64, '\x7f');
}

// A little-endian grey TIFF whose one strip claims 100,000 x 100,000 pixels.
std::string lying_tiff() {
  struct Tag {
    uint16_t tag, type;
    uint32_t count, value;
  };
  // Where the pixels start: 8 bytes of header, 2 for the number of tags, nine tags of 12 bytes and
  // 4 for the next directory, 122 in all. Another tag in the list means changing the 9 here, or
  // the strip offset points to the wrong place.
  const uint32_t data_at = 8 + 2 + 9 * 12 + 4;
  // TIFF wants its tags in rising order. The strip is said to hold 64 bytes, which is true, while
  // width and height claim ten billion pixels.
  std::vector<Tag> tags = {{256, 4, 1, 100000}, {257, 4, 1, 100000}, {258, 3, 1, 8},     {259, 3, 1, 1},    {262, 3, 1, 1},
                           {273, 4, 1, data_at}, {277, 3, 1, 1},     {278, 4, 1, 100000}, {279, 4, 1, 64}};
  std::string s = "II";
  put16le(s, 42);
  put32le(s, 8);
  put16le(s, static_cast<uint32_t>(tags.size()));
  for (const Tag& t : tags) {
    put16le(s, t.tag);
    put16le(s, t.type);
    put32le(s, t.count);
    // Type 3 is a 16-bit value, but writing it as 32 bits still works: in little-endian order the
    // value fills the first two bytes and zeros pad the rest.
    put32le(s, t.value);
  }
  // A zero offset says that no further directory follows.
  put32le(s, 0);
  return s + std::string(64, '\x40');
}

struct Liar {
  const char* name;
  std::string bytes;
  const char* size;  // as the refusal says it; none where the format's own reader refuses the header
};
// The sizes are spelled as the refusal prints them, with commas and the × sign, because the test
// puts them straight into the expected sentence.
std::vector<Liar> liars() {
  return {{"claims.gif", lying_gif(), "65,535 × 65,535"},
          {"claims.png", lying_png(100000, 100000), "100,000 × 100,000"},
          {"claims.jpg", lying_jpeg(), nullptr},
          {"claims.bmp", lying_bmp(), nullptr},
          {"claims.tif", lying_tiff(), "100,000 × 100,000"}};
}

// Not pictures, named as pictures.
struct Impostor {
  const char* name;
  std::string bytes;
};
std::vector<Impostor> impostors(const fs::path& home) {
  fs::path pdf = home / "paper.pdf";
  fixtures::write_pdf(pdf, fixtures::numbered(1));
  // Each of these is something libvips has a loader for: comma-separated numbers, a matrix, an SVG
  // drawing and a PDF. A reader that let libvips guess from the content could open them under
  // their false names. The PDF comes a second time under its own name, for the roads that don't go
  // by the extension.
  return {{"numbers.png", "1,2,3\n4,5,6\n"},
          {"matrix.jpg", "2 2\n1 2\n3 4\n"},
          {"drawing.png", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>"},
          {"paper.png", slurp(pdf)},
          {"paper.pdf", slurp(pdf)}};
}

class OutsidePictures : public ::testing::Test {
 protected:
  void SetUp() override { in::start_vips(); }
  // Declared before the bridge, so it is destroyed after it: the folder is still there while the
  // bridge shuts down.
  TempHome home;
  Bridge bridge;
  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  void open_blank() {
    fs::path file = home / "blank.pdf";
    fixtures::write_pdf(file, {fixtures::PageSpec{612, 792, 0, "", ""}});
    // ASSERT needs a function that returns nothing, and a failure leaves only this helper, not the
    // test that called it.
    ASSERT_FALSE(call("open_file", {file.string()}).contains("error"));
  }
  // Every road an outside picture comes in by answers the refusal, and the document is untouched.
  // The file tools take only files named as pictures: a .pdf never reaches them.
  // A picture too big to open is told so, with its size, on every road.
  void refused_everywhere(const fs::path& file, const std::string& sentence = kPicture,
                          const std::string& tool_sentence = kToolPicture) {
    bool tools = file.extension() != ".pdf";
    // Measuring must already refuse the file, before any road that would go on to its pixels.
    EXPECT_THROW(vm::measure_picture(file), vm::PictureRefused);
    EXPECT_EQ(call("image_info", {file.string()}), json({{"error", sentence}}));
    // Places the picture on page 0, so a document must be open. The undo and dirty checks below
    // also count on it having had no edits, which is why the tests call open_blank first.
    json placed = call("annotate", json::array({0, "image", {{"pt", {300, 300}}, {"path", file.string()}}, json::object()}));
    EXPECT_EQ(placed, json({{"error", sentence}}));
    json info = call("document_info");
    EXPECT_FALSE(info["can_undo"]) << "no undo step for a refused picture";
    EXPECT_FALSE(info["dirty"]);
    EXPECT_EQ(call("signature_set", json::array({{{"type", "image"}, {"path", file.string()}}})), json({{"error", sentence}}));
    json out = {{"outdir", (home / "out").string()}};
    for (std::string tool : {"convert", "pdf", "ocr"}) {
      // Names the tool in any failure message, since the three share the checks below.
      SCOPED_TRACE(tool);
      if (!tools) break;
      // Without Tesseract the OCR tool would fail for that reason and give another sentence, so
      // only this round is left out.
      if (tool == "ocr" && !vm::find_tesseract()) continue;
      try {
        if (tool == "convert") in::image_convert({file}, out, [](const std::string&) {});
        else if (tool == "pdf") in::images_to_pdf({file}, out, [](const std::string&) {});
        else in::ocr({file}, out, [](const std::string&) {});
        ADD_FAILURE() << "the tool took it";
      } catch (const std::exception& e) {
        // The exception is compared after task_friendly has put it into words, so the check holds
        // for what the user reads, whatever type each tool throws.
        EXPECT_EQ(in::task_friendly(e), tool_sentence);
      }
    }
    EXPECT_THROW(in::open_image(file), vm::PictureRefused);
  }
};

TEST_F(OutsidePictures, HeadersThatClaimImpossibleSizesAreRefusedBeforeAnyPixelIsRead) {
  open_blank();
  for (const Liar& l : liars()) {
    SCOPED_TRACE(l.name);
    fs::path file = home / l.name;
    spit(file, l.bytes);
    if (std::string(l.name) == "claims.gif") {
      EXPECT_EQ(l.bytes.size(), 29u);
    }
    // With no size to name, the refusal is the general one, and the bridge and the tools each keep
    // their own sentence. With a size, both give the same sentence, so it is passed twice below.
    if (!l.size) {
      refused_everywhere(file);
      continue;
    }
    const std::string too_big = std::string("That picture is too big to open (") + l.size + " pixels).";
    refused_everywhere(file, too_big, too_big);
  }
  // The program still reads a real picture afterwards.
  fs::path real = home / "real.png";
  // 30 by 20 gives the aspect of 1.5 expected below.
  vips::VImage::black(30, 20, vips::VImage::option()->set("bands", 3)).pngsave(real.c_str());
  EXPECT_DOUBLE_EQ(call("image_info", {real.string()})["aspect"].get<double>(), 1.5);
}

TEST_F(OutsidePictures, FilesThatAreNoPicturesReachNoLoader) {
  open_blank();
  for (const Impostor& f : impostors(home.path())) {
    SCOPED_TRACE(f.name);
    fs::path file = home / f.name;
    spit(file, f.bytes);
    refused_everywhere(file);
  }
  // libvips' own guessing is shut for the loaders a picture must never reach.
  fs::path csv = home / "sheet.csv";
  spit(csv, "1,2,3\n4,5,6\n");
  fs::path mat = home / "m.mat";
  spit(mat, "2 2\n1 2\n3 4\n");
  for (const fs::path& p : {csv, mat}) {
    SCOPED_TRACE(p.filename().string());
    // libvips opens files lazily, so a loader might complain only when pixels are wanted. avg()
    // asks for all of them, and the error is caught whichever step raises it.
    EXPECT_THROW(vips::VImage::new_from_file(p.c_str()).avg(), vips::VError);
    // libvips gathers its messages in one buffer until it is cleared, so the text of this failure
    // would otherwise turn up in a later one.
    vips_error_clear();
  }
}

// A 10240 x 10240 grey picture: past 100 million pixels, as a panorama is.
fs::path panorama(const fs::path& dir) {
  fs::path file = dir / "panorama.png";
  // Band 0 of xyz holds each pixel's own x, so dividing by 40 gives a ramp from 0 at the left to
  // 255 at the right: 10239 / 40 is 255.975, cut to 255. Brightness then tells where in the
  // picture a pixel came from.
  vips::VImage x = vips::VImage::xyz(10240, 10240)[0];
  ((x / 40).cast(VIPS_FORMAT_UCHAR))
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W))
      .pngsave(file.c_str(), vips::VImage::option()->set("compression", 1));
  return file;
}

TEST_F(OutsidePictures, BigRealPicturesKeepTheirSizeUnlessASmallerOneIsAsked) {
  fs::path big = panorama(home.path());
  struct Case {
    int max_px;
    // 0 sets no limit, 12000 is more than the picture has and must not enlarge it, and 2000
    // shrinks it.
    int w, h;
  } cases[] = {{0, 10240, 10240}, {12000, 10240, 10240}, {2000, 2000, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_px);
    fs::path out = home / ("out" + std::to_string(c.max_px));
    auto made = in::image_convert({big}, {{"outdir", out.string()}, {"format", "JPG"}, {"max_px", c.max_px}},
                                  [](const std::string&) {});
    ASSERT_EQ(made.size(), 1u);
    vips::VImage back = vips::VImage::new_from_file(made[0].c_str());
    EXPECT_EQ(back.width(), c.w);
    EXPECT_EQ(back.height(), c.h);
    // The grey ramp keeps its place: the shrink is the whole picture, not a corner.
    double at = back.getpoint(back.width() * 3 / 4, 0)[0];
    // Three quarters across the original is x = 7680, and 7680 / 40 = 192. In the picture of 2000
    // that is x = 1500, which must show the same grey; a corner cut out at full size would show
    // about 37. The tolerance leaves room for JPEG loss.
    EXPECT_NEAR(at, 192, 3);
  }
  // Shrunk while read: a photo wanted small comes out at the size asked and keeps its proportions.
  fs::path photo = home / "photo.jpg";
  vips::VImage::black(4000, 3000, vips::VImage::option()->set("bands", 3)).jpegsave(photo.c_str());
  vips::VImage small = in::open_image(photo, 1600);
  EXPECT_EQ(small.width(), 1600);
  EXPECT_EQ(small.height(), 1200);
}

// The pixels of a BMP file read back through our own reader, as 8-bit RGB.
std::vector<unsigned char> rgb_of(const fs::path& bmp, int& w, int& h) {
  vips::VImage im = vm::eight_bit(in::open_image(bmp));
  // Grey is repeated into three bands and anything past the third band is dropped, so two files
  // can be compared byte by byte even if one program saved grey and the other colour.
  if (im.bands() == 1) im = im.bandjoin(std::vector<vips::VImage>{im, im});
  if (im.bands() > 3) im = im.extract_band(0, vips::VImage::option()->set("n", 3));
  w = im.width();
  h = im.height();
  size_t n = 0;
  // The memory holds the rows one after another without padding, three bytes a pixel, and belongs
  // to the caller until g_free. The vector takes its copy first.
  void* raw = im.write_to_memory(&n);
  std::vector<unsigned char> out(static_cast<unsigned char*>(raw), static_cast<unsigned char*>(raw) + n);
  g_free(raw);
  return out;
}

TEST_F(OutsidePictures, SixteenBitPicturesSavedAsBmpMatchImageMagick) {
  if (fixtures::run("command -v convert >/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "no ImageMagick";
  // Ramps over the whole 16-bit range, in colour and in grey.
  vips::VImage x = vips::VImage::xyz(256, 64)[0], y = vips::VImage::xyz(256, 64)[1];
  // The factors keep every sample within 16 bits, so the cast below clips nothing: 255 * 256 =
  // 65,280, 63 * 1024 = 64,512 and (255 + 63) * 200 = 63,600.
  vips::VImage r = x * 256, g = y * 1024, b = (x + y) * 200;
  vips::VImage colour = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_USHORT)
                            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  vips::VImage grey = r.cast(VIPS_FORMAT_USHORT).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
  struct Case {
    const char* name;
    vips::VImage im;
  } cases[] = {{"deep.png", colour}, {"deep.tif", colour}, {"deep-grey.png", grey}, {"deep-grey.tif", grey}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path src = home / c.name;
    c.im.write_to_file(src.c_str());
    // Makes sure the source really was saved with 16 bits; an 8-bit file would pass the comparison
    // without testing any scaling.
    ASSERT_EQ(vips::VImage::new_from_file(src.c_str()).format(), VIPS_FORMAT_USHORT);
    // A folder for each case, because deep.png and deep.tif share a stem and would be after the
    // same BMP name.
    fs::path out = home / (std::string("out-") + c.name);
    auto made = in::image_convert({src}, {{"outdir", out.string()}, {"format", "BMP"}}, [](const std::string&) {});
    ASSERT_EQ(made.size(), 1u);
    fs::path theirs = home / (std::string(c.name) + ".magick.bmp");
    // Error output is folded in and the exit code printed last, so "0\n" means that ImageMagick
    // succeeded and said nothing, not even a warning.
    ASSERT_EQ(fixtures::run("convert '" + src.string() + "' -depth 8 'BMP3:" + theirs.string() + "' 2>&1; echo $?"), "0\n");
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    auto ours = rgb_of(made[0], w1, h1), magick = rgb_of(theirs, w2, h2);
    ASSERT_EQ(w1, w2);
    ASSERT_EQ(h1, h2);
    ASSERT_EQ(ours.size(), magick.size());
    int worst = 0;
    // Unsigned chars are widened to int before the subtraction, so a difference below zero comes
    // out right and abs can be used. The limit of 1 below allows for different rounding.
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - magick[i]));
    EXPECT_LE(worst, 1) << "16-bit samples are scaled to 8 bits, as ImageMagick does";
  }
}

// An 8-bit CMYK JPEG of pure green ink (cyan and yellow) in Adobe's inverted form.
std::string green_cmyk_jpeg() {
  vips::VImage ink = vips::VImage::black(40, 40, vips::VImage::option()->set("bands", 4)) + std::vector<double>{255, 0, 255, 0};
  // Adding the ink values turned the samples into floats, so they are cast back to bytes. The tag
  // says that the four bands are CMYK, which they don't show by themselves.
  ink = ink.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
  void* buf = nullptr;
  size_t n = 0;
  ink.write_to_buffer(".jpg", &buf, &n, vips::VImage::option()->set("Q", 95));
  std::string s(static_cast<const char*>(buf), n);
  g_free(buf);
  return s;
}

std::array<int, 3> pixel_of_data_url(const std::string& url, double fx, double fy) {
  // The base64 starts after the comma of the data URL. An answer that doesn't decode has no value
  // to take here, so callers check first that the picture is there.
  std::string bytes = *vm::unbase64(url.substr(url.find(',') + 1));
  vips::VImage im = vm::eight_bit(vm::load_picture_bytes(bytes));
  // fx and fy are shares of the width and height and must stay below 1, as 1.0 would land one
  // pixel past the edge. Using shares lets the same spot be found at any size the picture was
  // rendered in.
  auto p = im.getpoint(static_cast<int>(im.width() * fx), static_cast<int>(im.height() * fy));
  return {static_cast<int>(p[0]), static_cast<int>(p[1]), static_cast<int>(p[2])};
}

TEST_F(OutsidePictures, CmykPicturesLookTheSameViewedPlacedAndOnThePage) {
  std::string jpeg = green_cmyk_jpeg();
  // Checks the starting point: if the JPEG had been saved as RGB, the colours below would agree
  // without any CMYK being converted.
  ASSERT_EQ(vm::load_picture_bytes(jpeg).interpretation(), VIPS_INTERPRETATION_CMYK);
  // The JPEG inside a page: libjpeg writes Adobe's inverted CMYK, which a PDF undoes with /Decode.
  fs::path pdf = home / "cmyk.pdf";
  std::string content = "q 200 0 0 200 100 400 cm /Im1 Do Q";
  // The objects refer to each other by their place in this list, counted from 1: the page is 3,
  // its content 4 and the image 5. Moving one means changing the references.
  fixtures::write_objects(pdf, {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 5 0 R >> >>"
                                " /Contents 4 0 R >>",
                                "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
                                "<< /Type /XObject /Subtype /Image /Width 40 /Height 40 /ColorSpace /DeviceCMYK /BitsPerComponent 8"
                                " /Decode [1 0 1 0 1 0 1 0] /Filter /DCTDecode /Length " + std::to_string(jpeg.size()) +
                                    " >>\nstream\n" + jpeg + "\nendstream"});
  ASSERT_FALSE(call("open_file", {pdf.string()}).contains("error"));
  json page = call("render_page", {0, 1.0});
  ASSERT_TRUE(page.contains("src")) << page.dump();
  // The image covers 200 x 200 points from (100, 400), so its middle is (200, 500). PDF counts up
  // from the bottom and the rendered picture down from the top, hence 792 - 500 = 292.
  std::array<int, 3> on_page = pixel_of_data_url(page["src"], 200.0 / 612, 292.0 / 792);
  json shown = call("picture_get", {0, 0});
  ASSERT_TRUE(shown.contains("src")) << shown.dump();
  std::array<int, 3> viewed = pixel_of_data_url(shown["src"], 0.5, 0.5);
  // The same JPEG as a file, placed through "Add a picture".
  fs::path file = home / "green.jpg";
  spit(file, jpeg);
  json preview = call("image_info", {file.string()});
  ASSERT_TRUE(preview.contains("preview")) << preview.dump();
  std::array<int, 3> placed = pixel_of_data_url(preview["preview"], 0.5, 0.5);
  const std::array<int, 3> green = {0, 255, 0};
  // All three are held against plain green and not just against each other, so being wrong in the
  // same way doesn't pass. JPEG loss and rounding get 8 steps.
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(on_page[c], green[c], 8) << "page, channel " << c;
    EXPECT_NEAR(viewed[c], green[c], 8) << "viewer, channel " << c;
    EXPECT_NEAR(placed[c], green[c], 8) << "placed, channel " << c;
  }
}

TEST_F(OutsidePictures, TheScannerAndThePhoneRefuseTheSameFileAndTheTrayNeverReadsUnderItsLock) {
  in::Tray tray;
  // The page is put in the tray's own folder, so the check further down can tell that a refusal
  // also removes the file.
  fs::path lying = tray.dir() / "scan_claims.png";
  spit(lying, lying_png(100000, 100000));
  EXPECT_THROW(tray.add(lying, "scanner"), vm::PictureRefused);
  EXPECT_FALSE(fs::exists(lying)) << "a refused page leaves no file in the tray";
  fs::path phone = tray.dir() / "phone_claims.png";
  spit(phone, lying_png(100000, 100000));
  EXPECT_THROW(tray.add(phone, "phone"), vm::PictureRefused);
  EXPECT_EQ(tray.count(), 0u);
  // A good page: its thumbnails, every turn of them, come from the copy read when it came in.
  fs::path good = tray.dir() / "scan_good.png";
  vips::VImage::black(300, 200, vips::VImage::option()->set("bands", 3)).pngsave(good.c_str());
  ASSERT_EQ(tray.add(good, "scanner"), 1u);
  std::string id = tray.pages()[0].id;
  // With the file gone, a thumbnail that went back to the disk would fail, so the ones below can
  // only come from what the tray kept.
  fs::remove(good);
  json s = tray.status({});
  ASSERT_EQ(s["pages"].size(), 1u);
  EXPECT_EQ(s["pages"][0]["thumb"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
  tray.page_action("rotate", id, nullptr);
  json turned = tray.status({});
  std::string thumb = turned["pages"][0]["thumb"];
  std::string bytes = *vm::unbase64(thumb.substr(thumb.find(',') + 1));
  vips::VImage t = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  // The page of 300 x 200 stands 200 x 300 after the turn. Fitted to a height of 220, its width is
  // 200 * 220 / 300 = 146.67, rounded to 147.
  EXPECT_EQ(t.width(), 147);
  EXPECT_EQ(t.height(), 220);
}

}  // namespace

namespace {

// A scanner that answers with a page whose header claims 100,000 x 100,000 pixels.
class LyingScanner : public OutsidePictures {
 protected:
  in::Programs saved = in::programs();
  void SetUp() override {
    // The base has to run first: it starts libvips for the fixture, and overriding SetUp would
    // otherwise leave that out.
    OutsidePictures::SetUp();
    fs::path bin = home / "bin";
    fs::create_directories(bin);
    fs::path page = home / "claims.png";
    spit(page, lying_png(100000, 100000));
    fs::path fake = bin / "scanimage";
    // The script tells three calls apart: -f lists one device, -A as the third argument lists the
    // options, and anything else is a scan, which copies the prepared page to the path given after
    // -o.
    std::ofstream(fake) << "#!/bin/sh\n[ \"$1\" = -f ] && { echo test:0; exit 0; }\n"
                           "[ \"$3\" = -A ] && { echo '    --mode Color [Color]'; exit 0; }\n"
                           "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && cp '" << page.string() << "' \"$2\"; shift; done\n";
    fs::permissions(fake, fs::perms::owner_all);
    in::Programs p = saved;
    p.search_path = bin.string();
    in::set_programs(p);
  }
  void TearDown() override { in::set_programs(saved); }
};

TEST_F(LyingScanner, ItsPageIsRefusedAndTheTrayStaysEmpty) {
  ASSERT_TRUE(call("scan_start")["ok"]);
  ASSERT_TRUE(call("scan_device")["ok"]);
  json s;
  // The scan goes on in the background after scan_device has answered, so its state is asked for
  // again and again. 3000 rounds of 10 ms give it at least 30 seconds, and the loop ends as soon
  // as it stops running.
  for (int i = 0; i < 3000; ++i) {
    s = call("scan_status");
    if (s["scanner"]["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s["scanner"]["state"], "error") << s.dump();
  // The user hears about the scanner and what to try next, not about a bad picture, since here no
  // file was chosen by hand.
  EXPECT_EQ(s["scanner"]["error"], "The scanner didn't finish the page. Try again, or use your phone's camera instead.");
  EXPECT_TRUE(s["pages"].empty());
  call("scan_stop");
}

}  // namespace
