// Page pictures as PNG: a big picture is deflated in pieces side by side, and the pieces must
// join into one valid zlib stream (checksum included) that readers decode to the same pixels.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "pdf/encode.h"
#include "pdf/mupdf.h"
#include "pdf/pdf_model.h"

using namespace vm::pdf;

namespace {

uint32_t be32(const std::string& s, size_t at) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + k])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The PNG's IDAT data inflated by zlib itself, which checks the stream's checksum; empty when
// the stream is broken. Every chunk's CRC is checked on the way.
std::string inflated(const std::string& png, size_t expected) {
  std::string idat;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t len = be32(png, at);
    std::string type = png.substr(at + 4, 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    EXPECT_EQ(crc, be32(png, at + 8 + len)) << type;
    if (type == "IDAT") idat += png.substr(at + 8, len);
    at += 12 + len;
  }
  std::string out(expected + 1, '\0');
  uLongf size = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK)
    return "";
  out.resize(size);
  return out;
}

std::string decoded_rgb(const std::string& png, int& w, int& h) {
  Buffer b(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(png.data()), png.size());
  }));
  Image im(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, b.get()); }));
  Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) { return fz_get_pixmap_from_image(c, im.get(), nullptr, nullptr, nullptr, nullptr); }));
  fz_context* c = ctx();
  w = fz_pixmap_width(c, pix.get());
  h = fz_pixmap_height(c, pix.get());
  const int n = fz_pixmap_components(c, pix.get());
  EXPECT_TRUE(n == 3 || n == 1) << n;
  std::string rgb;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const char*>(fz_pixmap_samples(c, pix.get()) + y * fz_pixmap_stride(c, pix.get()));
    if (n == 3) rgb.append(row, static_cast<size_t>(w) * 3);
    else
      for (int x = 0; x < w; ++x) rgb.append(3, row[x]);  // grey shows as RGB with three equal samples
  }
  return rgb;
}

// Flat bands (as a page's margins) with noise (as its text) between them.
Picture picture(int w, int h, unsigned seed = 7) {
  Picture p{w, h, std::string(static_cast<size_t>(w) * h * 3, '\xff')};
  std::mt19937 random(seed);
  for (size_t k = 0; k < p.rgb.size(); ++k)
    if ((k / (static_cast<size_t>(w) * 3)) % 40 < 25) p.rgb[k] = static_cast<char>(random() & 0xff);
  return p;
}

}  // namespace

TEST(EncodePng, DecodesToTheSamePixels) {
  // One pixel; a small odd width; a page-sized picture deflated in pieces; one very wide row
  // (pieces of no rows); a picture of two pieces.
  const std::pair<int, int> sizes[] = {{1, 1}, {7, 5}, {918, 1188}, {800000, 1}, {1000, 700}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Picture p = picture(w, h);
    std::string png = encode_png(p);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(inflated(png, (static_cast<size_t>(w) * 3 + 1) * h).size(), (static_cast<size_t>(w) * 3 + 1) * h);
    int dw = 0, dh = 0;
    std::string rgb = decoded_rgb(png, dw, dh);
    EXPECT_EQ(dw, w);
    EXPECT_EQ(dh, h);
    EXPECT_TRUE(rgb == p.rgb);
  }
}

TEST(EncodePng, ReadsRowsWithPadding) {
  // A pixmap's rows may lie further apart than their pixels (stride): only the pixels count.
  const int w = 5, h = 3, stride = 20;
  std::string rows(static_cast<size_t>(stride) * h, '\x55');
  Picture packed{w, h, ""};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 3; ++x) {
      char v = static_cast<char>(y * 40 + x);
      rows[static_cast<size_t>(y) * stride + x] = v;
      packed.rgb.push_back(v);
    }
  EXPECT_EQ(encode_png(reinterpret_cast<const unsigned char*>(rows.data()), w, h, stride), encode_png(packed));
}

