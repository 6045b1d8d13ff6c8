// The task table behind the home screen and "More tools": 21 tasks in 6 groups, each with its
// words, the files it takes, its options, its runner and how its results are placed; and the
// add-on programs the tasks may need.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vm::intake {

using json = nlohmann::json;
namespace fs = std::filesystem;

// One line of progress from a runner.
using Log = std::function<void(const std::string&)>;
// The work of a task: the accepted files, the option values (with `outdir` when wrapped), the
// job's log. Answers the paths it made (used only when the task is not wrapped).
using Runner = std::function<std::vector<fs::path>(const std::vector<fs::path>&, const json&, const Log&)>;

struct Task {
  std::string id, title, desc, group, icon, tint;
  Runner run;
  std::optional<std::set<std::string>> exts;  // none: any file
  std::string accepts = "files";
  std::string pick = "files";
  json options = json::array();
  std::string verb = "Start";
  int min_files = 1;
  bool reorder = false;
  std::optional<std::string> addon;
  std::function<bool()> addon_unless;
  bool wrap = true;
  std::string suffix;
  std::string suffix_when = "same_ext";
  bool home = false;
  std::function<json(const std::vector<fs::path>&)> defaults;
  std::function<fs::path()> dest;
  std::string picker = "Files";

  json meta() const;
  json options_for(const std::vector<fs::path>& files) const;
  bool needs_addon() const;
};

struct Addon {
  std::string key, name;
  std::function<std::optional<fs::path>()> find;
  std::string size, why, url;
  std::vector<std::string> packages;  // Debian packages that bring it
};

extern const std::vector<std::string> GROUPS;
const std::vector<Task>& TASK_LIST();
const Task* find_task(const std::string& id);
const std::vector<Addon>& ADDONS();
const Addon* find_addon(const std::string& key);

// Label tables: the page shows the label, the runner gets the value.
struct Strength {
  int quality, max_px;
};
Strength strength_of(const std::string& label);
double opacity_of(const std::string& label);
std::string office_format_of(const std::string& label);
// PIC_SIZES: the longest side for the label (0: unchanged; a label not in it, too).
int pic_size_of(const json& label);
// TEXT_LABELS to TEXT_MODES; any other text comes back as it is.
std::string text_mode_of(const std::string& label);
std::string media_format_of(const std::string& label);
// The page's rename options as the rename tool takes them: `mode` through the rename labels,
// `text` and `replace` as given, `start` a whole number (1 when missing or no number).
json _rename_opts(const json& opts);

// Lenient readers of the page's option values.
int _as_int(const json& v, int fallback);
bool _truthy(const json& v);
// The option's text (empty for missing, null or not text).
std::string text_opt(const json& opts, const std::string& key);

// "Install <name> from your software centre, or in a terminal: sudo apt install ... - then press Check again."
std::string install_sentence(const Addon& a);

}  // namespace vm::intake
