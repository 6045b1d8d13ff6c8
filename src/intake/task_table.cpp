// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/task_table.h"

#include <charconv>
#include <cctype>
#include <cmath>

#include "base/text.h"
#include "frame/paths.h"
#include "frame/programs.h"
#include "intake/file_tools.h"
#include "intake/image_tools.h"
#include "intake/media_tools.h"
#include "intake/ocr.h"
#include "intake/office.h"
#include "intake/pdf_tools.h"
#include "intake/qr.h"
#include "intake/sheet_tools.h"
#include "intake/tools.h"
#include "intake/zip_tools.h"

namespace vm::intake {

// Builds the catalogue of tasks and add-on programs, and translates the labels a person picks on
// the page into the values the tools take. Several runners in build() are small wrappers: they
// copy the options, fill blanks, map labels and then call the tool. TASK_LIST and ADDONS each
// build their list once, on the first call, so the pointers from find_task and find_addon stay
// valid until the program ends. build() reads the tables in this namespace, so that first call
// must come after static initialisation. The lenient readers at the end answer with a fallback for
// unusable option values.
const std::vector<std::string> GROUPS = {"PDF", "Pictures", "Spreadsheets", "Files & folders", "Video & audio", "Text"};

namespace {

const std::set<std::string> PDF = {".pdf"};
const std::set<std::string> EXCEL = {".xlsx", ".xlsm"};
const std::set<std::string> CSVS = {".csv", ".tsv"};

// Each value is {quality, max_px}. The first row doubles as the answer of strength_of for an
// unknown label, so putting another row on top changes that fallback.
const std::vector<std::pair<std::string, Strength>> STRENGTH = {
    {"Balanced (recommended)", {60, 1600}}, {"Smallest file", {40, 1200}}, {"Better quality", {80, 2200}}};
const std::vector<std::pair<std::string, double>> OPACITY = {{"Light", 0.12}, {"Medium", 0.2}, {"Strong", 0.35}};
const std::vector<std::pair<std::string, std::string>> OFFICE_FORMATS = {
    {"Word document (.docx)", "Word (.docx)"},
    {"Excel spreadsheet (.xlsx)", "Excel (.xlsx)"},
    {"PowerPoint slides (.pptx)", "PowerPoint (.pptx)"}};
const std::vector<std::pair<std::string, int>> PIC_SIZE_TABLE = {
    {"Keep the same size", 0}, {"Large (2400 px)", 2400}, {"Medium (1600 px)", 1600}, {"Small (1024 px)", 1024}};
const std::vector<std::pair<std::string, std::string>> MEDIA_FORMAT_MAP = {
    {"MP4 video (plays everywhere)", "MP4 (video)"}, {"MP3 audio only", "MP3 (audio only)"},
    {"M4A audio only", "M4A (audio only)"},          {"WAV audio only", "WAV (audio only)"},
    {"GIF animation (short clips)", "GIF (short clips)"}};
// The row order is relied on: build() picks rows 0 to 3 by index to say when the text, replace and
// start options apply. A row added at the top would shift those conditions to the wrong modes.
const std::vector<std::pair<std::string, std::string>> RENAME_MAP = {
    {"Add text at the start", "Add prefix"},         {"Add text at the end", "Add suffix"},
    {"Replace text", "Replace text"},                {"Number them 001, 002…", "Number sequentially"},
    {"Put the file date first", "Prefix with file date"}, {"Make lowercase", "Lowercase"},
    {"Spaces to underscores", "Spaces to underscores"}};
// Paired with TEXT_MODES by position, so both lists must keep the same length and order. Position
// 6, for example, ties "Join into one line" to "Remove line breaks".
const std::vector<std::string> TEXT_LABELS = {"Remove tracking from links", "Plain text (tidy spaces)", "UPPER CASE",
                                              "lower case", "Title Case", "Sentence case", "Join into one line",
                                              "Remove blank lines", "Sort lines A–Z", "Remove duplicate lines",
                                              "Count words"};
const std::vector<std::string> TEXT_MODES = {"Clean URL (strip tracking)", "Plain text (strip formatting/extra spaces)",
                                             "UPPER CASE", "lower case", "Title Case", "Sentence case",
                                             "Remove line breaks", "Remove blank lines", "Sort lines",
                                             "Remove duplicate lines", "Count words"};

template <class T>
std::vector<std::string> labels(const std::vector<std::pair<std::string, T>>& table) {
  std::vector<std::string> out;
  for (const auto& [l, v] : table) out.push_back(l);
  return out;
}

// Namespace constants in one source file are initialised from top to bottom, so this line and the
// next must stay below the maps they read.
const std::vector<std::string> MEDIA_FORMATS = labels(MEDIA_FORMAT_MAP);
const std::vector<std::string> RENAME_MODES = labels(RENAME_MAP);

// The arguments for one option record, in an order that lets build() write an option as a short
// braced list. Trailing ones can be left out: the default value is then an empty text and the
// option isn't advanced.
struct Opt {
  std::string key, kind, label;
  json fallback;
  bool advanced;
  std::vector<std::string> choices;
  std::string hint, placeholder;
  // Null when the option has no condition; otherwise an object from another option's key to a list
  // of its values, such as {"mode": ["Just some pages"]}.
  json when;
  Opt(std::string k, std::string kd, std::string l, json f = "", bool adv = false, std::vector<std::string> ch = {},
      std::string h = "", std::string ph = "", json w = json())
      : key(std::move(k)), kind(std::move(kd)), label(std::move(l)), fallback(std::move(f)), advanced(adv),
        choices(std::move(ch)), hint(std::move(h)), placeholder(std::move(ph)), when(std::move(w)) {}
};

// An option record: keys in a fixed order, empty ones left out.
json _opt(const Opt& o) {
  json r = json::object();
  r["key"] = o.key;
  r["kind"] = o.kind;
  r["label"] = o.label;
  r["default"] = o.fallback;
  if (!o.choices.empty()) r["choices"] = o.choices;
  r["advanced"] = o.advanced;
  if (!o.hint.empty()) r["hint"] = o.hint;
  if (!o.placeholder.empty()) r["placeholder"] = o.placeholder;
  if (!o.when.is_null()) r["when"] = o.when;
  return r;
}

// Kept out of the tasks' own options: options_for adds it where results are moved into place, and
// execute takes the value out again before the runner sees the options.
const json SAVE_TO = _opt({"save_to", "folder", "Save results in", "", true, {}, "", "Next to the original files"});

// Gives the name that suggested result names are built on. A folder keeps its full name, so
// "Trip.2024" stays whole, while the file "Report.pdf" gives "Report". An empty list gives an
// empty text.
std::string first_stem(const std::vector<fs::path>& items) {
  if (items.empty()) return "";
  std::error_code ec;
  return fs::is_directory(items[0], ec) ? items[0].filename().string() : items[0].stem().string();
}

std::set<std::string> with(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Sets the texts that describe a task; the rest keeps the defaults of Task: files of any type, at
// least one, no add-on, results gathered in a temporary folder and then moved. `run` is left
// empty, and task_run refuses a task in which it stays so.
Task make(std::string id, std::string title, std::string desc, std::string group, std::string icon, std::string tint) {
  Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.desc = std::move(desc);
  t.group = std::move(group);
  t.icon = std::move(icon);
  t.tint = std::move(tint);
  return t;
}

// The order of the add calls is the order in which task_list sends the tasks. find_task returns
// the first match, so a repeated id would hide the later task. Some ids also steer code elsewhere:
// execute checks for "smaller" and "unzip", check_files for "zip" and "rename".
std::vector<Task> build() {
  std::vector<Task> t;
  // The task is copied into the list at this call, so a field set on the local variable afterwards
  // would have no effect.
  auto add = [&](Task task) { t.push_back(std::move(task)); };
  Task combine = make("combine", "Combine PDFs", "Join several PDFs into one file, in the order you choose.", "PDF", "combine", "amber");
  combine.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) {
    // The options arrive const, so blanks are filled in on a copy. A name from which asked_stem
    // gets nothing becomes "Combined".
    json opts = o;
    if (asked_stem(text_opt(opts, "name")).empty()) opts["name"] = "Combined";
    return pdf_merge(f, opts, l);
  };
  combine.exts = PDF;
  combine.accepts = "PDFs";
  combine.picker = "PDF files";
  combine.verb = "Combine {n} PDFs";
  combine.min_files = 2;
  combine.reorder = true;
  combine.home = true;
  combine.options = {_opt({"name", "text", "Name of the new PDF", "Combined"})};
  // For Report.pdf and Notes.pdf this suggests "Report combined". options_for puts it over the
  // plain "Combined" once there are accepted files, matching by key, so the keys returned must be
  // option keys.
  combine.defaults = [](const std::vector<fs::path>& items) { return json{{"name", first_stem(items) + " combined"}}; };
  add(combine);

  Task convert = make("convert", "Convert to PDF", "Turn Word, Excel or PowerPoint files into PDFs.", "PDF", "convert", "rose");
  convert.run = office_to_pdf;
  convert.exts = OFFICE_EXTS;
  convert.accepts = "Word, Excel, PowerPoint or text files";
  convert.picker = "Office files";
  convert.verb = "Convert {n} file{s} to PDF";
  convert.home = true;
  convert.addon = "libreoffice";
  convert.addon_unless = [] { return office::any_available(); };
  add(convert);

  Task smaller = make("smaller", "Make smaller for email", "Shrink PDFs or photos so they attach easily.", "PDF", "compress", "teal");
  smaller.run = smaller_runner;
  smaller.exts = with(PDF, IMAGE_EXTS);
  smaller.accepts = "PDFs or pictures";
  smaller.picker = "PDFs and pictures";
  smaller.verb = "Make {n} file{s} smaller";
  smaller.home = true;
  smaller.suffix = "_small";
  // The default "same_ext" would add "_small" only to a result with its source's extension. With
  // "always", a scan.png that came out as scan.jpg is still named scan_small.jpg.
  smaller.suffix_when = "always";
  smaller.options = {_opt({"strength", "choice", "How small", "Balanced (recommended)", false, labels(STRENGTH)})};
  add(smaller);

  Task photos = make("photos", "Photos → PDF", "Put pictures or scans into one tidy PDF.", "Pictures", "image", "amber");
  photos.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) {
    json opts = o;
    if (trim(text_opt(opts, "name")).empty()) opts["name"] = "Photos";
    return images_to_pdf(f, opts, l);
  };
  photos.exts = IMAGE_EXTS;
  photos.accepts = "pictures";
  photos.picker = "Pictures";
  photos.verb = "Make a PDF from {n} picture{s}";
  photos.reorder = true;
  photos.home = true;
  photos.options = {_opt({"name", "text", "Name of the new PDF", "Photos"})};
  photos.defaults = [](const std::vector<fs::path>& items) { return json{{"name", first_stem(items) + " photos"}}; };
  add(photos);

