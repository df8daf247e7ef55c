// Hashing game files from disk on one or several threads, read in turn or read ahead: the length
// rules, the verdicts in file order, files that change while they are read, the gate and errors.
#include "core/repair/file_hash.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/platform/files.hpp"
#include "core/text/sha256.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::repair {
namespace {

using namespace std::chrono_literals;

// One way to run the scan: threads, read-ahead, small files read in batches, and small buffers,
// so a few kilobytes cross many pieces and file ends, and a short window of files ahead.
struct Mode {
  const char* name;
  std::size_t threads;
  bool read_ahead;
  std::size_t batch;  // files below a quarter of the 4 KiB buffer go in batches of 4; 0: none
};
constexpr Mode kModes[] = {
    {"one thread, in turn", 1, false, 0},    {"one thread, read ahead", 1, true, 0},
    {"three threads, in turn", 3, false, 0}, {"three threads, read ahead", 3, true, 0},
    {"one thread, batches", 1, false, 4},    {"three threads, batches, read ahead", 3, true, 4},
};

install::EngineLimits limits_for(const Mode& mode) {
  install::EngineLimits l;
  l.scan_threads = mode.threads;
  l.scan_files_ahead = 8;
  l.scan_read_buffer = 4096;
  l.scan_read_ahead = mode.read_ahead;
  l.scan_read_ahead_slots = 4;  // 1 KiB parts
  l.scan_batch_files = mode.batch;
  return l;
}

std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xff);
  return s;
}

struct Verdict {
  std::optional<FileDigest> digest;
  std::uint64_t hashed = 0;
};

struct Outcome {
  Status status;
  std::vector<Verdict> verdicts;
  std::atomic<std::size_t> handed_back{0};  // verdicts.size(), for other threads to read
  std::atomic<std::uint64_t> pieces{0};
};

// Runs the scan; on_piece runs after each piece is counted (from any scan thread).
void run(Outcome& out, const std::vector<FileCheck>& checks, const install::TaskControl& control,
         const install::EngineLimits& limits,
         const std::function<void(std::uint64_t)>& on_piece = {},
         const std::function<void(std::size_t)>& on_file = {}) {
  out.status = hash_files(
      checks, control,
      [&](std::uint64_t n) {
        out.pieces += n;
        if (on_piece)
          on_piece(n);
      },
      [&](std::size_t i, std::optional<FileDigest> d, std::uint64_t hashed) {
        EXPECT_EQ(i, out.verdicts.size()) << "files in order, each once";
        out.verdicts.push_back({std::move(d), hashed});
        ++out.handed_back;
        if (on_file)
          on_file(i);
      },
      limits);
}

TEST(HashFiles, EveryLengthAndEveryFailureInOneRun) {
  testing::TempFolder tmp;
  const std::vector<std::size_t> lengths = {50'000, 0, 1, 1023, 1024, 1025, 4095, 4096, 4097};
  std::filesystem::create_directory(tmp / "folder");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  std::vector<FileCheck> checks;
  std::vector<std::optional<std::string>> expected;
  std::uint64_t hashed = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const auto file = tmp / fmt::format("f{}", i);
    testing::write_text(file, pattern(lengths[i], static_cast<unsigned>(i)));
    // Every other sound file is read through a link to it.
    const auto path = i % 2 == 0 ? file : tmp / fmt::format("link{}", i);
    if (i % 2 == 1)
      std::filesystem::create_symlink(file, path);
    checks.push_back({path, lengths[i]});
    expected.push_back(text::sha256_hex(pattern(lengths[i], static_cast<unsigned>(i))));
    hashed += lengths[i];
    // A failing file after each sound one, of every kind in turn.
    switch (i % 6) {
      case 0:
        checks.push_back({tmp / "missing", 3});
        break;
      case 1:
        checks.push_back({file, lengths[i] + 1});  // another length: not read
        break;
      case 2:
        checks.push_back({std::nullopt, 0});  // no path at all
        break;
      case 3:
        checks.push_back({tmp / "folder", 0});  // a folder does not read
        break;
      case 4:
        checks.push_back({tmp / "fifo", 0});  // nor a FIFO, and its open does not wait
        break;
      default:
        checks.push_back({tmp / "dangling", 0});
        break;
    }
    expected.push_back(std::nullopt);
  }
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Outcome out;
    run(out, checks, install::TaskControl{}, limits_for(mode));
    ASSERT_TRUE(out.status);
    ASSERT_EQ(out.verdicts.size(), checks.size()) << "one verdict per file";
    for (std::size_t i = 0; i < checks.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(out.verdicts[i].digest.has_value(), expected[i].has_value());
      if (!expected[i]) {
        EXPECT_EQ(out.verdicts[i].hashed, 0u) << "not read";
        continue;
      }
      EXPECT_EQ(text::to_hex(out.verdicts[i].digest->sha256), *expected[i]) << "digest";
      EXPECT_EQ(out.verdicts[i].digest->mtime, platform::last_write_time_ns(*checks[i].file))
          << "last-write time";
      EXPECT_EQ(out.verdicts[i].hashed, checks[i].size) << "every byte went to on_piece";
    }
    EXPECT_EQ(out.pieces.load(), hashed) << "every byte of the sound files reported once";
  }
}

