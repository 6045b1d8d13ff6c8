// QR codes: the picture drawn from a text (also the phone link's picture) and the QR task's runner.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "intake/task_table.h"

namespace vm::intake {

// A QR code of the text (level M, the smallest version that holds it, 8-bit data) with a quiet
// zone of 4 modules, each module an integral square of pixels, the picture at most `size_px` a
// side unless one pixel a module is already more: 8-bit grey PNG bytes. ToolError "That's too
// much text for one QR code." when no version holds it.
std::string qr_png(const std::string& text, int size_px = 600);

// qr_png written to `target` through a fresh file beside it moved into place. Answers `target`.
std::filesystem::path make_qr(const std::string& text, const std::filesystem::path& target, int size_px = 600);

// The QR task: `text` and `size` into "QR code - <name part>.png" in `outdir`.
std::vector<std::filesystem::path> qr_runner(const std::vector<std::filesystem::path>& files, const json& opts,
                                             const Log& log);

// The name part of a QR picture: the text after its last "//", runs of other than A-Z, a-z and
// 0-9 as "_", cut to 30 and stripped of "_", or "code".
std::string qr_name_part(const std::string& text);

}  // namespace vm::intake
