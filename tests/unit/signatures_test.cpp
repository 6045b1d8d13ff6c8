// Signatures and initials: the stored records, their pictures, photo cleaning and placing them
// on pages, over files and PDFs written here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "editing/signatures.h"
#include "editing/stamps.h"
#include "fixtures.h"
#include "frame/bridge.h"
#include "frame/helpers.h"
#include "pdf/encode.h"

using fixtures::PageSpec;
using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

class SignaturesTest : public ::testing::Test {
 protected:
  TempHome home;
  Bridge bridge;
  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  void store(const std::string& file, const std::string& text) {
    fs::create_directories(home / ".vorlane");
    std::ofstream(home / ".vorlane" / file) << text;
  }
  const json line = {{"type", "ink"}, {"strokes", {{{0.1, 0.5}, {0.9, 0.5}}}}, {"colour", "#1a237e"}};
};

// A photo of blue strokes on white paper, w x h.
std::string photo(int w, int h) {
  vm::pdf::Picture p{w, h, std::string(static_cast<size_t>(w) * h * 3, '\xff')};
  for (int y = h / 3; y < h / 3 + 6; ++y)
    for (int x = w / 5; x < w * 4 / 5; ++x) {
      size_t at = (static_cast<size_t>(y) * w + x) * 3;
      p.rgb[at] = 20, p.rgb[at + 1] = 30, p.rgb[at + 2] = static_cast<char>(200);
    }
  return vm::pdf::encode_jpeg(p, 95);
}

}  // namespace

