// "A value or exactly one named error", with the spelling of std::expected.
// The system's own on every compiler (clang 14 with libstdc++ 12 has no
// <expected>), and unlike std::expected marked [[nodiscard]] as a type: a
// result that is ignored, a forgotten VORN_TRY, does not build. Only trivially
// copyable values and errors are supported, which is all this system needs.
// Reading the value of an error, or the error of a value, traps.
#pragma once

#include <type_traits>

namespace vorn {

template <class E>
class [[nodiscard]] unexpected {
    static_assert(std::is_trivially_copyable_v<E>);

public:
    constexpr explicit unexpected(E e) noexcept : error_(e) {}
    [[nodiscard]] constexpr const E& error() const noexcept { return error_; }

private:
    E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class [[nodiscard]] expected {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_copyable_v<E>);

public:
    using value_type = T;
    using error_type = E;

    constexpr expected() noexcept
        requires std::is_default_constructible_v<T>
        : value_(), has_(true) {}
    constexpr expected(const T& v) noexcept : value_(v), has_(true) {}  // NOLINT: implicit as std
    template <class G>
    constexpr expected(const unexpected<G>& u) noexcept : error_(u.error()), has_(false) {}  // NOLINT

    [[nodiscard]] constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }
    [[nodiscard]] constexpr const T& value() const& noexcept {
        if (!has_) __builtin_trap();
        return value_;
    }
    [[nodiscard]] constexpr T& value() & noexcept {
        if (!has_) __builtin_trap();
        return value_;
    }
    [[nodiscard]] constexpr const T& operator*() const& noexcept { return value(); }
    [[nodiscard]] constexpr T& operator*() & noexcept { return value(); }
    [[nodiscard]] constexpr const T* operator->() const noexcept { return &value(); }
    [[nodiscard]] constexpr T* operator->() noexcept { return &value(); }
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
class [[nodiscard]] expected<void, E> {
    static_assert(std::is_trivially_copyable_v<E>);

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
