// Benchmark of CRC-32: the kernels on a memory buffer against a plain read of it, ISA-L, zlib and
// the table loop, and CVELK_File::GetCRC32 of a large cached file against plain reads of it in the
// same chunks. The 32-bit Windows build (run under emulation) has no ISA-L or zlib: its figures are
// ratios to the plain reads, which the emulator slows down alike.
#if __has_include(<isa-l/crc.h>) && __has_include(<zlib.h>)
#include <isa-l/crc.h>
#include <zlib.h>
#define DRUV_BENCH_REFERENCES 1
#else
#define DRUV_BENCH_REFERENCES 0
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file/crc32.h"
#include "file/velk_file.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string Path = "/tmp/druv_bench_crc.bin";
    std::uint64_t FileBytes = std::uint64_t{4} << 30;
    std::size_t BufferBytes = std::size_t{32} << 20;
    int FileRuns = 5;
    int KernelRuns = 9;
    bool Keep = false;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: bench_crc [--file PATH] [--file-mib N] [--buffer-mib N] [--file-runs N]\n"
                 "                 [--kernel-runs N] [--keep]\n"
                 "  --keep  leaves the test file in place (it is reused when its size matches)\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--keep") {
            o->Keep = true;
        } else if (a == "--file" && hasValue) {
            o->Path = argv[++i];
        } else if (a == "--file-mib" && hasValue) {
            o->FileBytes = std::strtoull(argv[++i], nullptr, 10) << 20;
        } else if (a == "--buffer-mib" && hasValue) {
            o->BufferBytes = std::strtoull(argv[++i], nullptr, 10) << 20;
        } else if (a == "--file-runs" && hasValue) {
            o->FileRuns = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--kernel-runs" && hasValue) {
            o->KernelRuns = std::max(1, std::atoi(argv[++i]));
        } else {
            return false;
        }
    }
    return o->FileBytes > 0 && o->BufferBytes > 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Kilobytes from a "Vm...:" line of /proc/self/status.
long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t len = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':') {
            return std::atol(line.c_str() + len + 1);
        }
    }
    return -1;
}

// Restarts VmHWM at the current resident size, so the next peak belongs to what runs next. Under
// Wine the files would be the emulator's, whose memory is not the program's: not measured there.
bool ResetPeakRss() {
#ifdef _WIN32
    return false;
#else
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
#endif
}

void FillRandom(unsigned char* p, std::size_t n, std::uint64_t* state) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t x = *state;  // xorshift64*: quick, and defeats any compression or dedupe
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        *state = x;
        const std::uint64_t v = x * 0x2545F4914F6CDD1Dull;
        std::memcpy(p + i, &v, 8);
    }
    for (std::size_t i = n & ~std::size_t{7}; i < n; ++i) p[i] = static_cast<unsigned char>(i);
}

std::u16string ToU16(const std::string& s) {
    return {s.begin(), s.end()};
}  // ASCII paths

// Writes the test file with real (non-sparse) random data when it is missing or of another size.
bool PrepareFile(const Options& o, bool* created) {
    *created = false;
    CVELK_File probe;
    if (probe.Open(ToU16(o.Path).c_str(), kModeRead, kShareReadWrite) &&
        probe.GetFileSize() == static_cast<std::int64_t>(o.FileBytes)) {
        return true;
    }
    probe.Close();
    std::printf("writing %llu MiB of random data to %s ...\n",
                static_cast<unsigned long long>(o.FileBytes >> 20), o.Path.c_str());
    std::FILE* f = std::fopen(o.Path.c_str(), "wb");
    if (f == nullptr) return false;
    std::vector<unsigned char> block(std::size_t{32} << 20);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (std::uint64_t left = o.FileBytes; left > 0 && ok;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        FillRandom(block.data(), n, &state);
        ok = std::fwrite(block.data(), 1, n, f) == n;
        left -= n;
    }
    ok = std::fclose(f) == 0 && ok;
    *created = ok;
    return ok;
}

// A CRC-32 that does not share the kernels' code: ISA-L, or else the byte-at-a-time table loop.
// Takes and returns the finished CRC, starting from 0.
std::uint32_t ReferenceCrc(std::uint32_t crc, const unsigned char* p, std::size_t n) {
#if DRUV_BENCH_REFERENCES
    return crc32_gzip_refl(crc, const_cast<unsigned char*>(p), n);
#else
    return Crc32UpdateBytewise(crc ^ 0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu;
#endif
}

// Reads every 8 bytes of the buffer once: the floor for any CRC of it.
std::uint64_t PlainRead(const unsigned char* p, std::size_t n) {
    std::uint64_t x = 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        x ^= v;
    }
    return x;
}

