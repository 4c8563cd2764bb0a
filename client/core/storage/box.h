#pragma once

#include "client/core/storage/shared_text.h"
#include "client/shared/json.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

class BoxStore;

namespace detail {
class BoxFile;
struct StoredText;
template<typename T> struct JobState;
} // namespace detail

// One named box of the local store: text keys mapped to JSON values, all held in memory and kept
// in one file. Owned by its BoxStore (pointers stay valid while the store lives); event-loop thread only.
//
// Memory holds each value as its stored JSON text, parsed when first read; the parsed form is kept for
// small values only, so a large list (thousands of nodes) is held once, compactly, and its readers hold
// their own records of it. A large value's text is held zlib-compressed (SharedText): compressed on the
// store's thread as the file is read (a value read after the opening once the file's check is done, so that its
// first reader takes it as it was read: compacted() then), and after each write of it once the write is on disk
// (until then memory holds the text as it was put); get() and share() decompress it where they are called, and
// shareText() hands it on to be decompressed elsewhere. A stored value that does not read as JSON reads
// as absent (the file check reports the damage, see damage()).
//
// Reads answer from memory. A put, putAll or remove changes memory at once (a get right after it sees
// the new value, even while its task is pending) and queues the file write on the store's worker
// thread; its task completes when the write is committed and synced to disk, or fails with an
// AppException (StorageError for the disk, StateError after close, FormatError for a value JSON cannot
// hold: NaN, infinity, bytes).
//
// Memory and disk agree: when a write fails, each of its keys that has no later write still queued
// goes back to the value that is on disk (with changed(key) when that differs), so memory never keeps
// a value the file lost. A later queued write of a key decides that key's value instead. A putAll is one
// transaction: all of it reaches the disk or none of it does.
class Box : public QObject {
    Q_OBJECT
public:
    ~Box() override;

    const QString &name() const { return m_name; }
    // The box's file ("<folder>/<name>.sqlite").
    const QString &path() const { return m_path; }
    // False once the store started closing; then every write fails with StateError. Reads still
    // answer the last content.
    bool isOpen() const;

    std::optional<Json> get(const QString &key) const;
    // The value, or null: it never changes (a later write replaces it), so it may be read on another thread.
    // A large value is decompressed and parsed anew at each call: read it with shareText() where that matters.
    std::shared_ptr<const Json> share(const QString &key) const;
    // The value's JSON text without a copy or a decompression, or none; never changes. Take its text() and
    // parse it with parseText() on any thread, for large values whose reading costs more than the event loop
    // can spare.
    SharedText shareText(const QString &key) const;
    // A value's text as the box reads it (document limits; unsigned integers that fit read as signed).
    // Throws FormatError. Any thread.
    static Json parseText(std::string_view text);
    // The items of a value's text that is a list, each read as parseText() reads it and handed on as soon as
    // it is read, so that a list of many thousand maps is never held whole; false for a value that is no
    // list. Throws FormatError as parseText() does (after handing on the items before the fault). Any thread.
    static bool parseListItems(std::string_view text, const std::function<void(Json &&item)> &onItem);
    bool contains(const QString &key) const;
    // All keys, sorted.
    QStringList keys() const;

    QCoro::Task<> put(const QString &key, Json value);
    // All entries in one transaction; a key given twice keeps its last value.
    QCoro::Task<> putAll(std::vector<std::pair<QString, Json>> entries);
    // A value made ready to be put: checked and turned into its stored text, which for a list of many thousand
    // nodes costs more than the event loop can spare. Made by prepare() on any thread; throws the FormatError a
    // put of the value would fail with.
    struct Prepared {
        QString key;
        std::shared_ptr<const std::string> text;
        // The text with its digest (a large one), so that telling it from the stored one reads neither.
        SharedText held;
        // For a large list, where in the text its slices on disk begin (after the first).
        std::shared_ptr<const std::vector<std::size_t>> cuts;
        // The digests of those slices in order, taken here off the event loop so that the write and the
        // compression after it read no slice for them.
        std::shared_ptr<const std::vector<SharedText::Digest>> sliceDigests;
        // For a list, where in the text each item lies (start, length): what listItems() finds, without a reading.
        std::shared_ptr<const std::vector<std::pair<std::size_t, std::size_t>>> items;
    };
    static Prepared prepare(QString key, Json value);
    // A list prepared from the stored texts of its items: each made by itemText(), or an item of a stored list's
    // text as listItems() gives it, so that a list of many thousand items of which few changed is not made anew.
    // Throws the FormatError of a list too large to store. Any thread.
    static Prepared prepareList(QString key, const std::vector<std::string_view> &items);
    // A list's text as a Prepared made it, with where its slices begin and their digests.
    struct SlicedText {
        std::string_view text;
        std::shared_ptr<const std::vector<std::size_t>> cuts;
        std::shared_ptr<const std::vector<SharedText::Digest>> sliceDigests;
    };
    // The same for items of which many are views into `from`'s text: a slice of the new list that is byte for byte
    // one of `from`'s slices (its items unchanged and in the same order) takes that slice's digest instead of a
    // hashing of it.
    static Prepared prepareList(QString key, const std::vector<std::string_view> &items, const SlicedText &from);
    // The stored text of one item of a list (for prepareList()); throws the FormatError a put of it would fail with.
    static std::string itemText(Json item, const QString &key);
    // The items' texts of a list's stored text (views into it), or none for a text that is no list as this box
    // writes one.
    static std::optional<std::vector<std::string_view>> listItems(std::string_view text);
    // One item's text of a list's stored text, as listItems() gives it, read as parseListItems() reads the items
    // of the whole list (within the whole list's nesting bound). Throws FormatError. Any thread.
    static Json parseListItem(std::string_view item);
    // putAll of prepared values (and of plain ones, which are prepared here).
    QCoro::Task<> putAllPrepared(std::vector<Prepared> prepared, std::vector<std::pair<QString, Json>> entries = {});
    QCoro::Task<> remove(const QString &key);
    // Completes when every write of this store queued so far is on disk (a failed one included).
    QCoro::Task<> flush();

