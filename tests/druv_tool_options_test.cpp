// Proves the tool's command-line conventions: getopt_long spellings, one-line usage errors, each
// command's own help, and a man page and shell completion that name every option accepted.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/utf16.h"
#include "tests/test_util.h"
#include "tests/tool_runner.h"
#include "tool/cli.h"
#include "tool/usage.h"

namespace {

class ToolOptions : public testing::Test {
  protected:
    std::string P(const char* name) const { return Utf16ToUtf8(Dir.Path(Utf8ToUtf16(name))); }
    std::u16string U(const char* name) const { return Dir.Path(Utf8ToUtf16(name)); }
    void SetUp() override {
        Original = RandomBytes(3000, 7);
        Patched = Original;
        for (std::size_t i = 0; i < Patched.size(); i += 97) Patched[i] ^= 0x33;
        WriteFileBytes(U("a"), Original);
        WriteFileBytes(U("b"), Patched);
        WriteFileBytes(U("-x"), Patched);  // a file whose name looks like an option
        ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);
    }
    ScratchDir Dir;
    Bytes Original;
    Bytes Patched;
};

// Every way getopt_long lets a value be given writes the same patch; "--" makes what follows a
// file name even when it starts with "-".
TEST_F(ToolOptions, EverySpellingOfAnOptionMeansTheSame) {
    const Bytes patch = ReadFileBytes(U("p"));
    const std::string out = P("q");
    const std::vector<std::vector<std::string>> spellings = {
        {"create", P("a"), P("b"), "-o", out},
        {"create", P("a"), P("b"), "-o" + out},
        {"create", P("a"), P("b"), "--output", out},
        {"create", P("a"), P("b"), "--output=" + out},
        {"create", P("a"), P("b"), "--out=" + out},  // a beginning that names one option
        {"create", "-o", out, P("a"), P("b")},       // options before the files
        {"create", P("a"), "--output", out, "--", P("b")},
    };
    for (const auto& args : spellings) {
        std::string line;
        for (const std::string& arg : args) line += arg + " ";
        SCOPED_TRACE(line);
        if (FileExists(U("q"))) RemoveFile(U("q"));
        const Outcome o = Druv(args);
        ASSERT_EQ(o.Code, cli::kExitOk) << o.Err;
        EXPECT_EQ(ReadFileBytes(U("q")), patch);
    }
    // After "--", "-x" is the modified file, not an unknown option.
    RemoveFile(U("q"));
    EXPECT_EQ(Druv({"create", "-o", out, P("a"), "-x"}).Err,
              "druv: unknown option -x\ntry 'druv create --help'\n");
    EXPECT_EQ(
        Druv({"create", "-o", out, P("a"), "--", "-x"}).Err.rfind("druv: -x: cannot be opened", 0),
        0u)
        << "after --, -x is a file name";
    ASSERT_EQ(Druv({"create", "-o", out, P("a"), "--", P("-x")}).Code, cli::kExitOk);
    EXPECT_EQ(ReadFileBytes(U("q")), patch);
    // A flag's long name and its beginning; apply's --no is --no-undo, its only option so begun.
    WriteFileBytes(U("t"), Original);
    const Outcome applied = Druv({"apply", "--no", P("p"), P("t")});
    ASSERT_EQ(applied.Code, cli::kExitOk) << applied.Err;
    EXPECT_EQ(ReadFileBytes(U("t")), Patched);
}

// A usage error is exactly two lines: what is missing or wrong, then where the help is.
TEST_F(ToolOptions, AUsageErrorIsOneLineAndWhereTheHelpIs) {
    struct Case {
        std::vector<std::string> Args;
        std::string Line;  // the first line, after "druv: "
        std::string Help;  // the command in the second line, "" for druv --help
    };
    const std::string out = P("out.druv");
    const std::vector<Case> cases = {
        {{"create", P("a"), P("b"), out},
         "create needs -o PATCH: to write " + out + ", give -o " + out,
         "create"},
        {{"create", P("a"), P("b")}, "create needs -o PATCH", "create"},
        {{"create", P("a"), "-o", out},
         "create needs ORIGINAL and MODIFIED, not 1 file name",
         "create"},
        {{"create", "-o", out}, "create needs ORIGINAL and MODIFIED, none is given", "create"},
        {{"info", P("a"), P("b")}, "info needs one FILE, not 2 file names", "info"},
        {{"pack", P("p")}, "pack needs -o PROGRAM.exe", "pack"},
        {{"extract", P("p"), "-o"}, "-o needs a value (PATCH)", "extract"},
        {{"verify", P("p"), P("a"), "--base"}, "--base needs a value (N)", "verify"},
        {{"apply", P("p"), P("a"), "--force=yes"}, "--force takes no value", "apply"},
        {{"apply", P("p"), P("a"), "-f"}, "unknown option -f", "apply"},
        {{"apply", P("p"), P("a"), "--bogus=1"}, "unknown option --bogus", "apply"},
        {{"apply", P("p"), P("a"), "--undo", P("j"), "--no-undo"},
         "--undo and --no-undo exclude each other",
         "apply"},
        {{"create", P("a"), P("b"), "-o", out, "--output=" + out},
         "--output is given more than once (also as -o)",
         "create"},
        {{"create", P("a"), P("b"), "-o" + out, "-o", out}, "-o is given more than once", "create"},
        {{"info", "--=1", P("p")}, "unknown option --=1", "info"},
        {{"frobnicate", P("a")}, "unknown command frobnicate", ""},
        {{"help", "frobnicate"}, "unknown command frobnicate", ""},
        {{}, "no command given", ""},
    };
    for (const Case& c : cases) {
        const Outcome o = Druv(c.Args);
        SCOPED_TRACE(o.Err);
        EXPECT_EQ(o.Code, cli::kExitUsage);
        EXPECT_EQ(o.Out, "");
        const std::string help = c.Help.empty() ? "druv" : "druv " + c.Help;
        EXPECT_EQ(o.Err, "druv: " + c.Line + "\ntry '" + help + " --help'\n");
    }
    EXPECT_FALSE(FileExists(U("out.druv")));
}

