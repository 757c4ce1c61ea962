// The allocator interface, the leak-checking allocator, the arena and the
// refusing allocator.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "capture.hpp"
#include "internal.hpp"
#include "refusing_allocator.hpp"
#include "vorn/allocator.hpp"
#include "vorn/errors.hpp"
#include "vorn/fatal.hpp"

namespace runner_core {
namespace {

using vorn_runner::Allocator;
using vorn_runner::Arena;
using vorn_runner::Error;
using vorn_runner::LeakCheckingAllocator;
using vorn_runner::RefusingAllocator;

// The largest size_t. A request for kMax / sizeof(T) + 1 elements needs more bytes than a size_t
// holds: for double, (kMax / 8 + 1) * 8 wraps to 0 if multiplied unchecked, so the tests expect
// OutOfMemory instead.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Counts what reaches it and hands out nothing.
struct CountingAllocator {
    std::size_t allocations = 0;
    std::size_t deallocations = 0;
    // Builds an Allocator whose context is this object, so the counters live here and the
    // CountingAllocator must outlive every Allocator it hands out. The request callback always
    // returns null; the tests that use it only check that no call arrives.
    Allocator allocator() {
        return Allocator{this,
                         [](void* c, std::size_t, std::size_t) -> void* {
                             static_cast<CountingAllocator*>(c)->allocations += 1;
                             return nullptr;
                         },
                         [](void* c, void*, std::size_t, std::size_t) {
                             static_cast<CountingAllocator*>(c)->deallocations += 1;
                         }};
    }
};

// Element types aligned above the usual: to 64, and to 4096 for a whole page (sizeof(Page) is 4096
// too), so that over-aligned requests reach the allocators.
struct alignas(64) Line64 {
    unsigned char bytes[64];
};
struct alignas(4096) Page {
    unsigned char bytes[4096];
};

// Zero elements give an empty span, not an error, and giving back that span or a default one does
// nothing: both counters stay at 0.
TEST(Allocator, ZeroElementsAndEmptyGiveBackNeverReachTheAllocator) {
    CountingAllocator counting;
    const Allocator a = counting.allocator();
    const auto r = a.request<double>(0);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    a.giveBack(*r);
    a.giveBack(std::span<double>{});
    EXPECT_EQ(counting.allocations, 0u);
    EXPECT_EQ(counting.deallocations, 0u);
}

// The size is checked in request itself: both refusals arrive with the callback never called.
TEST(Allocator, UnrepresentableSizeIsOutOfMemoryWithoutARequest) {
    CountingAllocator counting;
    const Allocator a = counting.allocator();
    const auto r1 = a.request<double>(kMax / sizeof(double) + 1);
    const auto r2 = a.request<Page>(kMax / sizeof(Page) + 1);
    ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(r1.error(), Error::OutOfMemory);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error(), Error::OutOfMemory);
    EXPECT_EQ(counting.allocations, 0u);
}

// Sizes that fit the interface but not the allocator's header are refused, not
// wrapped around.
TEST(LeakCheckingAllocator, HugeSizesAreRefused) {
    LeakCheckingAllocator gpa;
    const Allocator a = gpa.allocator();
    // From kMax down to 2^50 bytes, past PTRDIFF_MAX and just past 2^40: each must come back as
    // OutOfMemory with no block held.
    const std::size_t sizes[] = {kMax, kMax - 16, kMax - 4096, static_cast<std::size_t>(PTRDIFF_MAX) + 1,
                                 (std::size_t{1} << 40) + 1, std::size_t{1} << 50};
    for (std::size_t n : sizes) {
        const auto r = a.request<unsigned char>(n);
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error(), Error::OutOfMemory);
    }
    // kMax / 4096 pages is kMax - 4095 bytes, which a size_t can hold, yet it is still refused.
    const auto pages = a.request<Page>(kMax / sizeof(Page));
    ASSERT_FALSE(pages.has_value());
    EXPECT_EQ(pages.error(), Error::OutOfMemory);
    EXPECT_EQ(gpa.heldBlocks(), 0u);

    // Through an arena the request goes on to gpa; a size this close to kMax must fail there too,
    // without gpa keeping a block.
    Arena arena(a);
    const auto through_arena = arena.allocator().request<unsigned char>(kMax - 8);
    ASSERT_FALSE(through_arena.has_value());
    EXPECT_EQ(through_arena.error(), Error::OutOfMemory);
    EXPECT_EQ(gpa.heldBlocks(), 0u);
}

