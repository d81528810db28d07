/*
 * Drives Checkpoint, the gate a worker loop passes through with proceed() on each step. Stopping
 * works through the shared stop flag or requestStop(), and it makes proceed() return false. A
 * pause makes proceed() block until resume or stop. Positions given to proceed() reach a
 * ProgressSink at a limited rate. The tests use real threads and sleeps, so their margins are
 * loose.
 */
#include "core/Checkpoint.h"
#include "core/ProgressSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace imagrex {
namespace {

using namespace std::chrono_literals;

// Records only positions: how many reached the sink and the last one, read after the loop.
class CountingProgress final : public ProgressSink {
public:
    void setRange(std::int64_t, std::int64_t) override {}
    void setPos(std::int64_t position) override {
        ++calls;
        last = position;
    }
    void setStatus(const std::string&) override {}
    std::atomic<int> calls{0};
    std::atomic<std::int64_t> last{-1};
};

TEST(Checkpoint, StopsPausesAndResumesALoopOnAnotherThread) {
    std::atomic<bool> stop{false};
    Checkpoint checkpoint(stop);
    std::atomic<std::int64_t> steps{0};
    std::thread loop([&] {
        while (checkpoint.proceed()) {
            ++steps;
            std::this_thread::sleep_for(1ms);
        }
    });
    while (steps.load() < 5) std::this_thread::sleep_for(1ms);
    // The loop may be mid-step when the pause lands, so it can finish one more step; hence the
    // held + 1 below.
    checkpoint.pause();
    std::this_thread::sleep_for(20ms); // the loop reaches its checkpoint and waits there
    std::int64_t held = steps.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_LE(steps.load(), held + 1) << "a paused loop does no work";
    EXPECT_TRUE(checkpoint.paused());
    checkpoint.resume();
    // The deadline makes a resume that never takes effect fail the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (steps.load() <= held + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GT(steps.load(), held + 1) << "and goes on after resume";
    checkpoint.requestStop();
    loop.join();
    // A stop stays in force after the loop ends, until clearStop() lifts it.
    EXPECT_FALSE(checkpoint.proceed());
    checkpoint.clearStop();
    EXPECT_TRUE(checkpoint.proceed());
}

// The loop thread blocks in a paused proceed(), and only the flag is set afterwards; proceed()
// must still return false though nothing wakes it.
TEST(Checkpoint, AStopEndsAPauseEvenWhenOnlyTheFlagIsSet) {
    std::atomic<bool> stop{false};
    Checkpoint checkpoint(stop);
    checkpoint.pause();
    std::atomic<bool> ended{false};
    std::thread loop([&] {
        EXPECT_FALSE(checkpoint.proceed());
        ended = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(ended.load());
    stop = true; // as a page's Stop sets it, waking no one
    loop.join();
    EXPECT_TRUE(ended.load());
}

TEST(Checkpoint, ProgressIsPassedOnAtMostTenTimesASecond) {
    std::atomic<bool> stop{false};
    CountingProgress progress;
    Checkpoint checkpoint(stop, &progress);
    // 100000 quick calls take far less than a second, so only the first position and at most a
    // couple of later ones pass.
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(checkpoint.proceed(i));
    EXPECT_GE(progress.calls.load(), 1) << "the first position goes through at once";
    EXPECT_LE(progress.calls.load(), 3);
    // report() goes past the rate limit.
    checkpoint.report(100000);
    EXPECT_EQ(progress.last.load(), 100000) << "the end of a phase is always reported";
}

} // namespace
} // namespace imagrex
