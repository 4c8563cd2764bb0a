#include "client/core/storage/box.h"

#include "client/core/errors/app_exception.h"
#include "client/core/async/next_signal.h"
#include "client/core/storage/box_file.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/storage_error.h"
#include "client/core/storage/store_worker.h"
#include "client/shared/json_text.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

namespace vesk {

namespace {

// Refuses what JSON text cannot carry back (it would come back as another type) and turns unsigned
// integers that fit into signed ones, as they read back from the file.
void prepareForStorage(Json &value, const QString &key)
{
    switch (value.type()) {
    case Json::value_t::number_float:
        if (!std::isfinite(value.get<double>())) {
            throw FormatError(
                QStringLiteral("The value of \"%1\" holds a number that cannot be stored (NaN or infinity)").arg(key));
        }
        break;
    case Json::value_t::number_unsigned:
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value = Json(value.get<std::int64_t>());
        }
        break;
    case Json::value_t::binary:
    case Json::value_t::discarded:
        throw FormatError(
            QStringLiteral("The value of \"%1\" holds %2 data, which cannot be stored").arg(key, jsonTypeName(value)));
    case Json::value_t::array:
    case Json::value_t::object:
        for (auto &item : value) {
            prepareForStorage(item, key);
        }
        break;
    default:
        break;
    }
}

std::string serialize(const Json &value, const QString &key)
{
    try {
        return value.dump();
    } catch (const Json::exception &error) {
        // Text that is not valid UTF-8.
        throw FormatError(
            QStringLiteral("The value of \"%1\" cannot be stored: %2").arg(key, QString::fromUtf8(error.what())));
    }
}

// Values whose text is longer are parsed at each read instead of being held twice.
constexpr std::size_t kKeepParsedBytes = 16 * 1024;

// A large list's text is kept on disk in slices of whole items, so that a change of a few items rewrites their
// slices only. Where a slice ends follows from the items' own texts (after an item whose hash has its low bits
// clear), not from their places, so items added or taken out elsewhere leave a slice as it was; a slice also ends
// once it is long, so that a run of items whose hashes never hit stays bounded.
constexpr std::uint64_t kSliceEndMask = 63; // one item in 64 ends a slice: about 30 KB of nodes
constexpr std::size_t kLongestSlice = 256 * 1024;

// A quick hash of an item's text, which only places the slices' ends (the slices' digests tell them apart).
std::uint64_t itemHash(std::string_view text)
{
    std::uint64_t hash = 0x9e3779b97f4a7c15ULL ^ text.size();
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
        hash ^= hash >> 32;
    }
    for (; at < text.size(); ++at) {
        hash = (hash ^ static_cast<unsigned char>(text[at])) * 0xc4ceb9fe1a85ec53ULL;
    }
    hash ^= hash >> 29;
    hash *= 0xbf58476d1ce4e5b9ULL;
    return hash ^ (hash >> 32);
}

// A value's stored text, and for a large list where its slices begin after the first.
struct StoredForm {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::vector<std::size_t>> cuts;
    std::shared_ptr<const std::vector<std::pair<std::size_t, std::size_t>>> items; // of a list
};

// A list's text made item by item, with the places its slices begin.
class ListWriter {
public:
    explicit ListWriter(std::size_t reserve = 0, std::size_t count = 0)
    {
        m_text.reserve(reserve + 2);
        m_items->reserve(count);
        m_text += '[';
    }
    // `endsNoSlice`: the item is known not to end a slice by its hash, which then need not be taken.
    void add(std::string_view item, bool endsNoSlice = false)
    {
        if (m_text.size() > 1) {
            m_text += ',';
        }
        const std::size_t start = m_text.size();
        if (m_cutNext) {
            m_cuts->push_back(start);
            m_sliceStart = start;
        }
        m_text += item;
        m_items->emplace_back(start, item.size());
        m_cutNext = (!endsNoSlice && (itemHash(item) & kSliceEndMask) == 0)
            || m_text.size() - m_sliceStart >= kLongestSlice;
    }
    StoredForm finish()
    {
        m_text += ']';
        return StoredForm { std::make_shared<const std::string>(std::move(m_text)), std::move(m_cuts),
            std::move(m_items) };
    }

private:
    std::string m_text;
    std::shared_ptr<std::vector<std::size_t>> m_cuts = std::make_shared<std::vector<std::size_t>>();
    std::shared_ptr<std::vector<std::pair<std::size_t, std::size_t>>> m_items
        = std::make_shared<std::vector<std::pair<std::size_t, std::size_t>>>();
    std::size_t m_sliceStart = 0;
    bool m_cutNext = false;
};

