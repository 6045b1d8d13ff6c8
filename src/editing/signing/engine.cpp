/*
 * Signs PDF documents with a key and certificate from a password-protected PKCS#12 file, and
 * checks the signatures a PDF already carries, with OpenSSL for the cryptography. Signing digests
 * and copies the document while the PDF update is prepared, finishes a detached CMS structure,
 * adds a timestamp if asked, and fills the value into the space kept for it. Checking parses each
 * embedded signature and judges intactness, trust, time and later changes as separate results,
 * which are then put into words. Errors meant for the person are SigningError or DamagedIdentity.
 * OpenSSL's error queue is shared by the calls of a thread, so it is cleared after failures that
 * are expected.
 */
#include "editing/signing/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <thread>
#include <optional>
#include <functional>
#include <exception>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "editing/signing/openssl_handle.h"
#include "editing/signing/timestamp.h"
#include "frame/docmemory.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "pdf/mupdf.h"
#include "pdf/signature_file.h"

namespace vm::signing {
namespace fs = std::filesystem;

namespace {

using Key = OpensslHandle<EVP_PKEY, EVP_PKEY_free>;
using Cert = OpensslHandle<X509, X509_free>;
using P12 = OpensslHandle<PKCS12, PKCS12_free>;
using Bio = OpensslHandle<BIO, BIO_free_all>;
using Cms = OpensslHandle<CMS_ContentInfo, CMS_ContentInfo_free>;
using Store = OpensslHandle<X509_STORE, X509_STORE_free>;
using StoreCtx = OpensslHandle<X509_STORE_CTX, X509_STORE_CTX_free>;
using Bn = OpensslHandle<BIGNUM, BN_free>;

// Frees the certificates along with the stack, so a pointer borrowed from the stack must not
// outlive its handle.
void free_certs(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using Certs = OpensslHandle<STACK_OF(X509), free_certs>;

constexpr const char* kRequired = "A name is required for the certificate.";
constexpr const char* kNoPassword = "Choose a password to protect your private key.";
constexpr const char* kWrongPassword = "Could not open the certificate - wrong password?";
constexpr const char* kNoCertificate = "The .pfx contains no certificate.";
constexpr const char* kCantLoad = "Could not load the certificate - wrong password?";
// Goes into the report as a warning: the signature is still made without a timestamp.
constexpr const char* kNoTimestamp = "No timestamp server could be reached - signed with the local clock instead.";

// Given a null output pointer, OpenSSL allocates the buffer itself, so it has to go back through
// OPENSSL_free. A certificate that can't be encoded gives an empty string.
std::string der_of(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The parser moves the pointer it is given, so it gets a local one. The handle is null when the
// bytes don't parse.
Cert cert_from_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A certificate file as PEM, else DER; null when it is neither.
Cert read_certificate(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes || bytes->empty()) return nullptr;
  Bio bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  Cert pem(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // For a DER file the PEM attempt fails as a matter of course; its error is dropped so that it
  // isn't taken for the cause of a later failure.
  ERR_clear_error();
  if (pem) return pem;
  Cert der = cert_from_der(*bytes);
  ERR_clear_error();
  return der;
}

// The first entry of the given kind, converted to UTF-8 from whatever string type the certificate
// uses. Empty when there is no such entry or its text can't be converted.
std::string entry_text(X509_NAME* name, int nid) {
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

// Joins the entries in the certificate's own order, for example "Common Name: Test, Country Name:
// SE". Two entries of the same kind both appear.
std::string subject_text(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  std::string out;
  for (int k = 0; k < X509_NAME_entry_count(name); ++k) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, k);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    std::string label;
    switch (nid) {
      case NID_commonName: label = "Common Name"; break;
      case NID_pkcs9_emailAddress: label = "Email Address"; break;
      case NID_organizationName: label = "Organization Name"; break;
      case NID_organizationalUnitName: label = "Organizational Unit Name"; break;
      case NID_countryName: label = "Country Name"; break;
      case NID_localityName: label = "Locality Name"; break;
      case NID_stateOrProvinceName: label = "State or Province Name"; break;
      // Other kinds go by OpenSSL's own name for them, or by the dotted number when it has none.
      default: {
        char buf[128];
        OBJ_obj2txt(buf, sizeof buf, X509_NAME_ENTRY_get_object(e), 0);
        label = buf;
      }
    }
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    // A value that can't be converted shows as empty beside its label; utf8 is then still null,
    // which OPENSSL_free accepts.
    std::string value = n >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)) : "";
    OPENSSL_free(utf8);
    if (!out.empty()) out += ", ";
    out += label + ": " + value;
  }
  return out;
}

// Writes through a temporary file beside the target, owner-only, so an interrupted write leaves
// no torn file behind.
void write_owner_only(const fs::path& file, const std::string& bytes) { replace_file(file, bytes); }

// What open_pfx returns: the certificate is set, but the key may be null, so code that signs has
// to check it first.
struct Identity {
  Key key;
  Cert cert;
};

void free_safes(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
using Safes = OpensslHandle<STACK_OF(PKCS7), free_safes>;
void free_bags(STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
using Bags = OpensslHandle<STACK_OF(PKCS12_SAFEBAG), free_bags>;

// Rounds of key derivation a part of an identity file may ask for before it is tried: ours ask
// 2,048, and a count changed by damage must not hold the person up for minutes.
constexpr long kMostRounds = 1'000'000;

// The parameters of an algorithm, read as the item given; null when they aren't one.
template <class T>
T* params_of(const X509_ALGOR* alg, const ASN1_ITEM* item) {
  // The algorithm lends these pointers and keeps owning them; the unpacked structure is new and
  // belongs to the caller. Parameters that aren't a SEQUENCE are refused before unpacking.
  const ASN1_OBJECT* oid = nullptr;
  int kind = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &kind, &value, alg);
  if (kind != V_ASN1_SEQUENCE || !value) return nullptr;
  return static_cast<T*>(ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), item));
}

