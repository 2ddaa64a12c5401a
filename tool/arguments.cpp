// Splitting a command's arguments, and the numbers its options take.
#include "tool/arguments.h"

#include "platform/utf16.h"
#include "tool/cli.h"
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

const OptionDef kHelp = {"--help", 'h', OptionKind::kFlag, "", ""};

// The option `name` (without a value) stands for: its long name, or an unambiguous beginning of
// one, as getopt_long allows. Null after the usage error, whose exit code goes to `exitCode`.
const OptionDef* LongOption(const CommandDef& command, const std::string& name, int* exitCode) {
    std::vector<const OptionDef*> all = {&kHelp};
    for (const OptionDef& option : command.Options) all.push_back(&option);
    std::vector<const OptionDef*> begun;
    for (const OptionDef* option : all) {
        const std::string full = option->Long;
        if (full == name) return option;
        if (full.compare(0, name.size(), name) == 0) begun.push_back(option);
    }
    if (begun.size() == 1 && name != "--") return begun[0];
    if (begun.size() <= 1) {
        *exitCode = UsageError(command.Name, "unknown option " + name);
    } else {
        std::string could;
        for (const OptionDef* option : begun) {
            could += could.empty() ? "" : (option == begun.back() ? " or " : ", ");
            could += option->Long;
        }
        *exitCode = UsageError(command.Name, name + " is ambiguous: it could be " + could);
    }
    return nullptr;
}

const OptionDef* ShortOption(const CommandDef& command, char letter, int* exitCode) {
    if (letter == kHelp.Short) return &kHelp;
    for (const OptionDef& option : command.Options) {
        if (option.Short != 0 && option.Short == letter) return &option;
    }
    *exitCode = UsageError(command.Name, std::string("unknown option -") + letter);
    return nullptr;
}

// Takes one option, as the user `spelled` it, with its value when it has one. False after the
// usage error, or after the help.
bool TakeOption(const CommandDef& command, const OptionDef& option, const std::string& spelled,
                const std::string* value, Parsed* parsed, std::vector<std::string>* spellings,
                int* exitCode) {
    if (&option == &kHelp) {
        PrintCommandUsage(command.Name);
        *exitCode = kExitOk;
        return false;
    }
    // Which of two values was meant cannot be told, so neither is taken.
    for (std::size_t k = 0; k < parsed->Options.size(); ++k) {
        if (parsed->Options[k].first != option.Long) continue;
        const std::string& before = (*spellings)[k];
        *exitCode =
            UsageError(command.Name, spelled + " is given more than once" +
                                         (before == spelled ? "" : " (also as " + before + ")"));
        return false;
    }
    if (option.Kind == OptionKind::kPath) {
        if (const std::string problem =
                NameProblem(*value, spelled + " is given an empty file name");
            !problem.empty()) {
            *exitCode = UsageError(command.Name, problem);
            return false;
        }
    }
    parsed->Options.emplace_back(option.Long, value == nullptr ? std::string() : *value);
    spellings->push_back(spelled);
    return true;
}

}  // namespace

bool ParseArgs(const CommandDef& command, const std::vector<std::string>& args, Parsed* parsed,
               int* exitCode) {
    parsed->Command = command.Name;
    std::vector<std::string> spellings;  // how each taken option was written
    bool onlyFiles = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (onlyFiles || arg.size() < 2 || arg[0] != '-') {
            if (const std::string problem = NameProblem(arg, "a file name is empty");
                !problem.empty()) {
                *exitCode = UsageError(command.Name, problem);
                return false;
            }
            parsed->Files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyFiles = true;
            continue;
        }
        if (arg[1] == '-') {
            // --name, --name=VALUE, or --name VALUE.
            const std::size_t equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            const OptionDef* option = LongOption(command, name == "--" ? arg : name, exitCode);
            if (option == nullptr) return false;
            const std::string spelled = option->Long;
            std::string value;
            const bool flag = option->Kind == OptionKind::kFlag;
            if (equals != std::string::npos) {
                if (flag) {
                    *exitCode = UsageError(command.Name, spelled + " takes no value");
                    return false;
                }
                value = arg.substr(equals + 1);
            } else if (!flag) {
                if (i + 1 >= args.size()) {
                    *exitCode = UsageError(command.Name,
                                           spelled + " needs a value (" + option->Value + ")");
                    return false;
                }
                value = args[++i];
            }
            if (!TakeOption(command, *option, spelled, flag ? nullptr : &value, parsed, &spellings,
                            exitCode))
                return false;
            continue;
        }
        // -x, a run of flags (-xy), or one that takes a value: -oVALUE or -o VALUE.
        for (std::size_t at = 1; at < arg.size(); ++at) {
            const OptionDef* option = ShortOption(command, arg[at], exitCode);
            if (option == nullptr) return false;
            const std::string spelled = std::string("-") + arg[at];
            if (option->Kind == OptionKind::kFlag) {
                if (!TakeOption(command, *option, spelled, nullptr, parsed, &spellings, exitCode))
                    return false;
                continue;
            }
            std::string value;
            if (at + 1 < arg.size()) {
                value = arg.substr(at + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                *exitCode =
                    UsageError(command.Name, spelled + " needs a value (" + option->Value + ")");
                return false;
            }
            if (!TakeOption(command, *option, spelled, &value, parsed, &spellings, exitCode))
                return false;
            break;
        }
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

bool BaseOption(const Parsed& parsed, std::int64_t* base, int* code) {
    const std::string* text = parsed.Value("--base");
    if (text == nullptr) return true;
    if (!ParseOffset(*text, base) || *base < 0) {
        *code = UsageError(parsed.Command,
                           "--base needs a byte offset of 0 or more, not \"" + *text + "\"");
        return false;
    }
    return true;
}

}  // namespace cli
