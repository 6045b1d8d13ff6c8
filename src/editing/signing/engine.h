// The digital-signing engine: the person's signing identity (a self-signed certificate and its
// password-protected key), the signer profile, PAdES signatures with RFC 3161 time stamps, and
// the verification of the signatures a PDF carries. No tabs and no document model: callers hand
// it bytes or paths. Failures meant for the person are SigningError, whose text is a sentence.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace vm::signing {

using json = nlohmann::json;

class SigningError : public UserError {
 public:
  using UserError::UserError;
};

// The identity file itself can't be used (damaged, or a key that isn't the certificate's),
// whatever the password.
class DamagedIdentity : public SigningError {
 public:
  DamagedIdentity()
      : SigningError("Your signing identity file is damaged. Set up a new one (it takes a few seconds).") {}
};

// The files, all in the config folder.
std::filesystem::path default_pfx();    // my_certificate.pfx
std::filesystem::path default_cer();    // my_certificate.cer
std::filesystem::path profile_file();   // signer.json
std::filesystem::path trusted_dir();    // trusted/

// Where time stamps are asked for, in order; VORLANE_TSA_URLS (comma-separated) replaces the
// public services, so tests talk to a local fake.
std::vector<std::string> tsa_urls();

struct SignOptions {
  std::filesystem::path pfx_path = default_pfx();
  std::string password;
  std::string reason, location;
  int page = 0;
  std::optional<std::array<double, 4>> box;  // PDF user space, y up; none: invisible
  std::string image;                         // PNG bytes, may be empty
  bool timestamp = true;
  std::string certify = "no";                // "no", "forms", "lock"
  std::string document_password;            // of a protected document, which keeps it
  std::vector<std::string> tsa = tsa_urls(); // time-stamp services, tried in order
};

struct SignReport {
  std::string field;
  bool timestamped = false;
  std::optional<std::string> tsa;
  std::string signer;  // the readable subject
  std::optional<std::string> warning;
  std::string output;
};

struct Verification {
  std::string field;
  std::string signer = "?";     // the readable subject ("Common Name: ..., Email Address: ...")
  std::string common_name;      // the certificate's common name itself, empty when none
  std::string signed_at = "?";  // "2026-10-28 23:30+00:00"
  std::optional<std::string> timestamp;
  bool intact = false;
  bool trusted = false;
  std::string modified_after = "NONE";
  bool certification = false;
  bool valid_when_signed = true;  // the certificate's validity covers the signing time
  std::optional<std::string> error;
  std::string certificate_der;  // the signer's certificate, empty when none
};

// Writes a fresh identity (replacing any): the .pfx and the .cer, owner-only, each through a
// temporary file. Answers the two paths.
std::pair<std::filesystem::path, std::filesystem::path> create_certificate(
    const std::string& common_name, const std::string& email, const std::string& org, const std::string& country,
    const std::string& password);

struct CertificateInfo {
  bool expired = false;
  bool not_yet_valid = false;  // its validity starts later than now
  std::string subject;
};
// Opening the file is the password check: SigningError when it does not open.
CertificateInfo certificate_info(const std::filesystem::path& pfx, const std::string& password);

json load_profile();
// Merges the values that are not null into the stored profile.
void save_profile(const json& values);

// Signs `pdf` (its bytes) into `output`, through "<output>.tmp". The source bytes stay as they
// are ahead of the appended update.
SignReport sign_pdf(const std::string& pdf, const std::filesystem::path& output, const SignOptions& options);

// Every signature of the file, in the order of its form's fields. Makes no network request.
std::vector<Verification> verify_pdf(const std::string& pdf, const std::string& password = "");

// Whether every signature the file carries still covers its bytes (no trust, no changes
// judged). Does not throw: an unreadable file or signature answers false.
bool signatures_hold(const std::string& pdf, const std::string& password = "");

std::string describe(const std::vector<Verification>& results);

// What the public certificate file says, read without a password; nullopt when it is no
// certificate (DER or PEM).
struct CertificateSummary {
  std::string name, email, org;
  std::string expires;  // "Dec 2031"
  bool expired = false;
};
std::optional<CertificateSummary> certificate_summary(const std::filesystem::path& cer);

// The readable form of a DER certificate's subject, and its common name.
std::string readable_subject(const std::string& der);
std::string common_name(const std::string& der);


}  // namespace vm::signing
