// Proves the druv tool's commands end to end on real files: round trips, exit codes, outputs,
// packing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file/crc32.h"
#include "file/file_facts.h"
#include "file/velk_file.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_journal.h"
#include "patch/druv_pack.h"
#include "patch/druv_patcher.h"
#include "platform/utf16.h"
#include "tests/leftover_rows.h"
#include "tests/patch_builder.h"
#include "tests/program_image.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"
#include "tests/tool_runner.h"
#include "tool/cli.h"
#include "tool/leftovers.h"
#include "tool/text.h"

namespace {

// A file name as one word of the command the tool prints for this system's shell.
std::string Word(const std::string& name) {
#ifdef _WIN32
    return '"' + name + '"';
#else
    return "'" + name + "'";
#endif
}

class DruvTool : public testing::Test {
  protected:
    std::string P(const char* name) const { return Utf16ToUtf8(Dir.Path(Utf8ToUtf16(name))); }
    std::u16string U(const char* name) const { return Dir.Path(Utf8ToUtf16(name)); }
    // Names in the folder other than the ones given: temporaries that were left behind.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        std::u16string root = Dir.Path();
#ifndef _WIN32
        for (char16_t& c : root) {
            if (c == u'\\') c = u'/';
        }
#endif
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(Utf16ToUtf8(root)))) {
            const std::string name = entry.path().filename().string();
            if (name.find("tmp") != std::string::npos) names.push_back(name);
        }
        return names;
    }
    // The patch "p" from "a" (`original`, 6,000 bytes) to "b" (`patched`: every `step`-th byte
    // changed).
    void MakePatch(std::uint32_t seed, std::size_t step, Bytes* original, Bytes* patched) const {
        *original = RandomBytes(6000, seed);
        *patched = *original;
        for (std::size_t i = 0; i < patched->size(); i += step) (*patched)[i] ^= 0x5A;
        WriteFileBytes(U("a"), *original);
        WriteFileBytes(U("b"), *patched);
        ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);
    }
    // An apply of "p" to `target` that the disk stops for good: it refuses every write from the
    // target's first on (its records', once the journal is sealed), the rollback's too, so the
    // target stays partly patched with its journal.
    void InterruptApply(const char* target) const {
        InterruptApplyAt(U(target));
    }
    void InterruptApplyAt(const std::u16string& target) const {
        CScriptedFiles seam;
        seam.FailAt(CallOn(Effect::kWrite, target), ERROR_DISK_FULL, true);
        auto patcher = std::make_unique<CDruvPatcher>();
        patcher->Files = &seam;
        ASSERT_EQ(patcher->Apply(U("p").c_str(), target.c_str(), 0), 0);
    }

    ScratchDir Dir;
};

