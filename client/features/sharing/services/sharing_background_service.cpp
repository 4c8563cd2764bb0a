/*
 * Talks to the background service by running a helper program once per command and turning its
 * answer into either a JSON object or an exception. The four public operations all go through
 * call(), which starts the program with the command as its single argument, passes settings on
 * standard input and reads one JSON object from standard output. Error texts in that object are
 * looked up in a fixed table, so known refusals reach the user in a readable form. No state is
 * kept between commands apart from the program path and the messenger.
 */
#include "client/features/sharing/services/sharing_background_service.h"

#include "client/core/errors/app_exception.h"
#include "client/features/sharing/services/sharing_runtime.h"
#include "client/platform/runner_call.h"
#include "client/platform/runner_link.h"
#include "client/shared/json_text.h"
#include "engine/channel_names.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>

#include <QCoro/QCoroProcess>

namespace vesk::network_sharing {

namespace {

// The most a reply may hold; a status is a few hundred bytes.
constexpr qint64 kOutputLimit = 1 << 20;

} // namespace

QString serviceErrorText()
{
    return AppI18n::pickCurrent(
        "The background service is unavailable. Check it or turn off system service mode and retry.",
        "后台服务不可用，请检查服务或关闭“作为系统服务运行”后重试");
}

// Returns nullopt for a text that isn't in the table, which leaves the caller to choose a general
// message.
std::optional<TextPair> knownServiceError(const std::string &text)
{
    struct Known {
        const char *service;
        const char *en;
        const char *zh;
    };
    // The first column must match the service's wording to the letter, since it is the lookup key.
    // Several keys may share one message, as the three settings refusals at the end do.
    static const Known kKnown[] = {
        { "ADMIN_INSTALL_REQUIRED", "Install Vesk in Program Files as administrator to enable its background service.",
            "请使用管理员模式将 Vesk 安装到 Program Files 后启用后台服务" },
        { "No physical network; retrying", "The background service has no physical network; retrying",
            "后台服务没有可用的物理网络，正在重试" },
        { "Cannot save sharing settings", "The background service cannot save the sharing settings",
            "后台服务无法保存共享设置" },
        { "Cannot read stored sharing settings", "The background service cannot read its stored sharing settings",
            "后台服务无法读取已保存的共享设置" },
        { "Invalid stored sharing settings", "The background service holds invalid stored sharing settings",
            "后台服务保存的共享设置无效" },
        { "device identity mismatch", "The background service holds the settings of another device",
            "后台服务保存的是其他设备的共享设置" },
        { "access denied", "The background service belongs to another user", "后台服务属于其他用户" },
        { "service belongs to another Windows account", "The background service was installed by another account",
            "后台服务由其他账户安装" },
        // The same refusal from the Linux service.
        { "service belongs to another user account", "The background service was installed by another account",
            "后台服务由其他账户安装" },
        { "service belongs to another Vesk installation", "The background service belongs to another Vesk installation",
            "后台服务属于另一份 Vesk 安装" },
        { "invalid LAN subnets", "Invalid LAN subnet", "局域网网段格式无效" },
        { "only private LAN subnets are allowed", "Only private LAN subnets are allowed", "仅支持私有局域网网段" },
        { "invalid sharing settings", "The background service refused the sharing settings", "后台服务拒绝了共享设置" },
        { "invalid server selection", "The background service refused the sharing settings", "后台服务拒绝了共享设置" },
        { "invalid tunnel descriptor", "The background service refused the sharing settings",
            "后台服务拒绝了共享设置" },
    };
    // The whole text is compared, case included: "access denied" is found, while "Access denied"
    // or "access denied." gives nullopt.
    for (const Known &known : kKnown) {
        if (text == known.service) {
            return TextPair { QString::fromUtf8(known.en), QString::fromUtf8(known.zh) };
        }
    }
    return std::nullopt;
}

// The path isn't checked here. call() looks for the program each time, so one that appears later
// is picked up without a new object.
SharingBackgroundService::SharingBackgroundService(QString executable, std::shared_ptr<BinaryMessenger> messenger)
    : m_executable(std::move(executable))
    , m_messenger(std::move(messenger))
{ }

// The reply is dropped; success means only that call() did not throw.
QCoro::Task<> SharingBackgroundService::install()
{
    auto calling = call(QStringLiteral("install"), std::nullopt);
    co_await std::move(calling);
}

QCoro::Task<> SharingBackgroundService::remove()
{
    auto calling = call(QStringLiteral("remove"), std::nullopt);
    co_await std::move(calling);
}

QCoro::Task<Json> SharingBackgroundService::status()
{
    auto calling = call(QStringLiteral("status"), std::nullopt);
    co_return co_await std::move(calling);
}

// The settings travel through standard input, so they never appear on the command line.
QCoro::Task<> SharingBackgroundService::configure(Json settings)
{
    auto calling = call(QStringLiteral("configure"), std::move(settings));
    co_await std::move(calling);
}

// Arguments are taken by value because the coroutine suspends and must not depend on the caller's
// strings or JSON still existing.
QCoro::Task<Json> SharingBackgroundService::call(QString command, std::optional<Json> input)
{
    if (!QFileInfo(m_executable).isFile()) {
        // With the program missing, status can still answer {"installed": false} if the runner
        // reports no installed service. Any other command, or a service that is installed without
        // its program, ends in the StateError below.
        if (command == QLatin1String("status")) {
            std::string channel = channels::kNetworkSharing;
            std::string method = "backgroundServiceInstalled";
            auto asking = callRunner(*m_messenger, std::move(channel), std::move(method), ChannelValue());
            const ChannelValue installed = co_await std::move(asking);
            // Any reply other than boolean true counts as not installed.
            if (!(installed.isBool() && installed.toBool())) {
                co_return Json { { "installed", false } };
            }
        }
        throw StateError(
            AppI18n::pickCurrent("The background service is missing. Install the complete Windows package.",
                "缺少后台服务组件，请安装完整 Windows 安装包"));
    }

    auto process = std::make_unique<QProcess>();
    process->setProgram(m_executable);
    process->setArguments({ command });
    process->setStandardErrorFile(QProcess::nullDevice());
    // This limit covers only the wait for the program to finish; starting it has a separate ten
    // seconds.
    const std::chrono::milliseconds limit
        = (command == QLatin1String("install") || command == QLatin1String("remove")) ? kElevatedLimit : kCommandLimit;
    // Failures are held here so that success and error both pass through the process cleanup below
    // before leaving.
    std::exception_ptr failure;
    Json result;
    try {
        process->start(QIODevice::ReadWrite);
        auto waiter = qCoro(process.get());
        const bool started = co_await waiter.waitForStarted(std::chrono::seconds(10));
        if (!started) {
            throw AppException(QStringLiteral("Cannot run the background service program: ") + process->errorString());
        }
        if (input) {
            process->write(QByteArray::fromStdString(input->dump()));
        }
        // Closing the channel gives the program end-of-input once the written data is out. It must
        // follow the write, and it also happens for commands that send nothing.
        process->closeWriteChannel();
        auto finishing = qCoro(process.get());
        const bool finished = co_await finishing.waitForFinished(limit);
        if (!finished) {
            throw TimeoutError(QStringLiteral("The background service program did not answer in time"));
        }
        // Standard error is discarded, so only standard output counts. Exactly 1048576 bytes still
        // passes.
        if (process->bytesAvailable() > kOutputLimit) {
            throw FormatError(QStringLiteral("The background service program answered too much"));
        }
        const QByteArray output = process->readAllStandardOutput().trimmed();
        Json reply = Json::object();
        // Empty output stays an empty object, so a silent command with exit code 0 succeeds. Valid
        // JSON that isn't an object, such as [], is refused.
        if (!output.isEmpty()) {
            std::optional<Json> parsed = tryParseJsonText(std::string_view(output.constData(), output.size()));
            if (!parsed || !parsed->is_object()) {
                throw FormatError(QStringLiteral("The background service program answered something unreadable"));
            }
            reply = std::move(*parsed);
        }
        const bool exitedWell = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
        // Either sign is enough to fail: {"error": "access denied"} with exit code 0 still throws,
        // using the table's message. An error that is unknown or not a string gets the general
        // text.
        if (!exitedWell || reply.contains("error")) {
            const Json &error = reply.contains("error") ? reply["error"] : Json();
            const std::optional<TextPair> known
                = error.is_string() ? knownServiceError(error.get<std::string>()) : std::nullopt;
            if (known) {
                throw StateError(AppI18n::pickCurrent(*known));
            }
            throw StateError(AppI18n::pickCurrent(
                "The background service operation failed or authorization was cancelled. Check the "
                "service and retry.",
                "后台服务操作失败或授权已取消，请检查服务状态后重试"));
        }
        result = std::move(reply);
    } catch (...) {
        failure = std::current_exception();
    }
    // Still running here after a timeout, for example. Ownership is released because destroying a
    // running QProcess kills it and blocks until it ends, which would stall the event loop.
    if (process->state() != QProcess::NotRunning) {
        discardProcess(process.release());
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

} // namespace vesk::network_sharing
