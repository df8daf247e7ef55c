// The readers of the Windows query's outputs: the script, decoding, numbers, the memory rule, the
// script's record and the column-aligned tables.
#include "core/sysinfo/windows_parsers.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/text/base64.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::sysinfo {
namespace {

// Sample outputs of Windows commands are fed to their readers and the results compared field by
// field. Raw bytes become text in decode_command_output; from there the script's JSON goes to
// build_system_info, while tables go through parse_wmic_table to system_info_from_wmic.
// is_useful_script_record stands between the two ways: when it says no, the tables are used. The
// helper parse turns the JSON literals of the test rows into values and throws on a malformed one,
// so a typing error in a row fails its test instead of passing as null.
json::Sorted parse(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v)
    throw std::runtime_error(v.error().full_text());
  return *v;
}

TEST(QueryScript, EightLinesOf780BytesAndItsEncodedForm) {
  const auto s = system_query_script();
  EXPECT_EQ(s.size(), 780U);
  // Seven line breaks and none at the end make eight lines.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 7);
  EXPECT_FALSE(s.ends_with('\n'));
  EXPECT_TRUE(s.starts_with("[Console]::OutputEncoding=[Text.Encoding]::UTF8\n"));
  EXPECT_TRUE(s.ends_with("|ConvertTo-Json -Depth 4 -Compress"));
  const auto encoded = encoded_system_query_script();
  // 780 characters become 1560 bytes at two bytes each, and Base64 writes 4 characters for 3
  // bytes: 1560 / 3 * 4 = 2080, with no padding.
  EXPECT_EQ(encoded.size(), 2080U);
  // The hash pins the whole encoded text, so a change to even one character of the script needs a
  // new value here.
  EXPECT_EQ(text::sha256_hex(encoded),
            "4d928c9d8e5d3d77d61ed82723716c73062ccdb1e351b5df484ce08c3516e454");
  EXPECT_EQ(decode_command_output(*text::base64_decode(encoded)), s)
      << "UTF-16LE and back, the second and fourth bytes 0";
}

TEST(Utf16le, UnitsAndBytes) {
  // A is 41 00 and U+0416 is 16 04, low byte first. U+1F600 does not fit one unit and becomes the
  // pair D83D DE00. The length 8 is passed because the text contains zero bytes, at the first of
  // which a plain literal would end.
  EXPECT_EQ(utf16le_bytes("A\xd0\x96\xf0\x9f\x98\x80"),
            std::string("A\0\x16\x04\x3d\xd8\x00\xde", 8));
  EXPECT_EQ(utf16le_units(std::string("A\0\x16\x04\x7f", 5)),
            (std::vector<std::uint16_t>{0x41, 0x416}))
      << "an odd last byte is dropped";
}

TEST(DecodeCommandOutput, ByItsFirstBytes) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string text;
  };
  // The FF FE mark selects UTF-16LE and is removed. Without it, zeros in the second and fourth
  // bytes select UTF-16LE too, which takes at least four bytes; other input is read as UTF-8. Bad
  // input never fails: an invalid byte or a lone surrogate becomes U+FFFD (EF BF BD), and the
  // character after it is kept.
  const Case cases[] = {
      {"FF FE mark", std::string("\xff\xfeH\0i\0", 6), "Hi"},
      {"mark only", std::string("\xff\xfe", 2), ""},
      {"zero second and fourth bytes", std::string("O\0K\0", 4), "OK"},
      {"three bytes are UTF-8", std::string("O\0K", 3), std::string("O\0K", 3)},
      {"UTF-8", "Radeon\xe2\x84\xa2", "Radeon\xe2\x84\xa2"},
      {"bad UTF-8", "a\xffz", "a\xef\xbf\xbdz"},
      {"unpaired surrogate", std::string("\xff\xfe\x00\xd8x\0", 6), "\xef\xbf\xbdx"},
      {"surrogate pair", std::string("\xff\xfe\x3d\xd8\x00\xde", 6), "\xf0\x9f\x98\x80"},
      {"odd last byte", std::string("\xff\xfeH\0i", 5), "H"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_command_output(c.bytes), c.text);
  }
}

TEST(JsonNumbers, U64AndLists) {
  struct Case {
    std::string_view json;
    std::optional<std::uint64_t> value;
  };
  // Numbers must be written as whole numbers, so even 2.0 is refused. Strings may have blanks
  // around them and one plus sign. The largest 64-bit value passes, and one more is absent rather
  // than wrapped round to 0.
  const Case cases[] = {
      {"17", 17},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"2.0", std::nullopt},
      {R"(" 42 ")", 42},
      {R"("+42")", 42},
      {R"("++42")", std::nullopt},
      {R"("-42")", std::nullopt},
      {R"("4 2")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("18446744073709551616")", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_u64(parse(c.json)), c.value);
  }
  // null gives no elements, an array gives its own, and another value becomes a list of one.
  // Callers can then loop without asking whether one object or several came back.
  EXPECT_TRUE(json_as_list(parse("null")).empty());
  EXPECT_EQ(json_as_list(parse("[1,2]")).size(), 2U);
  EXPECT_EQ(json_as_list(parse(R"({"a":1})")), std::vector<json::Sorted>{parse(R"({"a":1})")});
}

