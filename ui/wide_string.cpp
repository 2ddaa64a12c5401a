// The copy-on-write UTF-16 string: buffer management on the process heap, formatting, resources.
#include "ui/wide_string.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/u16_format.h"
#include "platform/utf16.h"
#include "platform/win.h"

// The text follows the header in the same block.
struct CWideString::Header {
    // The number of strings sharing this block. It is a plain int, so strings that share a block
    // must not be copied, changed or destroyed on different threads at once.
    int Refs;
    // Units of content, which may include NULs; the text has a terminator after them that is not
    // counted.
    int Length;
    int Capacity;  // units, not counting the terminator

    char16_t* Text() { return reinterpret_cast<char16_t*>(this + 1); }
};

namespace {

// The text starts directly behind the three ints, so their size must suit the alignment of
// char16_t. BlockSize counts the header as the same three ints.
static_assert(sizeof(int) * 3 % alignof(char16_t) == 0);

// Strings without a block return this text, so GetString gives a terminated text even when Data is
// null.
const char16_t kEmptyText[1] = {0};

[[noreturn]] void Throw(std::int32_t hr) {
    throw CAtlException{hr};
}

// Largest capacity whose length fits an int and whose block size fits a size_t (32-bit builds).
constexpr std::size_t kMaxBySize = (SIZE_MAX - 64) / sizeof(char16_t);
constexpr std::size_t kMaxByInt = static_cast<std::size_t>(std::numeric_limits<int>::max() - 1);
// With a 32-bit size_t the block size is the tighter limit, 2147483615 units; with a 64-bit one
// the int limit of 2147483646 applies. The 64 bytes held back cover the header and the terminator.
constexpr int kMaxCapacity = static_cast<int>(kMaxBySize < kMaxByInt ? kMaxBySize : kMaxByInt);

// With four-byte ints, a capacity of 5 takes 12 + 6 * 2 = 24 bytes, the terminator included.
std::size_t BlockSize(int capacity) {
    return sizeof(int) * 3 + (static_cast<std::size_t>(capacity) + 1) * sizeof(char16_t);
}

void* AllocBlock(std::size_t size) {
#ifdef _WIN32
    return HeapAlloc(GetProcessHeap(), 0, size);
#else
    return std::malloc(size);
#endif
}

// On failure the old block stays valid and owned by the caller, so the result must be checked
// before it replaces the old pointer.
void* ReallocBlock(void* block, std::size_t size) {
#ifdef _WIN32
    return HeapReAlloc(GetProcessHeap(), 0, block, size);
#else
    return std::realloc(block, size);
#endif
}

void FreeBlock(void* block) {
#ifdef _WIN32
    HeapFree(GetProcessHeap(), 0, block);
#else
    std::free(block);
#endif
}

// A pointer value below 0x10000 is a resource id in disguise, never text.
bool IsResourceId(const char16_t* p) {
    const std::uintptr_t v = reinterpret_cast<std::uintptr_t>(p);
    // Null is not counted as an id; callers give it a meaning of their own, such as the empty
    // string.
    return v != 0 && v <= 0xFFFF;
}

int CheckedLength(std::size_t n) {
    if (n > static_cast<std::size_t>(kMaxCapacity)) Throw(kEOutOfMemory);
    return static_cast<int>(n);
}

}  // namespace

// The assignment releases whatever Data holds, so Data must already be null when this body runs.
CWideString::CWideString(const char16_t* textOrResourceId) {
    *this = textOrResourceId;
}

// The length is taken as given, so the text may contain NULs and needs no terminator. Null is
// accepted only with length 0.
CWideString::CWideString(const char16_t* text, int length) {
    if (length < 0 || (text == nullptr && length > 0)) Throw(kEInvalidArg);
    SetText(text, length);
}

// Copying shares the block and only raises its count; the text is duplicated later, when one of
// the sharers is about to change it.
CWideString::CWideString(const CWideString& other) : Data(other.Data) {
    if (Data != nullptr) ++Data->Refs;
}

CWideString::CWideString(CWideString&& other) noexcept : Data(other.Data) {
    other.Data = nullptr;
}

CWideString::~CWideString() {
    Release();
}

CWideString& CWideString::operator=(const CWideString& other) {
    if (other.Data != Data) {
        Header* shared = other.Data;
        if (shared != nullptr) ++shared->Refs;
        Release();
        Data = shared;
    }
    return *this;
}

