// Lookup and decoding of the embedded page files, and the script hash rule.
#include "app/context/page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "core/text/base64.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::context {

namespace {

// The decoder reads and writes through windows of this size.
constexpr std::size_t decode_window = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

PageFiles::PageFiles(std::span<const PageEntry> entries, std::span<const unsigned char> blob,
                     std::span<const std::string_view> script_hashes)
    : entries_(entries), blob_(blob), script_hashes_(script_hashes) {}

const PageEntry* PageFiles::find(std::string_view path) const {
  // Only works while the table is sorted in the byte order that string_view compares by. The
  // search gives the first entry not below path, which may be a different file or the end, so the
  // match is checked before use.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const PageEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || it->path != path) {
    return nullptr;
  }
  return &*it;
}

std::string_view PageFiles::stored(const PageEntry& entry) const {
  // The second test subtracts instead of adding offset and stored_size, because that sum could
  // wrap; the first test keeps the subtraction from going below zero. With a blob of 100 bytes,
  // offset 90 and stored_size 20, 20 > 10 gives an empty view.
  if (entry.offset > blob_.size() || entry.stored_size > blob_.size() - entry.offset) {
    return {};
  }
  return {reinterpret_cast<const char*>(blob_.data()) + entry.offset, entry.stored_size};
}

std::optional<std::string> PageFiles::file(std::string_view path) const {
  const PageEntry* entry = find(path);
  if (entry == nullptr) {
    return std::nullopt;
  }
  // An entry outside the blob arrives here as an empty view. The decoder then asks for input that
  // is not there, so the result is none.
  return decode_page_stream(stored(*entry), entry->plain_size);
}

std::span<const std::string_view> PageFiles::hashes_for(std::string_view) const {
  return script_hashes_;
}

std::optional<std::string> decode_page_stream(std::string_view stored, std::uint64_t plain_size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(stored.size());
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t left = stored.size();
  for (;;) {
    std::size_t in_window = std::min(left, decode_window);
    const std::uint8_t* window_start = next_in;
    std::uint8_t buffer[decode_window];
    std::uint8_t* next_out = buffer;
    std::size_t out_room = sizeof buffer;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &in_window, &next_in,
                                                          &out_room, &next_out, nullptr);
    // The decoder moves next_in past what it consumed, which may be less than the window, so the
    // rest is counted from the pointer. If each window is used up, 10000 stored bytes go in as
    // 4096, 4096 and 1808.
    left -= static_cast<std::size_t>(next_in - window_start);
    std::size_t produced = sizeof buffer - out_room;
    // Checked before the append, so out never grows past plain_size, however far a small stream
    // would expand.
    if (out.size() + produced > plain_size) {
      return std::nullopt;
    }
    out.append(reinterpret_cast<const char*>(buffer), produced);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The stream can end before the input does; bytes left over refuse the file just as a
        // short result does.
        if (left != 0 || out.size() != plain_size) {
          return std::nullopt;
        }
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (left == 0) {
          return std::nullopt;  // truncated
        }
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The next round offers an empty buffer again, and is needed even with left at 0, since
        // the decoder may still hold output.
        break;
      default:
        return std::nullopt;
    }
  }
}

std::string script_hash(std::string_view script) {
  text::Sha256 digest;
  std::size_t start = 0;
  // Written as i + 1 < size because size - 1 would wrap for an empty script. "a\r\nb" is hashed as
  // "a" and then "\nb"; a CR without an LF after it stays in the hash.
  for (std::size_t i = 0; i + 1 < script.size(); ++i) {
    if (script[i] == '\r' && script[i + 1] == '\n') {
      digest.update(script.substr(start, i - start));
      start = i + 1;  // the LF stays
    }
  }
  digest.update(script.substr(start));
  auto d = digest.finish();
  return "'sha256-" + text::base64_encode({reinterpret_cast<const char*>(d.data()), d.size()}) +
         "'";
}

}  // namespace quarvel::context
