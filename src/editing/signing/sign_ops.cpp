/*
 * Serves the signing requests: it creates and exports the person's signing identity, signs the
 * open document into a new file, reports on the signatures in the saved file and records whom to
 * trust. The signing engine does the cryptography and knows nothing of tabs, so the code here
 * gathers bytes, passwords and placement for it and turns its answers into JSON and plain
 * sentences. What comes from the open tab is copied while the bridge's lock is held, and the
 * engine's signing and verification then work on those copies with the lock released. Checking and
 * trusting read the file on disk, so unsaved edits are only flagged, not examined.
 */
#include "editing/signing/sign_ops.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "base/files.h"
#include "editing/signatures.h"
#include "editing/signing/engine.h"
#include "frame/docmemory.h"
#include "frame/documents.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/page_call.h"
#include "frame/paths.h"
#include "pdf/annotations.h"

namespace vm::editing {
namespace fs = std::filesystem;
using signing::SigningError;

namespace {

constexpr const char* kNoIdentity = "Set up your signing identity first.";
constexpr const char* kSaveFirst = "Save the document first.";
constexpr const char* kDefaultReason = "I approve this document";

// Both files must be there. The error_code overloads turn a folder that can't be read into "no
// identity" instead of an exception.
bool identity_exists() {
  std::error_code ec;
  return fs::exists(signing::default_pfx(), ec) && fs::exists(signing::default_cer(), ec);
}

// A missing key, a null and a value that isn't text all read as empty, so a hand-edited profile
// can't make the callers throw.
std::string profile_text(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

// The signer as the person knows them: the certificate's common name, else its whole subject.
std::string signer_name(const signing::Verification& v, bool fallback) {
  // After a failed check the names are not relied on. The engine's "?" marks an unknown subject
  // and is never shown as a name.
  if (v.error) return fallback ? "someone" : "";
  std::string name = trim(v.common_name);
  if (name.empty() && v.signer != "?") name = trim(v.signer);
  if (name.empty() && fallback) name = "someone";
  return name;
}

// The first matching case wins, so the order runs from worst to mildest: an intact signature from
// a trusted signer is still "bad" when modified_after is "PAGES". Trust only chooses between the
// two "ok" sentences and never lifts a worse level.
json verdict(const signing::Verification& v, int index) {
  std::string signer = signer_name(v, true);
  std::string level, sentence;
  if (v.error) {
    level = "bad";
    sentence = "This signature couldn't be checked - the file may be damaged.";
  } else if (!v.intact) {
    level = "bad";
    sentence = "The document was changed after it was signed - don't trust its contents.";
  } else if (v.modified_after == "PAGES") {
    level = "bad";
    sentence = "The pages were changed after this was signed - what they show now isn't what was signed.";
  } else if (!v.valid_when_signed) {
    level = "warn";
    sentence = "The signature is intact, but it was made when the signer's certificate wasn't valid - don't rely on it.";
  } else if (v.modified_after != "NONE" && v.modified_after != "LTA_UPDATES") {
    // Any value other than the two harmless ones lands here, so a kind of change this code doesn't
    // know becomes a warning, not an "ok".
    level = "warn";
    sentence = "The signature is intact, but someone added changes (such as form entries or notes) afterwards.";
  } else if (v.trusted) {
    level = "ok";
    sentence = "Valid. Signed by " + signer + " and not changed since.";
  } else {
    level = "ok";
    sentence = "Not changed since " + signer + " signed it. Your PC doesn't know " + signer +
               " yet - trust them once if you're sure this file really came from them.";
  }
  json when = nullptr;
  // An unknown or unreadable time leaves "when" null, so the key is present either way.
  if (auto t = nice_time(v.signed_at == "?" ? std::optional<std::string>() : std::optional<std::string>(v.signed_at)))
    when = *t;
  // Trust is offered only at level "ok" and only while the signer isn't trusted yet; trust_signer
  // applies the same level test again.
  return {{"index", index},
          {"signer", signer},
          {"when", when},
          {"level", level},
          {"sentence", here(sentence)},
          {"trusted", v.trusted},
          {"timestamped", v.timestamp.has_value()},
          {"locked", v.certification},
          {"can_trust", level == "ok" && !v.trusted}};
}

// A copy of what verification needs from the tab, taken under the lock so that the slow work can
// go on without it.
struct OnDisk {
  std::string path;
  bool unsaved = false;
  std::string password;
};

}  // namespace

// Answers the file's own bytes when the model is clean and the file can be read; otherwise, a
// failed read included, it has the model write a copy and reads that back. Passing nullopt for the
// path forces the copy.
std::string bytes_to_sign(pdf::PdfModel& m, const std::optional<std::string>& on_disk, const std::string& password) {
  // Unchanged since it was read from disk: those very bytes, so earlier signatures hold.
  std::optional<std::string> bytes;
  if (!m.dirty && on_disk) bytes = read_file(*on_disk);
  if (bytes) return *bytes;
  std::error_code ec;
  // The process id keeps separate processes apart, but calls within one process share this folder
  // and must not overlap. sign_document calls in while holding the bridge's lock.
  fs::path dir = fs::temp_directory_path() / ("vorlane-sign-" + std::to_string(::getpid()));
  make_private_folder(dir);
  fs::path copy = dir / "document.pdf";
  try {
    m.write_copy(copy.string(), password);
    bytes = read_file(copy);
  } catch (...) {
    // The copy holds the document's contents, so it goes on failure too. The error_code form keeps
    // a failed cleanup from replacing the exception being passed on.
    fs::remove_all(dir, ec);
    throw;
  }
  fs::remove_all(dir, ec);
  if (!bytes) throw std::runtime_error("the document's copy for signing was not read back");
  return *bytes;
}

// Takes the first character of the first and last words that begin with a letter: "J.R. Smith"
// splits into J, R and Smith and gives "JS". With fewer than two such words it takes the first two
// characters of the trimmed name, so "Madonna" gives "MA". An empty name gives "?".
std::string initials_of(const std::string& name0) {
  std::string name = name0;
  for (char& ch : name)
    if (ch == '.') ch = ' ';
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < name.size()) {
    size_t start = name.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) break;
    size_t end = name.find_first_of(" \t\r\n", start);
    std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    int rune = static_cast<unsigned char>(part[0]);
    bool letter = rune >= 0x80 || std::isalpha(rune);  // letters beyond ASCII count as letters
    if (letter) parts.push_back(part);
    at = end == std::string::npos ? name.size() : end;
  }
  // First characters, whole UTF-8 sequences.
  auto first = [](const std::string& s, size_t count) {
    std::string out;
    size_t k = 0;
    while (k < s.size() && count > 0) {
      size_t len = 1;
      auto ch = static_cast<unsigned char>(s[k]);
      // The lead byte tells the length of a UTF-8 sequence: "É" starts with 0xC3, so two bytes are
      // taken as one character. If the text ends in mid-sequence, substr stops at the end and the
      // loop finishes.
      if (ch >= 0xF0) len = 4;
      else if (ch >= 0xE0) len = 3;
      else if (ch >= 0xC0) len = 2;
      out += s.substr(k, len);
      k += len;
      --count;
    }
    return out;
  };
  std::string result = parts.size() >= 2 ? first(parts.front(), 1) + first(parts.back(), 1) : first(trim(name0), 2);
  // Only ASCII is raised to capitals; toupper on single bytes of a longer sequence could corrupt
  // it, so "é" stays as it is.
  for (char& ch : result)
    if (static_cast<unsigned char>(ch) < 0x80) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return result.empty() ? "?" : result;
}