int nid_of(const X509_ALGOR* alg) {
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  return OBJ_obj2nid(oid);
}

// -1 when the part's key derivation can't be read.
long rounds_of(const X509_ALGOR* alg) {
  // The older schemes hold the count directly in their parameters. PBES2 wraps a key derivation
  // with parameters of its own, so there the count lies two levels down, and a derivation other
  // than PBKDF2 counts as unreadable.
  if (nid_of(alg) != NID_pbes2) {
    OpensslHandle<PBEPARAM, PBEPARAM_free> pbe(params_of<PBEPARAM>(alg, ASN1_ITEM_rptr(PBEPARAM)));
    return pbe ? ASN1_INTEGER_get(pbe->iter) : -1;
  }
  OpensslHandle<PBE2PARAM, PBE2PARAM_free> pbe2(params_of<PBE2PARAM>(alg, ASN1_ITEM_rptr(PBE2PARAM)));
  if (!pbe2 || !pbe2->keyfunc || nid_of(pbe2->keyfunc) != NID_id_pbkdf2) return -1;
  OpensslHandle<PBKDF2PARAM, PBKDF2PARAM_free> kdf(params_of<PBKDF2PARAM>(pbe2->keyfunc, ASN1_ITEM_rptr(PBKDF2PARAM)));
  return kdf ? ASN1_INTEGER_get(kdf->iter) : -1;
}

// Whether the password decrypts the part into bytes with valid padding that begin as a DER
// SEQUENCE exactly as long as they are. A wrong password's bytes are noise, which passes the
// padding one time in 256 and the header next to never; damage inside the part leaves both.
bool password_opens(const X509_ALGOR* alg, const ASN1_OCTET_STRING* data, const std::string& password) {
  if (!alg || !data) return false;
  // The count is read from the file before any decryption, because the time the derivation takes
  // grows with it. The -1 for unreadable parameters falls out here too.
  const long rounds = rounds_of(alg);
  if (rounds < 1 || rounds > kMostRounds) return false;
  unsigned char* out = nullptr;
  int n = 0;
  if (!PKCS12_pbe_crypt(alg, password.c_str(), static_cast<int>(password.size()), data->data, data->length, &out, &n, 0))
    return false;
  const unsigned char* at = out;
  long length = 0;
  int tag = 0, cls = 0;
  const int got = ASN1_get_object(&at, &length, &tag, &cls, n);
  // ASN1_get_object moves `at` past the header, so header plus content must equal the whole. With
  // 1,200 bytes, a 4-byte header and a stated length of 1,196 pass. Comparing `got` for equality
  // also turns away its error bit and the indefinite-length form.
  const bool sequence = got == V_ASN1_CONSTRUCTED && tag == V_ASN1_SEQUENCE && cls == V_ASN1_UNIVERSAL &&
                        (at - out) + length == n;
  // The decrypted bytes may hold the private key, so they are wiped before the memory is released.
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return sequence;
}

// The file's check failed: whether its contents show the file damaged rather than the password
// wrong. An intact file's outer contents read whatever the password; past them, one encrypted
// part that the password opens is enough.
bool damaged_under_check(PKCS12* p12, const std::string& password) {
  // Called after the file's check has failed. Unpacking the outer contents needs no password, so
  // failing at that already means damage.
  Safes safes(PKCS12_unpack_authsafes(p12));
  if (!safes) return true;
  for (int k = 0; k < sk_PKCS7_num(safes.get()); ++k) {
    PKCS7* part = sk_PKCS7_value(safes.get(), k);
    const int kind = OBJ_obj2nid(part->type);
    if (kind == NID_pkcs7_encrypted) {
      if (!part->d.encrypted || !part->d.encrypted->enc_data) return true;
      const PKCS7_ENC_CONTENT* content = part->d.encrypted->enc_data;
      // Here the part is encrypted as a whole, so the password is tried on it directly. If it
      // opens, the password is right and the failed check must come from damage.
      if (password_opens(content->algorithm, content->enc_data, password)) return true;
    } else if (kind == NID_pkcs7_data) {
      // A plain part reads without the password, but a private key in one of its bags is encrypted
      // by itself and can serve as the test.
      Bags bags(PKCS12_unpack_p7data(part));
      if (!bags) return true;
      for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags.get()); ++b) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), b);
        // Other bags in a plain part say nothing about the password.
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        const X509_ALGOR* alg = nullptr;
        const ASN1_OCTET_STRING* sealed = nullptr;
        const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag);
        if (!shrouded) return true;
        X509_SIG_get0(shrouded, &alg, &sealed);
        if (password_opens(alg, sealed, password)) return true;
      }
    }
  }
  // Everything readable without the password was whole and nothing opened with it: the caller
  // reports a wrong password.
  return false;
}

Identity open_pfx(const fs::path& pfx, const std::string& password) {
  auto bytes = read_file(pfx);
  if (!bytes) throw SigningError(kWrongPassword);
  Bio bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  P12 p12(d2i_PKCS12_bio(bio.get(), nullptr));
  // Parsing the outer structure needs no password, so a failure here can't be the password's
  // fault.
  if (!p12) {
    ERR_clear_error();
    throw DamagedIdentity();
  }
  // The file's own check fails alike for a wrong password and for damage anywhere in what it
  // covers: the contents tell the two apart. Past the check, a file that doesn't open, or whose
  // key isn't its certificate's, is damaged.
  const bool checked = PKCS12_mac_present(p12.get()) && PKCS12_verify_mac(p12.get(), password.c_str(), -1) == 1;
  // A file that carries no check skips this block with `checked` false. Nothing has then proved
  // the password, so a failure to parse further down is reported as a wrong password and not as
  // damage.
  if (PKCS12_mac_present(p12.get()) && !checked) {
    const bool damaged = damaged_under_check(p12.get(), password);
    ERR_clear_error();
    if (damaged) throw DamagedIdentity();
    throw SigningError(kWrongPassword);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* extra = nullptr;
  if (!PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &extra)) {
    ERR_clear_error();
    if (checked) throw DamagedIdentity();
    throw SigningError(kWrongPassword);
  }
  // PKCS12_parse hands over ownership of all three results. The further certificates are held just
  // to be freed; the identity keeps the signer's own.
  Certs others(extra);
  Identity id{Key(key), Cert(cert)};
  // The password opened the file but no certificate belongs to its key: the file is damaged.
  if (!id.cert && checked) throw DamagedIdentity();
  if (!id.cert) throw SigningError(kNoCertificate);
  // A missing key passes, since certificate_info needs the certificate alone; sign_pdf refuses it
  // for itself.
  if (id.key && X509_check_private_key(id.cert.get(), id.key.get()) != 1) {
    ERR_clear_error();
    throw DamagedIdentity();
  }
  return id;
}

