/*
 * Builds the full set of page features for one Bridge and hands them to the caller. Two
 * process-level hooks, an opener and a page preparer, are set first; then the features are
 * constructed one after another, each given the same Bridge. The order of the lines is both the
 * order of construction and the order in the returned list.
 */
#include "frame/features.h"

#include "ai/ai_settings.h"
#include "ai/ask.h"
#include "ai/bridge_extract.h"
#include "ai/details_ops.h"
#include "ai/doc_reader.h"
#include "ai/pii.h"
#include "ai/form_fill.h"
#include "ai/translate_job.h"
#include "ai/translated_pdf.h"
#include "editing/edit_ops.h"
#include "editing/notes.h"
#include "editing/page_tools.h"
#include "editing/pictures.h"
#include "editing/share.h"
#include "editing/signatures.h"
#include "editing/signing/sign_ops.h"
#include "editing/text_tools.h"
#include "frame/documents.h"
#include "frame/kept_changes.h"
#include "frame/opener.h"
#include "frame/page_texts.h"
#include "frame/reading.h"
#include "frame/shell.h"
#include "frame/updates.h"
#include "intake/convert.h"
#include "intake/open_ops.h"
#include "intake/scan_ops.h"
#include "intake/scanwords_ops.h"
#include "intake/tasks.h"

namespace vm {

// One line per feature: each registers its own page operations.
std::vector<std::unique_ptr<Feature>> make_features(Bridge& bridge) {
  // Both hooks are set before the first feature exists, so they are already in place while the
  // constructors run.
  use_opener(intake::pdf_copies());
  // The function itself is passed here, not called.
  use_page_preparer(ai::prepare_page_text);
  std::vector<std::unique_ptr<Feature>> f;
  // If a later constructor throws, the vector frees the features already built and the exception
  // goes on to the caller.
  f.push_back(std::make_unique<PageTextStore>(bridge));
  f.push_back(std::make_unique<DocumentOps>(bridge));
  f.push_back(std::make_unique<ShellOps>(bridge));
  f.push_back(std::make_unique<KeptChanges>(bridge));
  f.push_back(std::make_unique<editing::EditMixin>(bridge));
  f.push_back(std::make_unique<editing::TextTools>(bridge));
  f.push_back(std::make_unique<editing::SignMixin>(bridge));
  f.push_back(std::make_unique<Reading>(bridge));
  f.push_back(std::make_unique<editing::NotesMixin>(bridge));
  f.push_back(std::make_unique<editing::PageTools>(bridge));
  f.push_back(std::make_unique<editing::PicturesMixin>(bridge));
  f.push_back(std::make_unique<editing::SignatureOps>(bridge));
  // Growing the vector moves only the pointers, so a feature's address stays the same as others
  // are added.
  f.push_back(std::make_unique<ai::AiSettings>(bridge));
  f.push_back(std::make_unique<ai::DocReader>(bridge));
  f.push_back(std::make_unique<ai::AiMixin>(bridge));
  f.push_back(std::make_unique<ai::ExtractMixin>(bridge));
  f.push_back(std::make_unique<ai::TranslateMixin>(bridge));
  f.push_back(std::make_unique<intake::TaskMixin>(bridge));
  f.push_back(std::make_unique<intake::OpenMixin>(bridge));
  f.push_back(std::make_unique<intake::ScanMixin>(bridge));
  f.push_back(std::make_unique<editing::ShareMixin>(bridge));
  f.push_back(std::make_unique<ai::MyDetailsOps>(bridge));
  f.push_back(std::make_unique<ai::PiiMixin>(bridge));
  f.push_back(std::make_unique<ai::TranslatedPdfOps>(bridge));
  f.push_back(std::make_unique<ai::FillMixin>(bridge));
  f.push_back(std::make_unique<UpdateOps>(bridge));
  f.push_back(std::make_unique<intake::ScanWordsMixin>(bridge));
  // Ownership of every feature passes to the caller with the vector.
  return f;
}

}  // namespace vm
