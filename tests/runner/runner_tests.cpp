// The runner seen from outside: the fixture program runs tables of its own on
// pipes and on a pseudo-terminal, and speaks the build-driver protocol to a
// small client here. Plus the few pure pieces of the run modes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run_modes.hpp"
#include "protocol_client.hpp"
#include "subprocess.hpp"

namespace {

using runner_test::RunResult;
using runner_test::ChildSetup;
using runner_test::runFixture;
using runner_test::Message;
using runner_test::message;
using runner_test::u32;
using runner_test::kExit, runner_test::kRunTest;
using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Normalising the text: addresses become 0xX, and the lines of an error trace
// or a stack trace (whatever follows a FAIL verdict or a leak report up to the
// next line of the report) become one "<trace>" line, so that the rest can be
// compared exactly. The traces' contents are tested on their own below.

// A line of the report proper: "{d}/{d} ...", "{d} passed; ...", "{d} errors
// ...", "All ...", a log line "[scope] ...", an expectation's message or a
// warning. A stack frame such as "0x4f2a in f (no debug info)" is none.
bool isReportLine(std::string_view line) {
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits != 0) return digits < line.size() && (line[digits] == '/' || line[digits] == ' ');
    for (std::string_view start : {"All ", "[", "actual ", "warning: "}) {
        if (line.substr(0, start.size()) == start) return true;
    }
    return false;
}

bool startsTrace(std::string_view line) {
    return line.find("FAIL (") != std::string_view::npos || line.substr(0, 13) == "[gpa] (err): ";
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string normalise(const std::string& text) {
    std::string hex;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "0x") == 0 && i + 2 < text.size() && isHexDigit(text[i + 2])) {
            hex += "0xX";
            i += 2;
            while (i < text.size() && isHexDigit(text[i])) ++i;
        } else {
            hex += text[i++];
        }
    }
    std::string out;
    bool in_trace = false;
    bool marked = false;
    std::size_t pos = 0;
    while (pos < hex.size()) {
        std::size_t end = hex.find('\n', pos);
        end = end == std::string::npos ? hex.size() : end + 1;
        const std::string_view line(hex.data() + pos, end - pos);
        pos = end;
        if (in_trace && !isReportLine(line)) {
            if (!marked) out += "<trace>\n";
            marked = true;
            continue;
        }
        in_trace = false;
        if (line.substr(0, 13) == "[gpa] (err): ") {
            // The allocation's stack trace may begin on the leak line itself.
            const std::size_t cut = line.find("leaked: ");
            out += cut == std::string_view::npos ? std::string(line) : std::string(line.substr(0, cut + 8)) + "\n";
        } else {
            out += line;
        }
        if (startsTrace(line)) {
            in_trace = true;
            marked = false;
        }
    }
    return out;
}

TEST(Normalise, FoldsTracesAndAddresses) {
    const std::string raw =
        "1/2 a...FAIL (X)\n/p/f.cpp:3:4: in f()\n    code;\n2/2 b...OK\n"
        "[gpa] (err): memory address 0x7f12ab leaked: \n/p/a.cpp:9: 0x4f2a in g\n0x4f in ??? (no debug info)\n"
        "All 1 tests passed.\n";
    EXPECT_EQ(
        "1/2 a...FAIL (X)\n<trace>\n2/2 b...OK\n[gpa] (err): memory address 0xX leaked: \n<trace>\n"
        "All 1 tests passed.\n",
        normalise(raw));
}

// ---------------------------------------------------------------------------
// Terminal mode on pipes: the whole text of standard error and the exit status.

constexpr std::string_view kFailText =
    "actual 1.5, not within absolute tolerance 0.25 of expected 1\n";
constexpr std::string_view kLeakText = "[gpa] (err): memory address 0xX leaked: \n<trace>\n";
constexpr std::string_view kLogText =
    "[default] (err): first logged error\n[default] (err): second logged error\n";

struct TextCase {
    const char* table;
    std::string expected;
    int status;
};

const std::string kMixedPipe = "1/5 vorn_fixture.test.passes...OK\n"
                               "2/5 vorn_fixture.test.fails..."s + std::string(kFailText) +
                               "FAIL (TestExpectedApproxEqAbs)\n<trace>\n"
                               "3/5 vorn_fixture.test.skips...SKIP\n"
                               "4/5 vorn_fixture.test.leaks...OK\n" + std::string(kLeakText) +
                               "5/5 vorn_fixture.test.logs..." + std::string(kLogText) + "OK\n"
                               "3 passed; 1 skipped; 1 failed.\n"
                               "3 errors were logged.\n"
                               "1 tests leaked memory.\n";