  Task ocr = make("ocr", "Pull text from a scan", "Copy the words out of a photo or scanned page.", "Pictures", "scan", "violet");
  ocr.run = ocr_runner;
  ocr.exts = with(PDF, IMAGE_EXTS);
  ocr.accepts = "pictures or scanned PDFs";
  ocr.picker = "Pictures and PDFs";
  ocr.verb = "Get the text";
  ocr.home = true;
  ocr.addon = "tesseract";
  ocr.options = {_opt({"output", "choice", "What you get", "Text you can copy (.txt)", false,
                       {"Text you can copy (.txt)", "Searchable PDF"}}),
                 _opt({"lang", "text", "Language code", "eng", true, {},
                       "eng = English. Other languages must be ticked when installing Tesseract."})};
  add(ocr);

  Task split = make("split", "Take pages out of a PDF", "Save some pages as a new PDF, or every page as its own file.", "PDF", "scissors", "blue");
  split.run = split_runner;
  split.exts = PDF;
  split.accepts = "PDFs";
  split.picker = "PDF files";
  split.verb = "Save the pages";
  // The condition on `ranges` repeats the first choice of `mode` letter for letter, so the two
  // must be changed together.
  split.options = {_opt({"mode", "choice", "What to save", "Just some pages", false,
                         {"Just some pages", "Every page as its own file"}}),
                   _opt({"ranges", "text", "Which pages", "", false, {},
                         "Leave the last number off to go to the end (10- means page 10 onwards).",
                         "for example 1-3, 7, 10-", json{{"mode", {"Just some pages"}}}})};
  add(split);