TEST(EncodePng, PicturesEncodedAtOnceOnManyThreadsKeepTheirOwnPixels) {
  // Big pictures share the helpers that deflate their pieces, and each thread keeps what it
  // deflates with: no piece may land in another picture.
  struct Case {
    int w, h;
  };
  const Case cases[] = {{918, 1188}, {1000, 700}, {600, 2000}, {7, 5}, {918, 1188}, {1600, 1000}};
  std::vector<Picture> pictures;
  for (unsigned k = 0; k < std::size(cases); ++k) pictures.push_back(picture(cases[k].w, cases[k].h, 11 + k));
  std::vector<std::vector<std::string>> pngs(pictures.size());
  {
    std::vector<std::thread> threads;
    for (size_t k = 0; k < pictures.size(); ++k)
      threads.emplace_back([&, k] {
        for (int round = 0; round < 3; ++round) pngs[k].push_back(encode_png(pictures[k]));
      });
    for (auto& t : threads) t.join();
  }
  for (size_t k = 0; k < pictures.size(); ++k) {
    SCOPED_TRACE("picture " + std::to_string(k));
    for (const auto& png : pngs[k]) {
      int w = 0, h = 0;
      EXPECT_TRUE(decoded_rgb(png, w, h) == pictures[k].rgb);
      EXPECT_EQ(w, pictures[k].width);
      EXPECT_EQ(h, pictures[k].height);
    }
  }
}

TEST(DrawPng, IsThePageAsDrawnWhateverWasDrawnBefore) {
  // Page pictures are drawn into kept buffers: a small page after a big one, and the same page
  // again, must show nothing of what a buffer held before.
  const auto folder = std::filesystem::temp_directory_path() / ("velmorant-draw-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "pages.pdf";
  fixtures::write_pdf(file, {{612, 792, 0, "Big page", ""}, {200, 760, 0, "Narrow", ""}, {300, 780, 90, "Turned", ""}});
  PdfModel model(file.string());
  struct Case {
    int page;
    double zoom;
  };
  const Case cases[] = {{0, 2.0}, {1, 1.0}, {0, 2.0}, {2, 1.5}, {1, 3.0}, {1, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page) + " at " + std::to_string(c.zoom));
    Picture drawn = model.render(c.page, c.zoom);
    std::string white(drawn.rgb.size(), '\xff');
    EXPECT_FALSE(drawn.rgb == white) << "the page's words are drawn";
    DisplayList list = model.display_list(c.page);
    int w = 0, h = 0;
    std::string png = draw_png(list.get(), c.zoom);
    std::string rgb = decoded_rgb(png, w, h);
    EXPECT_EQ(w, drawn.width);
    EXPECT_EQ(h, drawn.height);
    EXPECT_TRUE(rgb == drawn.rgb);
  }
  std::filesystem::remove_all(folder);
}

TEST(DrawPng, AGreyPageComesAsGreyAndAColouredOneAsRgb) {
  // Black words on white go to the page as a grey PNG, which shows the same pixels; one red
  // mark keeps the whole page RGB. A large grey box makes its rows deflate best against the row
  // above, which the grey road must also take from the RGB rows.
  const auto folder = std::filesystem::temp_directory_path() / ("velmorant-grey-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "pages.pdf";
  const std::string red = "<< /Type /Annot /Subtype /Square /Rect [100 100 300 200] /C [1 0 0] /Border [0 0 4] >>";
  const std::string grey = "<< /Type /Annot /Subtype /Square /Rect [40 40 570 750] /C [0.5 0.5 0.5] /IC [0.5 0.5 0.5] >>";
  fixtures::write_pdf(file, {{612, 792, 0, "Black words", ""}, {612, 792, 0, "Black words", red},
                             {612, 792, 0, "Black words", grey}});
  PdfModel model(file.string());
  struct Case {
    int page;
    char colour_type;
  };
  for (const Case c : {Case{0, '\x00'}, Case{1, '\x02'}, Case{2, '\x00'}}) {
    SCOPED_TRACE("page " + std::to_string(c.page));
    Picture drawn = model.render(c.page, 1.5);
    DisplayList list = model.display_list(c.page);
    std::string png = draw_png(list.get(), 1.5);
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png[25], c.colour_type);
    int w = 0, h = 0;
    EXPECT_TRUE(decoded_rgb(png, w, h) == drawn.rgb);
    EXPECT_EQ(inflated(png, (static_cast<size_t>(w) * (c.colour_type ? 3 : 1) + 1) * h).size(),
              (static_cast<size_t>(w) * (c.colour_type ? 3 : 1) + 1) * h);
  }
  std::filesystem::remove_all(folder);
}
