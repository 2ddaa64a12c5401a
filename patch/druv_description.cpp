// Reading a patch description from a text file and checking it is well formed.
#include "patch/druv_description.h"

#include "file/velk_file.h"
#include "platform/utf16.h"
#include "platform/win.h"

namespace druv {

namespace {

// The units of UTF-16 text after its byte-order mark; false at the first byte that is not part
// of well-formed UTF-16.
bool DecodeUtf16(std::string_view bytes, bool bigEndian, std::u16string* units,
                 std::size_t* badAt) {
    units->clear();
    units->reserve(bytes.size() / 2);
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        units->push_back(static_cast<char16_t>(bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0)));
    }
    for (std::size_t i = 0; i < units->size(); ++i) {
        const char16_t c = (*units)[i];
        const bool lead = c >= 0xD800 && c <= 0xDBFF;
        const bool trail = c >= 0xDC00 && c <= 0xDFFF;
        if (lead && i + 1 < units->size() && (*units)[i + 1] >= 0xDC00 &&
            (*units)[i + 1] <= 0xDFFF) {
            ++i;
        } else if (lead || trail) {
            *badAt = 2 + 2 * i;
            return false;
        }
    }
    if (bytes.size() % 2 != 0) {
        *badAt = bytes.size() - 1;
        return false;
    }
    return true;
}

}  // namespace

DescriptionStatus MakeDescription(std::string_view bytes, std::u16string* text,
                                  std::size_t* badAt) {
    std::size_t bad = 0;
    std::u16string units;
    const bool little = bytes.substr(0, 2) == "\xFF\xFE";
    if (little || bytes.substr(0, 2) == "\xFE\xFF") {
        if (!DecodeUtf16(bytes, !little, &units, &bad)) {
            if (badAt != nullptr) *badAt = bad;
            return DescriptionStatus::kNotUtf16;
        }
    } else {
        const std::size_t skip = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
        bytes.remove_prefix(skip);
        bad = Utf8ErrorAt(bytes);
        if (bad != std::string_view::npos) {
            if (badAt != nullptr) *badAt = skip + bad;
            return DescriptionStatus::kNotUtf8;
        }
        units = Utf8ToUtf16(bytes);
    }
    text->clear();
    text->reserve(units.size());
    char16_t previous = 0;
    for (char16_t c : units) {
        if (c == u'\n' && previous != u'\r') text->push_back(u'\r');
        text->push_back(c);
        previous = c;
    }
    if (text->find(u'\0') != std::u16string::npos) return DescriptionStatus::kHasNul;
    if (text->size() > kMaxDescriptionUnits) return DescriptionStatus::kTooLong;
    return DescriptionStatus::kOk;
}

DescriptionResult ReadDescription(CVELK_IFile& file, std::u16string* text, std::size_t* badAt) {
    const std::int64_t size = file.GetFileSize();
    if (size < 0 || !file.Seek(0)) return {DescriptionStatus::kNotRead, GetLastError()};
    // Every encoding takes at least one byte per unit (UTF-16: two, after a 2-byte mark), and
    // CR LF adds at most one unit per byte; past this size the text cannot fit.
    if (size > 4 * static_cast<std::int64_t>(kMaxDescriptionUnits) + 3)
        return {DescriptionStatus::kTooLong};
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (file.Read(bytes.data(), static_cast<std::uint32_t>(bytes.size())) != bytes.size())
        return {DescriptionStatus::kNotRead, GetLastError()};
    return {MakeDescription(bytes, text, badAt)};
}

}  // namespace druv