StoredForm listForm(const Json &list, const QString &key)
{
    ListWriter writer;
    for (const Json &item : list) {
        writer.add(serialize(item, key));
    }
    return writer.finish();
}

void checkSize(const std::string &text, const QString &key)
{
    if (text.size() > kStoredJsonLimits.maxBytes) {
        // Stored, it could never be read back: the box would lose the key at the next start.
        throw FormatError(QStringLiteral("The value of \"%1\" is too large to store (%2 MiB; at most %3 MiB)")
                              .arg(key)
                              .arg(static_cast<qulonglong>((text.size() + (1 << 20) - 1) >> 20))
                              .arg(static_cast<qulonglong>(kStoredJsonLimits.maxBytes >> 20)));
    }
}

// A list's or value's stored form made ready to be put, with the digests of the text and of its slices (`digests`,
// when they are known already).
Box::Prepared preparedOf(
    QString key, StoredForm form, std::shared_ptr<const std::vector<SharedText::Digest>> digests = nullptr)
{
    SharedText held = SharedText::withDigest(form.text);
    if (form.cuts && !digests) {
        digests = std::make_shared<const std::vector<SharedText::Digest>>(detail::sliceDigests(*form.text, *form.cuts));
    }
    return Box::Prepared { std::move(key), std::move(form.text), std::move(held), std::move(form.cuts),
        std::move(digests), std::move(form.items) };
}

// The stored text of `value`, which is made storable in place. Throws FormatError.
StoredForm preparedForm(Json &value, const QString &key)
{
    prepareForStorage(value, key);
    StoredForm form;
    if (value.is_array() && value.size() > 1) {
        form = listForm(value, key);
        if (form.text->size() < SharedText::kCompressedFrom) {
            form.cuts.reset(); // a small list is kept whole
        }
    } else {
        form.text = std::make_shared<const std::string>(serialize(value, key));
    }
    checkSize(*form.text, key);
    return form;
}

} // namespace

Box::Box(BoxStore &store, QString name, QString path, detail::BoxFile *file, std::vector<detail::StoredText> values)
    : m_store(store)
    , m_name(std::move(name))
    , m_path(std::move(path))
    , m_file(file)
{
    for (auto &value : values) {
        m_values.insert_or_assign(std::move(value.key), Slot { std::move(value.text), nullptr });
    }
}

Box::~Box() = default;

bool Box::isOpen() const
{
    return m_open && !m_store.isClosed();
}

Json Box::parseText(std::string_view text)
{
    return detail::BoxFile::readValue(text);
}

bool Box::parseListItems(std::string_view text, const std::function<void(Json &&item)> &onItem)
{
    return detail::BoxFile::readListItems(text, onItem);
}

Json Box::parseListItem(std::string_view item)
{
    return detail::BoxFile::readListItem(item);
}

void Box::startLoad(const std::vector<QString> &keys, std::shared_future<std::vector<detail::StoredText>> load)
{
    for (const QString &key : keys) {
        m_values.insert_or_assign(key, Slot {}); // no text yet: in the file, being read
    }
    m_load = std::move(load);
}

void Box::finishLoad() const
{
    if (!m_load.valid()) {
        return;
    }
    auto *self = const_cast<Box *>(this); // reads stay const for callers; the values were there all along
    std::vector<detail::StoredText> texts;
    try {
        texts = m_load.get();
    } catch (...) {
        // Unreadable: they read as absent, as a value that is no JSON does (the file's check reports it).
    }
    self->m_load = {};
    for (detail::StoredText &text : texts) {
        const auto it = self->m_values.find(text.key);
        // A write or removal meanwhile decided the value.
        if (it != self->m_values.end() && !it->second.text) {
            it->second.text = std::move(text.text);
        }
    }
    for (auto it = self->m_values.begin(); it != self->m_values.end();) {
        it = it->second.text ? std::next(it) : self->m_values.erase(it);
    }
    Q_EMIT self->valuesLoaded();
}

