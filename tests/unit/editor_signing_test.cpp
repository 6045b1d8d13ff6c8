// The PDF Editor's Sign menu through the controller with a scripted Prompter and the real
// signing engine: the certificate dialog's refusals, a visible block where the person dragged
// it, the copy of a signed file that keeps both signatures, unsaved edits in the copy only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "editing/signing/engine.h"
#include "editor_script.h"
#include "fixtures.h"
#include "standalone/editor_controller.h"

using editor_script::Recorder;
using editor_script::Script;
using fixtures::TempHome;
using vm::standalone::EditorController;
namespace fs = std::filesystem;
namespace sg = vm::signing;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SignMenu : public ::testing::Test {
 protected:
  TempHome home;
  Script ask;
  Recorder view;
  EditorController ed{ask, view};

  void SetUp() override { sg::create_certificate("Sam Example", "sam@example.com", "", "gb", "123456"); }
  void open(const std::string& name = "doc.pdf", int h = 792) {
    fixtures::write_pdf(home / name, {{612, static_cast<double>(h), 0, "Hello", ""}});
    ASSERT_TRUE(ed.open_file((home / name).string())) << ask.last();
  }
  Script::SignForm form(const std::string& pw = "123456") {
    Script::SignForm f;
    f.pfx = sg::default_pfx().string();
    f.password = pw;
    f.timestamp = false;  // no service is reached from a test
    return f;
  }
  // Signs through the menu into `out`, not opening the result.
  void sign(const fs::path& out, std::optional<vm::pdf::Rect> block = std::nullopt, const std::string& certify = "no") {
    auto f = form();
    f.certify = certify;
    ask.sign_forms.push_back(f);
    ask.saves.push_back(out.string());
    ask.yes.push_back(false);
    ed.digital_sign(block);
  }
};

TEST_F(SignMenu, CertificateDialogRefusesThenCreates) {
  ask.certificates.push_back(Script::CertificateForm{"Ann Other", "", "", "GB", "secret1", "secret2"});
  ask.certificates.push_back(Script::CertificateForm{"Ann Other", "", "", "GB", "secret1", "secret1"});
  ask.yes.push_back(false);  // replace? no: the dialog again
  ask.certificates.push_back(Script::CertificateForm{"", "", "", "GB", "secret1", "secret1"});
  ask.yes.push_back(true);
  ask.certificates.push_back(Script::CertificateForm{"Ann Other", "", "", "GB", "secret1", "secret1"});
  ask.yes.push_back(true);
  ed.create_certificate();
  std::vector<std::string> kinds;
  for (const auto& a : ask.asked) kinds.push_back(a.substr(0, a.find(':')));
  EXPECT_EQ(kinds, (std::vector<std::string>{"certificate", "error Certificate", "certificate", "yes_no Replace certificate?",
                                             "certificate", "yes_no Replace certificate?", "error Certificate",
                                             "certificate", "yes_no Replace certificate?", "info Certificate created"}));
  EXPECT_EQ(ask.asked[1], "error Certificate: Passwords don't match.");
  EXPECT_EQ(sg::certificate_info(sg::default_pfx(), "secret1").subject.find("Ann Other") != std::string::npos, true);
  EXPECT_EQ(sg::load_profile().value("name", ""), "Ann Other");

  ask.saves.push_back((home / "mine.cer").string());
  ed.export_certificate();
  EXPECT_EQ(slurp(home / "mine.cer"), slurp(sg::default_cer()));
  EXPECT_EQ(ed.status, "Certificate exported to " + (home / "mine.cer").string());
}