// Makes a file name from a name found in somebody's certificate. Slashes and other punctuation are
// dropped, so the result can't lead out of the trusted folder: "A/B: Ltd" becomes "AB Ltd", and
// ".." ends as "signer".
std::string trusted_file_stem(const std::string& signer) {
  std::string kept;
  for (char ch : signer) {
    // The character tests need an unsigned value; a negative char passed to isalnum is undefined
    // behaviour.
    auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) || ch == ' ' || ch == '-' || ch == '_' || ch == '.' || u >= 0x80) kept.push_back(ch);
  }
  kept = trim(kept);
  // Only dots would name the folder itself or its parent.
  if (kept.find_first_not_of('.') == std::string::npos) kept.clear();
  return kept.empty() ? "signer" : kept;
}

// The argument lists follow the order of the methods' parameters, and those paired with a value
// may be left out by the caller. Changing a method's parameters means changing its list here.
void SignMixin::add_operations(Operations& ops) {
  ops.add("identity_get", this, &SignMixin::identity_get, {});
  ops.add("identity_create", this, &SignMixin::identity_create,
          {"name", "password", {"email", ""}, {"org", ""}, {"country", ""}});
  ops.add("identity_export", this, &SignMixin::identity_export, {{"path", nullptr}});
  ops.add("sign_document", this, &SignMixin::sign_document, {{"opts", json::object()}});
  ops.add("verify_report", this, &SignMixin::verify_report, {});
  ops.add("trust_signer", this, &SignMixin::trust_signer, {"index"});
  ops.add("trusted_folder", this, &SignMixin::trusted_folder, {});
  ops.add("signature_status", this, &SignMixin::signature_status, {});
}

