// The install plan, the chunk sources on disk and the list of files to delete.
#include "core/install/plan.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/async/thread_task.hpp"
#include "core/install/layout.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/files.hpp"
#include "core/records/manifest_check.hpp"
#include "core/text/safe_path.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::install {
namespace {

// A file's index entry, when it has one.
using KnownEntry = std::optional<records::IndexEntryRef>;

// is_file_current's facts, given the file's index entry (null when it has none) and metadata.
bool current_by(const records::FileEntry& entry, const KnownEntry& known,
                const std::optional<platform::FileTimes>& times) {
  return known && entry.sha256.is_text(known->sha256) && known->size == entry.size && times &&
         times->regular && times->mtime_ns == known->mtime && times->size == entry.size;
}

// The index entry of a path, if it has one.
KnownEntry entry_of(const LocalIndex& index, const std::string& path) {
  const auto known = index.find(path);
  return known == index.end() ? KnownEntry() : KnownEntry(known->second);
}

// Whether the release lists its paths in ascending order (as a rule): then the index, ascending
// too, is walked beside it instead of looked up per path.
bool lists_paths_in_order(const records::Manifest& target) {
  return std::is_sorted(target.files.begin(), target.files.end(),
                        [](const auto& a, const auto& b) { return a.path < b.path; });
}

// The folder text and the name of a safe manifest path inside install_dir: the safe path's
// pieces joined by '/' are what install_path appends.
std::string_view split_folder(const std::filesystem::path& install_dir, const std::string& path,
                              std::string& folder) {
  const std::size_t slash = path.rfind('/');
  folder = install_dir.native();
  if (slash != std::string::npos) {
    folder += '/';
    folder.append(path, 0, slash);
  }
  return std::string_view(path).substr(slash + 1);
}

// Whether the index entry of a file (null when it has none) records the file's manifest content.
bool records_content(const records::FileEntry& entry, const KnownEntry& known) {
  return known && entry.sha256.is_text(known->sha256) && known->size == entry.size;
}

// Calls f(i, known) for each target file with its index entry (null when it has none): by one
// walk beside the index when the release lists its paths in order, else by a look-up per path.
template <typename F>
void for_each_known(const records::Manifest& target, const LocalIndex& index, F&& f) {
  if (!lists_paths_in_order(target)) {
    for (std::size_t i = 0; i < target.files.size(); ++i)
      f(i, entry_of(index, target.files[i].path));
    return;
  }
  auto walked = index.begin();
  for (std::size_t i = 0; i < target.files.size(); ++i) {
    const std::string& path = target.files[i].path;
    while (walked != index.end() && walked->first < path)
      ++walked;
    f(i,
      walked != index.end() && walked->first == path ? KnownEntry(walked->second) : KnownEntry());
  }
}

// Whether each target file is current, decided once: planning and the sources walk both need it.
// One metadata call per file whose index entry records its content, looked up in its folder (a
// release lists its files folder by folder).
std::vector<char> target_current_flags(const std::filesystem::path& install_dir,
                                       const records::Manifest& target, const LocalIndex& index) {
  std::vector<char> current(target.files.size(), 0);
  if (index.empty())
    return current;
  platform::FolderTimes folders;
  std::string folder;
  for_each_known(target, index, [&](std::size_t i, const KnownEntry& known) {
    const records::FileEntry& entry = target.files[i];
    if (!records_content(entry, known) || !text::is_safe_manifest_path(entry.path))
      return;
    const std::string_view name = split_folder(install_dir, entry.path, folder);
    current[i] = current_by(entry, known, folders.get(folder, name)) ? 1 : 0;
  });
  return current;
}

// Whether installed.json holds exactly the target's own text and so reads as the target: the same
// record, accepted exactly when the target is.
bool installed_is(const std::filesystem::path& install_dir, const records::Manifest& target) {
  return records::holds_manifest_text(installed_manifest_path(install_dir), target) &&
         records::check_manifest_record(target).has_value();
}

// The result of work beside the planning thread; what escaped the work is thrown again here, so
// that it ends the plan's pool job as it would have on the planning thread.
void finish_beside(async::Beside<void>& beside) {
  if (auto done = beside.finish(); !done)
    throw std::runtime_error(done.error().full_text());
}

// How many threads pass over a release's metadata for the plan.
std::size_t stat_threads(const EngineLimits& limits, std::size_t files) {
  std::size_t threads = std::max<std::size_t>(limits.plan_stat_threads, 1);
  if (const unsigned cores = std::thread::hardware_concurrency(); cores > 0)
    threads = std::min<std::size_t>(threads, cores);
  return std::clamp<std::size_t>(files / std::max<std::size_t>(limits.plan_files_per_thread, 1), 1,
                                 threads);
}

// The metadata of every target file with a safe path, taken on threads of their own while the
// planning thread loads the index and reads installed.json: each thread takes one run of files
// in list order (whole folders as a rule) with its own folder handle. A run no thread could be had
// for is taken by finish, on the planning thread. A file whose index entry turns out not to record
// its content was asked for in vain; the pass still makes one metadata call per file.
class MetadataPass {
 public:
  MetadataPass(const std::filesystem::path& install_dir, const records::Manifest& target,
               std::size_t threads)
      : install_dir_(install_dir),
        target_(target),
        times_(target.files.size()),
        run_((target.files.size() + threads - 1) / threads) {
    helpers_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t)
      helpers_.push_back(async::Beside<void>::start([this, t] { take_run(t); }, "plan metadata"));
  }
  MetadataPass(const MetadataPass&) = delete;  // the helpers hold this
  MetadataPass& operator=(const MetadataPass&) = delete;

