#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vesk::runner::native {

// Texts of the two notices a start that cannot run shows (caption "Vesk").
inline constexpr std::string_view kInstanceNoticeCaption = "Vesk";
inline constexpr std::string_view kInstanceUnavailableText = "Unable to initialize Vesk's application instance.";
inline constexpr std::string_view kInstanceNotRespondingText
    = "Vesk is still starting or is not responding. Please try again shortly.";

// How long a second start keeps trying, how often, and how long one activation request may take.
inline constexpr std::chrono::milliseconds kInstanceWaitLimit { 15000 };
inline constexpr std::chrono::milliseconds kInstancePollInterval { 100 };
inline constexpr std::chrono::milliseconds kActivationSendTimeout { 2000 };

// The operating-system side of the per-user instance lock. Windows: the named mutex "Local\Vesk.Desktop." + SID
// and the running instance's window; Linux: a lock file and a user-only socket in the runtime folder.
// Main thread only.
class InstancePlatform {
public:
    enum class LockState {
        Created, // this process made the lock and owns it
        Held, // another instance holds it
        Failed, // no lock could be made (no user identity, no lock object)
    };

    virtual ~InstancePlatform() = default;

    // Makes (or opens) the lock asking for ownership.
    virtual LockState createLock() = 0;
    // Takes the lock without waiting; true when it was free or left behind by a process that ended holding it.
    virtual bool tryTakeLock() = 0;
    // Finds the running instance and asks it to show itself, waiting at most kActivationSendTimeout; true when it
    // took the request. False when there is no instance to ask yet, or it did not answer in time.
    virtual bool activateRunningInstance() = 0;
    // Waits between two attempts.
    virtual void pause(std::chrono::milliseconds duration) = 0;
    // A monotonic clock in milliseconds.
    virtual std::uint64_t nowMs() = 0;
    // Releases the lock when owned, then frees it. Idempotent; the destructor of an implementation calls it.
    virtual void release() = 0;
};

enum class InstanceOutcome {
    Owner, // this process owns the lock and runs
    HandedOver, // the running instance took the activation request; end quietly
    Unavailable, // no lock could be made; show kInstanceUnavailableText (error icon) and end
    NotResponding, // nothing answered within kInstanceWaitLimit; show kInstanceNotRespondingText (information icon)
};

// Takes the per-user instance lock. With `waitForRestart` false, a held lock makes it ask the running instance to
// show itself (and end when it does); with it true, it only polls the lock until the running instance releases it.
// Either way it gives up after kInstanceWaitLimit, polling every kInstancePollInterval.
InstanceOutcome acquireInstance(InstancePlatform &platform, bool waitForRestart);

// The instance lock for the whole run of the entry point: released (when owned) as the guard goes away.
class SingleInstanceGuard {
public:
    explicit SingleInstanceGuard(std::unique_ptr<InstancePlatform> platform);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard &) = delete;
    SingleInstanceGuard &operator=(const SingleInstanceGuard &) = delete;

    InstanceOutcome acquire(bool waitForRestart);
    bool owned() const { return m_owned; }

private:
    std::unique_ptr<InstancePlatform> m_platform;
    bool m_owned = false;
};

} // namespace vesk::runner::native
