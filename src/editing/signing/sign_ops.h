// The page's digital signing: a signing identity is a name and a password; signing writes
// "<stem>_signed.pdf" beside the document; checking turns each signature into one plain
// sentence, with a way to trust a signer on this PC. The document's bytes are taken under the
// lock over documents; password checks, time stamps and verification run outside it.
#pragma once

#include "editing/edit_result.h"

namespace vm::editing {

class SignMixin : public Feature, protected EditContract {
 public:
  explicit SignMixin(Bridge& bridge) : Feature(bridge), EditContract(bridge) {}
  void add_operations(Operations& ops) override;

  json identity_get();
  json identity_create(std::string name, std::string password, std::string email, std::string org,
                       std::string country);
  json identity_export(std::optional<std::string> path);
  json sign_document(json opts);
  json verify_report();
  json trust_signer(int index);
  json trusted_folder();
  // The signatures of the file on disk, for the page right after opening.
  json signature_status();
};

// The document's bytes to sign or verify: the file on disk itself when nothing changed since
// it was read (so the signatures it carries hold), else the document as it stands written as a
// copy with the password it is kept under.
std::string bytes_to_sign(pdf::PdfModel& m, const std::optional<std::string>& on_disk, const std::string& password);

// "MS" for Mary Ann Smith, "JS" for J. Smith, "CH" for Cher, "?" when nothing is left.
std::string initials_of(const std::string& name);
// The name of the trusted certificate file for a signer: letters, digits, blanks, "-", "_" and
// "." kept, trimmed; "signer" when nothing is left.
std::string trusted_file_stem(const std::string& signer);

}  // namespace vm::editing
