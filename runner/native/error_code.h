#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::runner::native {

// Result of a native operation: 0 on success, otherwise a Windows error code (a filtering-platform HRESULT is
// carried as its unsigned 32-bit value). The Linux halves answer with the Windows code of the same failure where
// there is one (see nativeErrorFromErrno), so the app sees one set of numbers on every platform.
using NativeError = std::uint32_t;

inline constexpr NativeError kSuccess = 0;
inline constexpr NativeError kErrorFileNotFound = 2;
inline constexpr NativeError kErrorAccessDenied = 5;
inline constexpr NativeError kErrorNotEnoughMemory = 8;
inline constexpr NativeError kErrorInvalidParameter = 87;
inline constexpr NativeError kErrorServiceDoesNotExist = 1060;

// Bit 29 marks an application-defined code in the Windows numbering; errno values without a Windows
// counterpart travel with it set.
inline constexpr NativeError kCustomerCodeFlag = 0x20000000u;

// `message` immediately followed by `code` in unsigned decimal without padding or sign.
std::string messageWithCode(std::string_view message, NativeError code);

// The Windows code for an errno value: ENOENT 2, EACCES/EPERM 5, ENOMEM 8, EINVAL/ESRCH/ENODEV/ENXIO 87;
// any other errno as kCustomerCodeFlag | errno. 0 stays 0.
NativeError nativeErrorFromErrno(int error);

} // namespace vesk::runner::native
