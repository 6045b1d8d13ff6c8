/*
 * Turns a host into normalised numeric addresses and sorts each one into global or not by
 * comparing its leading bits with fixed blocks. A check runs from the name test to the look-up,
 * then passes every resulting address to the IPv4 or IPv6 classifier; IPv6 forms that embed an
 * IPv4 address are handed to the IPv4 one. Two pieces of process-wide state can change the
 * answers: the replaceable resolver, guarded by a mutex, and the atomic loopback choice, which
 * both classifiers consult.
 */
#include "net/addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace vm::net {

namespace {

// Guards the function object in replaced(); it is held only to swap or copy that object, never
// while a look-up runs.
std::mutex resolver_mutex;
Resolver& replaced() {
  static Resolver r;
  return r;
}

// Brackets go first, then everything from the first '%', so "[fe80::1%eth0]" becomes "fe80::1", a
// form inet_pton accepts. The size test also keeps front() and back() off an empty string.
std::string bare(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto zone = host.find('%'); zone != std::string::npos) host.erase(zone);
  return host;
}

struct Block4 {
  uint32_t net;
  int bits;
};

// Not globally reachable, from the IPv4 special-purpose address registry.
constexpr std::array<Block4, 16> kLocal4 = {{
    {0x00000000, 8},   // "this network": Linux connects 0.0.0.0 to this computer
    {0x0a000000, 8},   // private use
    {0x64400000, 10},  // shared address space (carrier NAT)
    {0x7f000000, 8},   // loopback
    {0xa9fe0000, 16},  // link-local, where cloud machines answer with their credentials
    {0xac100000, 12},  // private use
    {0xc0000000, 24},  // IETF protocol assignments
    {0xc0000200, 24},  // documentation
    {0xc0586300, 24},  // 6to4 relay anycast (retired)
    {0xc0a80000, 16},  // private use
    {0xc6120000, 15},  // benchmarking
    {0xc6336400, 24},  // documentation
    {0xcb007100, 24},  // documentation
    {0xe0000000, 4},   // multicast
    {0xf0000000, 4},   // reserved, and the limited broadcast address
    {0xffffffff, 32},
}};

