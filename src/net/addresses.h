// Which network addresses a link may reach: the look-up of a host's addresses and the IANA
// special-purpose registries that say whether an address is reachable on the public internet.
// A caller that connects uses exactly the addresses it checked (see HttpRequest::addresses), so
// a second look-up cannot answer differently.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vm::net {

// The host has no address (no such name, or no answer from the name service).
class LookupFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The numeric addresses of a host name or address literal (brackets allowed), each once, in
// the order the name service gave them. Throws LookupFailed. Thread-safe.
std::vector<std::string> lookup(const std::string& host);

// Replaces the name service for tests (empty: the system's again). Not for concurrent use with
// lookup while it is being replaced.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
void set_resolver(Resolver resolver);

// Whether a numeric address (IPv4, or IPv6 with or without brackets and zone) is globally
// reachable. IPv4-mapped, IPv4-compatible, NAT64 and 6to4 addresses count by the IPv4 address
// inside. Text that is no address is not global. With VORLANE_TEST_LOOPBACK=1 in the
// environment, loopback addresses count as global (tests serve on 127.0.0.1).
bool is_global(const std::string& address);

// Whether the name itself says this computer or its own network: "localhost" and names under
// ".localhost", ".local", ".lan" and ".home" (any case, a trailing dot ignored).
bool is_local_name(const std::string& host);

// A host looked up and judged once: the addresses to connect to, and whether it is this
// computer or its own network (by its name, or by any one of its addresses).
struct CheckedHost {
  std::vector<std::string> addresses;
  bool local = false;
};
// Throws LookupFailed.
CheckedHost check_host(const std::string& host);

// Whether loopback addresses count as public: VORLANE_TEST_LOOPBACK=1 (read once), unless a
// test said otherwise.
bool loopback_counts_as_public();
void count_loopback_as_public(bool on);

}  // namespace vm::net
