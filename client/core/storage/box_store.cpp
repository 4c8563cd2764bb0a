#include "client/core/storage/box_store.h"

#include "client/core/errors/app_exception.h"
#include "client/core/storage/box_file.h"
#include "client/core/storage/storage_error.h"
#include "client/core/storage/store_worker.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>
#include <future>

namespace vesk {

namespace {

// What the worker hands back for a box it opened.
struct OpenedBox {
    detail::BoxFile *file = nullptr;
    std::vector<detail::StoredText> values;
    std::vector<QString> loading; // deferred keys in the file
    std::shared_future<std::vector<detail::StoredText>> load;
    QStringList notices;
};

// Box names become file names: plain names only, so no name reaches outside the folder.
void checkName(const QString &name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9_.-]*$"));
    if (!plain.match(name).hasMatch()) {
        throw FormatError(QStringLiteral("\"%1\" is not a valid box name").arg(name));
    }
}

StateError closedError()
{
    return StateError(QStringLiteral("Local store is closed"));
}

} // namespace

BoxStore::BoxStore(QString folder)
    : m_folder(std::move(folder))
    , m_worker(std::make_unique<detail::StoreWorker>())
    , m_checker(std::make_unique<detail::StoreWorker>(true))
{ }

BoxStore::~BoxStore()
{
    // Queued writes still reach the disk; the files close on the worker, then the thread ends.
    m_worker->post([this] {
        for (auto &file : m_files) {
            try {
                file->close();
            } catch (...) {
                // Nobody is left to tell; the data of every committed write is on disk already.
            }
        }
    });
    m_worker->stop();
    m_worker->join();
    m_checker->stop();
    m_checker->join();
    m_boxes.clear();
    m_files.clear();
}

template<typename T>
std::shared_ptr<detail::JobState<T>> BoxStore::submit(
    std::function<T()> work, std::function<void(const std::exception_ptr &)> onDone)
{
    if (m_closing) {
        throw closedError();
    }
    auto job = detail::postJob<T>(*m_worker, this, std::move(work), std::move(onDone));
    if (!job) {
        throw closedError();
    }
    return job;
}

template std::shared_ptr<detail::JobState<void>> BoxStore::submit<void>(
    std::function<void()>, std::function<void(const std::exception_ptr &)>);

QString BoxStore::pathOf(const QString &name) const
{
    return QDir(m_folder).filePath(name + QStringLiteral(".sqlite"));
}

bool BoxStore::boxFileExists(const QString &name) const
{
    checkName(name);
    return QFileInfo::exists(pathOf(name));
}

bool BoxStore::isBoxOpen(const QString &name) const
{
    const auto it = m_boxes.find(name);
    return it != m_boxes.end() && it->second->isOpen();
}

Box *BoxStore::box(const QString &name) const
{
    const auto it = m_boxes.find(name);
    if (it == m_boxes.end() || !it->second->isOpen()) {
        throw StateError(QStringLiteral("Box \"%1\" is not open").arg(name));
    }
    return it->second.get();
}

QCoro::Task<Box *> BoxStore::openBox(const QString &name, QStringList deferred)
{
    if (m_closing) {
        throw closedError();
    }
    checkName(name);
    if (const auto it = m_boxes.find(name); it != m_boxes.end()) {
        co_return it->second.get();
    }
    const QString key = name; // `name` may not outlive the first suspension
    auto opening = m_opening.find(key);
    if (opening == m_opening.end()) {
        SharedFuture<Box *> future(openNow(key, std::move(deferred)));
        if (future.isDone()) {
            co_return co_await future.wait();
        }
        opening = m_opening.emplace(key, std::move(future)).first;
    }
    const SharedFuture<Box *> future = opening->second;
    co_return co_await future.wait();
}

