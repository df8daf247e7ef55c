// The readers of the Windows system query's outputs, kept portable so they are built and tested
// everywhere: the query script and its encoded form, the decoding of a command's output bytes, the
// script's JSON result, and the column-aligned tables of the fallback commands.
//
// The driver that runs the commands (hidden processes, a reader thread, the 20 s limit) exists
// only on Windows and is not part of this build. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.hpp"
#include "core/records/system_info.hpp"

namespace quarvel::sysinfo {

// The query script: eight lines joined by line feeds, no line feed after the last (780 bytes).
std::string_view system_query_script();
// The script as UTF-16LE bytes in standard Base64 with padding: the encoded-command argument.
std::string encoded_system_query_script();

// The UTF-16 code units of UTF-8 text as little-endian byte pairs.
std::string utf16le_bytes(std::string_view utf8);
// Little-endian pairs as 16-bit units; an odd last byte is dropped.
std::vector<std::uint16_t> utf16le_units(std::string_view bytes);

// A command's output as text: UTF-16LE after an FF FE mark, or when the second and fourth of four
// or more bytes are 0; otherwise UTF-8 with U+FFFD for bad sequences. Unpaired surrogates become
// U+FFFD.
std::string decode_command_output(std::string_view bytes);

// A non-negative integer number, or a text spelling one (trimmed, an optional "+", decimal digits,
// no overflow); none for anything else.
std::optional<std::uint64_t> json_u64(const json::Sorted& value);
// null: no elements; an array: its elements; anything else: that one value.
std::vector<json::Sorted> json_as_list(const json::Sorted& value);

// The memory in bytes of one "gpu" element of the script's result, by the registry entries of
// "mem" (the first entry of the same name decides), else AdapterRAM from 1 to 4294967294.
std::optional<std::uint64_t> adapter_memory(const json::Sorted& gpu, const json::Sorted& mem);

// The record of the script's JSON result, without screens; none when the text is no JSON.
std::optional<records::SystemInfo> build_system_info(std::string_view text);

// Whether the script's record is used: a processor name or at least one adapter.
bool is_useful_script_record(const records::SystemInfo& info);

// One row of a fallback table: column name to trimmed value.
using WmicRow = std::map<std::string, std::string>;

// The rows of one table's text: the first non-blank line is the header whose columns start where
// a non-space follows a space (or at the line's start); each further non-blank line is cut at the
// columns' character positions.
std::vector<WmicRow> parse_wmic_table(std::string_view text);

// The record of the four fallback tables (processor, computer system, operating system, video
// controllers), without screens.
records::SystemInfo system_info_from_wmic(const std::vector<WmicRow>& processors,
                                          const std::vector<WmicRow>& computer_systems,
                                          const std::vector<WmicRow>& operating_systems,
                                          const std::vector<WmicRow>& video_controllers);

}  // namespace quarvel::sysinfo
