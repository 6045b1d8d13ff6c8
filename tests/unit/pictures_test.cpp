// Pictures on a page over PDFs written here: the list page_layout sends, viewing, copying,
// saving and replacing, with turned, mirrored, masked, inline and shared pictures.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include <vips/vips8>

#include "editing/stamps.h"
#include "fixtures.h"
#include "frame/bridge.h"
#include "frame/helpers.h"
#include "frame/window.h"
#include "pdf/encode.h"
#include "pdf/mupdf.h"

using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;
using namespace vm::pdf;

namespace {

using Rgb = std::array<int, 3>;
const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kBlack{0, 0, 0};

// A w x h picture in four quarters: red top left, green top right, blue bottom left, black.
Picture quarters(int w, int h) {
  // Three bytes per pixel, rows packed without padding. The cast comes first so that the size is
  // worked out as a size_t rather than as an int.
  Picture p{w, h, std::string(static_cast<size_t>(w) * h * 3, '\0')};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Integer halves set the seams: in a 64 x 48 picture columns 0 to 31 are left and rows 0 to
      // 23 are top. Samples at fractions 0.1 and 0.9 stay well away from the seams, where JPEG
      // smears the colours.
      Rgb c = y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kBlack);
      for (int k = 0; k < 3; ++k) p.rgb[(static_cast<size_t>(y) * w + x) * 3 + k] = static_cast<char>(c[k]);
    }
  return p;
}

// A decoded picture as packed rows of n components per pixel; alpha, when there is one, is counted
// in n.
struct Decoded {
  int w = 0, h = 0, n = 0;
  std::string px;
  // Picks a pixel by fractions of the width and height, so one check serves a picture of whatever
  // size comes back. Across 64 columns 0.9 gives column 57, and the min keeps 1.0 on the last
  // column. The picture must not be empty and the fractions must not be negative.
  Rgb at(double fx, double fy) const {
    int x = std::min(w - 1, static_cast<int>(fx * w)), y = std::min(h - 1, static_cast<int>(fy * h));
    const auto* s = reinterpret_cast<const unsigned char*>(px.data()) + (static_cast<size_t>(y) * w + x) * n;
    // With one or two components (grey, or grey with alpha) the first is repeated three times, so
    // grey can be compared as RGB without reading past the pixel.
    return {s[0], s[n >= 3 ? 1 : 0], s[n >= 3 ? 2 : 0]};
  }
  // Reads the last component of the pixel, which is its alpha only if the picture was decoded with
  // one. Check n first, as the mask test does; for plain RGB this would be the blue value.
  int alpha(double fx, double fy) const {
    int x = std::min(w - 1, static_cast<int>(fx * w)), y = std::min(h - 1, static_cast<int>(fy * h));
    return static_cast<unsigned char>(px[(static_cast<size_t>(y) * w + x) * n + n - 1]);
  }
};

// Decodes PNG or JPEG bytes with MuPDF, going from buffer to image to pixmap, and copies the
// samples out so that the result doesn't depend on MuPDF's objects staying alive.
Decoded decode(const std::string& bytes) {
  Buffer b(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }));
  Image im(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, b.get()); }));
  // The null arguments ask for the whole picture with no drawing matrix, so it is decoded at its
  // full pixel size. The tests that compare widths and heights rely on that.
  Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) { return fz_get_pixmap_from_image(c, im.get(), nullptr, nullptr, nullptr, nullptr); }));
  fz_context* c = ctx();
  Decoded d;
  d.w = fz_pixmap_width(c, pix.get());
  d.h = fz_pixmap_height(c, pix.get());
  d.n = fz_pixmap_components(c, pix.get());
  const unsigned char* s = fz_pixmap_samples(c, pix.get());
  // Rows are copied one at a time because the stride of a pixmap may be longer than w * n, while
  // at() and alpha() expect rows with no gap.
  for (int y = 0; y < d.h; ++y)
    d.px.append(reinterpret_cast<const char*>(s + y * fz_pixmap_stride(c, pix.get())), static_cast<size_t>(d.w) * d.n);
  return d;
}

