// Direct placement into the open ".part", and the plan's check of chunks left in ".part" files.
#include "core/install/assembly.hpp"

#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/install/layout.hpp"
#include "core/install/local_index.hpp"
#include "core/platform/file.hpp"
#include "core/platform/files.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::install {

void assembly_open(Assembly& assembly, platform::File& part, std::vector<AssemblyPlace> places,
                   text::Sha256* digest, std::size_t digested) {
  std::lock_guard lock(assembly.mutex_);
  assembly.part_ = &part;
  assembly.digest_ = digest;
  assembly.digested_ = digested;
  assembly.feeder_ = Assembly::Feeder::none;
  assembly.by_hash_.clear();
  assembly.places_.clear();
  for (auto& place : places) {
    const auto state = place.placed ? Assembly::State::placed : Assembly::State::open;
    assembly.places_.insert_or_assign(
        place.index, Assembly::Place{place.index, place.offset, place.length, state});
    assembly.by_hash_.insert_or_assign(std::move(place.hash), place.index);
  }
}

Assembly::Place* Assembly::open_place(const records::HexDigest& hash, std::uint64_t length) {
  if (part_ == nullptr)
    return nullptr;
  const auto found = by_hash_.find(hash);
  if (found == by_hash_.end())
    return nullptr;
  Place& place = places_.at(found->second);
  return place.state == State::open && place.length == length ? &place : nullptr;
}

Result<bool> assembly_place(Assembly& assembly, const records::HexDigest& hash,
                            std::string_view bytes) {
  platform::File* part = nullptr;
  Assembly::Place* place = nullptr;
  {
    std::lock_guard lock(assembly.mutex_);
    place = assembly.open_place(hash, bytes.size());
    if (place == nullptr)
      return false;
    place->state = Assembly::State::placing;
    part = assembly.part_;
    ++assembly.writing_;
  }
  // Outside the lock: the place is this download's alone, and the file stays open until every
  // write in progress has ended (assembly_close).
  Status written = part->write_all_at(place->offset, bytes);
  if (written)
    part->start_writeback(place->offset, bytes.size());
  text::Sha256* feed = nullptr;
  {
    std::unique_lock lock(assembly.mutex_);
    place->state = written ? Assembly::State::placed : Assembly::State::open;
    if (written) {
      // The chunk just before this one being fed now: this one is next, worth the short wait.
      assembly.changed_.wait(lock, [&] {
        return assembly.feeder_ == Assembly::Feeder::none || assembly.digested_ + 1 != place->index;
      });
      if (assembly.feeder_ == Assembly::Feeder::none && assembly.digested_ == place->index) {
        feed = assembly.digest_;
        if (feed != nullptr)
          assembly.feeder_ = Assembly::Feeder::download;
      }
    }
    if (feed == nullptr)
      --assembly.writing_;
  }
  assembly.changed_.notify_all();
  if (!written)
    return fail(std::move(written.error()));
  if (feed != nullptr) {
    // Outside the lock too: the digest is this download's until it gives it on, and it outlives
    // the file's closing, which waits for this.
    feed->update(bytes);
    {
      std::lock_guard lock(assembly.mutex_);
      ++assembly.digested_;
      assembly.feeder_ = Assembly::Feeder::none;
      --assembly.writing_;
    }
    assembly.changed_.notify_all();
  }
  return true;
}

bool assembly_has_place(Assembly& assembly, const records::HexDigest& hash, std::uint64_t length) {
  std::lock_guard lock(assembly.mutex_);
  return assembly.open_place(hash, length) != nullptr;
}

bool assembly_is_placed(Assembly& assembly, std::size_t index) {
  std::unique_lock lock(assembly.mutex_);
  const auto found = assembly.places_.find(index);
  if (found == assembly.places_.end())
    return false;
  assembly.changed_.wait(lock, [&] { return found->second.state != Assembly::State::placing; });
  return found->second.state == Assembly::State::placed;
}