  Task watermark = make("watermark", "Stamp a watermark", "Write DRAFT, COPY or CONFIDENTIAL across every page.", "PDF", "stamp", "rose");
  watermark.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) {
    // Relies on task_run having made the options an object, since o.value() throws on other kinds
    // of JSON. The text, size and opacity are all replaced, so a blank or unreadable one reaches
    // pdf_watermark as a usable default.
    json opts = o;
    opts["text"] = text_opt(o, "text").empty() ? "DRAFT" : text_opt(o, "text");
    opts["size"] = _as_int(o.value("size", json()), 60);
    opts["opacity"] = opacity_of(text_opt(o, "opacity"));
    return pdf_watermark(f, opts, l);
  };
  watermark.exts = PDF;
  watermark.accepts = "PDFs";
  watermark.picker = "PDF files";
  watermark.verb = "Stamp {n} PDF{s}";
  watermark.options = {_opt({"text", "text", "Words to stamp", "DRAFT"}),
                       _opt({"opacity", "choice", "How strong", "Light", true, labels(OPACITY)}),
                       _opt({"size", "int", "Letter size", 60, true})};
  add(watermark);

  Task numbers = make("numbers", "Number the pages", "Add 'Page 1 of 10' to the bottom of every page.", "PDF", "hash", "blue");
  numbers.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) {
    json opts = o;
    opts["format"] = text_opt(o, "format").empty() ? "Page {n} of {total}" : text_opt(o, "format");
    opts["position"] = text_opt(o, "position").empty() ? "Bottom centre" : text_opt(o, "position");
    opts["size"] = _as_int(o.value("size", json()), 10);
    return pdf_page_numbers(f, opts, l);
  };
  numbers.exts = PDF;
  numbers.accepts = "PDFs";
  numbers.picker = "PDF files";
  numbers.verb = "Number {n} PDF{s}";
  numbers.options = {_opt({"position", "choice", "Where", "Bottom centre", false,
                           {"Bottom centre", "Bottom right", "Bottom left", "Top centre", "Top right", "Top left"}}),
                     _opt({"format", "text", "Wording", "Page {n} of {total}", true, {},
                           "{n} becomes the page number, {total} the number of pages."}),
                     _opt({"size", "int", "Letter size", 10, true})};
  add(numbers);

  Task to_office = make("to_office", "PDF → Word or Excel", "Turn a PDF back into a file you can edit. Best for PDFs made from documents, not scans.", "PDF", "convert", "violet");
  to_office.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) {
    json opts = o;
    opts["format"] = office_format_of(text_opt(o, "format"));
    return pdf_to_office(f, opts, l);
  };
  to_office.exts = PDF;
  to_office.accepts = "PDFs";
  to_office.picker = "PDF files";
  to_office.verb = "Convert {n} PDF{s}";
  to_office.addon = "libreoffice";
  to_office.addon_unless = [] { return office::available("word"); };
  to_office.options = {_opt({"format", "choice", "Turn it into", "Word document (.docx)", false, labels(OFFICE_FORMATS)})};
  add(to_office);

  Task pictures = make("pictures", "Change picture format or size", "Turn iPhone HEIC photos into JPG, or make pictures smaller.", "Pictures", "image", "teal");
  pictures.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) {
    json opts = o;
    if (trim(text_opt(opts, "format")).empty()) opts["format"] = "JPG";
    // Comes in as a label and goes out as a number: "Medium (1600 px)" becomes 1600. A plain
    // number is accepted too.
    opts["max_px"] = pic_size_of(o.value("max_px", json()));
    opts["quality"] = _as_int(o.value("quality", json()), 85);
    return image_convert(f, opts, l);
  };
  pictures.exts = IMAGE_EXTS;
  pictures.accepts = "pictures";
  pictures.picker = "Pictures";
  pictures.verb = "Convert {n} picture{s}";
  // suffix_when keeps its default, so the suffix goes on only when the extension stays the same:
  // photo.jpg saved as JPG becomes photo_converted.jpg, while photo.heic becomes plain photo.jpg.
  pictures.suffix = "_converted";
  pictures.options = {_opt({"format", "choice", "Save as", "JPG", false, {"JPG", "PNG", "WEBP", "TIFF", "BMP"}}),
                      _opt({"max_px", "choice", "Size", "Keep the same size", false, labels(PIC_SIZE_TABLE)}),
                      _opt({"quality", "int", "JPG quality (1-95)", 85, true})};
  add(pictures);

  Task qr = make("qr", "Make a QR code", "Turn a web address or some text into a QR code picture.", "Pictures", "qr", "blue");
  qr.run = qr_runner;
  qr.verb = "Make the QR code";
  // With "none", task_run asks for no files and options_for offers no folder to save in, so this
  // task brings its own `dest`.
  qr.pick = "none";
  qr.dest = [] {
    std::error_code ec;
    fs::path desktop = home_dir() / "Desktop";
    return fs::is_directory(desktop, ec) ? desktop : home_dir();
  };
  qr.options = {_opt({"text", "text", "Web address or text", "", false, {}, "", "https://"}),
                _opt({"size", "int", "Picture size (pixels)", 600, true})};
  add(qr);

  Task excel_csv = make("excel_csv", "Excel → CSV", "Save every sheet of a workbook as its own CSV file.", "Spreadsheets", "table", "green");
  excel_csv.run = excel_to_csv;
  excel_csv.exts = EXCEL;
  excel_csv.accepts = "Excel workbooks (.xlsx)";
  excel_csv.picker = "Excel files";
  excel_csv.verb = "Convert {n} workbook{s}";
  add(excel_csv);

  Task csv_excel = make("csv_excel", "CSV → Excel", "Turn CSV files into proper Excel workbooks.", "Spreadsheets", "table", "green");
  csv_excel.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) {
    json opts = o;
    opts["combine"] = _truthy(o.value("combine", json()));
    if (trim(text_opt(opts, "name")).empty()) opts["name"] = "Combined";
    return csv_to_excel(f, opts, l);
  };
  csv_excel.exts = CSVS;
  csv_excel.accepts = "CSV files";
  csv_excel.picker = "CSV files";
  csv_excel.verb = "Convert {n} file{s}";
  csv_excel.options = {_opt({"combine", "check", "Put them all in one workbook (a sheet each)", false}),
                       _opt({"name", "text", "Name of the combined workbook", "Combined", false, {}, "", "",
                             json{{"combine", {true}}}})};
  add(csv_excel);

  Task rename = make("rename", "Rename many files", "Add text, number them or tidy their names - you see the result first.", "Files & folders", "rename", "amber");
  // _rename_opts builds a fresh object, so anything else in the options is dropped before
  // bulk_rename. TaskMixin::rename_preview goes through the same function, which keeps the preview
  // and the run in step.
  rename.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) { return bulk_rename(f, _rename_opts(o), l); };
  rename.verb = "Rename {n} file{s}";
  rename.wrap = false;
  // `text` applies to the first four modes, `replace` to the third and `start` to the fourth; the
  // last three modes use none of them.
  rename.options = {_opt({"mode", "choice", "How", "Add text at the start", false, RENAME_MODES}),
                    _opt({"text", "text", "Text", "", false, {}, "", "",
                          json{{"mode", {RENAME_MODES[0], RENAME_MODES[1], RENAME_MODES[2], RENAME_MODES[3]}}}}),
                    _opt({"replace", "text", "Replace with", "", false, {}, "", "", json{{"mode", {RENAME_MODES[2]}}}}),
                    _opt({"start", "int", "First number", 1, true, {}, "", "", json{{"mode", {RENAME_MODES[3]}}}})};
  add(rename);

  Task tidy = make("tidy", "Tidy a folder", "Sort loose files into Images, Documents, Installers and more.", "Files & folders", "folder", "teal");
  tidy.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) {
    json opts = o;
    // A missing `dry_run` would count as false, a real run. task_run prevents that by filling in
    // the option's default, true, before the runner is called.
    opts["dry_run"] = _truthy(o.value("dry_run", json()));
    opts["older_days"] = _as_int(o.value("older_days", json()), 0);
    return tidy_folder(f, opts, l);
  };
  tidy.verb = "Tidy the folder";
  tidy.pick = "none";
  tidy.wrap = false;
  tidy.options = {_opt({"folder", "folder", "Folder to tidy", (home_dir() / "Downloads").string()}),
                  _opt({"dry_run", "check", "Just show me what would move", true}),
                  _opt({"older_days", "int", "Only files older than (days, 0 = all)", 0, true})};
  add(tidy);

  Task duplicates = make("duplicates", "Find duplicate files", "Find identical copies taking up space. Nothing is deleted.", "Files & folders", "copies", "violet");
  duplicates.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) {
    json opts = o;
    opts["move"] = _truthy(o.value("move", json()));
    return find_duplicates(f, opts, l);
  };
  duplicates.accepts = "folders";
  duplicates.verb = "Look for duplicates";
  duplicates.pick = "folders";
  duplicates.wrap = false;
  duplicates.options = {_opt({"move", "check", "Move the extra copies into a '_duplicates' folder", false, true})};
  add(duplicates);

  Task zip = make("zip", "Zip files", "Pack files or folders into one .zip to send.", "Files & folders", "zip", "amber");
  zip.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) {
    json opts = o;
    if (text_opt(opts, "name").empty()) opts["name"] = "Archive";
    return zip_files(f, opts, l);
  };
  zip.accepts = "files or folders";
  zip.verb = "Zip {n} item{s}";
  zip.options = {_opt({"name", "text", "Name of the zip", "Archive"})};
  zip.defaults = [](const std::vector<fs::path>& items) {
    return json{{"name", items.size() == 1 ? first_stem(items) : std::string("Archive")}};
  };
  add(zip);

  Task unzip = make("unzip", "Unzip", "Unpack a .zip into a folder next to it.", "Files & folders", "unzip", "amber");
  unzip.run = intake::unzip_files;
  unzip.exts = std::set<std::string>{".zip"};
  unzip.accepts = "zip files";
  unzip.picker = "Zip files";
  unzip.verb = "Unzip {n} file{s}";
  unzip.options = {_opt({"password", "password", "Password (only if it has one)", "", true})};
  add(unzip);

  Task media_convert = make("media_convert", "Convert video or audio", "Make a video play anywhere (MP4), or keep just the sound (MP3).", "Video & audio", "film", "rose");
  media_convert.run = [](const std::vector<fs::path>& f, const json& o, const Log& l) {
    json opts = o;
    opts["format"] = media_format_of(text_opt(o, "format"));
    // The qualifier is needed: the local variable media_convert hides the function of the same
    // name.
    return intake::media_convert(f, opts, l);
  };
  media_convert.exts = MEDIA_EXTS;
  media_convert.accepts = "video or audio files";
  media_convert.picker = "Video and audio";
  media_convert.verb = "Convert {n} file{s}";
  media_convert.addon = "ffmpeg";
  media_convert.suffix = "_converted";
  media_convert.options = {_opt({"format", "choice", "Turn it into", "MP4 video (plays everywhere)", false, MEDIA_FORMATS})};
  add(media_convert);

  Task media_trim = make("media_trim", "Cut a clip", "Keep just part of a video or song, without losing quality.", "Video & audio", "clip", "rose");
  media_trim.run = intake::media_trim;
  media_trim.exts = MEDIA_EXTS;
  media_trim.accepts = "video or audio files";
  media_trim.picker = "Video and audio";
  media_trim.verb = "Cut {n} clip{s}";
  media_trim.addon = "ffmpeg";
  media_trim.options = {_opt({"start", "text", "Start at", "", false, {}, "", "for example 0:30"}),
                        _opt({"end", "text", "End at", "", false, {}, "Leave either empty to keep the beginning or the end.",
                              "for example 2:15"})};
  add(media_trim);

  Task text = make("text", "Clean up text", "Remove tracking from links, fix capitals, sort or de-duplicate lines.", "Text", "type", "blue");
  // The page cleans the text at once through text_transform; a run makes nothing.
  text.run = [](const std::vector<fs::path>&, const json&, const Log&) { return std::vector<fs::path>{}; };
  text.verb = "Clean up";
  text.pick = "text";
  text.wrap = false;
  text.options = {_opt({"mode", "choice", "What to do", "Remove tracking from links", false, TEXT_LABELS})};
  add(text);
  return t;
}

}  // namespace