  // The metadata, once every run has been taken.
  const std::vector<std::optional<platform::FileTimes>>& finish() {
    for (auto& helper : helpers_) {
      if (helper.valid())
        finish_beside(helper);
    }
    return times_;
  }

 private:
  void take_run(std::size_t t) {
    const std::size_t end = std::min(times_.size(), (t + 1) * run_);
    platform::FolderTimes folders;
    std::string folder;
    for (std::size_t i = t * run_; i < end; ++i) {
      const std::string& path = target_.files[i].path;
      if (text::is_safe_manifest_path(path)) {
        const std::string_view name = split_folder(install_dir_, path, folder);
        times_[i] = folders.get(folder, name);
      }
    }
  }

  const std::filesystem::path& install_dir_;
  const records::Manifest& target_;
  std::vector<std::optional<platform::FileTimes>> times_;
  std::size_t run_;
  std::vector<async::Beside<void>> helpers_;  // last: joined first when the pass is dropped
};

// Adds each chunk of a file on disk (name below root) whose hash has no place yet, at its running
// offset. The file is named only when one of its chunks takes a place.
void add_file_chunks(ChunkSources& sources, SourceRoot root, std::string_view name,
                     const records::FileEntry& entry, std::uint64_t available,
                     const ChunkSet* wanted) {
  std::optional<ChunkSources::FileId> file;
  std::uint64_t offset = 0;
  for (const auto& chunk : entry.chunks) {
    // Only whole chunks count; a chunk that does not fit ends the walk.
    if (chunk.s > available || offset > available - chunk.s)
      return;
    if (!sources.contains(chunk.h) && (wanted == nullptr || wanted->contains(chunk.h))) {
      if (!file && !(file = sources.add_file(root, name)))
        return;
      sources.add(chunk.h, *file, offset, chunk.s);
    }
    offset += chunk.s;
  }
}

