// The PDF Editor's Sign menu over the signing engine: the person's certificate, signing into a
// new file (invisibly or in a block on the page), verifying and the explanation.
#include <algorithm>
#include <filesystem>

#include "base/errors.h"
#include "base/files.h"
#include "editing/signatures.h"
#include "editing/signing/engine.h"
#include "editing/signing/sign_ops.h"
#include "frame/helpers.h"
#include "pdf/annotations.h"
#include "pdf/writing.h"
#include "standalone/editor_controller.h"

namespace vm::standalone {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string text_of(const json& j, const char* key, const std::string& fallback = "") {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : fallback;
}

}  // namespace

void EditorController::create_certificate() {
  json profile = signing::load_profile();
  Prompter::CertificateForm form{text_of(profile, "name"), text_of(profile, "email"), text_of(profile, "org"),
                       text_of(profile, "country", "GB"), "", ""};
  const fs::path pfx = signing::default_pfx();
  while (auto answer = ask_.certificate(form, pfx.string())) {
    form = *answer;
    if (form.password != form.repeat) {
      ask_.error("Certificate", "Passwords don't match.");
      continue;
    }
    std::error_code ec;
    if (fs::exists(pfx, ec) &&
        !ask_.yes_no("Replace certificate?",
                     "You already have a certificate. Replace it?\n(Documents signed with the old one stay valid, but "
                     "recipients will need your new .cer.)"))
      continue;
    try {
      auto [made, cer] = signing::create_certificate(trim(form.name), trim(form.email), trim(form.org),
                                                     trim(form.country), form.password);
      signing::save_profile(json{{"name", trim(form.name)}, {"email", trim(form.email)}, {"org", trim(form.org)},
                                 {"country", trim(form.country)}});
      ask_.info("Certificate created", "Certificate: " + made.string() + "\nShareable copy: " + cer.string() +
                                           "\n\nSend the .cer to people who receive your signed PDFs so their viewer "
                                           "can show the signature as trusted.");
      return;
    } catch (const std::exception& e) {
      ask_.error("Certificate", friendly(e));
    }
  }
}

void EditorController::export_certificate() {
  const fs::path cer = signing::default_cer();
  std::optional<std::string> bytes = read_file(cer);
  if (!bytes) {
    ask_.info("Certificate", "No certificate yet - use Sign > Create my certificate.");
    return;
  }
  auto path = ask_.save_path("Export my certificate", "", "my_certificate.cer", ".cer");
  if (!path) return;
  try {
    write_file(*path, *bytes);
    set_status("Certificate exported to " + *path);
  } catch (const std::exception& e) {
    ask_.error("Certificate", friendly(e));
  }
}

void EditorController::open_trusted_folder() {
  std::error_code ec;
  fs::create_directories(signing::trusted_dir(), ec);
  view_.open_external(signing::trusted_dir().string());
}

