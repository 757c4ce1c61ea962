// The run modes: the loop that runs one check, the terminal report, the
// build-driver protocol and the progress display. Not part of the public
// interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal.hpp"
#include "vorn/errors.hpp"
#include "vorn/run.hpp"
#include "vorn/source_location.hpp"

namespace vorn_runner::internal {

// --- One check (run.cpp) -----------------------------------------------------

// What one check did. The bits are those of the build-driver protocol's flags
// word; the number of errors logged goes above them (see resultFlags).
struct Outcome {
    static constexpr std::uint32_t kFailed = 1u << 0;
    static constexpr std::uint32_t kSkipped = 1u << 1;
    static constexpr std::uint32_t kLeaked = 1u << 2;

    std::uint32_t bits;          // kFailed, kSkipped, kLeaked; none for a pass
    std::size_t errors_logged;   // including one per leaked block
};

// The largest count of logged errors that the flags word carries.
inline constexpr std::uint32_t kMaxLoggedInFlags = (1u << 29) - 1;

// The protocol's flags word: bit 0 failed, bit 1 skipped, bit 2 leaked, bits
// 3 to 31 the errors logged, capped at kMaxLoggedInFlags.
[[nodiscard]] std::uint32_t resultFlags(const Outcome& outcome) noexcept;

// The plain events of one check, in the order they happen: started, then one
// of passed, skipped or failed, then leaked when blocks were still held.
enum class EventKind : std::uint8_t { started, passed, skipped, failed, leaked };

struct Event {
    EventKind kind;
    std::size_t index;                      // position in the table, from 0
    std::size_t total;                      // number of checks in the table
    std::string_view name;                  // full check name
    Error error;                            // failed, skipped: the error returned
    std::span<const SourceLocation> trace;  // failed: places the error passed through
    std::size_t leaked_blocks;              // leaked: how many
};

// A consumer of events: a handle passed by value. `event` may be null.
struct Reporter {
    void* context;
    void (*event)(void* context, const Event& e);
};

// Runs table[index] on the calling thread: resets the check allocator, the
// error trace and the logged-error count, runs the check, classifies it, then
// reports and frees the blocks it still holds. An index outside the table is
// fatal.
Outcome runCheck(std::span<const Check> table, std::size_t index, Reporter reporter);

// --- Modes (terminal.cpp, driver.cpp) ------------------------------------------

// Returns the exit status.
[[nodiscard]] int runTerminal(std::span<const Check> table);
// Returns the exit status when the driver says exit; ends the process itself
// on bad input.
[[nodiscard]] int runDriver(std::span<const Check> table);

// --- Progress display (progress.cpp) -----------------------------------------

// Clears the progress line when one is drawn. Requires the StderrLock.
void clearProgressLineLocked() noexcept;
// Lets the progress thread draw again after a line that a check began was
// ended. Requires the StderrLock.
void progressMayDrawLocked() noexcept;
// On the fatal paths: no line is drawn from now on, and the one on the
// screen is cleared. Takes no lock and allocates nothing.
void freezeProgressForFatal() noexcept;

// Where progress goes, decided once from the environment at the start of
// terminal mode.
struct ProgressTarget {
    enum class Kind : std::uint8_t { none, terminal_line, report_fd };
    Kind kind;
    int fd;       // report_fd: the descriptor
    bool colour;  // terminal_line: colour the count
};

// Reads VORN_PROGRESS_FD, TERM, NO_COLOR and CLICOLOR_FORCE. An unusable
// VORN_PROGRESS_FD is reported with one warning on standard error and ignored.
[[nodiscard]] ProgressTarget chooseProgressTarget(bool stderr_is_terminal);

// Colour rule of the display: NO_COLOR (set and not empty) turns colour off;
// otherwise CLICOLOR_FORCE (set, not empty and not "0") turns it on; otherwise
// colour follows the terminal (a terminal whose TERM is set and is not "dumb").
[[nodiscard]] bool colourWanted(const char* no_color, const char* clicolor_force, const char* term,
                                bool is_terminal) noexcept;

// Terminal columns of one code point: 0 for combining marks and other
// zero-width characters, 2 for East Asian wide and fullwidth characters, else 1.
// The runner's own tables, so that no locale is needed.
[[nodiscard]] std::size_t columnsOf(char32_t code) noexcept;
// The longest start of the UTF-8 `text` that takes at most `columns` columns,
// never cut inside a sequence; zero-width marks stay with the character
// before them.
[[nodiscard]] std::string_view leadingColumns(std::string_view text, std::size_t columns) noexcept;

// The progress line "[{done}/{total}] {name}", the count coloured when asked,
// kept to columns - 1 visible columns so that it never wraps (a wrapped line
// cannot be cleared in place): the name is cut by display width, and the line
// is empty when not even the count fits.
[[nodiscard]] std::string progressLineText(std::size_t done, std::size_t total, std::string_view name,
                                           std::size_t columns, bool colour);

// Parses a VORN_PROGRESS_FD value: a decimal number from 0 to INT_MAX, nothing
// else. Returns -1 when it is not one.
[[nodiscard]] int parseFdNumber(std::string_view text) noexcept;

// Starts the progress thread for `table` unless the target is none. When no
// thread runs, progressCheckStarted and stopProgress do nothing.
void startProgress(ProgressTarget target, std::span<const Check> table);
void progressCheckStarted(std::size_t index) noexcept;
// Reports the end, clears the line and joins the thread.
void stopProgress() noexcept;

}  // namespace vorn_runner::internal
