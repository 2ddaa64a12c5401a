// The pieces of the C++ runtime that the Windows programs carry in place of libstdc++'s and
// libgcc's own, so that they do not pull in what nobody sees in a windowed program or what does
// far more than a program needs: the verbose terminate handler (with the demangler and the C
// runtime's printf behind it), the library's exceptions with text (which bring a second
// std::string, copy-on-write), and behind every throw and local static the exceptions' memory,
// each thread's exceptions in flight, the guards and (32-bit) the unwind record lookup, which
// bring the threads runtime's lock and once code, an emulated thread_local or a sorting table
// builder. Linked as an object ahead of the libraries, so that their definitions are never taken.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <typeinfo>

// Compiled for Windows only; the native lint reads the rest of the file without it.
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// What the library's text-bearing exceptions become: the same text, caught as std::exception.
// They only arise from a fault in the program (an index out of range, a null string); a string
// too long to be had is std::bad_alloc, as any other request for too much memory.
class CLibraryFault : public std::exception {
  public:
    explicit CLibraryFault(const char* text) noexcept : Text(text) {}
    const char* what() const noexcept override { return Text; }

  private:
    const char* Text;  // the library's own, of static storage
};

}  // namespace

namespace __gnu_cxx {
// The handler std::terminate calls: ends the process at once.
void __verbose_terminate_handler() {
    std::abort();
}
}  // namespace __gnu_cxx

namespace std {
void __throw_bad_exception() {
    throw bad_exception();
}
void __throw_bad_alloc() {
    throw bad_alloc();
}
void __throw_bad_array_new_length() {
    throw bad_array_new_length();
}
void __throw_bad_cast() {
    throw bad_cast();
}
void __throw_bad_typeid() {
    throw bad_typeid();
}
void __throw_length_error(const char*) {
    throw bad_alloc();
}
void __throw_logic_error(const char* text) {
    throw CLibraryFault(text);
}
void __throw_domain_error(const char* text) {
    throw CLibraryFault(text);
}
void __throw_invalid_argument(const char* text) {
    throw CLibraryFault(text);
}
void __throw_out_of_range(const char* text) {
    throw CLibraryFault(text);
}
void __throw_out_of_range_fmt(const char* format, ...) {
    throw CLibraryFault(format);
}
void __throw_runtime_error(const char* text) {
    throw CLibraryFault(text);
}
void __throw_range_error(const char* text) {
    throw CLibraryFault(text);
}
void __throw_overflow_error(const char* text) {
    throw CLibraryFault(text);
}
void __throw_underflow_error(const char* text) {
    throw CLibraryFault(text);
}
}  // namespace std

// The exceptions' memory, in place of the library's (whose emergency pool brings a lock, the
// threads runtime's once and mutex code and error classes of its own): the heap, and when the
// heap refuses (while an out-of-memory fault is thrown, say), one of a few blocks kept for it.
// The header sizes are libsupc++'s own (the exception's bookkeeping, before the thrown object;
// a dependent exception's, for std::rethrow_exception), as GCC 12 lays them out for these
// targets: read again from its __cxa_allocate_exception before building with another compiler.
#if !defined(__clang__) && __GNUC__ != 12
#error "check the exception header sizes below against this compiler's libsupc++"
#endif
namespace {

#ifdef _WIN64
constexpr std::size_t kExceptionHeader = 160;
constexpr std::size_t kDependentException = 144;
#else
constexpr std::size_t kExceptionHeader = 96;
constexpr std::size_t kDependentException = 80;
#endif
constexpr std::size_t kSpareSize = 512;
constexpr unsigned kSpares = 8;
alignas(16) unsigned char gSpare[kSpares][kSpareSize];
unsigned gSpareTaken;  // a bit per spare block

void* TakeBlock(std::size_t size) {
    if (void* block = std::malloc(size)) return block;
    if (size <= kSpareSize) {
        for (unsigned i = 0; i < kSpares; ++i) {
            const unsigned bit = 1u << i;
            if ((__atomic_fetch_or(&gSpareTaken, bit, __ATOMIC_ACQ_REL) & bit) == 0)
                return gSpare[i];
        }
    }
    std::terminate();  // as the library does when its pool is spent
}

void GiveBlock(void* block) {
    auto* at = static_cast<unsigned char*>(block);
    if (at >= gSpare[0] && at < gSpare[0] + sizeof gSpare) {
        const auto i = static_cast<unsigned>((at - gSpare[0]) / kSpareSize);
        __atomic_fetch_and(&gSpareTaken, ~(1u << i), __ATOMIC_RELEASE);
    } else {
        std::free(block);
    }
}

}  // namespace

