// The allocator interface and the runner's allocators: the leak-checking
// allocator that checks use and an arena over any allocator.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <span>
#include <type_traits>

#include "vorn/errors.hpp"
#include "vorn/expected.hpp"

namespace vorn_runner {

// ---------------------------------------------------------------------------
// Allocator interface: a handle passed by value.
//
// `request<T>(n)` gives n default-initialised elements aligned for T, or
// OutOfMemory when the allocator refuses or n * sizeof(T) cannot be represented;
// a request for zero elements gives an empty sequence without reaching the
// allocator. `giveBack` returns a sequence; giving back an empty one does nothing.

struct Allocator {
    void* context;
    // Returns nullptr to refuse.
    void* (*allocate)(void* context, std::size_t bytes, std::size_t alignment);
    void (*deallocate)(void* context, void* block, std::size_t bytes, std::size_t alignment);

    template <class T>
    [[nodiscard]] Result<std::span<T>> request(std::size_t n) const {
        static_assert(std::is_trivially_destructible_v<T>, "blocks are given back without destructors");
        if (n == 0) return std::span<T>{};
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return vorn::unexpected(Error::OutOfMemory);
        void* block = allocate(context, n * sizeof(T), alignof(T));
        if (block == nullptr) return vorn::unexpected(Error::OutOfMemory);
        T* first = ::new (block) T[n];
        return std::span<T>{first, n};
    }

    template <class T>
    void giveBack(std::span<T> s) const {
        if (s.empty()) return;
        deallocate(context, static_cast<void*>(const_cast<std::remove_const_t<T>*>(s.data())), s.size_bytes(),
                   alignof(T));
    }
};

// The runner's per-check allocator: records every block it hands out with the
// stack trace of the request, so that blocks still held after a check are
// reported as leaks. Backed by the C heap. Alignments must be powers of two
// (any size); requests whose size with the header cannot be represented, or
// exceeds 1 TiB, are refused. Giving back a block that it does not hold,
// or with another size or alignment than requested, is fatal.
class LeakCheckingAllocator {
public:
    LeakCheckingAllocator() = default;
    LeakCheckingAllocator(const LeakCheckingAllocator&) = delete;
    LeakCheckingAllocator& operator=(const LeakCheckingAllocator&) = delete;
    ~LeakCheckingAllocator();

    [[nodiscard]] Allocator allocator() noexcept;
    [[nodiscard]] std::size_t heldBlocks() const noexcept { return held_; }
    // For each block still held, oldest first: logs
    // "[gpa] (err): memory address 0x{x} leaked: \n" (one logged error) and the
    // stack trace of its request, then frees it. Returns how many.
    std::size_t reportLeaks();
    // Frees every held block without a report.
    void reset() noexcept;

    struct Block;  // header in front of every block

private:
    static void* allocateFn(void* context, std::size_t bytes, std::size_t alignment);
    static void deallocateFn(void* context, void* block, std::size_t bytes, std::size_t alignment);

    Block* head_ = nullptr;
    std::size_t held_ = 0;
};

// An arena over a parent allocator: every request becomes one parent request
// (the block with a small header) and is remembered; `release` (and the
// destructor) gives every block back at once. Giving a single block back to the
// arena does nothing; it goes back with the rest at the release.
class Arena {
public:
    explicit Arena(Allocator parent) noexcept : parent_(parent) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { release(); }

    [[nodiscard]] Allocator allocator() noexcept;
    void release() noexcept;

    struct Node;

private:
    static void* allocateFn(void* context, std::size_t bytes, std::size_t alignment);
    static void deallocateFn(void* context, void* block, std::size_t bytes, std::size_t alignment);

    Allocator parent_;
    Node* head_ = nullptr;
};

// The leak-checking allocator that the runner resets before each check.
[[nodiscard]] Allocator checkAllocator() noexcept;
[[nodiscard]] LeakCheckingAllocator& checkAllocatorInstance() noexcept;

}  // namespace vorn_runner
