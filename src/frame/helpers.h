// Small helpers every feature uses. None keeps state.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace vm {

// The path itself when nothing exists there, else the first free "<stem> (n)<ext>", n = 2, 3, ...
// in the same folder. The counter always works on the stem asked for. Reserves nothing.
std::filesystem::path unique(const std::filesystem::path& path);

// ISO 8601 date or date-time as "5 Nov 2026, 09:05" in local time; nullopt for null, "" and "?";
// text that cannot be read as such a time comes back unchanged.
std::optional<std::string> nice_time(const std::optional<std::string>& iso);

// "data:<mime>;base64,<data>" (standard Base64 with padding).
std::string data_url(std::string_view bytes, std::string_view mime);
std::string base64(std::string_view bytes);
// The bytes of standard Base64 text (line breaks ignored); nullopt when it is not Base64.
std::optional<std::string> unbase64(std::string_view text);

using Rgb = std::array<double, 3>;
// "#rrggbb" / "#rgb" (leading number signs optional) as three fractions; the default when the
// text is empty, missing or unreadable. Digits beyond the sixth are ignored.
Rgb hex_rgb(const std::optional<std::string>& text, Rgb fallback = {0, 0, 0});
// MuPDF's packed sRGB integer as "#rrggbb".
std::string rgb_hex(int packed);
// The first three fractions, each times 255 rounded half to even; "#000000" for an empty list.
std::string rgb_hex(const std::vector<double>& fractions);

// The name without the characters file names on Windows cannot hold, trimmed of blanks and
// dots at both ends; "App" when nothing is left.
std::string file_stem(std::string_view name);


// The whole file as bytes, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

// Asks for 2 MB pages for a large buffer not yet touched: filling fresh memory 4 KB page by page
// costs more than reading a large file into it (each page is a fault, dear on a virtual
// machine). Only a hint; does not throw.
void prefer_huge_pages(char* data, size_t size);

// The text with bad UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// Local time as the log writes it: 2026-10-28 23:30:00,123
std::string log_time();

// `digits` random lower-case hexadecimal digits, as job ids take them.
std::string random_hex(size_t digits);

}  // namespace vm
