#pragma once

#include "client/core/errors/app_exception.h"

namespace vesk {

// The local store could not read or write a box file (disk full, permissions, a damaged file).
class StorageError : public AppException {
public:
    using AppException::AppException;
};

} // namespace vesk
