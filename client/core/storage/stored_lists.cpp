/*
 * Converts between a stored JSON list and a vector of its items, tolerating a value of the wrong
 * shape on reading.
 */
#include "client/core/storage/stored_lists.h"

namespace vesk {

std::vector<Json> storedMaps(const std::optional<Json> &value)
{
    std::vector<Json> maps;
    if (!value || !value->is_array()) {
        return maps;
    }
    for (const Json &item : *value) {
        if (item.is_object()) {
            maps.push_back(item);
        }
    }
    return maps;
}

Json jsonList(std::vector<Json> items)
{
    // Made an array first, so no items still give a list.
    Json list = Json::array();
    for (Json &item : items) {
        list.push_back(std::move(item));
    }
    return list;
}

} // namespace vesk
