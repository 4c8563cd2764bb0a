#pragma once

#include "client/features/tray/tray_menu.h"

#include <QDateTime>

#include <chrono>
#include <optional>

namespace vesk {

class ProviderContainer;

// How long the connection has lasted: zero without a start time or with one later than `now`.
std::chrono::milliseconds trayConnectedDuration(const std::optional<QDateTime> &since, const QDateTime &now);

// The menu's inputs as the providers hold them now (read, never watched). The floating window's flag is
// left to the caller, which owns that controller.
TrayMenuInput traySnapshot(ProviderContainer &container, const QDateTime &now);

// "Vesk — " and the connection's state; while connected also its running time and the current source.
QString trayTooltip(ProviderContainer &container, const QDateTime &now);

} // namespace vesk
