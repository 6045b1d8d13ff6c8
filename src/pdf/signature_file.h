// Digital signatures at the level of the file: the incremental update that carries a new
// signature (its field, its dictionary and the placeholders the signer fills in), the
// signatures a file holds, and what was changed after a signed revision. No cryptography
// lives here; the signing engine computes the bytes that go into /Contents.
//
// Every function leaves the bytes it is given as they are and may throw MupdfError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::pdf {

struct SignatureRequest {
  std::string field;             // a name no field of the file has yet; empty: "Signature<n>"
  std::string reason, location;  // omitted when empty
  std::string pdf_date;          // /M, as "D:20261216113000+00'00'"
  std::string certify = "no";    // "no", "forms" (certification, form filling allowed), "lock"
  int page = 0;                  // page of a visible signature
  std::optional<std::array<double, 4>> box;  // PDF user space of that page; none: invisible
  std::vector<std::string> lines;            // the visible signature's text
  std::string picture_png;                   // drawn faintly behind the text; may be empty
  std::string password;                      // of a protected document
  size_t contents_size = 16384;              // bytes reserved for the signature value
};

// The file with its new signature's placeholders: the source's bytes, unchanged (they must
// outlive this), followed by one incremental update; offsets index the two as one file. A file
// that could take no update is all in `update` (`source_size` 0).
struct PreparedSignature {
  std::string field;
  const std::string* source = nullptr;
  size_t source_size = 0;
  std::string update;
  size_t contents_at = 0, contents_end = 0;  // the hex string, '<' to just after '>'
  size_t range_at = 0, range_end = 0;        // inside the /ByteRange array's brackets

  size_t size() const;
  // The file, in order.
  std::array<std::string_view, 2> parts() const;
  // The bytes the byte range covers: everything but the /Contents hex string, in order.
  std::array<std::string_view, 3> signed_parts() const;
};

// Fully qualified names of every signature field, filled or empty. A file that cannot be read
// has none. Does not throw.
std::vector<std::string> signature_field_names(const std::string& pdf);

// Appends the new signature field and dictionary. ValueError "That page doesn't exist." for a
// visible signature on a page the document lacks; ValueError when the password does not open a
// protected document.
PreparedSignature prepare_signature(const std::string& pdf, const SignatureRequest& request);

// Writes the real /ByteRange (everything but the /Contents hex string) and answers it.
std::array<int64_t, 4> fill_byte_range(PreparedSignature& p);
// Writes the signature value into /Contents, zero-padded. False when it does not fit.
bool fill_contents(PreparedSignature& p, const std::string& der);

// A signature the file carries, as its dictionary states it.
struct EmbeddedSignature {
  std::string field;
  std::vector<int64_t> byte_range;
  std::string contents;     // the signature value, trailing zero padding kept
  // The bytes the byte range covers, where they lie in the file given (empty when it is
  // unusable): they stay valid while that file's bytes do.
  std::array<std::string_view, 2> signed_parts;
  std::string m;            // /M as written, empty when absent
  bool certification = false;
  bool range_ok = false;    // starts at 0 and leaves out exactly the /Contents hex string
  int64_t revision_end = 0; // end of the signed revision
};

// In the order of the form's fields. Throws MupdfError for a file that cannot be read.
std::vector<EmbeddedSignature> embedded_signatures(const std::string& pdf, const std::string& password = "");

// What the bytes after `revision_end` changed, compared object by object with the revision:
// "NONE" (later signatures count as none), "LTA_UPDATES", "FORM_FILLING", "ANNOTATIONS" (new
// notes), "OTHER", or "PAGES" when what the signed pages show was changed (their contents,
// resources, page objects, the page tree, the look of their annotations).
std::string changes_after(const std::string& pdf, int64_t revision_end, const std::string& password = "");

}  // namespace vm::pdf
