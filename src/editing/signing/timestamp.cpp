/*
 * Posts a SHA-256 time-stamp query to one service and hands back the token only when the reply
 * answers that query and the token's signature holds. A token kept from earlier can be checked
 * again later from its bytes and the imprint alone. Both paths share one signature check and end
 * in nullopt when a reply or token does not pass. Each request tries a single address, so going on
 * to the next one in the list is up to the caller. The OpenSSL error queue is emptied after
 * parsing and checking, so that old entries are not taken for the failure of a later call.
 */
#include "editing/signing/timestamp.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include "editing/signing/engine.h"
#include "editing/signing/openssl_handle.h"
#include "frame/helpers.h"
#include "net/http.h"

namespace vm::signing {
namespace {

using Req = OpensslHandle<TS_REQ, TS_REQ_free>;
using Resp = OpensslHandle<TS_RESP, TS_RESP_free>;
using Verify = OpensslHandle<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using Pkcs7 = OpensslHandle<PKCS7, PKCS7_free>;
using TstInfo = OpensslHandle<TS_TST_INFO, TS_TST_INFO_free>;

constexpr size_t kMaxReply = 1 << 20;

// The token's signature holds under the certificate it carries, and that certificate is for
// time stamping. The chain to a public root is not required: the person cannot act on it.
bool signed_for_stamping(PKCS7* token) {
  if (!token || !PKCS7_type_is_signed(token)) return false;
  if (PKCS7_verify(token, nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) != 1) return false;
  // The stack is new, but the certificates in it still belong to the token, so only the stack
  // itself is freed below. Exactly one signer is accepted; none or two give false.
  STACK_OF(X509)* signers = PKCS7_get0_signers(token, nullptr, 0);
  bool ok = signers && sk_X509_num(signers) == 1 &&
            (X509_get_extended_key_usage(sk_X509_value(signers, 0)) & XKU_TIMESTAMP) != 0;
  sk_X509_free(signers);
  return ok;
}

std::optional<std::string> gen_time(TS_TST_INFO* info) {
  const ASN1_GENERALIZEDTIME* t = TS_TST_INFO_get_time(info);
  std::tm tm{};
  if (!t || !ASN1_TIME_to_tm(t, &tm)) return std::nullopt;
  char buf[48];
  // tm counts years from 1900 and months from 0, so year 126 and month 9 print as "2026-10".
  // Seconds are dropped, and the offset is fixed because the conversion yields UTC.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return std::string(buf);
}

}  // namespace

std::vector<std::string> tsa_urls() {
  // Built on the first call and kept, so a later change of the variable has no effect in this
  // process. A variable that is set replaces the defaults even when nothing usable is in it: "a,
  // ,b" gives two entries, "," gives an empty list.
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> out;
    if (const char* env = std::getenv("VORLANE_TSA_URLS")) {
      std::stringstream list(env);
      std::string item;
      while (std::getline(list, item, ','))
        if (!trim(item).empty()) out.push_back(trim(item));
      return out;
    }
    return std::vector<std::string>{"https://freetsa.org/tsr", "http://timestamp.digicert.com",
                                    "http://timestamp.sectigo.com"};
  }();
  return urls;
}

std::optional<std::string> request_timestamp(const std::string& url, const std::string& imprint) {
  Req req(TS_REQ_new());
  TS_REQ_set_version(req.get(), 1);
  TS_MSG_IMPRINT* mi = TS_MSG_IMPRINT_new();
  X509_ALGOR* alg = X509_ALGOR_new();
  X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  TS_MSG_IMPRINT_set_algo(mi, alg);
  // The TS setters used here copy what they are given, so the local algorithm, imprint and nonce
  // are each freed right after being handed over.
  X509_ALGOR_free(alg);
  TS_MSG_IMPRINT_set_msg(mi, reinterpret_cast<unsigned char*>(const_cast<char*>(imprint.data())),
                         static_cast<int>(imprint.size()));
  TS_REQ_set_msg_imprint(req.get(), mi);
  TS_MSG_IMPRINT_free(mi);
  unsigned char nonce_bytes[8];
  RAND_bytes(nonce_bytes, sizeof nonce_bytes);
  // Clearing the top bit keeps the nonce below 2^63, so its DER integer needs no leading zero byte
  // and fits in eight.
  nonce_bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(nonce_bytes, sizeof nonce_bytes, nullptr);
  ASN1_INTEGER* nonce = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  TS_REQ_set_nonce(req.get(), nonce);
  ASN1_INTEGER_free(nonce);
  // Asks for the signer's certificate inside the token: signed_for_stamping gives PKCS7_verify no
  // other certificates to look in.
  TS_REQ_set_cert_req(req.get(), 1);
  unsigned char* der = nullptr;
  int len = i2d_TS_REQ(req.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string body(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);

  std::string reply;
  try {
    net::HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.headers = {{"Content-Type", "application/timestamp-query"}};
    http.body = body;
    http.timeout = 10;
    auto started = std::time(nullptr);
    net::HttpResponse r = net::http_send(http, [&](std::string_view piece) {
      reply.append(piece);
      // Returning false stops the transfer. The limits are 1,048,576 bytes in total and 10 clock
      // seconds since the start, tested as each piece arrives, so a slow trickle of data is cut
      // off too.
      return reply.size() <= kMaxReply && std::time(nullptr) - started <= 10;
    });
    if (r.status != 200 || r.stopped) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }

  const auto* p = reinterpret_cast<const unsigned char*>(reply.data());
  Resp resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())));
  if (!resp) {
    ERR_clear_error();
    return std::nullopt;
  }
  // A context made from the request compares imprint and nonce with the reply but leaves out the
  // token's signature, which is why signed_for_stamping runs as well.
  Verify check(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
  bool ok = check && TS_RESP_verify_response(check.get(), resp.get()) == 1 &&
            signed_for_stamping(TS_RESP_get_token(resp.get()));
  ERR_clear_error();
  if (!ok) return std::nullopt;
  unsigned char* token_der = nullptr;
  int token_len = i2d_PKCS7(TS_RESP_get_token(resp.get()), &token_der);
  if (token_len <= 0) return std::nullopt;
  std::string token(reinterpret_cast<char*>(token_der), static_cast<size_t>(token_len));
  OPENSSL_free(token_der);
  return token;
}

std::optional<std::string> checked_token_time(const std::string& token, const std::string& imprint) {
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  Pkcs7 pk(d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())));
  if (!pk || !signed_for_stamping(pk.get())) {
    ERR_clear_error();
    return std::nullopt;
  }
  TstInfo info(PKCS7_to_TS_TST_INFO(pk.get()));
  if (!info) return std::nullopt;
  // This and the pointers taken from it lead into info, so they are not freed and must not outlive
  // it.
  TS_MSG_IMPRINT* mi = TS_TST_INFO_get_msg_imprint(info.get());
  ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(mi);
  X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(mi);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  // The length is compared before the bytes, so std::equal cannot read past the end of a shorter
  // value in the token.
  bool ours = OBJ_obj2nid(oid) == NID_sha256 && ASN1_STRING_length(msg) == static_cast<int>(imprint.size()) &&
              std::equal(imprint.begin(), imprint.end(), reinterpret_cast<const char*>(ASN1_STRING_get0_data(msg)));
  ERR_clear_error();
  if (!ours) return std::nullopt;
  return gen_time(info.get());
}

}  // namespace vm::signing
