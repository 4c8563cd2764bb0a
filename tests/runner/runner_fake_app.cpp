#include "engine/channel_names.h"
#include "engine/engine_host.h"
#include "engine/method_channel.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

// Stands in for the app. It says "ready" over the window-activation channel and reports what the runner handed it
// to the file named by VESK_FAKE_APP_REPORT, then closes the main window, which must end the runner.
// Arguments that change that:
// - "--fake-exit-code=N": the entry fails with N.
// - "--fake-stay-ms=N": stays N ms after "ready" before closing the window; every call from the runner is appended
//   as a line to the file named by VESK_FAKE_APP_EVENTS, and "activate" closes the window at once.
// VESK_FAKE_APP_ENDED names a file written just before the window closes; the report says whether the file named by
// VESK_FAKE_APP_EXPECT existed when the entry ran.
namespace {
bool entryReturned = false;
// The app's end of the channel lives as long as the main window (the runner's messenger outlives that, not more).
std::shared_ptr<vesk::MethodChannel> activationChannel;

void appendLine(const QString &path, const QByteArray &line)
{
    QFile file(path);
    if (!path.isEmpty() && file.open(QIODevice::Append)) {
        file.write(line + '\n');
    }
}

void closeWindow(const QPointer<QWidget> &window)
{
    const QString ended = qEnvironmentVariable("VESK_FAKE_APP_ENDED");
    if (!ended.isEmpty()) {
        QFile file(ended);
        if (file.open(QIODevice::WriteOnly)) {
            file.write("ended\n");
        }
    }
    if (window) {
        window->close();
    }
}
} // namespace

extern "C" __attribute__((visibility("default"))) int vesk_app_main(vesk::EngineHost *host)
{
    const QStringList arguments = host->arguments();
    int stayMs = -1;
    for (const QString &argument : arguments) {
        if (argument.startsWith(QStringLiteral("--fake-exit-code="))) {
            return argument.mid(17).toInt();
        }
        if (argument.startsWith(QStringLiteral("--fake-stay-ms="))) {
            stayMs = argument.mid(15).toInt();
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
    report[QStringLiteral("desktopFileName")] = QGuiApplication::desktopFileName();
    report[QStringLiteral("windowVisible")] = window->isVisible();
    report[QStringLiteral("windowWidth")] = window->width();
    report[QStringLiteral("windowHeight")] = window->height();
    report[QStringLiteral("windowTitle")] = window->windowTitle();
    report[QStringLiteral("quitOnLastWindowClosed")] = QApplication::quitOnLastWindowClosed();
    const QString expected = qEnvironmentVariable("VESK_FAKE_APP_EXPECT");
    report[QStringLiteral("sawExpectedFile")] = !expected.isEmpty() && QFileInfo::exists(expected);

    auto channel = std::make_shared<vesk::MethodChannel>(vesk::channels::kWindowActivation, host->messenger());
    activationChannel = channel;
    QObject::connect(window, &QObject::destroyed, qApp, [] { activationChannel.reset(); });
    QPointer<QWidget> guardedWindow(window);
    const QString events = qEnvironmentVariable("VESK_FAKE_APP_EVENTS");
    channel->setMethodCallHandler([events, guardedWindow](const vesk::MethodCall &call, vesk::MethodReply reply) {
        appendLine(events, QByteArray::fromStdString(call.method));
        reply.success();
        if (call.method == "activate") {
            closeWindow(guardedWindow);
        }
    });
    channel->invokeMethod("ready", {}, [report, guardedWindow, stayMs](vesk::MethodResult result) mutable {
        report[QStringLiteral("readyIsBool")] = result.isSuccess() && result.value().isBool();
        report[QStringLiteral("readyValue")] = result.isSuccess() && result.value().isBool() && result.value().toBool();
        report[QStringLiteral("replyAfterEntryReturned")] = entryReturned;
        QFile file(qEnvironmentVariable("VESK_FAKE_APP_REPORT"));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(report).toJson());
        }
        if (stayMs < 0) {
            closeWindow(guardedWindow);
        } else if (guardedWindow) {
            QTimer::singleShot(stayMs, guardedWindow.data(), [guardedWindow] { closeWindow(guardedWindow); });
        }
    });
    entryReturned = true;
    return 0;
}
