// The report document's size cap at its worst: two full tails (launcher.log and the game log) of
// control characters, each written as six bytes. Prints the documents written, the time and the
// peak heap the cap loop takes.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "core/report/report.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocation(void* p) {
  if (p == nullptr)
    return;
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr)
    throw std::bad_alloc();
  note_allocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr)
    live_bytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

namespace report = quarvel::report;

// size bytes of \x01, a line feed every `line` bytes (none with line 0).
std::string control_text(std::size_t size, std::size_t line) {
  std::string out(size, '\x01');
  if (line != 0) {
    for (std::size_t i = line - 1; i < size; i += line)
      out[i] = '\n';
  }
  return out;
}

void run(const char* name, std::size_t line) {
  report::Report r;
  r.kind = "crash";
  r.launcher = "1.3.2";
  r.platform = "linux-x86_64";
  r.graphics = nullptr;
  r.files.push_back({std::string(report::launcher_log_name),
                     control_text(report::launcher_log_tail_bytes, line),
                     report::launcher_log_tail_bytes, false});
  r.files.push_back({std::string(report::game_log_name),
                     control_text(report::game_log_tail_bytes, line), report::game_log_tail_bytes,
                     false});
  const std::size_t before = live_bytes.load();
  peak_bytes = before;
  report::CapPasses passes;
  const auto start = std::chrono::steady_clock::now();
  const std::string document = report::report_json(r, &passes);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf(
      "%-34s documents written %zu, final %zu bytes, %.1f ms, peak heap %.1f MiB above the "
      "%.1f MiB of texts\n",
      name, passes.writes, document.size(),
      std::chrono::duration<double, std::milli>(elapsed).count(),
      static_cast<double>(peak_bytes.load() - before) / (1024.0 * 1024.0),
      static_cast<double>(report::launcher_log_tail_bytes + report::game_log_tail_bytes) /
          (1024.0 * 1024.0));
}

}  // namespace

int main() {
  run("control characters, LF every 100", 100);
  run("control characters, LF every 4096", 4096);
  run("control characters, no LF", 0);
  return 0;
}