TEST(HashFiles, ManySmallFilesAcrossFoldersComeBackInOrder) {
  // Several hundred files of 0 to 3 KiB, a few large ones among them (read ahead while the small
  // ones pass them on other threads and wait for the window), and a damaged file now and then.
  testing::TempFolder tmp;
  std::vector<FileCheck> checks;
  std::vector<std::optional<std::string>> expected;
  for (std::size_t i = 0; i < 600; ++i) {
    const std::size_t length = i % 100 == 3 ? 40'000 : (i * 37) % 3000;
    const auto file = tmp / fmt::format("d{}", i / 50) / fmt::format("f{}", i);
    std::filesystem::create_directories(file.parent_path());
    const std::string content = pattern(length, static_cast<unsigned>(i));
    testing::write_text(file, content);
    const bool damaged = i % 97 == 5;
    checks.push_back({file, damaged ? length + 1 : length});
    expected.push_back(damaged ? std::nullopt : std::optional(text::sha256_hex(content)));
  }
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Outcome out;
    run(out, checks, install::TaskControl{}, limits_for(mode));
    ASSERT_TRUE(out.status);
    ASSERT_EQ(out.verdicts.size(), checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(out.verdicts[i].digest.has_value(), expected[i].has_value());
      if (expected[i]) {
        EXPECT_EQ(text::to_hex(out.verdicts[i].digest->sha256), *expected[i])
            << "this file's own digest";
      }
    }
  }
}

TEST(HashFiles, FilesBelowABaseAreOpenedInTheirFolders) {
  // Each scan thread keeps the folder of its last file open: files that go back and forth between
  // folders, a folder reached through a link, and folders that do not open (missing, a file, a
  // dangling link), whose files fail one after the other while the next folder's still read.
  testing::TempFolder tmp;
  const auto base = tmp / "base";
  for (const char* folder : {"a/deep", "b", "real"})
    std::filesystem::create_directories(base / folder);
  std::filesystem::create_directory_symlink(base / "real", base / "linked");
  std::filesystem::create_directory_symlink(base / "nowhere", base / "dangling");
  testing::write_text(base / "plain", "not a folder");
  struct Case {
    std::string path;  // below base; empty: no file
    std::size_t length;
    bool sound;
  };
  const std::vector<Case> cases = {
      {"top", 10, true},          {"a/one", 2000, true},      {"b/one", 3000, true},
      {"a/two", 0, true},         {"a/deep/one", 5000, true}, {"a/three", 1, true},
      {"missing/one", 0, false},  {"missing/two", 0, false},  {"b/two", 4097, true},
      {"linked/one", 700, true},  {"real/two", 800, true},    {"plain/one", 0, false},
      {"dangling/one", 0, false}, {"b/missing", 0, false},    {"", 0, false},
      {"b/three", 20'000, true},  {"a/deep/two", 4096, true}, {"linked/three", 900, true},
      {"a/four", 1024, true},     {"top2", 4095, true},
  };
  std::vector<std::optional<std::string>> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string content = pattern(c.length, static_cast<unsigned>(i));
    // "linked/..." lands in "real/" through the link.
    if (c.sound && !c.path.starts_with("linked/"))
      testing::write_text(base / c.path, content);
    else if (c.sound)
      testing::write_text(base / "real" / c.path.substr(7), content);
    expected.push_back(c.sound ? std::optional(text::sha256_hex(content)) : std::nullopt);
  }
  const RefOf ref_of = [&](std::size_t i) { return FileRef{cases[i].path, cases[i].length}; };
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    std::vector<std::optional<FileDigest>> verdicts;
    const Status status = hash_files(
        base, cases.size(), ref_of, install::TaskControl{}, [](std::uint64_t) {},
        [&](std::size_t i, std::optional<FileDigest> d, std::uint64_t) {
          EXPECT_EQ(i, verdicts.size());
          verdicts.push_back(std::move(d));
        },
        limits_for(mode));
    ASSERT_TRUE(status);
    ASSERT_EQ(verdicts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].path);
      ASSERT_EQ(verdicts[i].has_value(), expected[i].has_value());
      if (expected[i]) {
        EXPECT_EQ(text::to_hex(verdicts[i]->sha256), *expected[i]);
        EXPECT_EQ(verdicts[i]->mtime, platform::last_write_time_ns(base / cases[i].path));
      }
    }
  }
}