// The comparison gives 0 for a date it can't read, so such a certificate counts neither as expired
// here nor as not yet valid below.
bool expired(X509* cert) { return X509_cmp_current_time(X509_get0_notAfter(cert)) < 0; }
bool not_yet_valid(X509* cert) { return X509_cmp_current_time(X509_get0_notBefore(cert)) > 0; }

// "D:20261216113000+00'00'" and the same time as ASN.1, both UTC.
std::string pdf_date(time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "D:%Y%m%d%H%M%S+00'00'", &utc);
  return buf;
}

// The form printed in the visible stamp. sign_pdf gives this and pdf_date the same moment, so the
// stamp and /M agree.
std::string shown_date(time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y.%m.%d %H:%M:%S +00'00'", &utc);
  return buf;
}

// The sign is taken from the offset before abs drops it, so -30 gives "-00:30" and not "+00:30".
// Seconds are left out, which check_one allows for when it compares times.
std::string iso_minutes(const std::tm& t, int offset_minutes) {
  char buf[48];
  int off = std::abs(offset_minutes);
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d%c%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  return buf;
}

std::optional<std::string> iso_of(const ASN1_TIME* time) {
  std::tm t{};
  // The null test has to come first: ASN1_TIME_to_tm takes a null time to mean the present.
  if (!time || !ASN1_TIME_to_tm(time, &t)) return std::nullopt;
  return iso_minutes(t, 0);
}

// /M as the signer wrote it: D:YYYYMMDDHHmmSS with an optional Z or +HH'mm'.
std::optional<std::string> iso_of_pdf_date(const std::string& m) {
  std::string s = m.rfind("D:", 0) == 0 ? m.substr(2) : m;
  // Year to minute is the least that can be used; seconds and offset may be missing.
  if (s.size() < 12) return std::nullopt;
  // With these twelve known to be digits, the conversions below can't throw.
  for (size_t k = 0; k < 12; ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  std::tm t{};
  t.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(s.substr(4, 2)) - 1;
  t.tm_mday = std::stoi(s.substr(6, 2));
  t.tm_hour = std::stoi(s.substr(8, 2));
  t.tm_min = std::stoi(s.substr(10, 2));
  int offset = 0;
  // Steps over the seconds, if any. For "20261028233000+02'00'" z stops at 14, the plus sign; hh
  // is 2, the search from 17 skips the apostrophe and finds "00" at 18, and the result is
  // "2026-10-28 23:30+02:00".
  size_t z = 12;
  while (z < s.size() && std::isdigit(static_cast<unsigned char>(s[z]))) ++z;
  // With Z or nothing here the offset stays 0 and the time is taken as UTC.
  if (z < s.size() && (s[z] == '+' || s[z] == '-') && z + 3 <= s.size()) {
    int sign = s[z] == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (std::isdigit(static_cast<unsigned char>(s[z + 1])) && std::isdigit(static_cast<unsigned char>(s[z + 2])))
      hh = std::stoi(s.substr(z + 1, 2));
    // Searching for the next digit reads both +05'30' and +0530.
    size_t q = s.find_first_of("0123456789", z + 3);
    if (q != std::string::npos && q + 2 <= s.size() && std::isdigit(static_cast<unsigned char>(s[q + 1])))
      mm = std::stoi(s.substr(q, 2));
    offset = sign * (hh * 60 + mm);
  }
  return iso_minutes(t, offset);
}

// The moment an ISO form above names ("2026-10-28 23:30+00:00"); nullopt when it names none.
std::optional<time_t> epoch_of(const std::string& iso) {
  std::tm t{};
  int oh = 0, om = 0;
  char sign = '+';
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2d %2d:%2d%c%2d:%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &sign, &oh, &om) != 8)
    return std::nullopt;
  // The text holds the full year and months from 1, where tm counts years from 1900 and months
  // from 0.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // timegm reads the fields as UTC whatever zone the machine is in, and the offset is then taken
  // off: 23:30+02:00 becomes 21:30 UTC.
  return timegm(&t) - (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
}

// The first value of the attribute, or null when it is absent. The signer info keeps ownership, so
// the pointer is good while the CMS structure lives. Signed attributes are covered by the
// signature; unsigned ones can be added afterwards, as the timestamp is.
ASN1_TYPE* attribute_value(CMS_SignerInfo* si, int nid, bool signed_attr) {
  int at = signed_attr ? CMS_signed_get_attr_by_NID(si, nid, -1) : CMS_unsigned_get_attr_by_NID(si, nid, -1);
  if (at < 0) return nullptr;
  X509_ATTRIBUTE* attr = signed_attr ? CMS_signed_get_attr(si, at) : CMS_unsigned_get_attr(si, at);
  return X509_ATTRIBUTE_get0_type(attr, 0);
}

// Gives the 32 raw bytes, not hex.
std::string sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// A timestamp covers these bytes. sign_pdf and check_one both hash what this returns, so the
// imprint asked for and the one checked are formed alike.
std::string signature_value(CMS_SignerInfo* si) {
  ASN1_OCTET_STRING* v = CMS_SignerInfo_get0_signature(si);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<size_t>(ASN1_STRING_length(v)));
}

