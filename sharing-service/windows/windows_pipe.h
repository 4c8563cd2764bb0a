#pragma once

#include "sharing-service/pipe_protocol.h"

#include <windows.h>

#include <string>

// The named pipe of the sharing service, with its name chosen (tests use their own names).
namespace vesk::sharing::windows_impl {

// The server: instances created with the owner's access list (the first one as a new name, so that a name another
// process already serves is refused); each accepted client reports the user of its token.
Result<std::unique_ptr<PipeListener>> createNamedPipeListener(const std::wstring &name, const std::string &sddl);
// Opens the pipe for reading and writing, letting the server identify (not act as) the client; while every
// instance is busy it retries every 10 ms, within 5 seconds in all.
Result<std::unique_ptr<PipeConnection>> openNamedPipe(const std::wstring &name, DWORD *serverProcessId);

} // namespace vesk::sharing::windows_impl
