// Page pictures for the page: PNG for pages (quick to make, lossless), JPEG for thumbnails.
#pragma once

#include <string>

#include "pdf/pdf_model.h"

namespace vm::pdf {

// PNG with a fast deflate level: encoding costs far more than drawing at the default level.
std::string encode_png(const Picture& p);
// The same from rows of packed RGB samples `stride` bytes apart.
std::string encode_png(const unsigned char* rgb, int width, int height, size_t stride);
// A display list drawn at `zoom` (as `draw`) and encoded as PNG straight from MuPDF's pixels.
std::string draw_png(fz_display_list* list, double zoom);
// Baseline JPEG at the given quality (1-100); `optimise` computes Huffman tables for the picture
// (smaller files, a little slower).
std::string encode_jpeg(const Picture& p, int quality, bool optimise = false);
// The same from `components` (1: grey, 3: RGB) packed samples a pixel, rows `stride` bytes apart.
std::string encode_jpeg(const unsigned char* samples, int width, int height, int components, size_t stride,
                        int quality, bool optimise = false);

}  // namespace vm::pdf
