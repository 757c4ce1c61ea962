// "A value or exactly one named error". Uses std::expected where the standard
// library has it (g++ 12); clang 14 with libstdc++ 12 cannot use <expected>, so a
// small stand-in with the same spelling serves there. Only trivially copyable
// values and errors are supported, which is all this system needs.
#pragma once

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>
namespace vorn {
using std::expected;
using std::unexpected;
}  // namespace vorn
#else
#include <type_traits>
#include <utility>

namespace vorn {

template <class E>
class unexpected {
public:
    constexpr explicit unexpected(E e) noexcept : error_(e) {}
    [[nodiscard]] constexpr const E& error() const noexcept { return error_; }

private:
    E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_copyable_v<E>);

public:
    using value_type = T;
    using error_type = E;

    constexpr expected(const T& v) noexcept : value_(v), has_(true) {}  // NOLINT: implicit as std
    template <class G>
    constexpr expected(const unexpected<G>& u) noexcept : error_(u.error()), has_(false) {}  // NOLINT

    [[nodiscard]] constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }
    [[nodiscard]] constexpr const T& value() const& noexcept {
        if (!has_) __builtin_trap();
        return value_;
    }
    [[nodiscard]] constexpr const T& operator*() const& noexcept { return value(); }
    [[nodiscard]] constexpr const T* operator->() const noexcept { return &value(); }
    [[nodiscard]] constexpr const E& error() const& noexcept {
        if (has_) __builtin_trap();
        return error_;
    }

private:
    union {
        T value_;
        E error_;
    };
    bool has_;
};

template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept : error_{}, has_(true) {}
    template <class G>
    constexpr expected(const unexpected<G>& u) noexcept : error_(u.error()), has_(false) {}  // NOLINT

    [[nodiscard]] constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }
    constexpr void value() const noexcept {
        if (!has_) __builtin_trap();
    }
    [[nodiscard]] constexpr const E& error() const& noexcept {
        if (has_) __builtin_trap();
        return error_;
    }

private:
    E error_;
    bool has_;
};

}  // namespace vorn
#endif