CWideString& CWideString::operator=(CWideString&& other) noexcept {
    if (this != &other) {
        Release();
        Data = other.Data;
        other.Data = nullptr;
    }
    return *this;
}

CWideString& CWideString::operator=(const char16_t* textOrResourceId) {
    // The id test has to come first, because measuring the text would read from an address that is
    // only a number. An id that cannot be loaded leaves the string empty.
    if (IsResourceId(textOrResourceId)) {
        LoadFromResource(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(textOrResourceId)));
    } else if (textOrResourceId == nullptr) {
        Empty();
    } else {
        SetText(textOrResourceId, CheckedLength(U16Length(textOrResourceId)));
    }
    return *this;
}

CWideString& CWideString::operator+=(const CWideString& other) {
    // A copy keeps the source alive when it is this very string and gets reallocated.
    const CWideString keep(other);
    Append(keep.GetString(), keep.GetLength());
    return *this;
}

CWideString& CWideString::operator+=(const char16_t* text) {
    if (text == nullptr) return *this;
    // Unlike assignment, appending does not load resources.
    if (IsResourceId(text)) Throw(kEInvalidArg);
    const int n = CheckedLength(U16Length(text));
    // Growing the block may move or free it, so a text inside it must be copied before Append
    // runs. The upper bound includes the terminator, where the piece is simply empty.
    if (Data != nullptr && text >= Data->Text() && text <= Data->Text() + Data->Length) {
        const CWideString keep(text, n);  // appending a piece of itself
        Append(keep.GetString(), n);
    } else {
        Append(text, n);
    }
    return *this;
}

CWideString& CWideString::operator+=(char16_t unit) {
    Append(&unit, 1);
    return *this;
}

const char16_t* CWideString::GetString() const {
    return Data != nullptr ? Data->Text() : kEmptyText;
}

int CWideString::GetLength() const {
    return Data != nullptr ? Data->Length : 0;
}

void CWideString::Empty() {
    Release();
}

void CWideString::Format(const char16_t* format, ...) {
    if (format == nullptr) Throw(kEInvalidArg);
    std::u16string text;
    std::va_list args;
    va_start(args, format);
    try {
        // The result is built apart from this string, so arguments may point into its own text,
        // and the old content survives if formatting runs out of memory.
        text = FormatU16V(format, args);
    } catch (const std::bad_alloc&) {
        va_end(args);
        Throw(kEOutOfMemory);
    }
    va_end(args);
    SetText(text.data(), CheckedLength(text.size()));
}

bool CWideString::LoadFromResource(unsigned id) {
#ifdef _WIN32
    // A zero buffer size asks for a read-only pointer into the resource itself.
    const wchar_t* resource = nullptr;
    const int n =
        LoadStringW(GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&resource), 0);
    if (n > 0 && resource != nullptr) {
        // Resource strings are counted and need not end in NUL, so the length from LoadStringW is
        // passed on and the text is not measured.
        SetText(AsU16(resource), n);
        return true;
    }
#else
    (void)id;
#endif
    Empty();
    return false;
}

char16_t* CWideString::GetBuffer(int minLength) {
    if (minLength < 0) Throw(kEInvalidArg);
    const int length = GetLength();
    // Asking for at least the current length keeps the content whole, and the block is no longer
    // shared, so writing to it cannot change other strings. Even an empty string asked for 0 units
    // gets a block, with room for the terminator alone. Length stays as it was until ReleaseBuffer
    // sets it.
    MakeUnique(minLength > length ? minLength : length);
    return Data->Text();
}

void CWideString::ReleaseBuffer(int newLength) {
    if (Data == nullptr) {
        if (newLength > 0) Throw(kEInvalidArg);
        return;
    }
    if (newLength < -1 || newLength > Data->Capacity) Throw(kEInvalidArg);
    if (Data->Refs != 1) MakeUnique(Data->Capacity);
    char16_t* text = Data->Text();
    // Here -1 means that the text ends at its first NUL, or at the capacity if there is none. An
    // explicit length keeps NULs as content, which FilterToList relies on.
    if (newLength == -1) {
        newLength = 0;
        while (newLength < Data->Capacity && text[newLength] != 0) ++newLength;
    }
    Data->Length = newLength;
    text[newLength] = 0;
}

bool CWideString::operator==(const CWideString& other) const {
    const int n = GetLength();
    // Lengths are compared first, so memcmp stays inside both texts, and NULs within the content
    // count like other units.
    return n == other.GetLength() &&
           std::memcmp(GetString(), other.GetString(), sizeof(char16_t) * n) == 0;
}

