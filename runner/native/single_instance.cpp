/*
 * Decides whether this process becomes the user's one running instance. When the lock is held
 * elsewhere, a polling loop tries to take it and, unless waiting for a restart, asks the holder to
 * show itself. The guard keeps the platform object for its lifetime and releases it at once on any
 * outcome but ownership.
 */
#include "runner/native/single_instance.h"

namespace vesk::runner::native {

InstanceOutcome acquireInstance(InstancePlatform &platform, bool waitForRestart)
{
    switch (platform.createLock()) {
    case InstancePlatform::LockState::Created:
        return InstanceOutcome::Owner;
    case InstancePlatform::LockState::Failed:
        return InstanceOutcome::Unavailable;
    case InstancePlatform::LockState::Held:
        break;
    }
    const std::uint64_t deadline = platform.nowMs() + static_cast<std::uint64_t>(kInstanceWaitLimit.count());
    for (;;) {
        if (platform.tryTakeLock()) {
            return InstanceOutcome::Owner;
        }
        // N.B. an instance started with "--wait-for-restart" never activates the old one: it waits for it to end.
        if (!waitForRestart && platform.activateRunningInstance()) {
            return InstanceOutcome::HandedOver;
        }
        platform.pause(kInstancePollInterval);
        // Tested after the attempts and the pause, so at least one attempt is made, and a slow
        // activation can carry the wait past the limit.
        if (platform.nowMs() > deadline) {
            return InstanceOutcome::NotResponding;
        }
    }
}

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<InstancePlatform> platform)
    : m_platform(std::move(platform))
{ }

SingleInstanceGuard::~SingleInstanceGuard()
{
    if (m_platform) {
        m_platform->release();
    }
}

InstanceOutcome SingleInstanceGuard::acquire(bool waitForRestart)
{
    const InstanceOutcome outcome = acquireInstance(*m_platform, waitForRestart);
    m_owned = outcome == InstanceOutcome::Owner;
    if (!m_owned) {
        m_platform->release();
    }
    return outcome;
}

} // namespace vesk::runner::native
