#pragma once

#include "runner/native/tun_udp_guard.h"

namespace vesk::runner::native::windows_impl {

// The guard on the Windows Filtering Platform: each filter set lives in its own dynamic engine session (with one
// sublayer), built inside one transaction; closing the session's handle removes the whole set.
class WfpGuardBackend : public GuardBackend {
public:
    GuardInstallResult install(const GuardRequest &request) override;
    bool isTunReady(const std::u16string &device) override;
};

} // namespace vesk::runner::native::windows_impl
