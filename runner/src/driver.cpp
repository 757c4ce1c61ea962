// Build-driver mode: binary messages on standard input and output.
//
// A message is a header of two little-endian u32, `tag` and `bytes_len`,
// followed by `bytes_len` bytes of body. Standard output carries nothing but
// messages; every text goes to standard error. Input that breaks the protocol
// ends the process with a message and exit status 1; a check index outside the
// table is an internal condition and takes the fatal path.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>

#include "internal.hpp"
#include "run_modes.hpp"
#include "vorn/runner.hpp"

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

// Reads up to `want` bytes, fewer only at end of input; -1 on a read error.
[[nodiscard]] std::ptrdiff_t readUpTo(char* into, std::size_t want) noexcept {
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(STDIN_FILENO, into + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::ptrdiff_t>(got);
}

// Reads exactly `want` bytes: false at end of input or on a read error.
[[nodiscard]] bool readExactly(char* into, std::size_t want) noexcept {
    return readUpTo(into, want) == static_cast<std::ptrdiff_t>(want);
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
    return writeAll(STDOUT_FILENO, message);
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
    if (!send(kTagVersion, kToolchainVersion)) return protocolError(kCannotWrite);
    for (;;) {
        std::array<char, 8> header;
        const std::ptrdiff_t got = readUpTo(header.data(), header.size());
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
