// The scan tray: pages gathered from the scanner and the phone, turned, removed and reordered,
// then written as one PDF that looks like a scan (the paper found in a photo, its background
// made white). The tray's folder holds photos of letters and identity papers: only its owner
// may read it, and it goes with the tray.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vips/vips8>

namespace vm::intake {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline constexpr int MAX_PAGES = 200;
inline constexpr int THUMB_PX = 220;
inline constexpr int PAGE_LONG_PX = 2200;
inline constexpr double PAGE_MARGIN = 18;

struct PaperSize {
  double width, height;  // points, portrait
};
inline constexpr PaperSize A4{595.28, 841.89};
inline constexpr PaperSize LETTER{612, 792};

// A picture of 8-bit grey samples, rows packed.
struct Grey {
  int width = 0, height = 0;
  std::vector<uint8_t> px;
  uint8_t at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

// A crop box in pixels: left and top included, right and bottom excluded.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The picture (any bands) as 8-bit grey samples.
Grey grey_of(const vips::VImage& im);

// The sheet of paper in a photo of it lying on a darker surface, when it stands out clearly;
// nothing otherwise (a very light or dark photo, a sheet filling nearly all or little of it).
std::optional<Box> paper_box(const vips::VImage& im);
// The page made to look like a scan: cropped to its paper, grey, contrast stretched, the paper
// made white, sharpened a little.
Grey clean_page(const vips::VImage& im);

// "letter" where the locale in force for paper (LC_ALL, LC_PAPER, LANG) names a country that
// uses it, else "a4".
std::string default_paper();
// ~/Documents, else ~/OneDrive/Documents, else the home folder.
fs::path documents_folder();

class PhoneServer;

struct TrayPage {
  std::string id;      // 10 hexadecimal digits
  fs::path path;       // its picture in the tray's folder
  std::string source;  // "scanner" or "phone"
  int rot = 0;         // 0, 90, 180, 270 clockwise
  int w = 0, h = 0;    // size upright
  vips::VImage small;  // upright, on white, shrunk to fit the thumbnail box: thumbnails turn this
  std::map<int, std::string> thumbs;  // data URLs by rotation
  std::string key() const { return id + ":" + std::to_string(rot); }
};

struct ScannerState {
  std::string state = "idle";  // "idle", "running", "done", "cancelled", "nodevice", "error"
  std::optional<std::string> error;
};

// What scan_make_pdf writes: the paper ("auto", "a4", "letter", "image") and whether pages are cleaned.
struct PdfChoice {
  bool clean = true;
  std::string paper = "auto";
  fs::path folder;
};

class Tray {
 public:
  // Makes the tray's owner-only folder ("vorlane_scan_..."). Throws the file error.
  Tray();
  // close().
  ~Tray();
  // Stops the phone server and removes the folder with every picture in it; the tray takes no
  // pages after. A second close does nothing.
  void close();
  // Whether close() was called: a scan under way stops its scanner program then.
  bool closed();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const fs::path& dir() const { return dir_; }
  // Puts the picture at `path` (inside the tray's folder) in as the last page. UserError with the
  // 200-pages sentence when the tray is full (the file is then removed); the picture's own
  // failure when it doesn't open. Answers the page count.
  size_t add(const fs::path& path, const std::string& source);
  size_t count();
  bool full();

  // The page's record of the tray: pages (a thumbnail only for keys not in `known`), scanner,
  // phone, notice. A final scanner state is answered once, then it is idle again.
  json status(const std::set<std::string>& known);
  // "rotate", "delete" or "move"; UserError for a page not in the tray or another action.
  json page_action(const std::string& op, const std::string& id, const json& arg);
  std::vector<TrayPage> pages();

  ScannerState scanner();
  void set_scanner(ScannerState s);
  // Marks the scanner running unless it runs already; true when this call started it.
  bool claim_scanner();

  void set_notice(std::optional<std::string> notice);

  // The tray's phone server (null when none runs); the tray owns it.
  std::shared_ptr<PhoneServer> phone();
  void set_phone(std::shared_ptr<PhoneServer> server);
  // Forgets `server` when it is still the tray's one.
  void forget_phone(const PhoneServer* server);

 private:
  std::string thumbnail(TrayPage& page);

  fs::path dir_;
  std::recursive_mutex lock_;
  std::vector<TrayPage> pages_;
  ScannerState scanner_;
  std::optional<std::string> notice_;
  std::shared_ptr<PhoneServer> phone_;
  bool closed_ = false;
};

// The tray's pages in `choice.folder` as "Scan <date> <time>.pdf" (never over a file). Answers
// path, name, folder, pages, status. UserError when there are no pages or the folder is gone.
json make_scan_pdf(const std::vector<TrayPage>& pages, const PdfChoice& choice);

// The PDF page size for a picture of w x h pixels on `paper`, and where the picture stands on it.
struct PagePlace {
  double page_w, page_h;
  double x, y, w, h;  // the picture's box, PDF space (origin bottom left)
};
PagePlace place_on_paper(int w, int h, const std::string& paper, bool cleaned);

}  // namespace vm::intake
