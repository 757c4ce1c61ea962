// The reads and writes of the runner: a descriptor that would block is waited
// for, short transfers go on, and only a real error ends a transfer. Each
// case runs in a child under an alarm, so that a hang fails it instead of
// holding the suite.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "internal.hpp"

namespace runner_core {
namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes 64 KiB into a non-blocking pipe that holds 4 KiB and is read only
// after a while, then in small pieces.
void writeIntoAFullPipe() {
    ::alarm(10);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    setNonBlocking(fds[1]);
    std::string sent;
    for (int i = 0; sent.size() < 65536; ++i) sent += std::to_string(i) + ",";
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[700];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    const bool ok = vorn_runner::internal::writeAll(fds[1], sent);
    ::close(fds[1]);
    reader.join();
    ::_exit(ok && got == sent ? 0 : 1);
}

// Reads from a non-blocking pipe that is empty at first and then gets its
// bytes in three writes: a short read only at the end of the input.
void readFromAnEmptyPipe() {
    ::alarm(10);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    setNonBlocking(fds[0]);
    std::thread writer([&] {
        for (const char* piece : {"ab", "cde", "f"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (::write(fds[1], piece, std::char_traits<char>::length(piece)) < 0) ::_exit(3);
        }
        ::close(fds[1]);
    });
    char buf[16];
    const std::ptrdiff_t first = vorn_runner::internal::readUpTo(fds[0], buf, 4);
    const bool first_ok = first == 4 && std::string(buf, 4) == "abcd";
    const std::ptrdiff_t rest = vorn_runner::internal::readUpTo(fds[0], buf, sizeof buf);
    writer.join();
    ::_exit(first_ok && rest == 2 && std::string(buf, 2) == "ef" ? 0 : 1);
}

TEST(OutputDeath, WaitsWhileADescriptorWouldBlock) {
    EXPECT_EXIT(writeIntoAFullPipe(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(readFromAnEmptyPipe(), testing::ExitedWithCode(0), "");
}

TEST(Output, ARealErrorEndsATransfer) {
    // A pipe whose reader is gone: EPIPE, with SIGPIPE ignored.
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    ::close(fds[0]);
    setNonBlocking(fds[1]);
    EXPECT_FALSE(vorn_runner::internal::writeAll(fds[1], "x"));
    ::close(fds[1]);
    std::signal(SIGPIPE, old);
    char buf[4];
    EXPECT_FALSE(vorn_runner::internal::writeAll(-1, "x"));
    EXPECT_EQ(-1, vorn_runner::internal::readUpTo(-1, buf, sizeof buf));
    // Nothing to write is no transfer at all.
    EXPECT_TRUE(vorn_runner::internal::writeAll(-1, ""));
}

}  // namespace
}  // namespace runner_core