// A read-only BIO over the signed parts where they lie in the file: joining them for a memory
// BIO copied the whole document for every signature checked.
struct PartsSource {
  // Views into the caller's document, which has to outlive the BIO. `part` and `at` are the
  // reading position.
  std::array<std::string_view, 2> parts;
  size_t part = 0, at = 0;
};

// Gives at most the rest of one part per call, which readers of a BIO accept. Parts of 100 and 50
// bytes read with room for 80 come back as 80, 20, 50 and then 0 for the end.
int parts_read(BIO* b, char* out, int len) {
  auto* src = static_cast<PartsSource*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // A loop and not a single test, so that an empty part is passed over and isn't taken for the
  // end.
  while (src->part < src->parts.size() && src->at == src->parts[src->part].size()) {
    ++src->part;
    src->at = 0;
  }
  if (src->part == src->parts.size() || len <= 0) return 0;
  std::string_view p = src->parts[src->part];
  size_t n = std::min(p.size() - src->at, static_cast<size_t>(len));
  std::memcpy(out, p.data() + src->at, n);
  src->at += n;
  return static_cast<int>(n);
}

long parts_ctrl(BIO* b, int cmd, long, void*) {
  auto* src = static_cast<PartsSource*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_EOF: {
      size_t left = 0;
      // Adds up what is left in all the parts, as the current one may be used up while the next
      // still has bytes, or the next may be empty.
      for (size_t k = src->part; k < src->parts.size(); ++k) left += src->parts[k].size() - (k == src->part ? src->at : 0);
      return left == 0;
    }
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

// The BIO owns its source from BIO_set_data on, and this releases it when the BIO is freed.
int parts_destroy(BIO* b) {
  delete static_cast<PartsSource*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO* parts_bio(const std::array<std::string_view, 2>& parts) {
  // Made once for the process and kept, so one BIO type number is used up however many signatures
  // are checked. The language makes this first run safe across threads.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "signed byte ranges");
    if (m) {
      BIO_meth_set_read(m, parts_read);
      BIO_meth_set_ctrl(m, parts_ctrl);
      BIO_meth_set_destroy(m, parts_destroy);
    }
    return m;
  }();
  // Held by the unique_ptr until the BIO exists, so the throw below doesn't leak it.
  auto source = std::make_unique<PartsSource>(PartsSource{parts});
  BIO* b = method ? BIO_new(method) : nullptr;
  if (!b) throw std::runtime_error("signed bytes not readable");
  BIO_set_data(b, source.release());
  // BIO_read refuses a BIO that isn't marked as initialised.
  BIO_set_init(b, 1);
  return b;
}

// Built afresh for each call, so a certificate added to the folder counts at the next check. The
// person's own certificate is a root too, which is why their own signatures can come out as
// trusted. The caller frees the store.
X509_STORE* trust_roots() {
  X509_STORE* store = X509_STORE_new();
  auto add = [&](const fs::path& f) {
    Cert c = read_certificate(f);
    // The store takes a reference of its own, so the handle may let go. A file that is no
    // certificate is passed over.
    if (c) X509_STORE_add_cert(store, c.get());
  };
  add(default_cer());
  std::error_code ec;
  // With the error code, a missing folder means no further roots instead of an exception.
  if (fs::is_directory(trusted_dir(), ec)) {
    for (const char* ext : {".cer", ".crt", ".pem"}) {
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(trusted_dir(), ec))
        if (e.path().extension() == ext) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) add(f);
    }
  }
  ERR_clear_error();
  return store;
}

