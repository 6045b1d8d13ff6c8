// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/package.h"

#include <cstring>
#include <stdexcept>

#include <zip.h>

namespace vm::intake {

// Opens the archive read-only and keeps one handle for the object's life: names, has and read
// query it, and xml parses what read returns. A failed open leaves nothing to release, as the
// destructor doesn't run when a constructor throws.
Package::Package(const std::filesystem::path& file) {
  int error = 0;
  zip_ = zip_open(file.c_str(), ZIP_RDONLY, &error);
  if (!zip_) throw std::runtime_error("not a ZIP package (libzip error " + std::to_string(error) + ")");
}

Package::~Package() {
  // Closes the handle without writing anything back to the archive.
  if (zip_) zip_discard(zip_);
}

std::vector<std::string> Package::names() const {
  std::vector<std::string> out;
  zip_int64_t n = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i)
    if (const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), 0)) out.emplace_back(name);
  return out;
}

bool Package::has(const std::string& name) const { return zip_name_locate(zip_, name.c_str(), 0) >= 0; }

std::optional<std::string> Package::read(const std::string& name) const {
  // With flags 0 the match is exact, case and folder path included.
  zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (!f) throw std::runtime_error(name + " can't be read: " + zip_strerror(zip_));
  // The sizes a package states are not trusted: the bytes are counted as they come.
  std::string out;
  char buf[65536];
  for (;;) {
    zip_int64_t got = zip_fread(f, buf, sizeof buf);
    if (got < 0) {
      zip_fclose(f);
      throw std::runtime_error(name + " can't be read");
    }
    if (got == 0) break;
    // Checked before appending, so the string never grows past the bound; a part of exactly 256 MB
    // still passes.
    if (out.size() + static_cast<size_t>(got) > kMaxPartBytes) {
      zip_fclose(f);
      throw std::runtime_error(name + " inflates past " + std::to_string(kMaxPartBytes >> 20) + " MB");
    }
    out.append(buf, static_cast<size_t>(got));
  }
  zip_fclose(f);
  return out;
}

pugi::xml_document Package::xml(const std::string& name) const {
  auto bytes = read(name);
  // A missing part is an ordinary answer from read but an error here.
  if (!bytes) throw std::runtime_error(name + " is missing");
  pugi::xml_document doc;
  // Default parsing: entities beyond the five predefined ones are never expanded, no DTD is read.
  pugi::xml_parse_result r = doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default, pugi::encoding_auto);
  if (!r) throw std::runtime_error(name + " is not well-formed XML: " + r.description());
  return doc;
}

const char* local_name(const pugi::xml_node& node) {
  const char* n = node.name();
  // "w:p" gives "p". The result points into the node's own name, so it must not outlive the
  // document.
  const char* colon = std::strrchr(n, ':');
  return colon ? colon + 1 : n;
}

std::string namespace_of(const pugi::xml_node& node) {
  std::string n = node.name();
  size_t colon = n.find(':');
  // "w:p" looks for "xmlns:w", a plain "p" for "xmlns"; the walk starts at the node itself, so the
  // nearest declaration wins.
  std::string attr = colon == std::string::npos ? "xmlns" : "xmlns:" + n.substr(0, colon);
  for (pugi::xml_node p = node; p; p = p.parent())
    if (pugi::xml_attribute a = p.attribute(attr.c_str())) return a.value();
  return "";
}

bool is(const pugi::xml_node& node, const char* ns, const char* local) {
  // Compares the namespace rather than the prefix, since a document may bind any prefix to it. The
  // ancestor walk comes last, run only once the local name matches.
  return node.type() == pugi::node_element && std::strcmp(local_name(node), local) == 0 && namespace_of(node) == ns;
}

}  // namespace vm::intake
