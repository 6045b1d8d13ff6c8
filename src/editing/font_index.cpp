#include "editing/font_index.h"

#include <memory>
#include <mutex>

#include "frame/helpers.h"
#include "frame/paths.h"
#include "frame/settings.h"

namespace vm::editing {
namespace fs = std::filesystem;

std::vector<fs::path> font_folders() {
  fs::path home = home_dir();
  return {"/usr/share/fonts", home / ".fonts", home / ".local/share/fonts"};
}

const pdf::FontIndex& installed_fonts() {
  static std::mutex lock;
  // Kept per home folder: a test (or a second person's session) with another home gets its own.
  static std::map<std::string, std::unique_ptr<pdf::FontIndex>> built;
  std::lock_guard hold(lock);
  std::string home = home_dir().string();
  auto& slot = built[home];
  if (slot) return *slot;
  auto files = pdf::font_files(font_folders());
  fs::path cache = config_dir() / "fontcache.json";
  if (auto text = read_file(cache))
    if (auto index = pdf::index_from_json(*text, files.size())) {
      slot = std::make_unique<pdf::FontIndex>(std::move(*index));
      return *slot;
    }
  slot = std::make_unique<pdf::FontIndex>(pdf::index_fonts(files));
  try {
    make_config_dir();
    write_private_file(cache, pdf::index_json(*slot, files.size()));
  } catch (const std::exception&) {
    // A cache that cannot be written only costs the next run the scan.
  }
  return *slot;
}

}  // namespace vm::editing
