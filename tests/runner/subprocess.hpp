// Runs the runner fixture as a child process on pipes or on a pseudo-terminal
// and collects everything it writes, within a time limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace runner_test {

// What the child gets on descriptor 3, for VORN_PROGRESS_FD.
enum class Progress : std::uint8_t {
    none,
    pipe,              // a pipe, read to the end
    unread_pipe,       // a pipe that holds 4 KiB and is never read
    stopped_pty,       // a pty's slave side, full but for a little room, never read
    full_socket,       // a socket whose send buffer is full, never read
};

struct ChildSetup {
    std::string table{};                   // VORN_FIXTURE_TABLE
    std::vector<std::string> args{};       // after the program name
    std::vector<std::string> env{};        // further "NAME=value" entries
    std::string input{};                   // written to standard input, then closed
    Progress progress = Progress::none;    // descriptor 3 of the child
    bool pty = false;                      // standard input, output and error on a pty
    // Hostile surroundings.
    bool nonblocking = false;              // pipes: the child's standard streams are non-blocking
    int pipe_bytes = 0;                    // pipes, not 0: what the output pipes hold
    int input_delay_ms = 0;                // pipes: standard input stays empty this long
    int read_delay_ms = 0;                 // nothing the child writes is read this long
    unsigned short pty_columns = 80;       // the pty's width
    std::string cwd{};                     // the child's working directory, when not empty
    std::vector<int> closed{};             // descriptors closed in the child
    std::vector<int> blocked{};            // signals blocked when the child starts
    std::vector<int> ignored{};            // signals ignored when the child starts
    unsigned long fd_limit = 0;            // not 0: the child's limit of open descriptors
    int time_limit_ms = 30000;             // then the child is killed
    std::string line_after{};              // on a pty: once the output holds this, a line end is typed
    int signal_after = 0;                  // not 0: with line_after, this signal is sent instead (on
                                           // pipes: once standard error holds line_after)
};

struct RunResult {
    std::string out;       // standard output (on a pty: everything written to it)
    std::string err;       // standard error (empty on a pty)
    std::string progress;  // what arrived on descriptor 3
    bool exited = false;
    int exit_status = -1;
    int signal = 0;        // the signal that ended the child, if any
    bool timed_out = false;
    bool progress_flags_changed = false;   // unread_pipe: the descriptor's file status flags differ after the run
};

[[nodiscard]] RunResult runFixture(const ChildSetup& setup);

}  // namespace runner_test
