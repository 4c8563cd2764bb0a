#pragma once

#include "runner/native/power_request.h"
#include "runner/native/windows/unique_handle.h"

namespace vesk::runner::native::windows_impl {

// One Windows power request asking for system-required and execution-required, with the runner's reason.
class WindowsPowerRequest : public PowerRequest {
public:
    ~WindowsPowerRequest() override;

    NativeError setNeeded(bool needed) override;
    bool held() const override { return m_request.valid(); }

private:
    UniqueHandle m_request;
};

} // namespace vesk::runner::native::windows_impl