TEST(AdapterMemory, TheRuleFirstMatchWins) {
  struct Case {
    std::string_view name;
    std::string_view gpu;
    // The memory list may be an array, a single object or null.
    std::string_view mem;
    std::optional<std::uint64_t> bytes;
  };
  // Qw is tried first, then Bin, then AdapterRAM, and a 0 counts as no answer. Bin is read low
  // byte first and must have four or eight elements: [0,0,0,128] is 128 * 2^24 = 2147483648. An
  // element that is not a whole number counts as 0 but keeps its place, so ["1",-1,1.5,1] gives 1
  // * 2^24 = 16777216. Only the first entry with the adapter's exact name is consulted. An
  // AdapterRAM of 4294967295, all 32 bits set, means unknown.
  const Case cases[] = {
      {"Qw", R"({"Name":"G","AdapterRAM":1})", R"([{"Name":"G","Qw":8589934592}])", 8589934592},
      {"Qw 0, Bin four bytes", R"({"Name":"G"})", R"([{"Name":"G","Qw":0,"Bin":[0,0,0,128]}])",
       2147483648},
      {"Bin eight bytes", R"({"Name":"G"})", R"({"Name":"G","Bin":[0,0,0,0,2,0,0,0]})", 8589934592},
      {"Bin five elements: AdapterRAM", R"({"Name":"G","AdapterRAM":1024})",
       R"([{"Name":"G","Bin":[0,0,0,128,0]}])", 1024},
      {"Bin a number", R"({"Name":"G"})", R"([{"Name":"G","Bin":"4096"}])", 4096},
      {"Bin with non-numbers", R"({"Name":"G"})", R"([{"Name":"G","Bin":["1",-1,1.5,1]}])",
       16777216},
      {"only the first entry of the name", R"({"Name":"G","AdapterRAM":7})",
       R"([{"Name":"G","Qw":0},{"Name":"G","Qw":999}])", 7},
      {"names compared exactly", R"({"Name":"G","AdapterRAM":7})", R"([{"Name":"g","Qw":999}])", 7},
      {"AdapterRAM 4294967295", R"({"Name":"G","AdapterRAM":4294967295})", "[]", std::nullopt},
      {"AdapterRAM 4294967294", R"({"Name":"G","AdapterRAM":4294967294})", "null", 4294967294},
      {"AdapterRAM 0", R"({"Name":"G","AdapterRAM":0})", "null", std::nullopt},
      {"nothing", R"({"Name":"G"})", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adapter_memory(parse(c.gpu), parse(c.mem)), c.bytes);
  }
}

TEST(BuildSystemInfo, FromTheScriptsResult) {
  // The byte order mark, the blanks and the final line break around the JSON must not disturb the
  // reading. The core count comes as a string and the thread count as a number; both are accepted.
  // Qw gives 12288 MiB, whereas AdapterRAM would have given 4095.
  const auto info = build_system_info(
      "\xef\xbb\xbf  {\"cpu\":{\"Name\":\" Intel(R) Core(TM) i5 \",\"NumberOfCores\":\"6\","
      "\"NumberOfLogicalProcessors\":12},\"ram\":{\"TotalPhysicalMemory\":17179869184},"
      "\"os\":{\"Version\":\"10.0.22631\"},\"gpu\":{\"Name\":\"NVIDIA GeForce RTX 3060\","
      "\"AdapterRAM\":4293918720,\"DriverVersion\":\"31.0.15.5222\",\"AdapterCompatibility\":"
      "\"NVIDIA\"},\"mem\":[{\"Name\":\"NVIDIA GeForce RTX 3060\",\"Qw\":12884901888}]}\r\n");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->cpu, "Intel(R) Core(TM) i5");
  EXPECT_EQ(info->cores, 6U);
  EXPECT_EQ(info->threads, 12U);
  EXPECT_EQ(info->ram_mb, 16384U);
  EXPECT_EQ(info->os, "Windows 10.0.22631") << "no Caption: Windows";
  ASSERT_EQ(info->gpus.size(), 1U) << "a single object is one adapter";
  EXPECT_EQ(info->gpus[0],
            (records::GpuInfo{"NVIDIA GeForce RTX 3060", "nvidia", 12288, "31.0.15.5222", false}));
  EXPECT_TRUE(is_useful_script_record(*info));

  // Text that is not JSON gives no record at all, while valid JSON without usable values gives an
  // empty one. Callers have to check for both.
  EXPECT_EQ(build_system_info("not json"), std::nullopt);
  const auto empty = build_system_info(R"({"cpu":{"Name":""},"gpu":[],"os":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(is_useful_script_record(*empty)) << "the tables run then";
  // The default name alone does not make the record useful.
  EXPECT_EQ(empty->os, "Windows");
  // A name that is not a string and a null entry are passed over without stopping the loop, so the
  // adapter after them is still found.
  const auto skipped = build_system_info(R"({"gpu":[{"Name":5},null,{"Name":"B"}]})");
  ASSERT_EQ(skipped->gpus.size(), 1U);
  EXPECT_EQ(skipped->gpus[0].name, "B");
  EXPECT_TRUE(build_system_info(R"({"gpu":null})")->gpus.empty());
  EXPECT_EQ(build_system_info("[1]")->cpu, "") << "keys of a non-object are null";
}

