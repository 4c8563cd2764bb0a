#include "client/features/ip_lookup/headless_browser.h"

#include "client/core/errors/app_exception.h"

#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace vesk::ip_lookup {

// The browser's DevTools pipe is two inherited descriptors, which this launcher gives only on POSIX systems;
// here a lookup ends without a result and says why in the connection log.

std::optional<QString> SystemBrowserLocator::executable() const
{
    for (const QString &name : { u"chromium"_s, u"chrome"_s }) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty()) {
            return found;
        }
    }
    return std::nullopt;
}

QCoro::Task<std::unique_ptr<HeadlessBrowser>> HeadlessBrowser::launch(
    QString, QStringList, QString, std::chrono::milliseconds)
{
    throw AppException(u"The headless browser lookup is not available on Windows"_s);
    co_return std::unique_ptr<HeadlessBrowser>();
}

HeadlessBrowser::~HeadlessBrowser() = default;

void HeadlessBrowser::killGroup() { }

QCoro::Task<> HeadlessBrowser::dispose(std::chrono::milliseconds)
{
    co_return;
}

} // namespace vesk::ip_lookup