extern "C" {

void* __cxa_allocate_exception(std::size_t thrown) noexcept {
    auto* block = static_cast<unsigned char*>(TakeBlock(kExceptionHeader + thrown));
    std::memset(block, 0, kExceptionHeader);
    return block + kExceptionHeader;
}

void __cxa_free_exception(void* thrown) noexcept {
    GiveBlock(static_cast<unsigned char*>(thrown) - kExceptionHeader);
}

void* __cxa_allocate_dependent_exception() noexcept {
    void* block = TakeBlock(kDependentException);
    std::memset(block, 0, kDependentException);
    return block;
}

void __cxa_free_dependent_exception(void* dependent) noexcept {
    GiveBlock(dependent);
}

}  // extern "C"

#ifdef _WIN32
// Each thread's exceptions in flight (caught, and thrown but not yet caught), in place of the
// library's, which keeps them in an emulated thread_local and brings its emulation with it: a
// block from the heap per thread, in a fiber-local slot that gives it back when the thread ends.
struct __cxa_eh_globals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
};

namespace {

void WINAPI FreeGlobals(void* globals) {
    if (globals != nullptr) HeapFree(GetProcessHeap(), 0, globals);
}

}  // namespace

extern "C" {

__cxa_eh_globals* __cxa_get_globals() noexcept {
    static const DWORD slot = FlsAlloc(FreeGlobals);
    if (slot == FLS_OUT_OF_INDEXES) std::terminate();
    auto* globals = static_cast<__cxa_eh_globals*>(FlsGetValue(slot));
    if (globals == nullptr) {
        globals = static_cast<__cxa_eh_globals*>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(__cxa_eh_globals)));
        if (globals == nullptr || !FlsSetValue(slot, globals)) std::terminate();
    }
    return globals;
}

__cxa_eh_globals* __cxa_get_globals_fast() noexcept {
    return __cxa_get_globals();
}

}  // extern "C"

// The guards of local statics, in place of the library's (which bring its once and recursive
// lock code, and an exception class of their own): byte 0 of the 8-byte guard says built (the
// compiler's code tests it before calling here), byte 1 that a thread is building it, bytes 4-7
// which. A thread that finds another building waits, yielding: a build is short and rare.
namespace {

DWORD* Builder(long long* guard) {
    return reinterpret_cast<DWORD*>(reinterpret_cast<unsigned char*>(guard) + 4);
}

}  // namespace

