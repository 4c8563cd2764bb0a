#pragma once

#include "client/features/policy/models/rule_enums.h"
#include "client/shared/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vesk {

// The values of a comma-separated match value or port text: split on ",", each trimmed, empty parts
// dropped.
QStringList splitRuleValues(const QString &text);

// One rule of a routing policy: what it matches, and where a matching connection goes. A value type;
// copyWith applies the record's restrictions (a match rule has no value; only geosite and domain rules
// carry a DNS mode), the constructor stores what it is given.
struct Rule {
    // Fields of a copy to change; each one left empty keeps the current field.
    struct Changes {
        std::optional<RuleAction> action {};
        std::optional<RuleDnsMode> dnsMode {};
        std::optional<RuleNetwork> network {};
        std::optional<QString> port {};
        std::optional<RuleType> type {};
        std::optional<QString> value {};
    };

    // A rule without id gets a new random UUID (version 4, canonical text without braces).
    Rule(RuleAction action, RuleType type, QString value, std::optional<QString> id = std::nullopt,
        RuleDnsMode dnsMode = RuleDnsMode::automatic, RuleNetwork network = RuleNetwork::any, QString port = {});

    QString id;
    RuleType type;
    QString matchValue; // comma-separated values; "" for a match rule
    RuleAction action;
    RuleDnsMode dnsMode;
    RuleNetwork network;
    QString port; // "" for any port, else comma-separated ports or "a-b" ranges

    // The id always stays; a new type of match clears the value; a type other than geosite or domain
    // makes the DNS mode automatic.
    Rule copyWith(const Changes &changes) const;

    // {"id", "rule_type", "match_value", "action", "dns_mode", "network", "port"} plus "sort_order"
    // when one is given. "dns_mode" is "" for every type without a DNS mode, whatever the field holds.
    Json toJson(std::optional<qint64> sortOrder = std::nullopt) const;
    // Reads the stored form and the older core spelling ("type" and "value"). A key holding a value
    // of the wrong JSON type throws TypeError; missing keys take their defaults.
    static Rule fromJson(const Json &map);

    bool operator==(const Rule &) const = default;
};

} // namespace vesk
