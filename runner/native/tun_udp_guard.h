#pragma once

#include "runner/native/error_code.h"

#include <memory>
#include <string>

namespace vesk::runner::native {

// What one filter set is built from.
struct GuardRequest {
    std::u16string corePath; // the proxy core's executable
    std::u16string device; // the TUN adapter's interface alias; may be empty with block-all
    std::u16string extraProgram; // a second exempt program; empty for none
    bool blockAll = false;
};

// One installed filter set. Destroying it removes every filter of the set (on Windows it is the dynamic session).
class GuardSession {
public:
    virtual ~GuardSession() = default;
};

struct GuardInstallResult {
    NativeError error = kSuccess;
    std::unique_ptr<GuardSession> session; // set exactly when error is kSuccess
    // A backend that only records its plan (Linux) says here, in its own words, what it recorded or why it
    // failed; empty where the code says it all (Windows).
    std::string detail {};
};

// The platform's half of the guard: installs a complete filter set next to any existing one.
class GuardBackend {
public:
    virtual ~GuardBackend() = default;
    // Builds and commits a new set; on failure nothing of it stays installed.
    virtual GuardInstallResult install(const GuardRequest &request) = 0;
    // Whether the adapter is up and carries the best routes to the probe addresses. No packet is sent.
    virtual bool isTunReady(const std::u16string &device) = 0;
};

// Blocks UDP (or everything, with block-all) that bypasses the TUN adapter, except for the proxy core and the
// sharing core. Owned by the main window; main thread only.
class TunUdpGuard {
public:
    explicit TunUdpGuard(std::unique_ptr<GuardBackend> backend);
    ~TunUdpGuard();
    TunUdpGuard(const TunUdpGuard &) = delete;
    TunUdpGuard &operator=(const TunUdpGuard &) = delete;

    // Installs a new set and only then drops the previous one, so protection never lapses. On failure the previous
    // set and the stored values stay. Without block-all an empty device gives kErrorInvalidParameter.
    NativeError enable(const std::u16string &corePath, const std::u16string &device, bool blockAll);
    // Removes the current set. Stored paths and flags stay.
    void disable();
    // Records the second exempt program; while active, rebuilds the set with it (restoring the old value when
    // that fails). The same path again changes nothing.
    NativeError setExtraProgram(const std::u16string &path);
    bool isTunReady(const std::u16string &device);

    bool active() const { return m_session != nullptr; }
    // The backend's words about the last enable or rebuild (GuardInstallResult::detail), success or failure.
    const std::string &lastDetail() const { return m_lastDetail; }
    const std::u16string &extraProgram() const { return m_extraProgram; }

private:
    std::unique_ptr<GuardBackend> m_backend;
    std::unique_ptr<GuardSession> m_session;
    bool m_blockAll = false;
    std::u16string m_corePath;
    std::u16string m_device;
    std::u16string m_extraProgram;
    std::string m_lastDetail;
};

} // namespace vesk::runner::native