TEST(ParseWmicTable, ColumnsByCharacterPosition) {
  // 31 characters but 62 bytes. A cut by bytes would fall in the middle of the 16th character.
  std::string zhe31;  // 31 two-byte characters: as wide as the Caption column
  for (int i = 0; i < 31; ++i)
    zhe31 += "\xd0\x96";
  // The header fixes the columns: Caption starts at 0 and Version at 31. Blank lines before the
  // header and between the rows are skipped, which leaves four rows.
  const std::string text =
      "\r\nCaption                        Version     \r\n"
      "Microsoft Windows 11 Pro       10.0.22631  \r\n"
      "\r\n"
      "Microsoft Windows 11 Pro Workstation Edition10.0\r\n"

      "Short\r\n" +
      zhe31 + "tail\r\n";
  const auto rows = parse_wmic_table(text);
  ASSERT_EQ(rows.size(), 4U);
  EXPECT_EQ(rows[0].at("Caption"), "Microsoft Windows 11 Pro");
  EXPECT_EQ(rows[0].at("Version"), "10.0.22631");
  EXPECT_EQ(rows[1].at("Caption"), "Microsoft Windows 11 Pro Workst") << "cut at the header";
  EXPECT_EQ(rows[1].at("Version"), "ation Edition10.0") << "spills into the next column";
  EXPECT_EQ(rows[2].at("Caption"), "Short");
  EXPECT_EQ(rows[2].at("Version"), "") << "the line ends before the column";
  EXPECT_EQ(rows[3].at("Caption"), zhe31) << "positions count characters, not bytes";
  EXPECT_EQ(rows[3].at("Version"), "tail");
  EXPECT_TRUE(parse_wmic_table("\r\n  \r\n").empty());
  // A header without rows gives an empty table.
  EXPECT_TRUE(parse_wmic_table("Name\r\n").empty());
}

TEST(ParseWmicTable, OnlyASpaceSeparatesColumnsAndALaterNameWins) {
  // The header yields "A<tab>B" at position 0, C at 5 and A at 8, and the row is cut at the same
  // places.
  const auto rows = parse_wmic_table("A\tB  C  A\nx\ty  z  w\n");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_FALSE(rows[0].contains("B")) << "a tab is an ordinary character";
  EXPECT_EQ(rows[0].at("A\tB"), "x\ty");
  EXPECT_EQ(rows[0].at("C"), "z");
  EXPECT_EQ(rows[0].at("A"), "w");
}

TEST(SystemInfoFromWmic, TheFourTables) {
  // The tables are passed in the order processor, memory, system, adapters. Values must start
  // exactly below their headers, because the parser cuts by position; keep the blanks when editing
  // these rows.
  const auto info = system_info_from_wmic(
      parse_wmic_table("Name  NumberOfCores  NumberOfLogicalProcessors\n"
                       "CPU   4              x\n"),
      parse_wmic_table("TotalPhysicalMemory\n8589934592\n"),
      parse_wmic_table("Caption  Version\n         10.0\n"),
      parse_wmic_table("AdapterCompatibility  AdapterRAM  DriverVersion  Name\n"
                       "NVIDIA                -1          1.0            GPU A\n"
                       "Intel                 4294967295                 \n"
                       "Intel                 1073741824  2.0            UHD 770\n"));
  EXPECT_EQ(info.cpu, "CPU");
  EXPECT_EQ(info.cores, 4U);
  EXPECT_EQ(info.threads, 0U) << "not a number";
  EXPECT_EQ(info.ram_mb, 8192U);
  // The Caption cell is blank, so the version stands alone, without a blank in front.
  EXPECT_EQ(info.os, "10.0") << "no Windows default on the table path";
  ASSERT_EQ(info.gpus.size(), 2U) << "a row without a name is skipped";
  // -1 is not an unsigned number, so the memory is absent. "GPU A" names no vendor, and the
  // AdapterCompatibility column supplies it.
  EXPECT_EQ(info.gpus[0].memory_mb, std::nullopt);
  EXPECT_EQ(info.gpus[0].vendor, "nvidia");
  EXPECT_EQ(info.gpus[1].memory_mb, 1024U);
  EXPECT_TRUE(info.gpus[1].integrated);
  // Missing tables are no error: the result equals a default record.
  const auto none = system_info_from_wmic({}, {}, {}, {});
  EXPECT_EQ(none, records::SystemInfo{});
}

}  // namespace
}  // namespace quarvel::sysinfo
