#pragma once

#include "engine/binary_messenger.h"

#include <QString>
#include <QStringList>

class QWidget;

namespace vesk {

// What the runner gives the app at its entry point. Owned by the runner and valid for the whole call of the
// app's entry and the event loop after it; used on the UI thread only.
class EngineHost {
public:
    virtual ~EngineHost() = default;

    // The process arguments after the program name, in order.
    virtual QStringList arguments() const = 0;
    // The folder of the app's assets: "data/assets" beside the runner executable.
    virtual QString assetFolder() const = 0;
    // The main window the app fills (a top-level widget without layout, hidden until the app shows it).
    // Closing it without the app ignoring the close event destroys it, which ends the runner's event loop:
    // keep it in a QPointer.
    virtual QWidget *hostWindow() const = 0;
    // The app's end of the channels to the runner.
    virtual BinaryMessenger &messenger() const = 0;
};

// The app library's entry: `extern "C" int vesk_app_main(vesk::EngineHost *host)`. It sets the app up and
// returns 0, after which the runner runs the event loop; any other value is the process's exit code.
inline constexpr const char *kAppEntrySymbol = "vesk_app_main";
using AppEntryFunction = int (*)(EngineHost *host);

} // namespace vesk
