/*
 * Judges a core from its output text, its configuration and its reported TUN section, without
 * keeping state between calls. Readiness is found by looking for listener lines that the
 * configuration calls for. The two listener-failure functions share the same helpers, so the
 * message and the address come from the same log line. The TUN check compares only what the
 * request names.
 */
#include "client/core/mihomo/state/core_checks.h"

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/shared/json_text.h"

#include <QRegularExpression>
#include <QStringList>

namespace vesk {

namespace {

// A missing key, a number such as 1 or the text "true" all count as not true, and none of them
// throws.
bool isExactlyTrue(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The newest line of the core's output that reports a listener that could not start, or none.
std::optional<QString> newestListenerFailure(const QString &logText)
{
    const QStringList lines = logText.split(QLatin1Char('\n'));
    // Searches from the end, so after several failed starts the latest failure is the one
    // reported.
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        if (line->contains(QStringLiteral("listen error:")) || line->contains(QStringLiteral("server error:"))) {
            return *line;
        }
    }
    return std::nullopt;
}

bool isBindFailure(const QString &line)
{
    return line.contains(QStringLiteral("bind:")) || line.contains(QStringLiteral("address already in use"));
}

// The address of a bind failure ("listen tcp 127.0.0.1:7890: bind: ..."), empty when the line names none.
QString boundAddress(const QString &line)
{
    static const QRegularExpression pattern(QStringLiteral("listen (?:tcp|udp) (.+?): (?:bind:|address already)"));
    const QRegularExpressionMatch match = pattern.match(line);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

bool coreListenersReady(const QString &configText, const QString &listenerText)
{
    Json config;
    // The configuration is parsed before the output is looked at, so a broken one throws even when
    // no listener line has appeared yet.
    try {
        config = parseJsonText(toUtf8(configText));
    } catch (const FormatError &error) {
        throw FormatError(QStringLiteral("Core configuration is not JSON: ") + error.message());
    }
    if (!config.is_object()) {
        throw TypeError(QStringLiteral("Core configuration is %1, not a map").arg(jsonTypeWithArticle(config)));
    }
    if (!listenerText.contains(QStringLiteral("RESTful API listening at:"))) {
        return false;
    }
    qint64 mixedPort = 0;
    if (const auto found = config.find("mixed-port"); found != config.end() && !found->is_null()) {
        if (!found->is_number_integer()) {
            throw TypeError(QStringLiteral("\"mixed-port\" is %1, not an integer").arg(jsonTypeWithArticle(*found)));
        }
        mixedPort = found->get<qint64>();
    }
    // With "mixed-port" 7890 both lines are needed; with 0 or no port the controller's line is
    // enough. The port number in the output is not compared.
    return mixedPort == 0 || listenerText.contains(QStringLiteral("Mixed(http+socks) proxy listening at:"));
}

std::optional<QString> coreListenerStartupError(const QString &logText)
{
    const std::optional<QString> line = newestListenerFailure(logText);
    if (!line || !isBindFailure(*line)) {
        return line;
    }
    const QString address = boundAddress(*line);
    const QString shown = address.isEmpty() ? QString() : QString(QLatin1Char(' ') + address);
    // One sentence with a place for the address, so that each language can put it where its grammar wants.
    return AppI18n::pickCurrent(QStringLiteral("Local proxy port%1 is already in use. Close the previous Vesk "
                                               "instance or the program using this port and retry."),
        QStringLiteral("本地代理端口%1被占用。请退出旧版 Vesk 或占用该端口的程序后重试。"))
        .arg(shown);
}

std::optional<QString> coreListenerTakenAddress(const QString &logText)
{
    const std::optional<QString> line = newestListenerFailure(logText);
    // Only the newest failure counts: when it is no bind failure, an older bind failure further up
    // is not searched for.
    if (!line || !isBindFailure(*line)) {
        return std::nullopt;
    }
    const QString address = boundAddress(*line);
    return address.isEmpty() ? std::nullopt : std::optional<QString>(address);
}

bool tunRuntimeMatches(const Json &requested, const Json &running)
{
    const bool wanted = requested.is_object() && isExactlyTrue(requested, "enable");
    // A reply that is not a map, such as null, counts as TUN off and so agrees only with a request
    // that does not enable it.
    if (!running.is_object()) {
        return !wanted;
    }
    const bool runningOn = isExactlyTrue(running, "enable");
    if (runningOn != wanted) {
        return false;
    }
    // With both sides off, leftover device or route values make no difference.
    if (!wanted) {
        return true;
    }
    for (const char *key : { "device", "auto-route", "strict-route" }) {
        const auto asked = requested.find(key);
        if (asked == requested.end()) {
            continue;
        }
        const auto present = running.find(key);
        // Starts as null, so a requested device that the core does not report is a mismatch. For a
        // requested boolean the gap reads as false: "strict-route" false matches a missing key,
        // true does not.
        Json actual;
        if (present != running.end()) {
            actual = *present;
        } else if (asked->is_boolean()) {
            actual = false;
        }
        if (actual != *asked) {
            return false;
        }
    }
    return true;
}

} // namespace vesk
