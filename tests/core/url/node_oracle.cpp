// Runs tests/core/url/url_oracle.js under node as a child of the test and reads its answers.
#include "tests/core/url/node_oracle.hpp"

#include <nlohmann/json.hpp>

#include "tests/support/run_program.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {

bool node_available() {
  return run_program({"node", "-e", "process.exit(new URL('http://a/').host === 'a' ? 0 : 1)"}) ==
         0;
}

std::optional<std::vector<std::optional<std::string>>> node_hrefs(
    const std::vector<OracleCase>& cases) {
  TempFolder folder;
  nlohmann::json in = nlohmann::json::array();
  for (const auto& c : cases)
    in.push_back({c.input, c.base ? nlohmann::json(*c.base) : nlohmann::json(nullptr)});
  write_text(folder / "in.json", in.dump());
  if (run_program({"node", QUARVEL_URL_ORACLE, (folder / "in.json").string(),
                   (folder / "out.json").string()}) != 0)
    return std::nullopt;
  const auto out = nlohmann::json::parse(read_text(folder / "out.json"));
  std::vector<std::optional<std::string>> hrefs;
  for (const auto& v : out)
    hrefs.push_back(v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>()));
  return hrefs;
}

}  // namespace quarvel::testing
