// Checks the resources of a built patch program through the Windows resource API: the list of
// resources and their languages, the dialog template byte by byte, the caption's string block,
// the icon group and image, and the manifest of the program's architecture.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/utf16.h"
#include "platform/win.h"

namespace {

// Exit status for a program file that does not exist, kept apart from 0 (passed), 1 (failed) and 2
// (wrong arguments).
constexpr int kSkipped = 77;
const WORD kChinese = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);  // 2052
const WORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);          // 1033

// Raised by each failed Check. wmain turns it into the exit status after the last check has run.
int gFailures = 0;

// A failure is counted and printed but does not stop the run, so a caller whose later steps depend
// on the result has to test the condition again and return, as the null tests after Load do.
void Check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "  ok" : "FAIL", what.c_str());
    if (!ok) ++gFailures;
}

// Both values share one type T. Callers name it, as in CheckEq<unsigned>, because a 16-bit field
// and an int literal would otherwise deduce two different types and fail to compile.
template <typename T>
void CheckEq(T actual, T expected, const std::string& what) {
    const bool ok = actual == expected;
    Check(ok, what + (ok ? ""
                         : " (got " + std::to_string(actual) + ", expected " +
                               std::to_string(expected) + ")"));
}

// Prints only the actual text, on success and on failure alike; the expected text has to be looked
// up at the call.
void CheckText(const std::u16string& actual, const std::u16string& expected,
               const std::string& what) {
    Check(actual == expected, what + " = \"" + Utf16ToUtf8(actual) + "\"");
}

// Reads the template's fields in order; every read is bounds-checked.
class Reader {
  public:
    Reader(const unsigned char* data, std::size_t size) : Data(data), Size(size) {}
    // Copies with memcpy because a field may lie at any byte offset. A read past the end returns
    // zero, sets Overrun for good and leaves Pos where it was, so callers can read on and test
    // Overrun once at the end.
    template <typename T>
    T Get() {
        T value{};
        if (Pos + sizeof(T) > Size) {
            Overrun = true;
            return value;
        }
        std::memcpy(&value, Data + Pos, sizeof(T));
        Pos += sizeof(T);
        return value;
    }
    std::u16string Text() {
        std::u16string s;
        // The terminating zero is consumed but not stored. A failed read also gives zero, so text
        // without a terminator ends the loop instead of running on.
        for (char16_t c = Get<char16_t>(); c != 0 && !Overrun; c = Get<char16_t>()) s += c;
        return s;
    }
    // sz_Or_Ord: 0 = none, 0xFFFF + ordinal, or text. Ordinals come back as "#n".
    std::u16string TextOrOrdinal() {
        // The first unit decides the form and is already consumed, so the text branch puts it back
        // in front of the rest. The units 0xFFFF, 0x0080 give "#128". An absent field and an empty
        // text both come back as an empty string.
        const auto first = Get<char16_t>();
        if (first == 0) return u"";
        std::u16string out;
        if (first == 0xFFFF) {
            std::string ordinal(1, '#');
            ordinal.append(std::to_string(Get<std::uint16_t>()));
            out = Utf8ToUtf16(ordinal);
        } else {
            out.push_back(first);
            out.append(Text());
        }
        return out;
    }
    // Rounds up relative to the start of the data: 250 becomes 252, and 252 stays. Pos may then
    // exceed Size, which the next Get reports as an overrun.
    void AlignDword() { Pos = (Pos + 3) & ~std::size_t{3}; }
    bool Overrun = false;
    std::size_t Pos = 0;

  private:
    const unsigned char* Data;
    std::size_t Size;
};

// A view into the loaded module, not a copy: it owns nothing and must not be used after
// FreeLibrary. Null Data means the resource was not found.
struct Blob {
    const unsigned char* Data = nullptr;
    std::size_t Size = 0;
};

Blob Load(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    HRSRC found = FindResourceExW(module, type, name, language);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module, found);
    return {static_cast<const unsigned char*>(LockResource(loaded)), SizeofResource(module, found)};
}

std::vector<std::uintptr_t> Types(HMODULE module) {
    std::vector<std::uintptr_t> out;
    EnumResourceTypesW(
        module,
        [](HMODULE, LPWSTR type, LONG_PTR p) CALLBACK -> BOOL {
            // The callback cannot capture, so the vector travels through the LONG_PTR argument. A
            // numeric type arrives as a pointer whose value is the id; a type named by text would
            // arrive as a real address and so spoil the comparison in CheckList.
            reinterpret_cast<std::vector<std::uintptr_t>*>(p)->push_back(
                reinterpret_cast<std::uintptr_t>(type));
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&out));
    return out;
}

