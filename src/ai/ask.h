// Asking the document: a question, a summary, a to-do list, the dates and money, an
// explanation of a selection, or the letter card. The plan says what goes (text pages, page
// pictures, or scans read here), the preview shows it before anything is sent, and the answer
// streams into a job record the page polls. Each document keeps its conversation.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/bridge.h"

namespace vm::ai {

// What one question sends.
struct Plan {
  std::string doc;               // the document block of the text pages, "" when none
  std::string prompt;
  std::vector<int> pages;        // chosen pages, sorted
  bool partial = false;
  size_t chars = 0;              // characters of `doc`
  int page_count = 0;
  std::string name;
  std::vector<int> pic_pages;    // chosen pages that go as pictures or are read here
  std::vector<std::string> texts;
};

// The label a turn shows for a mode.
std::string turn_label(const std::string& mode, const std::string& question, const std::optional<std::string>& selection);

class AiMixin : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;

  json ai_preview(std::string mode, std::string question, std::optional<std::string> selection, std::optional<int> page);
  json ai_ask(std::string mode, std::string question, std::optional<std::string> selection, std::optional<int> page,
              bool remember_consent, bool think);
  json ai_status(std::string job);
  json ai_cancel(std::string job);
  json ai_history();
  json ai_reset_chat();
  json ai_card_calendar(json card);

  Plan _ai_plan(const std::string& mode, const std::string& question, const std::optional<std::string>& selection,
                std::optional<int> page);

 private:
  struct Job;
  void run(const std::shared_ptr<Job>& job);
  void keep_turn(Job& job, const json& turn);
  // Loads the tab's conversation when it belongs to another document. Under the Bridge's lock.
  void _ai_conversation();

  std::mutex jobs_lock_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
};

}  // namespace vm::ai
