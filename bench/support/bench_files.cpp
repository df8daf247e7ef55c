// Whole files for the benchmarks' scratch folders.
#include "bench/support/bench_files.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace quarvel::bench {

void write_file(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::create_directories(file.parent_path());
  // Binary mode keeps line ends unchanged, so the file's size equals content.size(); trunc drops
  // what an earlier file held.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Also catches a failed open.
  if (!out)
    throw std::runtime_error("write failed: " + file.string());
}

}  // namespace quarvel::bench
