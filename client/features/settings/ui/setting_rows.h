#pragma once

#include "client/ui/components/dialog_card.h"
#include "client/ui/components/setting_switch.h"

#include "client/core/i18n/app_i18n.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace vesk {

class OverlayLayer;

// The text a settings control shows for a failure: an app error's message, else the exception's text.
QString settingsFailureText(const std::exception_ptr &error);

// A titled card of the settings page: the title in small bold dim letters, then the rows in order with a thin
// divider ("setting-divider") between each two neighbours. Texts follow the page's language. GUI thread only.
class SettingSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingSection(TextPair title, QWidget *parent = nullptr);

    // Adds a row (or any view) at the end; the section takes ownership.
    void addRow(QWidget *row);
    QString title() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    TextPair m_title;
    QLabel *m_titleLabel;
    QVBoxLayout *m_rows;
    int m_count = 0;
};

// One line of a card: title and optional subtitle on the left taking the free width, then the optional
// trailing view. With a tap action the whole row is clickable (hand cursor, press highlight) and a click
// anywhere on it, outside the trailing control, runs the action; without one it is inert.
class SettingRow : public QWidget {
    Q_OBJECT
public:
    SettingRow(TextPair title, std::optional<TextPair> subtitle = std::nullopt, QWidget *trailing = nullptr,
        std::function<void()> onTap = {}, QWidget *parent = nullptr);

    void setTitle(TextPair title);
    void setSubtitle(std::optional<TextPair> subtitle);
    // Replaces (and deletes) the trailing view; null removes it.
    void setTrailing(QWidget *trailing);
    QWidget *trailing() const { return m_trailing; }
    void setTapAction(std::function<void()> onTap);
    bool isTappable() const { return bool(m_onTap); }

    QString titleText() const;
    QString subtitleText() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void retranslate();
    void alignTexts();

    TextPair m_title;
    std::optional<TextPair> m_subtitle;
    QLabel *m_titleLabel;
    QLabel *m_subtitleLabel;
    QPointer<QWidget> m_trailing;
    std::function<void()> m_onTap;
    bool m_pressed = false;
};

// A trailing label in small grey text followed by a right-pointing arrow; no action of its own.
class SettingChevron : public QWidget {
    Q_OBJECT
public:
    explicit SettingChevron(TextPair label, QWidget *parent = nullptr);
    QString text() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    TextPair m_label;
    QLabel *m_text;
};

// A switch of the settings tabs: a failed action shows the settings' text of the failure in the window's
// snack bar.
SettingSwitch *settingsSwitch(bool value, SettingSwitch::Action action);
// A switch whose action stores its value, under the automation key `key`, as the settings tabs place them.
SettingSwitch *storedSwitch(bool value, SettingSwitch::Action store, const QString &key);

// A row with a small centred field for a port number (digits only, at most five). Enter stores a number in
// 1..65535 with the store action; anything else is ignored quietly and the typed text stays.
class PortRow : public SettingRow {
    Q_OBJECT
public:
    using Store = std::function<QCoro::Task<>(qint64)>;

    PortRow(TextPair title, TextPair subtitle, qint64 port, Store store, QWidget *parent = nullptr);

    // The owner's port: replaces the text only when it differs from the port given before.
    void setPort(qint64 port);
    QLineEdit *field() const { return m_field; }

private:
    QCoro::Task<> submit();

    QLineEdit *m_field;
    qint64 m_port;
    Store m_store;
};

// A settings dialog layer over the window of `context` (darkening barrier, content centred at most
// `maxSize`). `outsideCloses`: a click on the barrier and Escape close it; otherwise only the dialog's own
// buttons do.
OverlayLayer *openSettingsDialog(QWidget *context, QWidget *content, QSize maxSize, bool outsideCloses = true);
// Completes once `layer` is gone; resumes from the event loop, never inside the layer's destruction.
QCoro::Task<> settingsDialogClosed(OverlayLayer *layer);
// A modal message: title, selectable message, one filled "Close" button ("settings-message-close").
QCoro::Task<> showSettingsMessage(QWidget *context, const QString &title, const QString &message);

using SettingsDialogCard = DialogCard;

} // namespace vesk