void Box::takeCompacted(const std::vector<std::pair<detail::StoredText, SharedText>> &texts)
{
    for (const auto &[read, held] : texts) {
        // A write meanwhile decided the value (or is on its way to the disk: then the value it falls back to).
        if (const auto pending = m_pending.find(read.key);
            pending != m_pending.end() && pending->second.durable && pending->second.durable->text.isSame(read.text)) {
            pending->second.durable->text = held;
        }
        const auto it = m_values.find(read.key);
        if (it != m_values.end() && it->second.text.isSame(read.text)) {
            it->second.text = held;
            Q_EMIT compacted(read.key);
        }
    }
}

QCoro::Task<> Box::whenLoaded()
{
    if (!isLoading()) {
        co_return;
    }
    co_await nextSignal(this, &Box::valuesLoaded, std::chrono::milliseconds(-1));
}

std::shared_ptr<const Json> Box::parsedOf(const QString &key) const
{
    auto it = m_values.find(key);
    if (it != m_values.end() && !it->second.text) {
        finishLoad();
        it = m_values.find(key);
    }
    if (it == m_values.end()) {
        return nullptr;
    }
    const Slot &slot = it->second;
    if (slot.parsed) {
        return slot.parsed;
    }
    std::shared_ptr<const Json> parsed;
    try {
        parsed = std::make_shared<const Json>(parseText(*slot.text.text()));
    } catch (const FormatError &) {
        return nullptr; // the file's check reports it
    }
    if (slot.text.size() <= kKeepParsedBytes) {
        slot.parsed = parsed;
    }
    return parsed;
}

std::optional<Box::Slot> Box::slotOf(const QString &key) const
{
    auto it = m_values.find(key);
    if (it != m_values.end() && !it->second.text) {
        finishLoad();
        it = m_values.find(key);
    }
    if (it == m_values.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<Json> Box::get(const QString &key) const
{
    const std::shared_ptr<const Json> parsed = parsedOf(key);
    if (!parsed) {
        return std::nullopt;
    }
    return *parsed;
}

std::shared_ptr<const Json> Box::share(const QString &key) const
{
    return parsedOf(key);
}

SharedText Box::shareText(const QString &key) const
{
    auto it = m_values.find(key);
    if (it != m_values.end() && !it->second.text) {
        finishLoad();
        it = m_values.find(key);
    }
    return it == m_values.end() ? SharedText() : it->second.text;
}

void Box::markDamaged(const QString &message)
{
    if (m_damage) {
        return;
    }
    m_damage = message;
    Q_EMIT damaged(message);
}

bool Box::contains(const QString &key) const
{
    return m_values.count(key) != 0;
}

QStringList Box::keys() const
{
    QStringList result;
    result.reserve(static_cast<qsizetype>(m_values.size()));
    for (const auto &entry : m_values) {
        result << entry.first;
    }
    return result;
}

bool Box::assign(const QString &key, const std::optional<Slot> &value)
{
    const auto it = m_values.find(key);
    if (!value) {
        if (it == m_values.end()) {
            return false;
        }
        m_values.erase(it);
        return true;
    }
    if (it == m_values.end()) {
        m_values.emplace(key, *value);
        return true;
    }
    // N.B. the text tells 12 and 12.0 apart (Json's == does not), and memory must hold the very type the
    // file gets.
    if (it->second.text.sameText(value->text)) {
        return false;
    }
    it->second = *value;
    return true;
}

QCoro::Task<> Box::put(const QString &key, Json value)
{
    std::vector<Change> changes;
    changes.push_back(
        Change { key, Slot { SharedText(), std::make_shared<Json>(std::move(value)) }, nullptr, nullptr });
    auto job = startWrite(std::move(changes));
    co_await detail::JobAwaiter<void>(std::move(job));
}

QCoro::Task<> Box::putAll(std::vector<std::pair<QString, Json>> entries)
{
    std::vector<Change> changes;
    changes.reserve(entries.size());
    for (auto &entry : entries) {
        changes.push_back(Change { std::move(entry.first),
            Slot { SharedText(), std::make_shared<Json>(std::move(entry.second)) }, nullptr, nullptr });
    }
    auto job = startWrite(std::move(changes));
    co_await detail::JobAwaiter<void>(std::move(job));
}

Box::Prepared Box::prepare(QString key, Json value)
{
    StoredForm form = preparedForm(value, key);
    return preparedOf(std::move(key), std::move(form));
}

std::string Box::itemText(Json item, const QString &key)
{
    prepareForStorage(item, key);
    return serialize(item, key);
}

std::optional<std::vector<std::string_view>> Box::listItems(std::string_view text)
{
    // The box writes its texts without spaces, so an item ends at the first comma or bracket outside a text and
    // outside any nesting.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
        return std::nullopt;
    }
    std::vector<std::string_view> items;
    if (text.size() == 2) {
        return items;
    }
    std::size_t start = 1;
    int depth = 0;
    for (std::size_t at = 1; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            // Most of a node list's text is inside texts: their ends are found a quote at a time. A quote ends the
            // text unless an odd run of backslashes stands before it (the last of them escapes it).
            const std::size_t opening = at;
            for (std::size_t from = at + 1;;) {
                const void *quote
                    = from < text.size() ? std::memchr(text.data() + from, '"', text.size() - from) : nullptr;
                if (!quote) {
                    return std::nullopt; // a text that never ends
                }
                const auto end = std::size_t(static_cast<const char *>(quote) - text.data());
                std::size_t run = end;
                while (run > opening + 1 && text[run - 1] == '\\') {
                    --run;
                }
                if ((end - run) % 2 == 0) {
                    at = end;
                    break;
                }
                from = end + 1;
            }
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        } else if (depth == 0 && (c == ',' || c == ']')) {
            if (at == start) {
                return std::nullopt;
            }
            items.push_back(text.substr(start, at - start));
            start = at + 1;
            if (c == ']') {
                return at + 1 == text.size() ? std::optional(std::move(items)) : std::nullopt;
            }
        } else if (depth == 0 && (c == ' ' || c == '\n')) {
            return std::nullopt; // not a text this box wrote
        }
    }
    return std::nullopt;
}

