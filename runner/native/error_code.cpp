/*
 * Maps errno values onto the Windows numbering and appends such codes to message texts.
 */
#include "runner/native/error_code.h"

#include <cerrno>

namespace vesk::runner::native {

std::string messageWithCode(std::string_view message, NativeError code)
{
    std::string text(message);
    text += std::to_string(code);
    return text;
}

NativeError nativeErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        return kSuccess;
    case ENOENT:
        return kErrorFileNotFound;
    case EACCES:
    case EPERM:
        return kErrorAccessDenied;
    case ENOMEM:
        return kErrorNotEnoughMemory;
    case EINVAL:
    case ESRCH:
    case ENODEV:
    case ENXIO:
        return kErrorInvalidParameter;
    default:
        // ETIMEDOUT, 110 on Linux, becomes 0x20000000 | 110 = 536871022; a negated errno gives the
        // same code as the positive one.
        return kCustomerCodeFlag | static_cast<NativeError>(error > 0 ? error : -error);
    }
}

} // namespace vesk::runner::native