const std::vector<Task>& TASK_LIST() {
  // A function-local static is built on first use, and C++ makes other threads wait while that
  // happens, so job threads and page calls can share the list without a lock.
  static const std::vector<Task> list = build();
  return list;
}

const Task* find_task(const std::string& id) {
  for (const auto& t : TASK_LIST())
    if (t.id == id) return &t;
  return nullptr;
}

// `key` is the text that Task::addon refers to, so the two must match. `find` is a function and
// not a stored path, so each status check and each run asks again whether the program is there.
const std::vector<Addon>& ADDONS() {
  static const std::vector<Addon> list = {
      {"libreoffice", "LibreOffice", [] { return find_soffice(); }, "about 350 MB",
       "It turns Word, Excel and PowerPoint files into PDFs and back.", "https://packages.debian.org/bookworm/libreoffice-writer-nogui",
       {"libreoffice-writer-nogui", "libreoffice-calc-nogui", "libreoffice-impress-nogui"}},
      {"tesseract", "Tesseract", [] { return vm::find_tesseract(); }, "about 50 MB",
       "It reads the words in photos and scanned pages.", "https://packages.debian.org/bookworm/tesseract-ocr",
       {"tesseract-ocr", "tesseract-ocr-eng"}},
      {"ffmpeg", "FFmpeg", [] { return find_ffmpeg(); }, "about 100 MB", "It converts and cuts video and audio files.",
       "https://packages.debian.org/bookworm/ffmpeg", {"ffmpeg"}},
  };
  return list;
}