// One pass of the file through CVELK_File::Read in GetCRC32's chunk size; ISA-L's CRC of it, or
// no CRC when `crc` is null.
bool ReadWholeFile(const Options& o, std::uint32_t* crc) {
    CVELK_File f;
    if (!f.Open(ToU16(o.Path).c_str(), kModeRead, kShareRead)) return false;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[CVELK_File::kCrcChunk]);
    std::uint32_t value = 0;
    for (std::uint64_t left = o.FileBytes; left > 0;) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(left, CVELK_File::kCrcChunk));
        if (f.Read(buffer.get(), n) != n) return false;
        if (crc != nullptr) value = ReferenceCrc(value, buffer.get(), n);
        left -= n;
    }
    if (crc != nullptr) *crc = value;
    return true;
}

struct FileResult {
    double ReadSeconds = 0;
    double CrcSeconds = 0;
    double CrcRatio = 0;    // median over rounds of plain read time / GetCRC32 time
    long PeakKiB = -1;      // VmHWM during the GetCRC32 runs, above the resident size before them
    long BaselineKiB = -1;  // resident size before them
    bool Ok = false;
};

FileResult BenchFile(const Options& o) {
    FileResult r;
    bool created = false;
    if (!PrepareFile(o, &created)) {
        std::fprintf(stderr, "cannot create %s\n", o.Path.c_str());
        return r;
    }
    std::uint32_t expected = 0;
    if (!ReadWholeFile(o, &expected)) {  // also pulls the file into the page cache
        std::fprintf(stderr, "cannot read %s\n", o.Path.c_str());
        return r;
    }
    std::vector<double> reads;
    std::vector<double> crcs;
    long peak = 0;
    r.Ok = true;
    for (int run = 0; run < o.FileRuns && r.Ok; ++run) {
        auto t = Clock::now();
        r.Ok = ReadWholeFile(o, nullptr);
        reads.push_back(Seconds(t));

        CVELK_File f;
        r.Ok = r.Ok && f.Open(ToU16(o.Path).c_str(), kModeRead, kShareRead);
        const long before = StatusKiB("VmRSS");
        const bool reset = ResetPeakRss();
        t = Clock::now();
        const std::uint32_t got = f.GetCRC32();
        crcs.push_back(Seconds(t));
        if (reset) {
            peak = std::max(peak, StatusKiB("VmHWM") - before);
            r.BaselineKiB = before;
        }
        if (got != expected) {
            std::fprintf(stderr, "GetCRC32 gave %08X, the reference %08X\n", got, expected);
            r.Ok = false;
        }
    }
    r.ReadSeconds = Median(reads);
    r.CrcSeconds = Median(crcs);
    // Ratios within a round compare runs close in time, which matters on a shared machine.
    std::vector<double> crcRatios;
    for (std::size_t i = 0; i < crcs.size(); ++i) crcRatios.push_back(reads[i] / crcs[i]);
    r.CrcRatio = Median(crcRatios);
    r.PeakKiB = r.BaselineKiB >= 0 ? peak : -1;
    if (!o.Keep) std::remove(o.Path.c_str());
    return r;
}

struct KernelResult {
    std::string Name;
    double Seconds = 0;
    bool Ok = true;
};

using BufferCrc = std::function<std::uint32_t(const unsigned char*, std::size_t)>;

