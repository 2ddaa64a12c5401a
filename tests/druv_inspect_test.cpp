// The already-patched comparison inside the whole-patch check's walk: CheckPatched's answers.
#include "patch/druv_inspect.h"

#include <gtest/gtest.h>

#include <memory>

#include "file/crc32.h"
#include "patch/druv_check.h"
#include "patch/druv_info.h"
#include "patch/druv_writer.h"
#include "tests/memory_file.h"
#include "tests/patch_builder.h"
#include "tests/scripted_files.h"
#include "tests/test_util.h"

namespace {

enum class Ending { kNoTrailer, kResultCrc, kNoResultCrc };

const char* EndingName(Ending ending) {
    switch (ending) {
        case Ending::kNoTrailer:
            return "no trailer";
        case Ending::kResultCrc:
            return "a trailer with the result's CRC32";
        case Ending::kNoResultCrc:
            return "a trailer without the result's CRC32";
    }
    return "";
}

// The patch from `a` to `b` that the project's writer makes, ending as asked.
Bytes WrittenPatch(const Bytes& a, const Bytes& b, Ending ending) {
    druv::WriteOptions options;
    options.WithTrailer = ending != Ending::kNoTrailer;
    options.Description = u"one reading";
    Bytes data = PatchBytes(a, b, options);
    if (ending != Ending::kNoResultCrc) return data;
    // The same trailer, whole, recording no CRC32 of the result.
    const std::size_t at = data.size() - druv::kTrailerSize;
    CCrc32 before;
    before.Update(data.data(), at);
    druv::Trailer trailer;
    druv::EncodeTrailer(b.size(), 0, before.Value(), &trailer, data.data() + at);
    return data;
}

struct Reading {
    druv::CheckStatus Status = druv::CheckStatus::kOk;
    druv::TargetComparison Comparison;
};

// What verify reads of a patch at base 0: the header and description as the patch program reads
// them, then the whole-patch check walking it, comparing the target.
Reading ReadAsVerify(CVELK_IFile& patch, CVELK_IFile& target) {
    auto info = std::make_unique<CWD_DruvInfo>();
    druv::OpenedPatch opened;
    EXPECT_EQ(info->Load(patch, 0, &opened).Status, druv::OpenStatus::kOk);
    druv::PatchCheck check(patch, 0);
    Reading reading;
    reading.Status = check.ReadHeader().Status;
    if (reading.Status == druv::CheckStatus::kOk)
        reading.Status = druv::WalkComparing(check, target, &reading.Comparison).Status;
    return reading;
}

// Besides one pass over the patch, only the header and description that the patch program reads
// and the tail searched for the trailer are read again, whatever the patch ends with and whatever
// the target is. A patch read once per question (check, trailer, comparison) reads it two or
// three times.
TEST(WalkComparing, ReadsThePatchOnce) {
    const Bytes a = RandomBytes(3 << 20, 1);
    const Bytes b = RandomBytes(3 << 20, 2);
    for (Ending ending : {Ending::kNoTrailer, Ending::kResultCrc, Ending::kNoResultCrc}) {
        const Bytes bytes = WrittenPatch(a, b, ending);
        for (const Bytes* content : {&a, &b}) {
            MemoryFile patch(bytes);
            MemoryFile target(*content);
            const Reading reading = ReadAsVerify(patch, target);
            ASSERT_EQ(reading.Status, druv::CheckStatus::kOk) << EndingName(ending);
            EXPECT_LE(patch.BytesRead,
                      bytes.size() + druv::kDescriptionBytes + druv::kTrailerScanBytes + 1024)
                << EndingName(ending) << ": a patch of " << bytes.size() << " bytes";
            // The target is read only where a record would change it, and not at all when the
            // trailer's CRC32 of the result answers instead.
            if (ending == Ending::kResultCrc) {
                EXPECT_FALSE(reading.Comparison.Compared);
                EXPECT_EQ(target.BytesRead, 0u);
            } else {
                EXPECT_TRUE(reading.Comparison.Compared);
                EXPECT_LE(target.BytesRead, content->size());
                EXPECT_EQ(reading.Comparison.Result, content == &b
                                                         ? druv::PatchedCheck::kPatched
                                                         : druv::PatchedCheck::kBytesDiffer);
            }
        }
    }
}

// The answers are CheckPatched's, for targets that are patched, changed inside or outside what
// the records write, of another size, and for records past the result size or overwriting each
// other.
TEST(WalkComparing, AnswersAsCheckPatchedDoes) {
    Bytes a = RandomBytes(200000, 3);
    Bytes b = a;
    for (std::size_t i = 1000; i < 150000; i += 997) b[i] ^= 0x5A;
    Bytes changedInside = b;
    changedInside[1000 + 997 * 20] ^= 1;
    Bytes changedOutside = b;
    changedOutside[500] ^= 1;
    Bytes shorter(b.begin(), b.end() - 1);
    const Bytes builtPast = PatchBuilder().Header(10).Position(8, {1, 2, 3}).End().Data;
    const Bytes builtTwice = PatchBuilder().Header(4).Position(1, {7}).Position(1, {8}).End().Data;
    const struct {
        const char* What;
        Bytes Patch;
        Bytes Target;
        druv::PatchedCheck Expected;
    } cases[] = {
        {"patched", WrittenPatch(a, b, Ending::kNoTrailer), b, druv::PatchedCheck::kPatched},
        {"the original", WrittenPatch(a, b, Ending::kNoTrailer), a,
         druv::PatchedCheck::kBytesDiffer},
        {"changed where a record writes", WrittenPatch(a, b, Ending::kNoResultCrc), changedInside,
         druv::PatchedCheck::kBytesDiffer},
        {"changed where no record writes", WrittenPatch(a, b, Ending::kNoResultCrc), changedOutside,
         druv::PatchedCheck::kPatched},
        {"one byte short", WrittenPatch(a, b, Ending::kNoTrailer), shorter,
         druv::PatchedCheck::kSizeDiffers},
        {"a record past the result size", builtPast, Bytes(10, 1),
         druv::PatchedCheck::kBytesDiffer},
        {"a record overwritten by another", builtTwice, Bytes{0, 8, 0, 0},
         druv::PatchedCheck::kBytesDiffer},
    };
    for (const auto& c : cases) {
        MemoryFile patch(c.Patch);
        MemoryFile target(c.Target);
        const Reading reading = ReadAsVerify(patch, target);
        ASSERT_EQ(reading.Status, druv::CheckStatus::kOk) << c.What;
        EXPECT_TRUE(reading.Comparison.Compared) << c.What;
        EXPECT_EQ(reading.Comparison.Result, c.Expected) << c.What;
        MemoryFile patchAgain(c.Patch);
        MemoryFile targetAgain(c.Target);
        EXPECT_EQ(druv::CheckPatched(patchAgain, 0, targetAgain), c.Expected) << c.What;
    }
}

// A target that fails a read gives its system code once the walk is done; a damaged patch is
// still named first, as the walk reaches its damage whatever the target did.
TEST(WalkComparing, ATargetThatCannotBeReadIsToldAfterTheWholeWalk) {
    ScratchDir dir;
    const Bytes a = RandomBytes(100000, 4);
    Bytes b = a;
    for (std::size_t i = 0; i < b.size(); i += 5000) b[i] ^= 0x11;
    WriteFileBytes(dir.Path(u"t"), b);
    const Bytes whole = WrittenPatch(a, b, Ending::kNoTrailer);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
    const struct {
        const char* What;
        const Bytes* Patch;
        druv::CheckStatus Status;
    } cases[] = {
        {"a whole patch", &whole, druv::CheckStatus::kOk},
        {"a patch cut in half", &cut, druv::CheckStatus::kBadRecord},
    };
    for (const auto& c : cases) {
        CScriptedFiles seam;
        seam.FailAt(Effect::kRead, 3, ERROR_WRITE_FAULT);
        std::unique_ptr<CVELK_IFile> target =
            seam.Open(dir.Path(u"t").c_str(), kModeRead, kShareRead);
        ASSERT_NE(target, nullptr);
        MemoryFile patch(*c.Patch);
        const Reading reading = ReadAsVerify(patch, *target);
        EXPECT_GE(seam.Calls(Effect::kRead), 3) << c.What;
        EXPECT_EQ(reading.Status, c.Status) << c.What;
        if (c.Status != druv::CheckStatus::kOk) continue;
        EXPECT_EQ(reading.Comparison.Result, druv::PatchedCheck::kTargetNotRead) << c.What;
        EXPECT_EQ(reading.Comparison.SystemError, static_cast<std::uint32_t>(ERROR_WRITE_FAULT))
            << c.What;
    }
}

}  // namespace
