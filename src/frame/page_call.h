// The contract of a page call: nothing but a record leaves an operation. A failure becomes an
// ErrorResult with one plain sentence; the details go to the log; on macOS the message fields
// say "Mac" where the Windows wording says "PC".
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vm {

using json = nlohmann::json;

enum class Platform { Windows, Mac, Linux };
// The system the wording is for: the one we run on, unless tests set another.
Platform platform();
void set_platform(Platform p);

// {"error": sentence}
json error_result(const std::string& sentence);

// One sentence for a failure (UserError and ValueError messages unchanged, fixed sentences for
// a missing file, a refused write, an unreadable document, and anything else).
std::string friendly(const std::exception& failure);
inline constexpr const char* kSomethingWentWrong =
    "Something went wrong. Details were saved to the log file.";

// "this/the/your PC" -> "... Mac" on macOS; unchanged elsewhere.
std::string here(const std::string& text);
// Rewords, in place, the string values of the message keys at any depth (macOS only).
void reword(json& record);

// The arguments of a page call from its body: a JSON list, and no body at all is an empty one.
// Nothing for anything else, malformed JSON (a lone surrogate escape too) and lists or objects
// nested deeper than kMaxCallDepth, refused while parsing so that nothing recurses that deep.
inline constexpr int kMaxCallDepth = 256;
std::optional<json> call_arguments(std::string_view body);
// What the page gets back for such a body.
inline constexpr const char* kNotUnderstood = "The request was not understood.";

// An answer as the page reads it: the same text as json's compact dump (invalid UTF-8 replaced),
// made quickly for long plain texts such as a page picture's data URL.
std::string answer_text(const json& answer);

// Runs the operation; a failure becomes an ErrorResult and a log line. Never throws.
json safe(const std::string& name, const std::function<json()>& run);

}  // namespace vm
