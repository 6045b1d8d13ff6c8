// "Pull out data" on the page: the tables as they are (found here, nothing sent), the checks
// run again on values the person edited, and the tab's cache of found tables.
#pragma once

#include <optional>
#include <vector>

#include "frame/bridge.h"

namespace vm::ai {

class ExtractMixin : public Feature {
 public:
  explicit ExtractMixin(Bridge& bridge);
  void add_operations(Operations& ops) override;
  static ExtractMixin& of(Bridge& bridge);

  json extract_tables();
  json extract_check(json t, json fields, json rows, json tables);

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
