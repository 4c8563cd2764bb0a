#pragma once

#include "client/features/connections/connection.h"

#include <QDateTime>
#include <QString>

namespace vesk {

// One CSV field: the value between double quotes, every double quote inside written twice; commas and line
// breaks stay inside the quotes.
QString csvField(const QString &value);

// Every connection of the snapshot in its order under the header line
// "Process,PID,Target,Target IP,Rule,Outbound,Network,Download,Upload,Duration", each line ended by a line
// feed. Durations are the whole seconds from each start to `now`.
QString connectionsCsv(const ConnectionsSnapshot &snapshot, const QDateTime &now);

} // namespace vesk
