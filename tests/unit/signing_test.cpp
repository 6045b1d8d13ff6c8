// The signing identity, signatures checked by poppler's pdfsig and OpenSSL's own tools, what
// verification says about files changed afterwards, and time stamps from a fake service.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "editing/signing/engine.h"
#include "editing/signing/sign_ops.h"
#include "fixtures.h"
#include "frame/bridge.h"
#include "frame/helpers.h"
#include "pdf/encode.h"

using fixtures::TempHome;
namespace fs = std::filesystem;
namespace sg = vm::signing;

namespace {

// Runs the command through the shell and returns what it printed, with stderr folded in so that a
// failed check can show the tool's own complaint. With "&&" chains the redirect applies to the
// last command alone. Paths in a command have to go through q() first.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // pclose gives a wait status, not the exit code, so the code has to be taken out of it. On Linux
  // an exit code of 1 arrives here as 256.
  if (status) *status = WEXITSTATUS(rc);
  return out;
}

// Single quotes keep spaces and shell signs in a path from splitting the command. The path itself
// must not hold a single quote, which would end the quoting early.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A file that can't be read comes back as an empty string, so the test fails on the content it
// expected instead of on an empty optional.
std::string slurp(const fs::path& p) { return vm::read_file(p).value_or(""); }

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the next line hands the path to a tool. An existing file is replaced.
void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A fixture PDF's bytes, written by the fixture writer.
std::string pdf_bytes(const TempHome& home, const std::vector<fixtures::PageSpec>& pages, const std::string& name = "in.pdf") {
  // The file stays in the test's home after its bytes are returned.
  // EditsToAStreamedFileGoAfterTheSignedBytes counts on that and passes in.pdf to qpdf.
  fixtures::write_pdf(home / name, pages);
  return slurp(home / name);
}

// An incremental update of plain objects appended to a file, as other programs write them.
std::string append_update(const std::string& pdf, const std::vector<std::pair<int, std::string>>& objects, int size) {
  // The update's /Size is never below the file's, so no entry goes missing (MuPDF would repair).
  std::regex sizes("/Size\\s+(\\d+)");
  // Takes the largest /Size found anywhere in the file. If the caller passes 7 and the file holds
  // /Size 7 and /Size 12, the update is written with 12.
  for (std::sregex_iterator it(pdf.begin(), pdf.end(), sizes), end; it != end; ++it) size = std::max(size, std::stoi((*it)[1]));
  // The closing startxref sits at the very end of a PDF, so the last 200 bytes are enough to find
  // it. A shorter file is taken whole.
  std::string tail = pdf.substr(pdf.size() > 200 ? pdf.size() - 200 : 0);
  std::regex last("startxref\\s+(\\d+)");
  std::string prev;
  // The last match wins, so /Prev names the newest cross-reference section and the older ones are
  // reached through it.
  for (std::sregex_iterator it(tail.begin(), tail.end(), last), end; it != end; ++it) prev = (*it)[1];
  // The old bytes stay in front unchanged, which keeps signed ranges intact and lets out.size()
  // serve as the file offset of whatever is appended next.
  std::string out = pdf + "\n";
  // Object 0 is the head of the free list. The loop then adds one subsection per object, so the
  // object numbers passed in needn't follow on from each other.
  std::string xref = "xref\n0 1\n0000000000 65535 f \n";
  for (const auto& [num, body] : objects) {
    char line[64];
    // The offset is taken before the object is appended, so it points at the object's number. A
    // table entry has to be exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter, a space and the newline.
    std::snprintf(line, sizeof line, "%d 1\n%010zu 00000 n \n", num, out.size());
    xref += line;
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  // The table starts where the last object ended, and this offset goes after startxref for readers
  // to find it.
  size_t at = out.size();
  // The root of the fixtures is object 1.
  out += xref + "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Prev " + prev + " >>\nstartxref\n" +
         std::to_string(at) + "\n%%EOF\n";
  return out;
}

// Time stamps are off and the server list is emptied, so a test talks to no service unless it sets
// both itself. The default password is the one SetUp gives the identity.
sg::SignOptions options(const std::string& password = "123456") {
  sg::SignOptions o;
  o.password = password;
  o.timestamp = false;
  o.tsa.clear();
  return o;
}

std::string picture_png() {
  vm::pdf::Picture p;
  p.width = 40;
  p.height = 20;
  // Three bytes for each pixel, 40 x 20 x 3 = 2400 in all, each 0x20, which makes an even dark
  // grey.
  p.rgb.assign(40 * 20 * 3, '\x20');
  return vm::pdf::encode_png(p);
}

// Googletest builds a new fixture for each test, and the home member exists before SetUp runs, so
// each test starts with its own home and a new identity for Sam Example. A test that needs another
// identity replaces this one.
class Signing : public ::testing::Test {
 protected:
  void SetUp() override { sg::create_certificate("Sam Example", "sam@example.com", "", "gb", "123456"); }
  TempHome home;
};

}  // namespace

