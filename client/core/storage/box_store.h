#pragma once

#include "client/core/async/shared_future.h"
#include "client/core/storage/box.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <vector>

namespace vesk {

namespace detail {
class BoxFile;
class StoreWorker;
} // namespace detail

// The local store: a folder of named boxes, one SQLite file "<name>.sqlite" per box, created readable
// and writable by the user only. All file work runs on one worker thread of the store, in the order
// it was asked for; results come back to the thread that owns the store (its event loop must run).
// Event-loop thread only.
//
// Lifetime: call close() before destroying the store, and destroy it from plain event-loop code, not
// from a continuation of one of its own tasks. Destroying it without close() still finishes the queued
// writes (blocking until they are on disk), but their tasks never resume.
class BoxStore : public QObject {
    Q_OBJECT
public:
    explicit BoxStore(QString folder);
    ~BoxStore() override;

    QString folder() const { return m_folder; }
    // Whether the file of box `name` exists in the folder (opened or not).
    bool boxFileExists(const QString &name) const;

    // Opens box `name` and loads all its entries; the box already open is returned as it is, and
    // concurrent calls for one name share one opening. A file that is no database, or whose entries
    // cannot be read, fails with StorageError and is left untouched; a name that is not a plain file name
    // ([A-Za-z0-9_.-], not starting with a dot) fails with FormatError; a closed store fails with StateError.
    // The whole file is then checked on a thread of its own, so opening costs little however much the box
    // holds: damage found there makes every write of the box fail (the file is left as it is) and is
    // reported by boxDamaged() and Box::damaged().
    // `deferred` names keys whose values (large ones, not needed for the first frame) are read right after
    // the opening instead of before it; see Box::isLoading(). Only the first opening of a box uses it.
    QCoro::Task<Box *> openBox(const QString &name, QStringList deferred = {});
    bool isBoxOpen(const QString &name) const;
    // The open box `name`; StateError when it is not open.
    Box *box(const QString &name) const;

    // Finishes every queued write and closes every box; later writes fail with StateError and the
    // store cannot open boxes again. Concurrent calls share one closing. Fails with StorageError when a
    // file could not be closed cleanly (every box is closed all the same). When it completes, the store's
    // threads have ended.
    QCoro::Task<> close();
    bool isClosed() const { return m_closing; }

Q_SIGNALS:
    // The check of box `name`'s file found it damaged; `message` is the StorageError its writes fail with.
    void boxDamaged(const QString &name, const QString &message);
    // The opening of box `name` found something worth logging and mended it (an empty file taken as a new box,
    // file modes given back); the box opened.
    void boxNotice(const QString &name, const QString &message);

private:
    friend class Box;

    QString pathOf(const QString &name) const;
    QCoro::Task<Box *> openNow(QString name, QStringList deferred);
    QCoro::Task<> closeNow();
    void reportDamage(const QString &name, const QString &message);
    // Queues `work` on the worker thread; StateError when the store is closed.
    template<typename T>
    std::shared_ptr<detail::JobState<T>> submit(
        std::function<T()> work, std::function<void(const std::exception_ptr &)> onDone = {});

    QString m_folder;
    std::unique_ptr<detail::StoreWorker> m_worker;
    // Checks opened files beside the worker, which waits for a file's check only before writing to it.
    std::unique_ptr<detail::StoreWorker> m_checker;
    std::map<QString, QString> m_damage; // found before the box was made
    // Files that the worker opened; touched only by worker jobs (and after the worker ended).
    std::vector<std::unique_ptr<detail::BoxFile>> m_files;
    std::map<QString, std::unique_ptr<Box>> m_boxes;
    std::map<QString, SharedFuture<Box *>> m_opening;
    SharedFuture<> m_closed;
    bool m_closing = false;
};

} // namespace vesk
