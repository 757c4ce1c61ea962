// Logged errors and their count.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal.hpp"
#include "vorn/log.hpp"

namespace vorn_runner {

namespace {
// Atomic so that any thread may log. Relaxed order is enough because only the count itself is
// read, never other memory through it.
std::atomic<std::size_t> logged_errors{0};
}  // namespace

namespace internal {
std::size_t loggedErrors() noexcept { return logged_errors.load(std::memory_order_relaxed); }
void resetLoggedErrors() noexcept { logged_errors.store(0, std::memory_order_relaxed); }
void countLoggedError() noexcept { logged_errors.fetch_add(1, std::memory_order_relaxed); }

void logScoped(std::string_view scope, std::string_view message) {
    // Counted before the line is built and written, so the count goes up even when the write to
    // standard error fails.
    countLoggedError();
    std::string line = "[";
    line += scope;
    line += "] (err): ";
    line += message;
    line += '\n';
    writeStderr(line);
}
}  // namespace internal

void logError(std::string_view message) { internal::logScoped("default", message); }

}  // namespace vorn_runner
