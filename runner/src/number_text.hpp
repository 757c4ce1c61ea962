// The text of a number in the runner's messages (the record text, the
// expectations). Not part of the public interface.
#pragma once

#include <string>

namespace vorn_runner {

// Shortest text that reads back as the same value ("1", "0.6", "1e-10", "nan", "inf").
[[nodiscard]] std::string formatNumber(double v);
[[nodiscard]] std::string formatNumber(float v);

}  // namespace vorn_runner