const TextCase kPipeCases[] = {
    {"mixed", kMixedPipe, 1},
    {"empty", "All 0 tests passed.\n", 0},
    {"pass",
     "1/2 vorn_fixture.test.passes...OK\n"
     "2/2 vorn_fixture.test.gives back what it requests...OK\n"
     "All 2 tests passed.\n",
     0},
    {"skip",
     "1/2 vorn_fixture.test.passes...OK\n"
     "2/2 vorn_fixture.test.skips...SKIP\n"
     "1 passed; 1 skipped; 0 failed.\n",
     0},
    {"fail",
     "1/1 vorn_fixture.test.fails..."s + std::string(kFailText) +
         "FAIL (TestExpectedApproxEqAbs)\n<trace>\n"
         "0 passed; 0 skipped; 1 failed.\n",
     1},
    {"leak",
     "1/1 vorn_fixture.test.leaks...OK\n"s + std::string(kLeakText) +
         "All 1 tests passed.\n"
         "1 errors were logged.\n"
         "1 tests leaked memory.\n",
     1},
    {"log",
     "1/1 vorn_fixture.test.logs..."s + std::string(kLogText) +
         "OK\n"
         "All 1 tests passed.\n"
         "2 errors were logged.\n",
     1},
};

TEST(TerminalOnPipe, WholeTextAndExitStatus) {
    for (const TextCase& c : kPipeCases) {
        SCOPED_TRACE(c.table);
        const RunResult r = runFixture({.table = c.table});
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(c.status, r.exit_status);
        EXPECT_EQ(c.expected, normalise(r.err));
        EXPECT_EQ("", r.out);
    }
}

// The error trace names each place the error passed through: the failed
// expectation, then the VORN_TRY that handed it on (here on one line), each
// with its source line.
TEST(TerminalOnPipe, FailureTraceNamesThePlaces) {
    const RunResult r = runFixture({.table = "fail"});
    std::size_t places = 0;
    for (std::size_t at = r.err.find("runner_fixture.cpp:"); at != std::string::npos;
         at = r.err.find("runner_fixture.cpp:", at + 1)) {
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        if (line.find(": in ") != std::string::npos && line.find("checkFails") != std::string::npos) places += 1;
    }
    // The expectation and the VORN_TRY around it stand at one place, noted once.
    EXPECT_EQ(1u, places) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("VORN_TRY(vorn_runner::expectApproxEqAbs(1.0, 1.5, 0.25));")) << r.err;
}

// The leak report carries the stack of the request that was never given back.
TEST(TerminalOnPipe, LeakReportShowsWhereTheBlockWasRequested) {
    const RunResult r = runFixture({.table = "leak"});
    const std::size_t report = r.err.find("leaked: ");
    ASSERT_NE(std::string::npos, report) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("checkLeaks", report)) << r.err;
}

// ---------------------------------------------------------------------------
// Terminal mode on a pseudo-terminal. TERM=dumb: no progress line, so the text
// is exact; a pass prints nothing.

const TextCase kDumbPtyCases[] = {
    {"mixed",
     std::string(kFailText) +
         "2/5 vorn_fixture.test.fails...FAIL (TestExpectedApproxEqAbs)\n<trace>\n"
         "3/5 vorn_fixture.test.skips...SKIP\n" +
         std::string(kLeakText) + std::string(kLogText) +
         "3 passed; 1 skipped; 1 failed.\n"
         "3 errors were logged.\n"
         "1 tests leaked memory.\n",
     1},
    {"pass", "All 2 tests passed.\n", 0},
    {"skip", "2/2 vorn_fixture.test.skips...SKIP\n1 passed; 1 skipped; 0 failed.\n", 0},
};

TEST(TerminalOnPty, DumbTerminalWholeText) {
    for (const TextCase& c : kDumbPtyCases) {
        SCOPED_TRACE(c.table);
        const RunResult r = runFixture({.table = c.table, .env = {"TERM=dumb"}, .pty = true});
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(c.status, r.exit_status);
        EXPECT_EQ(c.expected, normalise(r.out));
    }
}

