// The runner under faults: the fixture program runs as a child on pipes and
// pseudo-terminals that a hostile environment would give it (non-blocking
// streams, slow readers, narrow terminals, a FIFO where a source file should
// be), and runs checks that a careless author would write (a fault inside the
// heap, text without a line end, an exception, exit, output on standard
// output in build-driver mode). None may hang, cut the report or pass for a
// success.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "run_modes.hpp"
#include "protocol_client.hpp"
#include "subprocess.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define RUNNER_TESTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUNNER_TESTS_ASAN 1
#endif
#endif

namespace {

using runner_test::ChildSetup;
using runner_test::RunResult;
using runner_test::runFixture;
using runner_test::Message;
using runner_test::message;
using runner_test::u32;
using runner_test::kExit, runner_test::kRunTest, runner_test::kVersion, runner_test::kTestResults;
using runner_test::kQueryTestMetadata, runner_test::kTestMetadata;
using namespace std::string_literals;

constexpr std::string_view kClear = "\r\x1b[K";

// The pieces of a terminal's text between clearing sequences.
std::vector<std::string> piecesBetweenClears(const std::string& out) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t next = out.find(kClear, pos);
        pieces.push_back(out.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) return pieces;
        pos = next + kClear.size();
    }
}

std::size_t countOf(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// A fatal signal never hangs: the path that prints it takes nothing from the
// heap, whose lock the interrupted code may hold. The check spends its time
// inside malloc and free until SIGSEGV arrives; on a terminal the progress
// thread runs as well.

TEST(FatalSignal, NeverHangsInsideTheHeap) {
#if defined(RUNNER_TESTS_ASAN)
    GTEST_SKIP() << "AddressSanitizer handles the fatal signals";
#else
    // Four runs at a time; on a starved machine, no new batch after a minute
    // (each run has its own limit), so that the test ends well within its own.
    constexpr int kRuns = 24, kAtOnce = 4;
    const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int started = 0;
    while (started < kRuns && (started == 0 || std::chrono::steady_clock::now() < budget_end)) {
        std::vector<RunResult> results(kAtOnce);
        std::vector<std::thread> batch;
        for (int k = 0; k < kAtOnce; ++k) {
            const bool pty = (started + k) % 3 == 2;
            batch.emplace_back([&results, k, pty] {
                results[static_cast<std::size_t>(k)] = runFixture(
                    {.table = "signal-in-malloc",
                     .env = pty ? std::vector<std::string>{"TERM=xterm"} : std::vector<std::string>{},
                     .pty = pty,
                     .time_limit_ms = 10000});
            });
        }
        for (std::thread& t : batch) t.join();
        for (int k = 0; k < kAtOnce; ++k) {
            const int run = started + k;
            SCOPED_TRACE(run);
            const bool pty = run % 3 == 2;
            const RunResult& r = results[static_cast<std::size_t>(k)];
            const std::string& text = pty ? r.out : r.err;
            ASSERT_FALSE(r.timed_out) << text;
            EXPECT_EQ(SIGABRT, r.signal);
            EXPECT_NE(std::string::npos, text.find("Segmentation fault (sent by process ")) << text;
            EXPECT_NE(std::string::npos, text.find("checkSignalInMalloc()\n")) << text;
        }
        started += kAtOnce;
    }
    if (started < kRuns) std::cout << "[ NOTE     ] " << started << " of " << kRuns << " runs within the time budget\n";
#endif
}

// On a terminal the signal's message starts on a cleared line, and the line is
// not drawn again under the trace.
TEST(FatalSignal, ClearsTheProgressLineFirst) {
#if defined(RUNNER_TESTS_ASAN)
    GTEST_SKIP() << "AddressSanitizer handles the fatal signals";
#else
    const RunResult r = runFixture({.table = "null", .env = {"TERM=xterm", "NO_COLOR=1"}, .pty = true});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(SIGABRT, r.signal);
    const std::string drawn = "[1/2] vorn_fixture.test.null pointer";
    const std::string fault = "Segmentation fault at address 0x0\n";
    const std::size_t at = r.out.find(fault);
    ASSERT_NE(std::string::npos, at) << r.out;
    EXPECT_NE(std::string::npos, r.out.rfind(drawn, at)) << r.out;
    ASSERT_GE(at, kClear.size());
    EXPECT_EQ(kClear, r.out.substr(at - kClear.size(), kClear.size())) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(drawn, at)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("checkNullAfterAWhile()\n", at)) << r.out;
#endif
}

// ---------------------------------------------------------------------------
// The progress line is cut by display width: wide characters take two
// columns, combining marks none.

TEST(ProgressDisplay, ColumnsOfACodePoint) {
    struct Case {
        char32_t code;
        std::size_t columns;
    };
    const Case cases[] = {
        {U'a', 1},      {U'~', 1},      {0x00e9, 1},    {0x03a0, 1},    {0x0416, 1},    {0x2192, 1},
        {0x0300, 0},    {0x0301, 0},    {0x036f, 0},    {0x0370, 1},    {0x200b, 0},    {0x200d, 0},
        {0x20d7, 0},    {0xfe0f, 0},    {0x3099, 0},    {0xe0100, 0},   {0x1160, 0},    {0x115f, 2},
        {0x1100, 2},    {0x10ff, 1},    {0x3000, 2},    {0x303e, 2},    {0x303f, 1},    {0x3041, 2},
        {0x4e00, 2},    {0x9fff, 2},    {0xac00, 2},    {0xd7a3, 2},    {0xd7a4, 1},    {0xff01, 2},
        {0xff60, 2},    {0xff61, 1},    {0x1f600, 2},   {0x20000, 2},   {0x2fffd, 2},   {0x3fffe, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.columns, vorn_runner::internal::columnsOf(c.code)) << std::hex << static_cast<std::uint32_t>(c.code);
    }
}

