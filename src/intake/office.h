// Microsoft Office as a converter. Office's automation exists only on Windows, so on this system
// no kind is available and every conversion answers that the application isn't installed; the
// chain and the tools then take LibreOffice or the words-only copy.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/errors.h"

namespace vm::intake::office {

inline const std::set<std::string> WORD = {".doc", ".docm", ".docx", ".dot", ".dotx", ".odt", ".rtf", ".wpd", ".wps"};
inline const std::set<std::string> EXCEL = {".csv", ".ods", ".xls", ".xlsb", ".xlsm", ".xlsx"};
inline const std::set<std::string> POWERPOINT = {".odp", ".pps", ".ppsx", ".ppt", ".pptm", ".pptx"};

// A failed Office conversion; the message is the sentence for the person.
class OfficeError : public UserError {
 public:
  using UserError::UserError;
};

// "word", "excel", "powerpoint" or nothing, by the lower-cased extension.
std::optional<std::string> kind_of(const std::filesystem::path& path);
// "Word", "Excel", "PowerPoint"; "Office" for no kind.
std::string label(const std::optional<std::string>& kind);
bool available(const std::string& kind);
bool any_available();

// Throws OfficeError.
void to_pdf(const std::filesystem::path& src, const std::filesystem::path& out, std::optional<std::string> kind);
void pdf_to_docx(const std::filesystem::path& src, const std::filesystem::path& out);

}  // namespace vm::intake::office
