#pragma once

#include <QString>

namespace vesk {

// The host of the makers' website (https). The about card links to it and the packaged promotions list points
// only at its pages, so the app names one site wherever it sends the user.
inline QString makersWebsiteHost()
{
    return QStringLiteral("vesk.online");
}

} // namespace vesk