namespace {

// The digests of the slices of `form`, a list made of `items` in order, taking those of `from`'s slices that a slice
// repeats byte for byte. A slice is looked for in `from` only where its first item is a view into `from`'s text.
std::vector<SharedText::Digest> digestsAlong(
    const StoredForm &form, const std::vector<std::string_view> &items, const Box::SlicedText &from)
{
    const std::string_view text = *form.text;
    const std::vector<std::pair<std::size_t, std::size_t>> slices = detail::slicesAt(text, *form.cuts);
    std::vector<std::pair<std::size_t, std::size_t>> fromSlices;
    std::unordered_map<std::size_t, std::size_t> fromSliceAt; // start in `from` → its slice
    if (from.cuts && from.sliceDigests) {
        fromSlices = detail::slicesAt(from.text, *from.cuts);
        if (fromSlices.size() == from.sliceDigests->size() && !from.text.empty()
            && fromSlices.back().first + fromSlices.back().second == from.text.size()) {
            fromSliceAt.reserve(fromSlices.size());
            for (std::size_t i = 0; i < fromSlices.size(); ++i) {
                fromSliceAt.emplace(fromSlices[i].first, i);
            }
        }
    }
    const std::vector<std::pair<std::size_t, std::size_t>> &spans = *form.items;
    const char *const fromBegin = from.text.data();
    const char *const fromEnd = from.text.data() + from.text.size();
    std::vector<SharedText::Digest> digests;
    digests.reserve(slices.size());
    std::size_t item = 0; // the first item of the slice
    for (const auto &[start, length] : slices) {
        while (item < spans.size() && spans[item].first < start) {
            ++item;
        }
        const std::string_view slice = text.substr(start, length);
        std::optional<std::size_t> found;
        if (item < items.size() && items[item].data() >= fromBegin && items[item].data() < fromEnd) {
            // The slice that begins where this one's first item (or, for the first slice, its opening bracket) lies.
            const std::size_t at = std::size_t(items[item].data() - fromBegin) - (start == 0 ? 1 : 0);
            if (const auto candidate = fromSliceAt.find(at); candidate != fromSliceAt.end()) {
                const auto &[fromStart, fromLength] = fromSlices[candidate->second];
                if (fromLength == length && from.text.substr(fromStart, fromLength) == slice) {
                    found = candidate->second;
                }
            }
        }
        digests.push_back(found ? (*from.sliceDigests)[*found] : SharedText::digestOf(slice));
    }
    return digests;
}

} // namespace