// A beginning that two options share is refused, naming both; a whole name is that option even
// when it begins another. No command's options share a beginning today, so a table of its own.
TEST(ToolArguments, ABeginningOfTwoOptionsIsAmbiguous) {
    const cli::CommandDef demo = {"demo",
                                  "",
                                  "",
                                  {{"--no", 0, cli::OptionKind::kFlag, "", ""},
                                   {"--no-crc", 0, cli::OptionKind::kFlag, "", ""},
                                   {"--undo", 'u', cli::OptionKind::kPath, "JOURNAL", ""},
                                   {"--unsafe", 0, cli::OptionKind::kFlag, "", ""}},
                                  ""};
    struct Case {
        std::vector<std::string> Args;
        std::string Err;            // "" when taken
        std::string Option, Value;  // what was taken
    } const cases[] = {
        {{"--un"},
         "druv: --un is ambiguous: it could be --undo or --unsafe\ntry 'druv demo --help'\n",
         "",
         ""},
        {{"--no"}, "", "--no", ""},
        {{"--no-"}, "", "--no-crc", ""},
        {{"--undo=j"}, "", "--undo", "j"},
        {{"--uns"}, "", "--unsafe", ""},
        {{"-uj"}, "", "--undo", "j"},
        {{"-u", "j", "--undo", "k"},
         "druv: --undo is given more than once (also as -u)\ntry 'druv demo --help'\n",
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args[0]);
        cli::Parsed parsed;
        int code = -1;
        testing::internal::CaptureStderr();
        const bool taken = cli::ParseArgs(demo, c.Args, &parsed, &code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.Err);
        EXPECT_EQ(taken, c.Err.empty());
        if (!taken) {
            EXPECT_EQ(code, cli::kExitUsage);
            continue;
        }
        ASSERT_EQ(parsed.Options.size(), 1u);
        EXPECT_EQ(parsed.Options[0].first, c.Option);
        EXPECT_EQ(parsed.Options[0].second, c.Value);
    }
}

// Each command's help names its own options and exit codes and nothing of the others'; -h, --help
// and `druv help COMMAND` show it wherever it stands among the options, but not as a value.
TEST_F(ToolOptions, EachCommandsHelpHoldsOnlyWhatConcernsIt) {
    for (const cli::CommandDef& command : cli::Commands()) {
        SCOPED_TRACE(command.Name);
        const Outcome help = Druv({command.Name, "--help"});
        EXPECT_EQ(help.Code, cli::kExitOk);
        EXPECT_EQ(help.Out.rfind(std::string("usage: druv ") + command.Name + " ", 0), 0u);
        EXPECT_EQ(Druv({command.Name, P("a"), "-h"}).Out, help.Out);
        EXPECT_EQ(Druv({"help", command.Name}).Out, help.Out);
        for (const cli::CommandDef& other : cli::Commands()) {
            for (const cli::OptionDef& option : other.Options) {
                bool own = false;
                for (const cli::OptionDef& mine : command.Options)
                    own = own || std::string(mine.Long) == option.Long;
                EXPECT_EQ(help.Out.find(option.Long) != std::string::npos, own) << option.Long;
            }
        }
        const std::string name = command.Name;
        const bool checks = name == "verify" || name == "apply";
        EXPECT_EQ(help.Out.find("\n  4 ") != std::string::npos, checks) << help.Out;
        EXPECT_EQ(help.Out.find("\n  3 ") != std::string::npos, name == "apply") << help.Out;
        EXPECT_EQ(help.Out.find("\n  5 ") != std::string::npos, name == "verify") << help.Out;
        EXPECT_EQ(help.Out.find("FILE is a patch") == std::string::npos, true);
    }
    // -o takes the next word whatever it is: "--help" here is the output's name (and "a" no
    // program, so nothing is written).
    const Outcome named = Druv({"extract", P("a"), "-o", "--help"});
    EXPECT_EQ(named.Code, cli::kExitFailed);
    EXPECT_EQ(named.Out.find("usage:"), std::string::npos);
    // After "--", --help is a file name.
    EXPECT_EQ(Druv({"info", "--", "--help"}).Code, cli::kExitFailed);
}