const Addon* find_addon(const std::string& key) {
  for (const auto& a : ADDONS())
    if (a.key == key) return &a;
  return nullptr;
}

std::string install_sentence(const Addon& a) {
  std::string packages;
  for (const auto& p : a.packages) packages += " " + p;
  return "Install " + a.name + " from your software centre, or in a terminal: sudo apt install" + packages +
         " - then press Check again.";
}

// Describes the task without its options, which depend on the files and come from options_for.
// Null in `exts` means any file, null in `addon` means none.
json Task::meta() const {
  json e = json();
  if (exts) e = json(std::vector<std::string>(exts->begin(), exts->end()));
  return {{"id", id},       {"title", title},         {"desc", desc},         {"group", group},
          {"icon", icon},   {"tint", tint},           {"pick", pick},         {"verb", verb},
          {"min_files", min_files}, {"reorder", reorder}, {"addon", addon ? json(*addon) : json()},
          {"home", home},   {"accepts", accepts},     {"exts", e}};
}

// Works on a copy, since the task itself is shared. The save folder is appended first, then
// file-based defaults replace the fixed ones by key: with Report.pdf, Combine PDFs gets "Report
// combined" for `name`. Without files the fixed default stays.
json Task::options_for(const std::vector<fs::path>& files) const {
  json out = options;
  if (wrap && (pick == "files" || pick == "folders")) out.push_back(SAVE_TO);
  if (defaults && !files.empty()) {
    json d = defaults(files);
    for (auto& o : out)
      if (d.contains(o["key"].get<std::string>())) o["default"] = d[o["key"].get<std::string>()];
  }
  return out;
}

