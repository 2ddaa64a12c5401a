// Test helpers: a scratch folder with UTF-16 paths, and whole-file read/write through the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace druv {
struct WriteOptions;
struct WriteStats;
}  // namespace druv

// A fresh folder per test, removed with everything in it when the object goes away. Paths are
// UTF-16 with backslash separators on every platform (the stand-in maps them to slashes).
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::u16string& Path() const { return Root; }
    std::u16string Path(const std::u16string& name) const { return Root + u"\\" + name; }
    void MakeDir(const std::u16string& name) const;

  private:
    std::u16string Root;
};

void WriteFileBytes(const std::u16string& path, const Bytes& bytes);
Bytes ReadFileBytes(const std::u16string& path);
bool FileExists(const std::u16string& path);
void RemoveFile(const std::u16string& path);
// `path` as std::filesystem takes it on this platform.
std::filesystem::path ToFsPath(const std::u16string& path);
std::int64_t FileSizeOf(const std::u16string& path);
// Makes a file of `size` bytes without writing them (sparse where the file system allows).
void MakeSizedFile(const std::u16string& path, std::int64_t size);

Bytes RandomBytes(std::size_t n, std::uint32_t seed);

// The patch from `a` to `b` that the project's writer makes, held in memory; when the writer
// fails, a test failure and no bytes. `stats`, when given, gets the writer's.
Bytes PatchBytes(const Bytes& a, const Bytes& b);
Bytes PatchBytes(const Bytes& a, const Bytes& b, const druv::WriteOptions& options,
                 druv::WriteStats* stats = nullptr);

// Writes at `path` the patch from `a` to `b` that the project's writer makes; false when the
// writer fails.
bool WritePatchFile(const std::u16string& path, const Bytes& a, const Bytes& b,
                    const druv::WriteOptions& options, druv::WriteStats* stats);

#ifndef _WIN32
// A tmpfs of `size` (as mount takes it: "2m") on the folder `posixPath` for as long as it lives:
// a real volume that fills up. Mounting needs root; Mounted() says whether it took, and errno
// then holds the system's cause.
class SmallVolume {
  public:
    SmallVolume(std::string posixPath, const char* size);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;
    bool Mounted() const { return IsMounted; }

  private:
    std::string Path;
    bool IsMounted;
};
#endif

// Appends `bytes` (patches themselves are built with tests/patch_builder.h).
void PutBytes(Bytes& out, const Bytes& bytes);
