// Small PDFs written by the tests themselves, one literal content stream per page.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fixtures {

struct PageSpec {
  double w = 612, h = 792;
  int rotate = 0;
  std::string text;         // drawn at (72, 720) in PDF space, 24 pt Helvetica
  std::string extra_annots; // raw annotation dictionaries, "<<...>>" each, separated by blanks
};

// Writes objects 1..n as given, with a correct cross-reference table; `root` and `info` name the
// catalog and the /Info object (0: none).
inline void write_objects(const std::filesystem::path& file, const std::vector<std::string>& objects, int root = 1,
                          int info = 0) {
  std::ostringstream out;
  out << "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(static_cast<size_t>(out.tellp()));
    out << (i + 1) << " 0 obj\n" << objects[i] << "\nendobj\n";
  }
  size_t xref = static_cast<size_t>(out.tellp());
  out << "xref\n0 " << objects.size() + 1 << "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out << line;
  }
  out << "trailer\n<< /Size " << objects.size() + 1 << " /Root " << root << " 0 R";
  if (info) out << " /Info " << info << " 0 R";
  out << " >>\nstartxref\n" << xref << "\n%%EOF\n";
  std::ofstream(file, std::ios::binary) << out.str();
}

// Writes a PDF with one page per PageSpec; widget annotations among extra_annots are listed in an AcroForm.
inline void write_pdf(const std::filesystem::path& file, const std::vector<PageSpec>& pages,
                      const std::string& info_title = "") {
  std::vector<std::string> objects;  // object i+1
  auto add = [&](const std::string& body) {
    objects.push_back(body);
    return static_cast<int>(objects.size());
  };
  int catalog = add("");
  int tree = add("");
  int font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::vector<int> kids, widgets;
  for (const auto& p : pages) {
    std::string stream = p.text.empty() ? "" : "BT /F1 24 Tf 72 720 Td (" + p.text + ") Tj ET";
    int contents = add("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    std::string annots;
    if (!p.extra_annots.empty()) {
      // Each annotation becomes an object of its own.
      std::string rest = p.extra_annots;
      size_t pos = 0;
      int depth = 0;
      size_t start = std::string::npos;
      for (; pos + 1 < rest.size(); ++pos) {
        if (rest.compare(pos, 2, "<<") == 0) {
          if (depth++ == 0) start = pos;
          ++pos;
        } else if (rest.compare(pos, 2, ">>") == 0) {
          if (--depth == 0) {
            std::string body = rest.substr(start, pos + 2 - start);
            int n = add(body);
            annots += std::to_string(n) + " 0 R ";
            if (body.find("/Widget") != std::string::npos) widgets.push_back(n);
          }
          ++pos;
        }
      }
    }
    std::ostringstream page;
    page << "<< /Type /Page /Parent " << tree << " 0 R /MediaBox [0 0 " << p.w << " " << p.h << "]"
         << " /Resources << /Font << /F1 " << font << " 0 R >> >> /Contents " << contents << " 0 R";
    if (p.rotate) page << " /Rotate " << p.rotate;
    if (!annots.empty()) page << " /Annots [" << annots << "]";
    page << " >>";
    kids.push_back(add(page.str()));
  }
  std::string kid_list;
  for (int k : kids) kid_list += std::to_string(k) + " 0 R ";
  objects[tree - 1] = "<< /Type /Pages /Kids [" + kid_list + "] /Count " + std::to_string(kids.size()) + " >>";
  std::string form;
  if (!widgets.empty()) {
    std::string list;
    for (int w : widgets) list += std::to_string(w) + " 0 R ";
    form = " /AcroForm << /Fields [" + list + "] /DA (/Helv 12 Tf 0 g) >>";
  }
  objects[catalog - 1] = "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R" + form + " >>";
  int info = info_title.empty() ? 0 : add("<< /Title (" + info_title + ") >>");

  write_objects(file, objects, catalog, info);
}

// n pages of Letter size, page k showing "Page k".
inline std::vector<PageSpec> numbered(int n) {
  std::vector<PageSpec> out;
  for (int i = 1; i <= n; ++i) out.push_back({612, 792, 0, "Page " + std::to_string(i), ""});
  return out;
}

// What a shell command writes to its standard output ("" when it can't be run).
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Puts a folder first on PATH (`only`: alone) for as long as it lives, so a test's own stand-in of
// a program is found.
class PathFirst {
 public:
  explicit PathFirst(const std::filesystem::path& dir, bool only = false)
      : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::string p = dir.string() + (only ? "" : ":" + old_);
    setenv("PATH", p.c_str(), 1);
  }
  ~PathFirst() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Whether the process runs (a zombie waiting to be reaped counts as gone).
inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Whether `done()` came true within `seconds`, asked again every few milliseconds. The bound is
// for a hang, generous for a busy machine; the wait ends as soon as the thing happens.
template <class F>
bool eventually(F done, double seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the process ended within `seconds`.
inline bool ends(pid_t pid, double seconds = 60) {
  return eventually([pid] { return !alive(pid); }, seconds);
}

// A fresh folder for one test; HOME points at it so the config folder is the test's own.

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/velmorant-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
  std::string old_home_;
};

}  // namespace fixtures
