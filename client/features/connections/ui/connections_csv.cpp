/*
 * Writes a connections snapshot as CSV text, one row per connection, with csvField() quoting the
 * text columns.
 */
#include "client/features/connections/ui/connections_csv.h"

namespace vesk {

QString csvField(const QString &value)
{
    QString quoted = value;
    // The value a"b comes out as "a""b".
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString connectionsCsv(const ConnectionsSnapshot &snapshot, const QDateTime &now)
{
    QString text = QStringLiteral("Process,PID,Target,Target IP,Rule,Outbound,Network,Download,Upload,Duration\n");
    for (const Connection &connection : snapshot.connections) {
        // A connection open for 2999 ms is listed with 2 seconds.
        const qint64 seconds = connection.start.msecsTo(now) / 1000; // fractions dropped
        // The order must match the header line above. Numbers go out bare, while text is quoted
        // because it may hold commas.
        const QStringList fields {
            csvField(connection.process),
            QString::number(connection.processId),
            csvField(connection.targetHost()),
            csvField(connection.targetIp()),
            csvField(connection.rule),
            csvField(connection.outbound()),
            csvField(connection.network),
            QString::number(connection.download),
            QString::number(connection.upload),
            QString::number(seconds),
        };
        text += fields.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return text;
}

} // namespace vesk