TEST_F(SignaturesTest, StoredRecordsReadAsTheirKind) {
  struct Case {
    std::string file, text, slot;
    json type;  // null: no signature
  };
  const std::vector<Case> cases = {
      {"signature.json", "[[[0.1,0.2],[0.5,0.6]]]", "signature", "ink"},
      {"signature.json", "[]", "signature", nullptr},
      {"signature.json", "{\"type\":\"typed\",\"name\":\"Ada\",\"font\":null,\"colour\":\"#000000\"}", "signature", "typed"},
      {"signature.json", "not json", "signature", nullptr},
      {"signature.json", "{\"type\":\"other\"}", "signature", nullptr},
      {"initials.json", "[[[0.1,0.2],[0.5,0.6]]]", "initials", nullptr},
      {"initials.json", "{\"type\":\"ink\",\"strokes\":[[[0,0],[1,1]]]}", "initials", "ink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    store(c.file, c.text);
    json r = call("signature_get", json::array({c.slot}));
    if (c.type.is_null()) {
      EXPECT_TRUE(r["signature"].is_null()) << r.dump();
    } else {
      EXPECT_EQ(r["signature"]["type"], c.type) << r.dump();
      EXPECT_EQ(r["preview"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    }
    fs::remove(home / ".vorlane" / c.file);
  }
  EXPECT_EQ(call("signature_get", json::array({"signature"}))["signature"], nullptr);
  store("signature.json", "[[[0.1,0.2],[0.5,0.6]]]");
  EXPECT_EQ(call("signature_get")["signature"]["colour"], "#1a237e");
  EXPECT_EQ(call("signature_get", json::array({"stamp"}))["error"], "Unknown signature kind.");
}

TEST_F(SignaturesTest, RecordsFromThePageAreCheckedBeforeTheyAreKept) {
  json r = call("signature_set", json::array({{{"type", "ink"}, {"strokes", {{{1.3, -0.2}, {0.5, 0.5}}, {{0.2, 0.2}}}}}}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_GT(r["aspect"].get<double>(), 0);
  json kept = json::parse(vm::read_file(home / ".vorlane" / "signature.json").value());
  EXPECT_EQ(kept["strokes"], json::parse("[[[1.0,0.0],[0.5,0.5]]]"));
  EXPECT_EQ(kept["colour"], "#1a237e");
  struct stat st{};
  ASSERT_EQ(::stat((home / ".vorlane" / "signature.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    json record;
    std::string error;
  };
  auto text = home / "note.txt";
  std::ofstream(text) << "no picture";
  auto blank = home / "blank.jpg";
  std::ofstream(blank, std::ios::binary) << vm::pdf::encode_jpeg({40, 40, std::string(40 * 40 * 3, '\xff')}, 90);
  const std::vector<Case> cases = {
      {{{"type", "ink"}, {"strokes", {{{0.2, 0.2}}}}}, "Draw your signature first."},
      {{{"type", "typed"}, {"name", "   "}}, "Type your name first."},
      {{{"type", "image"}, {"path", text.string()}}, "That file isn't a picture we can read - try a PNG or JPG."},
      {{{"type", "image"}, {"path", blank.string()}}, "No signature found in that picture - use dark ink on light paper."},
      {{{"type", "paint"}}, "Unknown signature type."},
      {nullptr, "Unknown signature type."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(call("signature_preview", json::array({c.record}))["error"], c.error);
  }

  json typed = call("signature_set", json::array({{{"type", "typed"}, {"name", " Ada Lovelace "}, {"font", "Not Installed"}}, "initials"}));
  ASSERT_FALSE(typed.contains("error")) << typed.dump();
  EXPECT_EQ(typed["signature"]["name"], "Ada Lovelace");
  EXPECT_TRUE(json::parse(vm::read_file(home / ".vorlane" / "initials.json").value())["font"].is_null());
  EXPECT_GT(typed["aspect"].get<double>(), 2);

  EXPECT_EQ(call("signature_clear", json::array({"initials"}))["status"], "Saved initials removed.");
  EXPECT_FALSE(fs::exists(home / ".vorlane" / "initials.json"));
  EXPECT_EQ(call("signature_clear", json::array({"initials"}))["status"], "Saved initials removed.");
}

TEST_F(SignaturesTest, APhotoOfInkBecomesTransparentAroundBlueInk) {
  auto file = home / "ink.jpg";
  std::ofstream(file, std::ios::binary) << photo(200, 90);
  json r = call("signature_set", json::array({{{"type", "image"}, {"path", file.string()}}}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  json kept = json::parse(vm::read_file(home / ".vorlane" / "signature.json").value());
  std::string png = vm::unbase64(kept["png"].get<std::string>()).value();
  auto [w, h] = vm::editing::png_size(png);
  // Cropped to the ink: 120 x 6 pixels, give or take the JPEG's blur.
  EXPECT_NEAR(w, 120, 4);
  EXPECT_NEAR(h, 6, 4);
  EXPECT_EQ(png[25], 6) << "RGBA";
}

TEST_F(SignaturesTest, PlacingUsesTheKeptArtAtItsSizeAsOneStep) {
  auto pdf = home / "doc.pdf";
  fixtures::write_pdf(pdf, {PageSpec{612, 792, 0, "Sign here", ""}, PageSpec{612, 792, 90, "", ""}});
  call("open_file", json::array({pdf.string()}));
  EXPECT_EQ(call("annotate", json::array({0, "signature", {{"pt", {200, 300}}, {"slot", "initials"}}}))["error"],
            "Set up your initials first.");
  EXPECT_FALSE(call("document_info")["can_undo"]);
  call("signature_set", json::array({line}));
  call("signature_set", json::array({line, "initials"}));
  struct Case {
    int page;
    json geom;
    double w;  // the stamp's width as shown; 0: its height is checked too
    std::string status;
  };
  double aspect = call("signature_get")["aspect"];
  const std::vector<Case> cases = {
      {0, {{"pt", {200, 300}}}, 160, "Signature added. To move or resize, click it with Select."},
      {0, {{"pt", {200, 300}}, {"slot", "initials"}}, 60, "Initials added. To move or resize, click it with Select."},
      {0, {{"rect", {100, 100, 200, 105}}}, 160, "Signature added. To move or resize, click it with Select."},
      {0, {{"rect", {100, 100, 300, 180}}}, 200, "Signature added. To move or resize, click it with Select."},
      {1, {{"pt", {300, 200}}}, 160, "Signature added. To move or resize, click it with Select."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geom.dump());
    json r = call("annotate", json::array({c.page, "signature", c.geom}));
    ASSERT_EQ(r.value("status", r.dump()), c.status);
    json annots = call("page_layout", json::array({c.page}))["annots"];
    json rect = annots.back()["rect"];
    EXPECT_NEAR(rect[2].get<double>() - rect[0].get<double>(), c.w, 0.6);
    if (c.w != 200) {
      EXPECT_NEAR(rect[3].get<double>() - rect[1].get<double>(), c.w / aspect, 0.6);
    }
    EXPECT_EQ(annots.back()["kind"], c.geom.contains("slot") ? "initials" : "signature");
    EXPECT_EQ(annots.back()["xref"], r["xref"]);
    size_t before = annots.size();
    call("undo");
    EXPECT_EQ(call("page_layout", json::array({c.page}))["annots"].size(), before - 1);
  }
}