// The certificate's fields are added only when the identity exists, so callers must look at
// "exists" first. "profile_name" comes from the stored profile and "name" from the certificate,
// and the two can differ.
json SignMixin::identity_get() {
  json p = signing::load_profile();
  std::string reason = profile_text(p, "reason");
  json s = {{"exists", identity_exists()},
            {"reason", reason.empty() ? kDefaultReason : reason},
            {"location", profile_text(p, "location")},
            {"has_signature_image", !load_signature("signature").is_null()},
            {"profile_name", profile_text(p, "name")},
            {"profile_email", profile_text(p, "email")}};
  if (s["exists"]) {
    // Read from the public certificate, so no password is needed. If it can't be read the fields
    // are blank and the initials become "?".
    auto cert = signing::certificate_summary(signing::default_cer());
    std::string name = cert ? cert->name : "";
    s["name"] = name;
    s["email"] = cert ? cert->email : "";
    s["org"] = cert ? cert->org : "";
    s["expires"] = cert ? cert->expires : "";
    s["expired"] = cert ? cert->expired : false;
    s["initials"] = initials_of(name);
  }
  return s;
}

json SignMixin::identity_create(std::string name, std::string password, std::string email, std::string org,
                                std::string country) {
  // The name and email are trimmed before the checks, so a name of spaces is refused. The password
  // is left exactly as typed, since it must match again at signing.
  name = trim(name);
  email = trim(email);
  if (name.empty()) throw UserError("Type your name as you'd like it to appear on signatures.");
  if (password.size() < 6)
    throw UserError("Choose a password of at least 6 characters - you'll type it each time you sign.");
  // This replaces any earlier identity, so all the input checks come before it. The profile is
  // saved afterwards, and a failure here leaves it unchanged.
  signing::create_certificate(name, email, org, country, password);
  signing::save_profile({{"name", name}, {"email", email}, {"org", org}, {"country", country}});
  log::info("signing identity created for " + name);
  json s = identity_get();
  s["status"] = "Signing identity set up for " + name + ".";
  return s;
}

json SignMixin::identity_export(std::optional<std::string> path) {
  std::error_code ec;
  if (!fs::exists(signing::default_cer(), ec)) throw UserError(kNoIdentity);
  if (!path || path->empty()) {
    // With neither a path nor a window to ask in, nothing is copied; the answer is where the
    // certificate already lies.
    if (!bridge_._window) return {{"saved", signing::default_cer().string()}};
    auto cert = signing::certificate_summary(signing::default_cer());
    std::string name = cert && !cert->name.empty() ? cert->name : "My";
    auto chosen = bridge_._window->save_dialog((home_dir() / "Documents").string(),
                                               file_stem(name + " - signing certificate") + ".cer",
                                               {{"Certificate (*.cer)", {"*.cer"}}});
    if (!chosen) return {{"cancelled", true}};
    path = *chosen;
  }
  // The folder given to chosen_path along with the path: that of the open document, or Documents
  // when the tab has no source file.
  fs::path folder = home_dir() / "Documents";
  {
    std::lock_guard hold(bridge_.lock());
    const Tab& t = bridge_.tab();
    if (t.source && !t.source->empty()) folder = fs::path(*t.source).parent_path();
  }
  fs::path target = chosen_path(*path, folder);
  std::string ext = target.extension().string();
  // Compared in lower case, so "Me.CER" is accepted as it stands, while "me.txt" becomes "me.cer"
  // or a free variant of it.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext != ".cer") {
    target.replace_extension(".cer");
    // The name asked about was another file: this one must not replace anything.
    target = unique(target);
  }
  auto certificate = read_file(signing::default_cer());
  if (!certificate) throw UserError(kNoIdentity);
  write_file(target, *certificate);
  return {{"saved", target.string()},
          {"status", "Saved " + target.filename().string() + ". Send it to the people who receive your signed documents."}};
}