// The sources walk, given what planning already knows: the installed manifest (if any) and which
// target files are current; only the wanted chunks get an entry (without a set, every chunk).
ChunkSources collect_sources(const std::filesystem::path& install_dir,
                             const records::Manifest& target,
                             const std::optional<records::Manifest>& installed,
                             const std::vector<char>& target_current, const LocalIndex& index,
                             const ChunkSet* wanted) {
  ChunkSources sources(install_dir);
  if (!index.empty()) {
    if (installed) {
      // An installed file that the target lists unchanged has already been decided.
      std::unordered_map<std::string_view, std::size_t> target_by_path;
      target_by_path.reserve(target.files.size());
      for (std::size_t i = 0; i < target.files.size(); ++i)
        target_by_path.emplace(target.files[i].path, i);
      for (const auto& entry : installed->files) {
        bool current = false;
        const auto same = target_by_path.find(entry.path);
        if (same != target_by_path.end() && target.files[same->second].sha256 == entry.sha256 &&
            target.files[same->second].size == entry.size) {
          current = target_current[same->second] != 0;
        } else {
          current = is_file_current(install_dir, entry, index);
        }
        if (current)
          add_file_chunks(sources, SourceRoot::install, entry.path, entry, entry.size, wanted);
      }
    }
    for (std::size_t i = 0; i < target.files.size(); ++i) {
      if (target_current[i] != 0) {
        const auto& entry = target.files[i];
        add_file_chunks(sources, SourceRoot::install, entry.path, entry, entry.size, wanted);
      }
    }
  }

  const auto parts = list_part_files(staged_files_dir(install_dir));
  if (!parts || parts->empty())
    return sources;
  // Staged files are named by their content's hash; any other name matches no file.
  std::unordered_map<records::HexDigest, std::uint64_t, text::HexDigestHash> part_sizes;
  for (const auto& [name, size] : *parts) {
    if (const auto hash = records::HexDigest::from_text(name); hash.valid())
      part_sizes.emplace(hash, size);
  }
  for (const auto& entry : target.files) {
    const auto listed = part_sizes.find(entry.sha256);
    if (listed == part_sizes.end())
      continue;
    if (const auto name = staged_file_name(entry))
      add_file_chunks(sources, SourceRoot::staged_files, *name, entry, listed->second, wanted);
  }
  return sources;
}

// Calls f(path) for each path of the index (ascending) that is not the path of a target file.
// Releases list their paths in order as a rule: then one walk beside the index does it, without a
// table of the target's paths.
template <typename F>
void for_each_unlisted(const LocalIndex& index, const records::Manifest& target, F&& f) {
  if (lists_paths_in_order(target)) {
    auto listed = target.files.begin();
    for (const auto& [path, entry] : index) {
      while (listed != target.files.end() && listed->path < path)
        ++listed;
      if (listed == target.files.end() || listed->path != path)
        f(path);
    }
    return;
  }
  std::unordered_set<std::string_view> listed;
  listed.reserve(target.files.size());
  for (const auto& file : target.files)
    listed.insert(file.path);
  for (const auto& [path, entry] : index) {
    if (!listed.contains(path))
      f(path);
  }
}

bool something_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The chunks an earlier run staged, by hash: the staging chunks folder is listed once, not looked
// up once per chunk of the release. A folder that is missing holds none; one that cannot be
// listed for another reason is asked name by name.
class StagedChunks {
 public:
  explicit StagedChunks(const std::filesystem::path& install_dir) : install_dir_(install_dir) {
    auto dir = platform::Dir::open(staged_chunks_dir(install_dir));
    if (!dir) {
      listed_ = dir.error().os_code() == ENOENT;
      return;
    }
    if (auto names = dir->list()) {
      names_ = std::move(*names);  // sorted bytewise
      listed_ = true;
    }
  }

  bool holds(const records::HexDigest& hash) const {
    if (!hash.valid())
      return false;
    if (listed_)
      return std::binary_search(names_.begin(), names_.end(), hash.hex());
    auto staged = chunk_stage_path(install_dir_, hash);
    return staged && something_exists(*staged);
  }

 private:
  const std::filesystem::path& install_dir_;
  std::vector<std::string> names_;
  bool listed_ = false;
};

}  // namespace

json::Ordered plan_json(const InstallPlan& plan) {
  return json::to_ordered(plan);
}

void order_by_first_use(const records::Manifest& target, InstallPlan& plan) {
  std::unordered_map<records::HexDigest, std::size_t, text::HexDigestHash> listed;
  listed.reserve(plan.chunks_to_download.size());
  for (std::size_t k = 0; k < plan.chunks_to_download.size(); ++k)
    listed.emplace(plan.chunks_to_download[k].h, k);
  std::vector<records::Chunk> ordered;
  ordered.reserve(plan.chunks_to_download.size());
  std::vector<char> taken(plan.chunks_to_download.size(), 0);
  for (const std::size_t i : plan.files_to_write) {
    for (const auto& chunk : target.files[i].chunks) {
      const auto found = listed.find(chunk.h);
      if (found == listed.end() || taken[found->second] != 0)
        continue;
      taken[found->second] = 1;
      ordered.push_back(std::move(plan.chunks_to_download[found->second]));
    }
  }
  for (std::size_t k = 0; k < taken.size(); ++k) {
    if (taken[k] == 0)
      ordered.push_back(std::move(plan.chunks_to_download[k]));
  }
  plan.chunks_to_download = std::move(ordered);
}