TEST(SigningIdentity, CertificateAsTheToolsReadIt) {
  TempHome home;
  // The spaces around the name and the e-mail and the three-letter country are there on purpose:
  // the subject checked below has them trimmed and the country cut to "GB".
  auto [pfx, cer] = sg::create_certificate("  Sam Example ", " sam@example.com ", "Example Ltd", "gbr", "123456");
  std::string text = run("openssl x509 -inform DER -noout -text -in " + q(cer));
  EXPECT_NE(text.find("Public-Key: (3072 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = Sam Example, emailAddress = sam@example.com, O = Example Ltd, C = GB"),
            std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical"), std::string::npos);
  // The line break and the indent are the tool's own layout. Matching across them ties the two
  // usages to the critical key usage line and not to some other place in the print.
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation"), std::string::npos) << text;
  EXPECT_NE(text.find("E-mail Protection, 1.2.840.113583.1.1.5"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos);
  EXPECT_NE(text.find("email:sam@example.com"), std::string::npos);
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
  std::string dates = run("openssl x509 -inform DER -noout -startdate -enddate -in " + q(cer));
  std::tm a{}, b{};
  // The tool prints dates such as "Jan  5 10:00:00 2030 GMT". The zone after the year is left
  // unread, and timegm below takes the fields as UTC, so the PC's time zone plays no part.
  auto parse = [](const std::string& line, std::tm& t) { strptime(line.c_str(), "%b %d %H:%M:%S %Y", &t); };
  // 10 is the length of "notBefore=" and 9 that of "notAfter=", so each parse starts right at the
  // month.
  parse(dates.substr(dates.find("notBefore=") + 10), a);
  parse(dates.substr(dates.find("notAfter=") + 9), b);
  double days = std::difftime(timegm(&b), timegm(&a)) / 86400.0;
  // 1825 days are five years of 365, and 5/1440 of a day is five minutes. The tolerance of 0.01
  // day is about 14 minutes.
  EXPECT_NEAR(days, 1825.0 + 5.0 / 1440, 0.01);

  int status = 0;
  run("openssl pkcs12 -info -noout -passin pass:123456 -in " + q(pfx), &status);
  EXPECT_EQ(status, 0);
  run("openssl pkcs12 -info -noout -passin pass:wrong -in " + q(pfx), &status);
  EXPECT_NE(status, 0);
  // Read and write for the owner and nothing for group or others, since the file holds the private
  // key.
  EXPECT_EQ(fs::status(pfx).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_FALSE(sg::certificate_info(pfx, "123456").expired);
  try {
    sg::certificate_info(pfx, "nope");
    // Reached only when nothing was thrown. An exception of another type isn't caught here and
    // fails the test as well.
    FAIL();
  } catch (const sg::SigningError& e) {
    EXPECT_STREQ(e.what(), "Could not open the certificate - wrong password?");
  }
  // A damaged identity file is no wrong password.
  const std::string whole = vm::read_file(pfx).value_or("");
  // Two kinds of damage: a real file cut off halfway, and text that was never a certificate store.
  // Both are opened with the right password, so the password can't be the cause.
  for (const std::string& damaged : {whole.substr(0, whole.size() / 2), std::string("not a certificate at all")}) {
    { std::ofstream(home / "damaged.pfx", std::ios::binary) << damaged; }
    try {
      sg::certificate_info(home / "damaged.pfx", "123456");
      FAIL();
    } catch (const sg::DamagedIdentity& e) {
      EXPECT_STREQ(e.what(), "Your signing identity file is damaged. Set up a new one (it takes a few seconds).");
    }
  }
  // Without an e-mail there is no alternative name.
  sg::create_certificate("Cher", "", "", "", "123456");
  // The path from the first call is still the right one, because the new identity takes the old
  // one's place under the same name.
  EXPECT_EQ(run("openssl x509 -inform DER -noout -text -in " + q(cer)).find("Subject Alternative Name"), std::string::npos);
  // A name of nothing but spaces counts as no name, as it is trimmed first. An empty password is
  // refused in the next check.
  EXPECT_THROW(sg::create_certificate("  ", "", "", "", "123456"), sg::SigningError);
  EXPECT_THROW(sg::create_certificate("A", "", "", "", ""), sg::SigningError);
}

TEST(SigningIdentity, ProfileMergesAndSurvivesDamage) {
  TempHome home;
  EXPECT_TRUE(sg::load_profile().empty());
  // A null leaves a key alone: here "reason" isn't stored at all, and the next call's null for
  // "name" doesn't wipe "Zoë". An empty string is a real value and is kept.
  sg::save_profile({{"name", "Zoë"}, {"reason", nullptr}});
  sg::save_profile({{"reason", ""}, {"name", nullptr}});
  EXPECT_EQ(sg::load_profile(), (vm::json{{"name", "Zoë"}, {"reason", ""}}));
  EXPECT_NE(slurp(sg::profile_file()).find("\\u00eb"), std::string::npos);  // plain ASCII on disk
  // The same values again leave the file as it is; a new one writes it afresh.
  struct stat before {};
  // The inode number shows whether the file was replaced. A new file moved into place has another
  // inode, while a file left alone keeps its own, so this needs no waiting for a timestamp to
  // change.
  ASSERT_EQ(::stat(sg::profile_file().c_str(), &before), 0);
  sg::save_profile({{"reason", ""}, {"name", "Zoë"}});
  struct stat same {};
  ASSERT_EQ(::stat(sg::profile_file().c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino);
  sg::save_profile({{"reason", "I approve"}});
  struct stat changed {};
  ASSERT_EQ(::stat(sg::profile_file().c_str(), &changed), 0);
  EXPECT_NE(changed.st_ino, before.st_ino);
  EXPECT_EQ(sg::load_profile(), (vm::json{{"name", "Zoë"}, {"reason", "I approve"}}));
  spit(sg::profile_file(), "{broken");
  // Broken JSON reads as an empty profile and throws nothing, so a damaged file can't keep the
  // user from signing.
  EXPECT_TRUE(sg::load_profile().empty());
}

// Signs a fresh one-page file for each case and asks two judges: poppler's pdfsig, which shares no
// code with the engine, and the engine's own verify_pdf.
TEST_F(Signing, EveryKindOfSignatureChecksOut) {
  struct Case {
    const char* what;
    int rotate;
    bool visible, picture;
    const char* certify;
    const char* reason;
  };
  const Case cases[] = {
      {"invisible", 0, false, false, "no", ""},
      {"visible box", 0, true, false, "no", "I approve"},
      {"picture behind", 0, true, true, "no", ""},
      {"no changes allowed", 0, false, false, "lock", ""},
      {"form filling allowed", 0, false, false, "forms", ""},
      {"a percent sign in the reason", 0, true, false, "no", "100% sure"},
      {"page turned by 90", 90, true, false, "no", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string source = pdf_bytes(home, {{612, 792, c.rotate, "Hello", ""}});
    auto o = options();
    o.reason = c.reason;
    o.certify = c.certify;
    if (c.visible) o.box = std::array<double, 4>{300, 100, 100, 160};
    if (c.picture) o.image = picture_png();
    fs::path out = home / "out.pdf";
    sg::SignReport r = sg::sign_pdf(source, out, o);
    // Each round signs a new file without signatures, so the name starts at 1 every time.
    EXPECT_EQ(r.field, "Signature1");
    EXPECT_FALSE(r.warning);
    std::string signed_file = slurp(out);
    // Signing a well-formed file appends an update. That is what keeps earlier signatures valid
    // when a file is signed again.
    EXPECT_EQ(signed_file.compare(0, source.size(), source), 0) << "the source bytes come first, unchanged";
    std::string check = run("pdfsig -nocert " + q(out));
    EXPECT_NE(check.find("Signature Field Name: Signature1"), std::string::npos) << check;
    EXPECT_NE(check.find("ETSI.CAdES.detached"), std::string::npos) << check;
    EXPECT_NE(check.find("SHA-256"), std::string::npos) << check;
    EXPECT_NE(check.find("Signature is Valid"), std::string::npos) << check;
    // pdfsig says this only when the signed ranges reach the end of the file, so no bytes follow
    // the signature uncovered.
    EXPECT_NE(check.find("Total document signed"), std::string::npos) << check;

    auto v = sg::verify_pdf(signed_file);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_TRUE(v[0].intact);
    // Trusted because the signer's certificate is this home's own. TrustRootsAndASecondIdentity
    // shows the same kind of signature losing that once the identity is replaced.
    EXPECT_TRUE(v[0].trusted);
    EXPECT_EQ(v[0].modified_after, "NONE");
    // Both "lock" and "forms" make a certification signature; "no" makes an ordinary one.
    EXPECT_EQ(v[0].certification, std::string(c.certify) != "no");
    EXPECT_EQ(v[0].common_name, "Sam Example");
    // The organisation is missing from the words because SetUp gives none; an empty part is left
    // out, not shown as blank.
    EXPECT_EQ(v[0].signer, "Common Name: Sam Example, Email Address: sam@example.com, Country Name: GB");
    // Removed so that the next round can't pass by reading this round's output.
    fs::remove(out);
  }
}

TEST_F(Signing, OpensslVerifiesTheSignatureValue) {
  std::string source = pdf_bytes(home, {{612, 792, 0, "Hello", ""}});
  sg::sign_pdf(source, home / "out.pdf", options());
  // The dump goes into the working directory under the PDF's name plus ".sig0", hence the cd into
  // the test's home.
  run("cd " + q(home.path()) + " && pdfsig -nocert -dump out.pdf");
  ASSERT_TRUE(fs::exists(home / "out.pdf.sig0"));
  std::string file = slurp(home / "out.pdf");
  auto found = vm::signing::verify_pdf(file);
  ASSERT_EQ(found.size(), 1u);
  // The signed ranges, joined, as the content of the detached signature.
  std::smatch m;
  // A byte range is two pairs of offset and length, and the first offset is 0. With [0 800 9000
  // 500] the signature covers bytes 0 to 799 and 9000 to 9499.
  std::regex range("/ByteRange\\s*\\[\\s*0\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)");
  ASSERT_TRUE(std::regex_search(file, m, range));
  size_t a = std::stoul(m[1]), b = std::stoul(m[2]), len = std::stoul(m[3]);
  // The gap left out between the two ranges holds the signature value itself, which can't be part
  // of what it signs.
  spit(home / "content.bin", file.substr(0, a) + file.substr(b, len));
  int status = 0;
  // The tool's -CAfile wants PEM while the identity's .cer is DER. The certificate is self-signed,
  // so it can stand as its own root.
  run("openssl x509 -inform DER -in " + q(sg::default_cer()) + " -out " + q(home / "own.pem"));
  // -binary keeps the tool from changing line ends in the content, which would change the digest.
  // -purpose any turns off the tool's default check for an S/MIME signing certificate, leaving the
  // signature and the chain to be judged.
  std::string out = run("openssl cms -verify -binary -inform DER -in " + q(home / "out.pdf.sig0") + " -content " +
                            q(home / "content.bin") + " -CAfile " + q(home / "own.pem") + " -purpose any -out /dev/null",
                        &status);
  EXPECT_EQ(status, 0) << out;
  // PAdES baseline: the time lives in /M, and exactly these three attributes are signed.
  std::string print = run("openssl cms -cmsout -print -inform DER -in " + q(home / "out.pdf.sig0"));
  // Cuts the print down to the signed attributes. The certificates and algorithms around them also
  // print "object:" lines, which would get into the list.
  size_t from = print.find("signedAttrs:"), to = print.find("signatureAlgorithm:", from);
  ASSERT_NE(from, std::string::npos) << print;
  std::string attrs = print.substr(from, to - from);
  std::vector<std::string> names;
  std::regex object("object: ([A-Za-z0-9-]+)");
  for (std::sregex_iterator it(attrs.begin(), attrs.end(), object), end; it != end; ++it) names.push_back((*it)[1]);
  // Sorted because the attributes are a set, and their order in the file follows their encoding,
  // not their names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"contentType", "id-smime-aa-signingCertificateV2", "messageDigest"})) << attrs;
  EXPECT_EQ(found[0].signed_at.substr(0, 2), "20") << "the time is read from /M";
}

// The body of the last written object `num` of a file ("<< ... >>" between "obj" and "endobj").
std::string last_object(const std::string& file, int num) {
  // The line break in front keeps object 6 from matching inside "16 0 obj". Searching from the end
  // finds the newest version, since updates are appended.
  std::string head = "\n" + std::to_string(num) + " 0 obj";
  size_t at = file.rfind(head);
  if (at == std::string::npos) return {};
  size_t from = at + head.size(), to = file.find("endobj", from);
  std::string body = file.substr(from, to - from);
  // Trims blanks at both ends. For "\n<< /A 1 >>\n" the first sign is at 1 and the last at 10, so
  // 10 characters are taken.
  return body.substr(body.find_first_not_of(" \r\n"), body.find_last_not_of(" \r\n") - body.find_first_not_of(" \r\n") + 1);
}

TEST_F(Signing, WhatWasChangedAfterSigning) {
  // A text field and a page the later updates touch.
  std::string field = "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [72 600 300 630] /F 4 >>";
  std::string source = pdf_bytes(home, {{612, 792, 0, "Hello", field}});
  auto o = options();
  o.box = std::array<double, 4>{300, 100, 500, 160};
  sg::sign_pdf(source, home / "signed.pdf", o);
  std::string signed_file = slurp(home / "signed.pdf");
  // In the fixture: 1 catalog, 2 pages, 3 font, 4 contents, 5 widget, 6 page; the signing
  // update rewrote the page with the signature's widget in its annotations.
  int size = 7;
  // /Size is one more than the highest object number in use, so the largest one found is the first
  // free number. Updates that add an object use it and pass fresh_num + 1 as their size.
  int fresh_num = 0;
  std::regex sizes("/Size\\s+(\\d+)");
  for (std::sregex_iterator it(signed_file.begin(), signed_file.end(), sizes), end; it != end; ++it)
    fresh_num = std::max(fresh_num, std::stoi((*it)[1]));
  std::string hl = std::to_string(fresh_num);
  // The newest page object has to be the base. Starting from the fixture's first one would drop
  // the signature's widget and turn each page edit into its removal.
  std::string page = last_object(signed_file, 6);
  std::smatch annots;
  ASSERT_TRUE(std::regex_search(page, annots, std::regex("/Annots\\s*\\[([^\\]]*)\\]"))) << page;
  // Returns a changed copy of the page. If the text to replace isn't there, the check fails but
  // the page comes back as it was, so building the table goes on.
  auto page_with = [&](const std::string& from, const std::string& to) {
    std::string p = page;
    size_t at = p.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << p;
    return at == std::string::npos ? p : p.replace(at, from.size(), to);
  };
  // The whole "/Annots [...]" text, not only the part between the brackets. The highlight case
  // cuts the closing bracket and adds one more reference: "/Annots [5 0 R 9 0 R]" becomes "/Annots
  // [5 0 R 9 0 R 12 0 R]" when 12 is free.
  std::string all_annots = annots[0];
  std::string highlight = "<< /Type /Annot /Subtype /Highlight /Rect [72 700 200 730] /QuadPoints [72 730 200 730 72 700 200 700] >>";
  // The stream from "BT" to "ET" is exactly 34 bytes. Change the text and /Length has to follow,
  // or the file would need repair.
  std::string contents = "<< /Length 34 >>\nstream\nBT /F1 24 Tf 72 720 Td (Bye) Tj ET\nendstream";
  struct Case {
    const char* what;
    std::string bytes;
    bool intact;
    const char* level;
  };
  std::string flipped = signed_file;
  size_t hello = flipped.find("Hello");
  ASSERT_NE(hello, std::string::npos);
  // One byte is swapped for another, so the length and all offsets stay right and only the digest
  // can notice.
  flipped[hello] = 'J';
  // And one after the signature value, in the second signed range.
  std::string flipped_end = signed_file;
  size_t eof = flipped_end.rfind("%%EOF");
  ASSERT_NE(eof, std::string::npos);
  // The last end mark must come after the signature value, or the change would not be in the
  // second range.
  ASSERT_GT(eof, flipped_end.rfind("/Contents"));
  // Position 4 of "%%EOF" is the F, so the mark becomes "%%EOG".
  flipped_end[eof + 4] = 'G';
  // Each update stands on the same signed file, so the cases don't build on one another. The order
  // matters: cases[8] is picked by number after the loop.
  const Case cases[] = {
      {"nothing", signed_file, true, "NONE"},
      {"a signed byte changed", flipped, false, "NONE"},
      {"a signed byte after the signature changed", flipped_end, false, "NONE"},
      {"a form answer", append_update(signed_file, {{5, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Sam) /Rect [72 600 300 630] /F 4 /P 6 0 R >>"}}, size), true, "FORM_FILLING"},
      {"a highlight", append_update(signed_file, {{fresh_num, highlight}, {6, page_with(all_annots, all_annots.substr(0, all_annots.size() - 1) + " " + hl + " 0 R]")}}, fresh_num + 1), true, "ANNOTATIONS"},
      {"the page's text replaced", append_update(signed_file, {{4, contents}}, size), true, "PAGES"},
      {"the page pointed at new text", append_update(signed_file, {{fresh_num, contents}, {6, page_with("/Contents 4 0 R", "/Contents " + hl + " 0 R")}}, fresh_num + 1), true, "PAGES"},
      {"a page put in the tree", append_update(signed_file, {{fresh_num, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>"}, {2, "<< /Type /Pages /Kids [" + hl + " 0 R 6 0 R] /Count 2 >>"}}, fresh_num + 1), true, "PAGES"},
      {"the signature taken off the page", append_update(signed_file, {{6, page_with(all_annots, "/Annots [5 0 R]")}}, size), true, "PAGES"},
      {"the font changed", append_update(signed_file, {{3, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>"}}, size), true, "PAGES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = sg::verify_pdf(c.bytes);
    ASSERT_EQ(v.size(), 1u);
    // The message part runs only when the check fails, so the optional is read only when it holds
    // an error.
    EXPECT_FALSE(v[0].error) << *v[0].error;
    EXPECT_EQ(v[0].intact, c.intact);
    // A broken signature gives no footing for judging later changes, so the level is compared for
    // intact ones only. The "NONE" in those two rows is a filler.
    if (c.intact) {
      EXPECT_EQ(v[0].modified_after, c.level);
    }
  }
  // With its widget taken off the page the signature is still the document's, and not fine.
  spit(home / "unpinned.pdf", cases[8].bytes);
  vm::Bridge bridge;
  ASSERT_FALSE(bridge.post("open_file", vm::json::array({(home / "unpinned.pdf").string()})).contains("error"));
  vm::json status = bridge.post("signature_status", vm::json::array());
  ASSERT_EQ(status["signatures"].size(), 1u) << status;
  // The signed bytes are still intact here, so "ok" has to weigh the later changes too, not only
  // the digest.
  EXPECT_EQ(status["signatures"][0]["ok"], false);
}

TEST_F(Signing, ABrokenSignatureBesideAGoodOne) {
  // The byte range points far beyond the file, with a number that doesn't fit in 32 bits, and ends
  // in a negative length. A verifier that used it unchecked would read outside the buffer.
  std::string broken =
      "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /Rect [0 0 0 0] /F 4 "
      "/V << /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange [0 99999999999 3 -4] "
      "/Contents <3082DEADBEEF> >> >>";
  std::string source = pdf_bytes(home, {{612, 792, 0, "Hello", broken}});
  sg::SignReport r = sg::sign_pdf(source, home / "signed.pdf", options());
  // The broken field still owns the name Signature1, so the new one takes the next number.
  EXPECT_EQ(r.field, "Signature2");
  auto v = sg::verify_pdf(slurp(home / "signed.pdf"));
  ASSERT_EQ(v.size(), 2u);
  // The trouble is reported on its own entry and not thrown, so the good signature after it is
  // still checked.
  EXPECT_TRUE(v[0].error);
  EXPECT_FALSE(v[0].intact);
  EXPECT_TRUE(v[1].intact);
  EXPECT_NE(sg::describe(v).find("[Signature1]  could not validate: "), std::string::npos);
}

TEST_F(Signing, SigningASignedFileKeepsBoth) {
  std::string source = pdf_bytes(home, {{612, 792, 0, "Hello", ""}});
  sg::sign_pdf(source, home / "once.pdf", options());
  sg::sign_pdf(slurp(home / "once.pdf"), home / "twice.pdf", options());
  std::string check = run("pdfsig -nocert " + q(home / "twice.pdf"));
  size_t first = check.find("Signature is Valid");
  ASSERT_NE(first, std::string::npos) << check;
  // Searching on from just after the first hit proves a second one, not the same line again.
  EXPECT_NE(check.find("Signature is Valid", first + 1), std::string::npos) << check;
  auto v = sg::verify_pdf(slurp(home / "twice.pdf"));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_TRUE(v[0].intact);
  EXPECT_TRUE(v[1].intact);
  EXPECT_EQ(v[1].field, "Signature2");
  EXPECT_EQ(v[1].modified_after, "NONE");
  // The second signature was itself appended after the first one's ranges, but an added signature
  // isn't counted as a change to the document.
  EXPECT_EQ(v[0].modified_after, "NONE") << "a later signature alone changes nothing";
  // Visible ones too, on the same page, with a picture.
  auto o = options();
  o.box = std::array<double, 4>{100, 100, 300, 160};
  o.image = picture_png();
  sg::sign_pdf(slurp(home / "twice.pdf"), home / "thrice.pdf", o);
  // Signs again with the same box on the same page, so the page's annotations are rewritten once
  // more on top of a visible signature. The earlier ones must still see no change.
  sg::sign_pdf(slurp(home / "thrice.pdf"), home / "four.pdf", o);
  v = sg::verify_pdf(slurp(home / "four.pdf"));
  ASSERT_EQ(v.size(), 4u);
  for (const auto& each : v) {
    EXPECT_TRUE(each.intact) << each.field;
    EXPECT_EQ(each.modified_after, "NONE") << each.field;
  }
}

TEST_F(Signing, TrustRootsAndASecondIdentity) {
  std::string source = pdf_bytes(home, {{612, 792, 0, "Hello", ""}});
  sg::sign_pdf(source, home / "signed.pdf", options());
  // Read before the next line, because the new identity overwrites this file.
  std::string old_cer = slurp(sg::default_cer());
  sg::create_certificate("Someone Else", "", "", "", "654321");
  auto v = sg::verify_pdf(slurp(home / "signed.pdf"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].intact);
  // Being intact and being trusted are separate answers: the bytes still match, but the signer is
  // no longer this home's own identity.
  EXPECT_FALSE(v[0].trusted);
  fs::create_directories(sg::trusted_dir());
  // A real certificate under the wrong extension, so only the file's name can keep it from being
  // used.
  spit(sg::trusted_dir() / "notes.txt", old_cer);
  // Stays in the folder for the rest of the test: one unreadable certificate must not stop the
  // others from being read.
  spit(sg::trusted_dir() / "broken.cer", "not a certificate");
  EXPECT_FALSE(sg::verify_pdf(slurp(home / "signed.pdf"))[0].trusted) << "a .txt is not read";
  spit(sg::trusted_dir() / "sam.crt", old_cer);
  // No restart or reload is needed; a file put in the folder counts at the next check.
  EXPECT_TRUE(sg::verify_pdf(slurp(home / "signed.pdf"))[0].trusted);
}

TEST_F(Signing, ALeftoverTemporaryNameNeitherStopsASigningNorGoes) {
  std::string source = pdf_bytes(home, {{612, 792, 0, "Hello", ""}});
  // Takes the most obvious name for a temporary file. The signing has to find another and leave
  // this one's content alone.
  std::ofstream(home / "out.pdf.tmp") << "someone's file";
  sg::sign_pdf(source, home / "out.pdf", options());
  EXPECT_EQ(vm::read_file(home / "out.pdf.tmp").value_or(""), "someone's file");
  EXPECT_EQ(sg::verify_pdf(slurp(home / "out.pdf"), "").size(), 1u);
}

TEST_F(Signing, RefusalsLeaveNoFile) {
  std::string source = pdf_bytes(home, {{612, 792, 0, "Hello", ""}});
  auto o = options("wrong");
  EXPECT_THROW(sg::sign_pdf(source, home / "out.pdf", o), sg::SigningError);
  o = options();
  o.box = std::array<double, 4>{0, 0, 100, 100};
  // The file has a single page, so this is out of range. The error is a ValueError, a bad
  // argument, and not a SigningError.
  o.page = 3;
  EXPECT_THROW(sg::sign_pdf(source, home / "out.pdf", o), vm::ValueError);
  o = options();
  o.pfx_path = home / "none.pfx";
  try {
    sg::sign_pdf(source, home / "out.pdf", o);
    FAIL();
  } catch (const sg::SigningError& e) {
    EXPECT_EQ(std::string(e.what()), "Certificate not found: " + (home / "none.pfx").string() + "\nUse 'Create my certificate' first.");
  }
  EXPECT_FALSE(fs::exists(home / "out.pdf"));
  EXPECT_FALSE(fs::exists(home / "out.pdf.tmp"));
  // rfind with position 0 matches only at the start of the name, so it works as a prefix test. It
  // also finds temporary files with an ending other than .tmp.
  for (const auto& e : fs::directory_iterator(home.path()))
    EXPECT_NE(e.path().filename().string().rfind("out.pdf", 0), 0u) << "left behind: " << e.path();
}

TEST_F(Signing, AFileThatNeedsRepairIsSignedWhole) {
  // Its cross-reference offset points nowhere: MuPDF repairs it, and no update can go after it.
  std::string source = pdf_bytes(home, {{612, 792, 0, "Hello", ""}});
  // The last startxref is the one readers follow, so it is the one to spoil.
  size_t at = source.rfind("startxref");
  ASSERT_NE(at, std::string::npos);
  source = source.substr(0, at) + "startxref\n999999\n%%EOF\n";
  sg::sign_pdf(source, home / "out.pdf", options());
  std::string signed_file = slurp(home / "out.pdf");
  // The source must not be found at the front: appending to it would carry the bad offset into the
  // chain of cross-references.
  EXPECT_NE(signed_file.compare(0, source.size(), source), 0) << "written whole, not appended to";
  auto v = sg::verify_pdf(signed_file);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_FALSE(v[0].error);
  EXPECT_TRUE(v[0].intact);
  EXPECT_EQ(v[0].modified_after, "NONE");
  std::string check = run("pdfsig -nocert " + q(home / "out.pdf"));
  EXPECT_NE(check.find("Signature is Valid"), std::string::npos) << check;
  EXPECT_NE(check.find("Total document signed"), std::string::npos) << check;
}

TEST(SigningWords, Describe) {
  sg::Verification ok;
  ok.field = "Signature1";
  ok.signer = "Common Name: Sam";
  ok.signed_at = "2026-10-28 23:30+00:00";
  ok.intact = ok.trusted = true;
  // Copied after ok is filled in, so only the three fields set below differ. It is still trusted,
  // yet the words speak of the change instead: a later change outweighs trust.
  sg::Verification late = ok;
  late.modified_after = "FORM_FILLING";
  late.timestamp = "2026-10-28 23:31+00:00";
  late.certification = true;
  EXPECT_EQ(sg::describe({}), "This document has no digital signatures.");
  EXPECT_EQ(sg::describe({ok, late}),
            "[Signature1]  VALID and trusted\n   Signed by: Common Name: Sam\n   Date: 2026-10-28 23:30+00:00\n\n"
            "[Signature1]  signature intact, but the document was modified afterwards (form filling)\n"
            "   Signed by: Common Name: Sam\n   Date: 2026-10-28 23:30+00:00   (timestamped 2026-10-28 23:31+00:00)\n"
            "   Certification signature (document locked by the signer)");
}

TEST(SigningWords, InitialsAndTrustedNames) {
  const std::pair<const char*, const char*> initials[] = {
      {"Mary Ann Smith", "MS"}, {"J. Smith", "JS"}, {"Cher", "CH"}, {"", "?"}, {"élodie durand", "éD"}, {"3 Musketeers", "3 "}};
  // Mary Ann Smith gives MS, with the middle name skipped, and a single name gives its first two
  // letters in capitals. The é takes two bytes in UTF-8 and has to be kept whole; it isn't
  // capitalised.
  for (const auto& [name, want] : initials) EXPECT_EQ(vm::editing::initials_of(name), want) << name;
  const std::pair<const char*, const char*> names[] = {
      {"Dr. A/B Smith", "Dr. AB Smith"}, {"../..", "signer"}, {"  ", "signer"}, {"x, Common Name: Bank", "x Common Name Bank"}};
  // The signer's words come from a certificate anyone can make, so slashes, commas and colons are
  // dropped before they become a file name. When nothing usable is left, as with "../..", the stem
  // is "signer".
  for (const auto& [signer, want] : names) EXPECT_EQ(vm::editing::trusted_file_stem(signer), want) << signer;
}

// ---- time stamps from a fake service ----

namespace {

// A small HTTP server on its own thread, with openssl's ts tool making the real replies. Each path
// is one way a service can behave: a right answer, a right answer to another question, nonsense,
// an error and a redirect.
class FakeTsa {
 public:
  explicit FakeTsa(const fs::path& dir) : dir_(dir) {
    // The ts tool refuses a signer certificate unless time stamping is its critical extended
    // usage, so a plain self-signed one would not do.
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + q(dir / "tsa.key") + " -out " + q(dir / "tsa.crt") +
        " -subj /CN=TestTSA -days 30 -addext extendedKeyUsage=critical,timeStamping -addext keyUsage=critical,digitalSignature");
    spit(dir / "serial", "01\n");
    // The paths are written in full, so the tool finds the files whatever directory the test runs
    // in. Only SHA-256 imprints are accepted.
    spit(dir / "tsa.cnf",
         "[ tsa ]\ndefault_tsa = t\n[ t ]\nserial = " + (dir / "serial").string() + "\nsigner_cert = " +
             (dir / "tsa.crt").string() + "\nsigner_key = " + (dir / "tsa.key").string() +
             "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256\naccuracy = secs:1\n"
             "ordering = yes\ntsa_name = no\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n");
    server_.Post("/good", [this](const httplib::Request& req, httplib::Response& res) {
      ++good_hits_;
      reply(req.body, res);
    });
    server_.Post("/other", [this](const httplib::Request& req, httplib::Response& res) {
      // A genuine reply, for some other imprint.
      spit(dir_ / "other.bin", "other data");
      // -cert asks for the signer's certificate inside the reply. The reply is then complete in
      // itself, and the wrong imprint is left as the reason to turn it down.
      run("openssl ts -query -data " + q(dir_ / "other.bin") + " -sha256 -cert -out " + q(dir_ / "other.tsq"));
      reply(slurp(dir_ / "other.tsq"), res);
      (void)req;
    });
    server_.Post("/garbage", [](const httplib::Request&, httplib::Response& res) { res.set_content("nonsense", "application/timestamp-reply"); });
    server_.Post("/fail", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server_.Post("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // base() is called when the request comes in, by which time the port is known.
      res.set_header("Location", base() + "/good");
    });
    // Bound before the thread starts, so base() gives the right address as soon as the constructor
    // is done.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeTsa() {
    // Stopping first makes the listening call return, so the join can end. A thread destroyed
    // without being joined would end the whole test program.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int good_hits() const { return good_hits_; }

 private:
  // The query and the reply pass through files with fixed names, so requests have to come one at a
  // time.
  void reply(const std::string& query, httplib::Response& res) {
    spit(dir_ / "q.tsq", query);
    run("openssl ts -reply -config " + q(dir_ / "tsa.cnf") + " -queryfile " + q(dir_ / "q.tsq") + " -out " + q(dir_ / "r.tsr"));
    res.set_content(slurp(dir_ / "r.tsr"), "application/timestamp-reply");
  }
  fs::path dir_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> good_hits_{0};
};

}  // namespace

TEST_F(Signing, TimeStampsAreCheckedBeforeTheyCount) {
  FakeTsa tsa(home.path());
  std::string source = pdf_bytes(home, {{612, 792, 0, "Hello", ""}});
  auto o = options();
  o.timestamp = true;
  // Four services that all fail in their own way. None of them may stop the signing: it goes on
  // with the local clock and says so in the warning.
  o.tsa = {tsa.base() + "/other", tsa.base() + "/garbage", tsa.base() + "/fail", tsa.base() + "/moved"};
  sg::SignReport none = sg::sign_pdf(source, home / "none.pdf", o);
  EXPECT_FALSE(none.timestamped);
  EXPECT_EQ(none.warning.value_or(""), "No timestamp server could be reached - signed with the local clock instead.");
  EXPECT_FALSE(sg::verify_pdf(slurp(home / "none.pdf"))[0].timestamp);
  EXPECT_EQ(tsa.good_hits(), 0) << "the redirect is not followed";

  // Put last, so the four bad ones are tried first. One good answer is enough, and the earlier
  // failures leave no warning.
  o.tsa.push_back(tsa.base() + "/good");
  sg::SignReport good = sg::sign_pdf(source, home / "stamped.pdf", o);
  EXPECT_TRUE(good.timestamped);
  EXPECT_EQ(good.tsa.value_or(""), tsa.base() + "/good");
  EXPECT_FALSE(good.warning);
  auto v = sg::verify_pdf(slurp(home / "stamped.pdf"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].intact);
  ASSERT_TRUE(v[0].timestamp);
  // The time itself can't be known beforehand, so only the length of the format is compared, 22
  // characters.
  EXPECT_EQ(v[0].timestamp->size(), std::string("2026-10-28 23:30+00:00").size());
  EXPECT_NE(run("pdfsig -nocert " + q(home / "stamped.pdf")).find("Signature is Valid"), std::string::npos);
}

namespace {

// An identity whose certificate starts a day from now, as a PC with a wrong clock makes one; or,
// with `other_key`, one whose key isn't its certificate's (a damaged or badly joined file).
void future_identity(bool other_key = false) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // The field counts from zero, so 2 means a version 3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Early Bird"), -1, -1, 0);
  // Issuer and subject are the same name: the certificate is self-signed.
  X509_set_issuer_name(cert, name);
  // Both times are seconds from now: it starts after one day and ends after thirty, so it is valid
  // for 29 days.
  X509_gmtime_adj(X509_getm_notBefore(cert), 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30 * 24 * 3600);
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers the name, the dates and the key set above.
  X509_sign(cert, key, EVP_sha256());
  PKCS12* p12 = nullptr;
  if (other_key) {
    EVP_PKEY* stranger = EVP_RSA_gen(2048);
    STACK_OF(X509)* certs = sk_X509_new_null();
    sk_X509_push(certs, cert);
    // The certificate goes in as an extra one and not as the key's own, because PKCS12_create
    // refuses a key and certificate that don't match.
    p12 = PKCS12_create("123456", "Early Bird", stranger, nullptr, certs, NID_aes_256_cbc, NID_aes_256_cbc, 2048, 2048, 0);
    // Frees only the list. The certificate in it is still needed below and is freed once at the
    // end.
    sk_X509_free(certs);
    EVP_PKEY_free(stranger);
  } else {
    p12 = PKCS12_create("123456", "Early Bird", key, cert, nullptr, NID_aes_256_cbc, NID_aes_256_cbc, 2048, 2048, 0);
  }
  unsigned char* out = nullptr;
  int n = i2d_PKCS12(p12, &out);
  // DER can hold zero bytes, so the string is built from the length and not up to the first zero.
  spit(sg::default_pfx(), std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)));
  OPENSSL_free(out);
  // With a null pointer i2d_X509 allocates its own buffer. Left as it was, the pointer would make
  // it write into the memory just freed.
  out = nullptr;
  n = i2d_X509(cert, &out);
  // The .cer is replaced together with the .pfx, so the two files keep describing one identity.
  spit(sg::default_cer(), std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)));
  OPENSSL_free(out);
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

TEST_F(Signing, AnIdentityWhoseKeyIsNotItsCertificatesIsCalledDamagedNotAWrongPassword) {
  future_identity(true);
  fixtures::write_pdf(home / "doc.pdf", {{612, 792, 0, "Hello", ""}});
  vm::Bridge bridge;
  ASSERT_FALSE(bridge.post("open_file", vm::json::array({(home / "doc.pdf").string()})).contains("error"));
  vm::json r = bridge.post("sign_document", vm::json::array({{{"password", "123456"}, {"timestamp", false}}}));
  EXPECT_EQ(r.value("error", ""), "Your signing identity file is damaged. Set up a new one (it takes a few seconds).") << r;
  // The same mismatched file with a wrong password must still blame the password, since nothing
  // inside can be judged until it opens.
  r = bridge.post("sign_document", vm::json::array({{{"password", "wrong"}, {"timestamp", false}}}));
  EXPECT_EQ(r.value("error", ""), "That password doesn't match your signing identity. Check Caps Lock and try again.") << r;
  EXPECT_FALSE(fs::exists(home / "doc_signed.pdf"));
}

TEST_F(Signing, AnIdentityDamagedInsideIsCalledDamagedNotAWrongPassword) {
  // The file's own check fails alike for a wrong password and for bytes changed anywhere it
  // covers; the right password still opens the encrypted parts of a damaged file.
  const std::string kDamaged = "Your signing identity file is damaged. Set up a new one (it takes a few seconds).";
  const std::string kWrong = "That password doesn't match your signing identity. Check Caps Lock and try again.";
  int status = 0;
  run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Tess -days 30 -keyout " + q(home / "k.pem") + " -out " +
          q(home / "c.pem") + " && openssl pkcs12 -export -inkey " + q(home / "k.pem") + " -in " + q(home / "c.pem") +
          " -passout pass:123456 -out " + q(home / "tools.pfx"),
      &status);
  ASSERT_EQ(status, 0);
  // Both are read here because the loop overwrites the default identity file.
  const std::pair<const char*, std::string> makers[] = {{"openssl's tool", slurp(home / "tools.pfx")},
                                                        {"our own", slurp(sg::default_pfx())}};
  fixtures::write_pdf(home / "doc.pdf", {{612, 792, 0, "Hello", ""}});
  vm::Bridge bridge;
  ASSERT_FALSE(bridge.post("open_file", vm::json::array({(home / "doc.pdf").string()})).contains("error"));
  // Gives the error's words, or an empty string when the signing went through.
  const auto sign = [&](const std::string& password) {
    return bridge.post("sign_document", vm::json::array({{{"password", password}, {"timestamp", false}}})).value("error", "");
  };
  for (const auto& [maker, whole] : makers) {
    ASSERT_GT(whole.size(), 1000u) << maker;
    // Puts the undamaged file back for this maker, and the next two checks show that it opens with
    // the right password and refuses a near miss.
    spit(sg::default_pfx(), whole);
    EXPECT_FALSE(sg::certificate_info(sg::default_pfx(), "123456").expired) << maker;
    EXPECT_EQ(sign("12345"), kWrong) << maker;
    // Three places, so that different parts of the file are hit. With 3000 bytes, 0.3 changes
    // bytes 900 to 903. The length check above leaves room for the four bytes even at 0.7.
    for (double at : {0.3, 0.5, 0.7}) {
      SCOPED_TRACE(std::string(maker) + " changed at " + std::to_string(at));
      std::string damaged = whole;
      const size_t from = static_cast<size_t>(static_cast<double>(damaged.size()) * at);
      // XOR with a value other than zero changes each byte whatever it was; writing a fixed value
      // might leave one as it is.
      for (size_t k = from; k < from + 4; ++k) damaged[k] = static_cast<char>(damaged[k] ^ 0x5a);
      spit(sg::default_pfx(), damaged);
      EXPECT_THROW(sg::certificate_info(sg::default_pfx(), "123456"), sg::DamagedIdentity);
      EXPECT_EQ(sign("123456"), kDamaged);
    }
  }
  EXPECT_FALSE(fs::exists(home / "doc_signed.pdf"));
}

TEST_F(Signing, ACertificateNotYetValidSignsNothingAndIsNotOffered) {
  future_identity();
  // Opening the identity works and only flags the date. The refusal comes from the bridge below,
  // while sign_pdf called directly goes ahead.
  EXPECT_TRUE(sg::certificate_info(sg::default_pfx(), "123456").not_yet_valid);
  fixtures::write_pdf(home / "doc.pdf", {{612, 792, 0, "Hello", ""}});
  vm::Bridge bridge;
  ASSERT_FALSE(bridge.post("open_file", vm::json::array({(home / "doc.pdf").string()})).contains("error"));
  vm::json r = bridge.post("sign_document", vm::json::array({{{"password", "123456"}, {"timestamp", false}}}));
  EXPECT_EQ(r.value("error", ""), "Your signing identity isn't valid yet - check this PC's date and time, or set up a new one.") << r;
  EXPECT_FALSE(fs::exists(home / "doc_signed.pdf"));
  // Signed all the same by some other program: checked, but nothing to trust.
  sg::sign_pdf(slurp(home / "doc.pdf"), home / "early.pdf", options());
  auto v = sg::verify_pdf(slurp(home / "early.pdf"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].intact);
  // The signing time lies a day before the certificate's start, which is judged apart from whether
  // the bytes match.
  EXPECT_FALSE(v[0].valid_when_signed);
  ASSERT_FALSE(bridge.post("open_file", vm::json::array({(home / "early.pdf").string()})).contains("error"));
  vm::json report = bridge.post("verify_report", vm::json::array());
  ASSERT_EQ(report["signatures"].size(), 1u) << report;
  // A warning and not a failure, because the signature itself checks out. The signer isn't offered
  // for trust either.
  EXPECT_EQ(report["signatures"][0]["level"], "warn");
  EXPECT_EQ(report["signatures"][0]["can_trust"], false);
}

// A file whose cross-references are streams, signed, then edited and signed again without a
// save: the edit goes after the signed bytes, so both signatures check out.
TEST_F(Signing, EditsToAStreamedFileGoAfterTheSignedBytes) {
  // Called only for the in.pdf it leaves behind; the bytes aren't needed.
  pdf_bytes(home, {{612, 792, 0, "Hello", ""}});
  run("qpdf --object-streams=generate " + q(home / "in.pdf") + " " + q(home / "streamed.pdf"));
  ASSERT_NE(slurp(home / "streamed.pdf").find("/XRef"), std::string::npos) << "cross-references in a stream";
  sg::sign_pdf(slurp(home / "streamed.pdf"), home / "streamed_signed.pdf", options());
  vm::Bridge bridge;
  ASSERT_FALSE(bridge.post("open_file", vm::json::array({(home / "streamed_signed.pdf").string()})).contains("error"));
  // The note lives only in the open document. Nothing is saved before the next signing, which has
  // to write the edit and the signature together.
  vm::json note = bridge.post("annotate", vm::json::array({0, "note", {{"pt", {300, 300}}, {"text", "Seen"}}}));
  ASSERT_FALSE(note.contains("error")) << note;
  vm::json r = bridge.post("sign_document", vm::json::array({{{"password", "123456"}, {"timestamp", false}}}));
  ASSERT_TRUE(r.contains("signed")) << r;
  std::string twice = slurp(r["signed"].get<std::string>());
  // The first signed file must be found whole at the front of the new one, or the first
  // signature's ranges would no longer match.
  EXPECT_EQ(twice.compare(0, slurp(home / "streamed_signed.pdf").size(), slurp(home / "streamed_signed.pdf")), 0);
  auto v = sg::verify_pdf(twice);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_TRUE(v[0].intact);
  // The first signature sees the note as a later change. The second was made with the note already
  // in place and covers it.
  EXPECT_EQ(v[0].modified_after, "ANNOTATIONS");
  EXPECT_TRUE(v[1].intact);
  std::string check = run("pdfsig -nocert " + q(r["signed"].get<std::string>()));
  size_t first = check.find("Signature is Valid");
  ASSERT_NE(first, std::string::npos) << check;
  EXPECT_NE(check.find("Signature is Valid", first + 1), std::string::npos) << check;
}
