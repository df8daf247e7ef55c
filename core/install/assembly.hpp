// The file being assembled, open for direct placement: a downloaded chunk of it is written once,
// straight to its offset in the file's ".part", instead of waiting on the board (in memory, in the
// run's byte budget) or being staged as a chunk file and read back.
//
// The apply step opens one assembly at a time (the file it writes) and names its places: the
// chunks still to come whose hash no other use needs (one use left over all files to write) and
// which are on the download list, and the chunks found intact in the ".part" already (placed).
// A download places its verified bytes in one of them before it offers them to the board (a small
// chunk, which weighs nothing against the budget, is offered first); the apply step,
// coming to a chunk, either finds it placed or claims the place for bytes it gets itself, after
// which nothing is placed there. A place is written by exactly one side, so no byte of the file
// is written twice, and chunks may arrive in any order. Chunks used more than once, and chunks of
// files not yet open, go to the board or the staging area as before.
//
// The file's running digest takes its chunks in order, each once. The assembly keeps where it
// stands (every chunk before that index is in it) and who feeds it now. A download whose chunk
// is the next one the digest needs feeds it the bytes it still holds, right after writing them,
// so they are never read back; the apply step feeds it the chunks it writes itself, and reads
// back from the file only the placed chunks the digest was not at yet when they were placed (out
// of order, or intact in the ".part" from before). A download whose chunk follows the one being
// fed now waits for that (one chunk's hash) rather than miss its turn.
//
// After a kill, the ".part" holds placed chunks beyond its leading ones; the resume hashes every
// whole chunk within its length (recheck_part_chunks for the plan, the apply step's resume for
// the file) so every verified chunk is kept and only the others are fetched again.
//
// Shared by the board (so every download reaches it) and the apply step; safe from any thread.
// One lock guards the places; it is never held during a write. A place being written is waited
// for (the write is bounded), and closing waits for every write in progress to end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.hpp"
#include "core/install/plan.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::platform {
class File;
}

namespace quarvel::install {

// One chunk of the open file that a download may place, or that is there already.
struct AssemblyPlace {
  records::HexDigest hash;
  std::size_t index = 0;  // the chunk's position in the file's chunk list
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool placed = false;  // its verified bytes are in the file already
};

class Assembly {
 public:
  Assembly() = default;
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

 private:
  enum class State : unsigned char { open, placing, placed, own };
  enum class Feeder : unsigned char { none, download, apply };
  struct Place {
    std::size_t index = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    State state = State::open;
  };
  // The open place of hash with that length in the file now open, or null; mutex_ held.
  Place* open_place(const records::HexDigest& hash, std::uint64_t length);

  friend void assembly_open(Assembly& assembly, platform::File& part,
                            std::vector<AssemblyPlace> places, text::Sha256* digest,
                            std::size_t digested);
  friend Result<bool> assembly_place(Assembly& assembly, const records::HexDigest& hash,
                                     std::string_view bytes);
  friend bool assembly_has_place(Assembly& assembly, const records::HexDigest& hash,
                                 std::uint64_t length);
  friend bool assembly_is_placed(Assembly& assembly, std::size_t index);
  friend bool assembly_claim(Assembly& assembly, std::size_t index);
  friend bool assembly_must_digest(Assembly& assembly, std::size_t index);
  friend void assembly_digested(Assembly& assembly, std::size_t index);
  friend void assembly_close(Assembly& assembly) noexcept;

  std::mutex mutex_;
  std::condition_variable changed_;
  platform::File* part_ = nullptr;  // the apply step's open ".part"; null while none is open
  std::unordered_map<records::HexDigest, std::size_t, text::HexDigestHash> by_hash_;
  std::unordered_map<std::size_t, Place> places_;  // by chunk index
  std::size_t writing_ = 0;                        // places being written (or fed) now
  text::Sha256* digest_ = nullptr;                 // the open file's running digest, or null
  std::size_t digested_ = 0;                       // every chunk before this index is in digest_
  Feeder feeder_ = Feeder::none;
};

// The apply step opens part (it stays open until assembly_close) with its places, and with the
// file's running digest holding its chunks before index digested (null: downloads never feed it;
// the apply step hashes every chunk itself).
void assembly_open(Assembly& assembly, platform::File& part, std::vector<AssemblyPlace> places,
                   text::Sha256* digest = nullptr, std::size_t digested = 0);

// A download's verified bytes of hash: written at their place in the open file when they have an
// open place there (true), and fed to the file's digest when it needs that chunk next; else
// nothing happens (false, the caller stages them). A failed write (disk full) frees the place
// again and is the error; what it left there is never used.
[[nodiscard]] Result<bool> assembly_place(Assembly& assembly, const records::HexDigest& hash,
                                          std::string_view bytes);

// Whether hash has an open place of length bytes in the open file at this moment (a download that
// comes to place its bytes later may find it taken or the file closed, and then stages them).
[[nodiscard]] bool assembly_has_place(Assembly& assembly, const records::HexDigest& hash,
                                      std::uint64_t length);

// Whether the chunk at index of the open file is placed, after a write in progress there ended.
[[nodiscard]] bool assembly_is_placed(Assembly& assembly, std::size_t index);

// The apply step takes the place at index for bytes of its own (true), unless they were placed
// (false). A chunk without a place is always the apply step's. Taken, the chunk is the apply
// step's to feed to the digest, and assembly_digested follows once it has.
[[nodiscard]] bool assembly_claim(Assembly& assembly, std::size_t index);

// For a placed chunk at index, once nobody feeds the digest: whether the apply step must read it
// back from the file and feed it (true; assembly_digested follows), or its download fed it
// already (false).
[[nodiscard]] bool assembly_must_digest(Assembly& assembly, std::size_t index);

// The apply step fed the chunk at index to the digest: the next one may be fed.
void assembly_digested(Assembly& assembly, std::size_t index);

// Ends the open file's placing once every write in progress has ended; nothing is placed after.
void assembly_close(Assembly& assembly) noexcept;

// Closes the assembly when it goes, so no download writes to a ".part" that was let go.
class AssemblyScope {
 public:
  explicit AssemblyScope(Assembly& assembly) : assembly_(assembly) {}
  ~AssemblyScope() { assembly_close(assembly_); }
  AssemblyScope(const AssemblyScope&) = delete;
  AssemblyScope& operator=(const AssemblyScope&) = delete;

 private:
  Assembly& assembly_;
};

// For the install run's plan, after a kill: the plan counts every whole chunk within a ".part"'s
// length as there. Each such chunk that the ".part" is the only place of is hashed; one that
// fails goes back on the download list (bytes and raw bytes raised with it) unless it is staged.
// Nothing is read when no ".part" of a file to write exists.
void recheck_part_chunks(const std::filesystem::path& install_dir, const records::Manifest& target,
                         std::uint64_t max_chunk_bytes, InstallPlan& plan);

}  // namespace quarvel::install
