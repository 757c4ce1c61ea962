// Stack traces and the printing of error traces. The unwinder walks the stack;
// libbacktrace turns program counters into file, line and function (inlined calls
// included) from the executable's debug information; the names are demangled.
// The frame format is described in internal.hpp.
//
// A fatal signal may interrupt code that holds the heap's lock, so the trace it
// prints takes nothing from the heap: libbacktrace takes all its memory, its
// state included, from mappings of its own (mmap), and its threaded mode only
// tries its lock; so the state is made when a trace is first printed, even in
// a signal handler, and the debug information read then. Names are demangled
// by libstdc++'s callback demangler, which keeps its work on the stack.
#include <backtrace.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstring>
#include <string>

#include "internal.hpp"
#include "vorn/log.hpp"
#include "vorn/source_location.hpp"

// libstdc++'s demangler behind abi::__cxa_demangle, with the text handed to a
// callback instead of a buffer from the heap (from libsupc++, which the runner
// links).
extern "C" int __gcclibcxx_demangle_callback(const char* mangled,
                                             void (*callback)(const char* piece, std::size_t len, void* opaque),
                                             void* opaque);

// --- The program's own files ---------------------------------------------------
// libbacktrace reads the debug information of every object that
// dl_iterate_phdr reports, opening each by the name the loader gave it. The
// loader names the kernel's virtual shared object "linux-vdso.so.1", without a
// path, and an object loaded by a relative path keeps that relative name:
// opened as they stand, such names would read whatever file of that name lies
// in the current directory (an empty one faults the trace, junk gives wrong
// frames). The link hands every call of dl_iterate_phdr to this wrapper
// (--wrap=dl_iterate_phdr, a link option that travels with the runner), which
// passes every object on unchanged but for such names: they become empty, which
// libbacktrace takes as an object with no file to read. Only the name is
// changed, so other callers (the unwinder) see every object as it is.
namespace {
using PhdrCallback = int (*)(dl_phdr_info*, std::size_t, void*);
struct PhdrFilter {
    PhdrCallback callback;
    void* data;
};

int onPhdr(dl_phdr_info* info, std::size_t size, void* data) {
    const auto* filter = static_cast<const PhdrFilter*>(data);
    const char* name = info->dlpi_name;
    if (name == nullptr || name[0] == '\0' || name[0] == '/') return filter->callback(info, size, filter->data);
    dl_phdr_info copy{};
    const std::size_t kept = size < sizeof copy ? size : sizeof copy;
    std::memcpy(&copy, info, kept);
    copy.dlpi_name = "";
    return filter->callback(&copy, kept, filter->data);
}
}  // namespace

extern "C" int __real_dl_iterate_phdr(PhdrCallback callback, void* data);
extern "C" int __wrap_dl_iterate_phdr(PhdrCallback callback, void* data) {
    PhdrFilter filter{callback, data};
    return __real_dl_iterate_phdr(&onPhdr, &filter);
}

