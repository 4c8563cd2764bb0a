/*
 * Tests acquireInstance and the guard around it without a real lock or real time. The fake
 * platform answers from fields that a test sets, counts the calls it receives and moves its own
 * clock forward by the length of each pause, so a fifteen-second wait finishes at once. Each test
 * then compares the outcome with those counters to show which steps ran and how often. The fields
 * must be set before acquiring, because the whole algorithm runs inside that one call.
 */
#include "runner/native/single_instance.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace vesk::runner::native {
namespace {

// A scripted lock and a clock that advances only when the algorithm pauses.
class FakeInstancePlatform : public InstancePlatform {
public:
    LockState createLock() override
    {
        ++creates;
        return lockState;
    }
    bool tryTakeLock() override
    {
        ++takeAttempts;
        // An empty function counts as false and is not called, so a test that sets no rule gets a
        // lock that can never be taken.
        return takeWhen && takeWhen(now);
    }
    bool activateRunningInstance() override
    {
        ++activationAttempts;
        return activateWhen && activateWhen(now);
    }
    void pause(std::chrono::milliseconds duration) override
    {
        ++pauses;
        // The clock moves nowhere else, so an algorithm that looped without pausing would never
        // reach its time limit here.
        now += static_cast<std::uint64_t>(duration.count());
    }
    std::uint64_t nowMs() override { return now; }
    void release() override
    {
        ++releases;
        // The guard owns and destroys the platform, so a count that is read afterwards has to live
        // outside the fake.
        if (releaseCounter) {
            ++*releaseCounter;
        }
    }

    LockState lockState = LockState::Held;
    std::function<bool(std::uint64_t)> takeWhen;
    std::function<bool(std::uint64_t)> activateWhen;
    // A start far above 15000 catches a limit compared with the clock itself instead of with the
    // elapsed time.
    std::uint64_t now = 1000000;
    int creates = 0;
    int takeAttempts = 0;
    int activationAttempts = 0;
    int pauses = 0;
    int releases = 0;
    int *releaseCounter = nullptr;
};

TEST(SingleInstance, FirstStartOwnsTheLockAtOnce)
{
    FakeInstancePlatform platform;
    platform.lockState = InstancePlatform::LockState::Created;
    EXPECT_EQ(acquireInstance(platform, false), InstanceOutcome::Owner);
    EXPECT_EQ(platform.takeAttempts, 0);
    EXPECT_EQ(platform.activationAttempts, 0);
}

TEST(SingleInstance, NoLockObjectIsUnavailable)
{
    FakeInstancePlatform platform;
    platform.lockState = InstancePlatform::LockState::Failed;
    // Even when waiting is asked for, a failed creation ends the call without a single pause.
    EXPECT_EQ(acquireInstance(platform, true), InstanceOutcome::Unavailable);
    EXPECT_EQ(platform.pauses, 0);
}

TEST(SingleInstance, SecondStartHandsOverToTheRunningInstance)
{
    FakeInstancePlatform platform;
    platform.activateWhen = [](std::uint64_t) { return true; };
    EXPECT_EQ(acquireInstance(platform, false), InstanceOutcome::HandedOver);
    EXPECT_EQ(platform.activationAttempts, 1);
    EXPECT_EQ(platform.pauses, 0);
}

TEST(SingleInstance, KeepsPollingWhileTheRunningInstanceHasNoWindowYet)
{
    FakeInstancePlatform platform;
    const std::uint64_t start = platform.now;
    // Rounds run at 0, 100 and so on up to 700 ms, so the eighth round is the first to succeed,
    // after seven pauses.
    platform.activateWhen = [start](std::uint64_t now) { return now >= start + 700; };
    EXPECT_EQ(acquireInstance(platform, false), InstanceOutcome::HandedOver);
    EXPECT_EQ(platform.pauses, 7); // every 100 ms
    EXPECT_EQ(platform.takeAttempts, 8); // the lock is tried first on every round
}

TEST(SingleInstance, TakesALockThatIsReleasedOrAbandoned)
{
    FakeInstancePlatform platform;
    const std::uint64_t start = platform.now;
    platform.takeWhen = [start](std::uint64_t now) { return now >= start + 300; };
    platform.activateWhen = [](std::uint64_t) { return false; };
    EXPECT_EQ(acquireInstance(platform, false), InstanceOutcome::Owner);
    EXPECT_EQ(platform.pauses, 3);
}

TEST(SingleInstance, WaitForRestartNeverActivatesAndWaitsForTheRelease)
{
    FakeInstancePlatform platform;
    const std::uint64_t start = platform.now;
    platform.takeWhen = [start](std::uint64_t now) { return now >= start + 2500; };
    // Activation would succeed here, so an algorithm that tried it would return HandedOver and
    // fail the test.
    platform.activateWhen = [](std::uint64_t) { return true; };
    EXPECT_EQ(acquireInstance(platform, true), InstanceOutcome::Owner);
    EXPECT_EQ(platform.activationAttempts, 0);
    EXPECT_EQ(platform.now, start + 2500);
}

TEST(SingleInstance, GivesUpAfterFifteenSeconds)
{
    for (const bool waitForRestart : { false, true }) {
        SCOPED_TRACE(waitForRestart ? "wait for restart" : "activate");
        FakeInstancePlatform platform;
        const std::uint64_t start = platform.now;
        EXPECT_EQ(acquireInstance(platform, waitForRestart), InstanceOutcome::NotResponding);
        // At exactly 15000 ms the algorithm still goes on; one more 100 ms pause takes it over the
        // limit, hence the upper bound of 15100.
        EXPECT_GT(platform.now, start + 15000);
        EXPECT_LE(platform.now, start + 15100);
        EXPECT_EQ(platform.activationAttempts, waitForRestart ? 0 : platform.takeAttempts);
    }
}

TEST(SingleInstance, GuardReleasesTheLockWhenItGoesOrAtOnceWhenNotOwned)
{
    int releases = 0;
    {
        auto platform = std::make_unique<FakeInstancePlatform>();
        platform->lockState = InstancePlatform::LockState::Created;
        platform->releaseCounter = &releases;
        SingleInstanceGuard guard(std::move(platform));
        EXPECT_EQ(guard.acquire(false), InstanceOutcome::Owner);
        EXPECT_TRUE(guard.owned());
        EXPECT_EQ(releases, 0);
    }
    // Leaving the block destroyed the guard, which released the lock exactly once.
    EXPECT_EQ(releases, 1);

    releases = 0;
    auto platform = std::make_unique<FakeInstancePlatform>();
    platform->activateWhen = [](std::uint64_t) { return true; };
    platform->releaseCounter = &releases;
    SingleInstanceGuard guard(std::move(platform));
    EXPECT_EQ(guard.acquire(false), InstanceOutcome::HandedOver);
    EXPECT_FALSE(guard.owned());
    // This guard is still in scope, so the release came from acquire and not from the destructor.
    EXPECT_EQ(releases, 1);
}

} // namespace
} // namespace vesk::runner::native