bool CWideString::operator==(const char16_t* text) const {
    if (text == nullptr) return IsEmpty();
    const char16_t* mine = GetString();
    int i = 0;
    for (; text[i] != 0; ++i) {
        if (mine[i] != text[i]) return false;  // mine ends in NUL, so this stops within it
    }
    // The text has ended here, so the strings are equal only if this one ends at the same unit.
    // Content of "a", NUL, "b" has length 3 and differs from "a", which stops at 1.
    return i == GetLength();
}

void CWideString::SetText(const char16_t* text, int length) {
    if (length == 0) {
        Empty();
        return;
    }
    // A piece of a block this string owns alone fits in it already but may overlap its
    // destination, hence memmove. A piece of a shared block goes the other way: Release only
    // lowers the count, and the other sharers keep the source alive during the copy.
    if (Data != nullptr && Data->Refs == 1 && text >= Data->Text() &&
        text <= Data->Text() + Data->Length) {
        std::memmove(Data->Text(), text, sizeof(char16_t) * length);  // a piece of itself
    } else {
        if (Data != nullptr && Data->Refs == 1 && Data->Capacity >= length) {
            // Reuse the block this string owns alone.
        } else {
            // Releasing first leaves MakeUnique no old text to carry over. If the allocation then
            // fails, the string is left empty.
            Release();
            MakeUnique(length);
        }
        std::memcpy(Data->Text(), text, sizeof(char16_t) * length);
    }
    Data->Length = length;
    Data->Text()[length] = 0;
}

void CWideString::Release() {
    if (Data != nullptr && --Data->Refs == 0) FreeBlock(Data);
    Data = nullptr;
}

// Afterwards this string alone owns a block of at least `capacity` units. A sole owner keeps its
// length, but a shared text longer than `capacity` is cut in the new copy, so callers that need it
// whole must ask for at least its length.
void CWideString::MakeUnique(int capacity) {
    if (capacity < 0) Throw(kEInvalidArg);
    if (capacity > kMaxCapacity) Throw(kEOutOfMemory);
    if (Data != nullptr && Data->Refs == 1) {
        if (Data->Capacity >= capacity) return;
        void* grown = ReallocBlock(Data, BlockSize(capacity));
        if (grown == nullptr) Throw(kEOutOfMemory);
        // Data is replaced only after success, so a failed growth leaves the string intact.
        // Pointers into the old block are no longer valid.
        Data = static_cast<Header*>(grown);
        Data->Capacity = capacity;
        return;
    }
    auto* fresh = static_cast<Header*>(AllocBlock(BlockSize(capacity)));
    if (fresh == nullptr) Throw(kEOutOfMemory);
    fresh->Refs = 1;
    fresh->Capacity = capacity;
    fresh->Length = 0;
    if (Data != nullptr) {
        const int keep = Data->Length < capacity ? Data->Length : capacity;
        std::memcpy(fresh->Text(), Data->Text(), sizeof(char16_t) * keep);
        fresh->Length = keep;
        --Data->Refs;  // still held by the other sharers, never zero here
    }
    fresh->Text()[fresh->Length] = 0;
    Data = fresh;
}

// `text` must not lie in a block this string owns alone, since MakeUnique may move it; the +=
// operators make a copy first where that could happen.
void CWideString::Append(const char16_t* text, int length) {
    if (length == 0) return;
    const int old = GetLength();
    // Subtracting from the limit avoids the int overflow that old + length could cause.
    if (length > kMaxCapacity - old) Throw(kEOutOfMemory);
    const int needed = old + length;
    int capacity = needed;
    if (Data != nullptr && Data->Refs == 1 && Data->Capacity < needed) {
        // Grow geometrically so that repeated appends stay linear.
        capacity = Data->Capacity < kMaxCapacity / 2 ? Data->Capacity * 2 : kMaxCapacity;
        if (capacity < needed) capacity = needed;
    }
    MakeUnique(capacity);
    std::memcpy(Data->Text() + old, text, sizeof(char16_t) * length);
    Data->Length = needed;
    Data->Text()[needed] = 0;
}

CWideString operator+(const CWideString& left, const CWideString& right) {
    // The result starts out sharing left's block, and += moves it to its own before writing, so
    // left is unchanged. With an empty right nothing is appended and the two go on sharing.
    CWideString result(left);
    result += right;
    return result;
}
