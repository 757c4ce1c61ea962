// The whole self-checking run as a build driver or a CI log sees it: starts
// vorn_checks and three references in turn, many times, each with standard
// error on a pipe that is read to the end, and reports the median wall times
// from start to reaped child, their ratios, the median count of page faults
// of each program and its peak resident set size (measured in separate,
// traced runs). The references are an empty C++ program; vorn_trivial_checks,
// which prints the same report from a table of checks that do nothing, so that
// against it the ratio is the cost of the checks' own work and of the code they
// bring into memory; and vorn_static_report, which writes the same report in
// the same pieces with no runner at all (it is handed the text on standard
// input), so that against it the ratio holds the runner's start-up too.
//
//   vorn_pipe_bench [runs] [path/to/vorn_checks] [path/to/vorn_empty] [path/to/vorn_trivial_checks]
//                   [path/to/vorn_static_report]
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace {

struct RunResult {
    double seconds;
    double cpu_seconds;  // user and system time of the child
    long minor_faults;   // page faults of the child that needed no reading from disk
    int status;
    std::string stderr_text;
};

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(2);
}

// A pipe whose read end holds `text` and whose write end is closed, or -1 for
// no text. The text must fit in the pipe's buffer.
int pipeHolding(std::string_view text) {
    if (text.empty()) return -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write");
    ::close(fds[1]);
    return fds[0];
}

// One run of `path`; standard input is /dev/null, or a pipe holding `input`.
RunResult runOnce(const char* path, std::string_view input = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
    const int input_fd = pipeHolding(input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_fd >= 0) posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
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
    if (input_fd >= 0) ::close(input_fd);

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
    const auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    result.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
    result.minor_faults = usage.ru_minflt;
    return result;
}

// The peak resident set size of one run of `path`, in KiB: the VmHWM line of
// /proc/{pid}/status, read while the child is stopped at its exit under ptrace.
// (wait4's ru_maxrss is no use here: it also counts the memory the child had
// before exec, which is this program's.) 0 when it cannot be read.
long peakRssKib(const char* path, std::string_view input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
    const int input_fd = pipeHolding(input);
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0 || ::dup2(input_fd >= 0 ? input_fd : null_fd, STDIN_FILENO) < 0 ||
            ::dup2(null_fd, STDOUT_FILENO) < 0 ||
            ::dup2(fds[1], STDERR_FILENO) < 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(127);
        char* const argv[] = {const_cast<char*>(path), nullptr};
        ::execv(path, argv);
        ::_exit(127);
    }
    ::close(fds[1]);
    if (input_fd >= 0) ::close(input_fd);
    long kib = 0;
    int status = 0;
    bool set_options = false;
    // The report (a few KiB) fits in the pipe; the pipe is read after the exit,
    // since at the exit stop the child still holds its end open.
    while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int deliver = 0;
        if (!set_options) {
            // The first stop is the SIGTRAP after exec.
            set_options = true;
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("VmHWM:")) kib = std::strtol(line.c_str() + 6, nullptr, 10);
        } else {
            deliver = WSTOPSIG(status);
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    char buf[4096];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    ::close(fds[0]);
    return kib;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The value a fraction q of the sorted values lies below (nearest rank).
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[at];
}

// The times, page faults and peak memory of one program over all runs.
struct Series {
    const char* label;
    const char* path;
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> faults;
    long peak_rss_kib = 0;
    std::string input;  // handed to the program on standard input

    void add(const RunResult& r) {
        wall.push_back(r.seconds);
        cpu.push_back(r.cpu_seconds);
        faults.push_back(static_cast<double>(r.minor_faults));
    }
    [[nodiscard]] RunResult run() const { return runOnce(path, input); }
    void measureRss(int times) {
        for (int i = 0; i < times; ++i) peak_rss_kib = std::max(peak_rss_kib, peakRssKib(path, input));
    }
    void print() const {
        std::printf("%-20s median wall %7.3f ms (quartiles %7.3f %7.3f)   median CPU %7.3f ms   page faults %4.0f   "
                    "peak RSS %6ld KiB\n",
                    label, median(wall) * 1e3, quantile(wall, 0.25) * 1e3, quantile(wall, 0.75) * 1e3,
                    median(cpu) * 1e3, median(faults), peak_rss_kib);
    }
};