// Checks the password first, then gathers the options, then fetches the bytes under the lock, and
// signs last. The result goes to a new file beside the source. It may instead answer
// "needs_confirm" with nothing written; the caller then asks again with "break_signatures" set to
// true.
json SignMixin::sign_document(json opts) {
  if (!opts.is_object()) opts = json::object();
  // Both readers treat a value of the wrong type as absent: a "timestamp" sent as the text "no"
  // leaves time stamps on.
  auto text = [&](const char* key) {
    auto it = opts.find(key);
    return it != opts.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key, bool fallback) {
    auto it = opts.find(key);
    return it != opts.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  std::error_code ec;
  if (!fs::exists(signing::default_pfx(), ec)) throw UserError(kNoIdentity);
  signing::SignOptions o;
  o.password = text("password");
  try {
    signing::CertificateInfo info = signing::certificate_info(o.pfx_path, o.password);
    if (info.expired)
      throw UserError("Your signing identity has expired. Set up a new one (it takes a few seconds).");
    // A signature dated before its certificate began is one no checker accepts.
    if (info.not_yet_valid)
      throw UserError("Your signing identity isn't valid yet - check this PC's date and time, or set up a new one.");
  } catch (const signing::DamagedIdentity&) {
    // DamagedIdentity is itself a SigningError, so it must be caught first or its advice would be
    // replaced by the password message. The two UserErrors thrown above are not SigningErrors and
    // pass both handlers.
    throw;
  } catch (const SigningError&) {
    throw UserError("That password doesn't match your signing identity. Check Caps Lock and try again.");
  }
  o.reason = trim(text("reason"));
  o.location = trim(text("location"));
  o.timestamp = flag("timestamp", true);
  o.certify = flag("lock", false) ? "lock" : "no";
  auto rect_given = opts.find("rect");
  // A picture matters only when there is a rectangle to put it in; without one the signature is
  // invisible and no art is prepared.
  if (flag("with_image", false) && rect_given != opts.end() && rect_given->is_array()) {
    // A signature just drawn on the page, else the kept one; none leaves the box without a picture.
    auto sent = opts.find("sig");
    json record = sent != opts.end() && sent->is_object() ? _build_signature(*sent) : load_signature("signature");
    if (!record.is_null()) o.image = signature_art(record).first;
  }

  std::string pdf, source_name;
  fs::path target;
  {
    std::lock_guard hold(bridge_.lock());
    PdfModel& m = bridge_._need_doc();
    Tab& t = bridge_.tab();
    fs::path source = t.source ? fs::path(*t.source) : !m.path.empty() ? fs::path(m.path)
                                                                       : home_dir() / "Documents" / "Document.pdf";
    target = unique(source.parent_path() / (plain_stem(source) + "_signed.pdf"));
    source_name = source.string();

    auto rect = opts.find("rect");
    if (rect != opts.end() && rect->is_array()) {
      int page = opts.value("page", 0);
      // The page is checked before its geometry is used for the conversion below.
      _page_ok(page);
      pdf::Rect r = _R(page, *rect);
      // Turns the rectangle from page space, with y down, into PDF space, with y up. On an
      // unrotated page 792 points high with its origin at zero, y from 100 to 150 becomes 642 to
      // 692. The min and max below keep the lower corner first.
      fz_rect box = fz_transform_rect(pdf::to_fz(r), pdf::page_to_pdf(m, page));
      o.page = page;
      o.box = std::array<double, 4>{std::min(box.x0, box.x1), std::min(box.y0, box.y1), std::max(box.x0, box.x1),
                                    std::max(box.y0, box.y1)};
    }
    o.document_password = t.password.value_or("");
    // Unchanged since it was read from disk: sign those very bytes, so earlier signatures hold.
    auto on_disk = bridge_._on_disk();
    // Three sources are tried in turn, each only if the one before gave nothing: the file on disk,
    // the model's state when it already carries signatures, and a freshly written copy.
    std::optional<std::string> bytes;
    if (!m.dirty && on_disk) bytes = read_file(*on_disk);
    // Changed, and signed before: the changes go after the signed bytes as an update, which
    // earlier signatures allow (they then tell of changes made afterwards).
    if (!bytes && m.signature_count() > 0) {
      std::string state = m.state_bytes();
      // The update is used only if the earlier signatures still cover their bytes in it. If they
      // don't, the person must agree first, because the fresh copy below would break them.
      if (signing::signatures_hold(state, o.document_password)) {
        bytes = std::move(state);
      } else if (!flag("break_signatures", false)) {
        return {{"needs_confirm", true},
                {"message", "This document's earlier digital signatures won't check out any more once it's signed "
                            "with your changes. Sign it anyway?"}};
      }
    }
    // No path is passed, because reading the file was already tried above.
    if (!bytes) bytes = bytes_to_sign(m, std::nullopt, o.document_password);
    pdf = std::move(*bytes);
  }

  // Runs without the lock, as asking for a time stamp can wait on the network. The bytes and
  // options are copies, so the tab may change meanwhile.
  signing::SignReport report = signing::sign_pdf(pdf, target, o);
  // Stored only once signing has succeeded; identity_get offers these values the next time.
  signing::save_profile({{"reason", o.reason}, {"location", o.location}});
  log::info("signed " + source_name + " -> " + target.string());
  std::string status = "Signed and saved as " + target.filename().string() + ".";
  if (report.warning) status += " (No internet timestamp - the PC's clock was used.)";
  return {{"signed", target.string()},
          {"name", target.filename().string()},
          {"timestamped", report.timestamped},
          {"status", here(status)}};
}

namespace {

// Throws when the document has no file yet, since there would be nothing on disk to verify.
OnDisk file_on_disk(Bridge& bridge) {
  std::lock_guard hold(bridge.lock());
  PdfModel& m = bridge._need_doc();
  auto file = bridge._on_disk();
  if (!file) throw UserError(kSaveFirst);
  return {*file, m.dirty, bridge.tab().password.value_or("")};
}

// Reads the file afresh on every call, which lets trust_signer see the effect of its own change. A
// file that has vanished gets the same message as one never saved.
std::vector<signing::Verification> verify_file(const OnDisk& f) {
  auto bytes = read_file(f.path);
  if (!bytes) throw UserError(kSaveFirst);
  return signing::verify_pdf(*bytes, f.password);
}

json report_of(const OnDisk& f, const std::vector<signing::Verification>& results) {
  json list = json::array();
  // The index is the position in the engine's results, and it is what trust_signer expects back.
  for (size_t k = 0; k < results.size(); ++k) list.push_back(verdict(results[k], static_cast<int>(k)));
  return {{"file", fs::path(f.path).filename().string()}, {"signatures", list}, {"unsaved_edits", f.unsaved}};
}

}  // namespace

json SignMixin::verify_report() {
  OnDisk f = file_on_disk(bridge_);
  return report_of(f, verify_file(f));
}

// Verifies again instead of relying on an earlier report, since the file may have changed in
// between; the index is therefore checked against the new results.
json SignMixin::trust_signer(int index) {
  OnDisk f = file_on_disk(bridge_);
  auto results = verify_file(f);
  if (index < 0 || index >= static_cast<int>(results.size())) throw UserError("That signature isn't in the file any more.");
  const auto& r = results[static_cast<size_t>(index)];
  // Only a signature that checks out may teach this PC whom to trust.
  json v = verdict(r, index);
  // A "warn" is refused as well as a "bad", and the verdict's own sentence tells the person why.
  if (v["level"] != "ok" || r.certificate_der.empty()) throw UserError(v["sentence"].get<std::string>());
  std::string signer = signer_name(r, false);
  make_private_folder(signing::trusted_dir());
  replace_file(signing::trusted_dir() / (trusted_file_stem(signer) + ".cer"), r.certificate_der);
  // The second verification makes the returned report reflect the certificate just stored.
  json out = report_of(f, verify_file(f));
  out["status"] = here(signer + " is now trusted on this PC.");
  return out;
}

json SignMixin::trusted_folder() {
  // Created first, so there is a folder to open even before anyone has been trusted.
  make_private_folder(signing::trusted_dir());
  return bridge_.post("open_external", json::array({signing::trusted_dir().string()}));
}

// A quieter relative of verify_report: no document, no saved file, no signatures or an unreadable
// file each give an empty list instead of an error.
json SignMixin::signature_status() {
  OnDisk f;
  {
    std::lock_guard hold(bridge_.lock());
    auto& t = bridge_.tab();
    if (!t.model) return {{"signatures", json::array()}};
    auto file = bridge_._on_disk();
    // The count is looked at before the file is read, so unsigned documents cost no verification.
    if (!file || bridge_._signature_count() == 0) return {{"signatures", json::array()}};
    f = {*file, t.model->dirty, t.password.value_or("")};
  }
  auto bytes = read_file(f.path);
  json list = json::array();
  if (!bytes) return {{"signatures", list}};
  for (const auto& r : signing::verify_pdf(*bytes, f.password)) {
    std::string signer = trim(r.common_name);
    if (signer.empty() && r.signer != "?") signer = trim(r.signer);
    if (signer.empty()) signer = "unknown";
    json when = nullptr;
    if (r.signed_at != "?")
      if (auto t = nice_time(r.signed_at)) when = *t;
    // Later additions that only serve long-term validation don't count as a change. "ok" speaks of
    // the contents alone; trust and errors are reported beside it.
    bool unchanged = r.modified_after == "NONE" || r.modified_after == "LTA_UPDATES" || r.modified_after.empty();
    list.push_back({{"signer", signer},
                    {"when", when},
                    {"ok", r.intact && unchanged},
                    {"trusted", r.trusted},
                    {"error", r.error ? json(*r.error) : json(nullptr)}});
  }
  return {{"signatures", list}};
}

}  // namespace vm::editing