namespace vorn_runner::internal {

namespace {

using Sink = void (*)(std::string_view);

void toStderr(std::string_view text) { writeStderr(text); }
void toRaw(std::string_view text) { writeRaw(text); }

// --- The libbacktrace state, made on first use --------------------------------

std::atomic<backtrace_state*> bt_state{nullptr};
std::atomic<bool> bt_unavailable{false};

void onStateError(void*, const char* msg, int errnum) {
    FixedLine line;
    line.add("stack trace unavailable: ");
    line.add(msg != nullptr ? msg : "unknown error");
    if (errnum > 0) {
        line.add(": ");
        // Not strerror, which may translate: this may run in a signal handler.
        const char* text = ::strerrordesc_np(errnum);
        line.add(text != nullptr ? text : "unknown error");
    }
    line.endLine();
    writeRaw(line.text());
}

// The state, made on first use: one small mapping. Without one (the mapping
// failed) a trace prints bare pcs.
backtrace_state* state() noexcept {
    backtrace_state* s = bt_state.load(std::memory_order_acquire);
    if (s != nullptr || bt_unavailable.load(std::memory_order_relaxed)) return s;
    s = backtrace_create_state(nullptr, /*threaded=*/1, &onStateError, nullptr);
    if (s == nullptr) {
        bt_unavailable.store(true, std::memory_order_relaxed);
        return nullptr;
    }
    // Two threads may race here; the loser's state is dropped (libbacktrace has
    // no way to free one, and it is small until used).
    backtrace_state* expected = nullptr;
    if (!bt_state.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) return expected;
    return s;
}

// --- Walking the stack ---------------------------------------------------------

struct Walk {
    std::uintptr_t* pcs;
    std::size_t capacity;
    std::size_t len;
    int skip;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* context, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    int before_insn = 0;
    std::uintptr_t pc = _Unwind_GetIPInfo(context, &before_insn);
    if (pc == 0) return _URC_END_OF_STACK;
    if (walk->skip > 0) {
        walk->skip -= 1;
        return _URC_NO_REASON;
    }
    if (walk->len == walk->capacity) return _URC_END_OF_STACK;
    // A return address points after the call; step back into it so that the
    // line is the call's. A frame interrupted by a signal already holds the
    // instruction itself.
    if (before_insn == 0) pc -= 1;
    walk->pcs[walk->len++] = pc;
    return _URC_NO_REASON;
}

// Fills `pcs` with the stack, innermost first, from the frame of the function
// that walkStack is inlined into, leaving out the first `skip` frames. Always
// inlined, so that it is no frame of its own.
[[gnu::always_inline]] inline std::size_t walkStack(std::uintptr_t* pcs, std::size_t capacity, int skip) noexcept {
    Walk walk{pcs, capacity, 0, skip};
    _Unwind_Backtrace(&onFrame, &walk);
    return walk.len;
}

// --- Printing frames -----------------------------------------------------------

// What the debug information says about one pc: one entry per function, the
// innermost inlined one first, the function that holds the code last. The
// strings belong to libbacktrace and live as long as its state.
struct FrameInfo {
    static constexpr std::size_t kMaxInlined = 16;
    struct Entry {
        const char* filename;
        int lineno;
        const char* function;
    };
    Entry entries[kMaxInlined];
    std::size_t len;
    const char* symbol;  // from the symbol table: the mangled name of the function
};

int onPcInfo(void* data, std::uintptr_t, const char* filename, int lineno, const char* function) {
    auto* info = static_cast<FrameInfo*>(data);
    if (filename == nullptr && function == nullptr) return 0;  // nothing known
    if (info->len == FrameInfo::kMaxInlined) return 1;
    info->entries[info->len++] = FrameInfo::Entry{filename, lineno, function};
    return 0;
}

void onSymInfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
    static_cast<FrameInfo*>(data)->symbol = symname;
}

// Lookup failures (no debug information, no symbol table) only mean that less
// is known about a frame; the pc is printed regardless.
void onLookupError(void*, const char*, int) {}

void addFunctionName(FixedLine& line, const char* name) {
    if (name == nullptr) {
        line.add("???");
        return;
    }
    // Only mangled names: a plain C name such as "f" would read as a type.
    if (name[0] == '_' && name[1] == 'Z') addDemangled(line, name);
    else line.add(name);
}

// The directory of the runner's own sources ("…/runner/"), taken from this
// file's name as the build gave it, the same form the debug information uses.
std::string_view runnerSourceRoot() noexcept {
    constexpr std::string_view self = __FILE__;
    constexpr std::string_view tail = "src/stacktrace.cpp";
    if (self.size() < tail.size() || self.substr(self.size() - tail.size()) != tail) return {};
    return self.substr(0, self.size() - tail.size());
}

[[nodiscard]] bool inRunnerSource(const char* filename) noexcept {
    const std::string_view root = runnerSourceRoot();
    return filename != nullptr && !root.empty() && std::string_view(filename).starts_with(root);
}

// `leading` is true while only the runner's own code has been met: those
// innermost entries (the allocator, the fatal path, inlined helpers such as
// checkIndex or Allocator::request) are left out.
void printFrame(backtrace_state* st, std::uintptr_t pc, Sink sink, bool& leading) {
    FrameInfo info{};
    if (st != nullptr) {
        backtrace_pcinfo(st, pc, &onPcInfo, &onLookupError, &info);
        // The symbol table names the function that holds the code with its
        // namespaces and parameters, where the debug information often gives
        // only the bare name.
        backtrace_syminfo(st, pc, &onSymInfo, &onLookupError, &info);
    }
    FixedLine line;
    for (std::size_t i = 0; i < info.len; ++i) {
        const FrameInfo::Entry& e = info.entries[i];
        if (leading && inRunnerSource(e.filename)) continue;
        leading = false;
        const bool holder = i + 1 == info.len;
        const char* name = holder && info.symbol != nullptr ? info.symbol : e.function;
        line.clear();
        if (e.filename != nullptr) {
            line.add(e.filename);
            line.add(":");
            line.addDecimal(e.lineno > 0 ? static_cast<unsigned long long>(e.lineno) : 0);
            line.add(": ");
        }
        line.add("0x");
        line.addHex(pc);
        line.add(" in ");
        addFunctionName(line, name);
        if (e.filename == nullptr) line.add(" (no debug info)");
        line.endLine();
        sink(line.text());
    }
    if (info.len == 0) {
        leading = false;
        line.add("0x");
        line.addHex(pc);
        line.add(" in ");
        addFunctionName(line, info.symbol);
        line.add(" (no debug info)");
        line.endLine();
        sink(line.text());
    }
}

void printPcs(const std::uintptr_t* pcs, std::size_t len, Sink sink, LeadingFrames skip) {
    backtrace_state* st = state();
    bool leading = skip == LeadingFrames::skip_runner;
    for (std::size_t i = 0; i < len; ++i) printFrame(st, pcs[i], sink, leading);
}

constexpr std::size_t kCurrentStackFrames = 64;

// --- Source lines for the error trace -----------------------------------------

// Only this much of a source file is searched for a line.
constexpr std::size_t kMaxSourceBytes = std::size_t{4} << 20;

// Reads line `wanted` (from 1) of the file at `path` into `out`, cut off at its
// capacity, without the line end. False when the file cannot be read or is
// shorter. Only a regular file is read, opened without blocking (a FIFO or a
// device named as a source would hold the trace forever), and only its first
// kMaxSourceBytes; nothing grows with the file or the line.
bool readSourceLine(const char* path, std::uint_least32_t wanted, FixedLine& out) {
    if (wanted == 0) return false;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    std::uint_least32_t current = 1;
    bool found = false;
    bool ended = false;
    std::size_t total = 0;
    char chunk[512];
    while (!ended && total < kMaxSourceBytes) {
        const std::ptrdiff_t got = readUpTo(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        total += static_cast<std::size_t>(got);
        std::string_view rest(chunk, static_cast<std::size_t>(got));
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            const std::string_view piece = rest.substr(0, nl);
            if (current == wanted) {
                found = true;
                out.add(piece);
            }
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
            if (current == wanted) {
                ended = true;
                break;
            }
            current += 1;
        }
    }
    ::close(fd);
    if (found) out.dropTrailingCarriageReturn();  // a line that ends with CR LF
    return found;
}

// Collects the pieces of a demangled name.
void onDemangledPiece(const char* piece, std::size_t len, void* opaque) {
    static_cast<FixedLine*>(opaque)->add(std::string_view(piece, len));
}

// Longer names are printed as they are: the demangler's work on the stack
// grows with the name, and the alternate signal stack is bounded.
constexpr std::size_t kMaxDemangledInput = 1024;

}  // namespace

