// Getting a document out: pictures of pages for printing, a final copy with everything made
// part of the pages, copies with and without a password, the check of a PDF about to be
// e-mailed for private numbers (on this computer), a copy with those blacked out, and starting
// the e-mail. Every copy goes beside its source under a new name; the open tab never changes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "editing/edit_result.h"

namespace vm::editing {

// "<stem><suffix>.pdf" beside the source, the stem losing one earlier copy suffix, first free name.
std::filesystem::path copy_name(const std::filesystem::path& source, const std::string& suffix);

class ShareMixin : public Feature, protected EditContract {
 public:
  explicit ShareMixin(Bridge& bridge);
  void add_operations(Operations& ops) override;

  json print_page(int i, double dpi);
  json final_copy(bool force);
  json protect_copy(std::string password);
  json unprotect_copy();
  json share_check(std::string path);
  json share_redacted_copy(std::string path, json items);
  json email_file(std::optional<std::string> path);

 private:
  struct Flat {
    std::unique_ptr<PdfModel> model;
    std::string password;  // the one it opened with, kept for the copy
  };
  // The file opened and baked, so that what is checked is what a reader sees; nullopt with the
  // sentence saying why when it can't be.
  std::optional<Flat> flat_copy(const std::string& path, std::string& why);
  std::filesystem::path source_for_copies();
};

}  // namespace vm::editing