    // What the check of the whole file, which runs on the store's thread after the box opened, found
    // wrong: then every write fails with StorageError and the file is left as it is. None while the check
    // runs and when the file is sound.
    std::optional<QString> damage() const { return m_damage; }

    // Whether values that the opener left to be read after the opening (large ones) are still being read.
    // Until they are in, a read of one of them waits for the store's thread; whenLoaded() waits without
    // blocking. keys() and contains() know them from the start.
    bool isLoading() const { return m_load.valid(); }
    QCoro::Task<> whenLoaded();

Q_SIGNALS:
    // The values read after the opening are in.
    void valuesLoaded();
    // The check of the file found it damaged (the StorageError's text); writes fail from now on.
    void damaged(const QString &message);
    // The in-memory value of `key` changed (a put of an equal value, or a remove of a missing key,
    // changes nothing and emits nothing). Emitted after the change, also when a failed write reverts it.
    void changed(const QString &key);
    // The value of `key` read after the opening is held compressed from now on: the same text, which a holder of
    // the text as it was read (shareText()) may take again to let that go.
    void compacted(const QString &key);

private:
    friend class BoxStore;

    // One value: its stored text, and its parsed form once read (small values only).
    struct Slot {
        SharedText text;
        mutable std::shared_ptr<const Json> parsed;
    };
    // A key's new value, or none to remove it.
    struct Change {
        QString key;
        std::optional<Slot> value;
        std::shared_ptr<const std::vector<std::size_t>> cuts; // where the slices of a large list begin
        std::shared_ptr<const std::vector<SharedText::Digest>> sliceDigests; // theirs, when taken beforehand
    };
    // Keys with writes in flight: how many, and the value the disk holds now (held as memory held it, or
    // compressed once its write compressed it).
    struct Pending {
        int count = 0;
        std::optional<Slot> durable;
    };

    Box(BoxStore &store, QString name, QString path, detail::BoxFile *file, std::vector<detail::StoredText> values);

    std::shared_ptr<detail::JobState<void>> startWrite(std::vector<Change> changes);
    // `compacted` holds the texts of `changes` as the write's step on the store's thread compacted them (none
    // when the write failed before).
    void finishWrite(const std::vector<Change> &changes, const std::vector<SharedText> &compacted, bool succeeded);
    std::shared_ptr<const Json> parsedOf(const QString &key) const;
    std::optional<Slot> slotOf(const QString &key) const;
    // Sets or erases the in-memory value; true when it changed.
    bool assign(const QString &key, const std::optional<Slot> &value);
    void markClosed() { m_open = false; }
    void markDamaged(const QString &message);
    // Reads values after the opening: `keys` are in the file, their values come through `load`.
    void startLoad(const std::vector<QString> &keys, std::shared_future<std::vector<detail::StoredText>> load);
    // Takes the values read after the opening in, waiting for them when they are not there yet.
    void finishLoad() const;
    // Takes the compressed form of values read after the opening, where memory still holds them as they were read.
    void takeCompacted(const std::vector<std::pair<detail::StoredText, SharedText>> &texts);

    BoxStore &m_store;
    QString m_name;
    QString m_path;
    detail::BoxFile *m_file; // used on the worker thread only
    std::map<QString, Slot> m_values;
    std::map<QString, Pending> m_pending;
    std::optional<QString> m_damage;
    std::shared_future<std::vector<detail::StoredText>> m_load;
    bool m_open = true;
};

} // namespace vesk
