#pragma once

#include "client/core/errors/app_exception.h"
#include "client/shared/json.h"

#include <QString>

#include <optional>

namespace vesk {

// Every failure of a makers' API call. `message()` is ready to show. Codes: the API envelope's code, an
// HTTP status of 500 or more, or the client's own negative codes (ApiException::kTransport and the rest).
class ApiException : public AppException {
public:
    static constexpr int kTransport = -1;
    static constexpr int kWrongPayloadType = -2;
    static constexpr int kCancelled = -3;
    static constexpr int kTimedOut = -4;
    static constexpr int kFailedReplyWithoutStatus = 9001;

    ApiException(int code, QString message, std::optional<int> statusCode = std::nullopt, Json data = nullptr);

    int code() const { return m_code; }
    // The HTTP status of the reply, or none when there was no reply.
    std::optional<int> statusCode() const { return m_statusCode; }
    // The envelope's payload or the unexpected reply data; null when there is none.
    const Json &data() const { return m_data; }
    // "ApiException(code=<code>, message=<message>)"
    QString toString() const;

private:
    int m_code;
    std::optional<int> m_statusCode;
    Json m_data;
};

} // namespace vesk
