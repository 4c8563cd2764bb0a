#pragma once

#include "runner/native/error_code.h"

#include <string_view>
#include <vector>

namespace vesk::runner::native {

// The reason the runner gives the system while it keeps the computer awake.
inline constexpr std::u16string_view kPowerRequestReason = u"Vesk proxy or network sharing is active";

// Keeps the computer from sleeping (system required) and the runner running (execution required) while the proxy or
// network sharing is active. At most one request is held; repeated calls do not stack. Main thread only.
class PowerRequest {
public:
    virtual ~PowerRequest() = default;
    // true: hold the request (0 when already held); false: release it (0 when none is held). A failed hold leaves
    // nothing partly set.
    virtual NativeError setNeeded(bool needed) = 0;
    virtual bool held() const = 0;
};

// A power request that only records what was asked, for systems that offer no request (and for tests).
class RecordedPowerRequest : public PowerRequest {
public:
    NativeError setNeeded(bool needed) override;
    bool held() const override { return m_held; }
    // Every change of the held state, in order (true: taken, false: released).
    const std::vector<bool> &changes() const { return m_changes; }

private:
    bool m_held = false;
    std::vector<bool> m_changes;
};

} // namespace vesk::runner::native
