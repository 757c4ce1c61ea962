// Leak-checking allocator, arena and refusing allocator.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal.hpp"
#include "vorn/runner.hpp"

namespace vorn_runner {

struct LeakCheckingAllocator::Block {
    Block* prev;
    Block* next;
    void* raw;  // what malloc returned
    std::size_t bytes;
};

LeakCheckingAllocator::~LeakCheckingAllocator() { reset(); }

Allocator LeakCheckingAllocator::allocator() noexcept { return Allocator{this, &allocateFn, &deallocateFn}; }

void* LeakCheckingAllocator::allocateFn(void* context, std::size_t bytes, std::size_t alignment) {
    auto* self = static_cast<LeakCheckingAllocator*>(context);
    if (alignment < alignof(Block)) alignment = alignof(Block);
    // Room for the header in front of an aligned user block.
    const std::size_t header = (sizeof(Block) + alignment - 1) / alignment * alignment;
    if (bytes > SIZE_MAX - header - alignment) return nullptr;
    void* raw = std::malloc(header + bytes + alignment);
    if (raw == nullptr) return nullptr;
    auto base = reinterpret_cast<std::uintptr_t>(raw);
    std::uintptr_t user = (base + header + alignment - 1) / alignment * alignment;
    auto* block = reinterpret_cast<Block*>(user - sizeof(Block));
    block->raw = raw;
    block->bytes = bytes;
    block->prev = nullptr;
    block->next = self->head_;
    if (self->head_ != nullptr) self->head_->prev = block;
    self->head_ = block;
    self->held_ += 1;
    return reinterpret_cast<void*>(user);
}

void LeakCheckingAllocator::deallocateFn(void* context, void* user, std::size_t bytes, std::size_t) {
    auto* self = static_cast<LeakCheckingAllocator*>(context);
    auto* block = reinterpret_cast<Block*>(static_cast<char*>(user) - sizeof(Block));
    bool found = false;
    for (Block* b = self->head_; b != nullptr; b = b->next) {
        if (b == block) {
            found = true;
            break;
        }
    }
    if (!found) fatal("block given back that this allocator does not hold");
    if (block->bytes != bytes) fatal("block given back with a size other than its own");
    if (block->prev != nullptr) block->prev->next = block->next;
    else self->head_ = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    self->held_ -= 1;
    std::free(block->raw);
}

std::size_t LeakCheckingAllocator::reportLeaks() {
    std::size_t n = 0;
    while (head_ != nullptr) {
        Block* b = head_;
        char buf[64];
        std::snprintf(buf, sizeof buf, "0x%zx", reinterpret_cast<std::uintptr_t>(b) + sizeof(Block));
        logError(std::string("memory address ") + buf + " leaked: ");
        head_ = b->next;
        std::free(b->raw);
        n += 1;
    }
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

struct Arena::Node {
    Node* next;
    void* block;
    std::size_t bytes;
    std::size_t alignment;
};

Allocator Arena::allocator() noexcept { return Allocator{this, &allocateFn, &deallocateFn}; }

void* Arena::allocateFn(void* context, std::size_t bytes, std::size_t alignment) {
    auto* self = static_cast<Arena*>(context);
    void* node_mem = self->parent_.allocate(self->parent_.context, sizeof(Node), alignof(Node));
    if (node_mem == nullptr) return nullptr;
    void* block = self->parent_.allocate(self->parent_.context, bytes, alignment);
    if (block == nullptr) {
        self->parent_.deallocate(self->parent_.context, node_mem, sizeof(Node), alignof(Node));
        return nullptr;
    }
    auto* node = ::new (node_mem) Node{self->head_, block, bytes, alignment};
    self->head_ = node;
    return block;
}

void Arena::deallocateFn(void*, void*, std::size_t, std::size_t) {}

void Arena::release() noexcept {
    while (head_ != nullptr) {
        Node* n = head_;
        head_ = n->next;
        parent_.deallocate(parent_.context, n->block, n->bytes, n->alignment);
        parent_.deallocate(parent_.context, n, sizeof(Node), alignof(Node));
    }
}

Allocator RefusingAllocator::allocator() noexcept { return Allocator{this, &allocateFn, &deallocateFn}; }

void* RefusingAllocator::allocateFn(void* context, std::size_t bytes, std::size_t alignment) {
    auto* self = static_cast<RefusingAllocator*>(context);
    self->requests_ += 1;
    if (self->requests_ == self->refuse_at_) return nullptr;
    return self->parent_.allocate(self->parent_.context, bytes, alignment);
}

void RefusingAllocator::deallocateFn(void* context, void* block, std::size_t bytes, std::size_t alignment) {
    auto* self = static_cast<RefusingAllocator*>(context);
    self->parent_.deallocate(self->parent_.context, block, bytes, alignment);
}

namespace {
LeakCheckingAllocator check_allocator;
}

LeakCheckingAllocator& checkAllocatorInstance() noexcept { return check_allocator; }
Allocator checkAllocator() noexcept { return check_allocator.allocator(); }

}  // namespace vorn_runner