// Tells whether the add-on is wanted, not whether it is installed; task_run asks `find` for that
// separately. If addon_unless throws, the add-on counts as needed.
bool Task::needs_addon() const {
  if (!addon) return false;
  try {
    return !(addon_unless && addon_unless());
  } catch (...) {
    return true;
  }
}

Strength strength_of(const std::string& label) {
  for (const auto& [l, v] : STRENGTH)
    if (l == label) return v;
  return STRENGTH[0].second;
}

// Unlike strength_of, the fallback isn't a row of the table: 0.15 lies between "Light" at 0.12 and
// "Medium" at 0.2.
double opacity_of(const std::string& label) {
  for (const auto& [l, v] : OPACITY)
    if (l == label) return v;
  return 0.15;
}

// A number is cut to a whole one and kept from going below 0, so 800.7 gives 800 and -5 gives 0.
// The text "1600" isn't a label and gives 0.
int pic_size_of(const json& label) {
  if (label.is_number()) return std::max(0, _as_int(label, 0));
  if (!label.is_string()) return 0;
  for (const auto& [l, v] : PIC_SIZE_TABLE)
    if (l == label.get<std::string>()) return v;
  return 0;
}

// Handing back unknown text lets a caller pass a mode directly: "Sort lines A–Z" becomes "Sort
// lines", and "Sort lines" stays as it is.
std::string text_mode_of(const std::string& label) {
  for (size_t i = 0; i < TEXT_LABELS.size(); ++i)
    if (TEXT_LABELS[i] == label) return TEXT_MODES[i];
  return label;
}