// Allows 60 steps per channel for JPEG loss and colour conversion. The quarters differ from one
// another by 255 in at least one channel, so the slack can't confuse them; half red (128) is also
// told apart from full red.
bool near(const Rgb& a, const Rgb& b) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(a[k] - b[k]) > 60) return false;
  return true;
}

// Decodes the base64 after the first comma. Without a comma find gives npos, and npos + 1 wraps to
// 0, so the whole text is decoded.
std::string from_data_url(const std::string& url) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64 = url.substr(url.find(',') + 1), out;
  // bits is how far the collected bits go beyond a full byte, starting at -8 for none. For "TWFu",
  // T and W leave bits at 4, so 1238 >> 4 gives 77 ('M') and bits drops to -4; F then completes
  // 'a' and u completes 'n'.
  int val = 0, bits = -8;
  for (char ch : b64) {
    size_t d = digits.find(ch);
    // The '=' padding is not among the digits, so it ends the loop; leftover bits that don't fill
    // a byte are dropped.
    if (d == std::string::npos) break;
    val = (val << 6) + static_cast<int>(d);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// A PDF of objects written in order: images first, then pages drawing them.
class Writer {
 public:
  // Stores the body and returns its object number: the first one added becomes object 3. The
  // number holds because write() puts exactly two objects before these and keeps their order.
  int add(const std::string& body) {
    objects_.push_back(body);
    return static_cast<int>(objects_.size()) + 2;  // 1 and 2 are the catalog and the page tree
  }
  // /Length counts the data alone; the newline before endstream isn't part of it. The data may
  // hold zero bytes, since it is joined as a std::string.
  int stream(const std::string& dict, const std::string& data) {
    return add("<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
  }
  // The stream is the JPEG file itself, so stored() can later be compared byte for byte with what
  // the program hands out.
  int jpeg(const Picture& p, const std::string& extra = "") {
    return stream("/Type /XObject /Subtype /Image /Width " + std::to_string(p.width) + " /Height " + std::to_string(p.height) +
                      " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode " + extra,
                  encode_jpeg(p, 92));
  }
  // Samples go in unfiltered, so there must be w * h * components bytes of them. The colour space
  // is pasted as PDF text and may be a name or an array; `extra` adds entries such as /SMask.
  int raw(int w, int h, const std::string& colour_space, const std::string& samples, const std::string& extra = "") {
    return stream("/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
                      " /ColorSpace " + colour_space + " /BitsPerComponent 8 " + extra,
                  samples);
  }
  // A page with resources "/XObject << ... >>" as given.
  void page(const std::string& xobjects, const std::string& content, int rotate = 0, double w = 612, double h = 792) {
    // The content stream is added before the page so that the page can name its number. Only the
    // page's own number goes into pages_, in the order of the calls, and that is the page order of
    // the document.
    int contents = stream("", content);
    pages_.push_back(add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) +
                         "] /Rotate " + std::to_string(rotate) + " /Resources << /XObject << " + xobjects +
                         " >> >> /Contents " + std::to_string(contents) + " 0 R >>"));
  }
  // The catalog and page tree are built last, once the page numbers are known, yet written first
  // as objects 1 and 2. The pages already name 2 0 R as their parent.
  void write(const fs::path& file) {
    std::string kids;
    for (int p : pages_) kids += std::to_string(p) + " 0 R ";
    std::vector<std::string> all = {"<< /Type /Catalog /Pages 2 0 R >>",
                                    "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + " >>"};
    all.insert(all.end(), objects_.begin(), objects_.end());
    fixtures::write_objects(file, all);
  }

 private:
  std::vector<std::string> objects_;
  std::vector<int> pages_;
};

std::string ref(const std::string& name, int obj) { return "/" + name + " " + std::to_string(obj) + " 0 R"; }

// Remembers what the program asked of the window.
struct FakeWindow : vm::Window {
  std::string asked_name, asked_folder;
  // What the save dialog will answer. Left empty, it is a dialog the user cancelled.
  std::optional<std::string> answer;
  std::string clipboard;
  std::vector<std::string> open_dialog(const std::vector<vm::FileType>&, bool) override { return {}; }
  std::optional<std::string> folder_dialog() override { return std::nullopt; }
  std::optional<std::string> save_dialog(const std::string& folder, const std::string& name,
                                         const std::vector<vm::FileType>&) override {
    asked_folder = folder;
    asked_name = name;
    return answer;
  }
  bool confirm(const std::string&, const std::string&) override { return false; }
  void evaluate(const std::string&) override {}
  void restore() override {}
  void to_front() override {}
  void set_fullscreen(bool) override {}
  // Keeps the bytes for the test to look at and reports success, so the program goes on to its
  // "copied" message.
  bool copy_picture(const std::string& png) override {
    clipboard = png;
    return true;
  }
};

// Each test gets its own home, window and bridge. The window is declared before the bridge because
// the bridge is given its address: it must be built first and destroyed last.
class PicturesTest : public ::testing::Test {
 protected:
  TempHome home;
  FakeWindow window;
  Bridge bridge{{}, &window};

  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  // Writes the PDF into the test's home and opens it through the bridge. A failed ASSERT here
  // leaves this helper but not the test that called it.
  void open(Writer& w, const std::string& name = "doc.pdf") {
    w.write(home / name);
    json r = call("open_file", json::array({(home / name).string()}));
    ASSERT_FALSE(r.contains("error")) << r.dump();
  }
  json images(int i = 0) { return call("page_layout", json::array({i}))["images"]; }
  json get(int i, int k) { return call("picture_get", json::array({i, k})); }
  // Gives the stream as it lies in the file, with its filter not undone. For a DCTDecode picture
  // that is a complete JPEG.
  std::string stored(int xref) {
    PdfModel& m = bridge._need_doc();
    Buffer b(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_raw_stream_number(c, m.doc(), xref); }));
    return to_string(b.get());
  }
};

}  // namespace

