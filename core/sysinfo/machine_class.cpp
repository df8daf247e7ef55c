// The vendor and integrated-adapter rules and the machine classification.
#include "core/sysinfo/machine_class.hpp"

#include <algorithm>
#include <tuple>

#include "core/env/env.hpp"

namespace quarvel::sysinfo {
namespace {

// Only A to Z change, whatever the locale; bytes of multi-byte characters pass through as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// a770, b580: "a" or "b" and three digits.
bool is_arc_model_word(std::string_view w) {
  return w.size() == 4 && (w[0] == 'a' || w[0] == 'b') && is_digit(w[1]) && is_digit(w[2]) &&
         is_digit(w[3]);
}

// 780m: three digits and "m".
bool is_amd_mobile_word(std::string_view w) {
  return w.size() == 4 && is_digit(w[0]) && is_digit(w[1]) && is_digit(w[2]) && w[3] == 'm';
}

constexpr std::string_view pc_class_setting = "PC_CLASS";

}  // namespace

std::string gpu_vendor(std::string_view text) {
  const std::string t = ascii_lower(text);
  // The first match wins, so the order of these tests matters: a text holding both "intel" and
  // "radeon" is "intel".
  if (contains(t, "apple") || contains(t, "sppci_vendor_apple"))
    return "apple";
  if (contains(t, "nvidia") || contains(t, "10de"))
    return "nvidia";
  if (contains(t, "intel") || contains(t, "8086"))
    return "intel";
  // The space in "ati " keeps words such as "corporation" from matching.
  if (contains(t, "amd") || contains(t, "advanced micro devices") || contains(t, "ati ") ||
      contains(t, "radeon") || contains(t, "1002"))
    return "amd";
  return "other";
}

// Letter case is kept, and runs of separators give no empty words: "RTX 3060--Ti" gives "RTX",
// "3060" and "Ti". The model word tests expect lower case, so is_integrated_gpu passes a lowered
// name.
std::vector<std::string> alnum_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    const bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  // A word that reaches the end of the text has no separator after it to push it.
  if (!word.empty())
    words.push_back(std::move(word));
  return words;
}

const std::vector<std::string_view>& amd_integrated_names() {
  static const std::vector<std::string_view> names{
      "radeon graphics", "radeon(tm) graphics", "renoir",  "cezanne", "lucienne",
      "barcelo",         "rembrandt",           "phoenix", "picasso", "raven",
      "van gogh",        "mendocino",           "rafael",  "strix",   "hawk point",
      "krackan"};
  return names;
}

bool is_integrated_gpu(std::string_view vendor, std::string_view name) {
  const std::string n = ascii_lower(name);
  const auto words = alnum_words(n);
  if (vendor == "nvidia" || vendor == "apple")
    return false;
  if (vendor == "intel") {
    const bool arc_model = std::any_of(words.begin(), words.end(),
                                       [](const std::string& w) { return is_arc_model_word(w); });
    // "Intel(R) Arc(TM) A770 Graphics" splits into words that include "a770" and counts as
    // discrete; "Intel(R) Arc(TM) Graphics" has no model word and falls through to integrated.
    if (contains(n, "arc") && (arc_model || contains(n, "arc pro")))
      return false;
    return !contains(n, "dg2");
  }
  if (vendor == "amd") {
    // "AMD Radeon 780M Graphics" is caught here by its word "780m"; the name list would miss it,
    // since "radeon graphics" does not occur in it unbroken.
    if (std::any_of(words.begin(), words.end(),
                    [](const std::string& w) { return is_amd_mobile_word(w); }))
      return true;
    // "Radeon Vega 8 Graphics" is integrated, while the excluded names are discrete cards that
    // share the word "vega".
    if (contains(n, "vega") && !contains(n, "rx vega") && !contains(n, "frontier") &&
        !contains(n, "vega 56") && !contains(n, "vega 64"))
      return true;
    const auto& list = amd_integrated_names();
    return std::any_of(list.begin(), list.end(),
                       [&](std::string_view known) { return contains(n, known); });
  }
  return true;
}

// The result points into gpus, so it is valid only while that vector lives and is not changed.
const records::GpuInfo* best_gpu(const std::vector<records::GpuInfo>& gpus) {
  const records::GpuInfo* best = nullptr;
  auto rank = [](const records::GpuInfo& g) {
    // Tuples compare from the left, so a discrete adapter with 4096 MiB beats an integrated one
    // with 16384. Memory only decides between adapters of the same sort, and unknown memory ranks
    // as 0.
    return std::make_tuple(!g.integrated, g.memory_mb.value_or(0));
  };
  for (const auto& gpu : gpus) {
    // >= so that the later of two equal adapters wins.
    if (best == nullptr || rank(gpu) >= rank(*best))
      best = &gpu;
  }
  return best;
}

MachineClass classify_machine(const records::SystemInfo& info) {
  // A forced class skips all measurements. The match is exact, and another value is ignored, so
  // the machine is classified as usual.
  if (const auto forced = env::env_setting(pc_class_setting)) {
    if (*forced == "weak")
      return {MachineClassKind::weak, {"override"}};
    if (*forced == "normal")
      return {MachineClassKind::normal, {"override"}};
  }
  MachineClass out;
  // An amount of 0 means that the memory could not be read, so it is no reason; 6999 is one, 7000
  // is not.
  if (info.ram_mb >= 1 && info.ram_mb < weak_ram_below_mb)
    out.reasons.emplace_back("ram");
  const records::GpuInfo* best = best_gpu(info.gpus);
  if (best == nullptr) {
    // Little memory is enough for weak even without adapter data; "ram" is the only reason that
    // can have been added by now.
    if (!out.reasons.empty())
      return {MachineClassKind::weak, {"ram"}};
    return {MachineClassKind::unknown, {"no-gpu-data"}};
  }
  if (best->integrated) {
    // The memory of an integrated adapter is not looked at, so "integrated-gpu" and "gpu-memory"
    // never appear together.
    out.reasons.emplace_back("integrated-gpu");
  } else if (best->memory_mb && *best->memory_mb < weak_gpu_memory_below_mb) {
    // Unknown memory on a discrete adapter adds no reason, so it does not make the machine weak;
    // 2047 does, 2048 does not.
    out.reasons.emplace_back("gpu-memory");
  }
  // The kind follows from the reasons alone, so a new rule only has to add its reason above this
  // line.
  out.kind = out.reasons.empty() ? MachineClassKind::normal : MachineClassKind::weak;
  return out;
}

std::string_view machine_class_json(const MachineClass& mc) {
  switch (mc.kind) {
    case MachineClassKind::weak:
      return "weak";
    case MachineClassKind::normal:
      return "normal";
    case MachineClassKind::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view machine_class_log_name(const MachineClass& mc) {
  switch (mc.kind) {
    case MachineClassKind::weak:
      return "Weak";
    case MachineClassKind::normal:
      return "Normal";
    case MachineClassKind::unknown:
      return "Unknown";
  }
  return "Unknown";
}

}  // namespace quarvel::sysinfo