// To be applied once: the right-hand texts aren't labels, so "Excel (.xlsx)" passed in again would
// come back as "Word (.docx)".
std::string office_format_of(const std::string& label) {
  for (const auto& [l, v] : OFFICE_FORMATS)
    if (l == label) return v;
  return "Word (.docx)";
}

std::string media_format_of(const std::string& label) {
  for (const auto& [l, v] : MEDIA_FORMAT_MAP)
    if (l == label) return v;
  return "MP4 (video)";
}

// Works on null as well as on an object, because text_opt and the check before opts.value() both
// guard against other JSON, so a preview can be asked for without options. An unknown mode becomes
// "Add prefix".
json _rename_opts(const json& opts) {
  std::string label = text_opt(opts, "mode"), mode = "Add prefix";
  for (const auto& [l, v] : RENAME_MAP)
    if (l == label) mode = v;
  return {{"mode", mode},
          {"text", text_opt(opts, "text")},
          {"replace", text_opt(opts, "replace")},
          {"start", _as_int(opts.is_object() ? opts.value("start", json()) : json(), 1)}};
}

// Reads a JSON number or text and cuts fractions towards zero: 3.9 gives 3, "-2.7" gives -2. A
// boolean, null, list, object or blank text gives the fallback.
int _as_int(const json& v, int fallback) {
  double d = 0;
  if (v.is_number()) d = v.get<double>();
  else if (v.is_string()) {
    std::string s = v.get<std::string>();
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    if (a == std::string::npos) return fallback;
    s = s.substr(a, b - a + 1);
    // from_chars ignores the locale and may stop early, so `end` must reach the end of the text:
    // "12px" is refused, not read as 12. "+5" is refused too, while "1e3" gives 1000.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  } else {
    return fallback;
  }
  // from_chars also accepts words such as "inf" and "nan", and converting a double outside the
  // range of int is undefined. The limit of 2e9 lies under the largest 32-bit int, 2147483647, so
  // the cast is defined.
  if (!std::isfinite(d) || std::fabs(d) > 2e9) return fallback;
  return static_cast<int>(std::trunc(d));
}

// A number counts as yes when it equals 1, so 2 is no. Texts are matched exactly: "True" is yes,
// "TRUE" is no.
bool _truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v == 1;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    return s == "1" || s == "true" || s == "True" || s == "on" || s == "yes";
  }
  return false;
}

std::string text_opt(const json& opts, const std::string& key) {
  // The test for the key must come before opts[key]: on a const object, reading a missing key that
  // way is undefined. A number isn't converted, so 600 gives an empty text.
  if (!opts.is_object() || !opts.contains(key) || !opts[key].is_string()) return "";
  return opts[key].get<std::string>();
}

}  // namespace vm::intake