// The same 64 x 48 picture is stored and drawn in six ways, and what picture_get hands out must
// look as the page does. Only the upright JPEG may go out as stored; the other five are expected
// as new PNGs.
TEST_F(PicturesTest, EachPictureComesOutAsThePageShowsIt) {
  struct Case {
    std::string name;
    std::function<void(Writer&)> make;
    std::string mime;
    // The size as shown: a page turned by 90 degrees swaps the sides to 48 x 64.
    int w, h;
    Rgb top_left, top_right;  // of the picture as shown
    bool stored_bytes;        // the stored JPEG handed out unchanged
  };
  Picture q = quarters(64, 48);
  // The matrix 128 0 0 96 draws the picture 128 x 96 points. Mirroring takes -128 and moves the
  // origin to 228, which covers the same 100 to 228. Turning the page clockwise brings the
  // bottom-left blue to the top left and red to the top right.
  const std::vector<Case> cases = {
      {"upright jpeg", [&](Writer& w) { w.page(ref("Im1", w.jpeg(q)), "q 128 0 0 96 100 100 cm /Im1 Do Q"); },
       "image/jpeg", 64, 48, kRed, kGreen, true},
      {"mirrored jpeg", [&](Writer& w) { w.page(ref("Im1", w.jpeg(q)), "q -128 0 0 96 228 100 cm /Im1 Do Q"); },
       "image/png", 64, 48, kGreen, kRed, false},
      {"on a page turned 90", [&](Writer& w) { w.page(ref("Im1", w.jpeg(q)), "q 128 0 0 96 100 100 cm /Im1 Do Q", 90); },
       "image/png", 48, 64, kBlue, kRed, false},
      {"raw rgb", [&](Writer& w) { w.page(ref("Im1", w.raw(64, 48, "/DeviceRGB", q.rgb)), "q 128 0 0 96 100 100 cm /Im1 Do Q"); },
       "image/png", 64, 48, kRed, kGreen, false},
      {"cmyk", [&](Writer& w) {
         std::string cmyk;
         for (size_t p = 0; p < q.rgb.size(); p += 3) {
           auto r = static_cast<unsigned char>(q.rgb[p]), g = static_cast<unsigned char>(q.rgb[p + 1]),
                b = static_cast<unsigned char>(q.rgb[p + 2]);
           // Black takes what the strongest channel leaves. Red (255, 0, 0) becomes 0, 255, 255,
           // 0, and black becomes 0, 0, 0, 255, so no ink value falls below zero.
           unsigned char k = static_cast<unsigned char>(255 - std::max({r, g, b}));
           cmyk += {static_cast<char>(255 - r - k), static_cast<char>(255 - g - k), static_cast<char>(255 - b - k), static_cast<char>(k)};
         }
         w.page(ref("Im1", w.raw(64, 48, "/DeviceCMYK", cmyk)), "q 128 0 0 96 100 100 cm /Im1 Do Q");
       },
       "image/png", 64, 48, kRed, kGreen, false},
      {"palette", [&](Writer& w) {
         // One byte per pixel, counted in the order of the palette below: red 0, green 1, blue 2,
         // black 3.
         std::string idx;
         for (size_t p = 0; p < q.rgb.size(); p += 3)
           idx += static_cast<char>(q.rgb[p] ? 0 : q.rgb[p + 1] ? 1 : q.rgb[p + 2] ? 2 : 3);
         w.page(ref("Im1", w.raw(64, 48, "[/Indexed /DeviceRGB 3 <FF000000FF000000FF000000>]", idx)),
                "q 128 0 0 96 100 100 cm /Im1 Do Q");
       },
       "image/png", 64, 48, kRed, kGreen, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.make(w);
    open(w);
    json list = images();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["k"], 0);
    // The list gives the stored width, 64 even on the turned page, while picture_get gives the
    // size as shown.
    EXPECT_EQ(list[0]["w"], 64);
    json r = get(0, 0);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["mime"], c.mime);
    EXPECT_EQ(r["w"], c.w);
    EXPECT_EQ(r["h"], c.h);
    EXPECT_FALSE(r["smaller"]);
    EXPECT_FALSE(r["inline"]);
    // 64 pixels over 128 points, which is 128 / 72 inch, make 36 dpi. Turning or mirroring doesn't
    // change that.
    EXPECT_EQ(r["dpi"], 36);
    std::string bytes = from_data_url(r["src"]);
    EXPECT_EQ(r["bytes"], bytes.size());
    if (c.stored_bytes) {
      EXPECT_TRUE(bytes == stored(list[0]["xref"]));
    }
    Decoded d = decode(bytes);
    EXPECT_EQ(d.w, c.w);
    EXPECT_TRUE(near(d.at(0.1, 0.1), c.top_left)) << d.at(0.1, 0.1)[0] << "," << d.at(0.1, 0.1)[1] << "," << d.at(0.1, 0.1)[2];
    EXPECT_TRUE(near(d.at(0.9, 0.1), c.top_right));
    // The next case writes doc.pdf again, so the document is closed before its file is replaced.
    call("close_document");
  }
}