bool is_file_current(const std::filesystem::path& install_dir, const records::FileEntry& entry,
                     const LocalIndex& index) {
  const KnownEntry known = entry_of(index, entry.path);
  if (!known || !entry.sha256.is_text(known->sha256) || known->size != entry.size ||
      !text::is_safe_manifest_path(entry.path)) {
    return false;
  }
  // One stat, on a path joined as text: the safe path's pieces joined by '/' are what
  // install_path appends.
  std::string file = install_dir.native();
  file += '/';
  file += entry.path;
  return current_by(entry, known, platform::file_times(file));
}

ChunkSources prepare_staging(const std::filesystem::path& install_dir,
                             const records::Manifest& target, const LocalIndex& index) {
  // An installed build that is the target offers the target's own current files, which the walk
  // over the target offers anyway.
  return collect_sources(install_dir, target, read_installed_build(install_dir, target).other,
                         target_current_flags(install_dir, target, index), index, nullptr);
}

ChunkSources prepare_staging(const std::filesystem::path& install_dir,
                             const records::Manifest& target, const LocalIndex& index,
                             std::span<const std::size_t> files_to_write) {
  std::vector<char> current(target.files.size(), 1);
  for (const std::size_t i : files_to_write)
    current.at(i) = 0;
  const ChunkSet wanted(target, files_to_write);
  return collect_sources(install_dir, target, read_installed_build(install_dir, target).other,
                         current, index, &wanted);
}

InstalledBuild read_installed_build(const std::filesystem::path& install_dir,
                                    const records::Manifest& target) {
  InstalledBuild out;
  out.is_target = installed_is(install_dir, target);
  if (!out.is_target)
    out.other = read_installed_manifest(install_dir);
  return out;
}

std::optional<std::map<std::string, std::uint64_t>> list_part_files(
    const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec)
    return std::nullopt;
  std::map<std::string, std::uint64_t> out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      break;  // the listing broke off: what was read so far stands
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !name.ends_with(part_suffix))
      continue;
    std::uint64_t size = 0;
    std::error_code entry_ec;
    // A link is never followed into: it offers nothing, as a folder does.
    if (it->is_regular_file(entry_ec) && !it->is_symlink(entry_ec)) {
      const auto length = it->file_size(entry_ec);
      if (!entry_ec)
        size = length;
    }
    out.insert_or_assign(name.substr(0, name.size() - part_suffix.size()), size);
  }
  return out;
}

std::vector<std::string> files_to_delete(const records::Manifest& installed,
                                         const records::Manifest& target) {
  // Releases mostly keep their files in place: the leading run of equal paths is kept without
  // hashing, and the set of the target's paths is built only when something differs after it.
  std::size_t same = 0;
  while (same < installed.files.size() && same < target.files.size() &&
         installed.files[same].path == target.files[same].path) {
    ++same;
  }
  std::vector<std::string> out;
  if (same == installed.files.size())
    return out;
  std::unordered_set<std::string_view> kept;
  kept.reserve(target.files.size());
  for (const auto& entry : target.files)
    kept.insert(entry.path);
  for (std::size_t i = same; i < installed.files.size(); ++i) {
    if (!kept.contains(installed.files[i].path))
      out.push_back(installed.files[i].path);
  }
  return out;
}

std::vector<std::string> stale_files(const std::optional<records::Manifest>& installed,
                                     const records::Manifest& target, const LocalIndex& index) {
  return stale_files(installed ? files_to_delete(*installed, target) : std::vector<std::string>(),
                     target, index);
}

std::vector<std::string> stale_files(std::vector<std::string> dropped,
                                     const records::Manifest& target, const LocalIndex& index) {
  // Then the index's own paths, ascending as the index is: those that neither the target nor the
  // dropped installed paths list.
  const std::unordered_set<std::string_view> deleted(dropped.begin(), dropped.end());
  std::vector<std::string> known;
  for_each_unlisted(index, target, [&](std::string_view path) {
    if (!deleted.contains(path))
      known.emplace_back(path);
  });
  dropped.insert(dropped.end(), std::make_move_iterator(known.begin()),
                 std::make_move_iterator(known.end()));
  return dropped;
}

