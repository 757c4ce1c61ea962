// The third reference for the whole-run measurement: a program with no runner,
// no modules and no C++ runtime that prints vorn_checks' report in the same
// writes. vorn_pipe_bench hands it the report on standard input; it writes it
// to standard error in the runner's pieces on a pipe: the first check's name,
// then each "OK\n" with the next check's name, then the last "OK\n" with the
// summary. Linked as vorn_checks is, it is the cost of starting a static
// program and writing the report; vorn_trivial_checks adds the runner's
// start-up to it.
#include <unistd.h>

#include <cstddef>

namespace {

char text[1 << 16];

bool writeAll(const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(STDERR_FILENO, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Where the next "OK\n" at or after `from` starts, or `end`.
std::size_t nextVerdict(std::size_t from, std::size_t end) {
    for (std::size_t i = from; i + 3 <= end; ++i)
        if (text[i] == 'O' && text[i + 1] == 'K' && text[i + 2] == '\n') return i;
    return end;
}

}  // namespace

int main() {
    std::size_t n = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, text + n, sizeof text - n);
        if (got <= 0) break;
        n += static_cast<std::size_t>(got);
    }
    if (n == 0 || n == sizeof text) return 2;
    std::size_t start = 0;
    while (start < n) {
        const std::size_t stop = nextVerdict(start + 1, n);
        if (!writeAll(text + start, stop - start)) return 1;
        start = stop;
    }
    return 0;
}
