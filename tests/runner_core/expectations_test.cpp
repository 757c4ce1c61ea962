// Expectations, their messages, value texts, logging and the error trace.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "float_bits.hpp"
#include "capture.hpp"
#include "internal.hpp"
#include "number_text.hpp"
#include "vorn/errors.hpp"
#include "vorn/expect.hpp"
#include "vorn/fatal.hpp"
#include "vorn/log.hpp"
#include "vorn/source_location.hpp"

namespace runner_core {

// Defined at the end of this file, under a file name that does not exist.
vorn_runner::SourceLocation goneLocation();

namespace {

using vorn_runner::CheckResult;
using vorn_runner::Error;
using vorn_runner::Result;
using vorn_runner::SourceLocation;

using namespace vorn_test;

// A record and an enumeration of the tests' own, described as the modules do.
struct Probe {
    double a;
    bool b;
};
// Gives the text expectError prints for a Probe value: Probe{1.5, true} becomes runner_core.Probe{
// .a = 1.5, .b = true }.
std::string describe(const Probe& p) { return vorn_runner::RecordText("runner_core.Probe").field("a", p.a).field("b", p.b).str(); }

enum class Sign : std::uint8_t { positive, negative };
// An enumerator prints as the type's name, a dot and its own name, e.g. runner_core.Sign.negative.
std::string describe(Sign s) { return vorn_runner::enumText("runner_core.Sign", s == Sign::positive ? "positive" : "negative"); }

TEST(FormatNumber, ShortestText) {
    // Each value's shortest text that reads back to it: plain digits up to 123456, exponent form
    // for 1e-10 and 1e+21, -0 keeps its sign, NaN of either sign is nan, and infinities keep
    // theirs.
    struct Case {
        double v;
        const char* text;
    } const cases[] = {
        {1.0, "1"},
        {0.6, "0.6"},
        {1e-10, "1e-10"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "-0"},
        {123456.0, "123456"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {kNaN, "nan"},
        {-kNaN, "nan"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn_runner::formatNumber(c.v), c.text) << c.text;
    // A float is written at float precision: 0.1f gives 0.1, not the longer digits of its value
    // widened to double.
    EXPECT_EQ(vorn_runner::formatNumber(0.1f), "0.1");
    EXPECT_EQ(vorn_runner::formatNumber(16777216.0f), "16777216");
    EXPECT_EQ(vorn_runner::formatNumber(std::numeric_limits<float>::quiet_NaN()), "nan");
}

TEST(FormatNumber, ReadsBackAsTheSameBits) {
    // Values whose shortest text is easy to get wrong: thirds, the subnormal DBL_MIN / 3 and the
    // double just above 1. Each text is read back with strtod and compared bit for bit.
    const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e-300, 6.02214076e23, DBL_MIN, DBL_MIN / 3.0,
                             std::nextafter(1.0, 2.0), -123.456e-7};
    for (double v : values) {
        const std::string text = vorn_runner::formatNumber(v);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<std::uint64_t>(v))
            << text;
    }
    const float fv = 1.0f / 3.0f;
    // The same check for a float, read back with strtof.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::strtof(vorn_runner::formatNumber(fv).c_str(), nullptr)),
              std::bit_cast<std::uint32_t>(fv));
}

TEST(ExpectApproxEqAbs, OutcomesAndMessages) {
    // A case passes when its message is empty. The check passes when |actual - expected| <= tol:
    // 1.5 against 1 with tol 0.5 passes, and -inf against inf passes with tol inf, since inf <=
    // inf. 0.49999999999999994 is the double just below 0.5, so the same pair then fails. Any NaN
    // among the three fails, even with an infinite tolerance, and inf against 1e300 fails because
    // the difference is inf.
    struct Case {
        double expected, actual, tol;
        const char* message;  // empty: passes
    } const cases[] = {
        {1.0, 1.0, 0.0, ""},
        {0.0, -0.0, 0.0, ""},
        {kInf, kInf, 0.0, ""},
        {-kInf, -kInf, 0.0, ""},
        {1.0, 1.5, 0.5, ""},                                   // |d| == tol passes
        {1.5, 1.0, 0.5, ""},
        {-kInf, kInf, kInf, ""},                               // |d| = inf <= inf
        {1.0, 1.5, 0.49999999999999994, "actual 1.5, not within absolute tolerance 0.49999999999999994 of expected 1\n"},
        {0.3, 0.1 + 0.2, 0.0, "actual 0.30000000000000004, not within absolute tolerance 0 of expected 0.3\n"},
        {kNaN, kNaN, 1.0, "actual nan, not within absolute tolerance 1 of expected nan\n"},
        {kNaN, 1.0, kInf, "actual 1, not within absolute tolerance inf of expected nan\n"},
        {1.0, kNaN, kInf, "actual nan, not within absolute tolerance inf of expected 1\n"},
        {kInf, 1e300, 1e300, "actual 1e+300, not within absolute tolerance 1e+300 of expected inf\n"},
        {1.0, 2.0, kNaN, "actual 2, not within absolute tolerance nan of expected 1\n"},
    };
    // The trace is cleared first so that its size counts only this call: a failure notes one place
    // and a pass notes none.
    for (const Case& c : cases) {
        vorn_runner::internal::clearTrace();
        StderrCapture capture;
        const CheckResult r = vorn_runner::expectApproxEqAbs(c.expected, c.actual, c.tol);
        const std::string text = capture.finish();
        EXPECT_EQ(text, c.message);
        if (std::string_view(c.message).empty()) {
            EXPECT_TRUE(r.has_value()) << c.expected << " " << c.actual << " " << c.tol;
            EXPECT_TRUE(vorn_runner::internal::tracePlaces().empty());
        } else {
            ASSERT_FALSE(r.has_value()) << c.message;
            EXPECT_EQ(r.error(), Error::TestExpectedApproxEqAbs);
            EXPECT_EQ(vorn_runner::internal::tracePlaces().size(), 1u);
        }
    }
}

TEST(ExpectApproxEqAbs, SinglePrecision) {
    StderrCapture capture;
    // Single-precision values print at float precision, so 0.1f shows as 0.1 in the message.
    EXPECT_TRUE(vorn_runner::expectApproxEqAbs(1.0f, 1.25f, 0.25f).has_value());
    const CheckResult r = vorn_runner::expectApproxEqAbs(1.0f, 1.5f, 0.1f);
    EXPECT_EQ(capture.finish(), "actual 1.5, not within absolute tolerance 0.1 of expected 1\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::TestExpectedApproxEqAbs);
}

TEST(ExpectApproxEqAbsDeath, NegativeToleranceIsFatal) {
    // A negative tolerance aborts, however small it is, instead of failing the check.
    EXPECT_EXIT((void)vorn_runner::expectApproxEqAbs(1.0, 1.0, -1e-9), testing::KilledBySignal(SIGABRT),
                "fatal error: expectApproxEqAbs: tolerance below 0\n");
}

TEST(Expect, FalseFailsWithoutMessage) {
    // expect(false) prints nothing but records one place: the line of its own call.
    vorn_runner::internal::clearTrace();
    StderrCapture capture;
    EXPECT_TRUE(vorn_runner::expect(true).has_value());
    // Must stay directly above the expect call, whose line the trace has to hold.
    const int line = __LINE__ + 1;
    const CheckResult r = vorn_runner::expect(false);
    EXPECT_EQ(capture.finish(), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::TestUnexpectedResult);
    ASSERT_EQ(vorn_runner::internal::tracePlaces().size(), 1u);
    EXPECT_EQ(vorn_runner::internal::tracePlaces()[0].line(), static_cast<std::uint_least32_t>(line));
}

TEST(ExpectError, ThreeOutcomes) {
    // Three outcomes: the expected error passes silently, another error fails with
    // TestExpectedError, and a value fails with TestUnexpectedError, printed through its describe
    // overload.
    struct Case {
        Result<Probe> actual;
        const char* message;  // empty: passes
        Error error;
    } const cases[] = {
        {vorn::unexpected(Error::ZeroVector), "", Error::ZeroVector},
        {vorn::unexpected(Error::SingularMatrix), "expected error.ZeroVector, found error.SingularMatrix\n",
         Error::TestExpectedError},
        {Probe{1.5, true}, "expected error.ZeroVector, found runner_core.Probe{ .a = 1.5, .b = true }\n",
         Error::TestUnexpectedError},
    };
    for (const Case& c : cases) {
        StderrCapture capture;
        const CheckResult r = vorn_runner::expectError(Error::ZeroVector, c.actual);
        EXPECT_EQ(capture.finish(), c.message);
        if (std::string_view(c.message).empty()) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value()) << c.message;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ExpectError, EnumerationsAndVoid) {
    // An enumerator prints through describe and an empty CheckResult prints as void; the matching
    // OutOfMemory in r3 passes and prints nothing.
    StderrCapture capture;
    const CheckResult r1 = vorn_runner::expectError(Error::SingularMatrix, Result<Sign>(Sign::negative));
    const CheckResult r2 = vorn_runner::expectError(Error::NotIdempotent, CheckResult{});
    const CheckResult r3 = vorn_runner::expectError(Error::OutOfMemory, CheckResult{vorn::unexpected(Error::OutOfMemory)});
    EXPECT_EQ(capture.finish(),
              "expected error.SingularMatrix, found runner_core.Sign.negative\n"
              "expected error.NotIdempotent, found void\n");
    ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(r1.error(), Error::TestUnexpectedError);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error(), Error::TestUnexpectedError);
    EXPECT_TRUE(r3.has_value());
}

TEST(RecordText, Forms) {
    // An empty record prints with bare braces. Otherwise fields print as .name = value between
    // spaced braces, a span as { 1, 0.5, -2 }, and fieldText puts its text in unchanged.
    const double data[] = {1.0, 0.5, -2.0};
    EXPECT_EQ(vorn_runner::RecordText("m.Empty").str(), "m.Empty{}");
    EXPECT_EQ(vorn_runner::RecordText("m.R")
                  .field("data", std::span<const double>(data))
                  .field("f", 0.1f)
                  .fieldText("_sign", vorn_runner::enumText("m.Sign", "unknown"))
                  .field("ok", false)
                  .str(),
              "m.R{ .data = { 1, 0.5, -2 }, .f = 0.1, ._sign = m.Sign.unknown, .ok = false }");
}

TEST(ErrorName, EveryError) {
    // errorName gives the bare name; the expectation messages add the error. prefix themselves.
    struct Case {
        Error e;
        const char* name;
    } const cases[] = {
        {Error::ZeroVector, "ZeroVector"},
        {Error::SingularMatrix, "SingularMatrix"},
        {Error::NotIdempotent, "NotIdempotent"},
        {Error::OutOfMemory, "OutOfMemory"},
        {Error::TestUnexpectedResult, "TestUnexpectedResult"},
        {Error::TestExpectedApproxEqAbs, "TestExpectedApproxEqAbs"},
        {Error::TestExpectedError, "TestExpectedError"},
        {Error::TestUnexpectedError, "TestUnexpectedError"},
        {Error::SkipCheck, "SkipCheck"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn_runner::errorName(c.e), c.name);
}

TEST(LogError, TextAndCount) {
    // Each logError writes one line with the [default] (err): prefix and adds one to the counter,
    // which resetLoggedErrors sets back to 0.
    vorn_runner::internal::resetLoggedErrors();
    StderrCapture capture;
    vorn_runner::logError("first");
    vorn_runner::logError("second one");
    EXPECT_EQ(capture.finish(), "[default] (err): first\n[default] (err): second one\n");
    EXPECT_EQ(vorn_runner::internal::loggedErrors(), 2u);
    vorn_runner::internal::resetLoggedErrors();
    EXPECT_EQ(vorn_runner::internal::loggedErrors(), 0u);
}

// --- Error trace -----------------------------------------------------------------

constexpr std::uint_least32_t kInnerExpectLine = __LINE__ + 2;
CheckResult inner() {
    auto r = vorn_runner::expect(false);
    VORN_TRY(r);
    return {};
}
constexpr std::uint_least32_t kInnerTryLine = kInnerExpectLine + 1;

// This constant and the two around inner name lines by their distance from __LINE__. No line may
// be put between them and the lines they name, or the trace tests compare against the wrong lines.
constexpr std::uint_least32_t kOuterTryLine = __LINE__ + 2;
CheckResult outer() {
    VORN_TRY(inner());
    return {};
}

TEST(ErrorTrace, RecordsPlacesInOrderAndIsCleared) {
    // Places come oldest first: the expectation, inner's VORN_TRY, then outer's VORN_TRY, 3 in
    // all.
    vorn_runner::internal::clearTrace();
    const CheckResult r = outer();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::TestUnexpectedResult);
    const auto places = vorn_runner::internal::tracePlaces();
    ASSERT_EQ(places.size(), 3u);
    const std::uint_least32_t lines[] = {kInnerExpectLine, kInnerTryLine, kOuterTryLine};
    const char* functions[] = {"inner", "inner", "outer"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(places[i].line(), lines[i]) << i;
        // function_name may hold more than the bare name, so only a substring is looked for.
        EXPECT_NE(std::string_view(places[i].function_name()).find(functions[i]), std::string_view::npos) << i;
        EXPECT_NE(std::string_view(places[i].file_name()).find("expectations_test.cpp"), std::string_view::npos);
    }
    vorn_runner::internal::clearTrace();
    EXPECT_TRUE(vorn_runner::internal::tracePlaces().empty());
    // Clearing also sets the dropped count back to 0.
    EXPECT_EQ(vorn_runner::internal::traceDropped(), 0u);
}

TEST(ErrorTrace, PrintsPlaceSourceLineAndCaret) {
    vorn_runner::internal::clearTrace();
    (void)outer();
    const auto places = vorn_runner::internal::tracePlaces();
    ASSERT_EQ(places.size(), 3u);
    // printTrace prints each place's head, file:line:column: in function, then that line of the
    // source read from the file, then a caret under the column.
    const std::string file = places[0].file_name();
    StderrCapture capture;
    vorn_runner::internal::printTrace(places);
    const SourceLocation gone[] = {goneLocation()};
    // A place whose file cannot be opened prints only its head line, with no source and no caret.
    vorn_runner::internal::printTrace(gone);
    const std::string text = capture.finish();
    auto head = [&](const SourceLocation& loc) {
        return file + ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column()) + ": in " +
               loc.function_name() + "\n";
    };
    // Columns count from 1, so column 5 gives four spaces before the ^.
    auto caret = [](const SourceLocation& loc) { return std::string(loc.column() - 1, ' ') + "^\n"; };
    const std::string expected = head(places[0]) + "    auto r = vorn_runner::expect(false);\n" + caret(places[0]) +
                                 head(places[1]) + "    VORN_TRY(r);\n" + caret(places[1]) + head(places[2]) +
                                 "    VORN_TRY(inner());\n" + caret(places[2]) +
                                 "/nonexistent/vorn/gone.cpp:7:" + std::to_string(gone[0].column()) + ": in " +
                                 gone[0].function_name() + "\n";
    EXPECT_EQ(text, expected);
    vorn_runner::internal::clearTrace();
}

