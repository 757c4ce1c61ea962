// The whole self-checking run as a build driver or a CI log sees it: starts
// vorn_checks and an empty C++ program in turn, many times, each with standard
// error on a pipe that is read to the end, and reports the median wall times
// from start to reaped child, their ratio and the peak resident set size.
//
//   vorn_pipe_bench [runs] [path/to/vorn_checks] [path/to/vorn_empty]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct RunResult {
    double seconds;
    double cpu_seconds;  // user and system time of the child
    long max_rss_kib;
    int status;
    std::string stderr_text;
};

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(2);
}

RunResult runOnce(const char* path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

    char* const argv[] = {const_cast<char*>(path), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        die(path);
    }
    ::close(fds[1]);

    RunResult result{0.0, 0.0, 0, 0, {}};
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.stderr_text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    struct rusage usage {};
    while (::wait4(pid, &result.status, 0, &usage) < 0) {
        if (errno != EINTR) die("wait4");
    }
    const auto stop = std::chrono::steady_clock::now();
    result.seconds = std::chrono::duration<double>(stop - start).count();
    result.max_rss_kib = usage.ru_maxrss;  // kibibytes on Linux
    const auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    result.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
    return result;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 301;
    const char* checks = argc > 2 ? argv[2] : VORN_CHECKS_PATH;
    const char* empty = argc > 3 ? argv[3] : VORN_EMPTY_PATH;
    if (runs < 1) {
        std::fprintf(stderr, "runs must be at least 1\n");
        return 2;
    }

    // A few runs of each first, to warm the page cache.
    for (int i = 0; i < 5; ++i) {
        (void)runOnce(empty);
        (void)runOnce(checks);
    }
    std::vector<double> t_checks;
    std::vector<double> t_empty;
    std::vector<double> cpu_checks;
    std::vector<double> cpu_empty;
    long rss_checks = 0;
    long rss_empty = 0;
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so that a change in the machine's load touches both alike.
        const RunResult e = runOnce(empty);
        const RunResult c = runOnce(checks);
        if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0 ||
            !std::string_view(c.stderr_text).ends_with("All 44 tests passed.\n")) {
            std::fprintf(stderr, "vorn_checks did not pass; its standard error:\n%s", c.stderr_text.c_str());
            return 1;
        }
        t_empty.push_back(e.seconds);
        t_checks.push_back(c.seconds);
        cpu_empty.push_back(e.cpu_seconds);
        cpu_checks.push_back(c.cpu_seconds);
        rss_empty = std::max(rss_empty, e.max_rss_kib);
        rss_checks = std::max(rss_checks, c.max_rss_kib);
    }
    const double m_checks = median(t_checks);
    const double m_empty = median(t_empty);
    const double ratio = m_checks / m_empty;
    const double rss_mib = static_cast<double>(rss_checks) / 1024.0;
    std::printf("runs: %d each, standard error on a pipe\n", runs);
    std::printf("vorn_checks  median wall %8.3f ms   median CPU %8.3f ms   peak RSS %6ld KiB\n", m_checks * 1e3,
                median(cpu_checks) * 1e3, rss_checks);
    std::printf("vorn_empty   median wall %8.3f ms   median CPU %8.3f ms   peak RSS %6ld KiB\n", m_empty * 1e3,
                median(cpu_empty) * 1e3, rss_empty);
    std::printf("wall-time ratio %.3f (target <= 1.3: %s)\n", ratio, ratio <= 1.3 ? "met" : "MISSED");
    std::printf("peak RSS %.2f MiB (target <= 3.5: %s)\n", rss_mib, rss_mib <= 3.5 ? "met" : "MISSED");
    return 0;
}
