/*
 * Keeps the start-up values handed to the app and derives the default asset folder from the
 * executable's place.
 */
#include "runner/runner_host.h"

#include <QCoreApplication>

namespace vesk::runner {

RunnerHost::RunnerHost(QStringList arguments, QString assetFolder, QWidget *window, BinaryMessenger &messenger)
    : m_arguments(std::move(arguments))
    , m_assetFolder(std::move(assetFolder))
    , m_window(window)
    , m_messenger(messenger)
{ }

QString RunnerHost::defaultAssetFolder()
{
    // Needs a live QCoreApplication, which supplies the path.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data/assets");
}

} // namespace vesk::runner
