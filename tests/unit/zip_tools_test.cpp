// Zipping and unzipping through the task engine: names, links and special files, passwords, and
// zips made to escape their folder or to fill the disk.
#include "intake/zip_tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <zip.h>
#include <zlib.h>

#include "fixtures.h"
#include "task_fixtures.h"
#include "frame/bridge.h"

using fixtures::TempHome;
using vm::json;
namespace fs = std::filesystem;
namespace in = vm::intake;
using fixtures::got;
using fixtures::put;

namespace {

// Tests fill this by position, so the order of the fields matters. The mode holds the file type as
// well as the permissions: 0100644 is a plain file, 0120777 a link. A null password leaves the
// member unencrypted, and the method is then ignored.
struct Member {
  std::string name, bytes;
  unsigned mode = 0100644;
  const char* password = nullptr;
  zip_uint16_t method = ZIP_EM_AES_256;
};

// A zip made member by member, names as given (libzip checks none of them).
void make_zip(const fs::path& file, const std::vector<Member>& members) {
  int err = 0;
  // An existing file is emptied first, so a test may write the same path again without old members
  // staying in it.
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (const auto& m : members) {
    // libzip reads the data only at zip_close and then frees it itself, because of the last
    // argument 1 below. It therefore needs a malloc'd copy of its own. The extra byte keeps the
    // request above zero for an empty member.
    char* copy = static_cast<char*>(malloc(m.bytes.size() + 1));
    std::memcpy(copy, m.bytes.data(), m.bytes.size());
    zip_source_t* s = zip_source_buffer(z, copy, m.bytes.size(), 1);
    zip_int64_t i = zip_file_add(z, m.name.c_str(), s, 0);
    ASSERT_GE(i, 0) << m.name << ": " << zip_strerror(z);
    // The Unix mode sits in the upper 16 bits of the attributes. This is how a test can mark a
    // member as a link, a device or a setuid program.
    zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, m.mode << 16);
    if (m.password) {
      ASSERT_EQ(zip_file_set_encryption(z, i, m.method, m.password), 0);
    }
  }
  // Members are read, compressed and encrypted only here, so a failure in any of them may first
  // show up at this call.
  ASSERT_EQ(zip_close(z), 0);
}

// Rewrites a WinZip AES zip as 7-Zip and WinZip write AE-2: CRC 0 in both headers, and the AES
// extra field (0x9901) saying version 2. libzip writes AE-2 too but keeps the CRC.
std::string as_ae2(std::string bytes) {
  // Every "PK" is looked at, but only the full four-byte signatures count as headers. Stepping on
  // by 2 passes the match just seen and lets the search reach the next one.
  for (size_t at = 0; (at = bytes.find("PK", at)) != std::string::npos; at += 2) {
    bool local = bytes.compare(at, 4, "PK\3\4") == 0, central = bytes.compare(at, 4, "PK\1\2") == 0;
    if (!local && !central) continue;
    // The CRC lies 14 bytes into a local header and 16 into a central one. The other paired
    // offsets below differ in the same way, since the two headers hold the same fields at
    // different places.
    std::memset(&bytes[at + (local ? 14 : 16)], 0, 4);
    size_t name_len = static_cast<unsigned char>(bytes[at + (local ? 26 : 28)]) | static_cast<unsigned char>(bytes[at + (local ? 27 : 29)]) << 8;
    // The extra fields follow the fixed part and the name. For a local header at 0 with the name
    // big.txt, they start at 30 + 7 = 37.
    size_t extra = at + (local ? 30 : 46) + name_len;
    size_t extra_len = static_cast<unsigned char>(bytes[at + (local ? 28 : 30)]) | static_cast<unsigned char>(bytes[at + (local ? 29 : 31)]) << 8;
    // Each extra field is a two-byte id, a two-byte length and then its data, all little-endian,
    // so id 0x9901 is stored as 01 99. The version is the first thing in the data, at e + 4, and
    // the step to the next field is 4 + len.
    for (size_t e = extra; e + 4 <= extra + extra_len;) {
      size_t len = static_cast<unsigned char>(bytes[e + 2]) | static_cast<unsigned char>(bytes[e + 3]) << 8;
      if (bytes.compare(e, 2, "\x01\x99") == 0) bytes[e + 4] = 2;
      e += 4 + len;
    }
  }
  return bytes;
}

