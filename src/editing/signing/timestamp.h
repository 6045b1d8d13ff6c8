// RFC 3161 time stamps: asking a service for a token over a signature value, and checking a
// token. A token counts only when it was granted for our imprint and nonce and is signed under
// a certificate meant for time stamping.
#pragma once

#include <optional>
#include <string>

namespace vm::signing {

// The DER token a service grants for the SHA-256 `imprint`, or nullopt when it fails in any
// way (no answer within 10 seconds, a refusal, a redirect, a reply that does not check out).
std::optional<std::string> request_timestamp(const std::string& url, const std::string& imprint);

// The time a DER token states, as "2026-10-28 23:30+00:00", when the token is signed under a
// time-stamping certificate and stamps this SHA-256 imprint; else nullopt.
std::optional<std::string> checked_token_time(const std::string& token, const std::string& imprint);

}  // namespace vm::signing
