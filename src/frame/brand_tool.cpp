// velmorant-brand: the build's brand tool.
//
//   velmorant-brand --write <out.json> <source brand.json>
//       writes the brand record for this build (the source file overlaid by BRAND_*) as JSON;
//   velmorant-brand [key] [file]
//       prints one line: for "stem" the file stem of the build-time name, for another key that
//       key's value (an empty line for an unknown key), with no key the name. The file defaults
//       to data/brand.json of the current folder.
//
// A version that is not 1 to 4 whole numbers joined by dots stops either form with exit code 1.
#include <exception>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "frame/brand.h"
#include "frame/helpers.h"

namespace {

int write(const std::string& out_path, const std::string& source) {
  const vm::Brand b = vm::brand_for_build(source);
  nlohmann::ordered_json out;
  out["name"] = b.name;
  out["ai_name"] = b.ai_name;
  out["version"] = b.version;
  out["tagline"] = b.tagline;
  out["publisher"] = b.publisher;
  out["update_url"] = b.update_url;
  out["update_keys"] = b.update_keys;
  const std::string text = out.dump(2) + "\n";
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::cerr << "couldn't write " << out_path << "\n";
    return 1;
  }
  return 0;
}

int print(const std::string& key, const std::string& source) {
  const vm::Brand b = vm::brand_for_build(source);
  if (key.empty())
    std::cout << b.name << "\n";
  else if (key == "stem")
    std::cout << vm::file_stem(b.name) << "\n";
  else
    std::cout << vm::brand_value(b, key).value_or("") << "\n";
  return std::cout.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 2 && std::string(argv[1]) == "--write") {
      if (argc != 4) {
        std::cerr << "usage: velmorant-brand --write <out.json> <source brand.json>\n";
        return 2;
      }
      return write(argv[2], argv[3]);
    }
    if (argc > 3) {
      std::cerr << "usage: velmorant-brand [key] [brand.json]\n";
      return 2;
    }
    return print(argc >= 2 ? argv[1] : "", argc >= 3 ? argv[2] : "data/brand.json");
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "velmorant-brand: " << e.what() << "\n";
    return 1;
  }
}