// Every name of a type as "id:language" (all ids are numeric in this program).
std::vector<std::string> NamesAndLanguages(HMODULE module, LPCWSTR type) {
    struct Ctx {
        std::vector<std::string> Out;
    } ctx;
    EnumResourceNamesW(
        module, type,
        [](HMODULE m, LPCWSTR t, LPWSTR name, LONG_PTR p) CALLBACK -> BOOL {
            // The outer callback hands its own context pointer on, so both enumerations fill the
            // same list, with one entry for each pair of name and language.
            EnumResourceLanguagesW(
                m, t, name,
                [](HMODULE, LPCWSTR, LPCWSTR n, WORD language, LONG_PTR q) CALLBACK -> BOOL {
                    const std::string id = IS_INTRESOURCE(n)
                                               ? std::to_string(reinterpret_cast<std::uintptr_t>(n))
                                               : Utf16ToUtf8(AsU16(n));
                    reinterpret_cast<Ctx*>(q)->Out.push_back(id + ":" + std::to_string(language));
                    return TRUE;
                },
                p);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&ctx));
    return ctx.Out;
}

void CheckList(HMODULE module) {
    std::vector<std::uintptr_t> types = Types(module);
    // Sorted so that the comparison does not depend on the order of enumeration.
    std::sort(types.begin(), types.end());
    const std::vector<std::uintptr_t> expected = {
        3, 5, 6, 14, 24};  // icon, dialog, string, group icon, manifest
    Check(types == expected,
          "resource types are exactly icon, dialog, string table, icon group, manifest");
    // The lists must match exactly: an extra name, or a second language of the same name, fails as
    // surely as a missing one. String tables are named by block, id / 16 + 1, so string 132 is
    // found under 9.
    const struct {
        std::uintptr_t Type;
        std::vector<std::string> Names;
    } lists[] = {
        {3, {"1:2052"}}, {5, {"129:2052"}}, {6, {"9:2052"}}, {14, {"133:2052"}}, {24, {"1:1033"}},
    };
    for (const auto& l : lists) {
        const auto names = NamesAndLanguages(module, MAKEINTRESOURCEW(l.Type));
        std::string shown;
        for (const auto& n : names) shown += n + " ";
        Check(names == l.Names, "type " + std::to_string(l.Type) + " holds " + shown);
    }
}

void CheckDialog(HMODULE module) {
    const Blob dialog = Load(module, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(129), kChinese);
    Check(dialog.Data != nullptr, "dialog 129 in language 2052");
    if (dialog.Data == nullptr) return;
    Reader r(dialog.Data, dialog.Size);
    // The fields follow the extended dialog template and have no offsets of their own, so these
    // reads must keep the order and width of the template. Dropping or resizing one shifts all
    // that follow.
    CheckEq<unsigned>(r.Get<std::uint16_t>(), 1, "dlgVer");
    CheckEq<unsigned>(r.Get<std::uint16_t>(), 0xFFFF, "signature");
    CheckEq<unsigned>(r.Get<std::uint32_t>(), 0, "helpID");
    CheckEq<unsigned>(r.Get<std::uint32_t>(), 0, "exStyle");
    CheckEq<unsigned>(r.Get<std::uint32_t>(), 0x80CA1048u, "style");
    const unsigned count = r.Get<std::uint16_t>();
    CheckEq(count, 5u, "cDlgItems");
    CheckEq<int>(r.Get<std::int16_t>(), 0, "x");
    CheckEq<int>(r.Get<std::int16_t>(), 0, "y");
    CheckEq<int>(r.Get<std::int16_t>(), 228, "cx");
    CheckEq<int>(r.Get<std::int16_t>(), 114, "cy");
    CheckText(r.TextOrOrdinal(), u"", "menu");
    CheckText(r.TextOrOrdinal(), u"", "window class");
    CheckText(r.Text(), u"", "title");
    // The font fields are present only because the style checked above contains DS_SETFONT (0x40);
    // without that bit the items would follow the title directly.
    CheckEq<unsigned>(r.Get<std::uint16_t>(), 8, "pointsize");
    CheckEq<unsigned>(r.Get<std::uint16_t>(), 400, "weight");
    CheckEq<unsigned>(r.Get<std::uint8_t>(), 0, "italic");
    CheckEq<unsigned>(r.Get<std::uint8_t>(), 1, "charset");
    CheckText(r.Text(), u"MS Shell Dlg", "typeface");

    // Classes are in decimal: #128 is the button class 0x0080 and #129 the edit class 0x0081. Item
    // 1001 starts out disabled and hidden, since 0x48010000 has WS_DISABLED but not WS_VISIBLE.
    const struct {
        std::uint32_t Id;
        const char16_t* Class;
        const char16_t* Text;
        std::uint32_t Style;
        int X, Y, Cx, Cy;
    } items[] = {
        {1001, u"#128", u"关闭", 0x48010000u, 168, 99, 50, 14},
        {1002, u"#129", u"", 0x50A10804u, 12, 10, 204, 82},
        {0xFFFFFFFFu, u"#128", u"补丁说明", 0x50000007u, 7, 1, 214, 95},
        {1003, u"#128", u"补丁信息", 0x50010000u, 6, 99, 50, 14},
        {1004, u"#128", u"打补丁", 0x50010000u, 87, 99, 50, 14},
    };
    // The count comes from the file, so the second bound keeps the index inside the table; a wrong
    // count has already been reported.
    for (unsigned i = 0; i < count && i < 5; ++i) {
        const auto& e = items[i];
        const std::string at = "item " + std::to_string(i + 1) + " ";
        // Each item starts on a 4-byte boundary. With the expected values the header ends at 64
        // and the items start at 64, 100, 132, 172 and 212.
        r.AlignDword();
        CheckEq<unsigned>(r.Get<std::uint32_t>(), 0, at + "helpID");
        CheckEq<unsigned>(r.Get<std::uint32_t>(), 0, at + "exStyle");
        CheckEq<unsigned>(r.Get<std::uint32_t>(), e.Style, at + "style");
        CheckEq<int>(r.Get<std::int16_t>(), e.X, at + "x");
        CheckEq<int>(r.Get<std::int16_t>(), e.Y, at + "y");
        CheckEq<int>(r.Get<std::int16_t>(), e.Cx, at + "cx");
        CheckEq<int>(r.Get<std::int16_t>(), e.Cy, at + "cy");
        CheckEq<unsigned>(r.Get<std::uint32_t>(), e.Id, at + "id");
        CheckText(r.TextOrOrdinal(), e.Class, at + "class");
        CheckText(r.TextOrOrdinal(), e.Text, at + "text");
        // Has to be zero for the loop to stay in step: creation data is not skipped, so any would
        // be read as the next item.
        CheckEq<unsigned>(r.Get<std::uint16_t>(), 0, at + "creation data size");
    }
    Check(!r.Overrun, "template read within its size");
    // The last item ends at 250 and aligning moves Pos to 252, so padding after it is accepted
    // while further data is not.
    r.AlignDword();
    Check(r.Pos >= dialog.Size, "nothing after the last item");
}

