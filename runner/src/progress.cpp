// The progress display of terminal mode and the lock on standard error.
//
// One extra thread, started only when there is somewhere to show progress:
// - a terminal whose TERM allows cursor control: one line "[{done}/{total}] {name}"
//   at the bottom, redrawn in place and cleared before anything else is
//   written to standard error (writeStderr clears it under the same lock);
// - a descriptor named by VORN_PROGRESS_FD: one text line per check as it
//   starts, "{done}/{total} {name}\n", and "{total}/{total}\n" at the end.
// The thread reads only the immutable table and the state below; it shares no
// lock or queue with the checks.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.hpp"
#include "run_modes.hpp"
#include "vorn/runner.hpp"

namespace vorn_runner::internal {

namespace {

std::mutex stderr_mutex;
thread_local bool stderr_held_here = false;

// Everything below is guarded by stderr_mutex.
struct ProgressState {
    ProgressTarget target{ProgressTarget::Kind::none, -1, false};
    std::span<const Check> table;
    std::size_t started = 0;  // checks started so far
    bool running = false;     // the thread exists
    bool stop = false;
    bool line_drawn = false;
    bool dirty = false;       // `started` changed since the last draw
    pthread_t thread{};
};
ProgressState progress;
std::condition_variable progress_wake;
// Read by the thread outside the lock while it waits to write to the descriptor.
std::atomic<bool> stop_requested{false};

constexpr auto kFirstDrawDelay = std::chrono::milliseconds(50);
constexpr auto kRedrawInterval = std::chrono::milliseconds(50);
constexpr std::string_view kClearLine = "\r\x1b[K";

[[nodiscard]] bool isSetNonEmpty(const char* v) noexcept { return v != nullptr && v[0] != '\0'; }

[[nodiscard]] std::size_t terminalColumns() noexcept {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0) return ws.ws_col;
    return 80;
}

// At most `columns` code points of `text`, never cutting a UTF-8 sequence.
[[nodiscard]] std::string_view leadingColumns(std::string_view text, std::size_t columns) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts_code_point = (static_cast<unsigned char>(text[i]) & 0xc0u) != 0x80u;
        if (starts_code_point) {
            if (seen == columns) return text.substr(0, i);
            seen += 1;
        }
    }
    return text;
}

void drawLoop(std::unique_lock<std::mutex>& lock) {
    progress_wake.wait_for(lock, kFirstDrawDelay, [] { return progress.stop; });
    const auto needs_draw = [] { return progress.started != 0 && (progress.dirty || !progress.line_drawn); };
    while (!progress.stop) {
        if (needs_draw()) {
            const std::size_t done = progress.started - 1;
            const std::string line = progressLineText(done, progress.table.size(), progress.table[done].name,
                                                      terminalColumns(), progress.target.colour);
            (void)writeAll(STDERR_FILENO, std::string(kClearLine) + line);
            progress.line_drawn = true;
            progress.dirty = false;
        }
        progress_wake.wait_for(lock, kRedrawInterval, [] { return progress.stop; });
        progress_wake.wait(lock, [&] { return progress.stop || needs_draw(); });
    }
    clearProgressLineLocked();
}

// Writes to the descriptor without ever blocking the thread for good: it waits
// until the descriptor takes a small chunk, and gives up once the run is over
// and the reader has not taken anything for a second. False when it gave up or
// the descriptor failed.
[[nodiscard]] bool writeReport(int fd, std::string_view text) noexcept {
    constexpr std::size_t kChunk = 512;  // below PIPE_BUF: a writable pipe takes it whole
    int idle_after_stop_ms = 0;
    while (!text.empty()) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) {
            if (stop_requested.load()) idle_after_stop_ms += 100;
            if (idle_after_stop_ms >= 1000) return false;
            continue;
        }
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
        const std::string_view chunk = text.substr(0, kChunk);
        if (!writeAll(fd, chunk)) return false;
        text.remove_prefix(chunk.size());
    }
    return true;
}

void reportLoop(std::unique_lock<std::mutex>& lock) {
    const int fd = progress.target.fd;
    const std::span<const Check> table = progress.table;
    const std::string total = std::to_string(table.size());
    bool writable = true;
    std::size_t reported = 0;
    for (;;) {
        progress_wake.wait(lock, [&] { return progress.stop || progress.started > reported; });
        const std::size_t upto = progress.started;
        const bool stopping = progress.stop;
        lock.unlock();
        std::string lines;
        for (; reported < upto; ++reported) {
            lines += std::to_string(reported) + "/" + total + " ";
            lines += table[reported].name;
            lines += '\n';
        }
        if (stopping) lines += total + "/" + total + "\n";
        if (writable) writable = writeReport(fd, lines);
        lock.lock();
        if (stopping) return;
    }
}

