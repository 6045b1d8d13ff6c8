// Text clean-up for the "Clean up text" box: tracking keys taken out of links, capitals fixed,
// spaces tidied, lines joined, sorted or de-duplicated, words counted. No state.
#pragma once

#include <string>
#include <vector>

namespace vm::intake {

// The 17 query keys link cleaning removes (compared in lower case).
extern const std::vector<std::string> TRACKING_PARAMS;

// The text cleaned by the mode ("Clean URL (strip tracking)", "UPPER CASE", ...); a mode it
// doesn't know leaves the text as it is. Invalid UTF-8 reads as U+FFFD.
std::string transform_text(const std::string& text, const std::string& mode);

// The line without tracking keys and fragment; a line without a scheme comes back as it came.
std::string clean_url(const std::string& line);

// The lines of the text split at Unicode line boundaries (a final one adds no empty line).
std::vector<std::u32string> text_lines(const std::u32string& text);

}  // namespace vm::intake
