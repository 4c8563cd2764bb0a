/*
 * Turns the login state into its text key; a value outside the enum gives "unknown".
 */
#include "client/features/auth/providers/auth_state.h"

namespace vesk {

QString authStateKey(AuthState state)
{
    switch (state) {
    case AuthState::unknown:
        return QStringLiteral("unknown");
    case AuthState::loggedOut:
        return QStringLiteral("loggedOut");
    }
    return QStringLiteral("unknown");
}

} // namespace vesk
