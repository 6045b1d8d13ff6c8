// The picture tools: change a picture's format or size, make pictures smaller, and put pictures
// into one PDF, a page each. Results go into `outdir`; a job's pictures are worked on at once.
#pragma once

#include <functional>
#include <vector>

#include <vips/vips8>

#include "intake/task_table.h"

namespace vm::intake {

// Each picture upright in `format` (JPG, PNG, WEBP, TIFF, BMP; default JPG), its longer side cut to
// `max_px` (0: kept), at `quality` (JPG and WEBP, default 85); "<stem>.<ext>" in outdir.
std::vector<fs::path> image_convert(const std::vector<fs::path>& files, const json& opts, const Log& log);
// image_convert with the format JPG. `keep(source, made, log)` may refuse a result (it is removed).
std::vector<fs::path> image_compress(const std::vector<fs::path>& files, const json& opts, const Log& log,
                                     const std::function<bool(const fs::path&, const fs::path&, const Log&)>& keep = {});
// One PDF of the pictures in order, a page each at 150 dots per inch, named by `name` ("images").
// ToolError "Select some images." without pictures.
std::vector<fs::path> images_to_pdf(const std::vector<fs::path>& files, const json& opts, const Log& log);

// A picture's longer side cut to `max_px` (0 or more than it: unchanged), Lanczos3.
vips::VImage fit_within(const vips::VImage& im, int max_px);
// The picture as 8-bit sRGB or grey, transparency laid on white (what a JPEG can hold).
vips::VImage on_white(vips::VImage im, bool keep_grey = true);

// The JPEG's bytes without the segments that carry camera, place and editing details (Exif,
// XMP, IPTC, comments); the compressed picture itself is unchanged.
std::string jpeg_without_details(const std::string& jpeg);

}  // namespace vm::intake
