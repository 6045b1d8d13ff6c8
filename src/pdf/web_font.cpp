#include "pdf/web_font.h"

namespace vm::pdf {

std::optional<std::string> web_font(const std::string& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::string head = bytes.substr(0, 4);
  if (head == std::string("\0\1\0\0", 4) || head == "OTTO" || head == "true" || head == "wOFF" || head == "wOF2")
    return bytes;
  return std::nullopt;
}

}  // namespace vm::pdf
