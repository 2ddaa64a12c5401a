// Proves that the Windows programs' own runtime pieces unwind and catch as the library would:
// through many frames with their destructors, rethrown, on a second thread, and the library's
// faults arriving as the exceptions the programs catch.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "ui/wide_string.h"

namespace {

struct SBase {
    int Value;
};
struct SDerived : SBase {
    int Extra;
};

// Counts destructor runs, so that a test sees every frame between throw and catch unwound.
struct CCounted {
    explicit CCounted(int* count) : Count(count) {}
    ~CCounted() { ++*Count; }
    int* Count;
};

// The kinds of exception thrown at the bottom of the frames, each caught by what it is seen as.
enum class EThrown { kInt, kDerivedAsBase, kAtl, kWideString };

[[gnu::noinline]] void Bottom(EThrown kind, int value) {
    switch (kind) {
        case EThrown::kInt:
            throw value;
        case EThrown::kDerivedAsBase:
            throw SDerived{{value}, 7};
        case EThrown::kAtl:
            throw CAtlException{value};
        case EThrown::kWideString: {
            CWideString text(u"x");
            text.GetBuffer(-1);  // refused: the wide string raises its exception
            break;
        }
    }
}

[[gnu::noinline]] void Descend(int depth, EThrown kind, int value, int* destroyed) {
    CCounted guard(destroyed);
    if (depth <= 1)
        Bottom(kind, value);
    else
        Descend(depth - 1, kind, value, destroyed);
    ++*destroyed;  // never reached: would make the count wrong
}

// The value caught at the top, or -1 when nothing of the expected kind arrived.
int CatchFrom(int depth, EThrown kind, int value, int* destroyed) {
    try {
        Descend(depth, kind, value, destroyed);
    } catch (int caught) {
        return kind == EThrown::kInt ? caught : -1;
    } catch (const SBase& caught) {
        return kind == EThrown::kDerivedAsBase ? caught.Value : -1;
    } catch (const CAtlException& caught) {
        return kind == EThrown::kAtl || kind == EThrown::kWideString ? caught.m_hr : -1;
    }
    return -1;
}

TEST(CxxRuntime, ThrowsUnwindEveryFrameToTheirCatch) {
    struct SCase {
        int Depth;
        EThrown Kind;
        int Value;
    };
    const SCase cases[] = {
        {1, EThrown::kInt, 5},
        {3, EThrown::kInt, 11},
        {40, EThrown::kInt, 12345},
        {2, EThrown::kDerivedAsBase, 9},
        {25, EThrown::kDerivedAsBase, 77},
        {6, EThrown::kAtl, -2147024809},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.Depth << " kind " << int(c.Kind));
        int destroyed = 0;
        EXPECT_EQ(CatchFrom(c.Depth, c.Kind, c.Value, &destroyed), c.Value);
        EXPECT_EQ(destroyed, c.Depth);
    }
}

TEST(CxxRuntime, TheWideStringsExceptionReachesItsCatch) {
    int destroyed = 0;
    int hr = CatchFrom(4, EThrown::kWideString, 0, &destroyed);
    EXPECT_NE(hr, -1);
    EXPECT_NE(hr, 0);
    EXPECT_EQ(destroyed, 4);
}

[[gnu::noinline]] void RethrowAfterCounting(int* seen) {
    try {
        Bottom(EThrown::kInt, 3);
    } catch (int) {
        ++*seen;
        throw;
    }
}

TEST(CxxRuntime, RethrownAndNestedExceptionsAreCaughtOnce) {
    int seen = 0;
    int caught = 0;
    try {
        RethrowAfterCounting(&seen);
    } catch (int value) {
        caught = value;
    }
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(caught, 3);

    // A throw caught inside a destructor that runs while another unwinds.
    struct CCatchesWhileUnwinding {
        ~CCatchesWhileUnwinding() {
            try {
                Bottom(EThrown::kInt, 1);
            } catch (int value) {
                *Inner = value;
            }
        }
        int* Inner;
    };
    int inner = 0;
    try {
        CCatchesWhileUnwinding during{&inner};
        Bottom(EThrown::kInt, 2);
    } catch (int value) {
        caught = value;
    }
    EXPECT_EQ(inner, 1);
    EXPECT_EQ(caught, 2);
}

TEST(CxxRuntime, AnExceptionKeptAsAPointerIsThrownAgainFromAnotherFrame) {
    // std::exception_ptr rethrows through a dependent exception of its own memory.
    std::exception_ptr kept;
    try {
        Bottom(EThrown::kDerivedAsBase, 31);
    } catch (...) {
        kept = std::current_exception();
    }
    ASSERT_TRUE(kept);
    int values[2] = {};
    for (int& value : values) {
        try {
            std::rethrow_exception(kept);
        } catch (const SBase& caught) {
            value = caught.Value;
        }
    }
    EXPECT_EQ(values[0], 31);
    EXPECT_EQ(values[1], 31);
}

char* volatile gKept;

TEST(CxxRuntime, LibraryFaultsArriveAsTheExceptionsTheProgramsCatch) {
    bool outOfRange = false;
    try {
        std::vector<int> empty;
        (void)empty.at(3);
    } catch (const std::exception& e) {
        outOfRange = std::strlen(e.what()) > 0;
    }
    EXPECT_TRUE(outOfRange);

    bool tooLong = false;
    try {
        std::u16string text;
        text.reserve(text.max_size() + 1);
    } catch (const std::bad_alloc&) {
        tooLong = true;
    }
    EXPECT_TRUE(tooLong);

    bool tooMuch = false;
    try {
        // More than any address space holds; volatile, so that the compiler cannot see it.
        volatile std::size_t huge = static_cast<std::size_t>(-1) - 4096;
        char* block = new char[huge];
        gKept = block;  // kept, so that the allocation cannot be left out
        delete[] block;
    } catch (const std::bad_alloc&) {
        tooMuch = true;
    }
    EXPECT_TRUE(tooMuch);
}

