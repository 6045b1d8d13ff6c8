// Web links: the rules for a pasted address and the download of a PDF it leads to. A link that
// leads onto this computer or its own network, directly or through a redirect, is refused with
// PrivateAddress unless the person agreed. Every connection goes only to the addresses that were
// checked (pinned), redirects are followed here one by one, and a download is written to a
// partial file that becomes the target only when complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vm::intake::weblink {

using json = nlohmann::json;
namespace fs = std::filesystem;

inline constexpr uint64_t MAX_BYTES = 104'857'600;  // the largest PDF downloaded
inline constexpr double TIMEOUT = 30;               // seconds: connecting, and each read
inline constexpr size_t PEEK = 262'144;             // read beyond the first bytes for a title
inline constexpr size_t FIRST_BYTES = 1024;         // looked at to tell a PDF from a webpage
inline constexpr int MAX_REDIRECTS = 10;
inline constexpr double WHOLE_TIMEOUT = 900;        // seconds: one download from start to end
// A name's stem holds at most this many bytes: a Linux name holds 255, and " (12)", the
// extension and a partial file's ending go on top.
inline constexpr size_t NAME_BYTES = 200;

// How long one download may take in all (WHOLE_TIMEOUT; tests shorten it).
void set_whole_timeout(double seconds);

// At most `letters` letters of the UTF-8 name and at most NAME_BYTES bytes, cut between letters.
std::string cut_name(const std::string& name, size_t letters);

// The link leads onto this computer's own network. Answered to the page as a question.
class PrivateAddress : public std::runtime_error {
 public:
  explicit PrivateAddress(std::string host) : std::runtime_error("private address " + host), host_(std::move(host)) {}
  const std::string& host() const { return host_; }

 private:
  std::string host_;
};

// The pasted text as a web address; UserError with the sentence for the person otherwise.
std::string normalise(const std::string& text);

// The host part of an address as the connection uses it (curl's reading: after any user
// name, percent-decoded, without brackets), or "" when it has none.
std::string host_of(const std::string& url);

// Whether the host is this computer or its own network. A host that cannot be looked up is not.
bool is_private(const std::string& host);

// The addresses the host may be reached at. Throws PrivateAddress (unless allowed) before any
// connection, and UserError "That website can't be found..." when it has none.
std::vector<std::string> checked_addresses(const std::string& host, bool allow_private);

// kind "pdf" with path, url, bytes; or kind "webpage" with url, title. Throws UserError or
// PrivateAddress; nothing is left on the disk by a failure.
json fetch(const std::string& text, const std::optional<fs::path>& dest_dir = std::nullopt,
           bool allow_private = false, uint64_t max_bytes = MAX_BYTES);

// The first title element's text, decoded and squashed, at most 120 characters; "" when none.
std::string page_title(std::string_view html);

// The desktop's downloads folder, else ~/Downloads, ~/Documents, the home folder.
fs::path downloads_dir();

// Files made for a download folder are written under a partial name of this run's own,
// "<target>.<process id>.part", and take their name only when whole.
fs::path partial_for(const fs::path& target);
// The first free name for `wanted` ("<stem> (2)<ext>"...), where a name that a partial file is
// being written for counts as taken.
fs::path free_name_for(const fs::path& wanted);
// Removes the partial files of ours in `folder` that a killed run left.
void clear_killed_partials(const fs::path& folder);

// The name a downloaded PDF is saved under, from the Content-Disposition header (may be "")
// and the address finally reached.
std::string pdf_name(const std::string& disposition, const std::string& final_url);

// The name with every run of characters a file name cannot hold (\ / : * ? " < > | and
// controls) made one space, trimmed of spaces and dots.
std::string clean_name(const std::string& name);

// The sentence for an HTTP failure status.
std::string http_sentence(long status);

// The sentences that more than one caller shows.
inline constexpr const char* kCantBeFound =
    "That website can't be found - check the address, and that this computer is online.";
inline constexpr const char* kCouldntOpen =
    "That link couldn't be opened - check the address, and that this computer is online.";

}  // namespace vm::intake::weblink