// Without cursor control (TERM unset, empty or "dumb") nothing is drawn, also
// when a check runs long enough for the line to appear; with it, the line does.
TEST(TerminalOnPty, NothingDrawnWithoutCursorControl) {
    struct Case {
        std::vector<std::string> env;
        bool drawn;
    };
    const Case cases[] = {
        {{}, false},
        {{"TERM="}, false},
        {{"TERM=dumb"}, false},
        {{"TERM=dumb", "CLICOLOR_FORCE=1"}, false},
        {{"TERM=xterm", "NO_COLOR=1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.env));
        const RunResult r = runFixture({.table = "sleeps", .env = c.env, .pty = true});
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(0, r.exit_status);
        if (c.drawn) {
            EXPECT_NE(std::string::npos, r.out.find("\r\x1b[K[0/1] vorn_fixture.test.sleeps")) << r.out;
        } else {
            EXPECT_EQ("All 1 tests passed.\n", r.out);
        }
    }
}

// On a terminal with cursor control the progress line is drawn as
// "\r\x1b[K" + line and cleared with "\r\x1b[K" before anything else is
// written. Splitting the output at every "\r\x1b[K" must therefore leave
// pieces that are either exactly a drawn line or report text; report text
// glued to a drawn line would mean a line was not cleared.
TEST(TerminalOnPty, ProgressLineIsClearedBeforeReportLines) {
    const std::string clean = std::string(kFailText) +
                              "2/2 vorn_fixture.test.fails...FAIL (TestExpectedApproxEqAbs)\n<trace>\n"
                              "1 passed; 0 skipped; 1 failed.\n";
    struct ColourCase {
        std::vector<std::string> env;
        std::string count0, count1;  // how "[0/2]" and "[1/2]" are drawn
    };
    const ColourCase cases[] = {
        {{"TERM=xterm"}, "\x1b[36m[0/2]\x1b[0m", "\x1b[36m[1/2]\x1b[0m"},
        {{"TERM=xterm", "NO_COLOR=1"}, "[0/2]", "[1/2]"},
        {{"TERM=xterm", "NO_COLOR=1", "CLICOLOR_FORCE=1"}, "[0/2]", "[1/2]"},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.env.size());
        const std::string draw0 = c.count0 + " vorn_fixture.test.slow: Π² = Π";
        const std::string draw1 = c.count1 + " vorn_fixture.test.fails";
        // The slow check runs until the first line has been drawn.
        const RunResult r = runFixture({.table = "slow", .env = c.env, .pty = true, .line_after = draw0});
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(1, r.exit_status);
        std::string text;
        int drawn0 = 0;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t next = r.out.find("\r\x1b[K", pos);
            const std::string piece = r.out.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            if (piece == draw0) drawn0 += 1;
            else if (piece != draw1) text += piece;
            if (next == std::string::npos) break;
            pos = next + std::string_view("\r\x1b[K").size();
        }
        EXPECT_GE(drawn0, 1) << r.out;
        EXPECT_EQ(clean, normalise(text)) << r.out;
        // The report itself carries no colour.
        EXPECT_EQ(std::string::npos, text.find('\x1b')) << r.out;
    }
}

// ---------------------------------------------------------------------------
// Progress reports on a descriptor: one line per check as it starts and the
// total at the end; the report on standard error is unchanged.

TEST(ProgressFd, ReportsEveryCheckAndTheEnd) {
    const RunResult r = runFixture({.table = "mixed", .env = {"VORN_PROGRESS_FD=3"}, .progress = runner_test::Progress::pipe});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(1, r.exit_status);
    EXPECT_EQ(
        "0/5 vorn_fixture.test.passes\n"
        "1/5 vorn_fixture.test.fails\n"
        "2/5 vorn_fixture.test.skips\n"
        "3/5 vorn_fixture.test.leaks\n"
        "4/5 vorn_fixture.test.logs\n"
        "5/5\n",
        r.progress);
    EXPECT_EQ(kMixedPipe, normalise(r.err));
}

// An unusable value gets one warning and the run goes on as without it.
TEST(ProgressFd, UnusableValueIsIgnoredWithOneWarning) {
    struct Case {
        const char* value;
        const char* warning;
    };
    const Case cases[] = {
        {"abc", "warning: VORN_PROGRESS_FD is not a file descriptor number; progress reports are off\n"},
        {"-1", "warning: VORN_PROGRESS_FD is not a file descriptor number; progress reports are off\n"},
        {"3x", "warning: VORN_PROGRESS_FD is not a file descriptor number; progress reports are off\n"},
        {"99999999999", "warning: VORN_PROGRESS_FD is not a file descriptor number; progress reports are off\n"},
        {"99", "warning: VORN_PROGRESS_FD=99 is not open for writing; progress reports are off\n"},
        {"0", "warning: VORN_PROGRESS_FD=0 is not open for writing; progress reports are off\n"},
        {"2",
         "warning: VORN_PROGRESS_FD=2 is standard error, which carries the report; progress reports are off\n"},
    };
    // The warning is no logged error: the run passes.
    const std::string report = "1/1 vorn_fixture.test.passes...OK\nAll 1 tests passed.\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const RunResult r = runFixture({.table = "one", .env = {"VORN_PROGRESS_FD="s + c.value}});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(0, r.exit_status);
        EXPECT_EQ(c.warning + report, normalise(r.err));
    }
}

