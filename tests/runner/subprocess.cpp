#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace runner_test {

namespace {

// The child's environment: the fixture's table, the sanitizers' options when
// set, and the setup's own entries; nothing else is inherited.
std::vector<std::string> childEnvironment(const ChildSetup& setup) {
    std::vector<std::string> env{"VORN_FIXTURE_TABLE=" + setup.table};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

struct Stream {
    int fd;
    std::string* into;
    std::string_view line_after{};  // once `into` holds this, "\n" is written to `fd` (a pty)
    int signal_after = 0;           // ... or this signal is sent to `child`
    pid_t child = -1;
};

using Clock = std::chrono::steady_clock;

// When the pump starts reading and writing, and when it gives up.
struct Schedule {
    Clock::time_point input_from;
    Clock::time_point read_from;
    Clock::time_point deadline;
};

Schedule scheduleOf(const ChildSetup& setup) {
    const Clock::time_point now = Clock::now();
    return {now + std::chrono::milliseconds(setup.input_delay_ms), now + std::chrono::milliseconds(setup.read_delay_ms),
            now + std::chrono::milliseconds(setup.time_limit_ms)};
}

bool pumpUntilDone(std::vector<Stream>& streams, int& in_fd, std::string_view input, const Schedule& when);

// Reads every stream until it ends, writing `input` to `in_fd` on the way;
// false when the time limit passes first. Closes every descriptor.
bool pump(std::vector<Stream> streams, int in_fd, std::string_view input, const Schedule& when) {
    const bool done = pumpUntilDone(streams, in_fd, input, when);
    for (const Stream& s : streams) ::close(s.fd);
    if (in_fd >= 0) ::close(in_fd);
    return done;
}

int millisecondsUntil(Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

bool pumpUntilDone(std::vector<Stream>& streams, int& in_fd, std::string_view input, const Schedule& when) {
    std::size_t written = 0;
    if (in_fd >= 0 && input.empty() && Clock::now() >= when.input_from) {
        ::close(in_fd);
        in_fd = -1;
    }
    while (!streams.empty() || in_fd >= 0) {
        const Clock::time_point now = Clock::now();
        if (now >= when.deadline) return false;
        int wait_ms = millisecondsUntil(when.deadline);
        std::vector<pollfd> fds;
        // A descriptor not yet due stands in the list as -1, which poll skips
        // (the indices stay); the poll then wakes when it falls due.
        const bool reading = now >= when.read_from;
        if (!reading) wait_ms = std::min(wait_ms, millisecondsUntil(when.read_from));
        for (const Stream& s : streams) fds.push_back({reading ? s.fd : -1, POLLIN, 0});
        const bool writing = in_fd >= 0 && now >= when.input_from;
        if (in_fd >= 0 && !writing) wait_ms = std::min(wait_ms, millisecondsUntil(when.input_from));
        if (in_fd >= 0) fds.push_back({writing ? in_fd : -1, POLLOUT, 0});
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (writing && input.empty()) {
            ::close(in_fd);
            in_fd = -1;
            continue;
        }
        if (in_fd >= 0 && fds.back().revents != 0) {
            const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();  // the child closed it
            if (written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        for (std::size_t i = streams.size(); i-- > 0;) {
            if (!reading || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(streams[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                Stream& st = streams[i];
                st.into->append(buf, static_cast<std::size_t>(n));
                if (!st.line_after.empty() && st.into->find(st.line_after) != std::string::npos) {
                    st.line_after = {};
                    if (st.signal_after != 0) {
                        ::kill(st.child, st.signal_after);
                    } else {
                        while (::write(st.fd, "\n", 1) < 0 && errno == EINTR) {
                        }
                    }
                }
            } else {  // end of the stream (EIO on a pty whose other side is closed)
                ::close(streams[i].fd);
                streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    return true;
}

// In the child, before it starts the program. No core files: some tests end
// the child by signals whose default action dumps one.
void prepareChild(const ChildSetup& setup) {
    if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) ::_exit(126);
    for (int fd : setup.closed) ::close(fd);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (setup.fd_limit != 0) {
        const rlimit files{setup.fd_limit, setup.fd_limit};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(125);
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : setup.blocked) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    for (int sig : setup.ignored) ::signal(sig, SIG_IGN);
}

// Writes `block` to `fd`, which must be non-blocking, until it takes no more.
void fill(int fd, std::string_view block) {
    while (::write(fd, block.data(), block.size()) > 0 || errno == EINTR) {
    }
}

// A socket pair whose end for the child (fds[1]) cannot send: its buffer is
// full, and the other end (fds[0]) is never read. Filled with MSG_DONTWAIT, so
// that the child's end stays blocking.
void fullSocket(int fds[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const std::string block(1024, 's');
    while (::send(fds[1], block.data(), block.size(), MSG_DONTWAIT) > 0 || errno == EINTR) {
    }
}

// A pty whose reader has stopped: its slave side (for the child) is full but
// for a little room, and the master (returned in `master`) is never read again.
int stoppedPty(int& master) {
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
    // Filled through a file description of its own, so that the child's stays
    // blocking.
    const int filler = ::open(::ptsname(master), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (filler < 0) std::abort();
    fill(filler, std::string(1024, 'f'));
    ::close(filler);
    char room[256];
    if (::read(master, room, sizeof room) <= 0) std::abort();
    return slave;
}

void finish(pid_t pid, bool in_time, RunResult& r) {
    if (!in_time) {
        r.timed_out = true;
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
}

}  // namespace

// Held from the making of the child's descriptors to the fork: tests may start
// children from several threads, and a descriptor that is not yet
// close-on-exec (openpty makes none) must not leak into another child.
std::mutex spawn_lock;

RunResult runFixture(const ChildSetup& setup) {
    ::signal(SIGPIPE, SIG_IGN);
    std::unique_lock<std::mutex> spawning(spawn_lock);
    std::vector<std::string> argv_s{RUNNER_FIXTURE_PATH};
    argv_s.insert(argv_s.end(), setup.args.begin(), setup.args.end());
    std::vector<std::string> env_s = childEnvironment(setup);
    std::vector<char*> argv = pointers(argv_s);
    std::vector<char*> envp = pointers(env_s);
    RunResult r;

    if (setup.pty) {
        int master = -1;
        int slave = -1;
        winsize ws{};
        ws.ws_col = setup.pty_columns;
        ws.ws_row = 24;
        if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) std::abort();
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        // Keep the child's bytes as written: no "\n" to "\r\n" translation.
        termios tio{};
        ::tcgetattr(slave, &tio);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(slave, TCSANOW, &tio);
        const pid_t pid = ::fork();
        if (pid < 0) std::abort();
        if (pid == 0) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            ::close(slave);
            ::close(master);
            prepareChild(setup);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        spawning.unlock();
        ::close(slave);
        finish(pid, pump({{master, &r.out, setup.line_after, setup.signal_after, pid}}, -1, {}, scheduleOf(setup)), r);
        return r;
    }

    int in[2], out[2], err[2], prog[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    // prog[1] goes to the child as descriptor 3; prog[0] is this side's, kept
    // open and unread until the child has ended where the reader has stopped.
    switch (setup.progress) {
        case Progress::none: break;
        case Progress::pipe:
        case Progress::unread_pipe:
            if (::pipe2(prog, O_CLOEXEC) != 0) std::abort();
            if (setup.progress == Progress::unread_pipe) ::fcntl(prog[1], F_SETPIPE_SZ, 4096);
            break;
        case Progress::stopped_pty: prog[1] = stoppedPty(prog[0]); break;
        case Progress::full_socket: fullSocket(prog); break;
    }
    if (setup.progress != Progress::none) {
        ::fcntl(prog[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(prog[1], F_SETFD, FD_CLOEXEC);
    }
    const int progress_flags = setup.progress == Progress::none ? -1 : ::fcntl(prog[1], F_GETFL);
    if (setup.pipe_bytes != 0) {
        ::fcntl(out[1], F_SETPIPE_SZ, setup.pipe_bytes);
        ::fcntl(err[1], F_SETPIPE_SZ, setup.pipe_bytes);
    }
    if (setup.nonblocking) {
        // The child's ends: each is a file description of its own.
        for (int fd : {in[0], out[1], err[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (setup.progress != Progress::none) ::dup2(prog[1], 3);
        prepareChild(setup);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    spawning.unlock();
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::vector<Stream> streams{{out[0], &r.out}, {err[0], &r.err, setup.signal_after != 0 ? std::string_view(setup.line_after) : std::string_view(),
                                                             setup.signal_after, pid}};
    // The unread pipe's write end stays here too, so that its file status
    // flags, which the child shares, can be read after the run.
    if (setup.progress != Progress::none && setup.progress != Progress::unread_pipe) ::close(prog[1]);
    if (setup.progress == Progress::pipe) streams.push_back({prog[0], &r.progress});
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    finish(pid, pump(streams, in[1], setup.input, scheduleOf(setup)), r);
    if (setup.progress == Progress::unread_pipe) {
        r.progress_flags_changed = ::fcntl(prog[1], F_GETFL) != progress_flags;
        ::close(prog[1]);
    }
    if (setup.progress != Progress::none && setup.progress != Progress::pipe) ::close(prog[0]);
    return r;
}

}  // namespace runner_test
