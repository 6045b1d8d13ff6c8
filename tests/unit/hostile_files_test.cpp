// Files made to hang or exhaust the program, through the page calls: each answers promptly with
// a plain sentence and leaves the program usable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixtures.h"
#include "frame/bridge.h"
#include "pdf/mupdf.h"
#include "pdf/pdf_model.h"

using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

const char* kDamaged = "This file doesn't look like a PDF we can read - it may be damaged.";

std::string page_with(const std::string& annots = "") {
  return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >>"
         " /Contents 3 0 R" + annots + " >>";
}

std::string stream(const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

class HostileFiles : public ::testing::Test {
 protected:
  TempHome home;
  Bridge bridge;
  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
};

}  // namespace

TEST_F(HostileFiles, AFieldWhoseParentsLoopOpens) {
  // The widget's field is its own grandparent: counting signatures walks up /Parent.
  fs::path file = home / "loop.pdf";
  fixtures::write_objects(file, {
                                    "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] >> >>",
                                    "<< /Type /Pages /Kids [5 0 R] /Count 1 >>",
                                    stream("BT /F1 12 Tf 72 700 Td (Loop) Tj ET"),
                                    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                    page_with(" /Annots [8 0 R]"),
                                    "<< /FT /Sig /T (a) /Parent 7 0 R >>",
                                    "<< /T (b) /Parent 6 0 R >>",
                                    "<< /Type /Annot /Subtype /Widget /Rect [10 10 100 40] /P 5 0 R /Parent 6 0 R >>",
                                });
  json r = call("open_file", {file.string()});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["signatures"], 0);
  EXPECT_TRUE(r["has_forms"]);
}

TEST_F(HostileFiles, AnAbsurdPictureFailsThePageNotTheMachine) {
  // 1.6 KB that claims 60,000 x 60,000 pixels: MuPDF would pad it out to 10 GB to draw it in
  // colour, and to 3.6 GB in grey, which fits a big machine's budget but takes most of it and
  // seconds of padding: one picture is held to a bound of its own.
  for (const char* space : {"/RGB", "/G"}) {
    SCOPED_TRACE(space);
    fs::path file = home / (std::string("huge") + (space[1] == 'G' ? "-grey" : "") + ".pdf");
    std::string content = std::string("q 600 0 0 600 0 100 cm BI /W 60000 /H 60000 /BPC 8 /CS ") + space + " ID " +
                          std::string(1000, 'x') + " EI Q BT /F1 12 Tf 72 700 Td (Huge) Tj ET";
    fixtures::write_objects(file, {
                                      "<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [5 0 R] /Count 1 >>",
                                      stream(content),
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                      page_with(),
                                  });
    json r = call("open_file", {file.string()});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(call("render_page", {0, 1.0}), json({{"error", kDamaged}}));
    EXPECT_EQ(call("thumbnail", {0, 120}), json({{"error", kDamaged}}));
    // Reading the page's pictures for its layout is held to the same bounds; the program still
    // draws other documents.
    json layout = call("page_layout", {0});
    if (layout.contains("error")) {
      EXPECT_EQ(layout["error"], kDamaged);
    }
    fs::path plain = home / "plain.pdf";
    fixtures::write_pdf(plain, fixtures::numbered(1));
    call("open_file", {plain.string()});
    EXPECT_TRUE(call("render_page", {0, 1.0}).contains("src"));
  }
}

