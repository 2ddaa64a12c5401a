// Splitting a command's arguments, and the numbers its options take.
#include "tool/arguments.h"

#include "platform/utf16.h"
#include "tool/usage.h"

namespace cli {

// The scan is linear and compares the full spelling, dashes included, so "--base" matches but
// "base" does not. ParseArgs also calls it while filling Options, to notice a repeated option.
bool Parsed::Has(const std::string& name) const {
    for (const auto& option : Options) {
        if (option.first == name) return true;
    }
    return false;
}

// The last match wins, though ParseArgs refuses repeats. The pointer refers into Options, so it
// holds until that vector changes. Null means not given, while a given flag yields a pointer to
// "".
const std::string* Parsed::Value(const std::string& name) const {
    const std::string* found = nullptr;
    for (const auto& option : Options) {
        if (option.first == name) found = &option.second;
    }
    return found;
}

namespace {

// Why `name` cannot be a file's name here, or "" when it can; `empty` says what an empty one is.
std::string NameProblem(const std::string& name, const std::string& empty) {
    if (name.empty()) return empty;
    std::u16string text;
    if (!NameToUtf16(name, &text)) return name + ": the system cannot be given this name exactly";
    return "";
}

}  // namespace

// The lists hold options as typed, with their dashes, and an argument must equal an entry whole:
// "--base=5" is unknown. On failure the parsed output keeps what was read before the error and
// exitCode is set; on success exitCode is left alone.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& flags,
               const std::vector<std::string>& paths, const std::vector<std::string>& numbers,
               Parsed* parsed, int* exitCode) {
    auto listed = [](const std::vector<std::string>& list, const std::string& name) {
        for (const auto& item : list) {
            if (item == name) return true;
        }
        return false;
    };
    bool onlyFiles = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool isPath = listed(paths, arg);
        // A lone "-" is shorter than two characters and so counts as a file name. An empty
        // argument also lands here, where NameProblem refuses it.
        if (onlyFiles || arg.size() < 2 || arg[0] != '-') {
            if (const std::string problem = NameProblem(arg, "a file name is empty");
                !problem.empty()) {
                *exitCode = UsageError(problem);
                return false;
            }
            parsed->Files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyFiles = true;
            continue;
        }
        if (!listed(flags, arg) && !isPath && !listed(numbers, arg)) {
            *exitCode = UsageError("unknown option " + arg);
            return false;
        }
        // Which of two values was meant cannot be told, so neither is taken.
        if (parsed->Has(arg)) {
            *exitCode = UsageError(arg + " is given more than once");
            return false;
        }
        if (listed(flags, arg)) {
            parsed->Options.emplace_back(arg, "");
            continue;
        }
        if (i + 1 >= args.size()) {
            *exitCode = UsageError(arg + " needs a value");
            return false;
        }
        // The next argument is taken whatever it looks like, even "--" or one with a leading dash.
        // The reference arg still names the option after i moves on.
        const std::string& value = args[++i];
        const std::string problem = NameProblem(value, arg + " is given an empty file name");
        // Number values skip this test, so an empty or malformed one is stored and left to the
        // command's own check.
        if (isPath && !problem.empty()) {
            *exitCode = UsageError(problem);
            return false;
        }
        parsed->Options.emplace_back(arg, value);
    }
    return true;
}

bool ParseOffset(const std::string& text, std::int64_t* value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::size_t first = hex ? 2 : 0;
    if (text.size() <= first) return false;
    const std::uint64_t radix = hex ? 16 : 10;
    std::uint64_t v = 0;
    for (std::size_t i = first; i < text.size(); ++i) {
        const char c = text[i];
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint64_t>(c - 'A' + 10);
        } else {
            return false;
        }
        // Tested before multiplying, so v cannot pass INT64_MAX. With v at 922337203685477580 in
        // decimal, a digit of 7 still fits and gives INT64_MAX, while 8 is refused.
        if (v > (static_cast<std::uint64_t>(INT64_MAX) - digit) / radix) return false;
        v = v * radix + digit;
    }
    *value = static_cast<std::int64_t>(v);
    return true;
}

// Without the option it succeeds and leaves base as the caller set it, so the caller supplies the
// default.
bool BaseOption(const Parsed& parsed, std::int64_t* base, int* code) {
    const std::string* text = parsed.Value("--base");
    if (text == nullptr) return true;
    if (!ParseOffset(*text, base) || *base < 0) {
        *code = UsageError("--base needs a byte offset of 0 or more, not \"" + *text + "\"");
        return false;
    }
    return true;
}

}  // namespace cli
