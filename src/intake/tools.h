// What every file tool shares: the extension sets, the tools' failure sentence, finding
// LibreOffice, tesseract and ffmpeg, LibreOffice's conversion runner (on the one program runner,
// frame/programs.h) and the opening of pictures.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <vips/vips8>

#include "base/errors.h"
#include "frame/picture_files.h"
#include "frame/programs.h"

struct pdf_document;
struct fz_image;

namespace vm::intake {

namespace fs = std::filesystem;

inline const std::set<std::string> IMAGE_EXTS = {".bmp", ".gif", ".heic", ".heif", ".jpeg",
                                                 ".jpg", ".png", ".tif", ".tiff", ".webp"};
inline const std::set<std::string> OFFICE_EXTS = {".csv", ".doc", ".docx", ".odp", ".ods", ".odt",
                                                  ".ppt", ".pptx", ".rtf", ".txt", ".xls", ".xlsx"};
inline const std::set<std::string> MEDIA_EXTS = {".aac", ".avi", ".flac", ".m4a", ".m4v", ".mkv",
                                                 ".mov", ".mp3", ".mp4", ".ogg", ".wav", ".webm"};

// One plain sentence for the person about the whole run (a program missing, an input wrong).
class ToolError : public UserError {
 public:
  using UserError::UserError;
};

// Where outside programs are looked for and how long LibreOffice may take. The program uses the
// defaults; tests build their own (hide LibreOffice, shorten the limit) and install it.
struct Programs {
  std::optional<std::string> search_path;  // null: the PATH of the moment
  std::vector<fs::path> soffice_places = {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice",
                                          "/snap/bin/libreoffice"};
  int soffice_timeout = 180;  // opening a file through its PDF copy
  int tool_timeout = 600;     // a file tool's conversion
  int media_timeout = 3600;   // one ffmpeg run over a video
};
Programs programs();
void set_programs(Programs p);

// LibreOffice and ffmpeg; Tesseract's finder is vm::find_tesseract (frame/programs.h).
std::optional<fs::path> find_soffice();
std::optional<fs::path> find_ffmpeg();

// A new owner-only temporary folder, removed with everything in it when this goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vm-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// LibreOffice run headless on `src` with a profile of its own (lay_out_profile, lo_profile.h) in
// `dir`: `conversion` stands between "--norestore" and "--outdir". The result file (if any) is
// `dir/<stem>.<ext>`. Throws ProgramTimeout past `timeout` seconds, and ProgramStopped once
// `stop` (if given) answers true.
struct SofficeRun {
  ProgramResult result;
  std::unique_ptr<TempDir> dir;
};
SofficeRun soffice_convert(const fs::path& soffice, const std::vector<std::string>& conversion,
                           const fs::path& src, int timeout, std::function<bool()> stop = {});

// "<name> is password-protected. ..." when an ODF or OOXML file is locked with a password (LibreOffice
// then exits 0 and writes nothing), else nothing.
std::optional<std::string> office_lock_sentence(const fs::path& src);

// Starts the picture library once for the program.
void start_vips();
// What the file's first bytes say it is (frame/picture_files.h).
using vm::picture_kind;

// The picture turned upright by its EXIF orientation, measured from its header first
// (measure_picture, frame/picture_files.h: a size no real picture has is a PictureRefused); when
// `longest` > 0, shrunk while loading to fit longest x longest (never enlarged). A HEIC/HEIF
// without HEIF support is a ToolError. Each kind opens only through its own loader, by its
// first bytes; a file that is none of them is a PictureRefused.
vips::VImage open_image(const fs::path& path, int longest = 0);
// The picture's stored width and height from its header (nothing of its pixels is read).
// PictureRefused as open_image.
std::pair<int, int> picture_size(const fs::path& path);
// The EXIF orientation the picture is stored with (1: upright, also when it has none).
int image_orientation(const fs::path& path);
// Every frame of a multi-frame picture (TIFF pages, GIF frames), in order; else the one picture
// upright. Frames are handed over one at a time, so that one is let go before the next is read.
void each_image_frame(const fs::path& path, const std::function<void(vips::VImage)>& take);

// A new last page of width x height points that the picture fills. Throws MupdfError.
void add_picture_page(pdf_document* doc, fz_image* image, float width, float height);

// The lower-cased extension with its dot.
std::string ext_of(const fs::path& path);

}  // namespace vm::intake