TEST(LeakCheckingAllocator, RequestGiveBackAndAlignment) {
    LeakCheckingAllocator gpa;
    const Allocator a = gpa.allocator();
    // Four blocks of four types; heldBlocks counts one per live request.
    auto d = a.request<double>(5);
    auto c = a.request<char>(3);
    auto l = a.request<Line64>(3);
    auto p = a.request<Page>(2);
    ASSERT_TRUE(d && c && l && p);
    EXPECT_EQ(gpa.heldBlocks(), 4u);
    EXPECT_EQ(d->size(), 5u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d->data()) % alignof(double), 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(l->data()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p->data()) % 4096, 0u);
    // Every byte is usable (the sanitizer build checks the bounds).
    std::memset(l->data(), 0xAB, l->size_bytes());
    std::memset(p->data(), 0xCD, p->size_bytes());
    for (double& x : *d) x = 1.0;
    // Given back in an order other than the requests': 2 are held after the first two, 0 after all
    // four.
    a.giveBack(*l);
    a.giveBack(*d);
    EXPECT_EQ(gpa.heldBlocks(), 2u);
    a.giveBack(*p);
    a.giveBack(*c);
    EXPECT_EQ(gpa.heldBlocks(), 0u);
}

TEST(LeakCheckingAllocatorDeath, ForeignOrMisfitGiveBackIsFatal) {
    LeakCheckingAllocator gpa;
    const Allocator a = gpa.allocator();
    auto block = a.request<double>(4);
    ASSERT_TRUE(block.has_value());
    double elsewhere[4] = {};
    // Each EXPECT_EXIT runs its statement in a forked child, so block stays held in this process
    // between them. The three faults abort with their own messages: a span this allocator never
    // handed out, the right address with 3 of its 4 doubles (24 bytes, not 32), and the right size
    // with alignment 64 where the block was requested at alignof(double).
    EXPECT_EXIT(a.giveBack(std::span<double>(elsewhere)), testing::KilledBySignal(SIGABRT),
                "fatal error: block given back that this allocator does not hold\n");
    EXPECT_EXIT(a.giveBack(block->first(3)), testing::KilledBySignal(SIGABRT),
                "fatal error: block given back with a size other than its own\n");
    EXPECT_EXIT(a.deallocate(a.context, block->data(), block->size_bytes(), 64), testing::KilledBySignal(SIGABRT),
                "fatal error: block given back with an alignment other than its own\n");
    // Once the block is given back in this process, a second give-back finds it no longer held.
    a.giveBack(*block);
    EXPECT_EXIT(a.giveBack(*block), testing::KilledBySignal(SIGABRT),
                "fatal error: block given back that this allocator does not hold\n");
}

// noinline keeps this function as its own frame in the leak report's stack; it returns the block's
// address and never gives it back, which is the leak.
[[gnu::noinline]] void* leakingRequester(Allocator a) {
    auto r = a.request<double>(3);
    if (!r) return nullptr;
    (*r)[0] = 1.0;  // after the request, so that it is no tail call
    return r->data();
}

TEST(LeakCheckingAllocator, ReportsEachLeakWithItsStackAndFreesIt) {
    LeakCheckingAllocator gpa;
    // Two leaks requested from the same function plus one block given back; only the two leaks are
    // reported.
    void* first = leakingRequester(gpa.allocator());
    void* second = leakingRequester(gpa.allocator());
    auto kept = gpa.allocator().request<char>(1);
    ASSERT_TRUE(first != nullptr && second != nullptr && kept);
    gpa.allocator().giveBack(*kept);

    // The logged-error counter is shared, so it is reset before reportLeaks and again after: 2 is
    // then exactly what this report added, and later tests start from 0.
    vorn_runner::internal::resetLoggedErrors();
    StderrCapture capture;
    const std::size_t leaks = gpa.reportLeaks();
    const std::string text = capture.finish();
    EXPECT_EQ(leaks, 2u);
    EXPECT_EQ(gpa.heldBlocks(), 0u);
    EXPECT_EQ(vorn_runner::internal::loggedErrors(), 2u);
    vorn_runner::internal::resetLoggedErrors();

    // Each expected report line is built with the same %p formatting, so the addresses match the
    // captured text exactly.
    char line1[80], line2[80];
    std::snprintf(line1, sizeof line1, "[gpa] (err): memory address %p leaked: \n", first);
    std::snprintf(line2, sizeof line2, "[gpa] (err): memory address %p leaked: \n", second);
    // Oldest first; each report line is followed by its frames.
    ASSERT_EQ(text.rfind(line1, 0), 0u) << text;
    const std::size_t at2 = text.find(line2);
    ASSERT_NE(at2, std::string::npos) << text;
    // stack1 is the text between the first report line and the second; stack2 is everything after
    // the second.
    const std::string stack1 = text.substr(std::strlen(line1), at2 - std::strlen(line1));
    const std::string stack2 = text.substr(at2 + std::strlen(line2));
    for (const std::string& stack : {stack1, stack2}) {
        // The first frame is the requester: the allocator's own frames are left out.
        const std::string first = stack.substr(0, stack.find('\n'));
        EXPECT_NE(first.find("alloc_test.cpp:"), std::string::npos) << stack;
        EXPECT_NE(first.find(": 0x"), std::string::npos) << stack;
        EXPECT_NE(first.find(" in runner_core::(anonymous namespace)::leakingRequester("), std::string::npos)
            << stack;
        // No frame in either stack may come from the runner's headers or its namespace.
        EXPECT_EQ(stack.find("vorn/runner.hpp"), std::string::npos) << stack;
        EXPECT_EQ(stack.find("vorn/allocator.hpp"), std::string::npos) << stack;
        EXPECT_EQ(stack.find(" in vorn_runner::"), std::string::npos) << stack;
    }

    // Nothing is left to report.
    StderrCapture again;
    EXPECT_EQ(gpa.reportLeaks(), 0u);
    EXPECT_EQ(again.finish(), "");
}