TEST_F(PicturesTest, TheListLeavesTinyPicturesOutButCountsThem) {
  Writer w;
  int im = w.jpeg(quarters(16, 16));
  // A 10-point logo, an inline picture, a picture in a form, a full-page scan.
  int form = w.stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << " + ref("Logo", im) + " >> >>",
                      "/Logo Do");
  // Four draws in content order, so k runs from 0 to 3. The first is only 10 points wide and is
  // left out of the list, but it keeps its number.
  w.page(ref("Im1", im) + " " + ref("Fm1", form),
         "q 10 0 0 10 20 20 cm /Im1 Do Q "
         "q 50 0 0 50 100 600 cm BI /W 2 /H 2 /CS /RGB /BPC 8 /F /AHx ID FF000000FF000000FFFFFFFF> EI Q "
         "q 60 0 0 40 300 600 cm /Fm1 Do Q "
         "q 612 0 0 792 0 0 cm /Im1 Do Q");
  open(w);
  json list = images();
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["k"], 1);
  // An inline picture has no object of its own, so its xref is 0.
  EXPECT_EQ(list[0]["xref"], 0);
  EXPECT_EQ(list[1]["k"], 2);
  EXPECT_EQ(list[1]["xref"], im);
  // Display points run down from the top: the form stands at y 600 to 640 on a page 792 high,
  // which gives 152 to 192. The xref is that of the picture inside the form, not of the form.
  EXPECT_EQ(list[1]["rect"], json::array({300, 152, 360, 192}));
  EXPECT_FALSE(list[1]["page_sized"]);
  EXPECT_EQ(list[2]["k"], 3);
  EXPECT_TRUE(list[2]["page_sized"]);

  json in = get(0, 1);
  EXPECT_TRUE(in["inline"]);
  EXPECT_EQ(in["mime"], "image/png");
  Decoded d = decode(from_data_url(in["src"]));
  EXPECT_TRUE(near(d.at(0.1, 0.1), kRed));
  EXPECT_EQ(call("picture_replace", json::array({0, 1, "/x.png"}))["error"],
            "This picture is drawn straight into the page, so it can't be swapped. Cover it with Text \u203a Picture instead.");
  // Past the last draw, below zero, and a third argument that isn't the object number of picture
  // 2. The last guards against acting on a picture that has changed since it was listed.
  for (json args : {json::array({0, 4}), json::array({0, -1}), json::array({0, 2, 999})})
    EXPECT_EQ(call("picture_get", args)["error"], "That picture is no longer on the page.") << args.dump();
  EXPECT_EQ(call("picture_get", json::array({1, 0}))["error"], "That page doesn't exist.");
}