TEST_F(SignMenu, VisibleBlockLandsWhereDraggedAndAWrongPasswordAsksAgain) {
  open("doc.pdf", 842);
  ask.sign_forms.push_back(form("wrong!"));
  auto f = form();
  f.certify = "forms";
  ask.sign_forms.push_back(f);
  ask.saves.push_back((home / "doc_signed.pdf").string());
  ask.yes.push_back(false);
  ed.digital_sign(vm::pdf::Rect{72, 100, 272, 140});
  EXPECT_EQ(ask.asked[0], "sign_form");
  EXPECT_EQ(ask.asked[1], "error Sign: Could not open the certificate - wrong password?");
  EXPECT_EQ(ask.asked[2], "sign_form");
  EXPECT_EQ(ask.sign_starts[0].reason, "I approve this document");
  ASSERT_TRUE(fs::exists(home / "doc_signed.pdf")) << ask.last();
  EXPECT_EQ(ask.last().rfind("yes_no Signed: Signed as ", 0), 0u) << ask.last();
  // The widget's /Rect in PDF user space, y up: 842 - 140 to 842 - 100.
  std::string bytes = slurp(home / "doc_signed.pdf");
  size_t sig = bytes.find("/FT /Sig");
  if (sig == std::string::npos) sig = bytes.find("/FT/Sig");
  ASSERT_NE(sig, std::string::npos);
  size_t from = bytes.rfind("obj", sig);
  size_t rect = bytes.find("/Rect", from);
  ASSERT_NE(rect, std::string::npos);
  std::istringstream nums(bytes.substr(bytes.find('[', rect) + 1, 80));
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  nums >> x0 >> y0 >> x1 >> y1;
  EXPECT_NEAR(y0, 702, 0.01) << bytes.substr(from, 300);
  EXPECT_NEAR(y1, 742, 0.01);
  EXPECT_NEAR(x0, 72, 0.01);
  EXPECT_NE(slurp(home / "doc_signed.pdf").find("/P 2"), std::string::npos);  // DocMDP: form filling
  auto v = sg::verify_pdf(slurp(home / "doc_signed.pdf"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].intact);
  EXPECT_TRUE(v[0].certification);
}

TEST_F(SignMenu, ASignedFileSignedAgainKeepsBothAndEditsGoIntoTheCopyOnly) {
  open();
  sign(home / "once.pdf");
  ASSERT_TRUE(fs::exists(home / "once.pdf")) << ask.last();
  ASSERT_TRUE(ed.open_file((home / "once.pdf").string()));
  view.timers.front().second();  // the signatures note
  EXPECT_EQ(ed.status.rfind("This document carries 1 digital signature(s).", 0), 0u) << ed.status;
  ask.yes.push_back(true);  // already signed: continue
  sign(home / "twice.pdf");
  EXPECT_EQ(ask.asked[ask.asked.size() - 4].rfind("yes_no Already signed:", 0), 0u);
  std::string check = fixtures::run("pdfsig -nocert " + (home / "twice.pdf").string() + " 2>&1");
  size_t first = check.find("Signature is Valid");
  ASSERT_NE(first, std::string::npos) << check;
  EXPECT_NE(check.find("Signature is Valid", first + 1), std::string::npos) << check;

  // Unsaved edits: into the copy, the document stays unsaved, the earlier signature broken there.
  ed.model->rotate(0, 90);
  ed.model->dirty = true;
  ed.verify_signatures();
  ASSERT_EQ(view.reports.size(), 1u);
  EXPECT_EQ(view.reports[0].rfind("Signatures: ", 0), 0u);
  auto on_disk = sg::verify_pdf(slurp(home / "once.pdf"));
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_TRUE(on_disk[0].intact);
  EXPECT_NE(view.reports[0], "Signatures: " + sg::describe(on_disk));
  // The changes checked as an update after the signed bytes: the signature is still readable and
  // tells of the change, it does not fail to be read.
  EXPECT_NE(view.reports[0].find("INVALID - the pages were changed after signing"), std::string::npos)
      << view.reports[0];
  EXPECT_EQ(view.reports[0].find("could not validate"), std::string::npos) << view.reports[0];
  // Undone and done again (the document reopened from its snapshots): the same.
  ASSERT_TRUE(ed.model->undo());
  ASSERT_TRUE(ed.model->redo());
  ed.verify_signatures();
  ASSERT_EQ(view.reports.size(), 2u);
  EXPECT_EQ(view.reports[1], view.reports[0]);
  ask.yes.push_back(true);
  sign(home / "edited.pdf");
  EXPECT_TRUE(ed.model->dirty);
  EXPECT_EQ(vm::pdf::PdfModel((home / "edited.pdf").string()).shape(0).rotation, 90);
}

TEST_F(SignMenu, WithoutACertificateItOffersOneAndAnUnwritableTargetFails) {
  open();
  fs::remove(sg::default_pfx());
  ask.yes.push_back(false);
  ed.digital_sign(std::nullopt);
  EXPECT_EQ(ask.last(), "yes_no No certificate: You don't have a signing certificate yet. Create one now?");
  sg::create_certificate("Sam Example", "", "", "gb", "123456");
  sign(home / "no-such-folder" / "x.pdf");
  EXPECT_EQ(ask.last().rfind("error Sign failed: ", 0), 0u) << ask.last();
  EXPECT_FALSE(fs::exists(home / "no-such-folder" / "x.pdf"));
}

}  // namespace
