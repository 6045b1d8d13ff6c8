// A scripted Prompter and a recording view for the PDF Editor's controller tests.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "standalone/editor_controller.h"

namespace editor_script {

using vm::standalone::Prompter;

// Answers taken in order; every question asked is noted as "<kind> <title>: <text>".
struct Script : Prompter {
  // Answers for yes_no. When it runs dry the answer is No, so a test has to queue each Yes it
  // needs.
  std::deque<bool> yes;
  std::deque<Answer> three;
  // One queue for each kind of dialog, so answers to different kinds can be queued in whatever
  // order reads best. An empty optional stands for a cancelled dialog.
  std::deque<std::optional<std::string>> texts, passwords, opens, saves, lines, choices;
  std::deque<std::optional<TextEditAnswer>> edits;
  // What the text-edit dialog was asked to show, kept so that tests can check its title, text,
  // size and alignment choice.
  std::vector<TextEdit> edit_requests;
  std::vector<std::string> initials;  // what each text and multi-line prompt started with
  std::vector<std::string> asked;
  std::vector<std::string> proposed;  // the save dialogs' folder/name

  bool yes_no(const std::string& t, const std::string& x) override {
    asked.push_back("yes_no " + t + ": " + x);
    // The front is read before it is popped, and both steps check for an empty queue, since
    // front() and pop_front() on an empty deque are undefined.
    bool a = !yes.empty() && yes.front();
    if (!yes.empty()) yes.pop_front();
    return a;
  }
  Answer yes_no_cancel(const std::string& t, const std::string& x) override {
    asked.push_back("yes_no_cancel " + t + ": " + x);
    // An unexpected question gets Cancel, the answer that leaves the document as it is.
    Answer a = three.empty() ? Answer::Cancel : three.front();
    if (!three.empty()) three.pop_front();
    return a;
  }
  // Shared by the dialogs that return a string. The caller can't tell an empty queue from a queued
  // cancel. The answer is copied out first because pop_front destroys the element.
  static std::optional<std::string> take(std::deque<std::optional<std::string>>& q) {
    if (q.empty()) return std::nullopt;
    auto a = q.front();
    q.pop_front();
    return a;
  }
  std::optional<std::string> text(const std::string& t, const std::string& p, const std::string& init) override {
    asked.push_back("text " + t + ": " + p);
    initials.push_back(init);
    return take(texts);
  }
  std::optional<std::string> multiline(const std::string& t, const std::string& init) override {
    // Logged by title alone; the starting text goes to initials instead, so tests compare the two
    // separately.
    asked.push_back("multiline " + t);
    initials.push_back(init);
    return take(lines);
  }
  std::optional<std::string> choice(const std::string& t, const std::vector<std::string>& values,
                                    const std::string& current) override {
    std::string all;
    // Joins the values with commas, which gives entries such as "choice title: MR,MRS,MS at MR".
    for (const auto& v : values) all += (all.empty() ? "" : ",") + v;
    asked.push_back("choice " + t + ": " + all + " at " + current);
    return take(choices);
  }
  std::deque<std::optional<CertificateForm>> certificates;
  std::deque<std::optional<SignForm>> sign_forms;
  std::vector<SignForm> sign_starts;
  // Ignores both arguments: neither the form it starts with nor the text is recorded.
  std::optional<CertificateForm> certificate(const CertificateForm&, const std::string&) override {
    asked.push_back("certificate");
    if (certificates.empty()) return std::nullopt;
    auto a = certificates.front();
    certificates.pop_front();
    return a;
  }
  std::optional<SignForm> sign_form(const SignForm& start) override {
    asked.push_back("sign_form");
    // Kept even when the answer is a cancel, so a test can check what the dialog would have
    // started with.
    sign_starts.push_back(start);
    if (sign_forms.empty()) return std::nullopt;
    auto a = sign_forms.front();
    sign_forms.pop_front();
    return a;
  }
  std::deque<std::optional<nlohmann::json>> signatures;
  std::vector<std::string> signature_names;  // what each signature dialog's Name field started with
  std::optional<nlohmann::json> signature(const std::string& name) override {
    asked.push_back("signature");
    signature_names.push_back(name);
    if (signatures.empty()) return std::nullopt;
    auto a = signatures.front();
    signatures.pop_front();
    return a;
  }
  std::optional<std::string> edit_failure;  // when set, the text-edit dialog can't be made and throws this
  std::optional<TextEditAnswer> text_edit(const TextEdit& r) override {
    asked.push_back("text_edit " + r.title);
    // Recorded before the possible throw, so a dialog that fails to open still leaves its request
    // in the log.
    edit_requests.push_back(r);
    if (edit_failure) throw std::runtime_error(*edit_failure);
    if (edits.empty()) return std::nullopt;
    auto a = edits.front();
    edits.pop_front();
    return a;
  }
  std::optional<std::string> password(const std::string& t, const std::string& p) override {
    asked.push_back("password " + t + ": " + p);
    return take(passwords);
  }
  // The file filters are not recorded, so a test can't check them through this log.
  std::optional<std::string> open_path(const std::string& t, const std::vector<vm::standalone::FileFilter>&) override {
    asked.push_back("open " + t);
    return take(opens);
  }
  std::optional<std::string> save_path(const std::string& t, const std::string& folder, const std::string& name,
                                       const std::string&) override {
    asked.push_back("save " + t);
    // Noted before the answer is taken, so the proposed path can be checked for a cancelled dialog
    // too.
    proposed.push_back((std::filesystem::path(folder) / name).string());
    return take(saves);
  }
  // A fixed answer, neither queued nor logged; last() still shows the question before it.
  std::optional<std::string> colour(const std::string&, const std::string&) override { return "#00ff00"; }
  // Changes the title and hands the other three values back as they came. This is not logged
  // either.
  std::optional<std::array<std::string, 4>> properties(const std::array<std::string, 4>& now) override {
    auto a = now;
    a[0] = "New title";
    return a;
  }
  void info(const std::string& t, const std::string& x) override { asked.push_back("info " + t + ": " + x); }
  // Errors and notices share the log with the questions, so last() shows how a command ended and
  // the order of events can be compared.
  void error(const std::string& t, const std::string& x) override { asked.push_back("error " + t + ": " + x); }
  std::string last() const { return asked.empty() ? "" : asked.back(); }
};

// Stands in for the window: it keeps what the controller sends and draws nothing.
struct Recorder : vm::standalone::EditorView {
  // Delays with their functions, in the order requested. They are never run or removed here; a
  // test calls one itself and clears the list when it needs a fresh count.
  std::vector<std::pair<int, std::function<void()>>> timers;
  std::vector<double> scrolls;
  // Running totals, so tests compare them before and after a command.
  int draws = 0, thumbs = 0;
  std::string title;
  void show_title(const std::string& t) override { title = t; }
  void draw_page() override { ++draws; }
  void rebuild_thumbs(std::optional<int>) override { ++thumbs; }
  void scroll_to(double y) override { scrolls.push_back(y); }
  // Fixed, so that fit-width results can be worked out by hand.
  double canvas_width() const override { return 820; }
  void later(int ms, std::function<void()> then) override { timers.emplace_back(ms, std::move(then)); }
  std::vector<MenuEntry> menu;
  // Replaces the previous menu, so an index into it refers to the most recent one. Tests choose an
  // entry by calling its run().
  void show_menu(std::vector<MenuEntry> entries) override { menu = std::move(entries); }
  std::vector<std::string> reports;
  void show_report(const std::string& t, const std::string& text) override { reports.push_back(t + ": " + text); }
};

}  // namespace editor_script