bool in(uint32_t a, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

bool global4(uint32_t a) {
  if (loopback_counts_as_public() && in(a, 0x7f000000, 8)) return true;
  for (const auto& b : kLocal4)
    if (in(a, b.net, b.bits)) return false;
  return true;
}

using V6 = std::array<uint8_t, 16>;

// Compares the first `bits` bits, highest bit of each byte first. Bytes missing from head count as
// zero, so {0x20, 0x01} with 23 bits also requires the top seven bits of the third byte to be
// zero. head may hold at most 16 bytes and bits may be at most 128.
bool prefix(const V6& a, std::initializer_list<uint8_t> head, int bits) {
  std::array<uint8_t, 16> p{};
  std::copy(head.begin(), head.end(), p.begin());
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((p[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Reads four bytes in network order starting at `at`, which must not exceed 12.
uint32_t v4_at(const V6& a, int at) {
  return uint32_t{a[at]} << 24 | uint32_t{a[at + 1]} << 16 | uint32_t{a[at + 2]} << 8 | a[at + 3];
}

bool global6(const V6& a) {
  static const V6 zero{};
  V6 one{};
  one[15] = 1;
  if (a == zero) return false;  // unspecified
  if (a == one) return loopback_counts_as_public();
  // Forms that carry an IPv4 address: mapped (::ffff:0:0/96), compatible (::/96), NAT64
  // (64:ff9b::/96) and 6to4 (2002::/16, the address in bits 16 to 47).
  if (prefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return global4(v4_at(a, 12));
  if (prefix(a, {}, 96)) return global4(v4_at(a, 12));
  if (prefix(a, {0x00, 0x64, 0xff, 0x9b}, 96)) return global4(v4_at(a, 12));
  if (prefix(a, {0x20, 0x02}, 16)) return global4(v4_at(a, 2));
  if (prefix(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return false;  // local-use NAT64
  if (prefix(a, {0x01, 0x00}, 64)) return false;                          // discard-only
  if (prefix(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;              // documentation
  if (prefix(a, {0x3f, 0xff}, 20)) return false;                          // documentation
  // Covers 2001:0000 to 2001:01ff. This branch always returns, because the 2000::/3 test at the
  // end would otherwise accept the whole range.
  if (prefix(a, {0x20, 0x01}, 23)) {
    // IETF protocol assignments, of which only a few blocks are global.
    return prefix(a, {0x20, 0x01, 0x00, 0x03}, 32) || prefix(a, {0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48) ||
           prefix(a, {0x20, 0x01, 0x00, 0x20}, 28);
  }
  if (prefix(a, {0x5f, 0x00}, 16)) return false;  // segment routing
  // Everything outside global unicast (2000::/3) is unique-local (fc00::/7), link-local
  // (fe80::/10), site-local, multicast (ff00::/8) or unassigned.
  return prefix(a, {0x20}, 3);
}

std::vector<std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may return the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) throw LookupFailed(gai_strerror(rc));
  // Frees the whole list on every exit, including when growing the vector throws.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    else if (ai->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    out.emplace_back(text);
  }
  return out;
}

}  // namespace

// Holds -1, 0 (off) or 1 (on). Being atomic, it can be switched while other threads classify
// addresses.
std::atomic<int>& loopback_choice() {
  static std::atomic<int> choice{-1};  // -1: as the environment says
  return choice;
}

bool loopback_counts_as_public() {
  // Read on the first call and kept, so later changes to the environment have no effect. Only the
  // exact text "1" turns it on.
  static const bool from_environment = [] {
    const char* v = std::getenv("VORLANE_TEST_LOOPBACK");
    return v && std::strcmp(v, "1") == 0;
  }();
  int c = loopback_choice();
  return c < 0 ? from_environment : c == 1;
}

void count_loopback_as_public(bool on) { loopback_choice() = on ? 1 : 0; }

void set_resolver(Resolver resolver) {
  std::lock_guard<std::mutex> hold(resolver_mutex);
  replaced() = std::move(resolver);
}

// A replaced resolver and the system one go through the same clean-up below, so callers get
// canonical text from either.
std::vector<std::string> lookup(const std::string& host) {
  std::string h = bare(host);
  for (auto& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (h.empty()) throw LookupFailed("no host");
  Resolver r;
  {
    // The resolver is copied under the lock and called after its release, so a slow look-up does
    // not hold up other threads and a resolver that itself calls set_resolver cannot deadlock.
    std::lock_guard<std::mutex> hold(resolver_mutex);
    r = replaced();
  }
  std::vector<std::string> found = r ? r(h) : system_lookup(h);
  std::vector<std::string> out;
  for (auto& a : found) {
    // Written the one way inet_ntop writes it, so that the pinned addresses compare as text.
    unsigned char buf[16];
    char text[INET6_ADDRSTRLEN] = {};
    // Resolver results may carry brackets or a zone too. Entries that still do not parse are
    // skipped rather than failing the whole look-up.
    std::string b = bare(a);
    if (inet_pton(AF_INET, b.c_str(), buf) == 1)
      inet_ntop(AF_INET, buf, text, sizeof text);
    else if (inet_pton(AF_INET6, b.c_str(), buf) == 1)
      inet_ntop(AF_INET6, buf, text, sizeof text);
    else
      continue;
    // Compared after rewriting, so "0:0:0:0:0:0:0:1" and "::1" count as one address; the first
    // occurrence keeps its place.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  // Also reached when the resolver returned entries but none was a numeric address.
  if (out.empty()) throw LookupFailed("no address");
  return out;
}

bool is_local_name(const std::string& host) {
  std::string h = bare(host);
  for (auto& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  for (const char* end : {".localhost", ".local", ".lan", ".home"}) {
    std::string e = end;
    // The leading dot in each ending makes it match whole labels: "printer.local" matches,
    // "mylocal" does not. The strict size test requires something before the dot.
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

CheckedHost check_host(const std::string& host) {
  CheckedHost out;
  out.local = is_local_name(host);
  out.addresses = lookup(host);
  for (const auto& a : out.addresses)
    if (!is_global(a)) out.local = true;
  return out;
}

bool is_global(const std::string& address) {
  std::string a = bare(address);
  unsigned char buf[16];
  if (inet_pton(AF_INET, a.c_str(), buf) == 1)
    return global4(uint32_t{buf[0]} << 24 | uint32_t{buf[1]} << 16 | uint32_t{buf[2]} << 8 | buf[3]);
  if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
    V6 v;
    std::copy(buf, buf + 16, v.begin());
    return global6(v);
  }
  return false;
}

}  // namespace vm::net
