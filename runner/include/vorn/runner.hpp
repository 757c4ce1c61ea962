// The check runner, all of it: named errors (errors.hpp), the fatal-error path
// (fatal.hpp), the allocator interface with its leak-checking and arena
// allocators (allocator.hpp), logging (log.hpp), expectations and the error
// trace (expect.hpp), and the two run modes over a table of checks that the
// caller supplies (run.hpp). A unit that needs only part of it includes that
// part.
#pragma once

#include "vorn/allocator.hpp"
#include "vorn/errors.hpp"
#include "vorn/expect.hpp"
#include "vorn/fatal.hpp"
#include "vorn/log.hpp"
#include "vorn/run.hpp"
#include "vorn/source_location.hpp"
