// Where the program finds its own files: the page (ui/), data/ and brand.json beside it.
#pragma once

#include <filesystem>
#include <vector>

namespace vm {

// The folder holding the running program.
std::filesystem::path program_dir();
// The page's folder, ui/ beside the program.
std::filesystem::path ui_dir();
// data/ beside the program (brand.json, prompts.json).
std::filesystem::path data_dir();
// brand.json candidates in lookup order: the built record beside the program, then data/.
std::vector<std::filesystem::path> brand_candidates();
// The person's home folder (HOME).
std::filesystem::path home_dir();

}  // namespace vm
