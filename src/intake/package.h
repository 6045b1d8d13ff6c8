// Reading the parts of a ZIP package (Office Open XML, OpenDocument) with a bound on what a part
// may inflate to, and parsing them as XML without any DTD processing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

struct zip;

namespace vm::intake {

// A part inflating past this is taken for a damaged (or hostile) package.
inline constexpr size_t kMaxPartBytes = 256u << 20;

class Package {
 public:
  // Throws std::runtime_error when the file is no ZIP archive.
  explicit Package(const std::filesystem::path& file);
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  std::vector<std::string> names() const;
  bool has(const std::string& name) const;
  // The part's bytes; nothing when missing. Throws std::runtime_error past kMaxPartBytes or on a read error.
  std::optional<std::string> read(const std::string& name) const;
  // The part parsed; throws std::runtime_error when it is missing or no well-formed XML.
  pugi::xml_document xml(const std::string& name) const;

 private:
  ::zip* zip_ = nullptr;
};

// The element's name without its prefix.
const char* local_name(const pugi::xml_node& node);
// The namespace the element's prefix stands for, looked up through its ancestors.
std::string namespace_of(const pugi::xml_node& node);
// Whether the element is `local` of namespace `ns`.
bool is(const pugi::xml_node& node, const char* ns, const char* local);

}  // namespace vm::intake
