// SPDX-License-Identifier: AGPL-3.0-or-later
// The save benchmark: each PDF is opened, its first page turned once and saved as the program
// saves (PdfModel::save), against `qpdf in.pdf out.pdf --object-streams=generate` on the same
// file in the same run: wall time, and processor time (ours from the process, qpdf's from its
// children), which a shared machine disturbs far less. The first file is also written with
// MuPDF's own clean-up level 3, once, for the size to match.
// A measurement: it never fails on the figures. An argument "pages:N" stands for a file the
// benchmark writes itself: N equal pages (one content stream, one font), as long documents
// made by joining one page many times are.
//
//   save_bench small.pdf [more.pdf | pages:N ...]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pdf/pdf_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double own_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double size_of(const fs::path& p) { return static_cast<double>(fs::file_size(p)); }

// N pages, each its own page object with the same resources and contents.
fs::path write_equal_pages(const fs::path& folder, int n) {
  fs::path file = folder / (std::to_string(n) + "-pages.pdf");
  const std::string content = "BT /F1 24 Tf 72 700 Td (The same page) Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int i = 0; i < n; ++i) {
    kids += std::to_string(5 + i) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
                      "/Contents 3 0 R >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "save_bench: couldn't write %s\n", file.c_str());
    std::exit(1);
  }
  return file;
}

// The better of two runs, with the file's size.
struct Run {
  double seconds = 1e9;
  double cpu = 1e9;
  double bytes = 0;
};

Run ours(const std::string& in, const fs::path& out) {
  Run r;
  for (int pass = 0; pass < 2; ++pass) {
    vm::pdf::PdfModel m(in);
    m.rotate(0, 90);
    auto t = Clock::now();
    double c = own_cpu();
    m.save(out.string());
    r.cpu = std::min(r.cpu, own_cpu() - c);
    r.seconds = std::min(r.seconds, since(t));
  }
  r.bytes = size_of(out);
  return r;
}

Run qpdf(const std::string& in, const fs::path& out) {
  Run r;
  std::string command =
      "qpdf " + quoted(in) + " " + quoted(out.string()) + " --object-streams=generate >/dev/null 2>&1";
  for (int pass = 0; pass < 2; ++pass) {
    auto t = Clock::now();
    double c = children_cpu();
    int status = std::system(command.c_str());
    double s = since(t);
    r.cpu = std::min(r.cpu, children_cpu() - c);
    // 3: qpdf wrote the file with warnings
    if (status != 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 3)) return {};
    r.seconds = std::min(r.seconds, s);
  }
  r.bytes = size_of(out);
  return r;
}

Run mupdf_level3(const std::string& in, const fs::path& out) {
  using namespace vm::pdf;
  vm::pdf::PdfModel m(in);
  m.rotate(0, 90);
  pdf_write_options o = pdf_default_write_options;
  o.do_garbage = 3;
  o.do_compress = 1;
  o.do_compress_images = 1;
  o.do_compress_fonts = 1;
  auto t = Clock::now();
  guard([&](fz_context* c) { pdf_save_document(c, m.doc(), out.c_str(), &o); });
  return {since(t), size_of(out)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: save_bench small.pdf [more.pdf ...]\n");
    return 2;
  }
  char tmpl[] = "/tmp/save-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path work = tmpl;

  std::printf("  %-14s %6s %8s %8s %7s %8s %8s %7s %8s %8s %7s\n", "file", "pages", "save s", "qpdf s", "time", "save cpu",
              "qpdf cpu", "cpu", "save MB", "qpdf MB", "size");
  double worst = 0, worst_cpu = 0, worst_size = 0;
  for (int k = 1; k < argc; ++k) {
    std::string in = argv[k];
    if (in.rfind("pages:", 0) == 0) in = write_equal_pages(work, std::atoi(in.c_str() + 6)).string();
    int pages = vm::pdf::PdfModel(in).page_count();
    Run a = ours(in, work / "ours.pdf");
    Run q = qpdf(in, work / "qpdf.pdf");
    double ratio = q.bytes > 0 ? a.seconds / q.seconds : 0;
    double cpu = q.bytes > 0 ? a.cpu / q.cpu : 0;
    double size = q.bytes > 0 ? a.bytes / q.bytes : 0;
    worst = std::max(worst, ratio);
    worst_cpu = std::max(worst_cpu, cpu);
    worst_size = std::max(worst_size, size);
    std::printf("  %-14s %6d %8.3f %8.3f %6.2fx %8.3f %8.3f %6.2fx %8.2f %8.2f %6.2fx\n", fs::path(in).filename().c_str(),
                pages, a.seconds, q.seconds, ratio, a.cpu, q.cpu, cpu, a.bytes / 1e6, q.bytes / 1e6, size);
  }
  std::printf("\n  worst save time / qpdf time (wall): %.2f  (goal: at most 1.0)\n", worst);
  std::printf("  worst save time / qpdf time (processor): %.2f  (goal: at most 1.0)\n", worst_cpu);
  std::printf("  worst save size / qpdf size: %.3f  (goal: at most 1.05)\n", worst_size);

  std::string small = argv[1];
  Run a = ours(small, work / "ours.pdf");
  Run l3 = mupdf_level3(small, work / "level3.pdf");
  std::printf("  %s: size against MuPDF's own clean-up level 3: %.3f; level 3 took %.3f s, ours %.3f s\n",
              fs::path(small).filename().c_str(), a.bytes / l3.bytes, l3.seconds, a.seconds);
  fs::remove_all(work);
  return 0;
}