// A signature that can't be examined throws; one that can be examined but doesn't hold comes back
// with its flags false. The tests are independent, so an intact signature may be untrusted. With
// judge_changes false the comparison with the later document is skipped.
Verification check_one(const pdf::EmbeddedSignature& s, const std::string& pdf, const std::string& password,
                       X509_STORE* roots, bool judge_changes = true) {
  Verification v;
  v.field = s.field;
  v.certification = s.certification;
  // A first value for the time, replaced further down when the signed attributes carry one.
  if (auto m = iso_of_pdf_date(s.m)) v.signed_at = *m;
  const auto* p = reinterpret_cast<const unsigned char*>(s.contents.data());
  Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(s.contents.size())));
  if (!cms) throw std::runtime_error("the signature value is no CMS structure");
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (!infos || sk_CMS_SignerInfo_num(infos) < 1) throw std::runtime_error("the signature has no signer");
  // The first signer is the one judged.
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  // May be null when the signature carries no certificates, hence the test in the loop.
  Certs certs(CMS_get1_certs(cms.get()));
  X509* signer = nullptr;
  // Matches on the identifier the signer info carries. `signer` points into `certs` without a
  // reference of its own.
  for (int k = 0; certs && k < sk_X509_num(certs.get()); ++k)
    if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs.get(), k)) == 0) signer = sk_X509_value(certs.get(), k);
  if (signer) {
    v.signer = subject_text(signer);
    v.common_name = entry_text(X509_get_subject_name(signer), NID_commonName);
    v.certificate_der = der_of(signer);
  }
  // A time inside the signed attributes takes the place of /M.
  if (ASN1_TYPE* t = attribute_value(si, NID_pkcs9_signingTime, true)) {
    if (t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME)
      if (auto iso = iso_of(reinterpret_cast<ASN1_TIME*>(t->value.asn1_string))) v.signed_at = *iso;
  }
  // Comes before the digest: a signature can be sound over the bytes it names and still not cover
  // the document.
  if (!s.range_ok) throw std::runtime_error("the byte range does not cover the file as it should");

  Bio content(parts_bio(s.signed_parts));
  // The chain is left out here and judged below, so an unknown signer isn't reported as a changed
  // document. CMS_BINARY keeps line endings as they are, since translating them would change the
  // digest. Without the signer's certificate nothing can be proved, so the result is false.
  v.intact = signer && CMS_verify(cms.get(), certs.get(), nullptr, content.get(), nullptr,
                                  CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | CMS_DETACHED) == 1;
  ERR_clear_error();
  // The signed-certificate attribute, when present, must name this very certificate.
  if (v.intact) {
    if (ASN1_TYPE* t = attribute_value(si, NID_id_smime_aa_signingCertificateV2, true); t && t->type == V_ASN1_SEQUENCE) {
      const unsigned char* q = t->value.sequence->data;
      ESS_SIGNING_CERT_V2* ess = d2i_ESS_SIGNING_CERT_V2(nullptr, &q, t->value.sequence->length);
      Certs chain(sk_X509_new_null());
      // The chain's handle frees its members and `certs` holds the same certificate; without this
      // extra reference it would be released twice.
      X509_up_ref(signer);
      sk_X509_push(chain.get(), signer);
      v.intact = ess && OSSL_ESS_check_signing_certs(nullptr, ess, chain.get(), 1) > 0;
      ESS_SIGNING_CERT_V2_free(ess);
      ERR_clear_error();
    }
  }
  if (signer) {
    StoreCtx sc(X509_STORE_CTX_new());
    X509_STORE_CTX_init(sc.get(), roots, signer, certs.get());
    // Lets a chain end at any certificate in the store, so a person's certificate or an
    // intermediate put in the trusted folder is enough without its root. Validity dates are judged
    // at the present time here; the time of signing is judged separately below.
    X509_STORE_CTX_set_flags(sc.get(), X509_V_FLAG_PARTIAL_CHAIN);
    v.trusted = X509_verify_cert(sc.get()) == 1;
    ERR_clear_error();
  }
  if (ASN1_TYPE* t = attribute_value(si, NID_id_smime_aa_timeStampToken, false); t && t->type == V_ASN1_SEQUENCE) {
    std::string token(reinterpret_cast<const char*>(t->value.sequence->data), static_cast<size_t>(t->value.sequence->length));
    // The token has to be about this signature's value, so its digest goes along for the
    // comparison.
    v.timestamp = checked_token_time(token, sha256(signature_value(si)));
  }
  if (signer) {
    // Signed before its certificate began or after it ended: no signature of that certificate.
    // The minutes of the written time are enough beside validity given to the second.
    std::optional<time_t> at = epoch_of(v.timestamp.value_or(v.signed_at));
    // A checked timestamp is preferred to the time the signer wrote; if neither can be read, the
    // present is used.
    time_t when = at ? *at : std::time(nullptr);
    // The written time lacks seconds, so 12:30 may mean anything up to 12:30:59. A certificate
    // beginning at 12:30:40 and used at 12:30:45 passes against the later bound, while its end is
    // compared with the start of the minute.
    time_t latest = when + 59;
    v.valid_when_signed = X509_cmp_time(X509_get0_notBefore(signer), &latest) < 0 &&
                          X509_cmp_time(X509_get0_notAfter(signer), &when) > 0;
  }
  if (judge_changes) v.modified_after = pdf::changes_after(pdf, s.revision_end, password);
  return v;
}

// DER length octets.
std::string der_length(size_t n) {
  // Lengths below 128 are one octet; above that, a first octet tells how many follow. 100 gives
  // 64, 200 gives 81 C8 and 1,196 gives 82 04 AC, in hex.
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

// The signed attributes as they are signed: a DER SET OF, its members in DER order.
std::string signed_attributes_der(CMS_SignerInfo* si) {
  std::vector<std::string> members;
  for (int k = 0; k < CMS_signed_get_attr_count(si); ++k) {
    unsigned char* out = nullptr;
    int n = i2d_X509_ATTRIBUTE(CMS_signed_get_attr(si, k), &out);
    if (n <= 0) throw std::runtime_error("signed attribute not encoded");
    members.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  }
  // DER sorts the members of a SET OF by their encoded bytes. memcmp compares as unsigned, and a
  // member that begins another goes first.
  std::sort(members.begin(), members.end(), [](const std::string& a, const std::string& b) {
    int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c < 0 : a.size() < b.size();
  });
  std::string body;
  for (const auto& m : members) body += m;
  // Inside the CMS structure the attributes carry a context tag, but the signature is computed
  // over them with the plain SET tag, 0x31.
  return "\x31" + der_length(body.size()) + body;
}

// Has to run after CMS_dataFinal, which adds the digest of the document to the attributes, and
// before a timestamp is asked for, since the signature value is replaced here.
void without_signing_time(CMS_SignerInfo* si, EVP_PKEY* key) {
  // Deleting hands the attribute to the caller, who frees it. The loop goes on until none is left.
  for (int at; (at = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1)) >= 0;)
    X509_ATTRIBUTE_free(CMS_signed_delete_attr(si, at));
  // With an attribute gone, the signature OpenSSL made no longer matches, so the remaining ones
  // are encoded and signed anew.
  std::string attributes = signed_attributes_der(si);
  using MdCtx = OpensslHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
  MdCtx md(EVP_MD_CTX_new());
  // The first call, without a buffer, gives the greatest length; the second signs and gives the
  // real one, which can be shorter for some kinds of key, hence the resize.
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(attributes.data());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, data, attributes.size()) != 1)
    throw std::runtime_error("CMS signature not made");
  std::string value(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(value.data()), &len, data, attributes.size()) != 1)
    throw std::runtime_error("CMS signature not made");
  value.resize(len);
  // Overwrites the value inside the signer info with a copy. The digest used above has to stay the
  // one start_signing names.
  ASN1_STRING_set(CMS_SignerInfo_get0_signature(si), value.data(), static_cast<int>(value.size()));
}

}  // namespace

fs::path default_pfx() { return config_dir() / "my_certificate.pfx"; }
fs::path default_cer() { return config_dir() / "my_certificate.cer"; }
fs::path profile_file() { return config_dir() / "signer.json"; }
fs::path trusted_dir() { return config_dir() / "trusted"; }

