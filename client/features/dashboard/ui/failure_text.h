#pragma once

#include <QString>

#include <exception>

namespace vesk::dashboard {

// A failure as the dashboard reports it: its kind's label, ": " and its message — "Bad state: …" for a
// state error, "FormatException: …" for a refusal of the controller, "MihomoException: …" (with its
// cause) for the core, "NodeLinkParseException: …" for a link; any other error's own text.
QString failureDescription(const std::exception_ptr &error);

} // namespace vesk::dashboard