// Where a member's stored bytes start, found from its local header.
size_t data_of(const std::string& zip, const std::string& name) {
  size_t at = zip.find("PK\3\4");
  while (at != std::string::npos) {
    size_t name_len = static_cast<unsigned char>(zip[at + 26]) | static_cast<unsigned char>(zip[at + 27]) << 8;
    size_t extra_len = static_cast<unsigned char>(zip[at + 28]) | static_cast<unsigned char>(zip[at + 29]) << 8;
    // Stored bytes start after the 30 fixed bytes, the name and the extra fields. The lengths come
    // from this local header, as the central directory's extra fields may have another length.
    if (zip.compare(at + 30, name_len, name) == 0 && name_len == name.size()) return at + 30 + name_len + extra_len;
    at = zip.find("PK\3\4", at + 4);
  }
  return std::string::npos;
}

// Each test gets its own temporary home and bridge. The unzip limits are shared by the whole
// process, so they are read before the test body and put back in TearDown, even when an assertion
// ends the test early.
class ZipToolsTest : public ::testing::Test {
 protected:
  TempHome home;
  vm::Bridge bridge;
  in::UnzipLimits saved = in::unzip_limits();
  void TearDown() override { in::set_unzip_limits(saved); }
  json run(const std::string& task, json paths, json opts = json::object()) {
    return fixtures::run_task(bridge, task, paths, opts);
  }
};

}  // namespace

TEST_F(ZipToolsTest, ZipsKeepEveryFileOnceAndFollowNoLink) {
  fs::path photos = home / "Photos";
  put(photos / "a.jpg", std::string(5000, 'a'));
  put(photos / "trip/b.txt", "words words words words words words");
  fs::create_directories(photos / "empty");
  fs::create_symlink("..", photos / "trip/up");                // a folder link that loops
  fs::create_symlink(photos / "a.jpg", photos / "again.jpg");  // a file link
  // Opening a pipe for reading waits until someone writes to it, so a zip task that tried to read
  // this one would hang.
  ASSERT_EQ(mkfifo((photos / "pipe").c_str(), 0600), 0);
  std::string big(17u << 20, '\0');
  // The bytes vary with their position, so pieces joined in the wrong order or cut at the wrong
  // place would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  put(photos / "big.bin", big);

  json s = run("zip", {photos.string()});
  ASSERT_EQ(s["state"], "done") << s.dump();
  fs::path zip = home / "Photos.zip";
  ASSERT_EQ(s["outputs"][0]["path"], zip.string());
  // Sorted, because the order in which a folder is walked is not part of what is tested. The
  // folder "empty" leaves no entry, as only files are listed.
  std::string listed = fixtures::run("unzip -Z1 '" + zip.string() + "' | sort");
  EXPECT_EQ(listed, "Photos/a.jpg\nPhotos/big.bin\nPhotos/trip/b.txt\n");
  EXPECT_NE(fixtures::run("unzip -tq '" + zip.string() + "'").find("No errors detected"), std::string::npos);
  EXPECT_EQ(fixtures::run("unzip -p '" + zip.string() + "' Photos/trip/b.txt"), "words words words words words words");
  // A large file is deflated in pieces side by side, into one stream that unpacks to its bytes.
  EXPECT_TRUE(fixtures::run("unzip -p '" + zip.string() + "' Photos/big.bin") == big) << "big.bin unpacks to other bytes";
  std::string log = s["log"].dump();
  for (const char* l : {"skip Photos/trip/up: a link", "skip Photos/again.jpg: a link", "skip Photos/pipe: not a plain file",
                        "added Photos"})
    EXPECT_NE(log.find(l), std::string::npos) << l;

  // Two report.pdf from two folders: both are kept.
  put(home / "x/report.pdf", "first");
  put(home / "y/report.pdf", "second");
  s = run("zip", {(home / "x/report.pdf").string(), (home / "y/report.pdf").string()});
  ASSERT_EQ(s["state"], "done") << s.dump();
  fs::path archive = home / "x/Archive.zip";
  EXPECT_EQ(s["outputs"][0]["path"], archive.string());
  // Not sorted this time: members follow the order of the paths given, and the later of two equal
  // names gets its number before the extension.
  EXPECT_EQ(fixtures::run("unzip -Z1 '" + archive.string() + "'"), "report.pdf\nreport (2).pdf\n");
  EXPECT_EQ(fixtures::run("unzip -p '" + archive.string() + "' 'report (2).pdf'"), "second");

  // A name typed with a slash stays a name inside the job's folder.
  s = run("zip", {(home / "x/report.pdf").string()}, {{"name", "../../escape"}});
  ASSERT_EQ(s["state"], "done");
  // Each slash turns into an underscore and the dots stay, so "../../escape" becomes
  // ".._.._escape" and can't name another folder.
  EXPECT_EQ(s["outputs"][0]["name"], ".._.._escape.zip");
}

