#pragma once

#include <string>

namespace balancer_history {

// Text from outside (a file name) as XML character data: markup escaped,
// and bytes that are not UTF-8 (or control characters other than tab)
// replaced by '?', so the page stays well-formed.
std::string xml_text(const std::string& raw);

}  // namespace balancer_history
