// Times CDruvPatcher::Apply against the record loop that reads every field straight from the file
// and writes each record with a seek and a write.
//
//   bench_apply PATCH TARGET buffered|loop|direct|writes [RUNS]
//
// "buffered" is the whole Apply (check walk, no journal, resize, records, flush to disk); "loop"
// the applier's record loop alone on the buffered patch, after the resize. Each run starts from an
// empty TARGET, which the patch resizes (sparse) and writes into. "direct" is the field-by-field
// loop: one read per field from the patch, one seek and one write per record on the target.
// "writes" is that loop's floor: the records are read into memory first (not timed), then only the
// resize and the target's seek and write per record are timed. Prints one line: mode, median
// seconds, records, peak resident memory (VmHWM).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "file/buffered_file.h"
#include "file/velk_file.h"
#include "patch/druv_apply.h"
#include "patch/druv_format.h"
#include "patch/druv_patcher.h"
#include "patch/druv_records.h"
#include "platform/utf16.h"

namespace {

long PeakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// What Apply does without the engine's buffer, check walk and spans: header, resize, then the
// record loop reading opcode, operand, length and data with one system call each, and writing
// each record with a seek and a write.
bool ApplyDirect(const std::u16string& patchPath, const std::u16string& targetPath,
                 unsigned char* data) {
    CVELK_File patch;
    CVELK_File target;
    if (!patch.Open(patchPath.c_str(), kModeRead, kShareRead) ||
        !target.Open(targetPath.c_str(), kModeReadWrite, kShareRead)) {
        return false;
    }
    druv::Header header{};
    if (druv::ReadHeader(patch, &header) != druv::HeaderStatus::kOk) return false;
    if (!target.SetFileSize(header.ResultSize) || !patch.Seek(header.RecordOffset)) return false;
    druv::RecordReader reader(patch, data);
    for (;;) {
        druv::Record record{};
        const druv::RecordStatus status = reader.Next(&record);
        if (status == druv::RecordStatus::kEnd) return true;
        if (status != druv::RecordStatus::kRecord ||
            !target.Seek(static_cast<std::int64_t>(record.Position)) ||
            target.Write(data, record.Length) != record.Length) {
            return false;
        }
    }
}

// The applier's record loop alone (spans, positioned calls) on the buffered patch: what Apply
// does after its checks, journal and resize, without the flush that Apply ends with.
bool ApplyLoop(const std::u16string& patchPath, const std::u16string& targetPath,
               CDruvPatcher* patcher) {
    CVELK_File patchFile;
    CVELK_File target;
    if (!patchFile.Open(patchPath.c_str(), kModeRead, kShareRead) ||
        !target.Open(targetPath.c_str(), kModeReadWrite, kShareRead)) {
        return false;
    }
    CBufferedReadFile patch(patchFile);
    druv::Header header{};
    if (druv::ReadHeader(patch, &header) != druv::HeaderStatus::kOk) return false;
    if (!target.SetFileSize(header.ResultSize) || !patch.Seek(header.RecordOffset)) return false;
    return patcher->ApplyRecords(patch, target) != 0;
}

struct Loaded {
    std::int64_t ResultSize = 0;
    std::vector<std::uint64_t> Positions;
    std::vector<std::uint16_t> Lengths;
    std::vector<unsigned char> Data;
};

bool LoadRecords(const std::u16string& patchPath, Loaded* out) {
    CVELK_File patch;
    druv::Header header{};
    if (!patch.Open(patchPath.c_str(), kModeRead, kShareRead) ||
        druv::ReadHeader(patch, &header) != druv::HeaderStatus::kOk ||
        !patch.Seek(header.RecordOffset)) {
        return false;
    }
    out->ResultSize = header.ResultSize;
    auto data = std::make_unique<unsigned char[]>(65536);
    CBufferedReadFile buffered(patch);
    druv::RecordReader reader(buffered, data.get());
    druv::Record record{};
    while (reader.Next(&record) == druv::RecordStatus::kRecord) {
        out->Positions.push_back(record.Position);
        out->Lengths.push_back(record.Length);
        out->Data.insert(out->Data.end(), data.get(), data.get() + record.Length);
    }
    return true;
}

// The target's side of Apply alone: resize, then one seek and one write per record.
bool WritesOnly(const Loaded& records, const std::u16string& targetPath) {
    CVELK_File target;
    if (!target.Open(targetPath.c_str(), kModeReadWrite, kShareRead) ||
        !target.SetFileSize(records.ResultSize)) {
        return false;
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < records.Positions.size(); ++i) {
        if (!target.Seek(static_cast<std::int64_t>(records.Positions[i])) ||
            target.Write(records.Data.data() + at, records.Lengths[i]) != records.Lengths[i]) {
            return false;
        }
        at += records.Lengths[i];
    }
    return true;
}

long CountRecords(const std::u16string& patchPath) {
    CVELK_File patch;
    druv::Header header{};
    if (!patch.Open(patchPath.c_str(), kModeRead, kShareRead) ||
        druv::ReadHeader(patch, &header) != druv::HeaderStatus::kOk ||
        !patch.Seek(header.RecordOffset)) {
        return -1;
    }
    auto data = std::make_unique<unsigned char[]>(65536);
    CBufferedReadFile buffered(patch);
    druv::RecordReader reader(buffered, data.get());
    long n = 0;
    druv::Record record{};
    while (reader.Next(&record) == druv::RecordStatus::kRecord) ++n;
    return n;
}

}  // namespace