TEST(HashFiles, FileThatChangesLengthWhileReadFails) {
  // The change comes after the file's first piece is hashed: the rest of the read sees it. The
  // file is far larger than the read-ahead's parts, so the reader cannot have passed it already.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  };
  const std::vector<Case> cases = {
      {"grows", [](const auto& f) { std::filesystem::resize_file(f, 60'000); }},
      {"shrinks", [](const auto& f) { std::filesystem::resize_file(f, 10'000); }},
      {"emptied", [](const auto& f) { std::filesystem::resize_file(f, 0); }},
  };
  for (const Case& c : cases) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, mode.name));
      testing::TempFolder tmp;
      testing::write_text(tmp / "before", pattern(2000, 1));
      testing::write_text(tmp / "changing", pattern(50'000));
      testing::write_text(tmp / "after", pattern(3000, 2));
      const std::vector<FileCheck> checks = {
          {tmp / "before", 2000}, {tmp / "changing", 50'000}, {tmp / "after", 3000}};
      install::EngineLimits limits = limits_for(mode);
      limits.scan_threads = 1;  // the first piece after the first verdict is the changing file's
      bool changed = false;
      Outcome out;
      run(out, checks, install::TaskControl{}, limits, [&](std::uint64_t) {
        if (out.handed_back.load() == 1 && !changed) {
          changed = true;
          c.change(tmp / "changing");
        }
      });
      ASSERT_TRUE(out.status);
      ASSERT_TRUE(changed) << "the change was made";
      ASSERT_EQ(out.verdicts.size(), 3u);
      EXPECT_TRUE(out.verdicts[0].digest) << "the file before";
      EXPECT_FALSE(out.verdicts[1].digest) << "the file that changed";
      EXPECT_LT(out.verdicts[1].hashed, 50'000u);
      ASSERT_TRUE(out.verdicts[2].digest) << "the file after";
      EXPECT_EQ(text::to_hex(out.verdicts[2].digest->sha256), text::sha256_hex(pattern(3000, 2)));
    }
  }
}

TEST(HashFiles, UnreadableFileFailsAndTheRestGoOn) {
  testing::TempFolder tmp;
  testing::write_text(tmp / "open", pattern(5000, 3));
  // A regular file (empty by its metadata) whose first read fails: this process's memory at
  // address 0, which is never mapped.
  // And a file longer than its metadata says, read in the same batch: the kernel's own text.
  std::vector<FileCheck> checks = {
      {"/proc/self/mem", 0}, {"/proc/self/stat", 0}, {tmp / "open", 5000}};
  if (::geteuid() != 0) {
    // Permissions hold back anyone but root.
    testing::write_text(tmp / "locked", pattern(5000));
    std::filesystem::permissions(tmp / "locked", std::filesystem::perms::none);
    checks.push_back({tmp / "locked", 5000});
  }
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Outcome out;
    run(out, checks, install::TaskControl{}, limits_for(mode));
    ASSERT_TRUE(out.status);
    ASSERT_EQ(out.verdicts.size(), checks.size());
    EXPECT_FALSE(out.verdicts[0].digest) << "a read that fails";
    EXPECT_FALSE(out.verdicts[1].digest) << "a file that reads longer than its length";
    EXPECT_TRUE(out.verdicts[2].digest) << "the next file";
    if (checks.size() > 3) {
      EXPECT_FALSE(out.verdicts[3].digest) << "a file that does not open";
    }
  }
}

TEST(HashFiles, EmptyList) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Outcome out;
    run(out, {}, install::TaskControl{}, limits_for(mode));
    EXPECT_TRUE(out.status);
    EXPECT_TRUE(out.verdicts.empty());
  }
}

// Files of 50 000 bytes (49 pieces of a 1 KiB part each, or 13 of the 4 KiB buffer).
std::vector<FileCheck> large_files(const testing::TempFolder& tmp, std::size_t count) {
  testing::write_text(tmp / "f", pattern(50'000));
  return std::vector<FileCheck>(count, FileCheck{tmp / "f", 50'000});
}

TEST(HashFiles, CancelEndsEveryThreadAtItsNextPiece) {
  testing::TempFolder tmp;
  const auto checks = large_files(tmp, 12);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    install::TaskControl control;
    std::atomic<int> pieces{0};
    std::atomic<bool> cancelled{false};
    std::atomic<int> after_cancel{0};
    Outcome out;
    run(out, checks, control, limits_for(mode), [&](std::uint64_t) {
      if (cancelled.load()) {
        ++after_cancel;  // reported once the cancel was made
      } else if (++pieces == 30) {
        control.cancel();
        cancelled.store(true);
      }
    });
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().kind(), ErrorKind::cancelled);
    // Each other thread may finish the piece it had already passed the gate for, no more.
    EXPECT_LE(after_cancel.load(), static_cast<int>(mode.threads) - 1) << "pieces after the cancel";
    EXPECT_LT(out.verdicts.size(), checks.size()) << "the scan did not run to its end";
  }
}

TEST(HashFiles, CancelAtTheLastPieceOfAFileEndsTheScan) {
  // The cancel comes after the thread's last gate for the file; its verdict is not handed back,
  // and with a full window the next file must not be waited for.
  testing::TempFolder tmp;
  testing::write_text(tmp / "small", pattern(100));
  const std::vector<FileCheck> checks(6, FileCheck{tmp / "small", 100});
  for (const std::size_t ahead : {1, 8}) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(fmt::format("{} files ahead, {}", ahead, mode.name));
      install::EngineLimits limits = limits_for(mode);
      limits.scan_files_ahead = ahead;
      install::TaskControl control;
      Outcome out;
      run(out, checks, control, limits, [&](std::uint64_t) { control.cancel(); });
      ASSERT_FALSE(out.status);
      EXPECT_EQ(out.status.error().kind(), ErrorKind::cancelled);
      EXPECT_TRUE(out.verdicts.empty()) << "no verdict once cancelled";
    }
  }
}

TEST(HashFiles, PauseHoldsEveryThreadUntilTheResume) {
  testing::TempFolder tmp;
  const auto checks = large_files(tmp, 8);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    install::TaskControl control;
    std::atomic<int> pieces{0};
    std::atomic<bool> paused{false};
    std::atomic<int> after_pause{0};
    Outcome out;
    std::thread scan([&] {
      run(out, checks, control, limits_for(mode), [&](std::uint64_t) {
        if (paused.load()) {
          ++after_pause;  // reported once the pause was made
        } else if (++pieces == 20) {
          control.pause();
          paused.store(true);
        }
      });
    });
    // Bounded wait for the pause to be reached, then a while longer to see it hold.
    for (int i = 0; i < 5000 && !paused.load(); ++i)
      std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);
    // Each other thread may finish the piece it had already passed the gate for, no more.
    EXPECT_LE(after_pause.load(), static_cast<int>(mode.threads) - 1) << "held while paused";
    EXPECT_LT(out.handed_back.load(), checks.size()) << "not done while paused";
    control.resume();
    scan.join();
    ASSERT_TRUE(out.status);
    ASSERT_EQ(out.verdicts.size(), checks.size()) << "finished after the resume";
    for (const auto& v : out.verdicts) {
      ASSERT_TRUE(v.digest);
      EXPECT_EQ(text::to_hex(v.digest->sha256), text::sha256_hex(pattern(50'000)));
    }
  }
}

TEST(HashFiles, CancelWhilePausedWakesEveryThread) {
  testing::TempFolder tmp;
  const auto checks = large_files(tmp, 8);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    install::TaskControl control;
    std::atomic<int> pieces{0};
    Outcome out;
    std::thread scan([&] {
      run(out, checks, control, limits_for(mode), [&](std::uint64_t) {
        if (++pieces == 5)
          control.pause();
      });
    });
    for (int i = 0; i < 5000 && pieces.load() < 5; ++i)
      std::this_thread::sleep_for(2ms);
    control.cancel();
    scan.join();  // every thread woke from the gate or the window
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().kind(), ErrorKind::cancelled);
  }
}

TEST(HashFiles, AnExceptionFromACallbackStopsTheScanAndIsRethrown) {
  testing::TempFolder tmp;
  const auto checks = large_files(tmp, 12);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Outcome out;
    std::size_t calls = 0;
    EXPECT_THROW(run(out, checks, install::TaskControl{}, limits_for(mode), {},
                     [&](std::size_t i) {
                       ++calls;
                       if (i == 2)
                         throw std::runtime_error("out of room");
                     }),
                 std::runtime_error);
    EXPECT_EQ(calls, 3u) << "no verdict after the one that threw";
  }
}

}  // namespace
}  // namespace quarvel::repair
