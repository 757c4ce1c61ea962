// The progress display of terminal mode and the lock on standard error.
//
// One extra thread, started only when there is somewhere to show progress:
// - a terminal whose TERM allows cursor control: one line "[{done}/{total}] {name}"
//   at the bottom, redrawn in place and cleared before anything else is
//   written to standard error (writeStderr clears it under the same lock);
// - a descriptor named by VORN_PROGRESS_FD: one text line per check as it
//   starts, "{done}/{total} {name}\n", and "{total}/{total}\n" at the end.
// The thread reads only the immutable table and the state below. It holds the
// standard-error lock whenever it is awake (it waits on a condition variable
// of that lock), so a check that writes through writeStderr may wait for it;
// it shares no other lock or queue with the checks. It never holds up the end
// of a run: writes to the progress descriptor never block it, and the main
// thread waits for it only a bounded time.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "internal.hpp"
#include "run_modes.hpp"
#include "vorn/log.hpp"
#include "vorn/run.hpp"

namespace vorn_runner::internal {

namespace {

// Everything below is guarded by the stderr lock, but for the atomics, which
// the fatal paths read without it.
struct ProgressState {
    ProgressTarget target{ProgressTarget::Kind::none, -1, false};
    std::span<const Check> table;
    std::size_t started = 0;  // checks started so far
    bool running = false;     // the thread exists
    bool stop = false;
    std::atomic<bool> line_drawn{false};
    bool dirty = false;       // `started` changed since the last draw
    pthread_t thread{};
};
ProgressState progress;
std::condition_variable progress_wake;
// When the thread gives up writing to the progress descriptor: about a second
// after the last check, on the monotonic clock; kNoDeadline while checks run.
// Read by the thread outside the lock while it waits to write.
std::atomic<MonoTime> give_up_at{kNoDeadline};
constexpr MonoTime kGiveUpAfterStop = 1000 * kMillisecond;
// How long the end of a run waits for the thread, at most: a net under the
// give-up above, for a descriptor that could not be made non-blocking.
constexpr MonoTime kJoinWait = 5000 * kMillisecond;

// The fatal paths stop the drawing without a lock (a signal handler may take
// none): the thread announces a draw before it looks whether drawing is
// frozen, the fatal path freezes before it looks whether a draw is under way,
// so that one of the two always sees the other.
std::atomic<bool> drawing{false};
std::atomic<bool> draw_frozen{false};

constexpr auto kFirstDrawDelay = std::chrono::milliseconds(50);
constexpr auto kRedrawInterval = std::chrono::milliseconds(50);
constexpr std::string_view kClearLine = "\r\x1b[K";

[[nodiscard]] bool isSetNonEmpty(const char* v) noexcept { return v != nullptr && v[0] != '\0'; }

[[nodiscard]] std::size_t terminalColumns() noexcept {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0) return ws.ws_col;
    return 80;
}

// Draws the line unless the fatal path has frozen the display.
void draw(std::string_view text) noexcept {
    drawing.store(true);
    if (!draw_frozen.load()) {
        (void)writeAll(STDERR_FILENO, text);
        progress.line_drawn.store(true);
    }
    drawing.store(false);
}

// Inclusive ranges of code points, in ascending order.
struct CodeRange {
    char32_t first, last;
};

// Characters that take no column of their own: combining marks (they join the
// character before them), zero-width spaces and joiners, variation selectors,
// and the Hangul vowels and finals that join an initial consonant.
constexpr CodeRange kZeroWidth[] = {
    {0x0300, 0x036f},   {0x0483, 0x0489},   {0x0591, 0x05bd}, {0x05bf, 0x05bf}, {0x05c1, 0x05c2},
    {0x05c4, 0x05c5},   {0x05c7, 0x05c7},   {0x0610, 0x061a}, {0x064b, 0x065f}, {0x0670, 0x0670},
    {0x06d6, 0x06dc},   {0x06df, 0x06e4},   {0x06e7, 0x06e8}, {0x06ea, 0x06ed}, {0x1160, 0x11ff},
    {0x1ab0, 0x1aff},   {0x1dc0, 0x1dff},   {0x200b, 0x200f}, {0x202a, 0x202e}, {0x2060, 0x2064},
    {0x20d0, 0x20ff},   {0x302a, 0x302d},   {0x3099, 0x309a}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f},
    {0xfeff, 0xfeff},   {0xe0100, 0xe01ef},
};

