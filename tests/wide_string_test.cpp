// Proves that CWideString shares copies until one changes, formats alike everywhere, and refuses
// bad input.
#include "ui/wide_string.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#endif

namespace {

// Exercises CWideString's sharing, editing, formatting and error paths. BufferIdentity shows
// whether two strings hold the same buffer, and Text copies by length so that inner NULs take part
// in comparisons. Error cases go through ErrorOf, which turns a thrown CAtlException into its
// code. The case of a heap that refuses memory runs in a child process, because its limit would
// hamper the tests after it.
std::u16string Text(const CWideString& s) {
    return std::u16string(s.GetString(), s.GetLength());
}

// Takes a plain function pointer, so the lambdas passed in cannot capture. 0 means nothing was
// thrown, which fails against an expected error code; other exception types pass through to the
// test framework.
std::int32_t ErrorOf(void (*action)()) {
    try {
        action();
    } catch (const CAtlException& e) {
        return e.m_hr;
    }
    return 0;
}

TEST(WideString, CopiesShareOneBufferUntilOneChanges) {
    CWideString a(u"abc");
    CWideString b(a);
    CWideString c;
    c = a;
    EXPECT_EQ(a.BufferIdentity(), b.BufferIdentity());
    EXPECT_EQ(a.BufferIdentity(), c.BufferIdentity());

    // Appending gives b its own buffer, while a and c go on sharing theirs.
    b += u"def";
    EXPECT_NE(a.BufferIdentity(), b.BufferIdentity());
    EXPECT_EQ(Text(a), u"abc");
    EXPECT_EQ(Text(b), u"abcdef");
    EXPECT_EQ(a.BufferIdentity(), c.BufferIdentity());

    // GetBuffer must separate c before handing out a writable pointer, or the 'X' would show up in
    // a as well.
    char16_t* units = c.GetBuffer(3);
    EXPECT_NE(a.BufferIdentity(), c.BufferIdentity());
    units[0] = u'X';
    c.ReleaseBuffer();
    EXPECT_EQ(Text(a), u"abc");
    EXPECT_EQ(Text(c), u"Xbc");
}

TEST(WideString, MoveTakesTheBufferAndLeavesTheSourceEmpty) {
    CWideString a(u"moved");
    const void* buffer = a.BufferIdentity();
    CWideString b(std::move(a));
    EXPECT_EQ(b.BufferIdentity(), buffer);
    EXPECT_TRUE(a.IsEmpty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(a.GetString()[0], 0);
}

TEST(WideString, NullTextAndEmptyTextGiveAnEmptyString) {
    for (const CWideString& s : {CWideString(), CWideString(nullptr), CWideString(u"")}) {
        EXPECT_TRUE(s.IsEmpty());
        EXPECT_EQ(s.GetLength(), 0);
        ASSERT_NE(s.GetString(), nullptr);
        EXPECT_EQ(s.GetString()[0], 0);
    }
}

TEST(WideString, FormatsTheInformationTextToTheCharacter) {
    CWideString info(u"old text is replaced");
    // %08X pads 0xABCD to 0000ABCD. The size is above 4294967296, so a conversion cut to 32 bits
    // would print 361103360 instead.
    info.Format(u"补丁版本: %hs\r\n目标文件的CRC32验证: %08X\r\n打补丁后的文件大小: %lld",
                "VELK-PATCH3.0", 0x0000ABCDu, 4656070656LL);
    EXPECT_EQ(Text(info),
              u"补丁版本: VELK-PATCH3.0\r\n目标文件的CRC32验证: 0000ABCD\r\n打补丁后的文件大小: "
              u"4656070656");
    EXPECT_TRUE(info ==
                u"补丁版本: VELK-PATCH3.0\r\n目标文件的CRC32验证: 0000ABCD\r\n"
                u"打补丁后的文件大小: 4656070656");
}

TEST(WideString, FormatOfAnEmptyResultEmptiesTheString) {
    CWideString s(u"x");
    s.Format(u"%s", u"");
    EXPECT_TRUE(s.IsEmpty());
}

TEST(WideString, ReleaseBufferTakesTheLengthFromTheTerminatorOrTheArgument) {
    CWideString s(u"abcdef");
    char16_t* units = s.GetBuffer(100);
    EXPECT_EQ(s.GetLength(), 6);  // content kept while the buffer grows
    // The NUL at index 2 makes ReleaseBuffer count two units, so "cdef" is lost.
    units[2] = 0;
    s.ReleaseBuffer();
    EXPECT_EQ(Text(s), u"ab");

    units = s.GetBuffer(10);
    units[2] = u'c';
    units[3] = 0;
    units[4] = u'e';
    s.ReleaseBuffer(5);
    EXPECT_EQ(Text(s), std::u16string(u"abc\0e", 5));  // an explicit length keeps inner NULs
}

TEST(WideString, AppendsAndComparesIncludingItself) {
    CWideString s(u"ab");
    // The source is the very buffer being extended, so the append must still read the old text if
    // the buffer moves. The next append does the same from its middle: "abab" plus its last two
    // units.
    s += s;
    EXPECT_EQ(Text(s), u"abab");
    s += s.GetString() + 2;  // a piece of its own text
    EXPECT_EQ(Text(s), u"ababab");
    s += u'!';
    EXPECT_EQ(Text(s), u"ababab!");
    EXPECT_TRUE(s == CWideString(u"ababab!"));
    EXPECT_FALSE(s == u"ababab");
    EXPECT_FALSE(s == u"ababab!x");
    EXPECT_EQ(Text(CWideString(u"x") + CWideString(u"y")), u"xy");
    // Appends 10000 units in small steps to the 7 of "ababab!", so the buffer has to grow; length
    // and terminator must still be right.
    for (int i = 0; i < 1000; ++i) s += u"0123456789";
    EXPECT_EQ(s.GetLength(), 7 + 10000);
    EXPECT_EQ(s.GetString()[s.GetLength()], 0);
}

TEST(WideString, InvalidArgumentsRaiseEInvalidArg) {
    const struct {
        const char* What;
        void (*Action)();
    } cases[] = {
        {"GetBuffer(-1)", [] { CWideString().GetBuffer(-1); }},
        {"ReleaseBuffer(-2)",
         [] {
             CWideString s(u"abc");
             s.GetBuffer(3);
             s.ReleaseBuffer(-2);
         }},
        {"ReleaseBuffer beyond the buffer",
         [] {
             CWideString s;
             s.GetBuffer(4);
             // 1000 lies far above the 4 units asked for, so an allocation rounded up a little
             // would still not hold it.
             s.ReleaseBuffer(1000);
         }},
        {"negative length", [] { CWideString(u"abc", -1); }},
        {"null text with a length", [] { CWideString(nullptr, 3); }},
        {"null format", [] { CWideString().Format(nullptr); }},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.Action), kEInvalidArg) << c.What;
}

TEST(WideString, ALengthBeyondAnyBufferRaisesEOutOfMemory) {
    // INT_MAX units of two bytes come to nearly 4 GiB.
    EXPECT_EQ(ErrorOf([] { CWideString().GetBuffer(INT_MAX); }), kEOutOfMemory);
}

#ifndef _WIN32
// Runs in the death test's child: caps the address space just above what the process uses, so
// that the heap really refuses a large buffer. Exits 0 when that surfaced as E_OUTOFMEMORY.
[[noreturn]] void AllocateUnderAnAddressSpaceLimit() {
    long pages = 0;
    // The first number in statm is the process's total address space in pages.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    // Leaves 64 MiB of headroom, enough for small allocations but far below the 512 MiB requested
    // later.
    const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64u << 20);
    rlimit limit{};
    limit.rlim_cur = cap;
    limit.rlim_max = cap;
    // The exit codes tell the outcomes apart: 3 the limit could not be set, 2 another error code,
    // 1 no exception.
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    try {
        CWideString s(u"abc");
        s.GetBuffer(1 << 28);  // 512 MiB
    } catch (const CAtlException& e) {
        std::_Exit(e.m_hr == kEOutOfMemory ? 0 : 2);
    }
    std::_Exit(1);
}

TEST(WideStringDeathTest, AFailedAllocationRaisesEOutOfMemory) {
    // This style starts the test program afresh for the child instead of continuing from a fork of
    // the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AllocateUnderAnAddressSpaceLimit(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(WideString, ResourceIdsLoadFromTheStringTable) {
    const auto id = [](std::uintptr_t v) { return reinterpret_cast<const char16_t*>(v); };
    // 0xFFFF is the largest value that Win32 takes as a resource id rather than an address.
    EXPECT_TRUE(CWideString(id(0xFFFF)).IsEmpty());  // no such string anywhere
#ifdef _WIN32
    // ui_tests.rc: 901 is "要打补丁的文件|*.*||", 902 "disc.iso"; 903 has no string.
    EXPECT_EQ(Text(CWideString(id(901))), u"要打补丁的文件|*.*||");
    CWideString s(u"replaced");
    // Assignment has to recognise an id just as the constructor does.
    s = id(902);
    EXPECT_EQ(Text(s), u"disc.iso");
    EXPECT_TRUE(CWideString(id(903)).IsEmpty());
#else
    EXPECT_TRUE(CWideString(id(901)).IsEmpty());  // no string table off Windows
#endif
}

}  // namespace
