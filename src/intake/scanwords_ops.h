// SPDX-License-Identifier: AGPL-3.0-or-later
// The page's calls for the words in a scan: which pages are scans, and one background job per
// tab that reads them (the pictures taken under the lock over documents, read without it, on
// the program-wide Tesseract pool) and writes all their words as one undo step.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/bridge.h"

namespace vm::intake {

class ScanWordsMixin : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;

  // {pages: the scanned pages, engine: "tesseract" or null (also when no page is a scan)}.
  json scan_pages();
  // `pages`: indexes, or null for every scanned page. {running: true, total}; only
  // {running: true} while this tab's job runs.
  json scan_words_start(const json& pages);
  // {running, done, total} and, once, the finished job's `result`.
  json scan_words_status();
  // The job stops before its next page and writes the pages read so far.
  json scan_words_stop();

 private:
  struct Job;
  struct Scanned {
    const PdfModel* model = nullptr;
    unsigned changes = 0;
    std::vector<int> pages;
  };
  // The scanned pages of the current tab's document as it stands now, with the edit mark they
  // were found at; the lock over documents is taken page by page.
  Scanned scanned_pages();
  void _scan_words_run(const std::shared_ptr<Job>& job);
  json read_and_write(const std::shared_ptr<Job>& job);
  std::shared_ptr<std::atomic<bool>> stop_flag(const std::string& tab, bool fresh);

  std::mutex lock_;
  std::map<std::string, Scanned> scanned_;  // by tab id
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> stops_;  // by tab id
};

}  // namespace vm::intake