// An expectation notes the place it was called from and the VORN_TRY around it
// notes that place again: the trace keeps it once. Every other hand-on is kept,
// at the same place as the one before it too (a recursion through one VORN_TRY).
TEST(ErrorTrace, KeepsAFailedExpectationAndItsTryOnce) {
    // Each case gives notes in order and the places that must stay. A hand-on right after a
    // failure at the same place is folded into that failure; any other note is kept, even a second
    // failure at one place.
    const SourceLocation here = SourceLocation::current();
    const SourceLocation gone = goneLocation();
    struct Note {
        bool failure;  // noteFailurePlace, else notePlace
        const SourceLocation* loc;
    };
    struct Case {
        const char* what;
        std::vector<Note> notes;
        std::vector<const SourceLocation*> kept;
    };
    const Case cases[] = {
        {"expectation and its VORN_TRY", {{true, &here}, {false, &here}}, {&here}},
        {"then the same VORN_TRY again", {{true, &here}, {false, &here}, {false, &here}}, {&here, &here}},
        {"hand-ons at one place", {{false, &here}, {false, &here}, {false, &here}}, {&here, &here, &here}},
        {"a place that comes back", {{true, &here}, {false, &gone}, {false, &here}}, {&here, &gone, &here}},
        {"a VORN_TRY elsewhere first", {{true, &gone}, {false, &here}, {false, &here}}, {&gone, &here, &here}},
        {"two failures at one place", {{true, &here}, {true, &here}}, {&here, &here}},
        {"a failure after a hand-on", {{false, &here}, {true, &here}, {false, &here}}, {&here, &here}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorn_runner::internal::clearTrace();
        for (const Note& n : c.notes) {
            if (n.failure) vorn_runner::noteFailurePlace(*n.loc);
            else vorn_runner::notePlace(*n.loc);
        }
        const auto places = vorn_runner::internal::tracePlaces();
        ASSERT_EQ(places.size(), c.kept.size());
        // Compared by line only: here and gone differ in line, which shows which notes stayed.
        for (std::size_t i = 0; i < places.size(); ++i) EXPECT_EQ(places[i].line(), c.kept[i]->line()) << i;
    }
    // Clearing forgets the last failure: a hand-on at its place counts again.
    vorn_runner::noteFailurePlace(here);
    vorn_runner::internal::clearTrace();
    vorn_runner::notePlace(here);
    EXPECT_EQ(vorn_runner::internal::tracePlaces().size(), 1u);
    vorn_runner::internal::clearTrace();
}

// A recursion that hands its error on through one VORN_TRY forty times: every
// hand-on is a place, at the same line each time.
constexpr std::uint_least32_t kRecursionExpectLine = __LINE__ + 3;
CheckResult handOnRecursively(int depth) {
    if (depth == 0) {
        VORN_TRY(vorn_runner::expect(false));
        return {};
    }
    VORN_TRY(handOnRecursively(depth - 1));
    return {};
}
// The line of the recursive VORN_TRY, three below the expectation; as above, no line may be put
// between handOnRecursively's first line and it.
constexpr std::uint_least32_t kRecursionTryLine = kRecursionExpectLine + 3;

// Forty places, one to a line, so that the trace tells which of them it kept.
// clang-format off
constexpr std::uint_least32_t kFirstPlaceLine = __LINE__ + 2;
constexpr SourceLocation kPlaces[] = {
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
    SourceLocation::current(),
};
// clang-format on
static_assert(std::size(kPlaces) == 40);

// The first `n` of kPlaces, oldest first.
void noteDistinctPlaces(std::size_t n) {
    // Each call notes a different place, so none is folded away.
    for (std::size_t i = 0; i < n; ++i) vorn_runner::notePlace(kPlaces[i]);
}

// Lines from `first` on, one a place.
std::vector<std::uint_least32_t> linesFrom(std::uint_least32_t first, std::size_t n) {
    // With first 10 and n 3 this gives 10, 11, 12: the lines of kPlaces' first n entries, one to a
    // line.
    std::vector<std::uint_least32_t> lines;
    for (std::size_t i = 0; i < n; ++i) lines.push_back(first + static_cast<std::uint_least32_t>(i));
    return lines;
}

// The trace keeps the oldest 32 places and counts the rest, which printTrace
// reports after the places it prints.
TEST(ErrorTrace, KeepsTheOldestPlacesAndCountsTheRest) {
    // Guards the one-to-a-line layout that linesFrom relies on: the fortieth place is 39 lines
    // below the first.
    ASSERT_EQ(kPlaces[39].line(), kFirstPlaceLine + 39);
    // For the recursion, the expectation and its VORN_TRY share one kept place, followed by 31
    // hand-ons at the recursive VORN_TRY; of 41 places, 9 are dropped.
    std::vector<std::uint_least32_t> recursion_lines(32, kRecursionTryLine);
    recursion_lines[0] = kRecursionExpectLine;
    struct Case {
        const char* what;
        void (*note)();
        std::vector<std::uint_least32_t> kept;
        std::size_t dropped;
        const char* dropped_text;
    };
    const Case cases[] = {
        {"32 places, all kept", [] { noteDistinctPlaces(32); }, linesFrom(kFirstPlaceLine, 32), 0, ""},
        {"33 places", [] { noteDistinctPlaces(33); }, linesFrom(kFirstPlaceLine, 32), 1,
         "(1 more place not recorded)\n"},
        {"40 places", [] { noteDistinctPlaces(40); }, linesFrom(kFirstPlaceLine, 32), 8,
         "(8 more places not recorded)\n"},
        // 41 places: the expectation (with its VORN_TRY) and 40 hand-ons.
        {"a recursion through one VORN_TRY", [] { EXPECT_FALSE(handOnRecursively(40).has_value()); },
         recursion_lines, 9, "(9 more places not recorded)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorn_runner::internal::clearTrace();
        c.note();
        const auto places = vorn_runner::internal::tracePlaces();
        ASSERT_EQ(places.size(), c.kept.size());
        for (std::size_t i = 0; i < places.size(); ++i) EXPECT_EQ(places[i].line(), c.kept[i]) << i;
        EXPECT_EQ(vorn_runner::internal::traceDropped(), c.dropped);
        StderrCapture capture;
        // With an empty list, printTrace prints only the dropped count: singular for 1, and
        // nothing at all when none were dropped.
        vorn_runner::internal::printTrace({});
        EXPECT_EQ(capture.finish(), c.dropped_text);
    }
    // Cleared again so that the last case's places and dropped count do not carry into later
    // tests.
    vorn_runner::internal::clearTrace();
}

}  // namespace
}  // namespace runner_core

// Last in the file: everything below claims to come from a file that is gone.
#line 7 "/nonexistent/vorn/gone.cpp"
vorn_runner::SourceLocation runner_core::goneLocation() { return vorn_runner::SourceLocation::current(); }