// Reads the public certificate, so no password is needed. Gives nullopt when the file is missing
// or is no certificate; `expires` stays empty when the end date can't be read.
std::optional<CertificateSummary> certificate_summary(const fs::path& cer) {
  Cert c = read_certificate(cer);
  if (!c) return std::nullopt;
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  X509_NAME* subject = X509_get_subject_name(c.get());
  CertificateSummary s{entry_text(subject, NID_commonName), entry_text(subject, NID_pkcs9_emailAddress),
                       entry_text(subject, NID_organizationName), "", expired(c.get())};
  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(c.get()), &end) && end.tm_mon >= 0 && end.tm_mon < 12)
    s.expires = std::string(months[end.tm_mon]) + " " + std::to_string(end.tm_year + 1900);
  return s;
}

std::string readable_subject(const std::string& der) {
  Cert c = cert_from_der(der);
  return c ? subject_text(c.get()) : "";
}

std::string common_name(const std::string& der) {
  Cert c = cert_from_der(der);
  return c ? entry_text(X509_get_subject_name(c.get()), NID_commonName) : "";
}

// Makes a key and a certificate signed by that same key, then stores both under the default paths,
// taking the place of an identity already there. The two refusals come before the slow key
// generation.
std::pair<fs::path, fs::path> create_certificate(const std::string& common_name0, const std::string& email0,
                                                 const std::string& org0, const std::string& country0,
                                                 const std::string& password) {
  std::string name = trim(common_name0), email = trim(email0), org = trim(org0), country = trim(country0);
  if (name.empty()) throw SigningError(kRequired);
  if (password.empty()) throw SigningError(kNoPassword);
  std::transform(country.begin(), country.end(), country.begin(), [](unsigned char ch) { return std::toupper(ch); });
  // The country field of a certificate holds a two-letter code, and OpenSSL refuses longer text
  // there.
  if (country.size() > 2) country.resize(2);

  Key key(EVP_RSA_gen(3072));
  if (!key) throw std::runtime_error("key generation failed");
  Cert cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  Bn serial(BN_new());
  // 159 bits keep the top bit of the twentieth octet clear, so the serial is positive and stays
  // within the 20 octets the standard allows. Zero isn't a permitted serial, so it becomes 1.
  BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  if (BN_is_zero(serial.get())) BN_one(serial.get());
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  auto add_entry = [&](int nid, const std::string& value, int type) {
    X509_NAME_add_entry_by_NID(subject, nid, type, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  };
  add_entry(NID_commonName, name, MBSTRING_UTF8);
  if (!email.empty()) add_entry(NID_pkcs9_emailAddress, email, MBSTRING_ASC);
  if (!org.empty()) add_entry(NID_organizationName, org, MBSTRING_UTF8);
  if (!country.empty()) add_entry(NID_countryName, country, MBSTRING_ASC);
  // Issuer and subject are the same in a self-signed certificate. The name is copied, so this must
  // follow the last entry added.
  X509_set_issuer_name(cert.get(), subject);
  // Begins five minutes back, so a clock running slightly behind doesn't find the certificate not
  // yet valid. It lasts 1,825 days, five years of 365.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -5 * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 1825L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());

  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  // The certificate may not issue others.
  bc->ca = 0;
  X509_add1_ext_i2d(cert.get(), NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
  BASIC_CONSTRAINTS_free(bc);
  ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
  ASN1_BIT_STRING_set_bit(usage, 0, 1);  // digital signature
  ASN1_BIT_STRING_set_bit(usage, 1, 1);  // content commitment
  X509_add1_ext_i2d(cert.get(), NID_key_usage, usage, 1, X509V3_ADD_DEFAULT);
  ASN1_BIT_STRING_free(usage);
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_email_protect));
  sk_ASN1_OBJECT_push(eku, OBJ_txt2obj("1.2.840.113583.1.1.5", 1));
  X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The identifier is a hash of the public key, so the key must already be set.
  X509_EXTENSION* ski = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_key_identifier, "hash");
  X509_add_ext(cert.get(), ski, -1);
  X509_EXTENSION_free(ski);
  if (!email.empty()) {
    // Built as a structure, never from configuration text, so the address cannot add names.
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, email.data(), static_cast<int>(email.size()));
    // Ownership passes inwards: the name takes the string and the list takes the name, so freeing
    // the list frees all three.
    GENERAL_NAME_set0_value(gn, GEN_EMAIL, ia5);
    sk_GENERAL_NAME_push(names, gn);
    X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  // Signing comes last because it covers every field and extension above; a change after it would
  // break the certificate.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("certificate signing failed");

  // The -1 leaves out the file's own check, which is then added below with SHA-256. open_pfx
  // relies on that check to tell a wrong password from damage.
  P12 p12(PKCS12_create(password.c_str(), name.c_str(), key.get(), cert.get(), nullptr, NID_aes_256_cbc,
                        NID_aes_256_cbc, PKCS12_DEFAULT_ITER, -1, 0));
  if (!p12 || !PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()))
    throw std::runtime_error("PKCS#12 file not made");
  unsigned char* out = nullptr;
  int n = i2d_PKCS12(p12.get(), &out);
  std::string pfx(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  make_config_dir();
  // The .pfx holds the private key under the password; the .cer holds the public certificate,
  // which the summary and the trust store can read without it.
  write_owner_only(default_pfx(), pfx);
  write_owner_only(default_cer(), der_of(cert.get()));
  return {default_pfx(), default_cer()};
}

CertificateInfo certificate_info(const fs::path& pfx, const std::string& password) {
  Identity id = open_pfx(pfx, password);
  return {expired(id.cert.get()), not_yet_valid(id.cert.get()), subject_text(id.cert.get())};
}

// A missing, damaged or non-object file gives an empty object, so callers need no error handling.
// The last argument makes the parser return a discarded value instead of throwing.
json load_profile() {
  auto text = read_file(profile_file());
  if (!text) return json::object();
  json p = json::parse(*text, nullptr, false);
  return p.is_object() ? p : json::object();
}

