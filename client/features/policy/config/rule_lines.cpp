#include "client/features/policy/config/rule_lines.h"

#include "client/features/policy/config/core_config_constants.h"

#include <QHostAddress>

namespace vesk::core_config {
namespace {

// Strict dotted-quad IPv4 (four decimal parts of 0..255).
bool isIpv4(QStringView text)
{
    const auto parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return false;
    }
    for (const QStringView part : parts) {
        if (part.isEmpty() || part.size() > 3) {
            return false;
        }
        int value = 0;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return false;
            }
            value = value * 10 + (c.unicode() - u'0');
        }
        if (value > 255) {
            return false;
        }
    }
    return true;
}

// Whether the part before the first "/" is an IPv4 or IPv6 address.
bool isIpOrCidr(const QString &value)
{
    const QStringView address
        = QStringView(value).left(value.indexOf(QLatin1Char('/')) < 0 ? value.size() : value.indexOf(QLatin1Char('/')));
    if (isIpv4(address)) {
        return true;
    }
    if (!address.contains(QLatin1Char(':')) || address.contains(QLatin1Char('%'))) {
        return false;
    }
    QHostAddress parsed;
    return parsed.setAddress(address.toString()) && parsed.protocol() == QAbstractSocket::IPv6Protocol;
}

QString ipCondition(const QString &value)
{
    const bool hasPrefix = value.contains(QLatin1Char('/'));
    if (value.contains(QLatin1Char(':'))) {
        return QStringLiteral("IP-CIDR6,") + value + (hasPrefix ? QString() : QStringLiteral("/128"));
    }
    return QStringLiteral("IP-CIDR,") + value + (hasPrefix ? QString() : QStringLiteral("/32"));
}

QString domainCondition(const QString &value)
{
    static const std::pair<QString, QString> prefixes[] = {
        { QStringLiteral("domain:"), QStringLiteral("DOMAIN,") },
        { QStringLiteral("full:"), QStringLiteral("DOMAIN,") },
        { QStringLiteral("keyword:"), QStringLiteral("DOMAIN-KEYWORD,") },
        { QStringLiteral("regexp:"), QStringLiteral("DOMAIN-REGEX,") },
    };
    for (const auto &[prefix, keyword] : prefixes) {
        if (value.startsWith(prefix)) {
            return keyword + value.mid(prefix.size());
        }
    }
    const QString suffix = value.startsWith(QLatin1String("*.")) ? value.mid(2) : value;
    return QStringLiteral("DOMAIN-SUFFIX,") + suffix;
}

std::optional<QString> condition(RuleType type, const QString &value)
{
    switch (type) {
    case RuleType::geosite:
        return QStringLiteral("GEOSITE,") + value;
    case RuleType::geoip:
        return isIpOrCidr(value) ? ipCondition(value) : QStringLiteral("GEOIP,") + value;
    case RuleType::domain:
        return domainCondition(value);
    case RuleType::ip:
        return ipCondition(value);
    case RuleType::process: {
        const bool isPath = value.contains(QLatin1Char('/')) || value.contains(QLatin1Char('\\'));
        return (isPath ? QStringLiteral("PROCESS-PATH,") : QStringLiteral("PROCESS-NAME,")) + value;
    }
    case RuleType::match:
        return std::nullopt;
    }
    return std::nullopt;
}

QString line(const QStringList &conditions, const QString &target)
{
    if (conditions.size() == 1) {
        return conditions.front() + QLatin1Char(',') + target;
    }
    QString joined;
    for (const QString &condition : conditions) {
        if (!joined.isEmpty()) {
            joined += QLatin1Char(',');
        }
        joined += QLatin1Char('(') + condition + QLatin1Char(')');
    }
    return QStringLiteral("AND,(") + joined + QStringLiteral("),") + target;
}