TEST_F(PicturesTest, AMaskedPictureKeepsItsTransparency) {
  Writer w;
  // One mask byte per pixel, 0x80 throughout, so the picture is about half see-through.
  std::string alpha(64 * 48, '\x80');
  int mask = w.raw(64, 48, "/DeviceGray", alpha);
  w.page(ref("Im1", w.raw(64, 48, "/DeviceRGB", quarters(64, 48).rgb, "/SMask " + std::to_string(mask) + " 0 R")),
         "q 128 0 0 96 100 100 cm /Im1 Do Q");
  open(w);
  json r = get(0, 0);
  EXPECT_EQ(r["mime"], "image/png");
  std::string png = from_data_url(r["src"]);
  // In a PNG, 8 signature bytes, the 8-byte IHDR head, 8 bytes of width and height and the bit
  // depth come before the colour type at offset 25.
  EXPECT_EQ(png[25], 6) << "RGBA";
  Decoded d = decode(png);
  ASSERT_EQ(d.n, 4);
  EXPECT_EQ(d.alpha(0.5, 0.5), 0x80);
  // MuPDF hands its pixels out premultiplied: half of red.
  EXPECT_TRUE(near(d.at(0.1, 0.1), Rgb{128, 0, 0}));
}

TEST_F(PicturesTest, AHugePhotoIsViewedSmaller) {
  Writer w;
  w.page(ref("Im1", w.jpeg(quarters(6000, 4000))), "q 600 0 0 400 6 196 cm /Im1 Do Q");
  open(w);
  json r = get(0, 0);
  EXPECT_TRUE(r["smaller"]);
  // w and h stay those of the real picture; just the data sent for viewing shrinks, to 4000 pixels
  // across.
  EXPECT_EQ(r["w"], 6000);
  EXPECT_EQ(r["h"], 4000);
  EXPECT_EQ(r["mime"], "image/jpeg");
  EXPECT_EQ(r["src"].get<std::string>().rfind("data:image/jpeg;", 0), 0u);
  EXPECT_EQ(decode(from_data_url(r["src"])).w, 4000);
}

