#pragma once

#include "engine/binary_messenger.h"
#include "engine/engine_host.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace vesk::runner {

// The EngineHost the runner hands the app: fixed values gathered at start-up. The window may be destroyed
// by the app; hostWindow() is then nullptr.
class RunnerHost : public EngineHost {
public:
    RunnerHost(QStringList arguments, QString assetFolder, QWidget *window, BinaryMessenger &messenger);

    QStringList arguments() const override { return m_arguments; }
    QString assetFolder() const override { return m_assetFolder; }
    QWidget *hostWindow() const override { return m_window.data(); }
    BinaryMessenger &messenger() const override { return m_messenger; }

    // "data/assets" beside the running executable.
    static QString defaultAssetFolder();

private:
    QStringList m_arguments;
    QString m_assetFolder;
    QPointer<QWidget> m_window;
    BinaryMessenger &m_messenger;
};

} // namespace vesk::runner
