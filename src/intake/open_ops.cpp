#include "intake/open_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <random>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "frame/brand.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/operations.h"
#include "frame/paths.h"
#include "frame/settings.h"
#include "intake/webpage.h"
#include "intake/weblink.h"
#include "pdf/mupdf.h"
#include "pdf/writing.h"

namespace vm::intake {

namespace fs = std::filesystem;

namespace {

json ask_private(const std::string& host) { return {{"ask_private", true}, {"host", host}}; }

// A fresh file beside `target`, made exclusively (never through a link).
fs::path fresh_beside(const fs::path& target, int& fd) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = target.parent_path() / ("." + target.filename().string() + "." + std::to_string(rd() % 1000000) + ".tmp");
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return p;
    if (errno != EEXIST) break;
  }
  throw std::runtime_error("cannot make a file beside " + target.string());
}

// Copies `from` through the one file writer: a fresh file beside `to`, flushed, moved over it.
void copy_over(const fs::path& from, const fs::path& to) {
  auto bytes = read_file(from);
  if (!bytes) throw FileMissing(from.string());
  write_file(to, *bytes);
}

// How many pages MuPDF finds in the file; 0 when it does not open.
int pages_in(const fs::path& file) {
  try {
    pdf::Document d(pdf::guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, file.c_str()); }));
    return pdf::guarded<int>([&](fz_context* c) { return pdf_count_pages(c, d.get()); });
  } catch (const std::exception&) {
    return 0;
  }
}

// The print's metadata: its title (or `name`), the subject and creator saying where it came
// from. Appended to a copy that replaces the print only once complete and readable.
void tag(const fs::path& file, const std::string& name, const std::string& url) {
  int fd = -1;
  fs::path copy = fresh_beside(file, fd);
  ::close(fd);
  struct Gone {
    fs::path p;
    ~Gone() { ::unlink(p.c_str()); }
  } gone{copy};
  copy_over(file, copy);
  const std::string subject = "Made from the webpage " + url;
  const std::string creator = brand().name + " (from a webpage)";
  {
    pdf::Document d(pdf::guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, copy.c_str()); }));
    pdf::guard([&](fz_context* c) {
      pdf_obj* trailer = pdf_trailer(c, d.get());
      pdf_obj* info = pdf_dict_get(c, trailer, PDF_NAME(Info));
      if (!pdf_is_dict(c, info)) {
        info = pdf_add_new_dict(c, d.get(), 4);
        pdf_dict_put_drop(c, trailer, PDF_NAME(Info), info);
      }
      const char* title = pdf_dict_get_text_string(c, info, PDF_NAME(Title));
      if (!title || !*title) pdf_dict_put_text_string(c, info, PDF_NAME(Title), name.c_str());
      pdf_dict_put_text_string(c, info, PDF_NAME(Subject), subject.c_str());
      pdf_dict_put_text_string(c, info, PDF_NAME(Creator), creator.c_str());
      pdf_write_options o = pdf_default_write_options;
      o.do_incremental = 1;
      pdf_save_document(c, d.get(), copy.c_str(), &o);
    });
  }
  if (pages_in(copy) < 1) throw std::runtime_error("the tagged copy doesn't open");
  if (::rename(copy.c_str(), file.c_str()) != 0) throw std::runtime_error("cannot replace " + file.string());
}

// The title as a file name: runs of characters file names cannot hold made one space, trimmed
// of spaces and dots, at most 100 characters and NAME_BYTES bytes; "Webpage" when nothing is left.
std::string name_for(const std::string& title) {
  std::string out = weblink::cut_name(weblink::clean_name(valid_utf8(title)), 100);
  size_t b = out.find_last_not_of(" .");
  out = b == std::string::npos ? "" : out.substr(0, b + 1);
  return out.empty() ? "Webpage" : out;
}

}  // namespace

void OpenMixin::add_operations(Operations& ops) {
  ops.add("fetch_link", this, &OpenMixin::fetch_link, {"text", {"allow_private", false}});
  ops.add("webpage_to_pdf", this, &OpenMixin::webpage_to_pdf, {"url", {"title", ""}, {"allow_private", false}});
  ops.add("sample_path", this, &OpenMixin::sample_path, {});
}

json OpenMixin::fetch_link(std::string text, bool allow_private) {
  json r;
  try {
    r = weblink::fetch(text, std::nullopt, allow_private);
  } catch (const weblink::PrivateAddress& p) {
    return ask_private(p.host());
  }
  if (r["kind"] == "webpage") return {{"webpage", true}, {"url", r["url"]}, {"title", r["title"]}};
  fs::path path = r["path"].get<std::string>();
  log::info("downloaded " + path.string() + " (" + std::to_string(r["bytes"].get<uint64_t>()) + " bytes) from " +
            r["url"].get<std::string>());
  return {{"path", path.string()},
          {"status", "Downloaded to " + path.parent_path().filename().string() + " as " + path.filename().string() + "."}};
}

json OpenMixin::webpage_to_pdf(std::string url, std::string title, bool allow_private) {
  url = weblink::normalise(url);
  std::string host = weblink::host_of(url);
  try {
    weblink::checked_addresses(host, allow_private);
  } catch (const weblink::PrivateAddress& p) {
    return ask_private(p.host());
  }
  const std::string name = name_for(title);
  fs::path folder = weblink::downloads_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // As a download is: printed into a partial file of this run's own, moved to its name only
  // when whole and tagged, so a kill leaves no empty or half PDF under the name; one a killed
  // run left goes now.
  weblink::clear_killed_partials(folder);
  fs::path out, part;
  for (int i = 0; i < 100 && part.empty(); ++i) {
    fs::path candidate = weblink::free_name_for(folder / (name + ".pdf"));
    fs::path partial = weblink::partial_for(candidate);
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      out = candidate;
      part = partial;
    } else if (errno != EEXIST) {
      throw AccessDenied("cannot write in " + folder.string());
    }
  }
  if (part.empty()) throw std::runtime_error("no free name in " + folder.string());
  try {
    make_pdf(url, part, PRINT_TIMEOUT, allow_private ? host : "");
    std::error_code sz;
    if (fs::file_size(part, sz) > weblink::MAX_BYTES || sz || pages_in(part) < 1)
      throw WebpageError("The webpage couldn't be turned into a PDF.");
    try {
      tag(part, name, url);
    } catch (const std::exception& e) {
      log::error("couldn't tag " + part.string() + ":\n" + e.what());
    }
    // Never over a file that took the name meanwhile: the next free name then.
    for (int tries = 0; ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) != 0; ++tries) {
      if (errno != EEXIST || tries > 100) throw std::runtime_error("cannot move the webpage's PDF into " + out.string());
      out = weblink::free_name_for(out);
    }
  } catch (...) {
    fs::remove(part, ec);
    throw;
  }
  log::info("made " + out.string() + " from " + url);
  return {{"path", out.string()},
          {"status", "Made a PDF of the webpage and saved it in " + folder.filename().string() + " as " +
                         out.filename().string() + "."}};
}

json OpenMixin::sample_path() {
  fs::path shipped = ui_dir() / "sample" / "Welcome to Velmorant.pdf";
  std::error_code ec;
  if (!fs::is_regular_file(shipped, ec)) throw UserError("The sample document is missing from this copy of the app.");
  fs::path folder = make_config_dir() / "sample";
  fs::create_directories(folder, ec);
  fs::path copy = folder / ("Welcome to " + exe_stem() + ".pdf");
  // A fresh file moved over the old copy: a tab may still read the old one.
  copy_over(shipped, copy);
  return {{"path", copy.string()}};
}

}  // namespace vm::intake
