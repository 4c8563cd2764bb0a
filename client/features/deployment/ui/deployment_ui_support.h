#pragma once

#include "client/core/state/provider.h"
#include "client/ui/components/desktop_dropdown.h"

#include <QColor>
#include <QObject>
#include <QScrollArea>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace vesk {
class DesktopLocaleScope;
class DialogCard;
class OverlayLayer;
enum class FeatureHelpTopic;
} // namespace vesk

namespace vesk::deployment {

// The text shown for any failure of the deployment page and its dialogs: the message of the app's own
// errors (they carry user-facing text), else the error's text form.
QString deploymentErrorText(const std::exception_ptr &error);

// An in-window dialog before it is opened: its locale scope (keyed `key`), its card and the card's column
// with the title row already in it (plus the help button of `help` when given).
struct DeploymentDialogFrame {
    DesktopLocaleScope *scope;
    DialogCard *card;
    QVBoxLayout *column;
    QLabel *title;
    QHBoxLayout *header;
};
DeploymentDialogFrame deploymentDialogFrame(
    QWidget *context, const QString &key, const QString &title, const FeatureHelpTopic *help = nullptr);
// The close button at the end of the frame's title row, as the app's other dialogs have it: a cross icon,
// the tooltip "Close", the key `key`. The caller connects it.
QPushButton *addDeploymentDialogClose(const DeploymentDialogFrame &frame, QWidget *context, const QString &key);
// Lays an open dialog out again for its content's new height and centres it in its layer (no-op once the
// layer is gone).
void refitDeploymentDialog(OverlayLayer *layer, const DeploymentDialogFrame &frame, QScrollArea *scroll, QSize maxSize);
// A dialog button: filled when `primary`, a text button otherwise.
QPushButton *deploymentDialogButton(const QString &text, const QString &key, bool primary);
// One drop-down option without a short label.
template<typename T> DesktopDropdownOption<T> dropdownOption(T value, QString label, bool enabled = true)
{
    return DesktopDropdownOption<T> { std::move(value), std::move(label), std::nullopt, enabled };
}

// A wrapped hint line in `color` (secondary text when invalid).
QLabel *deploymentNote(const QString &text, const QColor &color = {});

// The scrolling body of a dialog: as tall as its content wants (the overlay caps it to the window), with the
// theme's vertical scroll bar where the window cuts it (the content keeps a gap to the bar), and transparent over
// the dialog's card.
class DeploymentDialogScroll : public QScrollArea {
public:
    explicit DeploymentDialogScroll(QWidget *content);
    QSize sizeHint() const override;
};

// A small secondary caption above a field or selector.
QLabel *deploymentCaption(const QString &text);

// A 32 x 32 icon action ("deployment-" + key) with a 16-pixel Lucide glyph; without a handler it is drawn
// grey at 35 % opacity and does nothing.
QToolButton *deploymentAction(
    const QString &icon, const QString &key, const QString &tooltip, std::function<void()> handler, const QColor &color);

// The one-file picker of the server dialog's imports: a path, or an empty text when cancelled. Never blocks
// the event loop. Tests replace it through the provider.
class DeploymentFilePicker {
public:
    virtual ~DeploymentFilePicker() = default;
    virtual QCoro::Task<QString> pickFile(QWidget *context, QString title) = 0;
};
extern const Provider<DeploymentFilePicker> deploymentFilePickerProvider;

// What the deployment page and the link dialog need of this device's network sharing: whether it exists on
// this platform, this device's sharing identity, whether a link may exit here through a server now, and the
// label of a server's sharing channel. `changed()` fires on every change of the sharing state. The provider
// reads the app's network sharing; tests put their own view in its place. The base class is a device that
// shares nothing: the local exit is never usable. GUI thread.
class DeploymentSharingView : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool supported() const { return true; }
    virtual QString deviceId() const { return {}; }
    virtual QString deviceName() const;
    virtual bool canUse(const QString &serverId) const
    {
        Q_UNUSED(serverId);
        return false;
    }
    virtual QString stateLabel(const QString &serverId, const QWidget *context) const;

Q_SIGNALS:
    void changed();
};
extern const Provider<DeploymentSharingView> deploymentSharingViewProvider;

} // namespace vesk::deployment