// info calls the tag the format; create of two identical files writes its patch and says that it
// changes nothing, and a pair that differs only in length is not said to.
TEST_F(ToolOptions, InfoNamesTheFormatAndCreateSaysWhenNothingChanges) {
    const Outcome info = Druv({"info", P("p")});
    ASSERT_EQ(info.Code, cli::kExitOk);
    EXPECT_NE(info.Out.find("\nformat:          VELK-PATCH3.0\n"), std::string::npos) << info.Out;
    EXPECT_EQ(info.Out.find("version"), std::string::npos) << info.Out;

    const Outcome same = Druv({"create", P("a"), P("a"), "-o", P("same")});
    ASSERT_EQ(same.Code, cli::kExitOk) << same.Err;
    EXPECT_NE(same.Out.find(": the patch changes nothing: " + P("a") + " and " + P("a") +
                            " are identical\n"),
              std::string::npos)
        << same.Out;
    WriteFileBytes(U("t"), Original);
    const Outcome applied = Druv({"apply", P("same"), P("t")});
    EXPECT_TRUE(applied.Code == cli::kExitOk || applied.Code == cli::kExitPatched) << applied.Err;
    EXPECT_EQ(ReadFileBytes(U("t")), Original);

    WriteFileBytes(U("short"), Bytes(Original.begin(), Original.begin() + 1000));
    const Outcome cut = Druv({"create", P("a"), P("short"), "-o", P("cut")});
    ASSERT_EQ(cut.Code, cli::kExitOk) << cut.Err;
    EXPECT_EQ(cut.Out.find("changes nothing"), std::string::npos) << cut.Out;
}

#if !defined(_WIN32) && defined(DRUV_SOURCE_DIR)

std::string SourceText(const char* path) {
    std::ifstream in(std::string(DRUV_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether `word` stands in `text` as a word of its own (not as the beginning of a longer option).
bool HasWord(const std::string& text, const std::string& word) {
    const auto partOfWord = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    };
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool before = at > 0 && partOfWord(text[at - 1]);
        const std::size_t end = at + word.size();
        if (!before && (end >= text.size() || !partOfWord(text[end]))) return true;
    }
    return false;
}

// The part of `text` from `start` to the next `end`, or "" when `start` is not there.
std::string Between(const std::string& text, const std::string& start, const std::string& end) {
    const std::size_t from = text.find(start);
    if (from == std::string::npos) return "";
    const std::size_t to = text.find(end, from + start.size());
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The man page gives each command a section that names all its options, and the exit codes;
// the bash completion offers each command and, after it, each of its options.
TEST(ToolDocuments, ManPageAndCompletionNameEveryOptionAccepted) {
    std::string man = SourceText("package/druv.1");
    ASSERT_FALSE(man.empty());
    for (std::size_t at = man.find("\\-"); at != std::string::npos; at = man.find("\\-", at))
        man.erase(at, 1);  // roff's \- is the minus an option is written with
    const std::string completion = SourceText("package/druv.bash-completion");
    ASSERT_FALSE(completion.empty());
    for (const char* code : {"130", "143", "\n.B 0\n", "\n.B 5\n"})
        EXPECT_NE(man.find(code), std::string::npos) << code;
    const std::string commands = Between(completion, "commands=\"", "\"");
    for (const cli::CommandDef& command : cli::Commands()) {
        SCOPED_TRACE(command.Name);
        const std::string section = Between(man, std::string(".SS ") + command.Name, ".SS ");
        ASSERT_FALSE(section.empty()) << "no section in the man page";
        EXPECT_TRUE(HasWord(commands, command.Name));
        const std::string offered =
            Between(completion, std::string("\n        ") + command.Name + ")", ";;");
        ASSERT_FALSE(offered.empty()) << "no options in the completion";
        std::vector<std::string> names = {"--help", "-h"};
        for (const cli::OptionDef& option : command.Options) {
            names.push_back(option.Long);
            if (option.Short != 0) names.push_back(std::string("-") + option.Short);
        }
        for (const std::string& name : names) {
            if (name != "--help" && name != "-h") {
                EXPECT_TRUE(HasWord(section, name)) << name << " missing from the man page";
            }
            EXPECT_TRUE(HasWord(offered, name)) << name << " missing from the completion";
        }
    }
}

#endif

}  // namespace
