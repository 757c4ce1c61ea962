// A caller whose own code is C++20. Built against the runner alone, it includes
// the runner's headers; built against the modules (VORN_CONSUMER_OF_MODULES),
// every public header, and it uses each module once. Either way the libraries
// it links must have made it C++23.
#include "vorn/runner.hpp"
#if VORN_CONSUMER_OF_MODULES
#include "vorn_idempotent.hpp"
#include "vorn_kernel.hpp"
#include "vorn_safety.hpp"
#endif

static_assert(__cplusplus > 202002L, "built as C++20 or older: the libraries did not ask for C++23");

int main() {
#if VORN_CONSUMER_OF_MODULES
    const vorn_kernel::HomVec4 p =
        vorn_kernel::pglTranslate(1.0, 2.0, 3.0).apply(vorn_kernel::HomVec4::fromCartesian(0.0, 0.0, 0.0));
    const vorn_safety::NonZeroHomVec4 q = vorn_safety::NonZeroHomVec4::fromCartesian(1.0, 2.0, 3.0);
    return p.isSamePoint(q.asHomVec4(), 1e-12) && !vorn_idempotent::checks().empty() ? 0 : 1;
#else
    return vorn_runner::errorName(vorn_runner::Error::SkipCheck) == "SkipCheck" ? 0 : 1;
#endif
}