// Large files, deflated in pieces on several threads, against deflating each whole: the same
// bytes back, and within a percent of the size, for text, for a file of one repeated piece whose
// matches reach back across every piece's start, and for bytes that don't deflate.
TEST_F(ZipToolsTest, LargeFilesDeflateInPiecesToOneStream) {
  fs::path folder = home / "Large";
  std::string text;
  for (size_t i = 0; text.size() < (20u << 20); ++i)
    text += "line " + std::to_string(i * 7919 % 100003) + " of the yearly report, with figures\n";
  std::string repeated;
  // At 20000 bytes the piece is shorter than deflate's 32 KiB window, so each copy can be matched
  // against the one before it. A part deflated without the bytes ahead of it would lose those
  // matches at its start and come out larger.
  const std::string piece = text.substr(0, 20000);
  while (repeated.size() < (18u << 20)) repeated += piece;
  std::string noise(17u << 20, '\0');
  // A fixed start value gives the same noise on every run. It must not be zero, because these
  // shifts and xors would then yield only zeros.
  uint64_t x = 88172645463325252ull;
  for (auto& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::vector<std::pair<std::string, std::string>> files = {{"text.txt", text}, {"repeated.txt", repeated}, {"noise.bin", noise}};
  for (const auto& [name, bytes] : files) put(folder / name, bytes);

  json s = run("zip", {folder.string()});
  ASSERT_EQ(s["state"], "done") << s.dump();
  const fs::path zip = home / "Large.zip";
  EXPECT_NE(fixtures::run("unzip -tq '" + zip.string() + "'").find("No errors detected"), std::string::npos);
  int err = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  ASSERT_TRUE(z);
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fixtures::run("unzip -p '" + zip.string() + "' Large/" + name) == bytes) << "other bytes back";
    zip_stat_t st;
    ASSERT_EQ(zip_stat(z, ("Large/" + name).c_str(), 0, &st), 0);
    EXPECT_EQ(st.size, bytes.size());
    z_stream d{};
    // Negative window bits give a raw deflate stream with no zlib header or checksum, the form a
    // zip stores, so the two sizes can be compared.
    ASSERT_EQ(deflateInit2(&d, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // With room for deflateBound bytes, a single call with Z_FINISH is sure to reach the end of
    // the stream, even for the noise.
    std::string whole(deflateBound(&d, bytes.size()), '\0');
    d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    d.avail_in = static_cast<uInt>(bytes.size());
    d.next_out = reinterpret_cast<Bytef*>(whole.data());
    d.avail_out = static_cast<uInt>(whole.size());
    ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
    // What is left of the output space is taken off its full size, which gives the bytes really
    // used. If that is 1,000,000, the zip's member may take up to 1,010,000.
    const double alone = static_cast<double>(whole.size() - d.avail_out);
    deflateEnd(&d);
    EXPECT_LE(static_cast<double>(st.comp_size), 1.01 * alone) << "whole: " << alone;
  }
  zip_close(z);
}

TEST_F(ZipToolsTest, HostileZipsUnpackOnlyInsideTheirFolder) {
  fs::path zip = home / "in/evil.zip";
  fs::create_directories(zip.parent_path());
  // The link comes before link/inside.txt on purpose: were it created as a link to /tmp, the next
  // member would be written there. Mode 0104777 is a setuid program that anyone may write, 0020644
  // a character device. The path ok/./fine.txt leads to the same place as ok/fine.txt.
  make_zip(zip, {{"../x", "up"},
                 {"/abs", "abs"},
                 {"a/../../y", "up2"},
                 {"link", "/tmp", 0120777},
                 {"link/inside.txt", "through"},
                 {"run.sh", "#!/bin/sh", 0104777},
                 {"dev", "", 0020644},
                 {"ok/fine.txt", "fine"},
                 {"ok/./fine.txt", "again"}});
  json s = run("unzip", {zip.string()});
  ASSERT_EQ(s["state"], "done") << s.dump();
  // What was left out is part of the result, not only of Details.
  EXPECT_EQ(s["skipped"], json({"../x: it would land outside the folder", "/abs: it would land outside the folder",
                                "a/../../y: it would land outside the folder", "link: a link", "dev: not a plain file"}));
  fs::path out = home / "in/evil";
  EXPECT_EQ(s["outputs"][0]["path"], out.string());
  EXPECT_EQ(got(out / "ok/fine.txt"), "fine");
  EXPECT_EQ(got(out / "ok/fine (2).txt"), "again");
  // With the link skipped, "link" is free to become a real folder, and the file meant to go
  // through it lands inside the output.
  EXPECT_FALSE(fs::is_symlink(out / "link"));
  EXPECT_EQ(got(out / "link/inside.txt"), "through");
  EXPECT_FALSE(fs::exists(home / "in/x"));
  EXPECT_FALSE(fs::exists(home / "y"));
  EXPECT_FALSE(fs::exists("/abs"));
  EXPECT_FALSE(fs::exists(out / "dev"));
  struct stat st;
  ASSERT_EQ(stat((out / "run.sh").c_str(), &st), 0);
  // The member came with 04777, which under this mask gives 04002; both of those bits have to be
  // gone.
  EXPECT_EQ(st.st_mode & 07002, 0u) << std::oct << st.st_mode;  // no setuid, nobody else may write
  EXPECT_EQ(st.st_mode & 0100, 0100u);                          // still runs
  std::string log = s["log"].dump();
  for (const char* l : {"skip ../x: it would land outside the folder", "skip /abs: it would land outside the folder",
                        "skip a/../../y: it would land outside the folder", "skip link: a link", "skip dev: not a plain file",
                        "evil.zip -> "})
    EXPECT_NE(log.find(l), std::string::npos) << l;

  // Unpacked again: the folder beside it is taken, so the new one gets (2).
  s = run("unzip", {zip.string()});
  EXPECT_EQ(s["outputs"][0]["name"], "evil (2)");

  // It begins with the right signature, so a look at the first four bytes would accept it. Only
  // reading it as a zip shows the damage.
  put(home / "in/bad.zip", "PK\3\4 this is no zip at all, only its first bytes");
  EXPECT_EQ(run("unzip", {(home / "in/bad.zip").string()})["error"], "That zip file is damaged, or isn't really a zip.");
}

TEST_F(ZipToolsTest, ZipBombsAndFullDisksUnpackNothing) {
  in::set_unzip_limits({1u << 20, 200, 0});
  fs::path zip = home / "bomb.zip";
  make_zip(zip, {{"zeros.bin", std::string(20u << 20, '\0')}});
  // Makes sure the zip really is a bomb: 20 MiB from under 100,000 bytes is more than 209 bytes
  // out for each one in.
  ASSERT_LT(fs::file_size(zip), 100000u);
  json s = run("unzip", {zip.string()});
  EXPECT_EQ(s["error"], "bomb.zip would unpack to far more than a zip of its size should, so nothing was unpacked.");
  EXPECT_FALSE(fs::exists(home / "bomb"));

  // Sizes the zip declares can lie: the bytes written are counted.
  std::string bytes = got(zip);
  for (size_t at = 0; (at = bytes.find("PK", at)) != std::string::npos; at += 2) {
    // The unpacked size is at 24 in a central header and at 22 in a local one; 0 marks a "PK" that
    // begins neither. Both are set to 16 bytes, while the stored data still inflates to 20 MiB.
    size_t field = bytes.compare(at, 4, "PK\1\2") == 0 ? 24 : bytes.compare(at, 4, "PK\3\4") == 0 ? 22 : 0;
    if (field) std::memcpy(&bytes[at + field], "\x10\0\0\0", 4);
  }
  put(home / "liar.zip", bytes);
  s = run("unzip", {(home / "liar.zip").string()});
  EXPECT_EQ(s["error"], "liar.zip would unpack to far more than a zip of its size should, so nothing was unpacked.");
  // Here the excess shows only once unpacking is under way, so the folder's absence means that
  // what had been written was taken away again.
  EXPECT_FALSE(fs::exists(home / "liar"));

  // The third value is now 2^62 bytes, more than any disk has free, so even a one-byte file is
  // refused for lack of space.
  in::set_unzip_limits({1u << 30, 200, uint64_t(1) << 62});
  make_zip(home / "small.zip", {{"a.txt", "a"}});
  EXPECT_EQ(run("unzip", {(home / "small.zip").string()})["error"], "There isn't enough free space to unpack small.zip.");
}

TEST_F(ZipToolsTest, PasswordsClassicAndAes) {
  put(home / "src/secret.txt", "the secret");
  // The zip command's -P uses the classic encryption, which make_zip does not offer. Changing into
  // the folder first stores the bare name secret.txt.
  fixtures::run("cd '" + (home / "src").string() + "' && zip -q -P hunter2 '" + (home / "classic.zip").string() + "' secret.txt");
  make_zip(home / "aes.zip", {{"secret.txt", "the aes secret", 0100644, "hunter2"}});
  for (const char* name : {"classic.zip", "aes.zip"}) {
    std::string z = (home / name).string();
    EXPECT_EQ(run("unzip", {z})["error"], std::string(name) + " needs its password - type it under More options and try again.");
    EXPECT_EQ(run("unzip", {z}, {{"password", "wrong"}})["error"], std::string("That password doesn't open ") + name + ".");
    json s = run("unzip", {z}, {{"password", "hunter2"}});
    ASSERT_EQ(s["state"], "done") << name << s.dump();
  }
  // Read from the plain folder name, which also shows that the two failed tries left no folder
  // behind: otherwise the good one would have been given a (2).
  EXPECT_EQ(got(home / "classic/secret.txt"), "the secret");
  EXPECT_EQ(got(home / "aes/secret.txt"), "the aes secret");
}

TEST_F(ZipToolsTest, NamesWithAColonUnpackAsTheyAreAndTheResultListsThem) {
  // Info-ZIP writes such names on Linux, where "5:" or "a:" is no drive.
  fs::path src = home / "src";
  put(src / "5:30 meeting.txt", "at half five");
  put(src / "a:b/c.txt", "see");
  put(src / "C:/Windows/x.txt", "just a folder called C:");
  put(src / "report.pdf", "%PDF-1.4 not really");
  fixtures::run("cd '" + src.string() + "' && zip -qr '" + (home / "colons.zip").string() + "' .");
  // Checks the zip itself first, so that the names with colons are known to be in it before the
  // unpacking is judged.
  ASSERT_EQ(fixtures::run("unzip -Z1 '" + (home / "colons.zip").string() + "' | sort"),
            "5:30 meeting.txt\nC:/\nC:/Windows/\nC:/Windows/x.txt\na:b/\na:b/c.txt\nreport.pdf\n");
  json s = run("unzip", {(home / "colons.zip").string()});
  ASSERT_EQ(s["state"], "done") << s.dump();
  // The key is missing altogether when nothing was left out, not present as an empty list.
  EXPECT_FALSE(s.contains("skipped")) << s.dump();
  fs::path out = home / "colons";
  EXPECT_EQ(got(out / "5:30 meeting.txt"), "at half five");
  EXPECT_EQ(got(out / "a:b/c.txt"), "see");
  EXPECT_EQ(got(out / "C:/Windows/x.txt"), "just a folder called C:");
  // The folder's entry lists what is in it, by its path inside, for the page to open.
  ASSERT_EQ(s["outputs"].size(), 1u);
  json files = s["outputs"][0]["files"];
  std::vector<std::string> listed;
  for (const auto& f : files) listed.push_back(f["name"]);
  // Only files are listed, not the folder entries the zip also holds, and in byte order: digits,
  // then capitals, then small letters. The indexes used below rely on this order.
  EXPECT_EQ(listed, (std::vector<std::string>{"5:30 meeting.txt", "C:/Windows/x.txt", "a:b/c.txt", "report.pdf"}));
  EXPECT_EQ(files[3]["path"], (out / "report.pdf").string());
  EXPECT_EQ(files[0]["size"], "12 bytes");
}

TEST_F(ZipToolsTest, WinZipAesZipsOpenWithTheirPasswordWhateverTheirCrc) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    zip_uint16_t method;
    bool ae2;
  };
  const Case cases[] = {{"AES-256, AE-2 as 7-Zip writes", ZIP_EM_AES_256, true},
                        {"AES-128, AE-2", ZIP_EM_AES_128, true},
                        {"AES-192, AE-2", ZIP_EM_AES_192, true},
                        {"AES-256 with its CRC (AE-1)", ZIP_EM_AES_256, false}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own zip name, so its output folder is free and the checks below can rely
    // on the name without a (2).
    std::string name = "aes" + std::to_string(++n);
    fs::path zip = home / (name + ".zip");
    make_zip(zip, {{"big.txt", big, 0100644, "pa55 word", c.method}, {"tiny.txt", "hi", 0100644, "pa55 word", c.method}});
    // Only the headers change, so the encrypted data and its authentication code still match the
    // password.
    if (c.ae2) put(zip, as_ae2(got(zip)));
    EXPECT_EQ(run("unzip", {zip.string()}, {{"password", "wrong"}})["error"], "That password doesn't open " + name + ".zip.") << c.what;
    json s = run("unzip", {zip.string()}, {{"password", "pa55 word"}});
    ASSERT_EQ(s["state"], "done") << c.what << s.dump();
    EXPECT_EQ(got(home / name / "big.txt"), big) << c.what;
    EXPECT_EQ(got(home / name / "tiny.txt"), "hi") << c.what;
  }

  // Damage is found by the authentication code, and is never called a wrong password.
  make_zip(home / "base.zip", {{"big.txt", big, 0100644, "pa55 word"}});
  std::string whole = as_ae2(got(home / "base.zip"));
  size_t data = data_of(whole, "big.txt");
  ASSERT_NE(data, std::string::npos);
  // The member is its salt (16 bytes), the password check (2), the encrypted data and the code (10).
  size_t end = whole.find("PK\1\2", data);
  ASSERT_NE(end, std::string::npos);
  const std::pair<const char*, size_t> damages[] = {{"a byte of the encrypted data", data + 16 + 2 + 40},
                                                    {"the authentication code", end - 3}};
  for (const auto& [what, at] : damages) {
    std::string bytes = whole;
    // Flipping one bit always changes the byte. The salt and the password check stay whole, so the
    // password is still accepted and the fault can show only in the authentication code.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    put(home / "hurt.zip", bytes);
    EXPECT_EQ(run("unzip", {(home / "hurt.zip").string()}, {{"password", "pa55 word"}})["error"],
              "That zip file is damaged, or isn't really a zip.")
        << what;
  }
}
