// The text of values in messages: numbers, enumerations and records.
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "number_text.hpp"
#include "vorn/expect.hpp"

namespace vorn_runner {

namespace {
template <class F>
std::string formatFloat(F v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), res.ptr);
}
}  // namespace

std::string formatNumber(double v) { return formatFloat(v); }
std::string formatNumber(float v) { return formatFloat(v); }

std::string enumText(std::string_view type_name, std::string_view member) {
    std::string s(type_name);
    s += '.';
    s += member;
    return s;
}

RecordText::RecordText(std::string_view type_name) : text_(type_name) { text_ += "{"; }

RecordText& RecordText::fieldText(std::string_view name, std::string_view text) {
    // The first field opens with " ." and later ones with ", ."; str() relies on first_ to pick
    // the closing brace.
    text_ += first_ ? " ." : ", .";
    first_ = false;
    text_ += name;
    text_ += " = ";
    text_ += text;
    return *this;
}

RecordText& RecordText::field(std::string_view name, double v) { return fieldText(name, formatNumber(v)); }

RecordText& RecordText::field(std::string_view name, float v) { return fieldText(name, formatNumber(v)); }

RecordText& RecordText::field(std::string_view name, bool v) { return fieldText(name, v ? "true" : "false"); }

// Writes the numbers as a braced list, so {1.5, 2} gives "{ 1.5, 2 }" and an empty span gives "{
// }".
RecordText& RecordText::field(std::string_view name, std::span<const double> v) {
    std::string s = "{ ";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) s += ", ";
        s += formatNumber(v[i]);
    }
    s += " }";
    return fieldText(name, s);
}

// With no fields the record reads "P{}"; after one field, RecordText("P").field("x", 1.0) gives
// "P{ .x = 1 }".
std::string RecordText::str() const { return first_ ? text_ + "}" : text_ + " }"; }

}  // namespace vorn_runner
