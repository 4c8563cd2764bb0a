#include "client/features/node_groups/models/subscription_binding.h"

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

} // namespace vesk
