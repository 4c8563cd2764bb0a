#pragma once

#include "client/shared/json.h"

#include <QByteArray>

namespace vesk::core_config {

// The configuration document as text: JSON indented by two spaces, non-ASCII characters written as
// they are, invalid UTF-8 in a string replaced by U+FFFD. Byte for byte what the JSON library's own
// pretty printer gives for the same value, written in one pass without per-character virtual calls
// (the document of a large account runs to megabytes).
QByteArray documentText(const Json &document);

} // namespace vesk::core_config