TEST(CxxRuntime, ThreadsCatchTheirOwnThrowsAtOnce) {
    // Each thread keeps its own exceptions in flight: a rethrow takes its own, never another's.
    struct SRun {
        int Value = 0;
        int Wrong = 0;
        int Destroyed = 0;
    } runs[4];
    CThread threads[4];
    for (int i = 0; i < 4; ++i) {
        runs[i].Value = 1000 * (i + 1);
        ASSERT_TRUE(threads[i].Start(
            [](void* context) {
                auto* r = static_cast<SRun*>(context);
                for (int round = 0; round < 200; ++round) {
                    int seen = 0;
                    try {
                        try {
                            Bottom(EThrown::kDerivedAsBase, r->Value + round);
                        } catch (const SBase&) {
                            throw;
                        }
                    } catch (const SBase& caught) {
                        seen = caught.Value;
                    }
                    if (seen != r->Value + round) ++r->Wrong;
                    if (CatchFrom(3, EThrown::kInt, round, &r->Destroyed) != round) ++r->Wrong;
                }
            },
            &runs[i]));
    }
    for (CThread& thread : threads) thread.Join();
    for (const SRun& r : runs) {
        EXPECT_EQ(r.Wrong, 0);
        EXPECT_EQ(r.Destroyed, 3 * 200);
    }
}

}  // namespace

namespace {

// A local static whose construction is slow enough for the other threads to arrive meanwhile.
int gBuilds = 0;
struct CSlowToBuild {
    CSlowToBuild() : Value(++gBuilds) {
        for (int i = 0; i < 20; ++i) SwitchToThread();
    }
    int Value;
};
const CSlowToBuild& Shared() {
    static const CSlowToBuild shared;
    return shared;
}

TEST(CxxRuntime, ALocalStaticFirstUsedByManyThreadsIsBuiltOnce) {
    struct SSeen {
        const CSlowToBuild* Where = nullptr;
        int Value = 0;
    } seen[6];
    CThread threads[6];
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(threads[i].Start(
            [](void* context) {
                auto* s = static_cast<SSeen*>(context);
                s->Where = &Shared();
                s->Value = s->Where->Value;
            },
            &seen[i]));
    }
    for (CThread& thread : threads) thread.Join();
    EXPECT_EQ(gBuilds, 1);
    for (const SSeen& s : seen) {
        EXPECT_EQ(s.Where, &Shared());
        EXPECT_EQ(s.Value, 1);
    }
}

int gAttempts = 0;
struct CFailsFirst {
    CFailsFirst() {
        if (++gAttempts < 3) throw gAttempts;
    }
};
int BuildFailsFirst() {
    try {
        static const CFailsFirst once;
        return 0;
    } catch (int attempt) {
        return attempt;
    }
}

TEST(CxxRuntime, ALocalStaticWhoseConstructionThrewIsBuiltAgainAtItsNextUse) {
    EXPECT_EQ(BuildFailsFirst(), 1);
    EXPECT_EQ(BuildFailsFirst(), 2);
    EXPECT_EQ(BuildFailsFirst(), 0);
    EXPECT_EQ(BuildFailsFirst(), 0);
    EXPECT_EQ(gAttempts, 3);
}

}  // namespace

namespace {

// Takes all the heap the process can have, down to small blocks, and gives it back at the end.
class CHeapExhausted {
  public:
    CHeapExhausted() {
        for (std::size_t size = std::size_t{1} << 24; size >= 16; size /= 2) {
            while (Count < kMost) {
                void* block = std::malloc(size);
                if (block == nullptr) break;
                Blocks[Count++] = block;
            }
        }
    }
    ~CHeapExhausted() {
        for (std::size_t i = 0; i < Count; ++i) std::free(Blocks[i]);
    }
    CHeapExhausted(const CHeapExhausted&) = delete;
    CHeapExhausted& operator=(const CHeapExhausted&) = delete;
    bool Exhausted() const { return Count < kMost && std::malloc(16) == nullptr; }

  private:
    static constexpr std::size_t kMost = 1 << 20;
    void* Blocks[kMost];
    std::size_t Count = 0;
};

// The blocks' table itself lives outside the heap it exhausts.
CHeapExhausted* gExhausted;
alignas(CHeapExhausted) unsigned char gExhaustedSpace[sizeof(CHeapExhausted)];

TEST(CxxRuntime, ThrowsStillArriveWhenTheHeapIsSpent) {
    if (sizeof(void*) != 4) GTEST_SKIP() << "a 64-bit address space is not exhausted in a test";
    gExhausted = new (gExhaustedSpace) CHeapExhausted;
    const bool exhausted = gExhausted->Exhausted();
    int caught[3] = {};
    bool outOfMemory = false;
    for (int round = 0; round < 3; ++round) {
        int destroyed = 0;
        caught[round] = CatchFrom(5, EThrown::kDerivedAsBase, 100 + round, &destroyed);
    }
    try {
        char* volatile block = new char[1024];
        delete[] block;
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    gExhausted->~CHeapExhausted();
    ASSERT_TRUE(exhausted);
    EXPECT_EQ(caught[0], 100);
    EXPECT_EQ(caught[1], 101);
    EXPECT_EQ(caught[2], 102);
    EXPECT_TRUE(outOfMemory);
}

}  // namespace
