// The words-only copy: a PDF made from a file's words alone (text, CSV, Word, PowerPoint, Excel,
// OpenDocument text), laid out on A4 by MuPDF's HTML story, so such a file opens without Office.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vm::intake {

inline constexpr int MAX_TEXT_PAGES = 400;
inline constexpr size_t MAX_ROWS = 2000;
inline constexpr size_t MAX_COLS = 30;
inline constexpr size_t MAX_TEXT_BYTES = 20'000'000;

// Text bytes as UTF-8: UTF-16 by its mark, else UTF-8 (mark optional), else Windows-1252, else
// ISO-8859-1. `cut` says the bytes end where reading stopped, perhaps inside a character.
std::string decode_text(std::string bytes, bool cut);

// The CSV's rows, separator and quoting sniffed from the first 4096 characters.
std::vector<std::vector<std::string>> csv_rows(const std::string& text, bool tsv);

// The HTML body for the file, by its extension. Throws UserError for a kind without words
// ("<name> can't be read without Office."), std::runtime_error for a damaged package.
std::string words_body(const std::filesystem::path& src);

// Lays the body out on A4 pages (at most MAX_TEXT_PAGES) and writes the PDF in one write.
void story_pdf(const std::string& body, const std::filesystem::path& out);

// The route: the body, the words test ("<name> has no words that can be read without Office."), the layout.
void via_text(const std::filesystem::path& src, const std::filesystem::path& out);

}  // namespace vm::intake