extern "C" {

int __cxa_guard_acquire(long long* guard) {
    auto* bytes = reinterpret_cast<unsigned char*>(guard);
    const DWORD self = GetCurrentThreadId();
    for (;;) {
        if (__atomic_load_n(&bytes[0], __ATOMIC_ACQUIRE) != 0) return 0;
        unsigned char idle = 0;
        if (__atomic_compare_exchange_n(&bytes[1], &idle, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            // Another may have finished between the test and the claim.
            if (__atomic_load_n(&bytes[0], __ATOMIC_ACQUIRE) != 0) {
                __atomic_store_n(&bytes[1], 0, __ATOMIC_RELEASE);
                return 0;
            }
            __atomic_store_n(Builder(guard), self, __ATOMIC_RELAXED);
            return 1;
        }
        const DWORD builder = __atomic_load_n(Builder(guard), __ATOMIC_RELAXED);
        // The static's own construction asks for it again: it can never be built.
        if (builder == self) std::terminate();
        SwitchToThread();
    }
}

void __cxa_guard_release(long long* guard) {
    auto* bytes = reinterpret_cast<unsigned char*>(guard);
    __atomic_store_n(Builder(guard), DWORD{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&bytes[0], 1, __ATOMIC_RELEASE);
    __atomic_store_n(&bytes[1], 0, __ATOMIC_RELEASE);
}

// The construction threw: the next to ask builds it again.
void __cxa_guard_abort(long long* guard) {
    auto* bytes = reinterpret_cast<unsigned char*>(guard);
    __atomic_store_n(Builder(guard), DWORD{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&bytes[1], 0, __ATOMIC_RELEASE);
}

}  // extern "C"
#endif  // _WIN32

#if defined(__i386__) && !defined(__SEH__) && !defined(__USING_SJLJ_EXCEPTIONS__)
// Finding the unwind record of a return address, in place of the unwinder's own: that one sorts
// the records into tables it allocates, and handles every encoding and any number of registered
// modules, in some 9 KB. A program registers one table (its own, at start) and throws only on a
// fault, so a walk over the table per frame is enough.
namespace {

const unsigned char* gFrames;  // the program's .eh_frame, as the start-up code registers it

std::uint32_t Load32(const unsigned char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

const unsigned char* SkipLeb128(const unsigned char* at) {
    while (*at++ & 0x80) {
    }
    return at;
}

// The encoding of the addresses in the records a common entry (CIE) describes, from its
// augmentation ("zR", "zPLR"...); 0xff where it cannot be read.
unsigned char AddressEncoding(const unsigned char* cie) {
    const unsigned char* at = cie + 8;  // length, id
    unsigned char version = *at++;
    if (version != 1 && version != 3) return 0xff;
    const char* augmentation = reinterpret_cast<const char*>(at);
    at += std::strlen(augmentation) + 1;
    at = SkipLeb128(SkipLeb128(at));              // code and data alignment
    at = version == 1 ? at + 1 : SkipLeb128(at);  // return address register
    if (*augmentation != 'z') return 0;           // absolute addresses
    at = SkipLeb128(at);
    for (const char* letter = augmentation + 1; *letter; ++letter) {
        switch (*letter) {
            case 'R':
                return *at;
            case 'L':
                ++at;
                break;
            case 'P': {
                unsigned char encoding = *at++;
                if ((encoding & 0x0f) != 0x03 && (encoding & 0x0f) != 0x0b &&
                    (encoding & 0x0f) != 0)
                    return 0xff;
                at += 4;
                break;
            }
            case 'S':
            case 'B':
                break;
            default:
                return 0xff;
        }
    }
    return 0;
}

}  // namespace

// What the unwinder keeps of the record it is given: the bases of text- and data-relative
// addresses (unused here) and the start of the function.
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};

extern "C" {

void __register_frame_info(const void* frames, void*) {
    gFrames = static_cast<const unsigned char*>(frames);
}

void* __deregister_frame_info(const void*) {
    gFrames = nullptr;
    return nullptr;
}

// The record (FDE) whose function holds pc, or null. Addresses are 4 bytes, absolute or relative
// to where they are stored (what GCC writes for this target); a table with other encodings ends
// the search, so that a throw through it ends the program rather than unwinding wrongly.
const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases) {
    const unsigned char* cie = nullptr;
    unsigned char encoding = 0xff;
    for (const unsigned char* record = gFrames; record != nullptr;) {
        std::uint32_t length = Load32(record);
        if (length == 0 || length == 0xffffffff) break;
        std::uint32_t id = Load32(record + 4);
        if (id != 0) {
            const unsigned char* owner = record + 4 - id;
            if (owner != cie) {
                cie = owner;
                encoding = AddressEncoding(cie);
            }
            if ((encoding & 0x0f) != 0x03 && (encoding & 0x0f) != 0x0b && (encoding & 0x0f) != 0)
                break;
            if ((encoding & 0x70) != 0 && (encoding & 0x70) != 0x10) break;
            const unsigned char* at = record + 8;
            std::uintptr_t begin = Load32(at);
            std::uintptr_t range = Load32(at + 4);
            // A zero start is a function the linker dropped; relative to its own field otherwise.
            if (begin != 0) {
                if ((encoding & 0x70) == 0x10) begin += reinterpret_cast<std::uintptr_t>(at);
                if (reinterpret_cast<std::uintptr_t>(pc) - begin < range) {
                    bases->tbase = nullptr;
                    bases->dbase = nullptr;
                    bases->func = reinterpret_cast<void*>(begin);
                    return record;
                }
            }
        }
        record += 4 + length;
    }
    return nullptr;
}

}  // extern "C"
#endif