TEST(ProgressDisplay, CutByDisplayWidth) {
    struct Case {
        std::string_view text;
        std::size_t columns;
        std::string_view kept;
    };
    const Case cases[] = {
        {"a: 幂等投影", 11, "a: 幂等投影"},
        {"a: 幂等投影", 10, "a: 幂等投"},
        {"a: 幂等投影", 9, "a: 幂等投"},
        {"a: 幂等投影", 8, "a: 幂等"},
        {"a: 幂等投影", 4, "a: "},
        {"幂", 1, ""},
        {"e\u0301te\u0301", 3, "e\u0301te\u0301"},
        {"e\u0301te\u0301", 2, "e\u0301t"},
        {"e\u0301te\u0301", 1, "e\u0301"},
        {"e\u0301te\u0301", 0, ""},
        {"\u0301x", 0, "\u0301"},
        {"ＡＢＣ", 5, "ＡＢ"},
        {"😀x", 2, "😀"},
        // A byte that starts no sequence counts as one column; a sequence cut
        // short at the end of the text too.
        {"a\xff" "b", 2, "a\xff"},
        {"ab\xe5\xb9", 3, "ab\xe5"},
        {"\xc0\xafz", 2, "\xc0\xaf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.kept, vorn_runner::internal::leadingColumns(c.text, c.columns)) << c.text << " " << c.columns;
    }
    // The whole line: the count, a space and the name in columns - 1.
    EXPECT_EQ("[3/44] a: 幂等", vorn_runner::internal::progressLineText(3, 44, "a: 幂等投影", 16, false));
    EXPECT_EQ("[3/44] a: 幂等投", vorn_runner::internal::progressLineText(3, 44, "a: 幂等投影", 17, false));
    EXPECT_EQ("\x1b[36m[3/44]\x1b[0m a: 幂等投", vorn_runner::internal::progressLineText(3, 44, "a: 幂等投影", 18, true));
}

// On a narrow terminal the drawn line fits in one row.
TEST(ProgressDisplay, DrawnLineFitsANarrowTerminal) {
    struct Case {
        const char* table;
        unsigned short columns;
        std::string drawn;
        std::string report;  // the rest, once the drawn lines are taken out
    };
    const Case cases[] = {
        {"wide", 30, "[0/2] vorn_fixture.test.宽字",
         "actual 1.5, not within absolute tolerance 0.25 of expected 1\n"
         "2/2 vorn_fixture.test.fails...FAIL (TestExpectedApproxEqAbs)\n"},
        {"combining", 28, "[0/1] vorn_fixture.test.e\u0301e\u0301e\u0301", "All 1 tests passed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        // The slow check ends once the cut line has been drawn.
        const RunResult r = runFixture({.table = c.table,
                                        .env = {"TERM=xterm", "NO_COLOR=1"},
                                        .pty = true,
                                        .pty_columns = c.columns,
                                        .line_after = c.drawn});
        ASSERT_TRUE(r.exited) << r.out;
        int drawn = 0;
        std::string rest;
        for (const std::string& piece : piecesBetweenClears(r.out)) {
            if (piece == c.drawn) drawn += 1;
            else if (!piece.starts_with("[1/2]")) rest += piece;
        }
        EXPECT_GE(drawn, 1) << r.out;
        EXPECT_TRUE(rest.starts_with(c.report)) << r.out;
    }
}

// Text that a check writes without a line end is not drawn over: the line
// waits until the text is ended, then comes back.
TEST(ProgressDisplay, NeverDrawsOverTextWithoutALineEnd) {
    const RunResult r = runFixture({.table = "partial", .env = {"TERM=xterm", "NO_COLOR=1"}, .pty = true});
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(0, r.exit_status);
    const std::size_t text = r.out.find("partial text and the rest\n");
    ASSERT_NE(std::string::npos, text) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("[0/1] vorn_fixture.test.partial line", text)) << r.out;
    EXPECT_TRUE(r.out.ends_with("All 1 tests passed.\n")) << r.out;
}

// ---------------------------------------------------------------------------
// The error trace keeps every hand-on, at one place too, and counts those
// beyond its capacity.

TEST(ErrorTrace, CountsTheHandOnsOfARecursion) {
    const RunResult r = runFixture({.table = "recursion"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(1, r.exit_status);
    EXPECT_TRUE(r.err.starts_with("1/1 vorn_fixture.test.hands on forty times...FAIL (TestUnexpectedResult)\n"))
        << r.err;
    // The expectation with its VORN_TRY, 39 hand-ons in the recursion and one in
    // the check: 41 places, 32 of them recorded.
    std::size_t places = 0;
    for (std::size_t at = 0, end = 0; at < r.err.size(); at = end + 1) {
        end = r.err.find('\n', at);
        if (end == std::string::npos) end = r.err.size();
        const std::string_view line(r.err.data() + at, end - at);
        if (line.find("runner_fixture.cpp:") != std::string_view::npos && line.find(": in ") != std::string_view::npos)
            places += 1;
    }
    EXPECT_EQ(32u, places) << r.err;
    EXPECT_TRUE(r.err.ends_with("(9 more places not recorded)\n0 passed; 0 skipped; 1 failed.\n")) << r.err;
}

// A source file named in a trace that is not a regular file is not read (a
// FIFO or a device would block or never end); a regular one is read as far as
// the line, and no further than a bound.
TEST(ErrorTrace, ReadsOnlyRegularSourceFiles) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("vorn_runner_faults_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const std::filesystem::path named = dir / "vorn_fixture_named.cpp";
    // Line 5 as the fixture has it; the compilers name different columns in it.
    constexpr std::string_view kLine = "    VORN_TRY(vorn_runner::expect(false));";
    enum class Kind { fifo, dev_zero, directory, regular, crlf, huge_line, pagemap };
    struct Case {
        const char* what;
        Kind kind;
        bool source;  // the source line and its caret are printed
    };
    const Case cases[] = {
        {"a FIFO", Kind::fifo, false},
        {"a device without end", Kind::dev_zero, false},
        {"a directory", Kind::directory, false},
        {"a regular file", Kind::regular, true},
        {"a regular file with CR LF", Kind::crlf, true},
        {"a regular file without the line in its first 4 MiB", Kind::huge_line, false},
        {"an endless file the kernel calls regular", Kind::pagemap, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(named);
        switch (c.kind) {
            case Kind::fifo: ASSERT_EQ(0, ::mkfifo(named.c_str(), 0600)); break;
            case Kind::dev_zero: std::filesystem::create_symlink("/dev/zero", named); break;
            case Kind::directory: std::filesystem::create_directory(named); break;
            case Kind::regular: std::ofstream(named) << "1\n2\n3\n4\n" << kLine << "\n6\n"; break;
            case Kind::crlf: std::ofstream(named) << "1\r\n2\r\n3\r\n4\r\n" << kLine << "\r\n6\r\n"; break;
            case Kind::huge_line: {
                std::ofstream f(named);
                f << "1\n" << std::string(std::size_t{5} << 20, 'x') << "\n3\n4\n5\n";
                break;
            }
            case Kind::pagemap:
                if (!std::filesystem::exists("/proc/self/pagemap")) continue;
                std::filesystem::create_symlink("/proc/self/pagemap", named);
                break;
        }
        const RunResult r = runFixture({.table = "named-file", .cwd = dir.string(), .time_limit_ms = 10000});
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(1, r.exit_status);
        const std::string head = "1/1 vorn_fixture.test.fails in a named file...FAIL (TestUnexpectedResult)\n"
                                 "vorn_fixture_named.cpp:5:";
        ASSERT_TRUE(r.err.starts_with(head)) << r.err;
        const std::size_t column = std::strtoul(r.err.c_str() + head.size(), nullptr, 10);
        ASSERT_TRUE(column >= 1 && column <= kLine.size()) << r.err;
        const std::string source = std::string(kLine) + "\n" + std::string(column - 1, ' ') + "^\n";
        const std::size_t line_end = r.err.find('\n', head.size());
        EXPECT_EQ((c.source ? source : "") + "0 passed; 0 skipped; 1 failed.\n"s, r.err.substr(line_end + 1))
            << r.err;
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// An exception that leaves a check, an exit or quick_exit while a check runs,
// and an abort inside a check end the process through a fatal error that
// names the check: in both modes.

TEST(CheckFaults, ThrowExitAndAbortTakeTheFatalPath) {
    const std::string runtime_error =
        "fatal error: check \"vorn_fixture.test.throws std::runtime_error\" threw std::runtime_error: boom\n";
    const std::string thrown_int = "fatal error: check \"vorn_fixture.test.throws int\" threw int\n";
    const std::string exited = "fatal error: exit called while check \"vorn_fixture.test.exits\" was running\n";
    const std::string quick_exited =
        "fatal error: quick_exit called while check \"vorn_fixture.test.quick_exits\" was running\n";
    const std::string aborted = "fatal error: aborted while check \"vorn_fixture.test.aborts\" was running\n";
    const std::string terminated = "terminate called after throwing an instance of 'std::runtime_error'\n"
                                   "  what():  boom\n"
                                   "fatal error: aborted while check \"vorn_fixture.test.terminates\" was running\n";
    struct Case {
        const char* table;
        int index;  // -1: terminal mode, else the check the driver runs
        std::string err;
    };
    const Case cases[] = {
        {"throws", -1, "1/2 vorn_fixture.test.throws std::runtime_error..." + runtime_error},
        {"throws", 0, runtime_error},
        {"throws", 1, thrown_int},
        {"exit", -1, "1/1 vorn_fixture.test.exits..." + exited},
        {"exit", 0, exited},
        {"quick-exit", -1, "1/1 vorn_fixture.test.quick_exits..." + quick_exited},
        {"quick-exit", 0, quick_exited},
        {"aborts", -1, "1/1 vorn_fixture.test.aborts..." + aborted},
        {"aborts", 0, aborted},
        {"terminates", -1, "1/1 vorn_fixture.test.terminates..." + terminated},
        {"terminates", 0, terminated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        ChildSetup setup{.table = c.table};
        if (c.index >= 0) {
            setup.args = {"--listen=-"};
            setup.input = message(kRunTest, u32(static_cast<std::uint32_t>(c.index))) + message(kExit, "");
        }
        const RunResult r = runFixture(setup);
        ASSERT_FALSE(r.timed_out);
        EXPECT_FALSE(r.exited) << r.exit_status;
        EXPECT_EQ(SIGABRT, r.signal);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        // The place and a stack trace follow.
        EXPECT_NE(std::string::npos, r.err.find(": in ", c.err.size())) << r.err;
        if (c.index >= 0) {
            std::vector<Message> msgs;
            ASSERT_TRUE(runner_test::splitMessages(r.out, msgs));
            ASSERT_EQ(1u, msgs.size());  // the version, and no result
            EXPECT_EQ(kVersion, msgs[0].tag);
        } else {
            EXPECT_EQ("", r.out);
        }
    }
}

// In build-driver mode whatever a check writes to standard output lands on
// standard error; the protocol keeps its stream to itself.
TEST(CheckFaults, StrayOutputInDriverModeGoesToStandardError) {
    const RunResult r = runFixture({.table = "stdout",
                                    .args = {"--listen=-"},
                                    .input = message(kRunTest, u32(0)) + message(kRunTest, u32(1)) +
                                             message(kRunTest, u32(0)) + message(kExit, "")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_status);
    std::vector<Message> msgs;
    ASSERT_TRUE(runner_test::splitMessages(r.out, msgs)) << r.out;
    ASSERT_EQ(4u, msgs.size()) << r.out;
    EXPECT_EQ(kVersion, msgs[0].tag);
    const std::uint32_t order[] = {0, 1, 0};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(kTestResults, msgs[k + 1].tag);
        EXPECT_EQ(u32(order[k]) + u32(0), msgs[k + 1].body);
    }
    // Each line twice, one for each run of the check; what stdio still holds
    // goes out when it next flushes, at the latest at exit.
    for (std::string_view line :
         {"stray write\n", "stray printf\n", "stray cout\n", "stray printf, left in the buffer\n"}) {
        EXPECT_EQ(2u, countOf(r.err, line)) << line << r.err;
    }
}

// ---------------------------------------------------------------------------
// Non-blocking standard streams: a full pipe or an empty one is waited for;
// the report and the exchange come out whole. A real error still counts.

TEST(Streams, NonBlockingTerminalReportIsWhole) {
    const RunResult plain = runFixture({.table = "bulky"});
    ASSERT_TRUE(plain.exited);
    ASSERT_TRUE(plain.err.ends_with("1 errors were logged.\n1 tests leaked memory.\n")) << plain.err;
    ASSERT_GT(plain.err.size(), 16384u);
    const RunResult r = runFixture(
        {.table = "bulky", .nonblocking = true, .pipe_bytes = 4096, .read_delay_ms = 200, .time_limit_ms = 10000});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(1, r.exit_status);
    // The same text but for the addresses of the leaked block.
    EXPECT_EQ(plain.err.size(), r.err.size());
    EXPECT_TRUE(r.err.ends_with("1 errors were logged.\n1 tests leaked memory.\n")) << r.err;
    EXPECT_EQ(plain.err.substr(0, plain.err.find("[gpa]")), r.err.substr(0, r.err.find("[gpa]")));
}

TEST(Streams, NonBlockingDriverExchangeIsWhole) {
    std::string many;
    for (int i = 0; i < 600; ++i) many += message(kRunTest, u32(0));
    many += message(kExit, "");
    struct Case {
        const char* what;
        ChildSetup setup;
        std::size_t results;
    };
    const Case cases[] = {
        {"standard input empty at first",
         {.table = "mixed",
          .args = {"--listen=-"},
          .input = message(kRunTest, u32(1)) + message(kRunTest, u32(3)) + message(kExit, ""),
          .nonblocking = true,
          .input_delay_ms = 200,
          .time_limit_ms = 10000},
         2},
        {"standard output read slowly",
         {.table = "one",
          .args = {"--listen=-"},
          .input = many,
          .nonblocking = true,
          .pipe_bytes = 4096,
          .read_delay_ms = 200,
          .time_limit_ms = 10000},
         600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = runFixture(c.setup);
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(0, r.exit_status) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("build driver:")) << r.err;
        std::vector<Message> msgs;
        ASSERT_TRUE(runner_test::splitMessages(r.out, msgs));
        ASSERT_EQ(1 + c.results, msgs.size());
        for (std::size_t k = 1; k < msgs.size(); ++k) EXPECT_EQ(kTestResults, msgs[k].tag);
    }
}

TEST(Streams, ARealErrorStillEndsTheExchange) {
    struct Case {
        int closed;
        std::string err;
    };
    const Case cases[] = {
        {STDIN_FILENO, "build driver: cannot read standard input\n"},
        {STDOUT_FILENO, "build driver: cannot write standard output\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const RunResult r = runFixture(
            {.table = "one", .args = {"--listen=-"}, .input = message(kExit, ""), .closed = {c.closed}});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(1, r.exit_status);
        EXPECT_EQ(c.err, r.err);
    }
}

// ---------------------------------------------------------------------------
// The frames of a stack trace, as the function names of its lines: "{file}:
// {line}: 0x{pc} in {function}" or "0x{pc} in {symbol} (no debug info)",
// without a compiler's " [clone .cold]" mark, from the line after the first
// one that holds `after` up to the first line that is no frame.

std::vector<std::string> framesAfter(const std::string& text, std::string_view after) {
    std::vector<std::string> frames;
    std::size_t at = text.find(after);
    if (at == std::string::npos) return frames;
    at = text.find('\n', at);
    while (at != std::string::npos && at + 1 < text.size()) {
        const std::size_t end = text.find('\n', at + 1);
        std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        const std::size_t pc = line.find("0x");
        const std::size_t in = line.find(" in ", pc == std::string::npos ? 0 : pc);
        if (pc == std::string::npos || in == std::string::npos) break;
        std::string name = line.substr(in + 4);
        for (std::string_view mark : {" (no debug info)", " [clone .cold]"}) {
            const std::size_t m = name.find(mark);
            if (m != std::string::npos) name.erase(m, mark.size());
        }
        frames.push_back(name);
    }
    return frames;
}

// The trace of an exception that left a check goes on through the runner's
// frames that called the check, as the trace of an exit inside a check does.
TEST(CheckFaults, AnEscapedExceptionShowsTheFramesThatRanTheCheck) {
    const RunResult exited = runFixture({.table = "exit"});
    const RunResult threw = runFixture({.table = "throws"});
    ASSERT_EQ(SIGABRT, exited.signal);
    ASSERT_EQ(SIGABRT, threw.signal);
    // From the frame of the runner that called the check.
    const std::vector<std::string> after_exit = framesAfter(exited.err, "checkExits()");
    const std::vector<std::string> after_throw = framesAfter(threw.err, ": in ");
    ASSERT_GE(after_exit.size(), 3u) << exited.err;
    EXPECT_EQ(after_exit, after_throw) << exited.err << "\n" << threw.err;
    bool runs_checks = false;
    for (const std::string& f : after_throw) runs_checks = runs_checks || f.find("runCheck") != std::string::npos;
    EXPECT_TRUE(runs_checks) << threw.err;
}

// ---------------------------------------------------------------------------
// A trace reads only the program's own files by their real paths: never a
// file of the current directory that happens to bear the name the loader
// gives the kernel's virtual shared object.

TEST(StackTraces, ReadOnlyTheProgramsOwnFiles) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("vorn_runner_vdso_" + std::to_string(::getpid()));
    const std::filesystem::path vdso = dir / "linux-vdso.so.1";
    enum class Kind { empty, fifo, junk };
    struct Case {
        const char* what;
        Kind kind;
    };
    const Case cases[] = {{"an empty file", Kind::empty}, {"a FIFO", Kind::fifo}, {"junk", Kind::junk}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        switch (c.kind) {
            case Kind::empty: std::ofstream(vdso).flush(); break;
            case Kind::fifo: ASSERT_EQ(0, ::mkfifo(vdso.c_str(), 0600)); break;
            case Kind::junk: std::ofstream(vdso) << "\x7f" "ELF" << std::string(8192, '\x55'); break;
        }
        // The leak report's trace, and a fatal signal's.
        const RunResult leak = runFixture({.table = "leak", .cwd = dir.string(), .time_limit_ms = 10000});
        ASSERT_FALSE(leak.timed_out);
        ASSERT_TRUE(leak.exited) << "signal " << leak.signal << "\n" << leak.err;
        EXPECT_EQ(1, leak.exit_status);
        EXPECT_NE(std::string::npos, leak.err.find("checkLeaks()\n")) << leak.err;
        EXPECT_TRUE(leak.err.ends_with("All 1 tests passed.\n1 errors were logged.\n1 tests leaked memory.\n"))
            << leak.err;
#if !defined(RUNNER_TESTS_ASAN)
        const RunResult fault = runFixture({.table = "segv", .cwd = dir.string(), .time_limit_ms = 10000});
        ASSERT_FALSE(fault.timed_out);
        EXPECT_EQ(SIGABRT, fault.signal);
        EXPECT_NE(std::string::npos, fault.err.find("Segmentation fault at address 0x0\n")) << fault.err;
        EXPECT_NE(std::string::npos, fault.err.find("checkNullPointer()\n")) << fault.err;
#endif
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Fault signals that a parent left blocked (the mask survives exec) are still
// reported: start-up unblocks the signals it handles.

TEST(FatalSignal, ReportedWhenBlockedAtStart) {
#if defined(RUNNER_TESTS_ASAN)
    GTEST_SKIP() << "AddressSanitizer handles the fatal signals";
#else
    struct Case {
        const char* table;
        std::string what;
        std::string function;
    };
    const Case cases[] = {
        {"segv", "Segmentation fault at address 0x0\n", "checkNullPointer()\n"},
        {"bus", "Bus error at address 0x", "checkReadsPastAFilesEnd()\n"},
        {"ill", "Illegal instruction at address 0x", "checkTrap()\n"},
        {"fpe", "Arithmetic exception at address 0x", "checkDividesByZero()\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const RunResult r = runFixture(
            {.table = c.table, .blocked = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}, .time_limit_ms = 10000});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(SIGABRT, r.signal);
        EXPECT_NE(std::string::npos, r.err.find(c.what)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.function)) << r.err;
    }
#endif
}

// ---------------------------------------------------------------------------
// Once a fatal path has begun, nothing waits for a lock another thread holds:
// a helper thread holds the standard-error lock, blocked on a full pipe, while
// the check throws; then the helper itself gets a fatal signal. The check's
// report comes out once the pipe is read, and the process ends by SIGABRT.

TEST(FatalPaths, NeverWaitForALockThatAnotherThreadHolds) {
    const RunResult r =
        runFixture({.table = "stderr-lock", .pipe_bytes = 4096, .read_delay_ms = 1000, .time_limit_ms = 20000});
    ASSERT_FALSE(r.timed_out) << r.err.size();
    EXPECT_EQ(SIGABRT, r.signal);
    EXPECT_NE(std::string::npos,
              r.err.find("fatal error: check \"vorn_fixture.test.throws while another thread writes\" threw "
                         "std::runtime_error: boom\n"))
        << r.err.substr(0, 200);
}

// A second fatal path waits for the first report only a bounded time: here the
// first one can never finish (standard error is full and not read for 11 s),
// so the second thread ends the process after its 10 s, before a byte of that
// report got out.
TEST(FatalPaths, ASecondFatalPathWaitsForTheFirstAtMostTenSeconds) {
    const RunResult r =
        runFixture({.table = "stderr-lock", .pipe_bytes = 4096, .read_delay_ms = 11000, .time_limit_ms = 30000});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(SIGABRT, r.signal);
    EXPECT_EQ(std::string::npos, r.err.find("fatal error:")) << r.err.substr(0, 200);
}

// What the runner cannot catch: _exit ends the process at once, with its
// status and without the summary; a stack overflow on a thread that a check
// started, which has no alternate signal stack, ends it by SIGSEGV unreported.
TEST(CheckFaults, WhatCannotBeCaught) {
    const RunResult exited = runFixture({.table = "underscore-exit"});
    ASSERT_TRUE(exited.exited);
    EXPECT_EQ(7, exited.exit_status);
    EXPECT_EQ("1/1 vorn_fixture.test._exits...", exited.err);
#if !defined(RUNNER_TESTS_ASAN)
    const RunResult overflowed = runFixture({.table = "thread-overflow", .time_limit_ms = 10000});
    ASSERT_FALSE(overflowed.timed_out);
    EXPECT_EQ(SIGSEGV, overflowed.signal);
    EXPECT_EQ("1/1 vorn_fixture.test.overflows a thread's stack...", overflowed.err);
#endif
}

// The progress thread handles signals on an alternate stack of its own.
TEST(CheckFaults, TheProgressThreadHasAnAlternateStack) {
    const RunResult r = runFixture(
        {.table = "alt-stacks", .env = {"VORN_PROGRESS_FD=3"}, .progress = runner_test::Progress::pipe});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_status) << r.err;
}

// ---------------------------------------------------------------------------
// A check's forked child ends as its own code says: the runner's exit hooks
// and signal handlers act only in the process that runs the table.

TEST(CheckFaults, AForkedChildEndsAsItsCodeSays) {
    const RunResult r = runFixture({.table = "fork", .time_limit_ms = 10000});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.exit_status) << r.err;
    EXPECT_EQ(
        "1/5 vorn_fixture.test.forked child exits...OK\n"
        "2/5 vorn_fixture.test.forked child quick_exits...OK\n"
        "3/5 vorn_fixture.test.forked child aborts...OK\n"
        "4/5 vorn_fixture.test.forked child gets SIGTERM...OK\n"
        "5/5 vorn_fixture.test.forked child faults...OK\n"
        "All 5 tests passed.\n",
        r.err);
}

// ---------------------------------------------------------------------------
// The build driver's streams hold only messages.

// Without a free descriptor to keep the protocol apart, the run fails at once.
TEST(DriverStreams, NoFreeDescriptorFailsAtOnce) {
    struct Case {
        const char* what;
        ChildSetup setup;
    };
    const std::string input = message(kRunTest, u32(0)) + message(kExit, "");
    std::vector<Case> cases = {
        {"all taken but one, one short of the two the protocol needs",
         {.table = "stdout",
          .args = {"--listen=-"},
          .env = {"VORN_FIXTURE_TAKE_DESCRIPTORS=but-one"},
          .input = input,
          .fd_limit = 64}},
    };
#if !defined(RUNNER_TESTS_ASAN)
    // The sanitizer build needs a free descriptor itself: its loader to load
    // its libraries, LeakSanitizer to read /proc at exit.
    cases.push_back({"every descriptor taken up to the limit",
                     {.table = "stdout",
                      .args = {"--listen=-"},
                      .env = {"VORN_FIXTURE_TAKE_DESCRIPTORS=all"},
                      .input = input,
                      .fd_limit = 64}});
    cases.push_back({"a limit of three", {.table = "stdout", .args = {"--listen=-"}, .input = input, .fd_limit = 3}});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = runFixture(c.setup);
        ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
        EXPECT_EQ(1, r.exit_status);
        EXPECT_EQ("build driver: no free file descriptor to keep the protocol apart from the checks\n", r.err);
        EXPECT_EQ("", r.out);
    }
}

// What a static initialiser left in stdio's buffers goes to standard error,
// not ahead of the version message.
TEST(DriverStreams, TextBufferedBeforeMainStaysOffTheProtocol) {
    const RunResult r = runFixture({.table = "one",
                                    .args = {"--listen=-"},
                                    .env = {"VORN_FIXTURE_PRINT_BEFORE_MAIN=1"},
                                    .input = message(kQueryTestMetadata, "") + message(kExit, "")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_status);
    std::vector<Message> msgs;
    ASSERT_TRUE(runner_test::splitMessages(r.out, msgs)) << r.out;
    ASSERT_EQ(2u, msgs.size()) << r.out;
    EXPECT_EQ(kVersion, msgs[0].tag);
    EXPECT_EQ(kTestMetadata, msgs[1].tag);
    EXPECT_EQ("printf before main\ncout before main\n", r.err);
}

// A standard descriptor closed at start gets /dev/null: the files a check
// opens never take the number of a standard stream, and a closed standard
// stream still fails as closed.
TEST(DriverStreams, ClosedStandardDescriptorsAreTakenAtStart) {
    struct Case {
        std::vector<int> closed;
        bool driver;
        std::string err;
        std::string out;  // terminal mode
        int status;
    };
    const std::string opens = "vorn_fixture.test.opens files...";
    const std::string stray = "stray printf of a check that opens files\n";
    const Case cases[] = {
        {{STDERR_FILENO}, true, "", "", 0},
        {{STDOUT_FILENO}, false, "1/1 " + opens + "OK\nAll 1 tests passed.\n", "", 0},
        {{STDIN_FILENO}, false, "1/1 " + opens + "OK\nAll 1 tests passed.\n", stray, 0},
        {{STDIN_FILENO, STDOUT_FILENO}, false, "1/1 " + opens + "OK\nAll 1 tests passed.\n", "", 0},
        {{STDOUT_FILENO, STDERR_FILENO}, false, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.closed));
        ChildSetup setup{.table = "opens-files", .closed = c.closed};
        if (c.driver) {
            setup.args = {"--listen=-"};
            setup.input = message(kRunTest, u32(0)) + message(kExit, "");
        }
        const RunResult r = runFixture(setup);
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(c.status, r.exit_status);
        EXPECT_EQ(c.err, r.err);
        if (c.driver) {
            std::vector<Message> msgs;
            ASSERT_TRUE(runner_test::splitMessages(r.out, msgs)) << r.out;
            ASSERT_EQ(2u, msgs.size());
            EXPECT_EQ(kTestResults, msgs[1].tag);
            EXPECT_EQ(u32(0) + u32(0), msgs[1].body);  // passed: both files opened above 2
        } else {
            EXPECT_EQ(c.out, r.out);
        }
    }
}

// A check that reads standard input finds it empty: the protocol has it to
// itself, and requests sent ahead are all served.
TEST(DriverStreams, ACheckCannotReadTheDriversRequests) {
    const RunResult r = runFixture({.table = "reads-stdin",
                                    .args = {"--listen=-"},
                                    .input = message(kRunTest, u32(0)) + message(kRunTest, u32(0)) +
                                             message(kQueryTestMetadata, "") + message(kExit, "")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_status) << r.err;
    EXPECT_EQ("", r.err);
    std::vector<Message> msgs;
    ASSERT_TRUE(runner_test::splitMessages(r.out, msgs)) << r.out;
    ASSERT_EQ(4u, msgs.size());
    for (std::size_t k = 1; k < 3; ++k) {
        EXPECT_EQ(kTestResults, msgs[k].tag);
        EXPECT_EQ(u32(0) + u32(0), msgs[k].body);
    }
    EXPECT_EQ(kTestMetadata, msgs[3].tag);
}

// ---------------------------------------------------------------------------
// Progress reports never hold the run: a reader that stopped (a pipe never
// read, a terminal with a little room left, where "ready for writing" means
// only that some room is left, a socket with a full buffer) is given up about a
// second after the last check, also when a periodic signal interrupts every
// wait; and the descriptor's own flags, which its other holders share, are
// left alone.

TEST(ProgressFd, AReaderThatStoppedNeverHoldsTheRun) {
    using runner_test::Progress;
    struct Case {
        const char* what;
        Progress progress;
        bool timer;
    };
    const Case cases[] = {
        {"a pipe never read", Progress::unread_pipe, false},
        {"a pipe never read, with a periodic signal", Progress::unread_pipe, true},
        {"a terminal that stopped reading", Progress::stopped_pty, false},
        {"a terminal that stopped reading, with a periodic signal", Progress::stopped_pty, true},
        {"a socket with a full buffer", Progress::full_socket, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildSetup setup{
            .table = "many", .env = {"VORN_PROGRESS_FD=3"}, .progress = c.progress, .time_limit_ms = 15000};
        if (c.timer) setup.env.push_back("VORN_FIXTURE_INTERVAL_TIMER=1");
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = runFixture(setup);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.timed_out) << r.err.substr(r.err.size() > 200 ? r.err.size() - 200 : 0);
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(0, r.exit_status);
        EXPECT_TRUE(r.err.ends_with("...OK\nAll 150 tests passed.\n")) << r.err.substr(r.err.size() - 100);
        // Given up about a second after the last check: well before the
        // runner's last-resort bound of five seconds on waiting for the thread.
        EXPECT_LT(took, std::chrono::seconds(4));
        EXPECT_FALSE(r.progress_flags_changed);
    }
}

// Where the runner cannot get a handle of its own (here no descriptor is free
// to open one), the progress descriptor is written as it is, and on a terminal
// that stopped reading a write blocks for good: the end of the run still waits
// for the progress thread no more than five seconds.
TEST(ProgressFd, TheEndOfARunWaitsForTheThreadAtMostFiveSeconds) {
#if defined(RUNNER_TESTS_ASAN)
    GTEST_SKIP() << "the sanitizer build needs a free descriptor at exit";
#else
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = runFixture({.table = "many",
                                    .env = {"VORN_PROGRESS_FD=3", "VORN_FIXTURE_TAKE_DESCRIPTORS=all"},
                                    .progress = runner_test::Progress::stopped_pty,
                                    .fd_limit = 64,
                                    .time_limit_ms = 20000});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(0, r.exit_status);
    EXPECT_TRUE(r.err.ends_with("...OK\nAll 150 tests passed.\n")) << r.err.substr(r.err.size() - 100);
    // Held by the thread, which the give-up of a second could not free.
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_LT(took, std::chrono::seconds(9));
#endif
}

// ---------------------------------------------------------------------------
// A run ended from outside, or by abort or std::terminate inside a check,
// clears the drawn line first; then the signal ends the process with its
// default action.

TEST(ProgressDisplay, ClearedWhenASignalEndsTheRun) {
    const std::string drawn = "[0/2] vorn_fixture.test.slow: Π² = Π";
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        const RunResult r = runFixture({.table = "slow",
                                        .env = {"TERM=xterm", "NO_COLOR=1"},
                                        .pty = true,
                                        .time_limit_ms = 15000,
                                        .line_after = drawn,
                                        .signal_after = sig});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(sig, r.signal);
        ASSERT_NE(std::string::npos, r.out.find(drawn)) << r.out;
        // Nothing is drawn after the last clearing.
        EXPECT_TRUE(r.out.ends_with(kClear)) << r.out;
    }
}

// SIGABRT sent from outside while a check runs names the check as an abort
// inside it does; a signal that the parent left ignored stays ignored.
TEST(ProgressDisplay, SignalsFromOutsideWhileACheckRuns) {
    const std::string drawn = "[0/2] vorn_fixture.test.slow: Π² = Π";
    const RunResult aborted = runFixture({.table = "slow",
                                          .env = {"TERM=xterm", "NO_COLOR=1"},
                                          .pty = true,
                                          .time_limit_ms = 15000,
                                          .line_after = drawn,
                                          .signal_after = SIGABRT});
    ASSERT_FALSE(aborted.timed_out);
    EXPECT_EQ(SIGABRT, aborted.signal);
    EXPECT_NE(std::string::npos,
              aborted.out.find(std::string(kClear) +
                               "fatal error: aborted while check \"vorn_fixture.test.slow: Π² = Π\" was running\n"))
        << aborted.out;
    const RunResult ignored = runFixture({.table = "sleeps",
                                          .env = {"TERM=xterm", "NO_COLOR=1"},
                                          .pty = true,
                                          .ignored = {SIGHUP},
                                          .time_limit_ms = 15000,
                                          .line_after = "[0/1] vorn_fixture.test.sleeps",
                                          .signal_after = SIGHUP});
    ASSERT_TRUE(ignored.exited) << "signal " << ignored.signal;
    EXPECT_EQ(0, ignored.exit_status);
    EXPECT_TRUE(ignored.out.ends_with("All 1 tests passed.\n")) << ignored.out;
}

TEST(ProgressDisplay, ClearedBeforeAnAbortInsideACheck) {
    struct Case {
        const char* table;
        std::string first;  // what follows the cleared line
        std::string fatal;
    };
    const Case cases[] = {
        {"aborts", "fatal error: aborted while check \"vorn_fixture.test.aborts\" was running\n",
         "fatal error: aborted while check \"vorn_fixture.test.aborts\" was running\n"},
        {"terminates", "terminate called after throwing an instance of 'std::runtime_error'\n",
         "fatal error: aborted while check \"vorn_fixture.test.terminates\" was running\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const RunResult r = runFixture({.table = c.table, .env = {"TERM=xterm", "NO_COLOR=1"}, .pty = true});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(SIGABRT, r.signal);
        const std::string drawn = "[0/1] vorn_fixture.test."s + c.table;
        const std::size_t at = r.out.find(c.first);
        ASSERT_NE(std::string::npos, at) << r.out;
        EXPECT_NE(std::string::npos, r.out.rfind(drawn, at)) << r.out;
        ASSERT_GE(at, kClear.size());
        EXPECT_EQ(kClear, r.out.substr(at - kClear.size(), kClear.size())) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find(drawn, at)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.fatal, at)) << r.out;
    }
}

}  // namespace
