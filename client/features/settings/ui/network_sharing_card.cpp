/*
 * Builds a settings card that turns switch flips and a subnet edit into operations on a shared
 * NetworkSharingService, then redraws itself from what that service reports. The constructor
 * creates the widgets with their controls off, takes the service into m_sharing once the provider
 * delivers it, and ties its change signal to sync(). User operations go through act(), which waits
 * for the operation and then queues another sync(). The widgets therefore settle on the service's
 * state and not on what was clicked.
 */
#include "client/features/settings/ui/network_sharing_card.h"

#include "client/features/sharing/services/network_sharing_provider.h"
#include "client/features/sharing/ui/sharing_controls.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_button.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vesk {

using network_sharing::NetworkSharingService;

NetworkSharingSettings::NetworkSharingSettings(ProviderContainer &container, QWidget *parent)
    : SettingSection({ QStringLiteral("Local network sharing"), QStringLiteral("本机网络共享") }, parent)
{
    setObjectName(QStringLiteral("settings-section-sharing"));
    // The callbacks below can run after the card is gone, so they hold a guarded pointer, which
    // reads null by then, in place of a bare this.
    QPointer<NetworkSharingSettings> self(this);

    auto *explanation = new SettingRow({ QStringLiteral("Devices using a Local network link can relay through the node "
                                                        "to use this computer’s network. With LAN access allowed, "
                                                        "they can also reach devices in the authorized subnets."),
                                           QStringLiteral("外部设备使用“本机网络”链接，可经节点中转使用这台电脑的网络；"
                                                          "允许局域网访问后，还可连接已授权网段内的设备。") },
        std::nullopt, new FeatureHelpButton(FeatureHelpTopic::generateLink));
    explanation->setObjectName(QStringLiteral("network-sharing-explanation"));
    addRow(explanation);

    // The false here is only a starting value; sync() sets the real one. Until the service exists
    // the callback returns without doing anything.
    m_enabled = settingsSwitch(false, [self](bool value) -> QCoro::Task<> {
        if (!self || !self->m_sharing) {
            co_return;
        }
        // This copy travels in the action's captures and keeps the service alive through the wait,
        // even if the card and its m_sharing are destroyed meanwhile.
        std::shared_ptr<NetworkSharingService> sharing = self->m_sharing;
        std::function<QCoro::Task<>()> action
            = [self, sharing, value]() { return network_sharing::setSharingEnabledWithGuidance(self, sharing, value); };
        // A lambda coroutine's captures live in the closure and not in the coroutine frame, so
        // whatever is needed from self is read before the co_await and nothing touches it
        // afterwards.
        auto acting = self->act(std::move(action));
        co_await std::move(acting);
    });
    m_enabled->control()->setObjectName(QStringLiteral("network-sharing-settings-switch"));
    addRow(new SettingRow({ QStringLiteral("Share local network"), QStringLiteral("共享本机网络") },
        TextPair { QStringLiteral("Let self-hosted nodes use this computer’s physical network, independently of the "
                                  "proxy connection."),
            QStringLiteral("允许自建节点使用本机网络出口；独立于首页代理连接，通过实际网卡出网。") },
        m_enabled));

    m_service = settingsSwitch(false, [self](bool value) -> QCoro::Task<> {
        if (!self || !self->m_sharing) {
            co_return;
        }
        std::shared_ptr<NetworkSharingService> sharing = self->m_sharing;
        // The service call is wrapped twice: change makes it, and sharingAction() receives change
        // unstarted together with the card.
        std::function<QCoro::Task<>()> action = [self, sharing, value]() {
            std::function<QCoro::Task<>()> change = [sharing, value]() { return sharing->setServiceMode(value); };
            return network_sharing::sharingAction(self, std::move(change));
        };
        auto acting = self->act(std::move(action));
        co_await std::move(acting);
    });
    m_service->control()->setObjectName(QStringLiteral("network-sharing-service-switch"));
    // Kept as a member because sync() hides the whole row, texts included, when the service
    // reports that service mode is unsupported.
    m_serviceRow = new SettingRow({ QStringLiteral("Run as a system service"), QStringLiteral("作为系统服务运行") },
        TextPair {
            QStringLiteral("Restore enabled sharing tunnels before sign-in and keep them running after Vesk exits. "
                           "Sharing stays off after a restart if you turn it off. Setup requires administrator "
                           "approval; the homepage proxy remains independent."),
            QStringLiteral("无需登录即可恢复上次开启的共享通道；退出 Vesk 后仍运行。关闭共享后，重启也保持关闭。"
                           "首次设置需管理员授权，首页代理仍独立控制。") },
        m_service);
    addRow(m_serviceRow);

    m_editor = new QLineEdit;
    m_lan = settingsSwitch(false, [self](bool value) -> QCoro::Task<> {
        if (!self || !self->m_sharing) {
            co_return;
        }
        std::shared_ptr<NetworkSharingService> sharing = self->m_sharing;
        // The text is read before any wait, so typing while the operation runs does not alter what
        // is sent. setLanAccess() takes the permission and the subnets together, so flipping the
        // switch also sends subnets that were typed but not yet saved.
        const QString text = self->m_editor->text();
        std::function<QCoro::Task<>()> action = [self, sharing, value, text]() {
            std::function<QCoro::Task<>()> change
                = [sharing, value, text]() { return sharing->setLanAccess(value, text); };
            return network_sharing::sharingAction(self, std::move(change));
        };
        auto acting = self->act(std::move(action));
        co_await std::move(acting);
    });
    m_lan->control()->setObjectName(QStringLiteral("network-sharing-lan-switch"));
    addRow(new SettingRow({ QStringLiteral("Allow LAN access"), QStringLiteral("允许访问本机局域网") },
        TextPair { QStringLiteral("Allow only the private subnets below. Remote clients must route these addresses "
                                  "through the link."),
            QStringLiteral("仅允许下方指定的私有网段。远端客户端需将这些地址送入代理链接。") },
        m_lan));

    auto *subnets = new QWidget;
    subnets->setObjectName(QStringLiteral("network-sharing-lan-row"));
    auto *subnetColumn = new QVBoxLayout(subnets);
    subnetColumn->setContentsMargins(4, 10, 4, 10);
    subnetColumn->setSpacing(4);
    m_lanLabel = new QLabel;
    m_lanLabel->setObjectName(QStringLiteral("network-sharing-lan-label"));
    m_lanLabel->setFont(AppTheme::dark().textStyle(TextRole::bodyLarge).font);
    m_lanNote = new QLabel;
    m_lanNote->setObjectName(QStringLiteral("network-sharing-lan-note"));
    const TextStyle note = AppTheme::dark().textStyle(TextRole::smallLabel);
    m_lanNote->setFont(note.font);
    m_lanNote->setStyleSheet(QStringLiteral("color: %1;").arg(note.color.name()));
    m_lanNote->setWordWrap(true);
    m_editor->setObjectName(QStringLiteral("network-sharing-lan-input"));
    m_editor->setPlaceholderText(QStringLiteral("192.168.8.0/24"));
    m_save = new QPushButton;
    m_save->setObjectName(QStringLiteral("network-sharing-lan-save"));
    connect(m_save, &QPushButton::clicked, this, [this] {
        std::shared_ptr<NetworkSharingService> sharing = m_sharing;
        if (!sharing) {
            return;
        }
        const bool allow = sharing->allowLan();
        const QString text = m_editor->text();
        QPointer<NetworkSharingSettings> guard(this);
        std::function<QCoro::Task<>()> action = [guard, sharing, allow, text]() {
            std::function<QCoro::Task<>()> change
                = [sharing, allow, text]() { return sharing->setLanAccess(allow, text); };
            return network_sharing::sharingAction(guard, std::move(change));
        };
        // A clicked handler is no coroutine and cannot co_await, so the task is handed to
        // QCoro::connect with an empty completion callback; the follow-up work is already done
        // inside act().
        QCoro::connect(act(std::move(action)), this, [] {});
    });
    auto *editorLine = new QHBoxLayout;
    editorLine->setSpacing(8);
    editorLine->addWidget(m_editor, 1);
    editorLine->addWidget(m_save);
    subnetColumn->addWidget(m_lanLabel);
    subnetColumn->addWidget(m_lanNote);
    subnetColumn->addLayout(editorLine);
    addRow(subnets);

    // Both status labels share this parent. sync() reaches it through m_error->parentWidget() and
    // hides it when neither label has anything to show, so the labels must stay siblings.
    auto *status = new QWidget;
    auto *statusColumn = new QVBoxLayout(status);
    statusColumn->setContentsMargins(4, 8, 4, 10);
    statusColumn->setSpacing(4);
    m_interface = new QLabel;
    m_interface->setObjectName(QStringLiteral("network-sharing-interface"));
    m_interface->setFont(note.font);
    m_interface->setStyleSheet(QStringLiteral("color: %1;").arg(note.color.name()));
    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("network-sharing-error"));
    m_error->setFont(note.font);
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(AppPalette::color(AppPalette::error).name()));
    statusColumn->addWidget(m_interface);
    statusColumn->addWidget(m_error);
    addRow(status);

    // The state is made by the start-up task "network sharing"; until then the card waits, its controls off.
    sync();
    whenNetworkSharingMade(container, this, [self](std::shared_ptr<NetworkSharingService> sharing) {
        if (!self) {
            return;
        }
        self->m_sharing = std::move(sharing);
        // m_sharing has to be set before this connection, because sync() reads it. Qt drops the
        // connection when either the service or the card is destroyed.
        connect(self->m_sharing.get(), &Notifier::changed, self.data(), &NetworkSharingSettings::sync);
        // The signal reports only later changes, so the state at the moment of delivery is fetched
        // once by hand.
        self->sync();
    });
}

