/*
 * Holds the reduced-motion flag and fills it from the desktop's animation setting. The provider
 * hands out a preference with no reduction and starts a detached read; an answer, when there is
 * one, is inverted and set, and listeners hear of it through changed(). A missing, failed or late
 * answer leaves the flag as it was.
 */
#include "client/platform/motion_preference.h"

#include "client/core/state/provider_container.h"

#include <QPointer>

#ifdef _WIN32
#include "client/platform/windows/client_area_animation.h"
#else
#include <QProcess>
#include <QStandardPaths>

#include <QCoro/QCoroProcess>
#endif

#include <chrono>
#include <memory>

namespace vesk {

MotionPreference::MotionPreference(bool reduceMotion, QObject *parent)
    : Notifier(parent)
    , m_reduceMotion(reduceMotion)
{ }

void MotionPreference::setReduceMotion(bool reduceMotion)
{
    if (reduceMotion != m_reduceMotion) {
        // Stored before the signal, so a listener that reads the flag sees the new value.
        m_reduceMotion = reduceMotion;
        Q_EMIT changed();
    }
}

std::optional<bool> parseGsettingsBoolean(const QByteArray &output)
{
    // Trimming drops the line feed; the comparison is exact, so "True" or an empty output gives no
    // answer.
    const QByteArray value = output.trimmed();
    if (value == "true") {
        return true;
    }
    if (value == "false") {
        return false;
    }
    return std::nullopt;
}

#ifdef _WIN32

QCoro::Task<std::optional<bool>> readDesktopAnimationsEnabled()
{
    // Nothing is awaited here; the task form only matches the other platform's version.
    co_return platform::windows::clientAreaAnimationEnabled();
}

#else

namespace {

// gsettings answers a boolean in a few bytes; more than this is no answer of the kind asked for.
constexpr qint64 kMaxAnswerBytes = 256;

} // namespace

QCoro::Task<std::optional<bool>> readDesktopAnimationsEnabled()
{
    using namespace std::chrono_literals;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (program.isEmpty()) {
        co_return std::nullopt;
    }
    // Records that the output passed the limit, so the answer is refused even if the program exits
    // normally before the kill reaches it. 256 waiting bytes pass, 257 do not.
    auto tooLong = std::make_shared<bool>(false);
    auto process = std::make_unique<QProcess>();
    QProcess *raw = process.get();
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw, [raw, tooLong] {
        if (raw->bytesAvailable() > kMaxAnswerBytes) {
            *tooLong = true;
            raw->kill();
        }
    });
    process->setProgram(program);
    // Without the GNOME schema gsettings fails with a message on its error output: no setting, no reduction.
    process->setArguments(
        { QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations") });
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // With null devices the program cannot wait for input, and its error messages are dropped.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto wrapped = qCoro(*process);
    process->start();
    const bool started = co_await wrapped.waitForStarted(5s);
    if (!started) {
        co_return std::nullopt;
    }
    const bool ended = co_await wrapped.waitForFinished(5s);
    if (!ended) {
        process->kill();
        // Lets the killed process finish first: the destructor of a QProcess that still runs would
        // block the event loop.
        co_await wrapped.waitForFinished(2s);
        co_return std::nullopt;
    }
    if (*tooLong || process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        co_return std::nullopt;
    }
    co_return parseGsettingsBoolean(process->read(kMaxAnswerBytes));
}

#endif

namespace {

// Nobody awaits this task, so it catches every exception itself. The preference may be destroyed
// during the read, hence the QPointer and the test after it.
QCoro::Task<> applyDesktopPreference(QPointer<MotionPreference> preference)
{
    std::optional<bool> enabled;
    try {
        auto reading = readDesktopAnimationsEnabled();
        enabled = co_await std::move(reading);
    } catch (...) {
        enabled.reset(); // no answer: no reduction
    }
    if (preference && enabled) {
        // "false" from the desktop means animations off and sets the flag to true; "true" sets
        // false, which equals the starting value and emits nothing.
        preference->setReduceMotion(!*enabled);
    }
}

} // namespace

const Provider<MotionPreference> motionPreferenceProvider { "motionPreference",
    [](ProviderContainer &) {
        auto preference = std::shared_ptr<MotionPreference>(
            new MotionPreference(false), [](MotionPreference *gone) { gone->deleteLater(); });
        applyDesktopPreference(QPointer<MotionPreference>(preference.get()));
        return preference;
    } };

} // namespace vesk
