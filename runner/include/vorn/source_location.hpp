// The place in the source that a call came from. std::source_location where the
// compiler supports it; clang 14 with libstdc++ 12 lacks the builtin behind it, so
// a stand-in built on the older builtins serves there (constexpr, since clang 14
// rejects a consteval call as a default argument).
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
namespace vorn {
using source_location = std::source_location;
}
#else
#include <cstdint>
namespace vorn {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             std::uint_least32_t line = __builtin_LINE(),
                                             std::uint_least32_t column = __builtin_COLUMN()) noexcept {
        source_location loc;
        loc.file_ = file;
        loc.function_ = function;
        loc.line_ = line;
        loc.column_ = column;
        return loc;
    }
    [[nodiscard]] constexpr const char* file_name() const noexcept { return file_; }
    [[nodiscard]] constexpr const char* function_name() const noexcept { return function_; }
    [[nodiscard]] constexpr std::uint_least32_t line() const noexcept { return line_; }
    [[nodiscard]] constexpr std::uint_least32_t column() const noexcept { return column_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    std::uint_least32_t line_ = 0;
    std::uint_least32_t column_ = 0;
};
}  // namespace vorn
#endif

namespace vorn_runner {
using SourceLocation = vorn::source_location;
}  // namespace vorn_runner
