#pragma once

#include "client/shared/json.h"

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace vesk {

// The identity of a subscription that survives renaming: the id in decimal, a line feed, and the URL
// without surrounding white space.
QString subscriptionSourceKey(qint64 subscriptionId, const QString &url);

// A candidate member of a bound node group: a node id, and its key (the node's share link), so that a
// node that comes back under a new id after a refresh keeps its place in, or out of, the group.
struct SubscriptionMember {
    qint64 id = 0;
    QString key;

    bool operator==(const SubscriptionMember &) const = default;
};

// The members of each subscription, by subscription source key.
using SubscriptionSources = std::map<QString, std::vector<SubscriptionMember>>;

// The binding of a node group to whole subscriptions: the group's members follow the bound sources,
// minus the members the user took out, plus nodes the user added from elsewhere.
struct SubscriptionBinding {
    QStringList sourceKeys; // subscription source keys ("<id>\n<url>")
    QStringList excludedKeys; // share links that must not be members
    QStringList extraNodeIds; // node ids in decimal that are members besides the sources
    QString origin = QStringLiteral("subscription");

    // {"source_ids", "excluded_keys", "extra_node_ids", "origin"}, in this order.
    Json toJson() const;
    // Any value: none unless it is a map whose "source_ids" is a list. Each list keeps its non-null
    // elements in their text form, each once, in first-occurrence order (a missing or non-list value
    // gives an empty list); "origin" in its text form, "subscription" when absent.
    static std::optional<SubscriptionBinding> fromJson(const Json &value);

    // The member ids of the bound group: the members of each source in source order (a source without
    // entry gives none), then those of `allMembers`, in their order, whose id is an extra node id.
    // Excluded keys are skipped; each key and each id counts once (the first member met wins).
    std::vector<qint64> resolve(
        const SubscriptionSources &sources, const std::vector<SubscriptionMember> &allMembers) const;

    // The binding after the user saved the bound group with `selectedIds`: same sources and origin;
    // the keys of unselected source members become excluded (appended when new), those of selected
    // ones stop being excluded; selected ids that no source member has become the extra node ids, in
    // selection order.
    SubscriptionBinding edited(const std::vector<qint64> &selectedIds, const SubscriptionSources &sources) const;

    bool operator==(const SubscriptionBinding &) const = default;
};

} // namespace vesk
