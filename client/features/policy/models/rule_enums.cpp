/*
 * Translates the rule enumerations to and from their stored keys and gives diagnostic names.
 * Writers produce one current key per member, while readers also accept older core spellings, so
 * an older key is replaced by the current one when a record is written again. The readers share
 * one normalising step and end in a fallback member. A new member needs its place in the list, the
 * writer, the reader and the diagnostic text.
 */
#include "client/features/policy/models/rule_enums.h"

namespace vesk {
namespace {

QString normalized(const std::optional<QString> &key)
{
    // An absent key becomes the empty text, which none of the type or action names match, so it
    // takes the same path as an unknown one.
    return key ? key->trimmed().toLower() : QString();
}

QString memberName(RuleType type)
{
    // The switch has no default, so compilers that check enum switches can point out a member
    // without a case. The return after it covers a value outside the enumeration.
    switch (type) {
    case RuleType::geosite:
        return QStringLiteral("geosite");
    case RuleType::geoip:
        return QStringLiteral("geoip");
    case RuleType::domain:
        return QStringLiteral("domain");
    case RuleType::ip:
        return QStringLiteral("ip");
    case RuleType::process:
        return QStringLiteral("process");
    case RuleType::match:
        return QStringLiteral("match");
    }
    return QStringLiteral("match");
}

} // namespace

const std::array<RuleType, 6> &allRuleTypes()
{
    // The array size is part of the type, so a new member means changing it here and in the
    // header. The static is built once, and callers share a reference to it.
    static const std::array<RuleType, 6> all { RuleType::geosite, RuleType::geoip, RuleType::domain, RuleType::ip,
        RuleType::process, RuleType::match };
    return all;
}

const std::array<RuleAction, 3> &allRuleActions()
{
    static const std::array<RuleAction, 3> all { RuleAction::proxy, RuleAction::direct, RuleAction::block };
    return all;
}

const std::array<RuleDnsMode, 3> &allRuleDnsModes()
{
    static const std::array<RuleDnsMode, 3> all { RuleDnsMode::automatic, RuleDnsMode::china, RuleDnsMode::foreign };
    return all;
}

const std::array<RuleNetwork, 3> &allRuleNetworks()
{
    static const std::array<RuleNetwork, 3> all { RuleNetwork::any, RuleNetwork::tcp, RuleNetwork::udp };
    return all;
}

QString ruleTypeKey(RuleType type)
{
    // The stored key and the diagnostic name are the same text for types; changing memberName
    // would therefore change the stored format as well.
    return memberName(type);
}

QString ruleActionKey(RuleAction action)
{
    switch (action) {
    case RuleAction::proxy:
        return QStringLiteral("proxy");
    case RuleAction::direct:
        return QStringLiteral("direct");
    case RuleAction::block:
        return QStringLiteral("block");
    }
    return QStringLiteral("proxy");
}

QString ruleDnsModeKey(RuleDnsMode mode)
{
    switch (mode) {
    case RuleDnsMode::automatic:
        // The empty key reads back as automatic, because ruleDnsModeFromKey falls through to that
        // member for it.
        return QString();
    case RuleDnsMode::china:
        return QStringLiteral("cn");
    case RuleDnsMode::foreign:
        return QStringLiteral("foreign");
    }
    return QString();
}

QString ruleNetworkKey(RuleNetwork network)
{
    switch (network) {
    case RuleNetwork::any:
        // As with the automatic DNS mode, "" survives the round trip through the reader's
        // fallback.
        return QString();
    case RuleNetwork::tcp:
        return QStringLiteral("tcp");
    case RuleNetwork::udp:
        return QStringLiteral("udp");
    }
    return QString();
}

RuleType ruleTypeFromKey(const std::optional<QString> &key)
{
    const QString k = normalized(key);
    if (k == u"geosite") {
        return RuleType::geosite;
    }
    if (k == u"geoip") {
        return RuleType::geoip;
    }
    // Three spellings fold into one type. What set them apart has to be moved into the value by
    // the caller, as Rule::fromJson does with its prefixes.
    if (k == u"domain" || k == u"domain-suffix" || k == u"domain-keyword") {
        return RuleType::domain;
    }
    if (k == u"ip" || k == u"ip-cidr" || k == u"ip-cidr6") {
        return RuleType::ip;
    }
    if (k == u"process" || k == u"process-name" || k == u"process-path") {
        return RuleType::process;
    }
    // The fallback is the type without a value, so a caller has to treat any value stored with an
    // unknown type as meaningless.
    return RuleType::match;
}

RuleAction ruleActionFromKey(const std::optional<QString> &key)
{
    const QString k = normalized(key);
    if (k == u"direct") {
        return RuleAction::direct;
    }
    // "reject" is accepted as an older name; ruleActionKey writes it back as "block".
    if (k == u"block" || k == u"reject") {
        return RuleAction::block;
    }
    return RuleAction::proxy;
}

RuleDnsMode ruleDnsModeFromKey(const std::optional<QString> &key)
{
    const QString k = normalized(key);
    if (k == u"cn") {
        return RuleDnsMode::china;
    }
    if (k == u"foreign") {
        return RuleDnsMode::foreign;
    }
    return RuleDnsMode::automatic;
}

RuleNetwork ruleNetworkFromKey(const std::optional<QString> &key)
{
    const QString k = normalized(key);
    if (k == u"tcp") {
        return RuleNetwork::tcp;
    }
    if (k == u"udp") {
        return RuleNetwork::udp;
    }
    return RuleNetwork::any;
}

QString debugText(RuleType type)
{
    return QStringLiteral("RuleType.") + memberName(type);
}

QString debugText(RuleAction action)
{
    return QStringLiteral("RuleAction.") + ruleActionKey(action);
}

QString debugText(RuleDnsMode mode)
{
    // The names are spelled out because the stored keys will not serve: automatic has an empty key
    // and china is stored as "cn".
    switch (mode) {
    case RuleDnsMode::automatic:
        return QStringLiteral("RuleDnsMode.automatic");
    case RuleDnsMode::china:
        return QStringLiteral("RuleDnsMode.china");
    case RuleDnsMode::foreign:
        return QStringLiteral("RuleDnsMode.foreign");
    }
    return QStringLiteral("RuleDnsMode.automatic");
}

QString debugText(RuleNetwork network)
{
    // Here too the key of one member, any, is empty and would leave a bare "RuleNetwork." in the
    // output.
    switch (network) {
    case RuleNetwork::any:
        return QStringLiteral("RuleNetwork.any");
    case RuleNetwork::tcp:
        return QStringLiteral("RuleNetwork.tcp");
    case RuleNetwork::udp:
        return QStringLiteral("RuleNetwork.udp");
    }
    return QStringLiteral("RuleNetwork.any");
}

} // namespace vesk
