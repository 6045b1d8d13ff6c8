// Pulling out data, measured:
//   extract_bench xlsx <work folder>  - one table of 100,000 rows and six columns written as a
//       workbook by write_xlsx ("xlsx_s"), the same rows as CSV for LibreOffice to convert, and
//       the sheets as the page sends them (sheets.json) for extract_save over the server;
//   extract_bench job                 - a bank statement job of 48 parts through a service on
//       127.0.0.2 that answers each request after 250 ms, four at a time ("job_s", "ideal_s").
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "../tests/unit/fixtures.h"
#include "ai/bridge_extract.h"
#include "ai/extract_files.h"
#include "ai/prompts.h"
#include "frame/bridge.h"
#include "frame/log.h"

namespace fs = std::filesystem;
using vm::json;

namespace {

// Runs one of two independent measurements, picked by the first argument after the prompts are
// loaded. One builds a large table in memory, writes it out as CSV and JSON, then times the
// workbook writer on the same data. The other starts a local HTTP server that imitates a streaming
// chat service, points a bridge at it, and times an extraction job from its start call until
// polling reports it done. Because every answer takes a fixed delay and carries no rows, that time
// can be set against a computed ideal.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Nothing here creates the work folder, so it must exist beforehand.
int xlsx(const fs::path& work) {
  json columns = json::array();
  const char* names[] = {"Date", "Description", "Reference", "Money in", "Money out", "Balance"};
  const char* types[] = {"date", "text", "text", "money", "money", "money"};
  for (int j = 0; j < 6; ++j) columns.push_back({{"key", "c" + std::to_string(j)}, {"label", names[j]}, {"type", types[j]}});
  json rows = json::array();
  for (int i = 0; i < 100000; ++i) {
    char date[16], in[16], out[16], bal[24];
    // Days stay within 1 to 28, so every generated date is valid whatever the month.
    std::snprintf(date, sizeof date, "2026-%02d-%02d", 1 + i % 12, 1 + i % 28);
    std::snprintf(in, sizeof in, "%d.%02d", i % 900, i % 100);
    std::snprintf(out, sizeof out, "%d.%02d", (i * 7) % 500, (i * 3) % 100);
    // The balance carries a thousands comma: i = 12345 gives "13,345.45". The last row gives
    // "100,999.99", well within the 24 bytes.
    std::snprintf(bal, sizeof bal, "%d,%03d.%02d", 1 + i / 1000, i % 1000, i % 100);
    // Each row fills just one of the two money columns: odd rows money in, even rows money out.
    // Page numbers advance every 40 rows, so i = 99999 lands on page 2500.
    rows.push_back({{"cells", {date, "Payment to shop number " + std::to_string(i % 977), "REF-" + std::to_string(100000 + i),
                               i % 2 ? in : "", i % 2 ? "" : out, bal}},
                    {"page", 1 + i / 40}});
  }
  json sheet = {{"kind", "bank_statement"}, {"name", "Transactions"}, {"columns", columns}, {"rows", rows},
                {"fields", json::array()}, {"checks", json::array()}, {"missed", json::array()}, {"doubts", json::array()}};
  json sheets = json::array({sheet});
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // timing starts.
  std::ofstream(work / "rows.csv", std::ios::binary) << vm::ai::to_csv(sheet);
  // The same workbook as the page sends it, for the call over the developer server.
  std::ofstream(work / "sheets.json", std::ios::binary) << sheets.dump();
  // Negative means nothing measured yet; both passes write the same path, and the size printed
  // below is that of the last one.
  double best = -1;
  for (int pass = 0; pass < 2; ++pass) {
    auto t = std::chrono::steady_clock::now();
    vm::ai::write_xlsx((work / "rows.xlsx").string(), sheets, nullptr);
    double s = seconds_since(t);
    if (best < 0 || s < best) best = s;
  }
  std::cout << "xlsx_s " << best << "\nxlsx_bytes " << fs::file_size(work / "rows.xlsx") << "\n";
  return 0;
}

int job() {
  // kWorkers enters only the ideal time; it does not set how many requests the job sends at once.
  constexpr int kParts = 48, kWorkers = 4, kAnswerMs = 250;
  httplib::Server fake;
  // Sixteen server threads for an expected four requests at a time, so that sleeping handlers do
  // not make others queue and lengthen the job.
  fake.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Dumped to text here because the reply carries it as a string inside the outer JSON, where it
  // is escaped once more.
  const std::string answer = json{{"fields", json::object()}, {"rows", json::array()}, {"doubts", json::array()}}.dump();
  fake.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerMs));
    // One event holds the whole answer, the next the finish reason, then the end marker; all are
    // sent together after the delay.
    std::string body = "data: " + json{{"choices", {{{"index", 0}, {"delta", {{"content", answer}}}}}}}.dump() + "\n\n" +
                       "data: " + json{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
                       "\n\ndata: [DONE]\n\n";
    res.set_content(body, "text/event-stream");
  });
  const int port = fake.bind_to_any_port("127.0.0.2");
  // listen_after_bind blocks until stop is called, hence its own thread. The port is already known
  // from the bind.
  std::thread server([&] { fake.listen_after_bind(); });
  while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  const fs::path home = fs::temp_directory_path() / ("extract-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  // Set before the bridge exists, so that anything it looks up under HOME falls in the temporary
  // folder.
  setenv("HOME", home.c_str(), 1);
  // Sizing the document by the configured pages per part is meant to give exactly kParts parts;
  // the reply to extract_start is checked for that below.
  const int per = static_cast<int>(vm::ai::prompt_count({"extract", "pages_per_part"}));
  std::vector<fixtures::PageSpec> pages(static_cast<size_t>(kParts * per));
  for (size_t i = 0; i < pages.size(); ++i) pages[i].text = "Statement page " + std::to_string(i + 1);
  fixtures::write_pdf(home / "statement.pdf", pages);

  vm::log::attach(home / "log.txt");
  double took = 0;
  {
    // This scope destroys the bridge before the server is stopped.
    vm::Bridge bridge;
    const std::string base = "http://127.0.0.2:" + std::to_string(port) + "/v1";
    bridge.post("ai_settings_set", json::array({{{"enabled", true}, {"provider", "custom"}, {"base_urls", {{"custom", base}}},
                                                 {"models", {{"custom", "bench"}}}, {"consent", {{"custom", true}}}}}));
    bridge.post("open_file", json::array({(home / "statement.pdf").string()}));
    auto t = std::chrono::steady_clock::now();
    json started = bridge.post("extract_start", json::array({"bank_statement", nullptr}));
    if (!started.contains("job") || started["parts"] != kParts) {
      std::cerr << "extract_bench: " << started << "\n";
      // Exiting instead of returning matters: a return would destroy the server thread while still
      // joinable, which calls std::terminate.
      std::exit(1);
    }
    for (;;) {
      json s = bridge.post("extract_status", json::array({started["job"]}));
      if (s.contains("error")) {
        std::cerr << "extract_bench: " << s["error"] << "\n";
        std::cerr << std::ifstream(home / "log.txt").rdbuf();
        std::exit(1);
      }
      if (s.value("done", false)) {
        // On a mutable json object, a missing key reads as null, so an absent problem counts as
        // none.
        if (!s["problem"].is_null()) {
          std::cerr << "extract_bench: " << s["problem"] << "\n";
          std::exit(1);
        }
        break;
      }
      // The polling step can add about 5 ms to the measured time.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    took = seconds_since(t);
  }
  fake.stop();
  server.join();
  fs::remove_all(home);
  // 48 / 4 gives 12 rounds of 250 ms, so the ideal is 3 seconds.
  std::cout << "job_s " << took << "\nideal_s " << kParts / kWorkers * kAnswerMs / 1000.0 << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Must come before job(), which reads its part size from the prompts.
  vm::ai::load_prompts(fs::path(VELMORANT_SOURCE_DIR) / "data" / "prompts.json");
  if (mode == "xlsx" && argc > 2) return xlsx(argv[2]);
  if (mode == "job") return job();
  std::cerr << "usage: extract_bench xlsx <work folder> | job\n";
  return 2;
}
