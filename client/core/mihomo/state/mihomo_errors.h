#pragma once

#include "client/core/errors/app_exception.h"

#include <QString>

#include <optional>

namespace vesk {

// An operation on the core that is not possible in the current state (not running, configuration not
// hot-updatable). Its text form (displayText) is "MihomoException: <message>", followed by
// " (cause=<cause>)" when a cause is known; the subclasses keep that form.
class MihomoException : public AppException {
public:
    explicit MihomoException(QString message, std::optional<QString> cause = std::nullopt);

    // The text form of the underlying failure, when there is one.
    const std::optional<QString> &cause() const noexcept { return m_cause; }
    QString displayText() const override;

private:
    std::optional<QString> m_cause;
};

// The core did not start, did not become ready, or a configuration could not be applied.
class MihomoStartException : public MihomoException {
public:
    using MihomoException::MihomoException;
};

// The core executable is missing or its process cannot be launched.
class MihomoUnavailableException : public MihomoException {
public:
    using MihomoException::MihomoException;
};

// A controller request failed; `statusCode` is the HTTP status when a reply arrived.
class MihomoApiException : public MihomoException {
public:
    explicit MihomoApiException(
        QString message, std::optional<int> statusCode = std::nullopt, std::optional<QString> cause = std::nullopt);

    const std::optional<int> &statusCode() const noexcept { return m_statusCode; }

private:
    std::optional<int> m_statusCode;
};

// A failed health check of a running connection. A failure that is not `recoverable` ends the connection at
// once. The text form is the message alone.
class ConnectionHealthException : public AppException {
public:
    ConnectionHealthException(QString message, bool recoverable);

    bool recoverable() const noexcept { return m_recoverable; }

private:
    bool m_recoverable;
};

// The selected exit no longer carries traffic; always recoverable.
class ConnectionEgressException : public ConnectionHealthException {
public:
    explicit ConnectionEgressException(QString message);
};

// The core process is known to have ended: always recoverable, and certain at the first check, so the monitor
// repairs at once instead of tolerating it as a passing failure.
class CoreExitedException : public ConnectionHealthException {
public:
    explicit CoreExitedException(QString message);
};

} // namespace vesk
