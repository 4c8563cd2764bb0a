#pragma once

#include <stdexcept>
#include <string>

namespace vesk {

// Bytes that are not a well-formed encoded value, call or reply (or a value too large or too deep to encode).
// The text names what was wrong and where.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace vesk
