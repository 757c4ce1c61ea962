// Named errors and the results that carry them.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorn/expected.hpp"

namespace vorn_runner {

// Every error of the system and of its checks. `SkipCheck` is the skip error: a
// check that returns it is counted as skipped, not failed.
enum class Error : std::uint8_t {
    ZeroVector,
    SingularMatrix,
    NotIdempotent,
    OutOfMemory,
    TestUnexpectedResult,
    TestExpectedApproxEqAbs,
    TestExpectedError,
    TestUnexpectedError,
    SkipCheck,
};

[[nodiscard]] std::string_view errorName(Error e) noexcept;

template <class T>
using Result = vorn::expected<T, Error>;
using CheckResult = Result<void>;

}  // namespace vorn_runner
