// "Pull out data" on the page: the tables as they are (found here, nothing sent), the jobs that
// send a document's parts to the AI and join the answers (extract_job.cpp), the checks run again
// on values the person edited, the files, and the tab's cache of found tables.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_settings.h"
#include "ai/part_sender.h"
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
  json extract_save(std::string fmt, const json& sheets, std::optional<std::string> path);
  json extract_start(std::string tid, json own);
  json extract_status(std::string job_id);
  json extract_cancel(std::string job_id);

  // The settings, target and relay configuration for a job over a document that has picture
  // pages or not. Throws the target's UserErrors.
  // `force` fetches the relay's configuration again; `send` refuses a service the person has not
  // agreed to.
  ExtractTarget _extract_target(bool has_pics, bool force = false, bool send = false);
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

  // The jobs' time (tests give their own).
  Clock clock = Clock::real();

 private:
  struct Job;
  void run(const std::shared_ptr<Job>& job);
  json ask(Job& j, const std::vector<int>& pages, const json& known);
  void read_here(Job& j, const std::vector<int>& pages);
  json second_look(Job& j, std::vector<std::pair<std::vector<int>, json>>& parts, const std::vector<int>& text_read);
  void finish(Job& j, std::vector<json> parts, const std::vector<int>& text_read);
  std::mutex xjobs_lock_;
  std::map<std::string, std::shared_ptr<Job>> xjobs_;
  // The cached tables when the cache belongs to the document as it is now.
  std::optional<json> cached();
};

}  // namespace vm::ai