std::vector<KernelResult> BenchKernels(const Options& o) {
    std::vector<unsigned char> buffer(o.BufferBytes);
    std::uint64_t state = 12345;
    FillRandom(buffer.data(), buffer.size(), &state);
    // ISA-L and zlib both take and return the finished (inverted) CRC and start from 0, so one
    // call over the buffer is the same work as Reset, Update and Value here.
    const std::uint32_t expected = ReferenceCrc(0, buffer.data(), buffer.size());
    const std::uint32_t plainSeed =
        static_cast<std::uint32_t>(PlainRead(buffer.data(), buffer.size()));

    struct Entry {
        std::string Name;
        BufferCrc Crc;
        bool Slow;
    };
    std::vector<Entry> entries;
    // Not a CRC: its "result" is made to match, so it stays in the table as the reference.
    entries.push_back({"plain read (8-byte xor)",
                       [expected, plainSeed](const unsigned char* p, std::size_t n) {
                           return static_cast<std::uint32_t>(PlainRead(p, n)) ^ plainSeed ^
                                  expected;
                       },
                       false});
    entries.push_back({"CCrc32::Update",
                       [](const unsigned char* p, std::size_t n) {
                           CCrc32 c;
                           c.Update(p, n);
                           return c.Value();
                       },
                       false});
    for (const Crc32KernelInfo& k : Crc32AvailableKernels()) {
        const Crc32Kernel fn = k.Update;
        entries.push_back({std::string("kernel ") + k.Name,
                           [fn](const unsigned char* p, std::size_t n) {
                               return fn(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu;
                           },
                           false});
    }
#if DRUV_BENCH_REFERENCES
    entries.push_back({"isa-l crc32_gzip_refl",
                       [](const unsigned char* p, std::size_t n) {
                           return crc32_gzip_refl(0, const_cast<unsigned char*>(p), n);
                       },
                       false});
    entries.push_back({"zlib crc32",
                       [](const unsigned char* p, std::size_t n) {
                           uLong c = crc32(0, nullptr, 0);
                           // zlib counts in uInt: feed it in pieces below 1 GiB.
                           for (std::size_t done = 0; done < n;) {
                               const std::size_t piece = std::min<std::size_t>(n - done, 1u << 30);
                               c = crc32(c, p + done, static_cast<uInt>(piece));
                               done += piece;
                           }
                           return static_cast<std::uint32_t>(c);
                       },
                       false});
#endif
    entries.push_back({"bytewise table",
                       [](const unsigned char* p, std::size_t n) {
                           return Crc32UpdateBytewise(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu;
                       },
                       true});

    // Rounds go through every entry in turn, so a change in the machine's load falls on all.
    std::vector<KernelResult> out(entries.size());
    std::vector<std::vector<double>> times(entries.size());
    for (int run = 0; run < o.KernelRuns; ++run) {
        for (std::size_t e = 0; e < entries.size(); ++e) {
            if (entries[e].Slow && run >= 3) continue;
            const auto t = Clock::now();
            const std::uint32_t got = entries[e].Crc(buffer.data(), buffer.size());
            times[e].push_back(Seconds(t));
            out[e].Ok = (run == 0 || out[e].Ok) && got == expected;
        }
    }
    for (std::size_t e = 0; e < entries.size(); ++e) {
        out[e].Name = entries[e].Name;
        out[e].Seconds = Median(times[e]);
    }
    return out;
}

bool SelfCheck() {
    static const char kText[] = "123456789";
    auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(kText));
    CCrc32 c;
    c.Update(kText, 9);
    bool ok = c.Value() == 0xCBF43926u && ReferenceCrc(0, p, 9) == 0xCBF43926u;
#if DRUV_BENCH_REFERENCES
    ok = ok && crc32(0, p, 9) == 0xCBF43926u;
#endif
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        Usage();
        return 2;
    }
    if (!SelfCheck()) {
        std::fprintf(stderr, "the three CRC-32 implementations disagree on \"123456789\"\n");
        return 1;
    }

    const auto kernels = BenchKernels(o);
    const double gb = 1e9;
    double isal = 0;
    double plain = 0;
    for (const auto& k : kernels) {
        if (k.Name.rfind("isa-l", 0) == 0) isal = k.Seconds;
        if (k.Name.rfind("plain read", 0) == 0) plain = k.Seconds;
    }
    std::printf(
        "\nCRC-32 of a %zu MiB buffer in memory, median of %d runs (3 for the table loop), %d-bit "
        "build\n",
        o.BufferBytes >> 20, o.KernelRuns, static_cast<int>(sizeof(void*) * 8));
    std::printf("  %-24s %10s %14s %14s  %s\n", "kernel", "GB/s", "speed / plain", "speed / ISA-L",
                "result");
    bool ok = true;
    for (const auto& k : kernels) {
        std::printf("  %-24s %10.2f %14.3f ", k.Name.c_str(), o.BufferBytes / k.Seconds / gb,
                    plain / k.Seconds);
        if (isal > 0) {
            std::printf("%14.3f  ", isal / k.Seconds);
        } else {
            std::printf("%14s  ", "-");
        }
        std::printf("%s\n", k.Ok ? "ok" : "WRONG");
        ok = ok && k.Ok;
    }

    const FileResult f = BenchFile(o);
    if (!f.Ok) return 1;
    const double fileBytes = static_cast<double>(o.FileBytes);
    std::printf("\n%llu MiB file in the page cache, %u MiB chunks, median of %d runs\n",
                static_cast<unsigned long long>(o.FileBytes >> 20), CVELK_File::kCrcChunk >> 20,
                o.FileRuns);
    std::printf("  %-24s %10s %10s\n", "", "seconds", "GB/s");
    std::printf("  %-24s %10.3f %10.2f\n", "plain Read loop", f.ReadSeconds,
                fileBytes / f.ReadSeconds / gb);
    std::printf("  %-24s %10.3f %10.2f\n", "GetCRC32", f.CrcSeconds, fileBytes / f.CrcSeconds / gb);
    std::printf("  GetCRC32 speed / plain read: %.3f (median of per-run ratios)\n", f.CrcRatio);
    if (f.PeakKiB >= 0) {
        std::printf(
            "  GetCRC32 peak memory (VmHWM above the %ld KiB resident before it): %ld KiB "
            "(%.1f MiB)\n",
            f.BaselineKiB, f.PeakKiB, f.PeakKiB / 1024.0);
    } else {
        std::printf("  GetCRC32 peak memory: not measured (/proc/self/clear_refs not writable)\n");
    }
    return ok ? 0 : 1;
}
