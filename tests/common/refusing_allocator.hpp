// An allocator for tests of the give-back paths: forwards to a parent but
// refuses the k-th request (counted from 1, every request that reaches it
// counted, the refused one included; 0 refuses none).
#pragma once

#include <cstddef>

#include "vorn/allocator.hpp"

namespace vorn_runner {

class RefusingAllocator {
public:
    RefusingAllocator(Allocator parent, std::size_t refuse_at) noexcept : parent_(parent), refuse_at_(refuse_at) {}
    [[nodiscard]] Allocator allocator() noexcept { return Allocator{this, &allocateFn, &deallocateFn}; }
    [[nodiscard]] std::size_t requests() const noexcept { return requests_; }

private:
    static void* allocateFn(void* context, std::size_t bytes, std::size_t alignment) {
        auto* self = static_cast<RefusingAllocator*>(context);
        self->requests_ += 1;
        if (self->requests_ == self->refuse_at_) return nullptr;
        return self->parent_.allocate(self->parent_.context, bytes, alignment);
    }
    static void deallocateFn(void* context, void* block, std::size_t bytes, std::size_t alignment) {
        auto* self = static_cast<RefusingAllocator*>(context);
        self->parent_.deallocate(self->parent_.context, block, bytes, alignment);
    }

    Allocator parent_;
    std::size_t refuse_at_;
    std::size_t requests_ = 0;
};

}  // namespace vorn_runner
