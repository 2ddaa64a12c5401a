// Scratch folders and whole-file helpers for the tests, on the platform's own file calls.
#include "tests/test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <utility>

#include "file/velk_file.h"
#include "patch/druv_writer.h"
#include "platform/win.h"
#include "tests/memory_file.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif

namespace fs = std::filesystem;

// Turns the helpers' backslash paths into what std::filesystem takes. On Windows the 16-bit units
// carry over one to one; elsewhere each backslash becomes a slash, so u"a\\b" names b inside a,
// and a name can't itself hold a backslash.
fs::path ToFsPath(const std::u16string& path) {
#ifdef _WIN32
    return fs::path(std::wstring(path.begin(), path.end()));
#else
    std::u16string slashed = path;
    for (char16_t& c : slashed) {
        if (c == u'\\') c = u'/';
    }
    return fs::path(slashed);
#endif
}

namespace {

std::u16string FromFsPath(const fs::path& p) {
#ifdef _WIN32
    const std::wstring w = p.wstring();
    return std::u16string(w.begin(), w.end());
#else
    std::u16string out = p.u16string();
    for (char16_t& c : out) {
        if (c == u'/') c = u'\\';
    }
    return out;
#endif
}

}  // namespace

ScratchDir::ScratchDir() {
    // One generator, seeded once, serves every ScratchDir of the process, so successive objects
    // draw on along one sequence.
    static std::mt19937 rng(std::random_device{}());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / ("druv-test-" + std::to_string(rng()));
        // False means the folder already exists, and another name is drawn, so a folder is never
        // shared with an earlier run. Other errors throw at once.
        if (fs::create_directory(candidate)) {
            // Must follow the creation, since canonical needs an existing path. It resolves links
            // in the temporary folder's path, so Root is absolute and free of them.
            Root = FromFsPath(fs::canonical(candidate));
            return;
        }
    }
    throw std::runtime_error("no scratch folder");
}

ScratchDir::~ScratchDir() {
    // The error code keeps remove_all from throwing file system errors out of a destructor; a
    // folder that can't be removed stays behind.
    std::error_code ec;
    fs::remove_all(ToFsPath(Root), ec);
}

void ScratchDir::MakeDir(const std::u16string& name) const {
    fs::create_directories(ToFsPath(Path(name)));
}

void WriteFileBytes(const std::u16string& path, const Bytes& bytes) {
    CVELK_File f;
    if (!f.Open(path.c_str(), kModeCreate, 0)) throw std::runtime_error("cannot create test file");
    // An empty vector makes an empty file with no Write call. A size past 32 bits is cut by the
    // cast, so the count returned can't equal it and the helper throws.
    if (!bytes.empty() &&
        f.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size())) != bytes.size()) {
        throw std::runtime_error("cannot write test file");
    }
}

Bytes ReadFileBytes(const std::u16string& path) {
    CVELK_File f;
    if (!f.Open(path.c_str(), kModeRead, kShareReadWrite))
        throw std::runtime_error("cannot open test file");
    Bytes out(static_cast<std::size_t>(f.GetFileSize()));
    if (!out.empty() && f.Read(out.data(), static_cast<std::uint32_t>(out.size())) != out.size()) {
        throw std::runtime_error("cannot read test file");
    }
    return out;
}

bool FileExists(const std::u16string& path) {
    return fs::exists(ToFsPath(path));
}

void RemoveFile(const std::u16string& path) {
    std::error_code ec;
    // A missing file is no error here, and a failed removal goes unreported.
    fs::remove(ToFsPath(path), ec);
}

std::int64_t FileSizeOf(const std::u16string& path) {
    return static_cast<std::int64_t>(fs::file_size(ToFsPath(path)));
}

void MakeSizedFile(const std::u16string& path, std::int64_t size) {
    CVELK_File f;
    if (!f.Open(path.c_str(), kModeCreate, 0) || !f.SetFileSize(size)) {
        throw std::runtime_error("cannot size test file");
    }
}

Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    // Keeps the low 8 bits of each draw. The standard fixes mt19937's sequence, so a seed gives
    // the same bytes on every platform.
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

void PutBytes(Bytes& out, const Bytes& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

namespace {

// The writer's run into memory; false when it fails.
bool WriteInMemory(const Bytes& a, const Bytes& b, const druv::WriteOptions& options,
                   druv::WriteStats* stats, Bytes* patch) {
    MemoryFile original(a);
    MemoryFile modified(b);
    MemoryFile out;
    druv::WriteStats own;
    if (druv::WritePatch(original, modified, out, options, stats != nullptr ? stats : &own)
            .Status != druv::WriteStatus::kOk)
        return false;
    *patch = std::move(out.Data);
    return true;
}

}  // namespace

Bytes PatchBytes(const Bytes& a, const Bytes& b) {
    return PatchBytes(a, b, druv::WriteOptions{});
}

Bytes PatchBytes(const Bytes& a, const Bytes& b, const druv::WriteOptions& options,
                 druv::WriteStats* stats) {
    Bytes patch;
    // Marks the test failed but lets it run on, with an empty patch.
    if (!WriteInMemory(a, b, options, stats, &patch)) ADD_FAILURE() << "the writer failed";
    return patch;
}

bool WritePatchFile(const std::u16string& path, const Bytes& a, const Bytes& b,
                    const druv::WriteOptions& options, druv::WriteStats* stats) {
    Bytes patch;
    // The patch is complete in memory before the file is created, so a failed writer leaves `path`
    // untouched. A failure to write the file throws instead of returning false.
    if (!WriteInMemory(a, b, options, stats, &patch)) return false;
    WriteFileBytes(path, patch);
    return true;
}

#ifndef _WIN32
SmallVolume::SmallVolume(std::string posixPath, const char* size)
    : Path(std::move(posixPath)),
      IsMounted(::mount("tmpfs", Path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) ==
                0) {}

SmallVolume::~SmallVolume() {
    // Without the test, a failed mount would lead to unmounting whatever else was mounted on that
    // folder.
    if (IsMounted) ::umount(Path.c_str());
}
#endif
