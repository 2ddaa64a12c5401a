// Escaped text, names, pastable commands and the one-line errors of the druv commands.
#include "tool/text.h"

#include <cstdio>

#include "file/file_facts.h"
#include "platform/host.h"
#include "platform/utf16.h"
#include "platform/win.h"

namespace cli {

namespace {

// Characters that move the cursor, change what the terminal does, reorder or break the line.
bool IsControl(char32_t c) {
    // Shown and Printable share this test, so a character that Shown would escape is not put raw
    // into a pastable command either. U+202E, for one, would make the rest of a name read
    // backwards.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string Shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[16];
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t n = Utf8SequenceAt(text, i, &c);
        // C0 and DEL are caught here, ahead of IsControl, so they get the byte form: a line feed
        // becomes \x0A. Bytes that form no character are escaped one at a time, so decoding
        // resumes at the very next byte and a valid character after a bad one survives.
        if (n == 0 || c < 0x20 || c == 0x7F) {
            const auto byte = static_cast<unsigned char>(text[i]);
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(byte));
            out += escape;
            ++i;
        } else if (IsControl(c)) {
            // Every value that gets this far is below U+10000, so four digits are enough. The step
            // is n, the whole sequence: U+202E is three bytes but one escape.
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
            i += n;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

std::string ShownLines(std::u16string_view text, std::string_view indent) {
    // Lone surrogates keep their three-byte form, which Shown writes as bytes.
    const std::string bytes = Utf16ToWtf8(text);
    std::string out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        // next points past the line feed, so text that ends in one yields no extra empty line
        // after it.
        const std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
        if (end == std::string::npos) end = bytes.size();
        // A carriage return is dropped just when a line feed follows: in "a\r\nb" end goes from 2
        // to 1. One at the very end of the text stays and is shown as \x0D. The first test keeps
        // the look back inside this line.
        if (end > start && end != bytes.size() && bytes[end - 1] == '\r') --end;
        out.append(indent);
        out += Shown(std::string_view(bytes).substr(start, end - start));
        out += '\n';
        start = next;
    }
    return out;
}

namespace {

// Sets length to at least 1 even for a bad byte, because the loops in PastableCommand step by it
// and would otherwise stand still.
bool Printable(std::string_view text, std::size_t at, std::size_t* length) {
    char32_t c = 0;
    *length = Utf8SequenceAt(text, at, &c);
    if (*length == 0) {
        *length = 1;
        return false;
    }
    // Surrogates are refused separately, as IsControl does not cover them and they are not valid
    // in UTF-8.
    return !IsControl(c) && !(c >= 0xD800 && c <= 0xDFFF);
}

// A name as cmd.exe takes it: in double quotes, where nothing in it may be read otherwise.
bool AppendForCmd(const std::string& name, std::string* line) {
    for (std::size_t i = 0, n = 0; i < name.size(); i += n) {
        if (!Printable(name, i, &n) || name[i] == '"' || name[i] == '%') return false;
    }
    *line += '"' + name + '"';
    return true;
}

// A name as a POSIX shell takes it: in single quotes, with what cannot be shown as it is spelt
// out in octal through printf.
bool AppendForPosix(const std::string& name, std::string* line) {
    if (!name.empty() && name.back() == '\n') return false;
    *line += '\'';
    for (std::size_t i = 0, n = 0; i < name.size(); i += n) {
        if (Printable(name, i, &n)) {
            *line += name[i] == '\'' ? std::string("'\\''") : name.substr(i, n);
            continue;
        }
        *line += "'\"$(printf '";
        for (std::size_t b = i; b < i + n; ++b) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o",
                          static_cast<unsigned>(static_cast<unsigned char>(name[b])));
            *line += octal;
        }
        *line += "')\"'";
    }
    *line += '\'';
    return true;
}

}  // namespace

std::string PastableCommand(const std::string& command, const std::vector<std::string>& names) {
    std::string line = command;
    for (const std::string& name : names) {
        line += ' ';
        const bool written =
            kHost == Host::kWindows ? AppendForCmd(name, &line) : AppendForPosix(name, &line);
        if (!written) return {};
    }
    return line;
}

std::string CommandHint(const std::string& what, const std::string& command,
                        const std::vector<std::string>& names) {
    const std::string line = PastableCommand(command, names);
    // An empty line means that some name was refused, as the command itself is part of any other
    // result.
    if (!line.empty()) return what + ": " + line;
    std::string files;
    for (const std::string& name : names) files += (files.empty() ? "" : " and ") + name;
    return what + " (" + command + "), rename it first: " + files +
           " cannot be written on a command line here";
}

int Fail(int code, const std::string& file, const std::string& cause) {
    if (file.empty()) {
        std::fprintf(stderr, "druv: %s\n", Shown(cause).c_str());
    } else {
        std::fprintf(stderr, "druv: %s: %s\n", Shown(file).c_str(), Shown(cause).c_str());
    }
    return code;
}

std::u16string U16(const std::string& name) {
    std::u16string text;
    // Drops whatever a failed conversion may have left, so that no part of a name is used as a
    // name.
    if (!NameToUtf16(name, &text)) text.clear();
    return text;
}

std::string NameOf(std::u16string_view name) {
    std::string text;
    NameFromUtf16(name, &text);
    return text;
}

std::string SystemCause(const std::string& what) {
    // The last error must still be the one of the failed call, so call this before anything else
    // that could set it.
    return SystemCause(what, GetLastError());
}

std::string CauseText(std::uint32_t code) {
    if (kHost == Host::kPosix) {
        // The codes the POSIX stand-in gives where no errno lies behind them.
        switch (code) {
            case ERROR_SHARING_VIOLATION:
                return "another druv run has it open";
            case ERROR_HANDLE_EOF:
                return "it ends too soon";
            case ERROR_NEGATIVE_SEEK:
                return "a position before its start was asked for";
            default:
                break;
        }
    }
    return SystemErrorText(code);
}

std::string SystemCause(const std::string& what, std::uint32_t code) {
    // A short read at the end of a file sets no error: the words alone say it.
    if (code == ERROR_SUCCESS) return what;
    return what + ": " + CauseText(code);
}

std::string Hex32(std::uint32_t value) {
    char text[16];
    // Padded to eight digits: 0x1A2B gives 00001A2B.
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

}  // namespace cli
