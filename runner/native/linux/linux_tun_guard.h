#pragma once

#include "runner/native/tun_guard_plan.h"
#include "runner/native/tun_udp_guard.h"

#include <memory>
#include <vector>

namespace vesk::runner::native::linux_impl {

// The filter sets this backend has "installed": it plans them exactly as the Windows half does but puts no filter
// into the kernel. Each live set is listed in installation order until its session goes.
struct GuardRecord {
    std::vector<std::pair<int, std::vector<PlannedFilter>>> live; // (set number, filters)
    int installed = 0; // sets installed so far

    // The filters of the newest live set; nullptr when none is installed.
    const std::vector<PlannedFilter> *current() const { return live.empty() ? nullptr : &live.back().second; }
};

// The guard backend of Linux. The application id of a program is the UTF-8 of its canonical path; the TUN adapter is
// looked up by interface name. isTunReady asks the kernel for real.
class RecordingGuardBackend : public GuardBackend {
public:
    RecordingGuardBackend();

    GuardInstallResult install(const GuardRequest &request) override;
    bool isTunReady(const std::u16string &device) override;

    std::shared_ptr<const GuardRecord> record() const { return m_record; }

private:
    std::shared_ptr<GuardRecord> m_record;
};

} // namespace vesk::runner::native::linux_impl
