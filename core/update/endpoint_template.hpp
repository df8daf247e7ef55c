// Filling in the placeholders of an update address.
#pragma once

#include <string>
#include <string_view>

#include "core/update/update_settings.hpp"

namespace quarvel::update {

// endpoint with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}", and their
// percent-encoded forms ("%7B%7Btarget%7D%7D", either hex case), replaced by the build's values,
// each percent-encoded where it holds a byte other than letters, digits and - . _ ~.
std::string fill_endpoint(std::string_view endpoint, const RunningBuild& build);

}  // namespace quarvel::update