TEST_F(HostileFiles, PicturesThatAreNoFilesAreRefusedUnread) {
  const std::string kPicture = "That file isn't a picture we can read - try a PNG or JPG.";
  ASSERT_EQ(mkfifo((home / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", home / "zero.png");
  for (const char* name : {"pipe.png", "zero.png"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call("image_info", {(home / name).string()}), json({{"error", kPicture}}));
  }
  EXPECT_EQ(call("image_info", {"/dev/urandom"}), json({{"error", kPicture}}));
}

TEST_F(HostileFiles, ALinkWithAPortIsAWebAddress) {
  fs::path file = home / "a.pdf";
  fixtures::write_pdf(file, fixtures::numbered(1));
  call("open_file", {file.string()});
  json r = call("annotate", {0, "link", {{"rect", {100, 100, 200, 120}}, {"uri", "localhost:3000/x"}}, json::object()});
  EXPECT_EQ(r["status"], "Link added.") << r.dump();
}

TEST_F(HostileFiles, MarksGoOnAPageWhoseAnnotsIsNoList) {
  // Other readers show such a page with no marks; MuPDF pushed a new mark onto whatever /Annots
  // held, and its refusal of a non-list killed the program.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"a number", " /Annots 42"},           {"a name", " /Annots /Marks"},
      {"a string", " /Annots (marks)"},      {"a dictionary", " /Annots << /Type /Annot /Subtype /Square >>"},
      {"null", " /Annots null"},             {"a reference to a number", " /Annots 6 0 R"},
      {"a reference to nothing", " /Annots 60 0 R"}};
  struct Mark {
    std::string kind;
    json geom;
    int kept;  // marks on the page afterwards
    int listed = kept;  // entries of the saved page's list (a note brings its popup)
  };
  const std::vector<Mark> marks = {
      {"rect", {{"rect", {100, 100, 200, 150}}}, 1},
      {"ellipse", {{"rect", {100, 100, 200, 150}}}, 1},
      {"highlight", {{"rect", {70, 80, 200, 100}}}, 1},
      {"redact", {{"rect", {70, 80, 200, 100}}}, 0},
      {"line", {{"p1", {100, 100}}, {"p2", {200, 150}}}, 1},
      {"ink", {{"strokes", {{{100, 100}, {150, 150}, {200, 120}}}}}, 1},
      {"note", {{"pt", {300, 300}}, {"text", "A note"}}, 1, 2},
      {"textbox", {{"pt", {300, 300}}, {"text", "Some words"}}, 1},
      {"link", {{"rect", {100, 100, 200, 120}}, {"uri", "https://example.org/"}}, 1},
  };
  int n = 0;
  for (const auto& [what, list] : lists) {
    for (const Mark& mark : marks) {
      SCOPED_TRACE(what + ", " + mark.kind);
      fs::path file = home / ("bad-list-" + std::to_string(++n) + ".pdf");
      fixtures::write_objects(file, {
                                        "<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [5 0 R] /Count 1 >>",
                                        stream("BT /F1 12 Tf 72 700 Td (Secret words) Tj ET"),
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                        page_with(list),
                                        "7",
                                    });
      json opened = call("open_file", {file.string()});
      ASSERT_FALSE(opened.contains("error")) << opened.dump();
      json r = call("annotate", {0, mark.kind, mark.geom, json::object()});
      ASSERT_TRUE(r.contains("status")) << r.dump();
      EXPECT_TRUE(call("render_page", {0, 0.5}).contains("src"));
      json layout = call("page_layout", {0});
      ASSERT_FALSE(layout.contains("error")) << layout.dump();
      if (mark.kind != "link") {
        EXPECT_EQ(layout["annots"].size(), static_cast<size_t>(mark.kept));
      }
      json final_copy = call("final_copy");
      EXPECT_TRUE(final_copy.contains("saved")) << final_copy.dump();
      fs::path saved = home / ("saved-" + std::to_string(n) + ".pdf");
      json s = call("save_as", {saved.string()});
      ASSERT_FALSE(s.contains("error")) << s.dump();
      call("close_document");

      // The saved page holds a real list with the new mark in it.
      vm::pdf::PdfModel reopened(saved.string());
      ASSERT_EQ(reopened.page_count(), 1);
      int count = vm::pdf::guarded<int>([&](fz_context* c) {
        pdf_obj* page = pdf_lookup_page_obj(c, reopened.doc(), 0);
        pdf_obj* annots = pdf_dict_get(c, page, PDF_NAME(Annots));
        return annots && !pdf_is_array(c, annots) ? -1 : pdf_array_len(c, annots);
      });
      EXPECT_EQ(count, mark.listed);
    }
  }
}
