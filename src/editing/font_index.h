// The index of the fonts installed on this computer (font key -> file), for retyped text and the
// handwriting fonts of signatures. Built once per run and per home folder, trusted from
// "fontcache.json" in the config folder while the number of font files is unchanged.
#pragma once

#include <filesystem>
#include <vector>

#include "pdf/fonts.h"

namespace vm::editing {

// The system's font folders: /usr/share/fonts, ~/.fonts, ~/.local/share/fonts.
std::vector<std::filesystem::path> font_folders();

// The index, built on first use under a lock of its own (two threads asking together build it
// once); later calls answer at once. Never throws for unreadable folders, files or cache.
const pdf::FontIndex& installed_fonts();

}  // namespace vm::editing