// East Asian wide and fullwidth characters, which take two columns: Hangul,
// the CJK blocks, kana, Yi, fullwidth forms and the common pictographs.
constexpr CodeRange kWide[] = {
    {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23ec},   {0x23f0, 0x23f0},
    {0x23f3, 0x23f3},   {0x25fd, 0x25fe},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x26a1, 0x26a1},
    {0x26aa, 0x26ab},   {0x26bd, 0x26be},   {0x26c4, 0x26c5},   {0x26d4, 0x26d4},   {0x26ea, 0x26ea},
    {0x26f2, 0x26f5},   {0x26fa, 0x26fa},   {0x26fd, 0x26fd},   {0x2705, 0x2705},   {0x270a, 0x270b},
    {0x2728, 0x2728},   {0x274c, 0x274c},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27b0, 0x27b0},   {0x27bf, 0x27bf},   {0x2b1b, 0x2b1c},   {0x2b50, 0x2b50},   {0x2b55, 0x2b55},
    {0x2e80, 0x303e},   {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},
    {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},   {0xfe30, 0xfe6f},
    {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x16fe0, 0x16fe4}, {0x17000, 0x18aff}, {0x1b000, 0x1b16f},
    {0x1f004, 0x1f004}, {0x1f0cf, 0x1f0cf}, {0x1f18e, 0x1f18e}, {0x1f191, 0x1f19a}, {0x1f200, 0x1f251},
    {0x1f300, 0x1f64f}, {0x1f680, 0x1f6ff}, {0x1f7e0, 0x1f7eb}, {0x1f900, 0x1f9ff}, {0x1fa70, 0x1faff},
    {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
};

template <std::size_t N>
constexpr bool ascending(const CodeRange (&ranges)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (ranges[i].first > ranges[i].last || (i != 0 && ranges[i - 1].last >= ranges[i].first)) return false;
    }
    return true;
}
static_assert(ascending(kZeroWidth) && ascending(kWide), "the lookup is a binary search");

template <std::size_t N>
[[nodiscard]] bool inRanges(const CodeRange (&ranges)[N], char32_t c) noexcept {
    std::size_t lo = 0, hi = N;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (c < ranges[mid].first) hi = mid;
        else if (c > ranges[mid].last) lo = mid + 1;
        else return true;
    }
    return false;
}

// One code point of UTF-8 at the start of `text`: its value and length. A byte
// that starts no well-formed sequence is taken alone (a terminal shows it as
// one replacement character).
struct Decoded {
    char32_t code;
    std::size_t bytes;
};

[[nodiscard]] Decoded decodeUtf8(std::string_view text) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    // Lead byte pattern, its payload bits, the length, and the least code point
    // of that length (below it, the sequence is overlong).
    struct Form {
        unsigned char mask, pattern, payload;
        std::size_t len;
        char32_t least;
    };
    constexpr Form kForms[] = {{0xe0, 0xc0, 0x1f, 2, 0x80}, {0xf0, 0xe0, 0x0f, 3, 0x800}, {0xf8, 0xf0, 0x07, 4, 0x10000}};
    const Form* form = nullptr;
    for (const Form& f : kForms) {
        if ((lead & f.mask) == f.pattern) form = &f;
    }
    if (form == nullptr || text.size() < form->len) return {0xfffd, 1};
    const std::size_t len = form->len;
    const char32_t least = form->least;
    char32_t code = lead & form->payload;
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xc0u) != 0x80u) return {0xfffd, 1};
        code = (code << 6) | (byte(i) & 0x3fu);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return {0xfffd, 1};
    return {code, len};
}

void drawLoop(std::unique_lock<std::mutex>& lock) {
    progress_wake.wait_for(lock, kFirstDrawDelay, [] { return progress.stop; });
    // Drawn only at the start of a line: text that a check wrote without a
    // line end stays on the screen until the line is ended.
    const auto needs_draw = [] {
        return progress.started != 0 && (progress.dirty || !progress.line_drawn.load()) &&
               stderrAtLineStartLocked() && !draw_frozen.load();
    };
    while (!progress.stop) {
        if (needs_draw()) {
            const std::size_t done = progress.started - 1;
            const std::string line = progressLineText(done, progress.table.size(), progress.table[done].name,
                                                      terminalColumns(), progress.target.colour);
            draw(std::string(kClearLine) + line);
            progress.dirty = false;
        }
        progress_wake.wait_for(lock, kRedrawInterval, [] { return progress.stop; });
        progress_wake.wait(lock, [&] { return progress.stop || needs_draw(); });
    }
    clearProgressLineLocked();
}

// The progress descriptor belongs to whoever started the program, and may be
// shared with others: its file status flags are not the runner's to change.
// So the reports go through a handle that never blocks: a socket is written
// with MSG_DONTWAIT; a pipe, FIFO or terminal is opened again through
// /proc/self/fd as a file description of the runner's own, non-blocking (on a
// terminal, "ready for writing" means only that some room is left, so a
// blocking write could sleep for good). A regular file or block device never
// waits on a reader and is written as it is. Where none of this works the
// descriptor is written as it is, and only the bounded wait at the end of the
// run keeps it from holding the process.
struct ReportStream {
    int fd;
    bool own;     // opened here, closed at the end
    bool socket;  // written with send(MSG_DONTWAIT)
};

[[nodiscard]] ReportStream openReportStream(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {fd, false, false};
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return {fd, false, false};
    if (S_ISSOCK(st.st_mode)) return {fd, false, true};
    // Opening the pseudo-terminal multiplexer again would make a new terminal.
    if (S_ISCHR(st.st_mode) && ::major(st.st_rdev) == 5 && ::minor(st.st_rdev) == 2) return {fd, false, false};
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return {fd, false, false};
    return {own, true, false};
}