QCoro::Task<Box *> BoxStore::openNow(QString name, QStringList deferred)
{
    const QString path = pathOf(name);
    std::exception_ptr error;
    OpenedBox opened;
    try {
        auto job = submit<OpenedBox>([this, name, path, deferred] {
            OpenedBox result;
            std::vector<detail::StoredText> entries;
            auto file = detail::BoxFile::open(name, path, entries, deferred);
            for (detail::StoredText &entry : entries) {
                if (entry.text) {
                    result.values.push_back(std::move(entry));
                } else {
                    result.loading.push_back(std::move(entry.key));
                }
            }
            if (!result.loading.empty()) {
                // Beside the worker, which goes on opening the next boxes; a write of this box that needs one of
                // these values first waits for them.
                auto values = std::make_shared<std::promise<std::vector<detail::StoredText>>>();
                result.load = values->get_future().share();
                const bool posted = m_checker->post([this, name, path, keys = result.loading, values] {
                    std::vector<detail::StoredText> read;
                    try {
                        read = detail::BoxFile::readValues(name, path, keys);
                        values->set_value(read);
                    } catch (...) {
                        values->set_exception(std::current_exception());
                    }
                    QMetaObject::invokeMethod(
                        this,
                        [this, name] {
                            if (const auto it = m_boxes.find(name); it != m_boxes.end()) {
                                it->second->finishLoad();
                            }
                        },
                        Qt::QueuedConnection);
                    // The values are handed over as they were read, for the reader that waits for them (the app's
                    // first listing of a large node list); memory holds them compressed once this thread gets to
                    // it, after the file's check.
                    m_checker->post([this, name, read = std::move(read)] {
                        std::vector<std::pair<detail::StoredText, SharedText>> compacted;
                        for (const detail::StoredText &value : read) {
                            SharedText held = value.text.compacted();
                            if (!held.isSame(value.text)) {
                                compacted.emplace_back(value, std::move(held));
                            }
                        }
                        if (compacted.empty()) {
                            return;
                        }
                        QMetaObject::invokeMethod(
                            this,
                            [this, name, compacted = std::move(compacted)] {
                                if (const auto it = m_boxes.find(name); it != m_boxes.end()) {
                                    it->second->takeCompacted(compacted);
                                }
                            },
                            Qt::QueuedConnection);
                    });
                });
                if (!posted) {
                    values->set_exception(std::make_exception_ptr(closedError()));
                }
            }
            // Queued before the box exists, so no write reaches the file before its check has ended.
            auto outcome = std::make_shared<std::promise<std::optional<QString>>>();
            file->setCheck(outcome->get_future().share());
            const bool checking = m_checker->post([this, name, path, outcome] {
                std::optional<QString> damage = detail::BoxFile::check(path);
                if (damage) {
                    const QString message = detail::BoxFile::damagedError(name, path, *damage).message();
                    // N.B. handed over before the writes learn of it, so the box says it is damaged by the
                    // time its first write fails.
                    QMetaObject::invokeMethod(
                        this, [this, name, message] { reportDamage(name, message); }, Qt::QueuedConnection);
                }
                outcome->set_value(std::move(damage));
            });
            if (!checking) {
                outcome->set_value(std::nullopt);
            }
            result.file = file.get();
            result.notices = file->notices();
            m_files.push_back(std::move(file));
            return result;
        });
        opened = co_await detail::JobAwaiter<OpenedBox>(std::move(job));
    } catch (...) {
        error = std::current_exception();
    }
    m_opening.erase(name);
    if (error) {
        std::rethrow_exception(error);
    }
    for (const QString &notice : opened.notices) {
        Q_EMIT boxNotice(name, notice);
    }
    auto box = std::unique_ptr<Box>(new Box(*this, name, path, opened.file, std::move(opened.values)));
    Box *result = box.get();
    if (!opened.loading.empty()) {
        box->startLoad(opened.loading, std::move(opened.load));
    }
    if (m_closing) {
        // The store began closing meanwhile; its closing job closes this file too.
        box->markClosed();
    }
    m_boxes.emplace(name, std::move(box));
    // The checker's hand-over finds the box only once it is listed: a read that ended before this point has
    // already looked and found nothing, so it is taken in here (a later hand-over finds nothing left to do).
    if (result->isLoading() && result->m_load.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        result->finishLoad();
    }
    if (const auto found = m_damage.find(name); found != m_damage.end()) {
        result->markDamaged(found->second);
        m_damage.erase(found);
    }
    co_return result;
}

void BoxStore::reportDamage(const QString &name, const QString &message)
{
    if (const auto it = m_boxes.find(name); it != m_boxes.end()) {
        it->second->markDamaged(message);
    } else {
        m_damage.insert_or_assign(name, message);
    }
    Q_EMIT boxDamaged(name, message);
}

QCoro::Task<> BoxStore::close()
{
    if (!m_closed.isValid()) {
        m_closed = SharedFuture<>(closeNow());
    }
    const SharedFuture<> closed = m_closed;
    co_await closed.wait();
}

QCoro::Task<> BoxStore::closeNow()
{
    // The closing job queues behind every write asked for so far, so they all reach the disk first.
    auto job = detail::postJob<void>(*m_worker, this, [this] {
        QStringList failures;
        for (auto &file : m_files) {
            try {
                file->close();
            } catch (const std::exception &error) {
                failures << errorText(error);
            }
        }
        if (!failures.isEmpty()) {
            throw StorageError(failures.join(QStringLiteral("; ")));
        }
    });
    m_closing = true;
    for (auto &entry : m_boxes) {
        entry.second->markClosed();
    }
    m_worker->stop();
    std::exception_ptr failure;
    if (job) {
        try {
            co_await detail::JobAwaiter<void>(std::move(job));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // N.B. the checker only once the worker has ended: a box the worker was still opening queues its check there.
    // Its last job tells when the checks queued so far are done; then both threads are at their end, and joining
    // them here, not in a destructor that may run as the process ends, is what lets the process end at all (on
    // Windows a DLL's static destructors run after every other thread was ended, and a join there never returns).
    auto checked = detail::postJob<void>(*m_checker, this, [] { });
    m_checker->stop();
    if (checked) {
        co_await detail::JobAwaiter<void>(std::move(checked));
    }
    m_worker->join();
    m_checker->join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace vesk
