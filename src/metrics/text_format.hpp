#pragma once
// The Prometheus text exposition format, version 0.0.4.
#include <string>
#include <string_view>
#include <vector>

#include "src/metrics/registry.hpp"

namespace vesk::metrics {

// "# HELP", "# TYPE" and the sample lines of each family, in the order given;
// every line ends with a newline.
std::string encode_text(const std::vector<FamilySnapshot>& families);

// A label value inside double quotes: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view v);
// A help text: backslash and line feed escaped.
std::string escape_help(std::string_view v);
// The shortest decimal form that reads back to the same double, without an
// exponent; "+Inf", "-Inf" and "NaN" for the special values.
std::string format_value(double v);

}  // namespace vesk::metrics
