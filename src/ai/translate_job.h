// The Translate panel's page calls: what Translate can offer, the Into box's lookup, the
// translations already made, the job that sends one request per page through the part sender
// (several at once, each streaming into the job's record), cancelling, and saving the
// translation as text. Translations
// are cached while the program runs, by document, language, page and page text, and kept in the
// document's memory (none for a password-protected document).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "ai/ai_settings.h"
#include "ai/clients.h"
#include "ai/part_sender.h"
#include "frame/bridge.h"

namespace vm::ai {

// The title a translation of a document takes, and the translated PDF's file name
// ("<title> - <language>.pdf"); both savers start from that name.
std::string translation_title(const std::string& name);
std::string translation_file_name(const std::string& name, const std::string& language);

class TranslateMixin : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;
  static TranslateMixin& of(Bridge& bridge);

  json translate_options();
  json translate_language(std::string text);
  json translate_cached(std::string language);
  json translate_start(json pages, std::string language, bool again);
  json translate_status(std::string job);
  json translate_cancel(std::string job);
  json translate_save(std::string text, std::string language, std::optional<std::string> path);

  // Where a saver writes: the caller's path, else the one chosen in the save dialog (starting
  // at "<title> - <language><suffix>" beside the document, made unique), always with the
  // saver's suffix; a path that had to change suffix never replaces a file. A record instead
  // ({error} without a window, {cancelled}) when there is no path.
  std::variant<std::filesystem::path, json> _translate_save_path(const std::string& language,
                                                                 const std::string& suffix,
                                                                 const std::string& file_type,
                                                                 const std::optional<std::string>& path);

  // The jobs' time (tests move it on at once, so a busy minute costs them nothing).
  Clock clock = Clock::real();
  // Pages sent at once when not 0 (tests set it: their service runs on this computer).
  int at_once_override = 0;

  // The service a translation uses.
  struct Service {
    json cfg;
    Target target;  // target.model is the model for translation
    json relay;     // the relay's configuration, or null
    bool see = false;  // picture pages go as pictures
  };
  Service _translate_service(bool pictures, bool force = false);

 private:
  struct Job;
  struct Entry;
  void run(const std::shared_ptr<Job>& job);
  void send_pages(Job& job);
  std::optional<std::string> translate_page(Job& job, int i);
  json send(Job& job, const std::string& system, const std::string& document, const std::string& message,
            const Pictures& pictures, int cap, double timeout, const TextCallback& on_text);
  std::string make_notes(Job& job);
  void keep(Job& job, int i, const std::string& text);
  // Puts the document's kept translations of the language that match its pages into this run's.
  void recall(const std::string& doc, const std::optional<std::string>& memory_key, const std::string& language,
              const std::vector<std::string>& texts);
  std::optional<std::string> cached(const std::string& doc, const std::string& language, int i,
                                    const std::string& text);

  using CacheKey = std::tuple<std::string, std::string, int, size_t>;
  std::mutex tables_lock_;  // over the three tables
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::map<CacheKey, std::string> cache_;
  std::map<std::pair<std::string, std::string>, std::string> notes_;
};

}  // namespace vm::ai