void EditorController::digital_sign(std::optional<Rect> block) {
  if (!model) return;
  std::error_code ec;
  if (!fs::exists(signing::default_pfx(), ec)) {
    if (ask_.yes_no("No certificate", "You don't have a signing certificate yet. Create one now?")) create_certificate();
    return;
  }
  if (model->signature_count() > 0 &&
      !ask_.yes_no("Already signed",
                   "This document is already digitally signed. Signing again adds a second signature (fine), but any "
                   "other edits you made will have broken the earlier one.\n\nContinue?"))
    return;
  json profile = signing::load_profile();
  json saved = editing::load_signature("signature");
  const std::string saved_type = saved.is_object() ? saved.value("type", "") : "";
  Prompter::SignForm form;
  form.pfx = text_of(profile, "pfx", signing::default_pfx().string());
  form.reason = text_of(profile, "reason", "I approve this document");
  form.location = text_of(profile, "location");
  form.visible = block.has_value();
  form.can_show = saved_type == "ink" || saved_type == "typed";
  form.show_signature = form.can_show;

  signing::SignOptions o;
  std::string target;
  while (auto answer = ask_.sign_form(form)) {
    form = *answer;
    try {
      if (signing::certificate_info(form.pfx, form.password).expired &&
          !ask_.yes_no("Sign", "This certificate has expired. Sign anyway?"))
        continue;
    } catch (const std::exception&) {
      ask_.error("Sign", "Could not open the certificate - wrong password?");
      continue;
    }
    std::string name = model->path.empty() ? "signed.pdf" : stem() + "_signed.pdf";
    auto path = ask_.save_path("Save signed PDF", folder(), name, ".pdf");
    if (!path) continue;
    target = *path;
    break;
  }
  if (target.empty()) return;
  o.pfx_path = form.pfx;
  o.password = form.password;
  o.reason = trim(form.reason);
  o.location = trim(form.location);
  o.timestamp = form.timestamp;
  o.certify = form.certify == "forms" || form.certify == "lock" ? form.certify : "no";
  o.document_password = password;
  if (block) {
    // Page space (top-left) into PDF user space through the page's own transformation.
    fz_rect box = fz_transform_rect(pdf::to_fz(block->normalised()), pdf::page_to_pdf(*model, page_no));
    o.page = page_no;
    o.box = std::array<double, 4>{std::min(box.x0, box.x1), std::min(box.y0, box.y1), std::max(box.x0, box.x1),
                                  std::max(box.y0, box.y1)};
    if (form.show_signature && form.can_show) {
      try {
        o.image = editing::_render_signature_png(saved);
      } catch (const std::exception&) {
        o.image.clear();
      }
    }
  }
  set_status("Signing…");
  signing::SignReport report;
  try {
    std::optional<std::string> on_disk;
    if (!model->path.empty() && fs::is_regular_file(model->path, ec)) on_disk = model->path;
    report = signing::sign_pdf(editing::bytes_to_sign(*model, on_disk, password), target, o);
  } catch (const std::exception& e) {
    set_status("");
    ask_.error("Sign failed", friendly(e) == kSomethingWentWrong ? e.what() : friendly(e));
    return;
  }
  signing::save_profile(json{{"reason", o.reason}, {"location", o.location}, {"pfx", o.pfx_path.string()}});
  set_status("Signed and saved as " + fs::path(target).filename().string());
  std::string stamp = report.timestamped && report.tsa ? "Timestamped by " + *report.tsa : report.warning.value_or("");
  if (ask_.yes_no("Signed", "Signed as " + report.signer + "\nField: " + report.field + "\nSaved: " + report.output +
                                "\n" + stamp + "\n\nOpen the signed file now?")) {
    model->dirty = false;
    open_file(report.output.empty() ? target : report.output);
  }
}

void EditorController::verify_signatures() {
  if (!model) return;
  std::string text;
  try {
    // Unsaved changes go after the bytes read as an update, the way a later save by any viewer
    // would add them: earlier signatures then say the document changed after them. A whole
    // rewrite would move every signature's value away from the byte range it covers.
    std::optional<std::string> bytes;
    if (!model->dirty && !model->path.empty()) bytes = read_file(model->path);
    if (!bytes) bytes = model->state_bytes();
    auto results = signing::verify_pdf(*bytes, password);
    text = results.empty() ? "This document has no digital signatures." : signing::describe(results);
  } catch (const std::exception& e) {
    text = "Could not verify: " + (friendly(e) == kSomethingWentWrong ? std::string(e.what()) : friendly(e));
  }
  view_.show_report("Signatures", text);
}

void EditorController::help_sign() {
  ask_.info("Digital signatures",
            "A digital signature is a cryptographic seal, not a picture: any PDF viewer can check who signed the "
            "file and whether it changed afterwards.\n\n"
            "1. Sign > Create my certificate, once. It makes a self-signed certificate protected by your password.\n"
            "2. Finish all your edits, then use Sign > Sign digitally, or the 'Digital sign' tool for a visible "
            "block on the page. The signed PDF is saved as a new file: do not edit it again.\n\n"
            "People who receive it see the signature's validity as unknown until they trust your certificate once: "
            "send them your .cer file (Sign > Export my certificate). Other people's .cer files dropped into the "
            "trusted-certificates folder make their signatures show as trusted.\n\n"
            "Time stamps come from free public servers and prove when the document was signed, even after the "
            "certificate expires.");
}

}  // namespace vm::standalone
