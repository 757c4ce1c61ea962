// Must not compile: the second row is twice the first, so the literal is
// singular and NonSingularPGL4::fromComptime rejects it when the program is built.
#include "vorn_safety.hpp"

const vorn_safety::NonSingularPGL4 kSingular =
    vorn_safety::NonSingularPGL4::fromComptime({{{{1, 2, 0, 0}, {2, 4, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}});