// Splits standard output into messages; every byte must belong to one.
std::vector<Message> parseMessages(const std::string& out) {
    std::vector<Message> msgs;
    EXPECT_TRUE(runner_test::splitMessages(out, msgs)) << "cut header or body";
    return msgs;
}

// An empty VORN_PROGRESS_FD counts as unset: no warning, and on a terminal
// the progress line is drawn as without it.
TEST(ProgressFd, EmptyValueCountsAsUnset) {
    const RunResult pipe = runFixture({.table = "one", .env = {"VORN_PROGRESS_FD="}});
    ASSERT_TRUE(pipe.exited);
    EXPECT_EQ(0, pipe.exit_status);
    EXPECT_EQ("1/1 vorn_fixture.test.passes...OK\nAll 1 tests passed.\n", pipe.err);
    const RunResult pty =
        runFixture({.table = "sleeps", .env = {"VORN_PROGRESS_FD=", "TERM=xterm", "NO_COLOR=1"}, .pty = true});
    ASSERT_TRUE(pty.exited);
    EXPECT_EQ(0, pty.exit_status);
    EXPECT_NE(std::string::npos, pty.out.find("\r\x1b[K[0/1] vorn_fixture.test.sleeps")) << pty.out;
    EXPECT_TRUE(pty.out.ends_with("All 1 tests passed.\n")) << pty.out;
}