TEST(LeakCheckingAllocator, ResetFreesWithoutAReport) {
    LeakCheckingAllocator gpa;
    (void)leakingRequester(gpa.allocator());
    // reset drops the leaked block without printing it, so a later reportLeaks has nothing to find
    // and writes nothing.
    gpa.reset();
    EXPECT_EQ(gpa.heldBlocks(), 0u);
    StderrCapture capture;
    EXPECT_EQ(gpa.reportLeaks(), 0u);
    EXPECT_EQ(capture.finish(), "");
}

TEST(Arena, ReleaseGivesEveryBlockBack) {
    LeakCheckingAllocator gpa;
    {
        // The arena takes its blocks from gpa, one parent block per request, as checked below.
        Arena arena(gpa.allocator());
        const Allocator a = arena.allocator();
        auto d = a.request<double>(7);
        auto l = a.request<Line64>(2);
        auto p = a.request<Page>(1);
        ASSERT_TRUE(d && l && p);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(l->data()) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p->data()) % 4096, 0u);
        std::memset(p->data(), 0, p->size_bytes());
        EXPECT_EQ(gpa.heldBlocks(), 3u);  // one parent block per request
        a.giveBack(*d);                   // stays until the release
        EXPECT_EQ(gpa.heldBlocks(), 3u);
        // release hands every parent block back, including the one whose span was already given
        // back to the arena.
        arena.release();
        EXPECT_EQ(gpa.heldBlocks(), 0u);
        // Usable again after a release; the destructor releases the rest.
        ASSERT_TRUE(a.request<double>(2).has_value());
        ASSERT_TRUE(a.request<char>(9).has_value());
        EXPECT_EQ(gpa.heldBlocks(), 2u);
    }
    // Leaving the scope destroyed the arena, which gave back the two blocks requested after the
    // release.
    EXPECT_EQ(gpa.heldBlocks(), 0u);
}

TEST(RefusingAllocator, RefusesTheKthRequestAndHoldsNothing) {
    struct Case {
        // refuse_at 0 refuses nothing; k from 1 to 3 refuses the k-th request, counting from 1, as
        // the granted rows show.
        std::size_t refuse_at;
        bool granted[3];
    } const cases[] = {
        {0, {true, true, true}},
        {1, {false, true, true}},
        {2, {true, false, true}},
        {3, {true, true, false}},
    };
    for (const Case& c : cases) {
        LeakCheckingAllocator gpa;
        RefusingAllocator refusing(gpa.allocator(), c.refuse_at);
        const Allocator a = refusing.allocator();
        std::span<double> held[3];
        std::size_t granted = 0;
        for (int i = 0; i < 3; ++i) {
            const auto r = a.request<double>(4);
            EXPECT_EQ(r.has_value(), c.granted[i]) << c.refuse_at << " " << i;
            if (r) {
                held[i] = *r;
                granted += 1;
            } else {
                EXPECT_EQ(r.error(), Error::OutOfMemory);
            }
        }
        // requests() counts refused requests as well: 3 in every case.
        EXPECT_EQ(refusing.requests(), 3u);
        EXPECT_EQ(gpa.heldBlocks(), granted);
        // A refused slot holds an empty span, and giving that back does nothing, so all three
        // slots are given back alike.
        for (auto s : held) a.giveBack(s);
        EXPECT_EQ(gpa.heldBlocks(), 0u);
    }
}

TEST(RefusingAllocator, UnderAnArenaCountsTheArenasRequests) {
    LeakCheckingAllocator gpa;
    // Refusing the second request: the arena's first request is granted, its second makes a second
    // parent request and that one is refused; requests() at 2 shows one parent request per arena
    // request here.
    RefusingAllocator refusing(gpa.allocator(), 2);
    Arena arena(refusing.allocator());
    ASSERT_TRUE(arena.allocator().request<double>(3).has_value());
    const auto refused = arena.allocator().request<double>(3);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::OutOfMemory);
    EXPECT_EQ(refusing.requests(), 2u);
    EXPECT_EQ(gpa.heldBlocks(), 1u);
    arena.release();
    EXPECT_EQ(gpa.heldBlocks(), 0u);
}

TEST(CheckAllocator, IsTheRunnersLeakCheckingAllocator) {
    // The instance is shared by the whole process, so it is reset first to start from 0 held
    // blocks; checkAllocator() must hand its blocks to this same instance.
    LeakCheckingAllocator& gpa = vorn_runner::checkAllocatorInstance();
    gpa.reset();
    auto r = vorn_runner::checkAllocator().request<double>(2);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(gpa.heldBlocks(), 1u);
    vorn_runner::checkAllocator().giveBack(*r);
    EXPECT_EQ(gpa.heldBlocks(), 0u);
}

}  // namespace
}  // namespace runner_core
