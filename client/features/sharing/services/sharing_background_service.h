#pragma once

#include "client/core/i18n/app_i18n.h"
#include "client/shared/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vesk {
class BinaryMessenger;
}

// The client of the sharing service program: every operation runs the program once with one command and reads
// the one JSON object it prints; the program relays to the running service. No state. Event-loop thread.
namespace vesk::network_sharing {

// "The background service is unavailable. Check it or turn off system service mode and retry."
QString serviceErrorText();
// The user-facing form of an error the service program or the service reports, when it is one it documents;
// none for anything else.
std::optional<TextPair> knownServiceError(const std::string &text);

class SharingBackgroundService {
public:
    static constexpr std::chrono::seconds kElevatedLimit { 190 }; // install and remove may wait for approval
    static constexpr std::chrono::seconds kCommandLimit { 35 };

    // `executable`: the service program; `messenger`: the runner link, asked whether a service is installed
    // when the program is missing (must outlive every call).
    SharingBackgroundService(QString executable, std::shared_ptr<BinaryMessenger> messenger);

    const QString &executable() const { return m_executable; }

    QCoro::Task<> install();
    QCoro::Task<> remove();
    QCoro::Task<Json> status();
    QCoro::Task<> configure(Json settings);

private:
    // Fails with StateError for a missing program and for an error reply (its documented message, else the
    // generic service failure text), TimeoutError when the program overruns, FormatError for output that is
    // not one JSON object. The process never outlives the call.
    QCoro::Task<Json> call(QString command, std::optional<Json> input);

    QString m_executable;
    std::shared_ptr<BinaryMessenger> m_messenger;
};

} // namespace vesk::network_sharing
