#include "client/features/policy/config/translated_entries.h"

#include "client/features/policy/config/document_text.h"
#include "client/features/policy/services/proxy_link_parser.h"

#include <mutex>
#include <unordered_map>

namespace vesk::core_config {
namespace {

// Put in for the name while the entry is rendered; control characters are escaped, so its JSON form
// cannot come from a link's own text unless the link carries the same escapes (then the entry is kept
// as a value).
constexpr std::string_view kNameMark = "\x01vesk-entry-name\x01";

struct Kept {
    std::shared_ptr<const TranslatedEntry> entry;
    bool used = true;
};

struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, Kept> entries;
};

Cache &cache()
{
    static Cache shared;
    return shared;
}

std::shared_ptr<const TranslatedEntry> render(Json entry)
{
    auto made = std::make_shared<TranslatedEntry>();
    const auto name = entry.find("name");
    if (name == entry.end() || entry.contains("dialer-proxy")) {
        made->value = std::move(entry);
        return made;
    }
    *name = std::string(kNameMark);
    // Depth 2: an item of the "proxies" list, which is a member of the document's first level.
    DocumentWriter writer(2);
    writer.value(entry);
    const QByteArray text = writer.text();
    const std::string_view all(text.constData(), static_cast<std::size_t>(text.size()));
    const std::string mark = quotedText(kNameMark);
    const std::size_t at = all.find(mark);
    const std::size_t lineStart = at == std::string_view::npos ? at : all.rfind('\n', at);
    const std::size_t close = all.rfind('\n');
    if (at == std::string_view::npos || all.find(mark, at + 1) != std::string_view::npos
        || lineStart == std::string_view::npos || close == std::string_view::npos || close < at) {
        *name = std::string();
        made->value = std::move(entry);
        return made;
    }
    made->beforeName = std::string(all.substr(0, at));
    made->afterName = std::string(all.substr(at + mark.size()));
    const std::size_t indentEnd = all.find('"', lineStart);
    made->memberIndent = std::string(all.substr(lineStart, indentEnd - lineStart));
    return made;
}

} // namespace

std::shared_ptr<const TranslatedEntry> translatedEntry(const Node &node)
{
    const std::string link = node.link.utf8().trimmed().toStdString();
    Cache &shared = cache();
    {
        std::lock_guard lock(shared.mutex);
        const auto found = shared.entries.find(link);
        if (found != shared.entries.end()) {
            found->second.used = true;
            return found->second.entry;
        }
    }
    std::shared_ptr<const TranslatedEntry> made = render(ProxyLinkParser::parseSupported(node));
    std::lock_guard lock(shared.mutex);
    const auto kept = shared.entries.try_emplace(link, Kept { made, true }).first;
    kept->second.used = true;
    return kept->second.entry;
}

void forgetUnusedTranslatedEntries()
{
    Cache &shared = cache();
    std::lock_guard lock(shared.mutex);
    for (auto it = shared.entries.begin(); it != shared.entries.end();) {
        if (!it->second.used) {
            it = shared.entries.erase(it);
        } else {
            it->second.used = false;
            ++it;
        }
    }
}

void clearTranslatedEntries()
{
    Cache &shared = cache();
    std::lock_guard lock(shared.mutex);
    shared.entries.clear();
}

} // namespace vesk::core_config
