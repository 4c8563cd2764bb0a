#pragma once

#include "client/shared/json.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace vesk {

// Automatic updates every 6 hours unless the subscription says otherwise.
inline constexpr qint64 kDefaultSubscriptionUpdateInterval = 21600;

// One subscription: a URL that supplies node links, and the ids of the nodes that came from it.
// A value type. The node store keeps further keys in the stored map ("unusable_node_keys") that
// this record does not read.
struct NodeSubscription {
    qint64 id = 0; // creation time in microseconds since the Unix epoch
    QString name;
    QString url;
    std::vector<qint64> nodeIds;
    qint64 autoUpdateInterval = kDefaultSubscriptionUpdateInterval; // seconds
    std::optional<QDateTime> updatedAt; // last successful download
    // The links the last successful download left out ("left_out_count") and why the first was
    // ("left_out_reason"); kept in the stored map by the node store, written by no toJson.
    int leftOutCount = 0;
    QString leftOutReason;
    // The listed nodes the user added themselves ("user_node_ids"): they stay the user's own nodes, shown among
    // them, and the subscription never deletes them. Kept by the node store, written by no toJson.
    std::vector<qint64> userNodeIds;

    // The six keys of the stored map in their order; "updated_at" as UTC ISO-8601 text or null.
    Json toJson() const;
    // Reads a stored map leniently: "name" and "url" take the text form of any value and
    // "updated_at" that does not parse gives none; node ids that do not read as integers are
    // dropped. Throws TypeError when "id" or "auto_update_interval" holds no number, "node_ids"
    // no list, or the value is no map.
    static NodeSubscription fromJson(const Json &map);

    bool operator==(const NodeSubscription &other) const;
};

} // namespace vesk
