// The benchmarks' scratch space: a temporary folder removed with everything in it at the end (the
// tests' own, so that there is one) and whole files written into it.
#pragma once

#include <filesystem>
#include <string_view>

#include "tests/support/temp_folder.hpp"

namespace quarvel::bench {

using ScratchFolder = testing::TempFolder;

// Writes content as the whole file, making its folders first; throws std::runtime_error when the
// file cannot be written.
void write_file(const std::filesystem::path& file, std::string_view content);

}  // namespace quarvel::bench
