// The program's UTF-16 string: copy-on-write over one reference-counted buffer, printf formatting.
#pragma once

#include <cstdint>

// HRESULT codes carried by CAtlException; on Windows they equal the SDK's E_* values.
constexpr std::int32_t kEOutOfMemory = static_cast<std::int32_t>(0x8007000Eu);
constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057u);
constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);

// Raised for exhausted memory and invalid arguments; nothing in the program catches it.
struct CAtlException {
    std::int32_t m_hr;
};

// Copies share one buffer until one of them is changed. The reference count is plain: the
// program runs on one thread, and a string is never handed to another one.
//
// Construction from a pointer whose value is 1..0xFFFF loads that string-resource id from the
// program's string table (empty when there is no such string; always empty off Windows), the
// way the Windows string classes treat MAKEINTRESOURCE values.
class CWideString {
  public:
    CWideString() = default;
    CWideString(const char16_t* textOrResourceId);  // NOLINT: implicit like the text it holds
    CWideString(const char16_t* text, int length);
    CWideString(const CWideString& other);
    CWideString(CWideString&& other) noexcept;
    ~CWideString();

    CWideString& operator=(const CWideString& other);
    CWideString& operator=(CWideString&& other) noexcept;
    CWideString& operator=(const char16_t* textOrResourceId);
    CWideString& operator+=(const CWideString& other);
    CWideString& operator+=(const char16_t* text);
    CWideString& operator+=(char16_t unit);

    // Never null: an empty string gives "".
    const char16_t* GetString() const;
    int GetLength() const;
    bool IsEmpty() const { return GetLength() == 0; }
    void Empty();

    // Replaces the content. Conversions as FormatU16 (platform/u16_format.h): %s is UTF-16,
    // %hs 8-bit text, so the result is the same on every target.
    void Format(const char16_t* format, ...);

    // Loads a string-resource id; false (and empty) when the table has no such string.
    bool LoadFromResource(unsigned id);

    // Room for at least minLength units plus a terminator, owned by this string alone. The
    // content is kept. ReleaseBuffer fixes the length: -1 takes it from the first NUL unit.
    char16_t* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);

    bool operator==(const CWideString& other) const;
    bool operator==(const char16_t* text) const;

    // For tests and callers that need to know whether two strings share storage.
    const void* BufferIdentity() const { return Data; }

  private:
    struct Header;

    void SetText(const char16_t* text, int length);
    void Release();
    // Makes the buffer this string's own with room for `capacity` units (plus terminator).
    void MakeUnique(int capacity);
    void Append(const char16_t* text, int length);

    Header* Data = nullptr;
};

CWideString operator+(const CWideString& left, const CWideString& right);