Box::Prepared Box::prepareList(QString key, const std::vector<std::string_view> &items)
{
    return prepareList(std::move(key), items, SlicedText {});
}

Box::Prepared Box::prepareList(QString key, const std::vector<std::string_view> &items, const SlicedText &from)
{
    std::size_t length = 0;
    for (const std::string_view item : items) {
        length += item.size() + 1;
    }
    ListWriter writer(length, items.size());
    // An item of `from` that the next one followed there without a slice beginning between them does not end a
    // slice by its hash (which reads only the item), wherever it is now: hashing all of a large list's items again
    // costs more than this look-up.
    const std::vector<std::size_t> noCuts;
    const std::vector<std::size_t> &fromCuts = from.cuts ? *from.cuts : noCuts;
    const char *const fromBegin = from.text.data();
    const std::size_t fromSize = from.text.size();
    for (const std::string_view item : items) {
        bool endsNoSlice = false;
        if (!fromCuts.empty() && item.data() >= fromBegin && std::size_t(item.data() - fromBegin) < fromSize) {
            const std::size_t end = std::size_t(item.data() - fromBegin) + item.size();
            endsNoSlice = end + 1 < fromSize && from.text[end] == ','
                && !std::binary_search(fromCuts.begin(), fromCuts.end(), end + 1);
        }
        writer.add(item, endsNoSlice);
    }
    StoredForm form = writer.finish();
    checkSize(*form.text, key);
    if (form.text->size() < SharedText::kCompressedFrom || items.size() < 2) {
        form.cuts.reset();
    }
    std::shared_ptr<const std::vector<SharedText::Digest>> digests;
    if (form.cuts && from.cuts) {
        digests = std::make_shared<const std::vector<SharedText::Digest>>(digestsAlong(form, items, from));
    }
    return preparedOf(std::move(key), std::move(form), std::move(digests));
}

QCoro::Task<> Box::putAllPrepared(std::vector<Prepared> prepared, std::vector<std::pair<QString, Json>> entries)
{
    std::vector<Change> changes;
    changes.reserve(prepared.size() + entries.size());
    for (Prepared &value : prepared) {
        SharedText text = value.held.isPlain(value.text) ? std::move(value.held) : SharedText(std::move(value.text));
        changes.push_back(Change { std::move(value.key), Slot { std::move(text), nullptr }, std::move(value.cuts),
            std::move(value.sliceDigests) });
    }
    for (auto &entry : entries) {
        changes.push_back(Change { std::move(entry.first),
            Slot { SharedText(), std::make_shared<Json>(std::move(entry.second)) }, nullptr, nullptr });
    }
    auto job = startWrite(std::move(changes));
    co_await detail::JobAwaiter<void>(std::move(job));
}

QCoro::Task<> Box::remove(const QString &key)
{
    std::vector<Change> changes;
    changes.push_back(Change { key, std::nullopt, nullptr, nullptr });
    auto job = startWrite(std::move(changes));
    co_await detail::JobAwaiter<void>(std::move(job));
}

QCoro::Task<> Box::flush()
{
    if (m_store.isClosed()) {
        // Closing writes everything queued before it; its own failure is close()'s to report.
        const SharedFuture<> closed = m_store.m_closed;
        co_await closed.waitFor(std::chrono::milliseconds(-1));
        co_return;
    }
    auto job = m_store.submit<void>([] {});
    co_await detail::JobAwaiter<void>(std::move(job));
}