void addPlace(FixedLine& line, SourceLocation loc) noexcept {
    line.add(loc.file_name());
    line.add(":");
    line.addDecimal(loc.line());
    line.add(":");
    line.addDecimal(loc.column());
    line.add(": in ");
    line.add(loc.function_name());
    line.endLine();
}

void printTrace(std::span<const SourceLocation> places) {
    for (const SourceLocation& loc : places) {
        FixedLine head;
        addPlace(head, loc);
        writeStderr(head.text());

        FixedLine source;
        if (!readSourceLine(loc.file_name(), loc.line(), source)) continue;
        const std::string_view text = source.text();
        FixedLine caret;
        if (loc.column() != 0 && loc.column() - 1 <= text.size()) {
            // Keep the source's tabs so that the caret lines up under the column.
            for (std::size_t i = 0; i + 1 < loc.column(); ++i) caret.add(text[i] == '\t' ? "\t" : " ");
            caret.add("^");
            caret.endLine();
        }
        source.endLine();
        writeStderr(source.text());
        writeStderr(caret.text());
    }
    const std::size_t dropped = traceDropped();
    if (dropped != 0) {
        FixedLine note;
        note.add("(");
        note.addDecimal(dropped);
        note.add(dropped == 1 ? " more place not recorded)\n" : " more places not recorded)\n");
        writeStderr(note.text());
    }
}

[[gnu::noinline]] CapturedStack captureStack(int skip) noexcept {
    CapturedStack stack;
    stack.len = walkStack(stack.pcs, CapturedStack::kCapacity, 1 + skip);
    return stack;
}

void printCapturedStack(const CapturedStack& stack) {
    printPcs(stack.pcs, stack.len, &toStderr, LeadingFrames::skip_runner);
}

[[gnu::noinline]] void printFatalStack(int skip, LeadingFrames leading) {
    std::uintptr_t pcs[kCurrentStackFrames];
    const std::size_t len = walkStack(pcs, kCurrentStackFrames, 1 + skip);
    printPcs(pcs, len, &toRaw, leading);
}


void addDemangled(FixedLine& line, const char* name) noexcept {
    if (name == nullptr) return;
    const std::size_t len = std::strlen(name);
    FixedLine demangled;
    if (len <= kMaxDemangledInput && __gcclibcxx_demangle_callback(name, &onDemangledPiece, &demangled) == 0) {
        line.add(demangled.text());
    } else {
        line.add(std::string_view(name, len));
    }
}

}  // namespace vorn_runner::internal