void save_profile(const json& values) {
  make_config_dir();
  const json before = load_profile();
  // Values are merged into the stored ones, and null leaves a stored one alone: reason "Approved"
  // and location "Oslo", updated with reason "Read" and a null location, become "Read" and "Oslo".
  json p = before;
  for (const auto& [k, v] : values.items())
    if (!v.is_null()) p[k] = v;
  // Signing again with the same reason and place changes nothing to write.
  if (p == before && fs::exists(profile_file())) return;
  write_private_file(profile_file(), p.dump(1, ' ', true));
}

namespace {

// A CMS signature being made: the signer with its signed-certificate attribute, and the digest
// the signed bytes are written to.
struct Signing {
  Cms cms;
  // Points into `cms`, so it has to be fetched again whenever that is replaced.
  CMS_SignerInfo* si = nullptr;
  Bio digest;
};

Signing start_signing(const Identity& id) {
  Signing out;
  // CMS_PARTIAL leaves the structure open, so attributes can still be added and the content
  // digested before it is signed. CMS_DETACHED keeps the document itself out of it.
  out.cms.reset(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_DETACHED | CMS_BINARY | CMS_PARTIAL));
  out.si = out.cms ? CMS_add1_signer(out.cms.get(), id.cert.get(), id.key.get(), EVP_sha256(),
                                     CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP)
                   : nullptr;
  if (!out.si) throw std::runtime_error("signer not added");
  // Puts a hash of the certificate among the signed attributes, so the signature is bound to that
  // very certificate. check_one tests this when it verifies.
  ESS_SIGNING_CERT_V2* ess = OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), id.cert.get(), nullptr, 1);
  unsigned char* ess_der = nullptr;
  int ess_len = ess ? i2d_ESS_SIGNING_CERT_V2(ess, &ess_der) : -1;
  ESS_SIGNING_CERT_V2_free(ess);
  if (ess_len <= 0) throw std::runtime_error("signing-certificate attribute not made");
  ASN1_STRING* seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  ASN1_STRING_set(seq, ess_der, ess_len);
  OPENSSL_free(ess_der);
  // The length of -1 says `seq` already is an ASN.1 string. It is copied, so it can be freed right
  // after.
  CMS_signed_add1_attr_by_NID(out.si, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE, seq, -1);
  ASN1_STRING_free(seq);
  // The content is detached, so bytes written to this BIO feed the digest and aren't kept.
  out.digest.reset(CMS_dataInit(out.cms.get(), nullptr));
  if (!out.digest) throw std::runtime_error("CMS signature not made");
  return out;
}

// The signed ranges go to the digest where they lie (CMS_final would want them joined).
void digest_part(Signing& s, std::string_view part) {
  // BIO_write counts in int, so a large part goes in pieces of at most 1 GiB; 3 GiB take three.
  // Calls add to one running digest and must follow the order of the bytes in the file.
  for (size_t at = 0; at < part.size();) {
    int n = BIO_write(s.digest.get(), part.data() + at, static_cast<int>(std::min<size_t>(part.size() - at, 1 << 30)));
    if (n <= 0) throw std::runtime_error("CMS signature not made");
    at += static_cast<size_t>(n);
  }
}

// Runs `work` on a thread of its own until `wait`; its failure is thrown there. Joined however
// the caller leaves.
class Beside {
 public:
  explicit Beside(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          try {
            work();
          } catch (...) {
            failed_ = std::current_exception();
          }
        }) {}
  // Joins without rethrowing, as this may run while another exception is on its way out.
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }
  // The running thread holds this object's address, so the object must stay where it is.
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  void wait() {
    // Joining first makes it sound to read failed_, which the other thread may have written. The
    // exchange lets a failure be thrown once.
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  // Declared before the thread, because members are set up in this order and the thread may write
  // here as soon as it starts.
  std::exception_ptr failed_;
  std::thread thread_;
};

}  // namespace

