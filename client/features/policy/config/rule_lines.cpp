/*
 * Turns a policy into the ordered text lines of the core's "rules" section. buildRules() puts the
 * blocks one after another, and since the core takes the first line that matches, their order is
 * their priority. A policy rule passes through customRuleLines(), which gets the condition of each
 * value from condition() and joins it with network and port in line(). Targets come from
 * ruleTarget(), for the policy's rules and the Telegram block alike. Nothing is kept between
 * calls.
 */
#include "client/features/policy/config/rule_lines.h"

#include "client/features/policy/config/core_config_constants.h"

#include <QHostAddress>

namespace vesk::core_config {
namespace {

bool contains(std::string_view text, char c)
{
    return text.find(c) != std::string_view::npos;
}

// Strict dotted-quad IPv4 (four decimal parts of 0..255).
bool isIpv4(std::string_view text)
{
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Empty parts, as in "1..2.3" or after a trailing dot, fail here, and so does a fifth
        // part. At most three digits also keep the value below at 999 or less, so it cannot
        // overflow.
        if (part.empty() || part.size() > 3 || ++parts > 4) {
            return false;
        }
        int value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return false;
        }
        if (dot == std::string_view::npos) {
            // The last part has been read: "10.0.0" ends here with three parts and is refused.
            return parts == 4;
        }
        start = dot + 1;
    }
}

// Whether the part before the first "/" is an IPv4 or IPv6 address.
bool isIpOrCidr(std::string_view value)
{
    const std::string_view address = value.substr(0, value.find('/'));
    if (isIpv4(address)) {
        return true;
    }
    // A country code such as "cn" has no colon and stops here. An address with a zone, such as
    // "fe80::1%eth0", is not taken as an IP either.
    if (!contains(address, ':') || contains(address, '%')) {
        return false;
    }
    QHostAddress parsed;
    return parsed.setAddress(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())))
        && parsed.protocol() == QAbstractSocket::IPv6Protocol;
}

std::string ipCondition(std::string_view value)
{
    const bool hasPrefix = contains(value, '/');
    std::string condition;
    if (contains(value, ':')) {
        condition.append("IP-CIDR6,").append(value).append(hasPrefix ? "" : "/128");
    } else {
        condition.append("IP-CIDR,").append(value).append(hasPrefix ? "" : "/32");
    }
    return condition;
}

std::string domainCondition(std::string_view value)
{
    // "domain:" and "full:" both give an exact match, unlike a value without a prefix, which
    // matches as a suffix. Prefixes are compared case-sensitively.
    static constexpr std::pair<std::string_view, std::string_view> prefixes[] = {
        { "domain:", "DOMAIN," },
        { "full:", "DOMAIN," },
        { "keyword:", "DOMAIN-KEYWORD," },
        { "regexp:", "DOMAIN-REGEX," },
    };
    for (const auto &[prefix, keyword] : prefixes) {
        if (value.starts_with(prefix)) {
            return std::string(keyword).append(value.substr(prefix.size()));
        }
    }
    // "*.example.com" becomes "DOMAIN-SUFFIX,example.com", the same as plain "example.com".
    if (value.starts_with("*.")) {
        value.remove_prefix(2);
    }
    return std::string("DOMAIN-SUFFIX,").append(value);
}

std::string condition(RuleType type, std::string_view value)
{
    switch (type) {
    case RuleType::geosite:
        return std::string("GEOSITE,").append(value);
    case RuleType::geoip:
        return isIpOrCidr(value) ? ipCondition(value) : std::string("GEOIP,").append(value);
    case RuleType::domain:
        return domainCondition(value);
    case RuleType::ip:
        return ipCondition(value);
    case RuleType::process: {
        // A slash of either kind marks a full path; a bare file name is matched by process name.
        const bool isPath = contains(value, '/') || contains(value, '\\');
        return std::string(isPath ? "PROCESS-PATH," : "PROCESS-NAME,").append(value);
    }
    case RuleType::match:
        break;
    }
    return {};
}

// The values of a rule field (split at ",", trimmed, empty ones dropped) in UTF-8.
std::vector<std::string> utf8Values(const QString &text)
{
    std::vector<std::string> values;
    for (const QString &value : splitRuleValues(text)) {
        values.push_back(toUtf8(value));
    }
    return values;
}

// One line of the conditions: the condition itself, or "AND,((a),(b),...)" of several.
std::string line(const std::vector<std::string_view> &conditions, std::string_view target)
{
    std::string text;
    // The list must hold at least one condition; customRuleLines() puts the value's own condition
    // first in each.
    if (conditions.size() == 1) {
        text.append(conditions.front());
    } else {
        text.append("AND,(");
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            text.append(i == 0 ? "(" : ",(").append(conditions[i]).push_back(')');
        }
        text.push_back(')');
    }
    text.push_back(',');
    text.append(target);
    return text;
}

