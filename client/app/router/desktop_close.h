#pragma once

#include <QCoro/QCoroTask>

#include <memory>

namespace vesk {

class ProviderContainer;

// What the title bar's Close does: with "close to tray" on (the default) and the tray's menu up, hide the
// main window to the tray; otherwise ask the window manager to close it, which, with close intercepted,
// reaches the lifecycle's own close decision. A setting or tray that cannot be read counts as its default
// (close to tray on, menu not up). Never fails.
QCoro::Task<> handleDesktopClose(std::shared_ptr<ProviderContainer> container);

} // namespace vesk