TEST_F(DruvTool, CreateApplyVerifyRoundTrip) {
    Bytes a = RandomBytes(50000, 1);
    Bytes b = a;
    b.resize(60000, 0);
    for (std::size_t i = 100; i < 300; ++i) b[i] ^= 0x5A;
    b[59999] = 7;
    WriteFileBytes(U("a.bin"), a);
    WriteFileBytes(U("b.bin"), b);
    WriteFileBytes(U("target.bin"), a);
    WriteFileBytes(U("notes.txt"), Bytes{'l', 'i', 'n', 'e', '\n', 'z'});

    Outcome o = Druv(
        {"create", P("a.bin"), P("b.bin"), "-o", P("p.druv"), "--description", P("notes.txt")});
    ASSERT_EQ(o.Code, cli::kExitOk) << o.Err;
    EXPECT_EQ(Druv({"verify", P("p.druv"), P("target.bin")}).Code, cli::kExitOk);  // the original

    o = Druv({"info", P("p.druv")});
    ASSERT_EQ(o.Code, cli::kExitOk) << o.Err;
    EXPECT_NE(o.Out.find("VELK-PATCH3.0"), std::string::npos);
    EXPECT_NE(o.Out.find("result size:     60,000 bytes"), std::string::npos);
    EXPECT_NE(o.Out.find("records:         2\n"), std::string::npos);
    EXPECT_NE(o.Out.find("data bytes:      201\n"), std::string::npos);
    EXPECT_NE(o.Out.find("lowest position: 100\n"), std::string::npos);
    EXPECT_NE(o.Out.find("highest written: 59,999\n"), std::string::npos);
    // Each of the description's lines (stored as "line\r\nz") on a line of its own, indented.
    EXPECT_NE(o.Out.find("description:\n  line\n  z\n"), std::string::npos) << o.Out;

    o = Druv({"apply", P("p.druv"), P("target.bin")});
    ASSERT_EQ(o.Code, cli::kExitOk) << o.Err;
    EXPECT_EQ(o.Out, P("target.bin") + ": patched\n");
    EXPECT_EQ(ReadFileBytes(U("target.bin")), b);
    EXPECT_EQ(Druv({"verify", P("p.druv"), P("target.bin")}).Code, cli::kExitPatched);
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(DruvTool, CrcMismatchRefusesUnlessForced) {
    const Bytes a = RandomBytes(4000, 2);
    Bytes b = a;
    b[10] ^= 1;
    Bytes other = a;
    other[3000] ^= 1;
    WriteFileBytes(U("a"), a);
    WriteFileBytes(U("b"), b);
    WriteFileBytes(U("t"), other);
    ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);

    EXPECT_EQ(Druv({"verify", P("p"), P("t")}).Code, cli::kExitNeither);
    const Outcome refused = Druv({"apply", P("p"), P("t")});
    EXPECT_EQ(refused.Code, cli::kExitCrcMismatch);
    EXPECT_NE(refused.Err.find("CRC32"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(U("t")), other);

    EXPECT_EQ(Druv({"apply", "--force", P("p"), P("t")}).Code, cli::kExitOk);
    Bytes forced = other;
    forced[10] ^= 1;
    EXPECT_EQ(ReadFileBytes(U("t")), forced);

    // The patched image itself, whose CRC32 the trailer records: already patched, as verify
    // says, and nothing written, --force or not.
    for (const bool force : {false, true}) {
        std::vector<std::string> args = {"apply", P("p"), P("b")};
        if (force) args.insert(args.begin() + 1, "--force");
        const Outcome patched = Druv(args);
        EXPECT_EQ(patched.Code, cli::kExitPatched) << patched.Err;
        EXPECT_NE(patched.Out.find("already patched"), std::string::npos) << patched.Out;
        EXPECT_EQ(ReadFileBytes(U("b")), b);
        EXPECT_TRUE(Leftovers().empty());
    }
    EXPECT_EQ(Druv({"verify", P("p"), P("b")}).Code, cli::kExitPatched);
}

TEST_F(DruvTool, NoCrcPatchCannotConfirmTheOriginal) {
    WriteFileBytes(U("a"), Bytes{1, 2, 3});
    WriteFileBytes(U("b"), Bytes{1, 5, 3});
    ASSERT_EQ(Druv({"create", "--no-crc", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);
    EXPECT_NE(Druv({"info", P("p")}).Out.find("expected CRC32:  none"), std::string::npos);
    EXPECT_EQ(Druv({"verify", P("p"), P("a")}).Code, cli::kExitNeither);
    EXPECT_EQ(Druv({"apply", P("p"), P("a")}).Code, cli::kExitOk);
    EXPECT_EQ(ReadFileBytes(U("a")), (Bytes{1, 5, 3}));
}

TEST_F(DruvTool, InfoAndVerifyNameWhatTheOpenerRefused) {
    WriteFileBytes(U("t"), Bytes(10, 0));
    const Bytes whole = PatchBuilder().Header(10).End().Data;
    Bytes shortHeader = whole;
    shortHeader.resize(30);  // cut inside the CRC32
    struct Case {
        const char* Name;
        Bytes Patch;
        std::vector<std::string> Base;
        std::string Cause;
    } cases[] = {
        {"old",
         PatchBuilder().Header(10, 0, 40, 0, "VELK-PATCH2.0").End().Data,
         {},
         "old DRUV version (VELK-PATCH2.0), not supported"},
        {"unknown",
         PatchBuilder().Header(10, 0, 40, 0, "VELK-PATCH4.0").End().Data,
         {},
         "unknown DRUV version (VELK-PATCH4.0)"},
        {"not DRUV",
         PatchBuilder().Header(10, 0, 40, 0, "VELK-PATCX3.0").End().Data,
         {"--base", "0"},
         "not a DRUV patch"},
        {"cut header", shortHeader, {}, "DRUV header is damaged: cut off before its record offset"},
        {"stream in the header",
         PatchBuilder().Header(10, 0, 39).End().Data,
         {},
         "DRUV header is damaged"},
    };
    for (const auto& c : cases) {
        WriteFileBytes(U(c.Name), c.Patch);
        for (const char* command : {"info", "verify"}) {
            std::vector<std::string> args = {command, P(c.Name)};
            if (std::string(command) == "verify") args.push_back(P("t"));
            args.insert(args.end(), c.Base.begin(), c.Base.end());
            const Outcome o = Druv(args);
            EXPECT_EQ(o.Code, cli::kExitFailed) << c.Name << " " << command;
            EXPECT_EQ(o.Err, "druv: " + P(c.Name) + ": " + c.Cause + "\n") << command;
        }
    }
}

TEST_F(DruvTool, FailuresAreOneLineAndLeaveNoOutput) {
    WriteFileBytes(U("a"), Bytes{1, 2, 3});
    WriteFileBytes(U("long.txt"), Bytes(40000, 'x'));
    WriteFileBytes(U("junk"), Bytes(100, 'j'));
    struct Case {
        std::vector<std::string> Args;
        int Code;
        std::string InMessage;
    } cases[] = {
        {{"create", P("a"), P("missing"), "-o", P("p")},
         cli::kExitFailed,
         "missing: cannot be opened"},
        {{"create", P("a"), P("a"), "-o", P("p"), "--description", P("long.txt")},
         cli::kExitFailed,
         "32,767"},
        {{"create", P("a"), P("a")}, cli::kExitUsage, "-o PATCH"},
        {{"create", P("a"), P("a"), "-o", P("p"), "--bogus"},
         cli::kExitUsage,
         "unknown option --bogus"},
        {{"info", P("junk")}, cli::kExitFailed, "junk: "},
        {{"apply", P("a"), P("a")}, cli::kExitFailed, "a: "},
        {{"verify", P("missing"), P("a")}, cli::kExitFailed, "missing: cannot be opened"},
        {{"frobnicate"}, cli::kExitUsage, "unknown command"},
    };
    for (const auto& c : cases) {
        const Outcome o = Druv(c.Args);
        EXPECT_EQ(o.Code, c.Code) << c.Args[0] << " " << o.Err;
        EXPECT_NE(o.Err.find(c.InMessage), std::string::npos) << o.Err;
        EXPECT_EQ(o.Err.find("druv: "), 0u) << o.Err;
    }
    EXPECT_FALSE(FileExists(U("p")));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(Druv({"--help"}).Code, cli::kExitOk);
}

TEST_F(DruvTool, DamagedPatchIsReportedByInfoAndApply) {
    WriteFileBytes(U("a"), Bytes{1, 2, 3, 4});
    WriteFileBytes(U("b"), Bytes{1, 9, 3, 4});
    ASSERT_EQ(Druv({"create", "--no-crc", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);
    Bytes patch = ReadFileBytes(U("p"));
    patch[40] = 3;  // an opcode the format does not know
    WriteFileBytes(U("p"), patch);
    const Outcome info = Druv({"info", P("p")});
    EXPECT_EQ(info.Code, cli::kExitFailed);
    EXPECT_NE(info.Err.find("unknown opcode"), std::string::npos);
    // Refused before the applier starts, so the target is not touched at all: first by the
    // trailer that create wrote, which no longer matches.
    const Outcome refused = Druv({"apply", P("p"), P("a")});
    EXPECT_EQ(refused.Code, cli::kExitFailed);
    EXPECT_NE(refused.Err.find("its trailer does not match"), std::string::npos) << refused.Err;
    // Without a trailer the walk finds the opcode.
    patch.resize(patch.size() - druv::kTrailerSize);
    WriteFileBytes(U("p"), patch);
    const Outcome apply = Druv({"apply", P("p"), P("a")});
    EXPECT_EQ(apply.Code, cli::kExitFailed);
    EXPECT_NE(
        apply.Err.find("p: the patch is damaged: record 1: the record stream holds an unknown "
                       "opcode; target left untouched"),
        std::string::npos)
        << apply.Err;
    EXPECT_EQ(ReadFileBytes(U("a")), (Bytes{1, 2, 3, 4}));
}

TEST_F(DruvTool, PackedProgramCarriesThePatchByteForByte) {
    // A stand-in program image: bytes around the base slot, which says "no patch".
    Bytes stub = RandomBytes(3000, 9);
    stub[0] = 'M';  // a Windows program image starts so
    stub[1] = 'Z';
    const Bytes marker(druv::kSlotMarker, druv::kSlotMarker + druv::kSlotMarkerSize);
    std::copy(marker.begin(), marker.end(), stub.begin() + 1000);
    for (unsigned i = 0; i < 8; ++i) stub[1016 + i] = 0xFF;
    WriteFileBytes(U("stub.exe"), stub);
    const Bytes a = RandomBytes(5000, 4);
    Bytes b = a;
    b[4000] ^= 0xFF;
    WriteFileBytes(U("a"), a);
    WriteFileBytes(U("b"), b);
    WriteFileBytes(U("t"), a);
    ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);

    const Outcome packed = Druv({"pack", P("p"), "-o", P("prog.exe"), "--stub", P("stub.exe")});
    ASSERT_EQ(packed.Code, cli::kExitOk) << packed.Err;
    // The summary names the image's length, where the patch starts.
    EXPECT_NE(packed.Out.find("image 3,000 bytes"), std::string::npos) << packed.Out;
    const Outcome info = Druv({"info", P("prog.exe")});
    EXPECT_EQ(info.Code, cli::kExitOk) << info.Err;
    EXPECT_NE(info.Out.find("patch at:        byte 3,000"), std::string::npos) << info.Out;
    EXPECT_EQ(Druv({"extract", P("prog.exe"), "-o", P("back")}).Code, cli::kExitOk);
    EXPECT_EQ(ReadFileBytes(U("back")), ReadFileBytes(U("p")));
    EXPECT_EQ(Druv({"apply", P("prog.exe"), P("t")}).Code, cli::kExitOk);
    EXPECT_EQ(ReadFileBytes(U("t")), b);
    EXPECT_EQ(Druv({"verify", P("prog.exe"), P("t")}).Code, cli::kExitPatched);
    EXPECT_EQ(Druv({"extract", P("stub.exe"), "-o", P("none")}).Code, cli::kExitFailed);
    // A file that is neither a patch nor a program is refused without being searched.
    const Outcome neither = Druv({"info", P("a")});
    EXPECT_EQ(neither.Code, cli::kExitFailed);
    EXPECT_NE(neither.Err.find("neither a DRUV patch nor a patch program"), std::string::npos)
        << neither.Err;
    EXPECT_FALSE(FileExists(U("none")));
}

// Signing a packed program appends a certificate table after its patch (padded to 8 bytes) and
// points the program's header at it. The trailer is found before it: info shows it, every
// single-byte change of the patch is refused before the target changes, and the whole applies.
TEST_F(DruvTool, ASignedProgramKeepsItsChecks) {
#ifdef _WIN32
    GTEST_SKIP() << "osslsigncode runs natively here, not under Windows";
#else
    // A command line run through the shell, with the scratch folder's paths: true when it exits 0.
    auto run = [](const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    auto path = [this](const char* name) {
        std::string slashed = P(name);
        for (char& c : slashed) {
            if (c == '\\') c = '/';
        }
        return "'" + slashed + "'";
    };
    if (!run("command -v osslsigncode") || !run("command -v openssl"))
        GTEST_SKIP() << "osslsigncode or openssl is not installed (scripts/setup.sh installs both)";

    constexpr std::size_t kImage = 3001;  // odd, so that the signer pads before its table
    Bytes stub = ProgramImage(kImage);
    const Bytes marker(druv::kSlotMarker, druv::kSlotMarker + druv::kSlotMarkerSize);
    std::copy(marker.begin(), marker.end(), stub.begin() + 1000);
    for (unsigned i = 0; i < 8; ++i) stub[1016 + i] = 0xFF;
    WriteFileBytes(U("stub.exe"), stub);
    const Bytes a = RandomBytes(5000, 12);
    Bytes b = a;
    b.resize(5500, 0);
    for (std::size_t i = 0; i < b.size(); i += 400) b[i] ^= 0x3C;
    WriteFileBytes(U("a"), a);
    WriteFileBytes(U("b"), b);
    ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);
    const Bytes patch = ReadFileBytes(U("p"));
    ASSERT_EQ(Druv({"pack", P("p"), "-o", P("prog.exe"), "--stub", P("stub.exe")}).Code,
              cli::kExitOk);
    const std::string key = path("key.pem");
    const std::string certificate = path("cert.pem");
    ASSERT_TRUE(
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=druv-test -keyout " + key +
            " -out " + certificate));
    // A second certificate with 1,000 names makes a signature longer than the trailer's scan,
    // which is then found only by starting before the certificate table.
    std::string names = "subjectAltName=";
    for (int i = 0; i < 1000; ++i)
        names += (i > 0 ? ",DNS:n" : "DNS:n") + std::to_string(i) + std::string(60, 'a') + ".test";
    ASSERT_TRUE(run("openssl req -x509 -days 2 -subj /CN=druv-extra -key " + key + " -addext " +
                    names + " -out " + path("extra.pem")));
    struct Signing {
        const char* Name;
        std::string Options;
        const char* Output;
    } const signings[] = {
        {"one certificate", "", "signed.exe"},
        {"a signature longer than the scan", " -ac " + path("extra.pem"), "signed-long.exe"},
    };
    for (const Signing& signing : signings) {
        SCOPED_TRACE(signing.Name);
        ASSERT_TRUE(run("osslsigncode sign -certs " + certificate + " -key " + key +
                        signing.Options + " -in " + path("prog.exe") + " -out " +
                        path(signing.Output)));
        const Bytes program = ReadFileBytes(U(signing.Output));
        ASSERT_GT(program.size(), kImage + patch.size() + 8) << "the signature follows the patch";
        ASSERT_TRUE(std::equal(patch.begin(), patch.end(), program.begin() + kImage));
        if (signing.Options.empty()) {
            EXPECT_LT(program.size() - kImage - patch.size(), druv::kTrailerScanBytes);
        } else {
            EXPECT_GT(program.size() - kImage - patch.size(), druv::kTrailerScanBytes);
        }

        const Outcome info = Druv({"info", P(signing.Output)});
        EXPECT_EQ(info.Code, cli::kExitOk) << info.Err;
        EXPECT_NE(info.Out.find("trailer:         patch CRC32"), std::string::npos) << info.Out;
        EXPECT_NE(info.Out.find("(matches)"), std::string::npos) << info.Out;
        EXPECT_NE(info.Out.find("processor:       x86 (32-bit)\n"), std::string::npos) << info.Out;
        EXPECT_NE(info.Out.find("certificates:    a certificate table of "), std::string::npos)
            << info.Out;
        EXPECT_NE(info.Out.find(" bytes after the patch (signed; not verified)\n"),
                  std::string::npos)
            << info.Out;
        // Packed again, the program names no certificate table: the signature would not hold.
        RemoveFile(U("again.exe"));
        ASSERT_EQ(Druv({"pack", P("p"), "-o", P("again.exe"), "--stub", P(signing.Output)}).Code,
                  cli::kExitOk);
        const Outcome again = Druv({"info", P("again.exe")});
        EXPECT_NE(again.Out.find("certificates:    none\n"), std::string::npos) << again.Out;
        const Bytes repacked = ReadFileBytes(U("again.exe"));
        ASSERT_EQ(repacked.size(), kImage + patch.size());
        EXPECT_EQ(druv::LoadLE(repacked.data() + CertificateEntryAt(repacked), 8), 0u);
        RemoveFile(U("back"));
        ASSERT_EQ(Druv({"extract", P(signing.Output), "-o", P("back")}).Code, cli::kExitOk);
        EXPECT_EQ(ReadFileBytes(U("back")), patch) << "the patch without the signature";

        for (std::size_t at = kImage; at < kImage + patch.size(); ++at) {
            SCOPED_TRACE(at);
            Bytes damaged = program;
            damaged[at] = static_cast<unsigned char>(damaged[at] + 1);
            WriteFileBytes(U("damaged.exe"), damaged);
            WriteFileBytes(U("t"), a);
            ASSERT_NE(Druv({"apply", P("damaged.exe"), P("t")}).Code, cli::kExitOk);
            ASSERT_EQ(ReadFileBytes(U("t")), a);
            ASSERT_FALSE(FileExists(U("t.druv-undo")));
        }
        WriteFileBytes(U("t"), a);
        ASSERT_EQ(Druv({"apply", P(signing.Output), P("t")}).Code, cli::kExitOk);
        EXPECT_EQ(ReadFileBytes(U("t")), b);
        EXPECT_EQ(Druv({"verify", P(signing.Output), P("t")}).Code, cli::kExitPatched);
    }
#endif
}

// No certificate table named in a program's header can switch the trailer's check off: a table
// named over the patch itself does not follow it, so the trailer is found as in an unsigned
// program, a changed byte that the layout accepts is refused, and info says what the header names.
TEST_F(DruvTool, NoHeaderEntryHidesTheTrailer) {
    constexpr std::size_t kImage = 3000;
    Bytes stub = ProgramImage(kImage);
    const Bytes marker(druv::kSlotMarker, druv::kSlotMarker + druv::kSlotMarkerSize);
    std::copy(marker.begin(), marker.end(), stub.begin() + 1000);
    for (unsigned i = 0; i < 8; ++i) stub[1016 + i] = 0xFF;
    WriteFileBytes(U("stub.exe"), stub);
    Bytes a;
    Bytes b;
    MakePatch(13, 500, &a, &b);
    ASSERT_EQ(Druv({"pack", P("p"), "-o", P("prog.exe"), "--stub", P("stub.exe")}).Code,
              cli::kExitOk);
    const Bytes program = ReadFileBytes(U("prog.exe"));
    const std::size_t entry = CertificateEntryAt(program);
    const std::size_t patchSize = program.size() - kImage;
    auto thousands = [](std::size_t n) {
        std::string digits = std::to_string(n);
        for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
        return digits;
    };
    struct Claim {
        const char* Name;
        std::size_t At, Size;
    } const claims[] = {{"the whole patch", kImage, patchSize},
                        {"the patch from its first record", kImage + 40, patchSize - 40}};
    for (const Claim& claim : claims) {
        SCOPED_TRACE(claim.Name);
        Bytes forged = program;
        druv::StoreLE(claim.At, 4, forged.data() + entry);
        druv::StoreLE(claim.Size, 4, forged.data() + entry + 4);
        WriteFileBytes(U("forged.exe"), forged);
        const Outcome info = Druv({"info", P("forged.exe")});
        EXPECT_EQ(info.Code, cli::kExitOk) << info.Err;
        EXPECT_NE(info.Out.find("(matches)"), std::string::npos) << info.Out;
        EXPECT_NE(info.Out.find("certificates:    the header names a certificate table of " +
                                thousands(claim.Size) + " bytes at byte " + thousands(claim.At) +
                                ", which does not follow the patch (ignored)\n"),
                  std::string::npos)
            << info.Out;

        forged[kImage + druv::kResultSizeAt] ^= 1;
        WriteFileBytes(U("forged.exe"), forged);
        WriteFileBytes(U("t"), a);
        const Outcome refused = Druv({"apply", P("forged.exe"), P("t")});
        EXPECT_EQ(refused.Code, cli::kExitFailed);
        EXPECT_NE(refused.Err.find("its trailer does not match it"), std::string::npos)
            << refused.Err;
        EXPECT_EQ(ReadFileBytes(U("t")), a);
        EXPECT_FALSE(FileExists(U("t.druv-undo")));
    }
}

// A trailer copy in a record's data, its patch CRC32 made good for the bytes before it, then a
// certificate table head that runs to the end of the file and that the program's header names:
// the table would put every later record outside the trailer's check. The walk knows the copy is
// inside the stream, so the table does not count and the program is refused, whichever record
// after it is changed; with nothing changed it is refused too, as no signing lays out a program so.
TEST_F(DruvTool, ACertificateTableNamedOverTheStreamIsRefused) {
    constexpr std::size_t kImage = 3000;
    Bytes stub = ProgramImage(kImage);
    const Bytes marker(druv::kSlotMarker, druv::kSlotMarker + druv::kSlotMarkerSize);
    std::copy(marker.begin(), marker.end(), stub.begin() + 1000);
    for (unsigned i = 0; i < 8; ++i) stub[1016 + i] = 0xFF;
    WriteFileBytes(U("stub.exe"), stub);
    // A first record of 300 changed bytes, room for the copy and the table's head, then records
    // every 500 bytes.
    const Bytes a = RandomBytes(6000, 41);
    Bytes b = a;
    for (std::size_t i = 0; i < 300; ++i) b[100 + i] ^= 0x77;
    for (std::size_t i = 1000; i < b.size(); i += 500) b[i] ^= 0x5A;
    WriteFileBytes(U("a"), a);
    WriteFileBytes(U("b"), b);
    ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);
    ASSERT_EQ(Druv({"pack", P("p"), "-o", P("prog.exe"), "--stub", P("stub.exe")}).Code,
              cli::kExitOk);
    Bytes crafted = ReadFileBytes(U("prog.exe"));
    const std::size_t first = kImage + druv::kHeaderSize;
    ASSERT_EQ(crafted[first], druv::kOpAdvance);
    const std::size_t data = first + druv::kDeltaRecordHeader;
    ASSERT_EQ(druv::LoadLE(crafted.data() + first + 5, 2), 300u);
    // The copy at an odd place in the data, the table's head at the next multiple of 8 after it.
    const std::size_t copy = data + 21;
    const std::size_t table = (copy + druv::kTrailerSize + 7) / 8 * 8;
    ASSERT_LE(table + 8, data + 300);
    std::uint32_t before = 0;
    {
        CCrc32 crc;
        crc.Update(crafted.data() + kImage, copy - kImage);
        before = crc.Value();
    }
    druv::Trailer fields;
    druv::EncodeTrailer(b.size(), 0, before, &fields, crafted.data() + copy);
    druv::StoreLE(crafted.size() - table, 4, crafted.data() + table);  // the length: to the end
    druv::StoreLE(0x0200, 2, crafted.data() + table + 4);
    druv::StoreLE(2, 2, crafted.data() + table + 6);  // PKCS#7 signed data
    const std::size_t entry = CertificateEntryAt(crafted);
    druv::StoreLE(table, 4, crafted.data() + entry);
    druv::StoreLE(crafted.size() - table, 4, crafted.data() + entry + 4);
    // The bytes the crafted records write, as the flipped cases expect them when applied.
    const Bytes craftedTarget = [&] {
        Bytes t = b;
        std::copy(crafted.begin() + data, crafted.begin() + data + 300, t.begin() + 100);
        return t;
    }();
    {
        SCOPED_TRACE("the header names a table that starts in a record's data");
        druv::LocatedTrailer located;
        CVELK_File file;
        WriteFileBytes(U("crafted.exe"), crafted);
        ASSERT_TRUE(file.Open(U("crafted.exe").c_str(), kModeRead, kShareRead));
        ASSERT_EQ(druv::LocateTrailer(file, kImage, &located), druv::TrailerStatus::kFound);
        EXPECT_EQ(located.Offset, static_cast<std::int64_t>(copy));
        EXPECT_EQ(located.CertificateTable, static_cast<std::int64_t>(table));
        EXPECT_EQ(druv::CheckTrailer(file, kImage, &located), druv::TrailerStatus::kFound)
            << "from the tail alone, the copy passes for the trailer";
    }
    struct Case {
        const char* Name;
        std::size_t Flip;  // 0: nothing changed
    } const cases[] = {
        {"as crafted", 0},
        {"a data byte of a later record flipped", crafted.size() - 200},
        {"a data byte of the record after the first flipped",
         data + 300 + druv::kDeltaRecordHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes program = crafted;
        if (c.Flip != 0) {
            ASSERT_GT(c.Flip, table);
            program[c.Flip] ^= 0x01;
        }
        WriteFileBytes(U("crafted.exe"), program);
        const Outcome info = Druv({"info", P("crafted.exe")});
        EXPECT_EQ(info.Code, cli::kExitFailed) << info.Out;
        EXPECT_EQ(info.Out.find("(matches)"), std::string::npos) << info.Out;
        EXPECT_NE(info.Out.find("trailer:         DAMAGED"), std::string::npos) << info.Out;
        EXPECT_NE(info.Out.find("inside the record stream (the patch is refused)"),
                  std::string::npos)
            << info.Out;
        EXPECT_NE(info.Err.find("its trailer does not match it"), std::string::npos) << info.Err;
        WriteFileBytes(U("t"), a);
        const Outcome applied = Druv({"apply", P("crafted.exe"), P("t")});
        EXPECT_EQ(applied.Code, cli::kExitFailed);
        EXPECT_NE(applied.Err.find("the patch is damaged: its trailer does not match it"),
                  std::string::npos)
            << applied.Err;
        EXPECT_EQ(ReadFileBytes(U("t")), a);
        EXPECT_FALSE(FileExists(U("t.druv-undo")));
        EXPECT_EQ(Druv({"verify", P("crafted.exe"), P("t")}).Code, cli::kExitFailed);
        RemoveFile(U("out"));
        EXPECT_EQ(Druv({"extract", P("crafted.exe"), "-o", P("out")}).Code, cli::kExitFailed);
        EXPECT_FALSE(FileExists(U("out")));
        // The patch program's own apply refuses it as well, before the target changes.
        auto patcher = std::make_unique<CDruvPatcher>();
        EXPECT_EQ(patcher->Apply(U("crafted.exe").c_str(), U("t").c_str(), kImage), 0);
        EXPECT_EQ(ReadFileBytes(U("t")), a);
        EXPECT_NE(ReadFileBytes(U("t")), craftedTarget);
    }
}

TEST_F(DruvTool, CreateBeyond4GiB) {
#ifdef _WIN32
    GTEST_SKIP()
        << "reading 4 GiB through Wine takes minutes; ApplyVerifyInfoBeyond4GiB covers Windows";
#endif
    // The modified file grows a small original past 4 GiB (sparse): changes at 1, just past
    // 4 GiB (a delta too large for opcode 1) and at the end; the zeros between need no record.
    constexpr std::int64_t kSize = (std::int64_t{1} << 32) + 4096;
    WriteFileBytes(U("a"), Bytes(4096, 0));
    MakeSizedFile(U("b"), kSize + 100);
    const std::vector<std::pair<std::int64_t, unsigned char>> changes = {
        {1, 0x11}, {(std::int64_t{1} << 32) + 10, 0x22}, {kSize + 99, 0x33}};
    {
        CVELK_File b;
        ASSERT_TRUE(b.Open(U("b").c_str(), kModeReadWrite, kShareRead));
        for (const auto& [at, value] : changes) {
            ASSERT_TRUE(b.Seek(at));
            ASSERT_EQ(b.Write(&value, 1), 1u);
        }
    }
    ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);
    const Bytes patch = ReadFileBytes(U("p"));
    EXPECT_EQ(patch.size(), 40u + (7 + 1) + (11 + 1) + (7 + 1) + 1 + 2 + druv::kTrailerSize);
    EXPECT_EQ(patch[40 + 8], 2);  // the second record sets its position
    WriteFileBytes(U("t"), Bytes(4096, 0));
    ASSERT_EQ(Druv({"apply", P("p"), P("t")}).Code, cli::kExitOk);
    EXPECT_EQ(FileSizeOf(U("t")), kSize + 100);
    CVELK_File t;
    ASSERT_TRUE(t.Open(U("t").c_str(), kModeRead, kShareRead));
    for (const auto& [at, value] : changes) {
        unsigned char got = 0;
        ASSERT_TRUE(t.Seek(at));
        ASSERT_EQ(t.Read(&got, 1), 1u);
        EXPECT_EQ(got, value);
    }
    t.Close();
    EXPECT_EQ(Druv({"verify", P("p"), P("t")}).Code, cli::kExitPatched);
}

// A stray write outside every record: record-by-record comparison would call it patched; the
// trailer's whole-result CRC32 does not, and a patch without a trailer still compares records.
TEST_F(DruvTool, VerifyUsesTheTrailersResultCrc32AndInfoShowsIt) {
    const Bytes a = RandomBytes(5000, 30);
    Bytes b = a;
    b[100] ^= 1;
    b[4000] ^= 2;
    WriteFileBytes(U("a"), a);
    WriteFileBytes(U("b"), b);
    ASSERT_EQ(Druv({"create", P("a"), P("b"), "-o", P("p")}).Code, cli::kExitOk);
    const Outcome info = Druv({"info", P("p")});
    EXPECT_NE(info.Out.find("trailer:         patch CRC32"), std::string::npos) << info.Out;
    Bytes stray = b;
    stray[2500] ^= 4;
    WriteFileBytes(U("t"), stray);
    EXPECT_EQ(Druv({"verify", P("p"), P("t")}).Code, cli::kExitNeither);
    WriteFileBytes(U("t"), b);
    EXPECT_EQ(Druv({"verify", P("p"), P("t")}).Code, cli::kExitPatched);

    Bytes bare = ReadFileBytes(U("p"));
    bare.resize(bare.size() - druv::kTrailerSize);
    WriteFileBytes(U("p"), bare);
    EXPECT_NE(Druv({"info", P("p")}).Out.find("trailer:         none"), std::string::npos);
    WriteFileBytes(U("t"), stray);
    EXPECT_EQ(Druv({"verify", P("p"), P("t")}).Code, cli::kExitPatched)
        << "without a trailer only the records' bytes are compared";
}

TEST_F(DruvTool, ApplyVerifyInfoBeyond4GiB) {
    constexpr std::uint64_t kFar = (std::uint64_t{1} << 32) + 12345;
    // Header, delta record at 5, position record past 4 GiB, end, description "far".
    const Bytes patch = PatchBuilder()
                            .Header(static_cast<std::int64_t>(kFar + 10))
                            .Advance(5, {0xA1, 0xA2})
                            .Position(kFar, {0xB1, 0xB2, 0xB3})
                            .End()
                            .DescriptionHere()
                            .Description(u"far")
                            .Data;
    WriteFileBytes(U("p"), patch);
    WriteFileBytes(U("t"), Bytes(100, 0));
    const Outcome info = Druv({"info", P("p")});
    EXPECT_EQ(info.Code, cli::kExitOk) << info.Err;
    EXPECT_NE(info.Out.find("highest written: 4,294,979,643\n"), std::string::npos) << info.Out;
    EXPECT_EQ(Druv({"verify", P("p"), P("t")}).Code, cli::kExitNeither);
    ASSERT_EQ(Druv({"apply", P("p"), P("t")}).Code, cli::kExitOk);
    EXPECT_EQ(FileSizeOf(U("t")), static_cast<std::int64_t>(kFar + 10));
    EXPECT_EQ(Druv({"verify", P("p"), P("t")}).Code, cli::kExitPatched);
}

}  // namespace

namespace {

// A journal kept with --undo, under the target's own journal name or elsewhere, undoes the patch;
// one kept elsewhere leaves nothing at the target's own journal name once the run is over.
TEST_F(DruvTool, AKeptJournalUndoesThePatch) {
    Bytes original;
    Bytes patched;
    MakePatch(41, 70, &original, &patched);
#ifdef _WIN32
    constexpr bool kCaseBlind = true;  // names that differ only in case are one file
#else
    constexpr bool kCaseBlind = false;
#endif
    struct Case {
        const char* Kept;
        bool OwnName;  // the target's own journal name
    } const cases[] = {{"t.druv-undo", true}, {"T.DRUV-UNDO", kCaseBlind}, {"kept.undo", false}};
    for (const Case& c : cases) {
        const char* kept = c.Kept;
        SCOPED_TRACE(kept);
        WriteFileBytes(U("t"), original);
        Outcome o = Druv({"apply", P("p"), P("t"), "--undo", P(kept)});
        ASSERT_EQ(o.Code, cli::kExitOk) << o.Err;
        EXPECT_EQ(ReadFileBytes(U("t")), patched);
        EXPECT_TRUE(FileExists(U(kept)));
        EXPECT_EQ(FileExists(U("t.druv-undo")), c.OwnName);
        o = Druv({"apply", P(kept), P("t")});
        ASSERT_EQ(o.Code, cli::kExitOk) << o.Err;
        EXPECT_EQ(ReadFileBytes(U("t")), original);
        EXPECT_FALSE(FileExists(U("t.druv-undo")));
        DeleteVelkFile(U(kept).c_str());
    }
}

// A journal left under the target's old name is found from its new name, or from another hard
// link, by the file id in its seal: the next apply or verify names it and the command it prints
// restores the original and removes it.
TEST_F(DruvTool, AJournalIsFoundAfterTheTargetIsRenamedOrLinked) {
    Bytes original;
    Bytes patched;
    MakePatch(42, 60, &original, &patched);
    const std::u16string journal = druv::JournalPathFor(U("t").c_str());
    struct Case {
        const char* What;
        bool Link;  // a hard link to the target, or the target renamed
    } const cases[] = {{"renamed", false}, {"hard link", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        WriteFileBytes(U("t"), original);
        InterruptApply("t");
        ASSERT_TRUE(FileExists(journal));
        std::error_code error;
        if (c.Link) {
            std::filesystem::create_hard_link(ToFsPath(U("t")), ToFsPath(U("u")), error);
            if (error) {
                ADD_FAILURE() << "no hard link: " << error.message();
                continue;
            }
        } else {
            std::filesystem::rename(ToFsPath(U("t")), ToFsPath(U("u")));
        }
        const std::string restore = "druv apply " + Word(Utf16ToUtf8(journal)) + " " + Word(P("u"));
        const Outcome verify = Druv({"verify", P("p"), P("u")});
        EXPECT_NE(verify.Out.find(restore), std::string::npos) << verify.Out << verify.Err;
        const Outcome again = Druv({"apply", P("p"), P("u")});
        EXPECT_EQ(again.Code, cli::kExitFailed);
        EXPECT_NE(again.Err.find(restore), std::string::npos) << again.Err;
        const Outcome restored = Druv({"apply", Utf16ToUtf8(journal), P("u")});
        ASSERT_EQ(restored.Code, cli::kExitOk) << restored.Err;
        EXPECT_EQ(ReadFileBytes(U("u")), original);
        EXPECT_FALSE(FileExists(journal));
        ASSERT_EQ(Druv({"apply", P("p"), P("u")}).Code, cli::kExitOk);
        EXPECT_EQ(ReadFileBytes(U("u")), patched);
        RemoveFile(U("u"));
        RemoveFile(U("t"));
    }
}

// What a run leaves at the journal's name leads the next one on: a journal of a run that did not
// finish restores only its own target and is named with the command that does it; the journal
// of a run that finished is never applied; an incomplete one, and a finished one whose removal
// failed, are removed by the next apply or verify, which says so.
TEST_F(DruvTool, WhatARunLeavesLeadsTheNextOneOn) {
    Bytes original;
    Bytes patched;
    MakePatch(40, 50, &original, &patched);
    const std::u16string journal = druv::JournalPathFor(U("t").c_str());
    const std::string j = Utf16ToUtf8(journal);

    // Interrupted.
    WriteFileBytes(U("t"), original);
    InterruptApply("t");
    ASSERT_TRUE(FileExists(journal));
    const Bytes sealed = ReadFileBytes(journal);
    const Bytes partly = ReadFileBytes(U("t"));
    WriteFileBytes(U("other"), original);
    const Outcome wrong = Druv({"apply", j, P("other")});
    EXPECT_EQ(wrong.Code, cli::kExitFailed);
    EXPECT_NE(wrong.Err.find("other: is not the file this journal was made for"), std::string::npos)
        << wrong.Err;
    EXPECT_EQ(ReadFileBytes(U("other")), original);
    // Seals as other systems write them, each refused on a file it was not made for.
    druv::JournalSeal seal;
    const auto reseal = [&](const druv::JournalSeal& with) {
        CVELK_File file;
        ASSERT_TRUE(file.Open(journal.c_str(), kModeReadWrite, kShareRead));
        ASSERT_TRUE(druv::WriteJournalSeal(file, with));
    };
    {
        CVELK_File file;
        ASSERT_TRUE(file.Open(journal.c_str(), kModeRead, kShareRead));
        ASSERT_TRUE(druv::ReadJournalSeal(file, &seal));
    }
    const auto refusedOn = [&](const char* name) {
        const Outcome refused = Druv({"apply", j, P(name)});
        EXPECT_EQ(refused.Code, cli::kExitFailed);
        EXPECT_NE(refused.Err.find(P(name) + ": is not the file this journal was made for"),
                  std::string::npos)
            << refused.Err;
    };
    // A new file that the volume gave the target's id once the target was gone: told apart by
    // its creation time, where the system keeps one (Wine does not).
    FileFacts facts;
    ASSERT_TRUE(QueryFile(U("t").c_str(), &facts));
    if (facts.Created != 0) {
        EXPECT_EQ(seal.TargetCreated, facts.Created);
        druv::JournalSeal reused = seal;
        reused.TargetCreated += 1;
        reseal(reused);
        refusedOn("t");
        EXPECT_EQ(ReadFileBytes(U("t")), partly);
    }
    // A file system without file ids: a size the run could never have left rules a file out.
    druv::JournalSeal noId = seal;
    noId.HasTarget = false;
    reseal(noId);
    Bytes longer = original;
    longer.push_back(0);
    WriteFileBytes(U("other"), longer);
    refusedOn("other");
    EXPECT_EQ(ReadFileBytes(U("other")), longer);
    reseal(seal);
    const Outcome again = Druv({"apply", P("p"), P("t")});
    EXPECT_EQ(again.Code, cli::kExitFailed);
    EXPECT_NE(
        again.Err.find("restore the original with: druv apply " + Word(j) + " " + Word(P("t"))),
        std::string::npos)
        << again.Err;
    EXPECT_EQ(ReadFileBytes(U("t")), partly);
    ASSERT_EQ(Druv({"apply", j, P("t")}).Code, cli::kExitOk);
    EXPECT_EQ(ReadFileBytes(U("t")), original);
    EXPECT_FALSE(FileExists(journal));

    // Finished, but its removal failed: marked so, never applied, named by verify (which changes
    // nothing) and removed by the next apply.
    {
        CScriptedFiles seam;
        seam.FailAt(CallOn(Effect::kRemove, journal), ERROR_ACCESS_DENIED);
        auto patcher = std::make_unique<CDruvPatcher>();
        patcher->Files = &seam;
        ASSERT_EQ(patcher->Apply(U("p").c_str(), U("t").c_str(), 0), 1);
    }
    ASSERT_TRUE(FileExists(journal));
    const Outcome undo = Druv({"apply", j, P("t")});
    EXPECT_EQ(undo.Code, cli::kExitFailed);
    EXPECT_NE(undo.Err.find("applying it would undo the patch"), std::string::npos) << undo.Err;
    EXPECT_EQ(ReadFileBytes(U("t")), patched);
    const Outcome verify = Druv({"verify", P("p"), P("t")});
    EXPECT_EQ(verify.Code, cli::kExitPatched);
    EXPECT_NE(
        verify.Out.find(j + " is the journal of an apply that finished; the next apply removes it"),
        std::string::npos)
        << verify.Out;
    EXPECT_TRUE(FileExists(journal));
    WriteFileBytes(U("t"), original);
    const Outcome cleared = Druv({"apply", P("p"), P("t")});
    EXPECT_EQ(cleared.Code, cli::kExitOk) << cleared.Err;
    EXPECT_NE(cleared.Err.find("removed the journal of an apply that finished"), std::string::npos)
        << cleared.Err;
    EXPECT_FALSE(FileExists(journal));

    // Incomplete (no seal, cut short): the target never changed; the next apply removes it and
    // goes on.
    WriteFileBytes(U("t"), original);
    WriteFileBytes(journal, Bytes(sealed.begin(), sealed.begin() + 100));
    const Outcome apply = Druv({"apply", P("p"), P("t")});
    EXPECT_EQ(apply.Code, cli::kExitOk) << apply.Err;
    EXPECT_NE(apply.Err.find("removed the incomplete journal"), std::string::npos) << apply.Err;
    EXPECT_EQ(ReadFileBytes(U("t")), patched);
    EXPECT_FALSE(FileExists(journal));
}

// What stands at a journal's name, or what a pointer there names, is trusted only as far as it is
// proven, on the system's own files (the rows of tests/leftover_rows.h prove each case on a disk
// held in memory): a pointer's file is never removed, the pointer is, and verify changes nothing.
TEST_F(DruvTool, LeftoversAreTrustedOnlyAsFarAsTheyAreProven) {
    Bytes original;
    Bytes patched;
    MakePatch(44, 70, &original, &patched);
    const std::u16string journal = druv::JournalPathFor(U("t").c_str());
    const Bytes patch = ReadFileBytes(U("p"));
    {
        WriteFileBytes(U("t"), original);
        CVELK_File pointer;
        ASSERT_TRUE(pointer.Open(journal.c_str(), kModeCreateNew, kShareRead));
        ASSERT_TRUE(druv::WriteJournalPointer(pointer, FullPathOf(U("p").c_str())));
    }
    const Bytes atName = ReadFileBytes(journal);
    const Outcome verify = Druv({"verify", P("p"), P("t")});
    EXPECT_EQ(verify.Code, cli::kExitOk) << verify.Err;
    EXPECT_EQ(ReadFileBytes(journal), atName);
    const Outcome apply = Druv({"apply", P("p"), P("t")});
    EXPECT_EQ(apply.Code, cli::kExitOk) << apply.Err;
    EXPECT_NE(apply.Err.find("removed the pointer to "), std::string::npos) << apply.Err;
    EXPECT_EQ(ReadFileBytes(U("p")), patch);
    EXPECT_EQ(ReadFileBytes(U("t")), patched);
    EXPECT_FALSE(FileExists(journal));

    // A hand-made seal naming the target by its id but no creation time, in the folder scan,
    // where the file system keeps creation times: no journal of this target.
    WriteFileBytes(U("t"), original);
    FileFacts facts;
    ASSERT_TRUE(QueryFile(U("t").c_str(), &facts));
    if (facts.Created != 0) {
        WriteFileBytes(U("zz.druv-undo"), patch);
        CVELK_File forged;
        ASSERT_TRUE(forged.Open(U("zz.druv-undo").c_str(), kModeReadWrite, kShareRead));
        druv::JournalSeal seal;
        seal.HasTarget = true;
        seal.Target = facts.Id;
        seal.OriginalSize = original.size();
        seal.ReservedSize = original.size();
        seal.BodySize = patch.size();
        ASSERT_TRUE(druv::WriteJournalSeal(forged, seal));
        forged.Close();
        const Bytes planted = ReadFileBytes(U("zz.druv-undo"));
        const Outcome scanned = Druv({"apply", P("p"), P("t")});
        EXPECT_EQ(scanned.Code, cli::kExitOk) << scanned.Err;
        EXPECT_EQ(ReadFileBytes(U("t")), patched);
        EXPECT_EQ(ReadFileBytes(U("zz.druv-undo")), planted);
        RemoveFile(U("zz.druv-undo"));
    }
}

// A fresh copy put in place of a target whose apply was killed is patched, the old journal left
// alone and named; a journal kept elsewhere without a pointer restores when named; a printed
// command pastes into the shell whatever the names hold.
TEST_F(DruvTool, NobodyIsStuckAndPrintedCommandsPaste) {
    Bytes original;
    Bytes patched;
    MakePatch(45, 80, &original, &patched);
    const std::u16string journal = druv::JournalPathFor(U("t").c_str());

    WriteFileBytes(U("t"), original);
    InterruptApply("t");
    const Bytes old = ReadFileBytes(journal);
    WriteFileBytes(U("fresh"), original);
    std::filesystem::rename(ToFsPath(U("fresh")), ToFsPath(U("t")));
    const Outcome apply = Druv({"apply", P("p"), P("t")});
    ASSERT_EQ(apply.Code, cli::kExitOk) << apply.Err;
    EXPECT_NE(apply.Err.find("holds the journal of an apply to another file"), std::string::npos)
        << apply.Err;
    EXPECT_EQ(ReadFileBytes(U("t")), patched);
    EXPECT_EQ(ReadFileBytes(journal), old);
    EXPECT_FALSE(FileExists(druv::SpareJournalPathFor(U("t").c_str())));
    // An apply whose disk stops for good, its journal at `at`.
    const auto interrupt = [&](const std::u16string& at, bool keep) {
        const std::u16string patchPath = U("p");
        const std::u16string target = U("t");
        CScriptedFiles seam;
        seam.FailAt(CallOn(Effect::kWrite, target), ERROR_DISK_FULL, true);
        druv::ApplyJob job;
        job.PatchPath = patchPath.c_str();
        job.TargetPath = target.c_str();
        job.JournalPath = at.c_str();
        job.KeepJournal = keep;
        auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
        ASSERT_EQ(druv::ApplyPatch(seam, job, {}, buffer.get()).After,
                  druv::TargetAfter::kRestoreFailed);
    };
    // Killed again: its own journal is found under the other name.
    WriteFileBytes(U("t"), original);
    interrupt(druv::SpareJournalPathFor(U("t").c_str()), false);
    const Outcome again = Druv({"apply", P("p"), P("t")});
    EXPECT_EQ(again.Code, cli::kExitFailed);
    const std::string spare = Utf16ToUtf8(druv::SpareJournalPathFor(U("t").c_str()));
    EXPECT_NE(again.Err.find("druv apply " + Word(spare) + " " + Word(P("t"))), std::string::npos)
        << again.Err;
    ASSERT_EQ(Druv({"apply", spare, P("t")}).Code, cli::kExitOk);
    EXPECT_EQ(ReadFileBytes(U("t")), original);
    EXPECT_EQ(ReadFileBytes(journal), old);
    RemoveFile(journal);

    // A journal kept elsewhere whose pointer could not be made (a read-only folder): naming it
    // restores, with no journal of its own needed beside the target.
    {
        const std::u16string kept = U("kept.undo");
        interrupt(kept, true);
        ASSERT_FALSE(FileExists(journal));
        const Outcome restore = Druv({"apply", P("kept.undo"), P("t")});
        ASSERT_EQ(restore.Code, cli::kExitOk) << restore.Err;
        EXPECT_EQ(ReadFileBytes(U("t")), original);
        EXPECT_FALSE(FileExists(kept));
        EXPECT_FALSE(FileExists(journal));
    }

    // Names with a space, a quote and (POSIX) a byte that is not UTF-8: the printed command, run
    // by the shell, restores.
#ifdef _WIN32
    const std::string name = "my image's.img";
#else
    const std::string name = "my image's \xFF\x01.img";
#endif
    const std::string odd = Utf16ToUtf8(Dir.Path(u"")) + name;
    WriteFileBytes(cli::U16(odd), original);
    InterruptApplyAt(cli::U16(odd));
    const Outcome stuck = Druv({"apply", P("p"), odd});
    EXPECT_EQ(stuck.Code, cli::kExitFailed);
    const std::size_t at = stuck.Err.find("druv apply ");
    ASSERT_NE(at, std::string::npos) << stuck.Err;
    std::string command = stuck.Err.substr(at);
    command.erase(command.find_last_not_of('\n') + 1);
#ifdef _WIN32
    EXPECT_EQ(command, "druv apply " +
                           Word(cli::NameOf(druv::JournalPathFor(cli::U16(odd).c_str()))) + " " +
                           Word(odd));
#else
    EXPECT_EQ(command.find('\xFF'), std::string::npos) << command;
    const std::string shell = "'" + std::string(DRUV_EXE) + "'" + command.substr(4) + " >/dev/null";
    ASSERT_EQ(std::system(shell.c_str()), 0) << shell;
    EXPECT_EQ(ReadFileBytes(cli::U16(odd)), original);
#endif
}

}  // namespace

namespace {

// After an apply with --undo FILE is killed, the same command names what FILE is and the one
// command that helps: the partly patched target restored from it, or the journal cut short (the
// target never changed) removed.
TEST_F(DruvTool, AKilledUndoRunNamesTheWayOn) {
#ifdef _WIN32
    GTEST_SKIP() << "the run holds its journal and target so that no plain reader can copy them";
#endif
    Bytes original;
    Bytes patched;
    MakePatch(47, 90, &original, &patched);
    const std::u16string pointer = druv::JournalPathFor(U("t").c_str());
    struct Case {
        const char* What;
        bool AtTarget;  // the flush the kill stands before: the target's, else the journal's body
        const char* Words;
    } const cases[] = {
        {"cut short before its seal", false, "is the start of a journal"},
        {"killed while the target changed", true, "may be partly patched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        WriteFileBytes(U("t"), original);
        // What stands on the disk at that moment, as a kill would leave it.
        Bytes target;
        Bytes journal;
        Bytes named;
        {
            CScriptedFiles seam;
            seam.At(CallOn(Effect::kFlush, c.AtTarget ? U("t") : U("kept.undo")), [&] {
                target = ReadFileBytes(U("t"));
                journal = ReadFileBytes(U("kept.undo"));
                named = ReadFileBytes(pointer);
            });
            const std::u16string patch = U("p");
            const std::u16string t = U("t");
            const std::u16string kept = U("kept.undo");
            druv::ApplyJob job;
            job.PatchPath = patch.c_str();
            job.TargetPath = t.c_str();
            job.JournalPath = kept.c_str();
            job.PointerPath = pointer.c_str();
            job.KeepJournal = true;
            job.JournalDescription = druv::JournalDescriptionFor(t.c_str());
            auto buffer = std::make_unique<unsigned char[]>(druv::kMaxRecordLength);
            ASSERT_EQ(druv::ApplyPatch(seam, job, {}, buffer.get()).Status, druv::ApplyStatus::kOk);
        }
        WriteFileBytes(U("t"), target);
        WriteFileBytes(U("kept.undo"), journal);
        WriteFileBytes(pointer, named);

        const Outcome again = Druv({"apply", P("p"), P("t"), "--undo", P("kept.undo")});
        EXPECT_EQ(again.Code, cli::kExitFailed);
        EXPECT_NE(again.Err.find(c.Words), std::string::npos) << again.Err;
        EXPECT_EQ(std::count(again.Err.begin(), again.Err.end(), '\n'), 1) << again.Err;
        EXPECT_EQ(ReadFileBytes(U("t")), target);
#ifdef _WIN32
        const std::string remove = "del " + Word(P("kept.undo"));
#else
        std::string removable = P("kept.undo");
        for (char& ch : removable) {
            if (ch == '\\') ch = '/';
        }
        const std::string remove = "rm -- " + Word(removable);
#endif
        if (!c.AtTarget) {
            EXPECT_NE(again.Err.find(remove), std::string::npos) << again.Err;
            EXPECT_EQ(target, original);
            // A plain apply lets the pointer go and names the journal cut short, which stays.
            const Outcome plain = Druv({"apply", P("p"), P("t")});
            ASSERT_EQ(plain.Code, cli::kExitOk) << plain.Err;
            EXPECT_NE(plain.Err.find(remove), std::string::npos) << plain.Err;
            EXPECT_EQ(ReadFileBytes(U("kept.undo")), journal);
        } else {
            const std::string restore = "druv apply " + Word(P("kept.undo")) + " " + Word(P("t"));
            EXPECT_NE(again.Err.find(restore), std::string::npos) << again.Err;
            ASSERT_EQ(Druv({"apply", P("kept.undo"), P("t")}).Code, cli::kExitOk);
            EXPECT_EQ(ReadFileBytes(U("t")), original);
        }
        EXPECT_FALSE(FileExists(pointer));
        RemoveFile(U("kept.undo"));
    }
}

}  // namespace

// A damaged patch gets no verdict about the target: every command names the damage, exit 1,
// whatever the target holds; and a run over a CRC32 mismatch says whether it gave the patch's
// result after all, as worked out before its first write.
TEST_F(DruvTool, ADamagedPatchGetsNoVerdictAboutTheTarget) {
    Bytes a;
    Bytes b;
    MakePatch(31, 1000, &a, &b);
    const Bytes patch = ReadFileBytes(U("p"));
    const Bytes other = RandomBytes(6000, 32);  // the result's size
    WriteFileBytes(U("c"), other);
    std::uint32_t otherCrc = 0;
    {
        CCrc32 crc;
        crc.Update(other.data(), other.size());
        otherCrc = crc.Value();
    }
    struct Case {
        const char* Name;
        std::size_t At;  // from the patch's start; past its size: from the trailer's
        std::function<void(unsigned char*)> Change;
        const char* Target;
    };
    const std::size_t trailer = patch.size() - druv::kTrailerSize;
    const std::vector<Case> cases = {
        {"a record's byte, on the result", patch.size() - druv::kTrailerSize - 3,
         [](unsigned char* p) { *p ^= 1; }, "b"},
        {"the expected CRC32", druv::kCrcAt, [](unsigned char* p) { *p ^= 1; }, "a"},
        {"the result size", druv::kResultSizeAt + 6, [](unsigned char* p) { *p ^= 0x10; }, "a"},
        {"the trailer's result CRC32 set to another file's", trailer + druv::kTrailerResultCrcAt,
         [otherCrc](unsigned char* p) { druv::StoreLE(otherCrc, 4, p); }, "c"},
    };
    for (const Case& c : cases) {
        Bytes damaged = patch;
        c.Change(damaged.data() + c.At);
        WriteFileBytes(U("d"), damaged);
        const Bytes before = ReadFileBytes(U(c.Target));
        for (const char* command : {"apply", "apply --force", "verify"}) {
            SCOPED_TRACE(std::string(c.Name) + ": " + command);
            std::vector<std::string> args = {command == std::string("verify") ? "verify" : "apply"};
            if (std::string(command) == "apply --force") args.push_back("--force");
            args.push_back(P("d"));
            args.push_back(P(c.Target));
            const Outcome o = Druv(args);
            EXPECT_EQ(o.Code, cli::kExitFailed) << o.Out << o.Err;
            EXPECT_NE(o.Err.find("trailer does not match"), std::string::npos) << o.Err;
            EXPECT_EQ(o.Out.find("already patched"), std::string::npos) << o.Out;
            EXPECT_EQ(ReadFileBytes(U(c.Target)), before);
            EXPECT_FALSE(FileExists(U((std::string(c.Target) + ".druv-undo").c_str())));
        }
    }

    // Forced over a mismatch: a byte no record writes keeps the target from the result; one that a
    // record writes over does not.
    Bytes off = a;
    off[500] ^= 0x40;  // between the changes: no record writes it
    WriteFileBytes(U("t"), off);
    Outcome o = Druv({"apply", "--force", P("p"), P("t")});
    ASSERT_EQ(o.Code, cli::kExitOk) << o.Err;
    EXPECT_NE(o.Out.find("not the patch's result"), std::string::npos) << o.Out;
    off = a;
    off[1000] ^= 0x40;
    WriteFileBytes(U("t"), off);
    o = Druv({"apply", "--force", P("p"), P("t")});
    ASSERT_EQ(o.Code, cli::kExitOk) << o.Err;
    EXPECT_NE(o.Out.find("the result is the patch's result after all"), std::string::npos) << o.Out;
    EXPECT_EQ(ReadFileBytes(U("t")), b);

    // The journal kept by a forced run expects the image the run left, so that it undoes it.
    off = a;
    off[500] ^= 0x40;
    WriteFileBytes(U("t"), off);
    ASSERT_EQ(Druv({"apply", "--force", "--undo", P("j"), P("p"), P("t")}).Code, cli::kExitOk);
    o = Druv({"apply", P("j"), P("t")});
    EXPECT_EQ(o.Code, cli::kExitOk) << o.Err;
    EXPECT_EQ(ReadFileBytes(U("t")), off);
}

namespace {

// The leftover rows (tests/leftover_rows.h) as the tool meets them: its apply (every question
// answered no, --no-undo where the row runs without a journal) over the same disk held in memory
// says the row's words and exits with its code, and leaves the disk as the engine's table expects;
// the look that verify makes changes nothing and says the row's note.
TEST(LeftoverRows, TheToolSaysWhatItFoundAndLeavesWhatTheEngineLeaves) {
    using namespace leftovers;
    const std::string target = Utf16ToUtf8(kTarget);
    const std::string patch = Utf16ToUtf8(kPatch);
    const auto says = [](const std::string& printed, const char* words) {
        if (*words == '\0') {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_NE(printed.find(words), std::string::npos) << printed;
        }
    };
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.What);
        // The tool answers every question no: what a yes does is the program's alone.
        if (row.Action == Act::kYes) continue;
        if (row.ToolSays == nullptr) {
            ADD_FAILURE() << "the row says nothing of the tool's words";
            continue;
        }
        CMemoryFiles disk(row.KeepsCreation);
        Stage(disk, row);
        const Disk before = disk.Snapshot();
        const std::string note =
            cli::LeftoverLook(target, druv::FindJournalOf(disk, kTarget.c_str(), kJournal.c_str()));
        EXPECT_EQ(disk.Snapshot(), before) << "the look changes nothing";
        if (row.Action == Act::kVerify) {
            says(note, row.ToolSays);
            continue;
        }
        Disk expected = before;
        if (row.Expect) row.Expect(expected);
        CScriptedFiles seam(disk);
        if (row.Race) row.Race(seam, disk);
        std::vector<std::string> args = {"apply", patch, target};
        if (row.Action == Act::kNoUndo) args.push_back("--no-undo");
        const Outcome o = Druv(args, seam);
        EXPECT_EQ(o.Code, row.ToolExit) << o.Err;
        says(o.Err, row.ToolSays);
        EXPECT_EQ(o.Out.find("restored the original"), std::string::npos) << o.Out;
        ExpectDisk(disk.Snapshot(), expected);
    }
}

}  // namespace