// The caption is the one place the program shows its version: the build's, which `druv --version`
// prints too.
void CheckStrings(HMODULE module, const std::u16string& version) {
    const Blob block = Load(module, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(9), kChinese);
    Check(block.Data != nullptr, "string block 9 in language 2052");
    if (block.Data == nullptr) return;
    Reader r(block.Data, block.Size);
    // Block 9 holds the 16 ids from (9 - 1) * 16 = 128 to 143. Each slot must be consumed, even an
    // empty one, because a string's position is known only from the lengths before it.
    for (unsigned id = 128; id < 144; ++id) {
        const unsigned length = r.Get<std::uint16_t>();
        std::u16string text;
        // Strings here carry a length and no terminator, so Reader::Text would not fit.
        for (unsigned i = 0; i < length; ++i) text += r.Get<char16_t>();
        if (id == 132) {
            // One check pins the literal text and the next compares with the version given on the
            // command line; both pass only when that version is 3.0.2010.11250. The length is 4 +
            // 4 + 1 + 14 = 23 units.
            CheckText(text, u"DRUV补丁程序 3.0.2010.11250", "string 132");
            CheckText(text, u"DRUV补丁程序 " + version, "string 132 carries the build's version");
            CheckEq(length, 23u, "string 132 length in units");
        } else if (length != 0) {
            Check(false, "string " + std::to_string(id) + " is not empty");
        }
    }
    Check(!r.Overrun, "string block read within its size");
    wchar_t caption[100] = {};
    // Reads the string again through the system's own lookup, which takes no language. The
    // returned count leaves out the terminator.
    Check(LoadStringW(module, 132, caption, 100) == 23, "LoadStringW gives 23 units");
}