std::shared_ptr<detail::JobState<void>> Box::startWrite(std::vector<Change> changes)
{
    if (!isOpen()) {
        throw StateError(QStringLiteral("Box \"%1\" is closed").arg(m_name));
    }
    if (m_damage) {
        throw StorageError(*m_damage);
    }
    // Everything that can fail happens before memory changes.
    std::vector<detail::DiskEntry> disk;
    disk.reserve(changes.size());
    std::vector<SharedText> texts;
    texts.reserve(changes.size());
    // What memory holds of each key now: a list compressed slice by slice shares the slices a change left alone.
    std::vector<SharedText> previous;
    previous.reserve(changes.size());
    std::vector<std::shared_ptr<const std::vector<std::size_t>>> cuts;
    cuts.reserve(changes.size());
    for (Change &change : changes) {
        if (change.value && change.value->text) {
            // Prepared beforehand.
            disk.push_back({ toUtf8(change.key), change.value->text.text(), change.cuts, change.sliceDigests });
        } else if (change.value) {
            // Only this change holds the value yet (made as a non-const Json by put), so it is prepared in place.
            Json &value = const_cast<Json &>(*change.value->parsed);
            StoredForm form = preparedForm(value, change.key);
            if (form.text->size() > kKeepParsedBytes) {
                change.value->parsed.reset();
            }
            change.value->text = SharedText::withDigest(form.text);
            disk.push_back({ toUtf8(change.key), std::move(form.text), std::move(form.cuts), nullptr });
        } else {
            disk.push_back({ toUtf8(change.key), nullptr, nullptr, nullptr });
        }
        texts.push_back(change.value ? change.value->text : SharedText());
        cuts.push_back(change.value ? disk.back().cuts : nullptr);
        const auto held = m_values.find(change.key);
        previous.push_back(held != m_values.end() ? held->second.text : SharedText());
    }
    auto shared = std::make_shared<std::vector<Change>>(std::move(changes));
    auto compacted = std::make_shared<std::vector<SharedText>>();
    detail::BoxFile *file = m_file;
    auto job = m_store.submit<void>(
        [file, disk = std::move(disk), texts = std::move(texts), cuts = std::move(cuts), previous = std::move(previous),
            compacted] {
            file->write(disk);
            // Memory holds a large text as it was put until here, where compressing it keeps the event loop free.
            try {
                compacted->reserve(texts.size());
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    compacted->push_back(cuts[i] ? texts[i].compactedAlong(*cuts[i], previous[i], disk[i].digests.get())
                                                 : texts[i].compacted());
                }
            } catch (const std::bad_alloc &) {
                // The write is on disk all the same: memory keeps the texts it has not been given here as they were.
            }
        },
        [this, shared, compacted](const std::exception_ptr &error) {
            finishWrite(*shared, *compacted, !error);
            // The plain texts go back now, however long the write's task is kept.
            shared->clear();
            compacted->clear();
        });

    for (const Change &change : *shared) {
        if (const auto it = m_values.find(change.key); it != m_values.end() && !it->second.text) {
            finishLoad(); // the value the disk holds is known before it is replaced
            break;
        }
    }
    QStringList changedKeys;
    for (const Change &change : *shared) {
        Pending &pending = m_pending[change.key];
        if (pending.count++ == 0) {
            pending.durable = slotOf(change.key);
        }
        if (assign(change.key, change.value) && !changedKeys.contains(change.key)) {
            changedKeys << change.key;
        }
    }
    for (const QString &key : changedKeys) {
        Q_EMIT changed(key);
    }
    return job;
}

void Box::finishWrite(const std::vector<Change> &changes, const std::vector<SharedText> &compacted, bool succeeded)
{
    QStringList reverted;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change &change = changes[i];
        const auto it = m_pending.find(change.key);
        if (it == m_pending.end()) {
            continue; // cannot happen: every queued change is counted
        }
        if (succeeded) {
            std::optional<Slot> written = change.value;
            if (written && i < compacted.size() && !compacted[i].isSame(written->text)) {
                // Memory takes the compressed text only where it still holds this write's own text; a later
                // write of the key decides otherwise.
                if (const auto held = m_values.find(change.key);
                    held != m_values.end() && held->second.text.isSame(written->text)) {
                    held->second.text = compacted[i];
                }
                written->text = compacted[i];
            }
            it->second.durable = std::move(written);
        }
        if (--it->second.count > 0) {
            continue;
        }
        if (!succeeded && assign(change.key, it->second.durable) && !reverted.contains(change.key)) {
            reverted << change.key;
        }
        m_pending.erase(it);
    }
    for (const QString &key : reverted) {
        Q_EMIT changed(key);
    }
}

} // namespace vesk
