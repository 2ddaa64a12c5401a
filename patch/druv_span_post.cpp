// The span writer's posted writes: the spans put out on a thread of their own, in batches.
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "file/velk_file.h"
#include "patch/druv_spans.h"
#include "platform/thread.h"

namespace druv {

namespace {

// The thread that puts out the spans posted to it, and the two batches they are posted in: one
// being filled by the writer, one being put out. A batch holds spans back to back, each with its
// runs and the target's end before it; the thread reads each span's gaps and writes it, in order,
// so that every call on the target comes from it, the calls the writer on its own thread would
// make. Handing over a whole batch at a time keeps the two threads' waits for each other rare.
// After a failure the spans not yet out are dropped, as the writer stops there.
class ThreadSpanPost final : public SpanPost {
  public:
    // A span always starts with room for a whole one (the writer's capacity) and its runs.
    static constexpr std::uint32_t kBatchRuns = 4 * SpanWriter::kMaxRuns;
    static constexpr std::uint32_t kBatchSpans = 1024;

    ThreadSpanPost(CVELK_IFile& target, unsigned char* original, std::uint32_t capacity)
        : Target(target), Original(original), Capacity(capacity), Bytes(capacity + capacity / 2) {}
    ~ThreadSpanPost() override {
        if (!Thread.Joinable()) return;
        {
            CLockHold hold(Guard);
            Stopping = true;
            Woken.WakeAll();
        }
        Thread.Join();  // a batch handed over goes out first
    }
    ThreadSpanPost(const ThreadSpanPost&) = delete;
    ThreadSpanPost& operator=(const ThreadSpanPost&) = delete;

    bool Start() {
        for (Batch* batch : {&Filling, &Out}) {
            batch->Bytes.reset(new (std::nothrow) unsigned char[Bytes]);
            if (!batch->Bytes) return false;
            batch->Runs.reserve(kBatchRuns);
            batch->Spans.reserve(kBatchSpans);
        }
        return Thread.Start(&ThreadSpanPost::Run, this);
    }

    // Where the next span's bytes are gathered.
    unsigned char* Room() override { return Filling.Bytes.get() + Filling.Used; }
    // The span gathered at Room(): `size` bytes for the target at `start`, its runs, and the
    // target's end before it (-1 when unknown). Once the batch has no room for another whole span,
    // it is handed over, after the batch before it is out: kOk, or that batch's failure (the
    // system's code in `error`), and then nothing more is taken.
    SpanStatus Put(std::uint64_t start, std::uint32_t size, const SpanRun* runs,
                   std::size_t runCount, std::int64_t end, DWORD* error) override {
        Filling.Spans.push_back({start, Filling.Used,
                                 static_cast<std::uint32_t>(Filling.Runs.size()),
                                 static_cast<std::uint32_t>(runCount), end});
        Filling.Runs.insert(Filling.Runs.end(), runs, runs + runCount);
        Filling.Used += size;
        const bool full = Filling.Used + Capacity > Bytes ||
                          Filling.Runs.size() + SpanWriter::kMaxRuns > kBatchRuns ||
                          Filling.Spans.size() == kBatchSpans;
        return full ? Hand(error) : SpanStatus::kOk;
    }
    // Hands over what is gathered, then waits for it to be out: the first failure, or kOk; the
    // calls made are added to `calls`.
    SpanStatus Done(DWORD* error, std::uint64_t* calls) override {
        SpanStatus status = Filling.Spans.empty() ? SpanStatus::kOk : Hand(error);
        CLockHold hold(Guard);
        Woken.Wait(hold, [&] { return !Busy; });
        *error = Error;
        *calls += Calls;
        Calls = 0;
        if (status == SpanStatus::kOk) status = Status;
        return status;
    }

  private:
    struct Piece {
        std::uint64_t Start;     // the target position of its first byte
        std::uint32_t Offset;    // in the batch's bytes
        std::uint32_t FirstRun;  // in the batch's runs
        std::uint32_t RunCount;
        std::int64_t End;  // the target's end before it
    };
    struct Batch {
        std::unique_ptr<unsigned char[]> Bytes;
        std::uint32_t Used = 0;
        std::vector<SpanRun> Runs;
        std::vector<Piece> Spans;
    };

    SpanStatus Hand(DWORD* error) {
        CLockHold hold(Guard);
        Woken.Wait(hold, [&] { return !Busy; });
        if (Status != SpanStatus::kOk) {
            *error = Error;
            return Status;
        }
        std::swap(Filling, Out);
        Filling.Used = 0;
        Filling.Runs.clear();
        Filling.Spans.clear();
        Busy = true;
        Woken.WakeAll();
        return SpanStatus::kOk;
    }

    static void Run(void* self) {
        auto& post = *static_cast<ThreadSpanPost*>(self);
        for (;;) {
            {
                CLockHold hold(post.Guard);
                post.Woken.Wait(hold, [&] { return post.Busy || post.Stopping; });
                if (!post.Busy) return;
            }
            // The batch out is this thread's until it says it is done with it.
            std::uint64_t calls = 0;
            SpanStatus status = SpanStatus::kOk;
            DWORD error = 0;
            const Batch& out = post.Out;
            for (const Piece& span : out.Spans) {
                status = SpanWriter::PutSpan(
                    post.Target, &calls, span.Start, out.Bytes.get() + span.Offset, post.Original,
                    out.Runs.data() + span.FirstRun, span.RunCount, span.End);
                if (status != SpanStatus::kOk) {
                    error = GetLastError();
                    break;
                }
            }
            CLockHold hold(post.Guard);
            if (status != SpanStatus::kOk) {
                post.Status = status;
                post.Error = error;
            }
            post.Calls += calls;
            post.Busy = false;
            post.Woken.WakeAll();
        }
    }

    CVELK_IFile& Target;
    unsigned char* Original;  // the gaps' buffer: the writer's, which it never uses meanwhile
    std::uint32_t Capacity;   // the writer's, for one span
    std::uint32_t Bytes;      // of each batch
    Batch Filling;            // the writer's
    Batch Out;                // the thread's while Busy
    CLock Guard;              // over what follows, and which batch is whose
    CCondition Woken;         // a batch handed over or out, or the stop
    bool Busy = false;
    bool Stopping = false;
    SpanStatus Status = SpanStatus::kOk;  // the first failure; it stays
    DWORD Error = 0;
    std::uint64_t Calls = 0;
    CThread Thread;
};

}  // namespace

std::unique_ptr<SpanPost> MakeSpanPost(CVELK_IFile& target, unsigned char* original,
                                       std::uint32_t capacity) {
    std::unique_ptr<ThreadSpanPost> post(new (std::nothrow)
                                             ThreadSpanPost(target, original, capacity));
    if (!post || !post->Start()) return nullptr;
    return post;
}

}  // namespace druv
