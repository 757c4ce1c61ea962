// Leak-checking allocator and arena.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "internal.hpp"
#include "vorn/allocator.hpp"
#include "vorn/fatal.hpp"

namespace vorn_runner {

namespace {

[[nodiscard]] bool isPowerOfTwo(std::size_t v) noexcept { return v != 0 && (v & (v - 1)) == 0; }

// `v` rounded up to a multiple of the power of two `align`; false on overflow.
[[nodiscard]] bool roundUp(std::size_t v, std::size_t align, std::size_t& out) noexcept {
    std::size_t sum = 0;
    if (__builtin_add_overflow(v, align - 1, &sum)) return false;
    out = sum & ~(align - 1);
    return true;
}

// Blocks larger than 1 TiB are refused: far beyond what a check needs, and the
// largest block that AddressSanitizer's allocator hands out (it aborts instead of
// failing above that), so that a huge request is OutOfMemory in every build.
constexpr std::size_t kMaxBlockBytes = std::size_t{1} << 40;

}  // namespace

// Lies directly in front of the block it describes, in the same C heap chunk.
struct LeakCheckingAllocator::Block {
    Block* prev;
    Block* next;
    void* raw;  // what aligned_alloc returned
    std::size_t bytes;
    std::size_t alignment;
    internal::CapturedStack stack;  // where the block was requested

    [[nodiscard]] void* user() noexcept { return reinterpret_cast<char*>(this) + sizeof(Block); }
};

LeakCheckingAllocator::~LeakCheckingAllocator() { reset(); }

Allocator LeakCheckingAllocator::allocator() noexcept { return Allocator{this, &allocateFn, &deallocateFn}; }

// Layout of one C heap chunk, aligned to max(alignment, alignof(Block)):
//   [padding][Block][user block of `bytes`][padding]
// The header takes sizeof(Block) rounded up to the alignment, so the user block
// starts on an aligned address. Sizes whose chunk cannot be represented are
// refused.
void* LeakCheckingAllocator::allocateFn(void* context, std::size_t bytes, std::size_t alignment) {
    auto* self = static_cast<LeakCheckingAllocator*>(context);
    if (!isPowerOfTwo(alignment)) fatal("allocation alignment is not a power of two");
    const std::size_t align = alignment < alignof(Block) ? alignof(Block) : alignment;
    std::size_t header = 0, used = 0, total = 0;
    if (!roundUp(sizeof(Block), align, header)) return nullptr;
    if (__builtin_add_overflow(header, bytes, &used)) return nullptr;
    if (!roundUp(used, align, total) || total > kMaxBlockBytes) return nullptr;
    void* raw = std::aligned_alloc(align, total);
    if (raw == nullptr) return nullptr;
    auto* block = ::new (static_cast<char*>(raw) + header - sizeof(Block)) Block{};
    block->raw = raw;
    block->bytes = bytes;
    block->alignment = alignment;
    block->stack = internal::captureStack(1);
    block->prev = nullptr;
    block->next = self->head_;
    if (self->head_ != nullptr) self->head_->prev = block;
    self->head_ = block;
    self->held_ += 1;
    return block->user();
}

void LeakCheckingAllocator::deallocateFn(void* context, void* user, std::size_t bytes, std::size_t alignment) {
    auto* self = static_cast<LeakCheckingAllocator*>(context);
    // Find the block among those held before reading anything next to `user`.
    Block* block = self->head_;
    while (block != nullptr && block->user() != user) block = block->next;
    if (block == nullptr) fatal("block given back that this allocator does not hold");
    if (block->bytes != bytes) fatal("block given back with a size other than its own");
    if (block->alignment != alignment) fatal("block given back with an alignment other than its own");
    if (block->prev != nullptr) block->prev->next = block->next;
    else self->head_ = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    self->held_ -= 1;
    std::free(block->raw);
}

// Reports oldest first, the order of the requests.
std::size_t LeakCheckingAllocator::reportLeaks() {
    Block* b = head_;
    while (b != nullptr && b->next != nullptr) b = b->next;
    std::size_t n = 0;
    while (b != nullptr) {
        Block* newer = b->prev;
        char text[64];
        std::snprintf(text, sizeof text, "memory address 0x%jx leaked: ",
                      static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(b->user())));
        internal::logScoped("gpa", text);
        internal::printCapturedStack(b->stack);
        std::free(b->raw);
        n += 1;
        b = newer;
    }
    head_ = nullptr;
    held_ = 0;
    return n;
}

void LeakCheckingAllocator::reset() noexcept {
    while (head_ != nullptr) {
        Block* b = head_;
        head_ = b->next;
        std::free(b->raw);
    }
    held_ = 0;
}

// Lies directly in front of the block it describes, in the same parent block.
struct Arena::Node {
    Node* next;
    void* raw;  // what the parent returned
    std::size_t total;
    std::size_t alignment;
};

Allocator Arena::allocator() noexcept { return Allocator{this, &allocateFn, &deallocateFn}; }

// One parent request per arena request, so that the parent (a refusing
// allocator in tests) sees the arena's requests one for one.
void* Arena::allocateFn(void* context, std::size_t bytes, std::size_t alignment) {
    auto* self = static_cast<Arena*>(context);
    if (!isPowerOfTwo(alignment)) fatal("allocation alignment is not a power of two");
    const std::size_t align = alignment < alignof(Node) ? alignof(Node) : alignment;
    std::size_t header = 0, total = 0;
    if (!roundUp(sizeof(Node), align, header)) return nullptr;
    if (__builtin_add_overflow(header, bytes, &total)) return nullptr;
    void* raw = self->parent_.allocate(self->parent_.context, total, align);
    if (raw == nullptr) return nullptr;
    char* user = static_cast<char*>(raw) + header;
    self->head_ = ::new (user - sizeof(Node)) Node{self->head_, raw, total, align};
    return user;
}

// Single blocks stay with the arena until it is released.
void Arena::deallocateFn(void*, void*, std::size_t, std::size_t) {}

void Arena::release() noexcept {
    while (head_ != nullptr) {
        Node* n = head_;
        head_ = n->next;
        parent_.deallocate(parent_.context, n->raw, n->total, n->alignment);
    }
}

namespace {
LeakCheckingAllocator check_allocator;
}

LeakCheckingAllocator& checkAllocatorInstance() noexcept { return check_allocator; }
Allocator checkAllocator() noexcept { return check_allocator.allocator(); }

}  // namespace vorn_runner
