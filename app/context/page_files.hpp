// The page's files as the program carries them: one Brotli stream per file in one blob, a table
// sorted by path, and the script hashes of the security policy.
//
// The table, the blob and the hashes are constant data written by the page generator
// (tools/embed) when the program is built; nothing of the page is read from disk. Each file
// request decodes its stream again into a new buffer; nothing decoded is cached. Safe to read from
// any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::context {

// One embedded file: its path ("/" first, "/" between folders), where its Brotli stream lies in
// the blob, and its plain size (a stream that decodes to any other size is refused).
struct PageEntry {
  std::string_view path;
  std::uint64_t offset = 0;
  std::uint64_t stored_size = 0;
  std::uint64_t plain_size = 0;
};

class PageFiles {
 public:
  // entries sorted by path in byte order; blob holds every stream; script_hashes are the policy's
  // "'sha256-…'" sources, one per ".js" file.
  PageFiles(std::span<const PageEntry> entries, std::span<const unsigned char> blob,
            std::span<const std::string_view> script_hashes);

  // The entry at exactly this path (case and all), or none.
  const PageEntry* find(std::string_view path) const;
  // The plain bytes of the file at path, or none when the path is not in the table or its stream
  // does not decode to the whole file.
  std::optional<std::string> file(std::string_view path) const;
  // The stored bytes of an entry.
  std::string_view stored(const PageEntry& entry) const;
  std::span<const PageEntry> entries() const { return entries_; }
  // The script sources added to the policy of a document: every script hash. No document has a
  // further list of its own (the page holds no inline script).
  std::span<const std::string_view> hashes_for(std::string_view document_path) const;

 private:
  std::span<const PageEntry> entries_;
  std::span<const unsigned char> blob_;
  std::span<const std::string_view> script_hashes_;
};

// Decodes one complete Brotli stream whose plain form is exactly plain_size bytes. None when the
// stream is corrupt, truncated, followed by further bytes, or of another size: never part of a
// file.
std::optional<std::string> decode_page_stream(std::string_view stored, std::uint64_t plain_size);

// The policy source of one script: its line ends turned from CR LF into LF, the SHA-256 of the
// result in standard Base64, as "'sha256-{44 characters}'".
std::string script_hash(std::string_view script);

// The page the program was built with (generated; each program or test links one page).
const PageFiles& embedded_page_files();

}  // namespace quarvel::context