void CheckIcon(HMODULE module) {
    const Blob group = Load(module, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(133), kChinese);
    Check(group.Data != nullptr && group.Size == 6 + 14, "icon group 133: one 14-byte entry");
    if (group.Data == nullptr) return;
    Reader g(group.Data, group.Size);
    CheckEq<unsigned>(g.Get<std::uint16_t>(), 0, "group reserved");
    CheckEq<unsigned>(g.Get<std::uint16_t>(), 1, "group type");
    CheckEq<unsigned>(g.Get<std::uint16_t>(), 1, "group count");
    CheckEq<unsigned>(g.Get<std::uint8_t>(), 128, "entry width");
    CheckEq<unsigned>(g.Get<std::uint8_t>(), 128, "entry height");
    CheckEq<unsigned>(g.Get<std::uint8_t>(), 0, "entry colour count");
    CheckEq<unsigned>(g.Get<std::uint8_t>(), 0, "entry reserved");
    CheckEq<unsigned>(g.Get<std::uint16_t>(), 1, "entry planes");
    CheckEq<unsigned>(g.Get<std::uint16_t>(), 24, "entry bit count");
    // The size is a 40-byte header, 128 * 128 * 3 = 49152 bytes of colour and a mask of 128 / 8 *
    // 128 = 2048 bytes, 51240 in all. It must agree with the size of the image resource checked
    // below.
    CheckEq<unsigned>(g.Get<std::uint32_t>(), 51240, "entry bytes");
    CheckEq<unsigned>(g.Get<std::uint16_t>(), 1, "entry image id");

    const Blob image = Load(module, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(1), kChinese);
    Check(image.Data != nullptr && image.Size == 51240, "icon image 1: 51240 bytes");
    // The size is tested as well because the mask loop indexes the data directly, without Reader's
    // bounds check.
    if (image.Data == nullptr || image.Size != 51240) return;
    Reader h(image.Data, image.Size);
    CheckEq<unsigned>(h.Get<std::uint32_t>(), 40, "header size");
    CheckEq<int>(h.Get<std::int32_t>(), 128, "width");
    // An icon's header counts the colour rows and the mask rows together, 128 + 128.
    CheckEq<int>(h.Get<std::int32_t>(), 256, "height (colour and mask)");
    CheckEq<unsigned>(h.Get<std::uint16_t>(), 1, "planes");
    CheckEq<unsigned>(h.Get<std::uint16_t>(), 24, "bits per pixel");
    CheckEq<unsigned>(h.Get<std::uint32_t>(), 0, "compression BI_RGB");
    CheckEq<unsigned>(h.Get<std::uint32_t>(), 49152, "image size");
    for (const char* field :
         {"x resolution", "y resolution", "colours used", "colours important"}) {
        CheckEq<unsigned>(h.Get<std::uint32_t>(), 0, field);
    }
    bool maskClear = true;
    for (std::size_t i = 40 + 49152; i < 51240; ++i) maskClear = maskClear && image.Data[i] == 0;
    Check(maskClear, "AND mask all zero: fully opaque");
}

void CheckManifest(HMODULE module, const std::string& arch) {
    const Blob manifest = Load(module, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1), kEnglish);
    Check(manifest.Data != nullptr, "manifest 1 in language 1033");
    if (manifest.Data == nullptr) return;
    // The resource has no terminator to rely on, so the string is built from its size.
    const std::string text(reinterpret_cast<const char*>(manifest.Data), manifest.Size);
    // Each part is searched for on its own: order, nesting and additional content are not checked.
    for (const std::string& part : {
             std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"),
             std::string(
                 "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"),
             std::string("<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">"),
             std::string("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
             std::string(
                 "type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
             "processorArchitecture=\"" + arch + "\"",
             std::string("publicKeyToken=\"6595b64144ccf1df\""),
             std::string("language=\"*\""),
         }) {
        Check(text.find(part) != std::string::npos, "manifest has " + part);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::printf("usage: resource_check PROGRAM amd64|x86 VERSION\n");
        return 2;
    }
    std::u16string path = AsU16(argv[1]);
    if (!path.empty() && path[0] == u'/') path = u"Z:" + path;  // a Linux path under Wine
    // Runs after the drive is added, so /tmp/a.exe becomes Z:\tmp\a.exe. LoadLibraryExW needs
    // backslashes in a path.
    for (char16_t& c : path) {
        if (c == u'/') c = u'\\';
    }
    const std::string arch = Utf16ToUtf8(AsU16(argv[2]));
    // Tested before loading, so that a missing program counts as skipped while one that exists but
    // cannot be loaded counts as failed.
    if (GetFileAttributesW(AsWide(path.c_str())) == INVALID_FILE_ATTRIBUTES) {
        std::printf("skipped: %s is not built\n", Utf16ToUtf8(path).c_str());
        return kSkipped;
    }
    // Mapped as data, none of the program's code runs, and a program of either architecture can be
    // read by the same checker.
    HMODULE module = LoadLibraryExW(AsWide(path.c_str()), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        std::printf("FAIL: cannot load %s as a data file\n", Utf16ToUtf8(path).c_str());
        return 1;
    }
    std::printf("resources of %s\n", Utf16ToUtf8(path).c_str());
    CheckList(module);
    CheckDialog(module);
    CheckStrings(module, AsU16(argv[3]));
    CheckIcon(module);
    CheckManifest(module, arch);
    // Must come after the last check, since every Blob points into this module.
    FreeLibrary(module);
    std::printf("%s\n", gFailures == 0 ? "passed" : "FAILED");
    return gFailures == 0 ? 0 : 1;
}
