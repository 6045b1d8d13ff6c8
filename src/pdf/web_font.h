// A font file a web page can load, for showing the dialog's words in the document's own font.
// TrueType, OpenType and web fonts pass unchanged; a bare CFF program (as design programs embed
// fonts, and which browsers refuse) is wrapped into a minimal OpenType file named
// "Velmorant Preview". Never throws.
#pragma once

#include <optional>
#include <string>

namespace vm::pdf {

std::optional<std::string> web_font(const std::string& bytes);

}  // namespace vm::pdf
