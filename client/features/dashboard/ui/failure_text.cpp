/*
 * Turns a captured exception into display text by handing it to fullErrorText().
 */
#include "client/features/dashboard/ui/failure_text.h"

#include "client/core/errors/app_exception.h"

namespace vesk::dashboard {

QString failureDescription(const std::exception_ptr &error)
{
    return fullErrorText(error);
}

} // namespace vesk::dashboard