bool listsAny(const Rule &rule, std::initializer_list<QLatin1String> wanted)
{
    for (const QString &value : splitRuleValues(rule.matchValue)) {
        const QString folded = value.toLower();
        for (const QLatin1String candidate : wanted) {
            if (folded == candidate) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

QString ruleTarget(RuleAction action)
{
    switch (action) {
    case RuleAction::proxy:
        return proxyGroupName();
    case RuleAction::direct:
        return directName();
    case RuleAction::block:
        return rejectName();
    }
    return proxyGroupName();
}

QStringList customRuleLines(const Rule &rule, const QString &target)
{
    QStringList conditions;
    for (const QString &value : splitRuleValues(rule.matchValue)) {
        if (auto c = condition(rule.type, value)) {
            conditions.append(std::move(*c));
        }
    }
    QStringList lines;
    if (conditions.isEmpty()) {
        return lines;
    }
    const QStringList ports = splitRuleValues(rule.port);
    const QString network
        = rule.network == RuleNetwork::any ? QString() : QStringLiteral("NETWORK,") + ruleNetworkKey(rule.network);
    for (const QString &c : std::as_const(conditions)) {
        QStringList parts { c };
        if (!network.isEmpty()) {
            parts.append(network);
        }
        if (ports.isEmpty()) {
            lines.append(line(parts, target));
            continue;
        }
        for (const QString &port : ports) {
            QStringList withPort = parts;
            withPort.append(QStringLiteral("DST-PORT,") + port);
            lines.append(line(withPort, target));
        }
    }
    return lines;
}

QString telegramTarget(const Policy &policy)
{
    for (const Rule &rule : policy.rules) {
        if ((rule.type == RuleType::geosite || rule.type == RuleType::geoip)
            && listsAny(rule, { QLatin1String("telegram") })) {
            return ruleTarget(rule.action);
        }
    }
    for (const Rule &rule : policy.rules) {
        if (rule.type == RuleType::geosite
            && listsAny(rule, { QLatin1String("gfw"), QLatin1String("geolocation-!cn") })) {
            return ruleTarget(rule.action);
        }
    }
    return proxyGroupName();
}

QString privateNetworkBoundaryLine()
{
    return QStringLiteral("GEOSITE,private,DIRECT");
}

Json buildRules(const YamlBuildInput &input)
{
    Json rules = Json::array();
    const auto add = [&rules](const QString &text) { rules.push_back(toUtf8(text)); };

    add(QStringLiteral("PROCESS-NAME,mihomo.exe,DIRECT"));
    add(QStringLiteral("PROCESS-NAME,mihomo,DIRECT"));
    if (input.processRoutingEnabled) {
        for (const QString &processLine : processRuleLines(input.processRules)) {
            add(processLine);
        }
    }

    add(privateNetworkBoundaryLine());
    for (const char *range : { "IP-CIDR,10.0.0.0/8", "IP-CIDR,172.16.0.0/12", "IP-CIDR,192.168.0.0/16",
             "IP-CIDR,127.0.0.0/8", "IP-CIDR,169.254.0.0/16", "IP-CIDR,100.64.0.0/10", "IP-CIDR6,::1/128",
             "IP-CIDR6,fc00::/7", "IP-CIDR6,fe80::/10" }) {
        add(QLatin1String(range) + QStringLiteral(",DIRECT,no-resolve"));
    }

    const QString telegram = telegramTarget(input.policy);
    for (const QString &domain : telegramDomains()) {
        add(QStringLiteral("DOMAIN-SUFFIX,") + domain + QLatin1Char(',') + telegram);
    }
    for (const QStringList *ranges : { &telegramIpv4Ranges(), &telegramIpv6Ranges() }) {
        for (const QString &range : *ranges) {
            const QString keyword
                = range.contains(QLatin1Char(':')) ? QStringLiteral("IP-CIDR6,") : QStringLiteral("IP-CIDR,");
            add(keyword + range + QLatin1Char(',') + telegram + QStringLiteral(",no-resolve"));
        }
    }

    bool hasMatch = false;
    for (const Rule &rule : input.policy.rules) {
        const QString target = ruleTarget(rule.action);
        if (rule.type == RuleType::match) {
            hasMatch = true;
            add(QStringLiteral("MATCH,") + target);
            continue;
        }
        for (const QString &ruleLine : customRuleLines(rule, target)) {
            add(ruleLine);
        }
    }
    if (!hasMatch) {
        add(QStringLiteral("MATCH,Proxy"));
    }
    return rules;
}

} // namespace vesk::core_config
