// The layout of --help's options: indented, each description from a fixed column,
// wrapped at 80 columns.
#pragma once

#include <string>
#include <string_view>

namespace hk {

// One option: its synopsis ("-h, --help", "--root DIR"), then its description
// from the description column, on the next line when the synopsis leaves too
// little room before that column.
std::string option_help(const std::string& synopsis, std::string_view description);

}  // namespace hk