SignReport sign_pdf(const std::string& pdf, const fs::path& output, const SignOptions& o) {
  // Tested apart, because open_pfx would report a missing file as a wrong password.
  if (!fs::exists(o.pfx_path))
    throw SigningError("Certificate not found: " + o.pfx_path.string() + "\nUse 'Create my certificate' first.");
  Identity id = open_pfx(o.pfx_path, o.password);
  if (!id.key) throw SigningError(kCantLoad);

  // Taken once, so /M and the date in the visible stamp can't differ.
  time_t now = std::time(nullptr);
  std::string cn = entry_text(X509_get_subject_name(id.cert.get()), NID_commonName);
  pdf::SignatureRequest req;
  req.reason = o.reason;
  req.location = o.location;
  req.pdf_date = pdf_date(now);
  req.certify = o.certify;
  req.page = o.page;
  req.box = o.box;
  req.picture_png = o.image;
  req.password = o.document_password;
  req.lines = {"Digitally signed by " + cn, "Date: " + shown_date(now)};
  if (!o.reason.empty()) req.lines.push_back("Reason: " + o.reason);
  if (!o.location.empty()) req.lines.push_back("Location: " + o.location);

  // The update is appended after the document's bytes as they are, so those bytes go to the
  // copy and into the digest while MuPDF makes the update (a file it had to repair is written
  // whole, and both are then begun again).
  std::optional<FreshFile> file(std::in_place, output, 0644);
  Signing signing = start_signing(id);
  // Until the waits below, `file` belongs to this thread and `signing` to the next one, and
  // neither may be touched here. Both threads are declared after what they use, so an exception
  // joins them before the file and the digest are destroyed.
  std::optional<Beside> copying(std::in_place, [&] { file->write(pdf); });
  std::optional<Beside> hashing(std::in_place, [&] { digest_part(signing, pdf); });
  pdf::PreparedSignature prepared;
  try {
    prepared = pdf::prepare_signature(pdf, req);
  } catch (const ValueError& e) {
    // Recognised by the words of the message, so changing them in the PDF code would turn this
    // into an ordinary error.
    if (std::string(e.what()).find("no room") != std::string::npos) throw SigningError(e.what());
    throw;
  }
  // The byte range lies within the signed bytes, so it has to be filled in before the update is
  // digested.
  pdf::fill_byte_range(prepared);
  hashing->wait();
  copying->wait();
  auto parts = prepared.signed_parts();
  const bool appended = prepared.source && prepared.source_size == pdf.size();
  // The first part is then the document, which the thread has already digested; the two pieces of
  // the update around the signature value remain.
  if (appended) {
    digest_part(signing, parts[1]);
    digest_part(signing, parts[2]);
  } else {
    // Both threads have been waited for, so nothing uses the file or the digest any more. The
    // bytes written so far belong to the document before its repair, so the copy and the signature
    // start over.
    hashing.reset();
    copying.reset();
    file.reset();
    file.emplace(output, 0644);
    signing = start_signing(id);
    for (std::string_view part : parts) digest_part(signing, part);
  }
  // Taken only now, since the signature may just have been started again and an earlier pointer
  // would be left dangling.
  CMS_SignerInfo* si = signing.si;
  if (BIO_flush(signing.digest.get()) != 1 || CMS_dataFinal(signing.cms.get(), signing.digest.get()) != 1)
    throw std::runtime_error("CMS signature not made");
  signing.digest.reset();
  // PAdES baseline signatures carry their time in /M only; OpenSSL 3.0 always adds a signing
  // time when it signs, so it is taken out and the attributes are signed again.
  without_signing_time(si, id.key.get());

  SignReport report;
  report.field = prepared.field;
  report.signer = subject_text(id.cert.get());
  // The imprint is of the final signature value, so this follows the second signing. The token
  // goes among the unsigned attributes, which leaves the signature as it is. Servers are tried in
  // order until one answers.
  if (o.timestamp) {
    std::string imprint = sha256(signature_value(si));
    for (const auto& url : o.tsa) {
      auto token = request_timestamp(url, imprint);
      if (!token) continue;
      ASN1_STRING* t = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
      ASN1_STRING_set(t, token->data(), static_cast<int>(token->size()));
      CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, t, -1);
      ASN1_STRING_free(t);
      report.timestamped = true;
      report.tsa = url;
      break;
    }
    if (!report.timestamped) report.warning = kNoTimestamp;
  }
  unsigned char* der = nullptr;
  int der_len = i2d_CMS_ContentInfo(signing.cms.get(), &der);
  if (der_len <= 0) throw std::runtime_error("CMS not encoded");
  std::string value(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);
  ERR_clear_error();
  // The space was fixed when the update was prepared, and the signed byte range depends on it, so
  // it can't grow to suit a longer value.
  if (!pdf::fill_contents(prepared, value)) throw SigningError("The signature didn't fit in the space kept for it.");

  auto written = prepared.parts();
  // When the update was appended, the copying thread has already written the document; the update
  // follows it.
  if (!appended) file->write(written[0]);
  file->write(written[1]);
  file->put_in_place();
  report.output = output.string();
  return report;
}

// The results keep the order of the signatures found, and one set of roots serves them all. A
// signature that can't be checked gets its error recorded and the rest go on, but a failure to
// list the signatures reaches the caller.
std::vector<Verification> verify_pdf(const std::string& pdf, const std::string& password) {
  std::vector<pdf::EmbeddedSignature> found = pdf::embedded_signatures(pdf, password);
  Store roots(trust_roots());
  std::vector<Verification> out;
  for (const auto& s : found) {
    try {
      out.push_back(check_one(s, pdf, password, roots.get()));
    } catch (const std::exception& e) {
      Verification v;
      // What check_one had filled in is lost with its exception, so the fields known beforehand
      // are set again.
      v.field = s.field;
      v.certification = s.certification;
      v.error = e.what();
      log::info(std::string("signature ") + s.field + " not checked: " + e.what());
      out.push_back(std::move(v));
    }
    ERR_clear_error();
  }
  return out;
}

// Asks only whether the signed bytes are intact. Trust isn't looked at, so the store is empty, and
// later changes aren't judged. A document without signatures gives true; one that can't be read or
// checked gives false.
bool signatures_hold(const std::string& pdf, const std::string& password) {
  Store roots(X509_STORE_new());
  try {
    for (const auto& s : pdf::embedded_signatures(pdf, password))
      if (!check_one(s, pdf, password, roots.get(), false).intact) return false;
  } catch (const std::exception&) {
    return false;
  }
  ERR_clear_error();
  return true;
}

std::string describe(const std::vector<Verification>& results) {
  if (results.empty()) return "This document has no digital signatures.";
  std::string out;
  for (const auto& r : results) {
    if (!out.empty()) out += "\n\n";
    if (r.error) {
      out += "[" + r.field + "]  could not validate: " + *r.error;
      continue;
    }
    std::string verdict;
    // The order decides the verdict: broken bytes first, then changed pages, then other changes,
    // and trust last, so a trusted signer doesn't hide a change.
    if (!r.intact) {
      verdict = "INVALID - the document was changed after signing";
    } else if (r.modified_after == "PAGES") {
      verdict = "INVALID - the pages were changed after signing";
    } else if (r.modified_after != "NONE" && r.modified_after != "LTA_UPDATES") {
      // The level's name becomes plain words: "A_B" would read "a b". NONE and LTA_UPDATES don't
      // come here and go on to the question of trust.
      std::string level = r.modified_after;
      std::transform(level.begin(), level.end(), level.begin(),
                     [](unsigned char ch) { return ch == '_' ? ' ' : static_cast<char>(std::tolower(ch)); });
      verdict = "signature intact, but the document was modified afterwards (" + level + ")";
    } else if (r.trusted) {
      verdict = "VALID and trusted";
    } else {
      verdict = "VALID - signer certificate not yet trusted (self-signed or unknown issuer)";
    }
    out += "[" + r.field + "]  " + verdict + "\n   Signed by: " + r.signer + "\n   Date: " + r.signed_at;
    if (r.timestamp) out += "   (timestamped " + *r.timestamp + ")";
    if (r.certification) out += "\n   Certification signature (document locked by the signer)";
  }
  return out;
}

}  // namespace vm::signing
