#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace vesk::node_testing_detail {

// The last lines of a process's standard output and standard error, in arrival order: each decoded as
// UTF-8 and trimmed, empty lines skipped.
class OutputTail {
public:
    static constexpr std::size_t kMaxLines = 30;

    void append(int channel, const QByteArray &bytes);
    // Takes what is left of unfinished lines (at the end of the process).
    void flush();
    QStringList lines() const;

private:
    void addLine(const QByteArray &raw);

    QByteArray m_partial[2];
    std::deque<QString> m_lines;
};

// One private probe core: a new folder in the system's temporary folder, its "config.json", and the
// core process with that folder as home and working directory. Lives in one test run; shutDown() must
// be awaited before it is destroyed. Event-loop thread only.
class ProbeCore {
public:
    // Creates the folder "<prefix><unique suffix>"; AppException when it cannot.
    ProbeCore(const QString &folderPrefix, bool keepOutput);
    ~ProbeCore();
    ProbeCore(const ProbeCore &) = delete;
    ProbeCore &operator=(const ProbeCore &) = delete;

    const QString &folder() const { return m_folder; }
    QString configPath() const;

    // Writes and flushes the configuration; AppException when it cannot.
    void writeConfig(const QString &config);
    // Starts `executable -d <folder> -f <config>`; MihomoUnavailableException when it cannot be launched.
    QCoro::Task<> start(QString executable);

    // Called once the started core has ended, by itself or killed.
    void setEndedHandler(std::function<void()> handler) { m_state->ended = std::move(handler); }

    std::optional<int> exitCode() const;
    QStringList outputTail() const;

    // Kills the core (waiting up to 2 s for it to end), stops reading its output and deletes the folder,
    // ignoring any error of the deletion. Never fails.
    QCoro::Task<> shutDown();

private:
    struct DeleteLater {
        void operator()(QObject *object) const { object->deleteLater(); }
    };
    struct State {
        OutputTail tail;
        std::optional<int> exitCode;
        bool failedToStart = false;
        std::function<void()> ended;
    };

    QString m_folder;
    bool m_keepOutput;
    std::shared_ptr<State> m_state;
    // N.B. deleted later: the process is let go from inside its own finished signal.
    std::unique_ptr<QProcess, DeleteLater> m_process;
    // Context of the output readers: deleting it stops reading.
    std::unique_ptr<QObject> m_reader;
};

} // namespace vesk::node_testing_detail
