#pragma once

#include <QCoro/QCoroTask>

#include <functional>

namespace vesk {

class MethodChannel;

// Connects the app to the runner's "vesk/window_activation" channel: installs the app's handler (replacing
// an earlier one) and calls "ready"; an answer of true (an activation arrived before the app was ready)
// shows the main window. The handler shows the main window on "activate" and runs `onUpdateShutdown`
// (when given) on "shutdownForUpdate"; every call, of any method, is answered with an empty success once
// its work is done, or with the error "window_activation_failed" when the work failed.
// Fails when the "ready" call fails (the handler stays installed). The channel must outlive its handler.
QCoro::Task<> initializeWindowActivation(MethodChannel &channel, std::function<QCoro::Task<>()> onUpdateShutdown);

} // namespace vesk