void closeReportStream(const ReportStream& s) noexcept {
    if (s.own) ::close(s.fd);
}

// Writes `text` without the thread ever waiting for good: while the reader
// takes nothing it waits for room in steps of at most 100 ms, and gives up
// once the run is over and give_up_at has passed. False when it gave up or
// the descriptor failed.
[[nodiscard]] bool writeReport(const ReportStream& s, std::string_view text) noexcept {
    // Below PIPE_BUF, for a descriptor written as it is: a writable pipe takes it whole.
    constexpr std::size_t kChunk = 512;
    const bool may_block = !s.own && !s.socket;
    while (!text.empty()) {
        const std::string_view chunk = may_block ? text.substr(0, kChunk) : text;
        if (may_block && waitReady(s.fd, POLLOUT, std::min(give_up_at.load(), monotonicNow() + 100 * kMillisecond)) ==
                             Readiness::timed_out) {
            if (monotonicNow() >= give_up_at.load()) return false;
            continue;
        }
        const ssize_t n = s.socket ? ::send(s.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : ::write(s.fd, chunk.data(), chunk.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const MonoTime until = std::min(give_up_at.load(), monotonicNow() + 100 * kMillisecond);
            const Readiness ready = waitReady(s.fd, POLLOUT, until);
            if (ready == Readiness::failed) return false;
            if (monotonicNow() >= give_up_at.load()) return false;
            continue;
        }
        return false;
    }
    return true;
}

void reportLoop(std::unique_lock<std::mutex>& lock) {
    const ReportStream stream = openReportStream(progress.target.fd);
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
        if (writable) writable = writeReport(stream, lines);
        lock.lock();
        if (stopping) break;
    }
    closeReportStream(stream);
}

void* progressThread(void*) {
    std::unique_lock<std::mutex> lock(stderrMutex());
    if (progress.target.kind == ProgressTarget::Kind::terminal_line) drawLoop(lock);
    else reportLoop(lock);
    return nullptr;
}

void warn(const std::string& text) { writeStderr("warning: " + text + "; progress reports are off\n"); }

}  // namespace

void clearProgressLineLocked() noexcept {
    // An exchange, as on the fatal paths: the line is cleared once, by one of them.
    if (!progress.line_drawn.exchange(false)) return;
    (void)writeAll(STDERR_FILENO, kClearLine);
    progress_wake.notify_one();
}

void progressMayDrawLocked() noexcept {
    if (progress.running) progress_wake.notify_one();
}

void freezeProgressForFatal() noexcept {
    draw_frozen.store(true);
    // A draw under way ends within a write; the bound matters when the drawing
    // thread itself is the one that faulted, or its terminal stopped reading.
    const MonoTime until = monotonicNow() + 100 * kMillisecond;
    while (drawing.load() && monotonicNow() < until) sleepUntil(monotonicNow() + kMillisecond);
    if (progress.line_drawn.exchange(false)) (void)writeAll(STDERR_FILENO, kClearLine);
}

std::size_t columnsOf(char32_t code) noexcept {
    if (inRanges(kZeroWidth, code)) return 0;
    return inRanges(kWide, code) ? 2 : 1;
}

std::string_view leadingColumns(std::string_view text, std::size_t columns) noexcept {
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const Decoded d = decodeUtf8(text.substr(at));
        const std::size_t w = columnsOf(d.code);
        if (used + w > columns) break;
        used += w;
        at += d.bytes;
    }
    return text.substr(0, at);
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
    progress.line_drawn.store(false);
    progress.dirty = false;
    give_up_at.store(kNoDeadline);
    // Without the thread the run goes on, only without progress.
    progress.running = startRunnerThread(progress.thread, &progressThread, nullptr);
}

void progressCheckStarted(std::size_t index) noexcept {
    const StderrLock lock;
    if (!progress.running) return;
    progress.started = index + 1;
    progress.dirty = true;
    progress_wake.notify_one();
}

void stopProgress() noexcept {
    MonoTime stopped = 0;
    {
        const StderrLock lock;
        if (!progress.running) return;
        progress.stop = true;
        stopped = monotonicNow();
        give_up_at.store(stopped + kGiveUpAfterStop);
        progress_wake.notify_one();
    }
    // Bounded: should the thread be held in a write after all (a descriptor
    // that could not be made non-blocking), the run ends without it.
    const MonoTime until = stopped + kJoinWait;
    timespec at{};
    at.tv_sec = static_cast<time_t>(until / (1000 * kMillisecond));
    at.tv_nsec = static_cast<long>(until % (1000 * kMillisecond));
    if (::pthread_clockjoin_np(progress.thread, nullptr, CLOCK_MONOTONIC, &at) != 0) {
        (void)::pthread_detach(progress.thread);
        return;
    }
    const StderrLock lock;
    progress.running = false;
}

}  // namespace vorn_runner::internal