void drop_unlisted_entries(LocalIndex& index, const records::Manifest& target) {
  records::IndexChanges unlisted;
  for_each_unlisted(index, target, [&](std::string_view path) { unlisted.erase(path); });
  index.apply(std::move(unlisted));
}

InstallPlan plan_install(const std::filesystem::path& install_dir,
                         const records::Manifest& target) {
  PlanReading reading;
  return plan_install_reading(install_dir, target, reading);
}

InstallPlan plan_install_reading(const std::filesystem::path& install_dir,
                                 const records::Manifest& target, PlanReading& reading,
                                 const EngineLimits& limits) {
  // A large release's metadata is taken by threads of its own while this one loads the index and
  // another one compares or reads installed.json (what they allocate stays with the caller's
  // memory).
  std::optional<MetadataPass> pass;
  if (const std::size_t threads = stat_threads(limits, target.files.size()); threads > 1)
    pass.emplace(install_dir, target, threads);
  // Another build's installed.json is read before the index, so that its text, its entries and the
  // index's are never all held at once (the largest moment of an update of many files); its first
  // piece already tells it from the target. installed.json that starts as the target's text is
  // compared whole beside the index's loading, and read after it if it turns out to differ.
  InstalledBuild installed;
  const bool other_build =
      !records::begins_with_manifest_text(installed_manifest_path(install_dir), target);
  if (other_build)
    installed.other = read_installed_manifest(install_dir);
  std::optional<async::Beside<void>> installed_beside;
  if (pass && !other_build) {
    installed_beside.emplace(async::Beside<void>::start(
        [&] { installed.is_target = installed_is(install_dir, target); }, "plan installed build"));
  }
  reading.index = load_index(install_dir);
  const LocalIndex& index = reading.index;
  if (installed_beside)
    finish_beside(*installed_beside);
  else if (!other_build)
    installed.is_target = installed_is(install_dir, target);
  if (!installed.is_target && !other_build)
    installed.other = read_installed_manifest(install_dir);
  std::vector<char> current;
  if (pass) {
    const auto& times = pass->finish();
    current.assign(target.files.size(), 0);
    for_each_known(target, index, [&](std::size_t i, const KnownEntry& known) {
      current[i] =
          records_content(target.files[i], known) && current_by(target.files[i], known, times[i])
              ? 1
              : 0;
    });
  } else {
    current = target_current_flags(install_dir, target, index);
  }
  reading.installed_is_target = installed.is_target;

  InstallPlan plan;
  plan.total_files = target.files.size();
  for (std::size_t i = 0; i < target.files.size(); ++i) {
    if (current[i] == 0)
      plan.files_to_write.push_back(i);
  }
  plan.files = plan.files_to_write.size();

  if (!plan.files_to_write.empty()) {
    const ChunkSet wanted(target, plan.files_to_write);
    const ChunkSources& sources = reading.sources.emplace(
        collect_sources(install_dir, target, installed.other, current, index, &wanted));
    const StagedChunks staged(install_dir);
    std::unordered_set<records::HexDigest, text::HexDigestHash> seen;
    // At most every chunk of the files to write: the list lives through the downloads, and
    // growing it would leave up to twice its size behind for a release of many files.
    std::size_t listed = 0;
    for (const std::size_t i : plan.files_to_write)
      listed += target.files[i].chunks.size();
    plan.chunks_to_download.reserve(listed);
    for (const std::size_t i : plan.files_to_write) {
      for (const auto& chunk : target.files[i].chunks) {
        if (!seen.insert(chunk.h).second)
          continue;  // downloaded once, however often it is used
        if (sources.contains(chunk.h))
          continue;
        if (staged.holds(chunk.h))
          continue;
        plan.chunks_to_download.push_back(chunk);
        plan.bytes += chunk.z;
        plan.raw_bytes += chunk.s;
      }
    }
  }

  if (installed.other)
    reading.dropped = files_to_delete(*installed.other, target);
  if (installed.exists()) {
    // The target as installed build has its version and lists every path it lists.
    const bool changed = !plan.files_to_write.empty() ||
                         (installed.other && installed.other->version != target.version) ||
                         !stale_files(reading.dropped, target, index).empty();
    plan.kind = changed ? plan_kind_update : plan_kind_none;
  } else {
    plan.kind =
        plan.files_to_write.size() == target.files.size() ? plan_kind_install : plan_kind_update;
  }
  return plan;
}

}  // namespace quarvel::install