TEST_F(PicturesTest, SavingNamesTheFileAndMatchesItsType) {
  Writer w;
  // Two empty pages put the pictures on page index 2, so that the "p3" in the suggested name shows
  // that pages are counted from 1 there.
  w.page("", "");
  w.page("", "");
  int png_like = w.raw(64, 48, "/DeviceRGB", quarters(64, 48).rgb);
  w.page(ref("Im1", w.jpeg(quarters(64, 48))) + " " + ref("Im2", png_like),
         "q 64 0 0 48 100 100 cm /Im1 Do Q q 64 0 0 48 300 100 cm /Im2 Do Q");
  open(w, "Report_edited.pdf");
  window.answer = std::nullopt;
  EXPECT_EQ(call("picture_save", json::array({2, 1})), (json{{"cancelled", true}}));
  // "_edited" is dropped from the document's name, and picture index 1 is written as 2. The type
  // follows the stored data: png for raw samples, jpg for a JPEG.
  EXPECT_EQ(window.asked_name, "Report - picture p3-2.png");
  EXPECT_EQ(window.asked_folder, home.path().string());
  call("picture_save", json::array({2, 0}));
  EXPECT_EQ(window.asked_name, "Report - picture p3-1.jpg");

  struct Case {
    int k;
    std::string asked, written, mime;
  };
  // The order matters: the third case needs the b.png left by the second. An ending that can be
  // written decides the format, whatever the picture was stored as; for .gif or no ending the
  // picture's own type is used.
  const std::vector<Case> cases = {
      {0, "a.jpg", "a.jpg", "image/jpeg"},
      {1, "b.gif", "b.png", "image/png"},
      {1, "b.gif", "b (2).png", "image/png"},  // b.png is there: the dialog asked about b.gif
      {1, "c.JPEG", "c.JPEG", "image/jpeg"},
      {0, "d.png", "d.png", "image/png"},
      {0, "e", "e.jpg", "image/jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // With a path given the save goes through, although the window would still answer "cancelled".
    json r = call("picture_save", json::array({2, c.k, nullptr, (home / c.asked).string()}));
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["saved"], (home / c.written).string());
    EXPECT_EQ(r["status"], "Picture saved as " + c.written + ".");
    std::string bytes = vm::read_file(home / c.written).value_or("");
    // The first two bytes tell whether the data was really converted and not just named .png or
    // .jpg.
    EXPECT_EQ(bytes.substr(0, 2), c.mime == "image/png" ? "\x89P" : "\xff\xd8");
  }
  EXPECT_TRUE(vm::read_file(home / "a.jpg") == stored(call("page_layout", json::array({2}))["images"][0]["xref"]));

  // Picture 0 is a JPEG, yet the clipboard gets a PNG.
  json copied = call("picture_copy", json::array({2, 0}));
  EXPECT_EQ(copied["status"], "Picture copied (64 \u00d7 48 pixels). Paste it into a message, a document or a photo editor.");
  EXPECT_EQ(window.clipboard.substr(0, 4), "\x89PNG");
}

TEST_F(PicturesTest, WithoutAWindowSavingNeedsAPathAndCopyingIsRefused) {
  // A second bridge with no window; the fixture's own bridge has one and would ask it for a file
  // name.
  Bridge headless;
  Writer w;
  w.page(ref("Im1", w.jpeg(quarters(64, 48))), "q 64 0 0 48 100 100 cm /Im1 Do Q");
  w.write(home / "x.pdf");
  headless.post("open_file", json::array({(home / "x.pdf").string()}));
  EXPECT_EQ(headless.post("picture_save", json::array({0, 0})), (json{{"error", "Saving a picture needs the app window."}}));
  EXPECT_EQ(headless.post("picture_copy", json::array({0, 0}))["error"],
            "Copying pictures isn't available on this computer - use Save picture instead.");
}

