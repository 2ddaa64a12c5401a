// Proves the thread wrapper: a lock excludes, a condition wakes its waiters in turn, a thread's
// work is seen once it is joined, a thread object runs again after a join, and a thread outlives
// its object; natively (POSIX threads) and under Wine (the Windows API).
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Counter {
    CLock Lock;
    long Value = 0;
    int Rounds = 0;
};

void Count(void* context) {
    auto& counter = *static_cast<Counter*>(context);
    for (int i = 0; i < counter.Rounds; ++i) {
        const CLockHold hold(counter.Lock);
        // A read, a yield point and a write: without exclusion another thread's increments
        // between them are lost.
        const long seen = counter.Value;
        counter.Value = seen + 1;
    }
}

TEST(ThreadTest, TheLockExcludesEveryOtherThread) {
    Counter counter;
    counter.Rounds = 20000;
    std::vector<CThread> threads(4);
    for (CThread& t : threads) ASSERT_TRUE(t.Start(Count, &counter));
    for (CThread& t : threads) t.Join();
    EXPECT_EQ(counter.Value, 4L * counter.Rounds);
}

// Two threads take turns through one condition: each waits for its turn, records it and hands the
// turn on. A wait that does not let go of the lock, or a wake that is lost, hangs; a wait that
// returns before its test holds breaks the order.
struct Turns {
    CLock Lock;
    CCondition Changed;
    int Turn = 0;
    std::vector<int> Order;
    static constexpr int kRounds = 500;
};

struct Player {
    Turns* Shared;
    int Me;
};

void Play(void* context) {
    const auto& player = *static_cast<Player*>(context);
    Turns& t = *player.Shared;
    for (int i = 0; i < Turns::kRounds; ++i) {
        CLockHold hold(t.Lock);
        t.Changed.Wait(hold, [&] { return t.Turn == player.Me; });
        t.Order.push_back(player.Me);
        t.Turn = 1 - player.Me;
        t.Changed.WakeAll();
    }
}

TEST(ThreadTest, AConditionWakesEachWaiterInTurn) {
    Turns turns;
    Player second{&turns, 1};
    CThread other;
    ASSERT_TRUE(other.Start(Play, &second));
    Player first{&turns, 0};
    Play(&first);
    other.Join();
    ASSERT_EQ(turns.Order.size(), 2u * Turns::kRounds);
    for (std::size_t i = 0; i < turns.Order.size(); ++i)
        ASSERT_EQ(turns.Order[i], static_cast<int>(i % 2)) << "turn " << i;
}

void SetFlag(void* context) {
    *static_cast<int*>(context) += 1;
}

TEST(ThreadTest, AJoinedThreadsWorkIsSeenAndTheObjectRunsAgain) {
    int runs = 0;
    CThread thread;
    EXPECT_FALSE(thread.Joinable());
    thread.Join();  // none runs: nothing to wait for
    ASSERT_TRUE(thread.Start(SetFlag, &runs));
    EXPECT_TRUE(thread.Joinable());
    thread.Join();
    EXPECT_FALSE(thread.Joinable());
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(thread.Start(SetFlag, &runs));
    ASSERT_TRUE(thread.Start(SetFlag, &runs));  // joins the one before first
    thread.Join();
    EXPECT_EQ(runs, 3);
}

// One still running when its object ends runs on to its end, and its work is done then.
struct Gate {
    CLock Lock;
    CCondition Changed;
    bool Open = false;
    bool Done = false;
};

void PassGate(void* context) {
    auto& gate = *static_cast<Gate*>(context);
    CLockHold hold(gate.Lock);
    gate.Changed.Wait(hold, [&] { return gate.Open; });
    gate.Done = true;
    gate.Changed.WakeAll();
}

TEST(ThreadTest, AThreadWhoseObjectEndsRunsOn) {
    Gate gate;
    {
        CThread running;
        ASSERT_TRUE(running.Start(PassGate, &gate));
    }  // not waited for: the thread still waits at the gate
    CLockHold hold(gate.Lock);
    EXPECT_FALSE(gate.Done);
    gate.Open = true;
    gate.Changed.WakeAll();
    gate.Changed.Wait(hold, [&] { return gate.Done; });
    EXPECT_TRUE(gate.Done);
}

}  // namespace