// Compares whole values, not parts of them. Only the rule's values are lowercased, so the wanted
// names must be given in lower case.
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
    // Reached only by a value outside the three cases.
    return proxyGroupName();
}

std::vector<std::string> customRuleLines(const Rule &rule, std::string_view target)
{
    std::vector<std::string> lines;
    if (rule.type == RuleType::match) {
        return lines;
    }
    const std::vector<std::string> values = utf8Values(rule.matchValue);
    if (values.empty()) {
        return lines;
    }
    const std::vector<std::string> ports = utf8Values(rule.port);
    const std::string network
        = rule.network == RuleNetwork::any ? std::string() : "NETWORK," + toUtf8(ruleNetworkKey(rule.network));
    // Holds views, not copies: the strings behind them must live until line() has copied their
    // text.
    std::vector<std::string_view> parts;
    for (const std::string &value : values) {
        const std::string first = condition(rule.type, value);
        parts.assign({ first });
        if (!network.empty()) {
            parts.push_back(network);
        }
        if (ports.empty()) {
            lines.push_back(line(parts, target));
            continue;
        }
        // Two values and two ports make four lines, such as
        // "AND,((DOMAIN-SUFFIX,a.com),(DST-PORT,443)),Proxy".
        for (const std::string &port : ports) {
            const std::string portCondition = "DST-PORT," + port;
            parts.push_back(portCondition);
            lines.push_back(line(parts, target));
            // The view must go before the port's string does, and the next port starts again from
            // value and network.
            parts.pop_back();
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
    // A second pass, so that a rule naming Telegram wins even when it stands after a broader "gfw"
    // rule.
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

std::vector<std::string> buildRules(const YamlBuildInput &input)
{
    std::vector<std::string> rules;
    rules.reserve(64 + input.policy.rules.size() * 2);

    // These stand first so that no process rule or policy rule can claim the core's own
    // connections.
    rules.emplace_back("PROCESS-NAME,mihomo.exe,DIRECT");
    rules.emplace_back("PROCESS-NAME,mihomo,DIRECT");
    if (input.processRoutingEnabled) {
        for (const QString &processLine : processRuleLines(input.processRules)) {
            rules.push_back(toUtf8(processLine));
        }
    }

    // Written even when there are no process lines, so the boundary is present in every list.
    rules.push_back(toUtf8(privateNetworkBoundaryLine()));
    for (const char *range : { "IP-CIDR,10.0.0.0/8", "IP-CIDR,172.16.0.0/12", "IP-CIDR,192.168.0.0/16",
             "IP-CIDR,127.0.0.0/8", "IP-CIDR,169.254.0.0/16", "IP-CIDR,100.64.0.0/10", "IP-CIDR6,::1/128",
             "IP-CIDR6,fc00::/7", "IP-CIDR6,fe80::/10" }) {
        // "no-resolve" keeps the core from looking up a domain just to test it against an address
        // range.
        rules.push_back(std::string(range) + ",DIRECT,no-resolve");
    }

    // This block precedes the policy's rules, so its target is taken from them beforehand.
    const std::string telegram = toUtf8(telegramTarget(input.policy));
    for (const QString &domain : telegramDomains()) {
        rules.push_back("DOMAIN-SUFFIX," + toUtf8(domain) + ',' + telegram);
    }
    for (const QStringList *ranges : { &telegramIpv4Ranges(), &telegramIpv6Ranges() }) {
        for (const QString &range : *ranges) {
            const char *keyword = range.contains(QLatin1Char(':')) ? "IP-CIDR6," : "IP-CIDR,";
            rules.push_back(keyword + toUtf8(range) + ',' + telegram + ",no-resolve");
        }
    }

    bool hasMatch = false;
    for (const Rule &rule : input.policy.rules) {
        const std::string target = toUtf8(ruleTarget(rule.action));
        if (rule.type == RuleType::match) {
            hasMatch = true;
            // Written at its place in the policy; it matches everything, so the core does not get
            // to lines after it.
            rules.push_back("MATCH," + target);
            continue;
        }
        for (std::string &ruleLine : customRuleLines(rule, target)) {
            rules.push_back(std::move(ruleLine));
        }
    }
    if (!hasMatch) {
        rules.emplace_back("MATCH,Proxy");
    }
    return rules;
}

} // namespace vesk::core_config
