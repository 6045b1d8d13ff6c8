// "Pull out data" on the page: the tables as they are (found here, nothing sent), the checks
// run again on values the person edited, and the tab's cache of found tables.
#pragma once

#include <optional>
#include <vector>

#include "ai/ai_settings.h"
#include "frame/bridge.h"

namespace vm::ai {

// The service and model an extraction job uses.
struct ExtractTarget {
  json cfg;
  Target target;  // target.model is the model for extraction
  json relay;     // the relay's configuration, or null
};

class ExtractMixin : public Feature {
 public:
  explicit ExtractMixin(Bridge& bridge);
  void add_operations(Operations& ops) override;
  static ExtractMixin& of(Bridge& bridge);

  json extract_tables();
  json extract_check(json t, json fields, json rows, json tables);
  json extract_options();
  json extract_save(std::string fmt, json sheets, std::optional<std::string> path);

  // The settings, target and relay configuration for a job over a document that has picture
  // pages or not. Throws the target's UserErrors.
  ExtractTarget _extract_target(bool has_pics);
  // {page, text} of every page whose text is not old-font junk. Takes the Bridge's lock.
  json _extract_page_text();

  // The found tables touching the given 0-based pages whose text looks like a table, reusing the
  // tab's cache for the pages it looked at. Takes the Bridge's lock.
  json _finder_tables(const std::vector<int>& pages);
  // Runs the finder on the pages and keeps its tables as the tab's cache. The caller holds the
  // Bridge's lock.
  json _cache_tables(const std::vector<int>& pages);
  // The pages whose plain text looks like a table. The caller holds the Bridge's lock.
  std::vector<int> _tabular_pages();

 private:
  // The cached tables when the cache belongs to the document as it is now.
  std::optional<json> cached();
};

}  // namespace vm::ai
