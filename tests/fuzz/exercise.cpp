#include "exercise.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "frame/bridge.h"

namespace fuzzing {
namespace {

namespace fs = std::filesystem;
using vm::json;

fs::path g_home;
std::unique_ptr<vm::Bridge> g_bridge;

json call(const std::string& name, json args) { return g_bridge->post(name, args); }

}  // namespace

void start() {
  char tmpl[] = "/tmp/velmorant-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_home = tmpl;
  setenv("HOME", tmpl, 1);
  g_bridge = std::make_unique<vm::Bridge>();
}

bool exercise(const uint8_t* data, size_t size) {
  fs::path in = g_home / "input.pdf";
  {
    std::ofstream out(in, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  json opened = call("open_file", json::array({in.string()}));
  if (opened.contains("error") || opened.contains("needs_password")) return false;
  int pages = opened.contains("pages") ? static_cast<int>(opened["pages"].size()) : 0;
  for (int i = 0; i < pages && i < 2; ++i) {
    call("render_page", json::array({i, 0.5}));
    call("page_layout", json::array({i}));
  }
  call("search", json::array({"the"}));
  call("outline", json::array());
  call("annotate", json::array({0, "rect", {{"rect", {10, 10, 60, 40}}}, json::object()}));
  call("annotate", json::array({0, "redact", {{"rect", {0, 0, 300, 300}}}, json::object()}));
  call("save_as", json::array({(g_home / "output.pdf").string()}));
  call("close_document", json::array());
  std::error_code ec;
  fs::remove(g_home / "output.pdf", ec);
  // Forget what was remembered about the file, so every input starts alike.
  for (const auto& e : fs::directory_iterator(g_home, ec))
    if (e.path().filename() != "input.pdf") fs::remove_all(e.path(), ec);
  return true;
}

}  // namespace fuzzing