void* progressThread(void*) {
    std::unique_lock<std::mutex> lock(stderr_mutex);
    if (progress.target.kind == ProgressTarget::Kind::terminal_line) drawLoop(lock);
    else reportLoop(lock);
    return nullptr;
}

void warn(const std::string& text) { writeStderr("warning: " + text + "; progress reports are off\n"); }

}  // namespace

StderrLock::StderrLock() noexcept : owns_(!stderr_held_here) {
    if (owns_) {
        stderr_mutex.lock();
        stderr_held_here = true;
    }
}

StderrLock::~StderrLock() {
    if (owns_) {
        stderr_held_here = false;
        stderr_mutex.unlock();
    }
}

void clearProgressLineLocked() noexcept {
    if (!progress.line_drawn) return;
    (void)writeAll(STDERR_FILENO, kClearLine);
    progress.line_drawn = false;
    progress_wake.notify_one();
}

std::string progressLineText(std::size_t done, std::size_t total, std::string_view name, std::size_t columns,
                             bool colour) {
    // Built by appends: g++ 12 warns falsely (-Wrestrict) on a literal + string.
    std::string count = "[";
    count += std::to_string(done);
    count += '/';
    count += std::to_string(total);
    count += ']';
    const std::size_t width = columns == 0 ? 0 : columns - 1;
    if (count.size() > width) return {};
    std::string line;
    if (colour) line += "\x1b[36m";
    line += count;
    if (colour) line += "\x1b[0m";
    const std::size_t room = width - count.size();
    if (room > 1) {
        line += ' ';
        line += leadingColumns(name, room - 1);
    }
    return line;
}

bool colourWanted(const char* no_color, const char* clicolor_force, const char* term, bool is_terminal) noexcept {
    if (isSetNonEmpty(no_color)) return false;
    if (isSetNonEmpty(clicolor_force) && std::strcmp(clicolor_force, "0") != 0) return true;
    return is_terminal && isSetNonEmpty(term) && std::strcmp(term, "dumb") != 0;
}

int parseFdNumber(std::string_view text) noexcept {
    if (text.empty()) return -1;
    long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
        if (v > INT_MAX) return -1;
    }
    return static_cast<int>(v);
}

ProgressTarget chooseProgressTarget(bool stderr_is_terminal) {
    const char* fd_text = std::getenv("VORN_PROGRESS_FD");
    if (isSetNonEmpty(fd_text)) {
        const int fd = parseFdNumber(fd_text);
        if (fd < 0) {
            warn("VORN_PROGRESS_FD is not a file descriptor number");
        } else if (fd == STDERR_FILENO) {
            warn("VORN_PROGRESS_FD=2 is standard error, which carries the report");
        } else {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY)
                warn("VORN_PROGRESS_FD=" + std::to_string(fd) + " is not open for writing");
            else
                return ProgressTarget{ProgressTarget::Kind::report_fd, fd, false};
        }
    }
    const char* term = std::getenv("TERM");
    // Without cursor control the line could not be cleared: draw nothing.
    if (!stderr_is_terminal || !isSetNonEmpty(term) || std::strcmp(term, "dumb") == 0)
        return ProgressTarget{ProgressTarget::Kind::none, -1, false};
    const bool colour = colourWanted(std::getenv("NO_COLOR"), std::getenv("CLICOLOR_FORCE"), term, true);
    return ProgressTarget{ProgressTarget::Kind::terminal_line, -1, colour};
}

void startProgress(ProgressTarget target, std::span<const Check> table) {
    if (target.kind == ProgressTarget::Kind::none) return;
    const StderrLock lock;
    progress.target = target;
    progress.table = table;
    progress.started = 0;
    progress.stop = false;
    progress.line_drawn = false;
    progress.dirty = false;
    stop_requested.store(false);
    // Without the thread the run goes on, only without progress.
    progress.running = ::pthread_create(&progress.thread, nullptr, &progressThread, nullptr) == 0;
}

void progressCheckStarted(std::size_t index) noexcept {
    const StderrLock lock;
    if (!progress.running) return;
    progress.started = index + 1;
    progress.dirty = true;
    progress_wake.notify_one();
}

void stopProgress() noexcept {
    {
        const StderrLock lock;
        if (!progress.running) return;
        progress.stop = true;
        stop_requested.store(true);
        progress_wake.notify_one();
    }
    ::pthread_join(progress.thread, nullptr);
    const StderrLock lock;
    progress.running = false;
}

}  // namespace vorn_runner::internal