std::int64_t ResultSizeOf(const std::u16string& patchPath) {
    CVELK_File patch;
    druv::OpenedPatch opened;
    if (!patch.Open(patchPath.c_str(), kModeRead, kShareRead) ||
        druv::OpenPatch(patch, 0, druv::StreamBound::kPatch, &opened).Status !=
            druv::OpenStatus::kOk)
        return 0;
    return opened.Fields.ResultSize;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: bench_apply PATCH TARGET buffered|loop|direct|writes|undo|no-undo "
                     "[RUNS]\n");
        return 2;
    }
    const std::u16string patchPath = Utf8ToUtf16(argv[1]);
    const std::u16string targetPath = Utf8ToUtf16(argv[2]);
    const std::string mode = argv[3];
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    const long records = CountRecords(patchPath);

    Loaded loaded;
    if (mode == "writes" && !LoadRecords(patchPath, &loaded)) return 1;
    std::vector<double> seconds;
    auto patcher = std::make_unique<CDruvPatcher>();
    // The journal's cost is measured by bench_dense.sh.
    patcher->Journal = druv::JournalMode::kNone;
    for (int i = 0; i < runs; ++i) {
        const bool inPlace = mode == "undo" || mode == "no-undo";
        {
            CVELK_File fresh;  // an empty target: every run resizes and writes from scratch
            if (!fresh.Open(targetPath.c_str(), kModeCreate, kShareRead)) return 1;
        }
        // undo/no-undo: a sparse original of the result size, so that every record overwrites
        // bytes the journal keeps (with undo) or not (no-undo).
        if (inPlace && ::truncate(argv[2], ResultSizeOf(patchPath)) != 0) return 1;
        patcher->Journal = mode != "undo" ? druv::JournalMode::kNone : druv::JournalMode::kBeside;
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            mode == "loop"     ? ApplyLoop(patchPath, targetPath, patcher.get())
            : mode == "direct" ? ApplyDirect(patchPath, targetPath, patcher->RecordBuffer)
            : mode == "writes" ? WritesOnly(loaded, targetPath)
                               : patcher->Apply(patchPath.c_str(), targetPath.c_str(), 0) != 0;
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) {
            std::fprintf(stderr, "apply failed: %s\n", Utf16ToUtf8(patcher->Message).c_str());
            return 1;
        }
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%-8s median %.3f s over %d runs, %ld records, peak %ld KiB\n", mode.c_str(),
                seconds[seconds.size() / 2], runs, records, PeakKiB());
    return 0;
}