TEST_F(PicturesTest, ReplacingFillsTheBoxInOneStep) {
  Writer w;
  int photo = w.jpeg(quarters(80, 60));
  w.page(ref("Im1", photo), "q 160 0 0 120 100 100 cm /Im1 Do Q");
  open(w);
  std::string before = stored(photo);
  auto square = home / "square.png";
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // program reads it.
  std::ofstream(square, std::ios::binary) << encode_png(quarters(50, 50));
  json r = call("picture_replace", json::array({0, 0, square.string()}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Picture replaced. It kept its own shape, so there's a little space beside it.");
  EXPECT_EQ(r["changed"], json::array({0}));
  json now = images()[0];
  EXPECT_NE(now["xref"], photo);
  // 50 x 50 is never enlarged; the canvas takes the box's 4 : 3 with transparent bands.
  EXPECT_EQ(now["w"], 67);
  // Fifty rows at 4 : 3 need 66.7 columns, rounded to 67. The 17 extra ones leave some 8 clear
  // columns on either side.
  EXPECT_EQ(now["h"], 50);
  json shown = get(0, 0);
  Decoded d = decode(from_data_url(shown["src"]));
  // 0.02 of 67 columns is column 1, inside the clear band; the middle lies on the picture itself.
  EXPECT_EQ(d.alpha(0.02, 0.5), 0);
  EXPECT_EQ(d.alpha(0.5, 0.5), 255);
  EXPECT_EQ(bridge._need_doc().undo_stack.size(), 1u);
  call("undo");
  EXPECT_EQ(images()[0]["xref"], photo);
  EXPECT_EQ(stored(photo), before);

  // Refusals change nothing.
  auto text = home / "t.txt";
  std::ofstream(text) << "no picture";
  EXPECT_EQ(call("picture_replace", json::array({0, 0, text.string()}))["error"],
            "That file isn't a picture we can read - try a PNG or JPG.");
  EXPECT_EQ(bridge._need_doc().undo_stack.size(), 0u);
  // The undo above left one step to redo. A refused replacement must neither add a step nor clear
  // that one.
  EXPECT_EQ(bridge._need_doc().redo_stack.size(), 1u);
}

TEST_F(PicturesTest, AHeaderDrawnOnEveryPageChangesEverywhereAndSaysSo) {
  Writer w;
  int logo = w.jpeg(quarters(40, 40));
  int form = w.stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << " + ref("Logo", logo) + " >> >>",
                      "q 1 0 0 1 0 0 cm /Logo Do Q");
  // The three pages draw the same form object, so a swap inside it shows on each of them.
  for (int p = 0; p < 3; ++p) w.page(ref("Head", form), "q 40 0 0 40 20 740 cm /Head Do Q");
  open(w);
  auto photo = home / "new.jpg";
  std::ofstream(photo, std::ios::binary) << encode_jpeg(quarters(30, 30), 90);
  // The fourth argument is the object number the caller expects to find there. Here it matches, so
  // the swap goes ahead.
  json r = call("picture_replace", json::array({1, 0, photo.string(), logo}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Picture replaced. It's part of a design used on other pages too, so it changed there as well.");
  int now = images(0)[0]["xref"];
  EXPECT_NE(now, logo);
  EXPECT_EQ(images(2)[0]["xref"], now);
}

TEST_F(PicturesTest, APhotoTurnedByItsExifGoesInUpright) {
  Writer w;
  int photo = w.jpeg(quarters(60, 80));
  w.page(ref("Im1", photo), "q 60 0 0 80 100 100 cm /Im1 Do Q");
  open(w);
  // Stored 80 x 60 with orientation 6: shown turned clockwise, 60 x 80.
  std::string jpeg = encode_jpeg(quarters(80, 60), 95);
  // The length is passed because the text holds zero bytes, at which a plain conversion would
  // stop.
  std::string app1("\xff\xe1\x00\x22" "Exif\x00\x00" "MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00", 36);
  auto file = home / "turned.jpg";
  // The segment goes right behind the two-byte start marker of the JPEG.
  std::ofstream(file, std::ios::binary) << jpeg.substr(0, 2) + app1 + jpeg.substr(2);
  json r = call("picture_replace", json::array({0, 0, file.string()}));
  // The plain status shows the turn was applied before fitting: 60 x 80 fills the 60 x 80 box,
  // whereas an unturned 80 x 60 would leave space and say so.
  ASSERT_EQ(r["status"], "Picture replaced.") << r.dump();
  Decoded d = decode(from_data_url(get(0, 0)["src"]));
  EXPECT_EQ(d.w, 60);
  EXPECT_EQ(d.h, 80);
  // Turned clockwise, the stored bottom-left quarter (blue) is at the top left.
  EXPECT_TRUE(near(d.at(0.1, 0.1), kBlue));
  EXPECT_TRUE(near(d.at(0.9, 0.1), kRed));
}

TEST_F(PicturesTest, APalettePictureStaysPngAndCmykKeepsItsColours) {
  Writer w;
  int photo = w.jpeg(quarters(80, 60));
  w.page(ref("Im1", photo), "q 160 0 0 120 100 100 cm /Im1 Do Q");
  open(w);
  // A palette PNG (a logo) and an Adobe CMYK JPEG of pure green ink (cyan and yellow).
  if (VIPS_INIT("pictures_test")) FAIL() << "libvips did not start";
  Picture logo = quarters(80, 60);
  std::string png = encode_png(logo);
  auto palette = home / "logo.png";
  vips::VImage::new_from_buffer(png.data(), png.size(), "").pngsave(palette.c_str(), vips::VImage::option()->set("palette", true));
  // Makes sure the saved file really uses a palette; otherwise the checks below would prove
  // nothing about palettes.
  ASSERT_EQ(vm::read_file(palette).value_or("").at(25), 3) << "a palette PNG";
  json r = call("picture_replace", json::array({0, 0, palette.string()}));
  ASSERT_EQ(r["status"], "Picture replaced.") << r.dump();
  json shown = get(0, 0);
  EXPECT_EQ(shown["mime"], "image/png") << "no lossy JPEG for a palette picture";
  EXPECT_TRUE(near(decode(from_data_url(shown["src"])).at(0.9, 0.1), kGreen));

  auto cmyk = home / "green.jpg";
  // Adding the constants gives each pixel full cyan and yellow with no magenta or black. The cast
  // brings the sums back to bytes, and copy only relabels the bands as CMYK.
  vips::VImage ink = (vips::VImage::black(80, 60, vips::VImage::option()->set("bands", 4)) + std::vector<double>{255, 0, 255, 0})
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
  ink.jpegsave(cmyk.c_str());
  ASSERT_EQ(vips::VImage::new_from_file(cmyk.c_str()).bands(), 4) << "a CMYK JPEG";
  r = call("picture_replace", json::array({0, 0, cmyk.string()}));
  ASSERT_EQ(r["status"], "Picture replaced.") << r.dump();
  Rgb got = decode(from_data_url(get(0, 0)["src"])).at(0.5, 0.5);
  // Tighter than near(), so a dull green from a poor conversion fails as well as a wrong colour.
  EXPECT_LT(got[0], 20) << got[0] << "," << got[1] << "," << got[2];
  EXPECT_GT(got[1], 235) << got[0] << "," << got[1] << "," << got[2];
  EXPECT_LT(got[2], 20) << got[0] << "," << got[1] << "," << got[2];
}

// An ordinary phone photo of 8000 x 6000 pixels is read shrunk to what the box needs (300 dpi
// of 160 x 120 pt), never decoded whole first under the lock over documents.
TEST_F(PicturesTest, APhonePhotoIsReadShrunkToTheBox) {
  Writer w;
  int photo = w.jpeg(quarters(80, 60));
  w.page(ref("Im1", photo), "q 160 0 0 120 100 100 cm /Im1 Do Q");
  open(w);
  ASSERT_EQ(VIPS_INIT("velmorant-test"), 0);
  auto big = home / "phone.jpg";
  // A black picture scaled by 1 and raised by 200, 40, 40 is one flat colour, so shrinking can't
  // alter what is checked at the end.
  vips::VImage::black(8000, 6000, vips::VImage::option()->set("bands", 3))
      .linear({1, 1, 1}, {200, 40, 40})
      .cast(VIPS_FORMAT_UCHAR)
      .jpegsave(big.string().c_str(), vips::VImage::option()->set("Q", 80));
  json r = call("picture_replace", json::array({0, 0, big.string()}));
  ASSERT_EQ(r["status"], "Picture replaced.") << r.dump();
  json now = images()[0];
  // 160 points at 300 dpi are 160 / 72 * 300 = 667 pixels, and 120 points are 500. One pixel
  // either way is allowed for rounding while shrinking.
  EXPECT_NEAR(now["w"].get<int>(), 667, 1);
  EXPECT_NEAR(now["h"].get<int>(), 500, 1);
  Decoded d = decode(from_data_url(get(0, 0)["src"]));
  EXPECT_TRUE(near(d.at(0.5, 0.5), {200, 40, 40}));
}
