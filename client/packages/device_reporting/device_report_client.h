#pragma once

#include "client/core/errors/app_exception.h"
#include "client/shared/json.h"

#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>

namespace vesk {

// A device report that the server refused: a status outside 200 to 299 or a reply code other than 0.
class DeviceReportHttpError : public AppException {
public:
    using AppException::AppException;
};

// The report body: {"install_id", "platform"} exactly, in this order. "install_id" falls back to "device_id"
// when absent or null; both must be non-empty texts, else FormatError "Missing installation identity".
Json minimalDeviceReport(const Json &payload);

// Time limits of one report (tests shorten them).
struct DeviceReportLimits {
    // Connecting, and the silence allowed between two pieces of the reply.
    std::chrono::milliseconds idle { 10000 };
    // From sending the request until the reply's headers arrive.
    std::chrono::milliseconds reply { 15000 };
    // The whole exchange, however the reply trickles: as long as the scheduler waits for a report.
    std::chrono::milliseconds whole { 45000 };
};

// Sends one report to `address` with a client of its own, closed on every path. Completes only when the
// status is 200 to 299 and the body is a JSON object whose "code" is 0. Fails with FormatError for a body that
// is not JSON or passes 32,768 bytes ("Invalid device response"), TypeError for JSON that is not an object,
// TimeoutError when a limit passes, DeviceReportHttpError ("Device activity request failed") for any other
// status or code, and AppException with the network's message when no reply arrives. An address that is not
// https (plain http only to this computer) fails before any request.
QCoro::Task<> postDeviceReport(QUrl address, Json payload, DeviceReportLimits limits = {});

} // namespace vesk
