// Build-driver mode: binary messages on standard input and output.
//
// A message is a header of two little-endian u32, `tag` and `bytes_len`,
// followed by `bytes_len` bytes of body. Standard output carries nothing but
// messages; every text goes to standard error, and so does whatever a check
// writes to standard output. Input that breaks the protocol ends the process
// with a message and exit status 1; a check index outside the table is an
// internal condition and takes the fatal path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

#include "internal.hpp"
#include "run_modes.hpp"
#include "vorn/fatal.hpp"
#include "vorn/log.hpp"
#include "vorn/run.hpp"

namespace vorn_runner::internal {

namespace {

// Driver to runner.
constexpr std::uint32_t kTagExit = 0;
constexpr std::uint32_t kTagQueryTestMetadata = 4;
constexpr std::uint32_t kTagRunTest = 5;
// Runner to driver.
constexpr std::uint32_t kTagVersion = 0;
constexpr std::uint32_t kTagTestMetadata = 3;
constexpr std::uint32_t kTagTestResults = 4;

[[nodiscard]] constexpr std::string_view withoutTrailingSpaces(std::string_view s) noexcept {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

#if defined(__clang__)
constexpr std::string_view kToolchainVersion = withoutTrailingSpaces("clang " __clang_version__);
#else
constexpr std::string_view kToolchainVersion = withoutTrailingSpaces("g++ " __VERSION__);
#endif

// Ends the exchange on bad input: the message and the exit status 1.
int protocolError(std::string_view what) {
    writeStderr("build driver: " + std::string(what) + "\n");
    return 1;
}

// The driver's streams: private duplicates of standard input and output, made
// before any check runs. Descriptor 0 is then pointed at /dev/null and
// descriptor 1 at standard error, so the protocol has the driver's streams to
// itself: a check that reads standard input finds it empty instead of eating
// requests, and whatever a check writes to standard output (stdio's buffer
// included, which is flushed only once descriptor 1 points elsewhere) lands in
// the report stream.
int protocol_in = STDIN_FILENO;
int protocol_out = STDOUT_FILENO;

// False when the streams could not be kept apart: no descriptor was free
// (EMFILE, ENFILE) or /dev/null could not be opened.
[[nodiscard]] bool takeStandardStreams() noexcept {
    const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (in < 0 && errno != EBADF) return false;
    const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (out < 0 && errno != EBADF) {
        if (in >= 0) ::close(in);
        return false;
    }
    const int null = ::open("/dev/null", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (null < 0) {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        return false;
    }
    // A standard stream that is not open (start-up puts /dev/null in place of
    // one that was closed, so only when the runner is used without it) stays
    // where it is, and its first transfer fails and says so.
    if (in >= 0) {
        protocol_in = in;
        (void)::dup2(null, STDIN_FILENO);
    }
    ::close(null);
    if (out >= 0) {
        protocol_out = out;
        // Without a standard error to point it at, a closed descriptor 1 still
        // keeps stray output off the protocol.
        if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) ::close(STDOUT_FILENO);
    }
    std::fflush(stdout);
    return true;
}

// Reads exactly `want` bytes: false at end of input or on a read error.
[[nodiscard]] bool readExactly(char* into, std::size_t want) noexcept {
    return readUpTo(protocol_in, into, want) == static_cast<std::ptrdiff_t>(want);
}

void putU32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xffu);
}

[[nodiscard]] std::uint32_t getU32(const char* p) noexcept {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

[[nodiscard]] std::uint32_t toU32(std::size_t n) {
    if (n > 0xffffffffu) fatal("integer overflow");
    return static_cast<std::uint32_t>(n);
}

[[nodiscard]] bool send(std::uint32_t tag, std::string_view body) {
    std::string message;
    message.reserve(8 + body.size());
    putU32(message, tag);
    putU32(message, toU32(body.size()));
    message += body;
    return writeAll(protocol_out, message);
}

// Reads and drops `n` body bytes in bounded chunks; the length comes from the
// driver, so it never sizes an allocation. False when the input ends first.
[[nodiscard]] bool discardBody(std::uint32_t n) noexcept {
    std::array<char, 4096> chunk;
    std::uint32_t left = n;
    while (left != 0) {
        const std::size_t want = left < chunk.size() ? left : chunk.size();
        if (!readExactly(chunk.data(), want)) return false;
        left -= static_cast<std::uint32_t>(want);
    }
    return true;
}

[[nodiscard]] std::string hexText(std::uint32_t v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[v & 0xfu]);
        v >>= 4;
    } while (v != 0);
    return digits;
}

// test_metadata body: u32 string_bytes_len, u32 tests_len, tests_len name
// offsets, tests_len expected-panic-message offsets (all 0), then the string
// bytes: a 0 byte, then every full check name with a terminating 0 byte.
std::string metadataBody(std::span<const Check> table) {
    std::string strings(1, '\0');
    std::string names;
    for (const Check& c : table) {
        if (c.name.find('\0') != std::string_view::npos) fatal("check name contains a 0 byte");
        putU32(names, toU32(strings.size()));
        strings += c.name;
        strings += '\0';
    }
    std::string body;
    putU32(body, toU32(strings.size()));
    putU32(body, toU32(table.size()));
    body += names;
    for (std::size_t i = 0; i < table.size(); ++i) putU32(body, 0);
    body += strings;
    return body;
}

}  // namespace

int runDriver(std::span<const Check> table) {
    constexpr std::string_view kCutBody = "input ended inside a message body";
    constexpr std::string_view kCannotWrite = "cannot write standard output";
    if (!takeStandardStreams()) return protocolError("no free file descriptor to keep the protocol apart from the checks");
    if (!send(kTagVersion, kToolchainVersion)) return protocolError(kCannotWrite);
    for (;;) {
        std::array<char, 8> header;
        const std::ptrdiff_t got = readUpTo(protocol_in, header.data(), header.size());
        if (got < 0) return protocolError("cannot read standard input");
        if (got == 0) return protocolError("input ended without an exit message");
        if (got != static_cast<std::ptrdiff_t>(header.size()))
            return protocolError("input ended inside a message header");
        const std::uint32_t tag = getU32(header.data());
        const std::uint32_t len = getU32(header.data() + 4);
        switch (tag) {
            case kTagExit:
                if (!discardBody(len)) return protocolError(kCutBody);
                return 0;
            case kTagQueryTestMetadata:
                if (!discardBody(len)) return protocolError(kCutBody);
                if (!send(kTagTestMetadata, metadataBody(table))) return protocolError(kCannotWrite);
                break;
            case kTagRunTest: {
                if (len != 4) return protocolError("run_test body is not 4 bytes");
                std::array<char, 4> body;
                if (!readExactly(body.data(), body.size())) return protocolError(kCutBody);
                const std::uint32_t index = getU32(body.data());
                if (index >= table.size()) fatal("run_test: check index out of range");
                const Outcome o = runCheck(table, index, Reporter{nullptr, nullptr});
                std::string results;
                putU32(results, index);
                putU32(results, resultFlags(o));
                if (!send(kTagTestResults, results)) return protocolError(kCannotWrite);
                break;
            }
            default:
                writeStderr("unsupported message: " + hexText(tag) + "\n");
                return 1;
        }
    }
}

}  // namespace vorn_runner::internal
