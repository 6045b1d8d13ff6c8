/*
 * Asks before closing over unsaved changes, and takes in files the system asks the program to
 * open. confirm_close gets its question from unsaved_message and, once closing is agreed, stores
 * the changes of the open tabs before it turns to a waiting update. open_from_os hands absolute
 * paths to the page, or adds them to the start files when there is no window.
 */
#include "frame/close_question.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "frame/brand.h"
#include "frame/bridge.h"
#include "frame/log.h"
#include "frame/updates.h"

namespace vm {

namespace {

constexpr size_t kNamesShown = 6;

std::string join(const std::vector<std::string>& items, const std::string& between) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += between;
    out += items[i];
  }
  return out;
}

}  // namespace

// `what` opens the closing question: "Close X" gives "Close X anyway?". Nullopt means there is
// nothing to ask.
std::optional<std::string> unsaved_message(Bridge& bridge, const std::string& what) {
  const auto tabs = bridge._unsaved_tabs();
  if (tabs.empty()) return std::nullopt;

  std::vector<std::string> names;
  size_t kept = 0;
  for (const auto& tab : tabs) {
    names.push_back(tab->display_name());
    // While kept changes are on offer, new edits are not kept.
    if (tab->kept_key && !tab->password && !tab->kept_offered) ++kept;
  }

  std::string text;
  if (names.size() == 1) {
    text = "You have changes to " + names.front() + " that aren't saved. " + what + " anyway?";
  } else {
    // With nine names, six are copied and "3 more" is added; the last entry is split off to follow
    // "and": "A, B, C, D, E, F and 3 more".
    std::vector<std::string> shown(names.begin(),
                                   names.begin() + std::min(names.size(), kNamesShown));
    if (names.size() > kNamesShown) shown.push_back(std::to_string(names.size() - kNamesShown) + " more");
    const std::string last = shown.back();
    shown.pop_back();
    text = "You have changes that aren't saved in " + std::to_string(names.size()) +
           " documents: " + join(shown, ", ") + " and " + last + ". " + what + " anyway?";
  }

  // names is not empty here, so a count of 0 can't pass for all kept.
  if (kept == names.size()) {
    text += "\n\nThey're kept: open " + std::string(names.size() == 1 ? "this document" : "them") +
            " again to put them back.";
  } else if (kept > 0) {
    text += "\n\nChanges to documents without a password are kept: open them again to put them back.";
  }
  return text;
}

bool confirm_close(Bridge& bridge) {
  const auto question = unsaved_message(bridge, "Close " + brand().name);
  // With no unsaved changes, or no window to ask in, closing goes ahead.
  const bool may_close =
      !question || !bridge._window || bridge._window->confirm("Unsaved changes", *question);
  if (may_close) {
    bridge._keep_all();
    // A ready update is put in place once the program has quit.
    if (auto* updates = bridge.feature<UpdateOps>()) updates->update_on_exit(false);
  }
  return may_close;
}

void open_from_os(Bridge& bridge, std::vector<std::string> files) {
  std::vector<std::string> paths;
  std::vector<std::string> names;
  for (const auto& f : files) {
    if (f.empty()) continue;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(f, ec);
    // If the path can't be made absolute, it is used as given.
    const auto path = ec ? std::filesystem::path(f) : absolute;
    paths.push_back(path.string());
    names.push_back(path.filename().string());
  }
  log::info("asked to open " + join(names, ", "));
  if (!bridge._window) {
    bridge.add_start_files(paths);
    return;
  }
  // A window that can't be restored must not stop the files from opening.
  try {
    bridge._window->restore();
  } catch (const std::exception&) {
  }
  // The JSON array serves as the JavaScript argument. Without the replace handler, dump throws on
  // a path that isn't valid UTF-8.
  const auto list = nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  bridge._window->evaluate("if (window.onFilesOpened) window.onFilesOpened(" + list + ")");
}

}  // namespace vm
