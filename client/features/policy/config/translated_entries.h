#pragma once

#include "client/features/nodes/models/node.h"
#include "client/shared/json.h"

#include <memory>
#include <optional>
#include <string>

namespace vesk::core_config {

// A node's proxy entry as the translator makes it from its share link, kept as the text the proxies list
// writes (at that list's item depth), split where the name goes: every connect and switch rebuilds the
// whole configuration, and translating thousands of unchanged links was most of that work.
// An entry that cannot be split cleanly keeps its value instead and is written the slow way.
struct TranslatedEntry {
    std::string beforeName; // up to and including the name's key
    std::string afterName; // from after the name to the closing brace
    std::string memberIndent; // the line break and indent that begin one member of the entry
    std::optional<Json> value; // set instead of the text parts when the text could not be split
};

// The translated entry of `node`, made once per share link (the entry depends on the link alone; the name is
// put in where it is written). Throws what ProxyLinkParser::parseSupported throws; refusals are not kept. Any
// thread.
std::shared_ptr<const TranslatedEntry> translatedEntry(const Node &node);

// Ends a configuration build: entries of links not asked for since the previous call are dropped, so an
// entry lives while its link is in use.
void forgetUnusedTranslatedEntries();

// Drops every kept entry.
void clearTranslatedEntries();

} // namespace vesk::core_config