bool assembly_claim(Assembly& assembly, std::size_t index) {
  std::unique_lock lock(assembly.mutex_);
  const auto found = assembly.places_.find(index);
  if (found != assembly.places_.end()) {
    assembly.changed_.wait(lock, [&] { return found->second.state != Assembly::State::placing; });
    if (found->second.state == Assembly::State::placed)
      return false;
    found->second.state = Assembly::State::own;
  }
  if (assembly.digest_ != nullptr)
    assembly.feeder_ = Assembly::Feeder::apply;
  return true;
}

bool assembly_must_digest(Assembly& assembly, std::size_t index) {
  std::unique_lock lock(assembly.mutex_);
  assembly.changed_.wait(lock, [&] { return assembly.feeder_ == Assembly::Feeder::none; });
  if (assembly.digest_ == nullptr)
    return true;
  if (assembly.digested_ > index)
    return false;  // its download fed it
  assembly.feeder_ = Assembly::Feeder::apply;
  return true;
}

void assembly_digested(Assembly& assembly, std::size_t index) {
  {
    std::lock_guard lock(assembly.mutex_);
    if (assembly.digest_ == nullptr)
      return;
    assembly.digested_ = index + 1;
    assembly.feeder_ = Assembly::Feeder::none;
  }
  assembly.changed_.notify_all();
}

void assembly_close(Assembly& assembly) noexcept {
  std::unique_lock lock(assembly.mutex_);
  // Whatever the apply step fed has ended (it is the one closing); a download that waits for its
  // turn gives up, and one feeding now ends first.
  if (assembly.feeder_ == Assembly::Feeder::apply)
    assembly.feeder_ = Assembly::Feeder::none;
  assembly.digest_ = nullptr;
  assembly.changed_.notify_all();
  assembly.changed_.wait(lock, [&] { return assembly.writing_ == 0; });
  assembly.part_ = nullptr;
  assembly.by_hash_.clear();
  assembly.places_.clear();
}

void recheck_part_chunks(const std::filesystem::path& install_dir, const records::Manifest& target,
                         std::uint64_t max_chunk_bytes, InstallPlan& plan) {
  const auto parts = list_part_files(staged_files_dir(install_dir));
  if (!parts || parts->empty())
    return;
  bool any = false;
  for (const std::size_t i : plan.files_to_write) {
    const auto listed = parts->find(target.files[i].sha256.hex());
    any = any || (listed != parts->end() && listed->second > 0);
  }
  if (!any)
    return;

  const ChunkSources sources =
      prepare_staging(install_dir, target, load_index(install_dir), plan.files_to_write);
  std::unordered_set<records::HexDigest, text::HexDigestHash> listed;
  for (const auto& chunk : plan.chunks_to_download)
    listed.insert(chunk.h);
  std::map<std::filesystem::path, std::optional<platform::File>> opened;
  std::string piece;
  std::vector<records::Chunk> missing;
  for (const std::size_t i : plan.files_to_write) {
    for (const auto& chunk : target.files[i].chunks) {
      if (listed.contains(chunk.h))
        continue;
      const auto place = sources.find(chunk.h);
      if (!place || place->root != SourceRoot::staged_files)
        continue;  // kept elsewhere (a current file, a file in place), or staged
      listed.insert(chunk.h);
      auto& file = opened[place->file];
      if (!file) {
        auto open = platform::File::open(place->file);
        file.emplace(open ? std::move(*open) : platform::File());
      }
      bool intact = false;
      if (*file && chunk.s <= max_chunk_bytes && place->length == chunk.s) {
        piece.resize(static_cast<std::size_t>(chunk.s));
        intact =
            file->read_exact_at(place->offset, piece) && records::HexDigest::of(piece) == chunk.h;
      }
      if (intact)
        continue;
      if (auto staged = chunk_stage_path(install_dir, chunk.h)) {
        std::error_code ec;
        if (std::filesystem::exists(*staged, ec))
          continue;
      }
      missing.push_back(chunk);
    }
  }
  if (missing.empty())
    return;
  for (auto& chunk : missing) {
    plan.bytes += chunk.z;
    plan.raw_bytes += chunk.s;
    plan.chunks_to_download.push_back(std::move(chunk));
  }
  // The downloads fetch in list order and the apply step uses the chunks in that order: a hole
  // goes where its file needs it, not after every other chunk.
  order_by_first_use(target, plan);
}

}  // namespace quarvel::install
