/*
 * Keeps a node group in step with the subscriptions it is bound to. A binding is read from JSON,
 * resolve turns it into the current member ids, and edited turns a user's selection back into
 * exclusions and extra nodes. Exclusions go by member key and extras by decimal id text, so the
 * two lists are matched differently throughout. Both operations return new values and leave the
 * binding they are called on unchanged.
 */
#include "client/features/node_groups/models/subscription_binding.h"

#include <QSet>

namespace vesk {
namespace {

QStringList distinctTexts(const Json &map, const char *key)
{
    QStringList texts;
    const auto it = map.find(key);
    if (it == map.end() || !it->is_array()) {
        return texts;
    }
    for (const Json &element : *it) {
        if (element.is_null()) {
            continue;
        }
        const QString text = jsonText(element);
        // Comparison is on the text form, so a number and a string that read the same count as one
        // entry.
        if (!texts.contains(text)) {
            texts.append(text);
        }
    }
    return texts;
}

Json textList(const QStringList &texts)
{
    Json list = Json::array();
    for (const QString &text : texts) {
        list.push_back(toUtf8(text));
    }
    return list;
}

} // namespace

QString subscriptionSourceKey(qint64 subscriptionId, const QString &url)
{
    // The decimal id contains no line feed, so the first one in the key ends the id: id 7 with URL
    // " u " gives "7", a line feed and "u".
    return QString::number(subscriptionId) + QLatin1Char('\n') + url.trimmed();
}

Json SubscriptionBinding::toJson() const
{
    Json json = Json::object();
    json["source_ids"] = textList(sourceKeys);
    json["excluded_keys"] = textList(excludedKeys);
    json["extra_node_ids"] = textList(extraNodeIds);
    json["origin"] = toUtf8(origin);
    return json;
}

std::optional<SubscriptionBinding> SubscriptionBinding::fromJson(const Json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto sources = value.find("source_ids");
    // Checked here because distinctTexts would turn a missing list into an empty one, and the
    // result would pass for a binding without sources. A list that is present but empty is
    // accepted.
    if (sources == value.end() || !sources->is_array()) {
        return std::nullopt;
    }
    SubscriptionBinding binding;
    binding.sourceKeys = distinctTexts(value, "source_ids");
    binding.excludedKeys = distinctTexts(value, "excluded_keys");
    binding.extraNodeIds = distinctTexts(value, "extra_node_ids");
    const auto origin = value.find("origin");
    if (origin != value.end() && !origin->is_null()) {
        binding.origin = jsonText(*origin);
    }
    return binding;
}

std::vector<qint64> SubscriptionBinding::resolve(
    const SubscriptionSources &sources, const std::vector<SubscriptionMember> &allMembers) const
{
    const QSet<QString> excluded(excludedKeys.begin(), excludedKeys.end());
    const QSet<QString> extra(extraNodeIds.begin(), extraNodeIds.end());
    QSet<QString> seenKeys;
    QSet<qint64> seenIds;
    std::vector<qint64> result;
    const auto take = [&](const SubscriptionMember &member) {
        if (excluded.contains(member.key) || seenKeys.contains(member.key)) {
            return;
        }
        // The key is used up even when the id is already in the result. Members 1/a, 1/b, 2/b give
        // only id 1: the second claims b without adding an id, so the third is skipped.
        seenKeys.insert(member.key);
        if (!seenIds.contains(member.id)) {
            seenIds.insert(member.id);
            result.push_back(member.id);
        }
    };
    for (const QString &source : sourceKeys) {
        if (const auto it = sources.find(source); it != sources.end()) {
            for (const SubscriptionMember &member : it->second) {
                take(member);
            }
        }
    }
    for (const SubscriptionMember &member : allMembers) {
        // Extras pass through the same check as source members, so an excluded key keeps out a
        // node listed as an extra too.
        if (extra.contains(QString::number(member.id))) {
            take(member);
        }
    }
    return result;
}

SubscriptionBinding SubscriptionBinding::edited(
    const std::vector<qint64> &selectedIds, const SubscriptionSources &sources) const
{
    QSet<QString> selected;
    for (const qint64 id : selectedIds) {
        selected.insert(QString::number(id));
    }
    std::vector<const SubscriptionMember *> members;
    for (const QString &source : sourceKeys) {
        if (const auto it = sources.find(source); it != sources.end()) {
            for (const SubscriptionMember &member : it->second) {
                members.push_back(&member);
            }
        }
    }
    QSet<QString> selectedKeys;
    QSet<QString> memberIds;
    // Selected keys are gathered in full before any exclusion changes, because several members may
    // share a key. If ids 1 and 2 share one and only 2 is selected, the key stays included.
    for (const SubscriptionMember *member : members) {
        const QString id = QString::number(member->id);
        memberIds.insert(id);
        if (selected.contains(id)) {
            selectedKeys.insert(member->key);
        }
    }

    SubscriptionBinding result = *this;
    // Only keys of members present in the sources are touched; an exclusion for a node currently
    // absent from them survives the edit.
    for (const SubscriptionMember *member : members) {
        if (!selectedKeys.contains(member->key)) {
            if (!result.excludedKeys.contains(member->key)) {
                result.excludedKeys.append(member->key);
            }
        } else {
            result.excludedKeys.removeAll(member->key);
        }
    }
    // Extras are rebuilt from the selection, so an earlier extra that is no longer selected
    // disappears.
    result.extraNodeIds.clear();
    for (const qint64 id : selectedIds) {
        const QString text = QString::number(id);
        if (!memberIds.contains(text) && !result.extraNodeIds.contains(text)) {
            result.extraNodeIds.append(text);
        }
    }
    return result;
}

} // namespace vesk
