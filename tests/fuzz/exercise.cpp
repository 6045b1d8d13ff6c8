#include "exercise.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "frame/bridge.h"
#include "pdf/mupdf.h"
#include "pdf/pdf_model.h"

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

bool exercise(const uint8_t* data, size_t size, std::string* save_problem) {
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
  // Every kind of mark, as each reaches MuPDF's annotation making in its own way, on the
  // first pages: their dictionaries are where a broken file puts its surprises.
  static const json marks = json::array({
      json::array({"rect", {{"rect", {10, 10, 60, 40}}}}),
      json::array({"ellipse", {{"rect", {10, 10, 60, 40}}}}),
      json::array({"highlight", {{"rect", {10, 10, 120, 40}}}}),
      json::array({"underline", {{"rect", {10, 10, 120, 40}}}}),
      json::array({"line", {{"p1", {10, 10}}, {"p2", {60, 40}}}}),
      json::array({"ink", {{"strokes", {{{10, 10}, {30, 30}, {60, 20}}}}}}),
      json::array({"note", {{"pt", {20, 20}}, {"text", "A note"}}}),
      json::array({"textbox", {{"pt", {20, 20}}, {"text", "Some words"}}}),
      json::array({"link", {{"rect", {10, 10, 60, 20}}, {"uri", "https://example.org/"}}}),
  });
  for (int i = 0; i < std::max(pages, 1) && i < 2; ++i) {
    for (const json& mark : marks) call("annotate", json::array({i, mark[0], mark[1], json::object()}));
    call("annotate", json::array({i, "redact", {{"rect", {0, 0, 300, 300}}}, json::object()}));
  }
  json saved = call("save_as", json::array({(g_home / "output.pdf").string()}));
  if (save_problem) {
    *save_problem = "";
    if (saved.contains("error")) {
      *save_problem = saved["error"].dump();
    } else {
      try {
        vm::pdf::PdfModel reopened((g_home / "output.pdf").string());
        if (reopened.page_count() < 1) *save_problem = "the saved copy has no pages";
      } catch (const std::exception& e) {
        *save_problem = std::string("the saved copy doesn't reopen: ") + e.what();
      }
    }
  }
  call("close_document", json::array());
  std::error_code ec;
  fs::remove(g_home / "output.pdf", ec);
  // Forget what was remembered about the file, so every input starts alike.
  for (const auto& e : fs::directory_iterator(g_home, ec))
    if (e.path().filename() != "input.pdf") fs::remove_all(e.path(), ec);
  return true;
}

bool mupdf_writes(const uint8_t* data, size_t size) {
  using namespace vm::pdf;
  try {
    Buffer in(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_copied_data(c, data, size); }));
    Stream stream(guarded<fz_stream*>([&](fz_context* c) { return fz_open_buffer(c, in.get()); }));
    Document doc(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document_with_stream(c, stream.get()); }));
    Buffer out(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer(c, 1024); }));
    Output sink(guarded<fz_output*>([&](fz_context* c) { return fz_new_output_with_buffer(c, out.get()); }));
    guard([&](fz_context* c) {
      pdf_write_options o = pdf_default_write_options;
      o.do_garbage = 2;
      pdf_write_document(c, doc.get(), sink.get(), &o);
      fz_close_output(c, sink.get());
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace fuzzing
