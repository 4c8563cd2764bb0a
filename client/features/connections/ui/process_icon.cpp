#include "client/features/connections/ui/process_icon.h"

#include <memory>

namespace vesk {

QString ProcessIconSource::iconFileFor(const Connection &connection) const
{
    return connection.iconPath;
}

const Provider<ProcessIconSource> processIconSourceProvider { "processIconSource",
    [](ProviderContainer &) { return std::make_shared<ProcessIconSource>(); } };

} // namespace vesk
