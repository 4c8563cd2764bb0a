#pragma once

#include "client/shared/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vesk {

// The binding of a node group to whole subscriptions: the group's members follow the bound sources.
// Only the record and its stored form live here; resolving members from it is the store's business.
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

    bool operator==(const SubscriptionBinding &) const = default;
};

} // namespace vesk
