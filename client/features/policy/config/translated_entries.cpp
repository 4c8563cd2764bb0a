#include "client/features/policy/config/translated_entries.h"

#include "client/features/policy/config/document_text.h"
#include "client/features/policy/services/proxy_link_parser.h"

#include <QByteArray>
#include <QHashFunctions>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vesk::core_config {
namespace {

// Put in for the name while the entry is rendered; control characters are escaped, so its JSON form
// cannot come from a link's own text unless the link carries the same escapes (then the entry is kept
// as a value).
constexpr std::string_view kNameMark = "\x01vesk-entry-name\x01";

struct Asked {
    QByteArray link;
    std::shared_ptr<const TranslatedEntry> entry;
};

// The entries kept are those the previous build asked for, in the order it asked: a build of an unchanged
// list asks in the same order again, so a lookup is one comparison with the next of them. A search of all
// of them (through an index made when the order first differs, after a node was added or removed) costs
// more per lookup as the list grows, since the processor's caches hold less of it.
struct Cache {
    std::mutex mutex;
    std::vector<Asked> previous;
    std::size_t next = 0; // where in `previous` the current build is
    std::unordered_map<QByteArray, std::size_t> index; // link -> its first place in `previous`; made on need
    bool indexed = false;
    std::vector<Asked> current; // what the current build asked for so far
};

Cache &cache()
{
    static Cache shared;
    return shared;
}

// The kept entry of `link`, or null; the caller holds the lock.
std::shared_ptr<const TranslatedEntry> keptEntry(Cache &shared, const QByteArray &link)
{
    if (shared.next < shared.previous.size() && shared.previous[shared.next].link == link) {
        return shared.previous[shared.next++].entry;
    }
    if (!shared.indexed) {
        shared.index.reserve(shared.previous.size());
        for (std::size_t i = 0; i < shared.previous.size(); ++i) {
            // What was taken over by the current build (below) is no longer here to find.
            if (!shared.previous[i].link.isNull()) {
                shared.index.try_emplace(shared.previous[i].link, i);
            }
        }
        shared.indexed = true;
    }
    const auto found = shared.index.find(link);
    if (found == shared.index.end() || shared.previous[found->second].link.isNull()) {
        return nullptr;
    }
    // The builds go on in step from here.
    shared.next = found->second + 1;
    return shared.previous[found->second].entry;
}

// What the next build finds is what this one asked for; the rest goes. The caller holds the lock.
void endBuild(Cache &shared)
{
    shared.previous = std::move(shared.current);
    shared.current.clear();
    shared.current.reserve(shared.previous.size());
    shared.next = 0;
    shared.index.clear();
    shared.indexed = false;
}

// The caller holds the lock.
void remember(Cache &shared, Asked asked)
{
    shared.current.push_back(std::move(asked));
    // Lookups outside a build (the usable nodes of a running configuration) end none: with many of them the
    // record of what was asked is taken as a build's, so it never outgrows a few lists.
    constexpr std::size_t kFewLists = 4;
    if (shared.current.size() > std::max<std::size_t>(kFewLists * shared.previous.size(), std::size_t(1) << 20)) {
        endBuild(shared);
    }
}

// The next entry the previous build asked for when it was asked for this very link, held in the same bytes
// (the node is a copy of the one asked about then), or null; the caller holds the lock. The ask is taken over
// into the current build as it stands: neither the link's bytes nor its count of holders need be looked at,
// which in a list of many thousands lie far apart in memory.
std::shared_ptr<const TranslatedEntry> sameAsNext(Cache &shared, const QByteArray &link)
{
    if (shared.next >= shared.previous.size()) {
        return nullptr;
    }
    Asked &next = shared.previous[shared.next];
    // The bytes asked about were trimmed already: the same bytes need no trimming.
    if (next.link.constData() != link.constData() || next.link.size() != link.size() || next.link.isNull()) {
        return nullptr;
    }
    ++shared.next;
    std::shared_ptr<const TranslatedEntry> entry = next.entry;
    remember(shared, std::move(next));
    return entry;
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
    Cache &shared = cache();
    QByteArray link;
    {
        std::lock_guard lock(shared.mutex);
        if (std::shared_ptr<const TranslatedEntry> same = sameAsNext(shared, node.link.utf8())) {
            return same;
        }
        link = node.link.utf8().trimmed();
        if (std::shared_ptr<const TranslatedEntry> kept = keptEntry(shared, link)) {
            remember(shared, { std::move(link), kept });
            return kept;
        }
    }
    std::shared_ptr<const TranslatedEntry> made = render(ProxyLinkParser::parseSupported(node));
    std::lock_guard lock(shared.mutex);
    remember(shared, { std::move(link), made });
    return made;
}

void forgetUnusedTranslatedEntries()
{
    Cache &shared = cache();
    std::lock_guard lock(shared.mutex);
    endBuild(shared);
}

void clearTranslatedEntries()
{
    Cache &shared = cache();
    std::lock_guard lock(shared.mutex);
    shared.previous.clear();
    shared.current.clear();
    shared.next = 0;
    shared.index.clear();
    shared.indexed = false;
}

} // namespace vesk::core_config
