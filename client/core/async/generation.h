#pragma once

#include <cstdint>

namespace vesk {

// Tells late results of superseded background work apart: take a token before the work, and drop
// the result when the token is no longer current.
class Generation {
public:
    using Token = std::uint64_t;
    Token next() { return ++m_value; }
    Token current() const { return m_value; }
    bool isCurrent(Token token) const { return token == m_value; }

private:
    Token m_value = 0;
};

} // namespace vesk
