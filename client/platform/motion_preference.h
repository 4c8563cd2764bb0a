#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"

#include <QByteArray>

#include <QCoro/QCoroTask>

#include <optional>

namespace vesk {

// Whether the desktop asks apps to leave animations out (reduced motion). Views that animate read it and
// then show the end state at once. Until the desktop's answer is in, and when it gives none, there is no
// reduction. Event-loop thread only.
class MotionPreference : public Notifier {
    Q_OBJECT
public:
    explicit MotionPreference(bool reduceMotion = false, QObject *parent = nullptr);
    bool reduceMotion() const { return m_reduceMotion; }
    // Emits changed() when the value changes.
    void setReduceMotion(bool reduceMotion);

private:
    bool m_reduceMotion;
};

// The desktop's own animation switch: on Windows the client-area animation setting; elsewhere the GNOME
// interface setting "enable-animations", read through gsettings where that program and the setting exist
// (bounded in time and size). Empty when the desktop sets none.
QCoro::Task<std::optional<bool>> readDesktopAnimationsEnabled();

// gsettings' answer for a boolean key ("true" or "false" and a line feed); empty for anything else.
std::optional<bool> parseGsettingsBoolean(const QByteArray &output);

// The desktop's preference, read once when first needed; tests put a preference of their own in its place.
extern const Provider<MotionPreference> motionPreferenceProvider;

} // namespace vesk
