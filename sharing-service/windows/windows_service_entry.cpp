// "run-service": the Windows service entry. The service manager calls ServiceMain on its own thread; the control
// handler runs on the dispatcher thread and only signals the stop event.
#include "sharing-service/platform.h"
#include "sharing-service/service_instance.h"
#include "sharing-service/windows/windows_error.h"

#include <cstdio>

namespace vesk::sharing {

using namespace windows_impl;

namespace {

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
// Borrowed from serviceMain, which owns the event and keeps it open until after the stopped state
// is reported.
HANDLE g_stopEvent = nullptr;
DWORD g_state = SERVICE_START_PENDING;

// Needs g_statusHandle to be set. Stop and shutdown are accepted only while running, so neither is
// delivered before serviceMain has made the stop event.
void report(DWORD state, DWORD waitHint = 0, DWORD serviceExitCode = 0)
{
    g_state = state;
    SERVICE_STATUS status {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // A service exit code of 3 is reported as ERROR_SERVICE_SPECIFIC_ERROR with 3 in the specific
    // field; 0 means success in both.
    status.dwWin32ExitCode = serviceExitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status.dwServiceSpecificExitCode = serviceExitCode;
    status.dwWaitHint = waitHint;
    ::SetServiceStatus(g_statusHandle, &status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void *, void *)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // Reported before the event is set, so that this pending state cannot follow the stopped
        // state that serviceMain reports once it wakes. The hint gives the service manager 15
        // seconds to expect.
        report(SERVICE_STOP_PENDING, 15000);
        ::SetEvent(g_stopEvent);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        report(g_state);
        return NO_ERROR;
    default:
        return NO_ERROR;
    }
}

void WINAPI serviceMain(DWORD, wchar_t **)
{
    g_statusHandle = ::RegisterServiceCtrlHandlerExW(L"VeskNetworkSharing", controlHandler, nullptr);
    if (!g_statusHandle) {
        return;
    }
    report(SERVICE_START_PENDING, 10000);
    Handle stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_stopEvent = stopEvent.get();
    DWORD exitCode = 0;
    {
        // The inner scope destroys the instance before the stopped state is reported, as the
        // process may end soon after that report.
        ServiceInstance instance;
        if (const auto failed = instance.start()) {
            exitCode = static_cast<DWORD>(*failed);
        } else {
            report(SERVICE_RUNNING);
            ::WaitForSingleObject(g_stopEvent, INFINITE);
            report(SERVICE_STOP_PENDING, 15000);
        }
        // Leaving the scope cancels the engine, closes the listener, stops every worker and closes the job.
    }
    report(SERVICE_STOPPED, 0, exitCode);
}

} // namespace

int runService()
{
    wchar_t name[] = L"VeskNetworkSharing";
    // The null entry ends the table.
    SERVICE_TABLE_ENTRYW table[] = { { name, serviceMain }, { nullptr, nullptr } };
    // Blocks until the service has stopped. It fails when the program was not started by the
    // service manager, for instance from a console; the error then goes to standard output as one
    // JSON line.
    if (!::StartServiceCtrlDispatcherW(table)) {
        const std::string line = compactJson(Json { { "error", errorText(::GetLastError()) } }) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        return 1;
    }
    return 0;
}

} // namespace vesk::sharing