// A run of the table counts only when it passed with the whole report.
[[nodiscard]] bool passed(const RunResult& r) {
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 &&
           std::string_view(r.stderr_text).ends_with("All 44 tests passed.\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 301;
    Series checks{"vorn_checks", argc > 2 ? argv[2] : VORN_CHECKS_PATH, {}, {}, {}, 0, {}};
    Series empty{"vorn_empty", argc > 3 ? argv[3] : VORN_EMPTY_PATH, {}, {}, {}, 0, {}};
    Series trivial{"vorn_trivial_checks", argc > 4 ? argv[4] : VORN_TRIVIAL_CHECKS_PATH, {}, {}, {}, 0, {}};
    Series report{"vorn_static_report", argc > 5 ? argv[5] : VORN_STATIC_REPORT_PATH, {}, {}, {}, 0, {}};
    if (runs < 1) {
        std::fprintf(stderr, "runs must be at least 1\n");
        return 2;
    }

    // A few runs of each first, to warm the page cache; the two tables and the
    // static report must print the same report.
    for (int i = 0; i < 5; ++i) {
        (void)empty.run();
        const RunResult t = trivial.run();
        const RunResult c = checks.run();
        if (!passed(t) || t.stderr_text != c.stderr_text) {
            std::fprintf(stderr, "vorn_trivial_checks does not print vorn_checks' report; its standard error:\n%s",
                         t.stderr_text.c_str());
            return 1;
        }
        report.input = c.stderr_text;
        const RunResult s = report.run();
        if (!passed(s) || s.stderr_text != c.stderr_text) {
            std::fprintf(stderr, "vorn_static_report does not print vorn_checks' report; its standard error:\n%s",
                         s.stderr_text.c_str());
            return 1;
        }
    }
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so that a change in the machine's load touches all alike;
        // the two tables take turns at going first.
        const RunResult e = empty.run();
        RunResult s = report.run();
        RunResult t;
        RunResult c;
        if (i % 2 == 0) {
            t = trivial.run();
            c = checks.run();
        } else {
            c = checks.run();
            t = trivial.run();
        }
        for (const auto& [r, path] : {std::pair{&t, trivial.path}, std::pair{&c, checks.path}, std::pair{&s, report.path}}) {
            if (!passed(*r)) {
                std::fprintf(stderr, "%s did not pass; its standard error:\n%s", path, r->stderr_text.c_str());
                return 1;
            }
        }
        empty.add(e);
        report.add(s);
        trivial.add(t);
        checks.add(c);
    }
    for (Series* s : {&checks, &trivial, &report, &empty}) s->measureRss(5);
    const double m_checks = median(checks.wall);
    const double to_empty = m_checks / median(empty.wall);
    const double to_trivial = m_checks / median(trivial.wall);
    const double rss_mib = static_cast<double>(checks.peak_rss_kib) / 1024.0;
    std::printf("runs: %d each, standard error on a pipe\n", runs);
    checks.print();
    trivial.print();
    report.print();
    empty.print();
    std::printf("wall-time ratio to vorn_empty %.3f (target <= 1.3: %s)\n", to_empty,
                to_empty <= 1.3 ? "met" : "MISSED");
    std::printf("wall-time ratio to vorn_trivial_checks %.3f (target <= 1.05: %s)\n", to_trivial,
                to_trivial <= 1.05 ? "met" : "MISSED");
    std::printf("peak RSS %.2f MiB (target <= 3.5: %s)\n", rss_mib, rss_mib <= 3.5 ? "met" : "MISSED");
    std::printf("wall-time ratio to vorn_static_report %.3f; vorn_trivial_checks to it %.3f\n",
                m_checks / median(report.wall), median(trivial.wall) / median(report.wall));
    return 0;
}
