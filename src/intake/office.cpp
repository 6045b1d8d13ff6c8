// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/office.h"

#include "intake/tools.h"

namespace vm::intake::office {

// The sets hold dotted lower-case extensions, so the match relies on ext_of giving that form.
// OpenDocument and .csv files count too; an extension in none of the sets gives nothing.
std::optional<std::string> kind_of(const std::filesystem::path& path) {
  std::string e = ext_of(path);
  if (WORD.count(e)) return "word";
  if (EXCEL.count(e)) return "excel";
  if (POWERPOINT.count(e)) return "powerpoint";
  return std::nullopt;
}

std::string label(const std::optional<std::string>& kind) {
  if (kind == "word") return "Word";
  if (kind == "excel") return "Excel";
  if (kind == "powerpoint") return "PowerPoint";
  return "Office";
}

// Office's COM automation is a Windows interface; none of its applications is registered here.
bool available(const std::string&) { return false; }

bool any_available() { return available("word") || available("excel") || available("powerpoint"); }

// Always throws; the kind only picks the name in the message. With none given, "a.odt" becomes
// "word" and reads "Microsoft Word isn't installed.", while an unlisted extension reads "Microsoft
// Office isn't installed."
void to_pdf(const std::filesystem::path& src, const std::filesystem::path&, std::optional<std::string> kind) {
  if (!kind) kind = kind_of(src);
  throw OfficeError("Microsoft " + label(kind) + " isn't installed.");
}

void pdf_to_docx(const std::filesystem::path&, const std::filesystem::path&) {
  throw OfficeError("Microsoft Word isn't installed.");
}

}  // namespace vm::intake::office
