#include "engine/channel_names.h"
#include "engine/engine_host.h"
#include "engine/method_channel.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <memory>

// Stands in for the app: reports what the runner handed it to the file named by VESK_FAKE_APP_REPORT, after one
// call over the channel link, then closes the main window, which must end the runner.
// "--fake-exit-code=N" among the arguments makes the entry fail with N instead.
namespace {
bool entryReturned = false;
}

extern "C" __attribute__((visibility("default"))) int vesk_app_main(vesk::EngineHost *host)
{
    const QStringList arguments = host->arguments();
    for (const QString &argument : arguments) {
        if (argument.startsWith(QStringLiteral("--fake-exit-code="))) {
            return argument.mid(17).toInt();
        }
    }

    QWidget *window = host->hostWindow();
    QJsonObject report;
    report[QStringLiteral("arguments")] = QJsonArray::fromStringList(arguments);
    report[QStringLiteral("assetFolder")] = host->assetFolder();
    report[QStringLiteral("applicationName")] = QCoreApplication::applicationName();
    report[QStringLiteral("organizationName")] = QCoreApplication::organizationName();
    report[QStringLiteral("applicationVersion")] = QCoreApplication::applicationVersion();
    report[QStringLiteral("buildNumber")] = qApp->property("vesk.buildNumber").toInt();
    report[QStringLiteral("windowVisible")] = window->isVisible();
    report[QStringLiteral("windowWidth")] = window->width();
    report[QStringLiteral("windowHeight")] = window->height();
    report[QStringLiteral("windowTitle")] = window->windowTitle();
    report[QStringLiteral("quitOnLastWindowClosed")] = QApplication::quitOnLastWindowClosed();

    auto channel = std::make_shared<vesk::MethodChannel>(vesk::channels::kWindowActivation, host->messenger());
    QPointer<QWidget> guardedWindow(window);
    channel->invokeMethod("ready", {}, [channel, report, guardedWindow](vesk::MethodResult result) mutable {
        report[QStringLiteral("readyNotImplemented")] = result.isNotImplemented();
        report[QStringLiteral("replyAfterEntryReturned")] = entryReturned;
        QFile file(qEnvironmentVariable("VESK_FAKE_APP_REPORT"));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(report).toJson());
        }
        if (guardedWindow) {
            guardedWindow->close();
        }
    });
    entryReturned = true;
    return 0;
}
