#pragma once

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"

namespace vesk::deployment {

// An operation the service refuses in its current state, in the active language.
inline StateError stateError(const char *en, const char *zh)
{
    return StateError(AppI18n::pickCurrent(en, zh));
}

} // namespace vesk::deployment
