// Named errors.
#include "vorn/errors.hpp"
#include "vorn/fatal.hpp"

namespace vorn_runner {

// Maps each Error to the exact spelling of its enumerator, as used in messages such as "expected
// error.{name}". A value outside the listed cases leaves the switch and ends in unreachable().
std::string_view errorName(Error e) noexcept {
    switch (e) {
        case Error::ZeroVector: return "ZeroVector";
        case Error::SingularMatrix: return "SingularMatrix";
        case Error::NotIdempotent: return "NotIdempotent";
        case Error::OutOfMemory: return "OutOfMemory";
        case Error::TestUnexpectedResult: return "TestUnexpectedResult";
        case Error::TestExpectedApproxEqAbs: return "TestExpectedApproxEqAbs";
        case Error::TestExpectedError: return "TestExpectedError";
        case Error::TestUnexpectedError: return "TestUnexpectedError";
        case Error::SkipCheck: return "SkipCheck";
    }
    unreachable();
}

}  // namespace vorn_runner
