// A small client of the build-driver protocol: the messages the tests send to
// the runner fixture and the splitting of what it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace runner_test {

// Driver to runner.
inline constexpr std::uint32_t kExit = 0, kQueryTestMetadata = 4, kRunTest = 5;
// Runner to driver.
inline constexpr std::uint32_t kVersion = 0, kTestMetadata = 3, kTestResults = 4;

// An unsigned 32-bit little-endian integer.
inline std::string u32(std::uint32_t v) {
    std::string s;
    for (int shift = 0; shift < 32; shift += 8) s += static_cast<char>((v >> shift) & 0xffu);
    return s;
}

inline std::uint32_t readU32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// A header (tag, body length) and the body.
inline std::string message(std::uint32_t tag, const std::string& body) {
    return u32(tag) + u32(static_cast<std::uint32_t>(body.size())) + body;
}

struct Message {
    std::uint32_t tag;
    std::string body;
};

// Splits standard output into messages, appending them to `msgs`; false when a
// header or a body is cut off (a byte that belongs to no whole message).
inline bool splitMessages(const std::string& out, std::vector<Message>& msgs) {
    std::size_t at = 0;
    while (at < out.size()) {
        if (at + 8 > out.size()) return false;
        const std::uint32_t len = readU32(out, at + 4);
        if (at + 8 + len > out.size()) return false;
        msgs.push_back({readU32(out, at), out.substr(at + 8, len)});
        at += 8 + len;
    }
    return true;
}

}  // namespace runner_test