// Build-driver mode reads none of the variables: no progress reports, no line,
// no warning.
TEST(ProgressFd, DriverModeReadsNoVariable) {
    const std::string input = message(kRunTest, u32(0)) + message(kExit, "");
    struct Case {
        const char* what;
        ChildSetup setup;
    };
    const Case cases[] = {
        {"a progress descriptor",
         {.table = "sleeps",
          .args = {"--listen=-"},
          .env = {"VORN_PROGRESS_FD=3", "TERM=xterm"},
          .input = input,
          .progress = runner_test::Progress::pipe}},
        {"an unusable value", {.table = "sleeps", .args = {"--listen=-"}, .env = {"VORN_PROGRESS_FD=abc"}, .input = input}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = runFixture(c.setup);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(0, r.exit_status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ("", r.progress);
        const std::vector<Message> msgs = parseMessages(r.out);
        ASSERT_EQ(2u, msgs.size());
        EXPECT_EQ(u32(0) + u32(0), msgs[1].body);
    }
}

TEST(ProgressFd, ParseFdNumber) {
    struct Case {
        std::string_view text;
        int fd;
    };
    const Case cases[] = {{"0", 0},   {"3", 3},  {"007", 7}, {"2147483647", 2147483647}, {"2147483648", -1},
                          {"", -1},   {"-3", -1}, {"+3", -1}, {" 3", -1}, {"3 ", -1}, {"0x3", -1}};
    for (const Case& c : cases) EXPECT_EQ(c.fd, vorn_runner::internal::parseFdNumber(c.text)) << c.text;
}

// The line never reaches the last column and never cuts a UTF-8 sequence.
TEST(ProgressDisplay, LineFitsTheTerminal) {
    struct Case {
        std::size_t columns;
        bool colour;
        std::string line;
    };
    const std::string_view name = "a: Π² = Π";  // 9 code points, 12 bytes
    const Case cases[] = {
        {80, false, "[3/44] a: Π² = Π"},
        {80, true, "\x1b[36m[3/44]\x1b[0m a: Π² = Π"},
        {17, false, "[3/44] a: Π² = Π"},  // 16 columns: all of it
        {16, false, "[3/44] a: Π² = "},
        {14, false, "[3/44] a: Π² "},
        {13, false, "[3/44] a: Π²"},
        {12, false, "[3/44] a: Π"},
        {9, false, "[3/44] a"},
        {8, false, "[3/44]"},  // no room for a space and a character
        {7, false, "[3/44]"},
        {6, false, ""},
        {0, false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.line, vorn_runner::internal::progressLineText(3, 44, name, c.columns, c.colour)) << c.columns;
    }
}

TEST(ProgressDisplay, ColourRule) {
    struct Case {
        const char* no_color;
        const char* clicolor_force;
        const char* term;
        bool terminal;
        bool colour;
    };
    const Case cases[] = {
        {nullptr, nullptr, "xterm", true, true},
        {"1", nullptr, "xterm", true, false},
        {"", nullptr, "xterm", true, true},
        {"1", "1", "xterm", true, false},
        {nullptr, "1", "dumb", false, true},
        {nullptr, "0", "xterm", false, false},
        {nullptr, "", "xterm", false, false},
        {nullptr, nullptr, "dumb", true, false},
        {nullptr, nullptr, nullptr, true, false},
        {nullptr, nullptr, "xterm", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.colour, vorn_runner::internal::colourWanted(c.no_color, c.clicolor_force, c.term, c.terminal))
            << (c.no_color ? c.no_color : "-") << " " << (c.clicolor_force ? c.clicolor_force : "-") << " "
            << (c.term ? c.term : "-") << " " << c.terminal;
    }
}

// ---------------------------------------------------------------------------
// The command line.

TEST(CommandLine, UnrecognizedArgumentIsFatal) {
    const std::vector<std::string> cases[] = {{"--bogus"}, {"--listen=-", "--listen=x"}, {""}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const RunResult r = runFixture({.table = "pass", .args = args});
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(SIGABRT, r.signal);
        EXPECT_EQ(0u, r.err.find("fatal error: unrecognized command line argument\n")) << r.err;
        EXPECT_EQ("", r.out);
    }
}

// ---------------------------------------------------------------------------
// The build-driver protocol, from a client of our own.

using runner_test::readU32;
using runner_test::kQueryTestMetadata;
using runner_test::kVersion, runner_test::kTestMetadata, runner_test::kTestResults;

void expectVersionFirst(const std::vector<Message>& msgs) {
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(kVersion, msgs[0].tag);
    EXPECT_TRUE(msgs[0].body.starts_with("g++ ") || msgs[0].body.starts_with("clang ")) << msgs[0].body;
    EXPECT_FALSE(msgs[0].body.ends_with(" ")) << msgs[0].body;
}

TEST(Driver, MetadataBytesExact) {
    const RunResult r = runFixture({.table = "leak",
                                    .args = {"--listen=-", "--listen=-"},
                                    .input = message(kQueryTestMetadata, "") + message(kExit, "")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_status);
    EXPECT_EQ("", r.err);
    const std::vector<Message> msgs = parseMessages(r.out);
    expectVersionFirst(msgs);
    ASSERT_EQ(2u, msgs.size());
    EXPECT_EQ(kTestMetadata, msgs[1].tag);
    // string_bytes_len 25, tests_len 1, name offset 1, panic offset 0, strings.
    const std::string expected =
        "\x19\0\0\0"s "\x01\0\0\0"s "\x01\0\0\0"s "\0\0\0\0"s "\0vorn_fixture.test.leaks\0"s;
    EXPECT_EQ(expected, msgs[1].body);
}

TEST(Driver, MetadataOfSeveralChecks) {
    // A query with an unexpected body: the body is read and dropped.
    const RunResult r = runFixture(
        {.table = "mixed", .args = {"--listen=-"}, .input = message(kQueryTestMetadata, "xyz") + message(kExit, "")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_status);
    const std::vector<Message> msgs = parseMessages(r.out);
    ASSERT_EQ(2u, msgs.size());
    const std::vector<std::string> names{"vorn_fixture.test.passes", "vorn_fixture.test.fails",
                                         "vorn_fixture.test.skips", "vorn_fixture.test.leaks",
                                         "vorn_fixture.test.logs"};
    std::string strings(1, '\0'), offsets, panics;
    for (const std::string& n : names) {
        offsets += u32(static_cast<std::uint32_t>(strings.size()));
        panics += u32(0);
        strings += n + '\0';
    }
    EXPECT_EQ(u32(static_cast<std::uint32_t>(strings.size())) + u32(5) + offsets + panics + strings, msgs[1].body);
}

// Each check's flags: bit 0 failed, bit 1 skipped, bit 2 leaked, the errors
// logged from bit 3 (a leak counts as one). The driver picks the order.
TEST(Driver, RunTestFlags) {
    const std::uint32_t order[] = {4, 3, 2, 1, 0, 3};
    const std::uint32_t flags[] = {0, 1, 2, 4 | (1u << 3), 2u << 3};
    std::string input;
    for (std::uint32_t i : order) input += message(kRunTest, u32(i));
    input += message(kExit, "");
    const RunResult r = runFixture({.table = "mixed", .args = {"--listen=-"}, .input = input});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_status);
    const std::vector<Message> msgs = parseMessages(r.out);
    expectVersionFirst(msgs);
    ASSERT_EQ(1 + std::size(order), msgs.size());
    for (std::size_t k = 0; k < std::size(order); ++k) {
        SCOPED_TRACE(order[k]);
        EXPECT_EQ(kTestResults, msgs[k + 1].tag);
        EXPECT_EQ(u32(order[k]) + u32(flags[order[k]]), msgs[k + 1].body);
    }
    // What the checks print goes to standard error.
    EXPECT_NE(std::string::npos, r.err.find(kFailText));
}

TEST(Driver, FlagsWord) {
    using vorn_runner::internal::Outcome;
    struct Case {
        std::uint32_t bits;
        std::size_t logged;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {0, 0, 0},
        {Outcome::kFailed, 0, 1},
        {Outcome::kSkipped, 0, 2},
        {Outcome::kLeaked, 1, 4 | 8},
        {Outcome::kFailed | Outcome::kLeaked, 3, 1 | 4 | 24},
        {0, (1u << 29) - 1, 0xfffffff8u},
        {0, 1u << 29, 0xfffffff8u},
        {Outcome::kFailed | Outcome::kSkipped | Outcome::kLeaked, (1u << 29) + 5, 0xffffffffu},
        {0, SIZE_MAX, 0xfffffff8u},
    };
    for (const Case& c : cases) {
        const Outcome o{c.bits, c.logged};
        EXPECT_EQ(c.flags, vorn_runner::internal::resultFlags(o)) << c.bits << " " << c.logged;
    }
}

// Bad input: a clear message on standard error, a non-zero exit or the abort
// signal, and never a result for a check that does not exist.
TEST(Driver, BadInput) {
    struct Case {
        const char* what;
        std::string input;
        std::string err;  // exact, or the start of it when aborted
        int status;       // exit status, or -1 for the abort signal
    };
    const Case cases[] = {
        {"end of input", "", "build driver: input ended without an exit message\n", 1},
        {"end of input after a result", message(kRunTest, u32(0)),
         "build driver: input ended without an exit message\n", 1},
        {"short header", "\x05\0\0"s, "build driver: input ended inside a message header\n", 1},
        {"short body", u32(kRunTest) + u32(4) + "\x01\0"s, "build driver: input ended inside a message body\n", 1},
        {"run_test body too long", message(kRunTest, u32(0) + "x"), "build driver: run_test body is not 4 bytes\n", 1},
        {"run_test body too short", message(kRunTest, "\0\0"s), "build driver: run_test body is not 4 bytes\n", 1},
        {"huge claimed body", u32(kQueryTestMetadata) + u32(0xffffffffu) + "abc",
         "build driver: input ended inside a message body\n", 1},
        {"unsupported tag", message(0x1f, ""), "unsupported message: 1f\n", 1},
        {"unsupported tag, all digits", message(0xabcdef01u, "zz"), "unsupported message: abcdef01\n", 1},
        {"a message of the runner's own", message(kTestMetadata, ""), "unsupported message: 3\n", 1},
        {"index out of range", message(kRunTest, u32(1)), "fatal error: run_test: check index out of range\n", -1},
        {"index far out of range", message(kRunTest, u32(0xffffffffu)),
         "fatal error: run_test: check index out of range\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = runFixture({.table = "one", .args = {"--listen=-"}, .input = c.input});
        ASSERT_FALSE(r.timed_out);
        const std::vector<Message> msgs = parseMessages(r.out);
        expectVersionFirst(msgs);
        for (std::size_t k = 1; k < msgs.size(); ++k) {
            EXPECT_EQ(kTestResults, msgs[k].tag);
            EXPECT_EQ(u32(0) + u32(0), msgs[k].body);  // check 0, which passes
        }
        if (c.status < 0) {
            EXPECT_EQ(SIGABRT, r.signal);
            EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
        } else {
            ASSERT_TRUE(r.exited);
            EXPECT_EQ(c.status, r.exit_status);
            EXPECT_EQ(c.err, r.err);
        }
    }
}

}  // namespace