// Starts the action at once, waits for it and then queues a sync(). The callable is taken by value
// so that it lives in the coroutine frame as long as the task it started. An exception from the
// action skips the queued sync() and goes on to whoever awaits this task.
QCoro::Task<> NetworkSharingSettings::act(std::function<QCoro::Task<>()> action)
{
    QPointer<NetworkSharingSettings> self(this);
    auto running = action();
    co_await std::move(running);
    // A cancelled guidance or a refused change leaves the state as it was: the switches follow it again once
    // their own busy mark is gone.
    if (self) {
        // The zero delay moves sync() to a later pass of the event loop, after the coroutines
        // awaiting act() have resumed; a direct call would run before them. With the card as
        // context, the timer does nothing once the card is destroyed.
        QTimer::singleShot(0, self.data(), [self] {
            if (self) {
                self->sync();
            }
        });
    }
}

// Copies the service's state into the widgets. It runs on every change signal, after operations
// and on language changes, so it has to be repeatable and must not overwrite what the user is
// typing.
void NetworkSharingSettings::sync()
{
    // The subnet field's label and note read the same whether the state exists yet or not.
    m_lanLabel->setText(vesk::tr(this, QStringLiteral("Allowed LAN subnets"), QStringLiteral("允许的局域网网段")));
    m_lanNote->setText(vesk::tr(this, QStringLiteral("Separate subnets with commas. LAN access is off by default."),
        QStringLiteral("多个网段用逗号分隔；默认不开放局域网。")));
    // A language change can arrive before the service does, so this branch sets the Save caption
    // too before it returns.
    if (!m_sharing) {
        for (QWidget *control : { static_cast<QWidget *>(m_enabled->control()),
                 static_cast<QWidget *>(m_service->control()), static_cast<QWidget *>(m_lan->control()),
                 static_cast<QWidget *>(m_save), static_cast<QWidget *>(m_editor) }) {
            control->setEnabled(false);
        }
        m_serviceRow->setVisible(false);
        m_save->setText(vesk::tr(this, QStringLiteral("Save"), QStringLiteral("保存")));
        m_error->parentWidget()->setVisible(false);
        return;
    }
    const NetworkSharingService &sharing = *m_sharing;
    // The editor is filled once. While loading() is true the fill is put off; the first sync()
    // after that copies lanNetworks() and sets m_seeded; later ones leave the text alone, so a
    // change signal cannot wipe a half-typed subnet.
    if (!m_seeded && !sharing.loading()) {
        m_editor->setText(sharing.lanNetworks());
        m_seeded = true;
    }
    m_enabled->setValue(sharing.enabled());
    // Sharing can still be switched off during a running operation. Busy with sharing on leaves
    // the switch usable, busy with sharing off blocks it, and loading blocks it in both cases.
    m_enabled->control()->setEnabled(!sharing.loading() && !(sharing.busy() && !sharing.enabled()));
    m_serviceRow->setVisible(sharing.serviceSupported());
    m_service->setValue(sharing.serviceMode());
    const bool idle = !sharing.loading() && !sharing.busy();
    m_service->control()->setEnabled(idle);
    m_lan->setValue(sharing.allowLan());
    m_lan->control()->setEnabled(idle);
    m_save->setEnabled(idle);
    // Typing is blocked only by loading; during a busy operation the field stays editable while
    // Save waits for idle.
    m_editor->setEnabled(!sharing.loading());

    m_save->setText(vesk::tr(this, QStringLiteral("Save"), QStringLiteral("保存")));
    m_interface->setVisible(!sharing.interfaceName().isEmpty());
    m_interface->setText(vesk::tr(this, QStringLiteral("Network interface"), QStringLiteral("出口网卡"))
        + QStringLiteral("：") + sharing.interfaceName());
    m_error->setVisible(sharing.error().has_value());
    m_error->setText(sharing.error().value_or(QString()));
    // isVisibleTo() tells whether a label would show if this parent were shown. isVisible() is
    // false for every child of a hidden parent, so with it the status row, once hidden, would
    // never come back. The two setVisible() calls above must come first.
    m_error->parentWidget()->setVisible(
        m_interface->isVisibleTo(m_error->parentWidget()) || m_error->isVisibleTo(m_error->parentWidget()));
}

// sync() picks the card's own texts again in the new language; the base class does the same for
// the section title, so the event has to be passed on.
void NetworkSharingSettings::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        sync();
    }
    SettingSection::changeEvent(event);
}

} // namespace vesk
