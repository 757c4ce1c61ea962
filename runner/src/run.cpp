// Start-up, the command line and the terminal report.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal.hpp"
#include "vorn/runner.hpp"

namespace vorn_runner {

void writeStderr(std::string_view text) {
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}


int runMain(std::span<const Check> table, int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--listen=-") fatal("unrecognized command line argument");
    }
    std::size_t ok = 0, skipped = 0, failed = 0, leaked = 0, logged = 0;
    LeakCheckingAllocator& gpa = checkAllocatorInstance();
    for (std::size_t i = 0; i < table.size(); ++i) {
        gpa.reset();
        internal::clearTrace();
        internal::resetLoggedErrors();
        writeStderr(std::to_string(i + 1) + "/" + std::to_string(table.size()) + " " + std::string(table[i].name) +
                    "...");
        CheckResult r = table[i].fn();
        if (r) {
            ok += 1;
            writeStderr("OK\n");
        } else if (r.error() == Error::SkipCheck) {
            skipped += 1;
            writeStderr("SKIP\n");
        } else {
            failed += 1;
            writeStderr("FAIL (" + std::string(errorName(r.error())) + ")\n");
            internal::printTrace(internal::tracePlaces());
        }
        if (gpa.reportLeaks() != 0) leaked += 1;
        logged += internal::loggedErrors();
    }
    if (ok == table.size()) writeStderr("All " + std::to_string(ok) + " tests passed.\n");
    else
        writeStderr(std::to_string(ok) + " passed; " + std::to_string(skipped) + " skipped; " +
                    std::to_string(failed) + " failed.\n");
    if (logged != 0) writeStderr(std::to_string(logged) + " errors were logged.\n");
    if (leaked != 0) writeStderr(std::to_string(leaked) + " tests leaked memory.\n");
    return (failed != 0 || leaked != 0 || logged != 0) ? 1 : 0;
}

}  // namespace vorn_runner
