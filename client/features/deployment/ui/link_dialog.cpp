/*
 * Shows the dialog that collects the name, protocol, port and network exit of a new node link, and
 * hands them back as a LinkRequest or as nothing. Choices in the two drop-downs go into members,
 * then a port is proposed and the dialog refreshed from those members; a change of the sharing
 * state refreshes it too, but keeps the port. Generating checks the input and stores the answer
 * before dismissing the layer. The coroutine copies that answer on dismissal, since the dialog
 * object belongs to the card and may be destroyed before the coroutine resumes.
 */
#include "client/features/deployment/ui/link_dialog.h"

#include "client/core/help/feature_help.h"
#include "client/features/deployment/services/deployment_service.h"
#include "client/features/deployment/ui/deployment_ui_support.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_palette.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace vesk::deployment {

namespace {

// Holds the state and logic of one open dialog, while the widgets live in `frame`. It becomes a
// child of the card and ends with it. `layer` is filled in only after construction, so handlers
// read it when they run and check it for null.
class LinkDialog : public QObject {
public:
    // 510 + 48 = 558 wide. Opening and refitting both use this limit, so the bounds don't jump
    // after the first refresh.
    static constexpr QSize kMaxSize { 510 + 48, 700 };

    LinkDialog(QWidget *context, DeploymentServer server, NextPort nextPort, std::shared_ptr<DeploymentSharingView> sharing);

    DeploymentDialogFrame frame;
    QPointer<OverlayLayer> layer;
    // Stays empty unless generate() accepts the input; closing or cancelling therefore reports no
    // request.
    std::optional<LinkRequest> answer;

private:
    // Hides QObject::tr and takes both languages. The text is chosen at the moment of the call, so
    // labels built in the constructor keep the language they were made in.
    QString tr(const char *en, const char *zh) const
    {
        return vesk::tr(m_context, QString::fromUtf8(en), QString::fromUtf8(zh));
    }
    bool localUsable() const
    {
        return m_sharing->supported() && m_sharing->canUse(m_server.id);
    }
    void propose();
    void refresh();
    void generate();
    void setError(const QString &text);

    QPointer<QWidget> m_context;
    DeploymentServer m_server;
    NextPort m_nextPort;
    // Shared ownership keeps the view alive as long as the dialog that listens to it.
    std::shared_ptr<DeploymentSharingView> m_sharing;
    DeploymentProtocol m_protocol = DeploymentProtocol::vless;
    bool m_localNetwork = false;
    bool m_usable = false; // the local exit as of the last rebuild

    DeploymentDialogScroll *m_scroll = nullptr;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_port = nullptr;
    QWidget *m_exitBox = nullptr;
    DesktopDropdown<bool> *m_exit = nullptr;
    QLabel *m_offline = nullptr;
    DesktopDropdown<DeploymentProtocol> *m_kind = nullptr;
    QLabel *m_plain = nullptr;
    QLabel *m_tls = nullptr;
    QLabel *m_hysteria = nullptr;
    QLabel *m_error = nullptr;
};

// `frame` is the first member and so is initialised first; its lambda must use the `context`
// parameter, as m_context isn't set yet. The topic is a local variable because the frame function
// takes its address.
LinkDialog::LinkDialog(
    QWidget *context, DeploymentServer server, NextPort nextPort, std::shared_ptr<DeploymentSharingView> sharing)
    : frame([&] {
        const FeatureHelpTopic topic = FeatureHelpTopic::generateLink;
        return deploymentDialogFrame(context, QStringLiteral("deployment-link-dialog"),
            vesk::tr(context, QStringLiteral("Generate node link"), QStringLiteral("生成节点链接")), &topic);
    }())
    , m_context(context)
    , m_server(std::move(server))
    , m_nextPort(std::move(nextPort))
    , m_sharing(std::move(sharing))
{
    // Ties this object to the card, so its connections and pending timers go when the dialog is
    // destroyed.
    setParent(frame.card);
    QPushButton *close = addDeploymentDialogClose(frame, context, QStringLiteral("deployment-link-close"));
    QObject::connect(close, &QPushButton::clicked, this, [this] {
        if (layer) {
            layer->dismiss();
        }
    });
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    m_scroll = new DeploymentDialogScroll(body);
    auto *scroll = m_scroll;
    frame.column->addWidget(scroll, 1);
    auto caption = [&](const QString &text) { column->addWidget(deploymentCaption(text)); };

    caption(tr("Node name", "节点名称"));
    // Numbered by the count of existing links: a server "home" with two links proposes "home-3".
    m_name = new QLineEdit(m_server.name + QStringLiteral("-") + QString::number(m_server.links.size() + 1));
    m_name->setObjectName(QStringLiteral("deployment-linkName"));
    // Set after the text, so it also cuts a proposed name that is longer than 200 characters.
    m_name->setMaxLength(200);
    column->addWidget(m_name);

    m_exitBox = new QWidget;
    auto *exitColumn = new QVBoxLayout(m_exitBox);
    exitColumn->setContentsMargins(0, 0, 0, 0);
    exitColumn->setSpacing(8);
    exitColumn->addWidget(deploymentCaption(tr("Network exit", "网络出口")));
    m_exit = new DesktopDropdown<bool>;
    m_exit->setObjectName(QStringLiteral("deployment-networkExit"));
    exitColumn->addWidget(m_exit);
    auto *summary = deploymentNote(tr("Devices using a Local network link can relay through the node to use this "
                                      "computer’s network. With LAN access allowed, they can also reach devices in the "
                                      "authorized subnets.",
        "外部设备使用“本机网络”链接，可经节点中转使用这台电脑的网络；允许局域网访问后，还可连接已授权网段内的设备。"));
    summary->setObjectName(QStringLiteral("deployment-sharing-summary"));
    exitColumn->addWidget(summary);
    m_offline = deploymentNote(tr("Enable local network sharing and connect this node’s tunnel to use this computer as the exit.",
        "开启共享本机网络并连接该节点通道后，可选择本机出口。"));
    m_offline->setObjectName(QStringLiteral("deployment-sharing-offline"));
    exitColumn->addWidget(m_offline);
    column->addWidget(m_exitBox);

    caption(tr("Link type", "链接类型"));
    m_kind = new DesktopDropdown<DeploymentProtocol>;
    m_kind->setObjectName(QStringLiteral("deployment-linkType"));
    column->addWidget(m_kind);

    caption(tr("Node port", "节点端口"));
    m_port = new QLineEdit(QString::number(m_server.port));
    m_port->setObjectName(QStringLiteral("deployment-linkPort"));
    // Only a hint to on-screen keyboards; other characters can still be typed, and generate()
    // deals with them.
    m_port->setInputMethodHints(Qt::ImhDigitsOnly);
    column->addWidget(m_port);
    column->addWidget(deploymentNote(tr("Links using the same protocol share a port by default. Avoid conflicting TCP/UDP "
                                        "listeners and allow the required ports in your cloud firewall.",
        "同一协议默认共用端口；不同协议需避免 TCP/UDP 监听冲突。请放行对应的云安全组端口。")));
    m_plain = deploymentNote(tr("This protocol does not encrypt traffic. Use it on trusted networks.",
                                 "此类型不加密传输，请仅在受信网络使用。"),
        AppPalette::color(AppPalette::warning));
    column->addWidget(m_plain);
    bool selfsigned = true;
    // Reading the mode can throw for a server's settings. The dialog still opens then, with the
    // self-signed wording, and generate() runs the TLS validation for the kinds that need it.
    try {
        selfsigned = m_server.certificateMode() == DeploymentTLSMode::selfsigned;
    } catch (const AppException &) {
    }
    m_tls = deploymentNote(selfsigned
            ? tr("A certificate will be generated or reused on the server. The link includes its fingerprint.",
                "证书将在服务器上自动生成或复用，链接自动携带证书指纹。")
            : tr("The TLS certificate will be obtained or installed using the server settings.", "将按服务器设置自动申请或安装 TLS 证书。"));
    column->addWidget(m_tls);
    m_hysteria = deploymentNote(tr("Requires an Xray version with Hysteria inbound support. Older cores will fail "
                                   "configuration validation.",
        "需要支持 Hysteria 入站的新版 Xray；旧内核会在配置检测时报错。"));
    column->addWidget(m_hysteria);
    // Takes up spare height, so the fields stay together at the top when notes below them are
    // hidden.
    column->addStretch(1);

    m_error = deploymentNote({}, AppPalette::color(AppPalette::error));
    m_error->setObjectName(QStringLiteral("deployment-link-error"));
    m_error->hide();
    // Added to the card's column and not to the scrolling body, so an error stays in view wherever
    // the body is scrolled.
    frame.column->addWidget(m_error);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = deploymentDialogButton(tr("Cancel", "取消"), QStringLiteral("deployment-link-cancel"), false);
    auto *confirm = deploymentDialogButton(tr("Generate link", "生成链接"), QStringLiteral("deployment-link-generate"), true);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    frame.column->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, this, [this] {
        if (layer) {
            layer->dismiss();
        }
    });
    QObject::connect(confirm, &QPushButton::clicked, this, [this] { generate(); });
    QObject::connect(m_sharing.get(), &DeploymentSharingView::changed, this, [this] { refresh(); });
    // Last, because it touches the widgets created above; it also fills both drop-downs for the
    // first time.
    refresh();
}

void LinkDialog::setError(const QString &text)
{
    m_error->setText(text);
    m_error->setVisible(!text.isEmpty());
}

// The next-port function's proposal for the current kind and exit. A kind with no free port leaves the
// field empty, so Generate refuses it as an invalid port.
void LinkDialog::propose()
{
    // Replaces whatever is in the port field, including a number typed by hand. That is why only a
    // new kind or exit calls it, and refresh() doesn't.
    try {
        m_port->setText(QString::number(m_nextPort(m_protocol, m_localNetwork)));
    } catch (...) {
        m_port->clear();
    }
}

void LinkDialog::refresh()
{
    const bool supported = m_sharing->supported();
    // Kept for generate(), so its check agrees with what the drop-down currently offers.
    m_usable = localUsable();
    m_exitBox->setVisible(supported);
    m_offline->setVisible(supported && !m_usable);
    // If sharing drops while the local exit is chosen, the choice is kept and its option merely
    // disabled; generate() then refuses with a message instead of silently switching the exit.
    m_exit->rebuild(m_localNetwork,
        { dropdownOption(false, tr("Node network", "节点网络")),
            dropdownOption(true, tr("Local network", "本机网络") + QStringLiteral(" · ") + m_sharing->deviceName(), m_usable) },
        [this](const bool &local) {
            // The member must change first, since propose() reads it for the new port. refresh()
            // comes last and rebuilds the drop-downs from the new state.
            m_localNetwork = local;
            propose();
            setError({});
            refresh();
        });
    std::vector<DesktopDropdownOption<DeploymentProtocol>> kinds;
    for (const auto &info : allDeploymentProtocols()) {
        kinds.push_back(dropdownOption(info.protocol, QString::fromUtf8(info.label)));
    }
    m_kind->rebuild(m_protocol, std::move(kinds), [this](const DeploymentProtocol &protocol) {
        m_protocol = protocol;
        propose();
        setError({});
        refresh();
    });
    // For vless the field is locked, at first on the server's own port and later on the proposal
    // made when that kind is picked again. generate() reads it like an editable one.
    m_port->setEnabled(m_protocol != DeploymentProtocol::vless);
    m_plain->setVisible(m_protocol == DeploymentProtocol::http || m_protocol == DeploymentProtocol::socks5);
    // Taken from the protocol's own record, so a new TLS protocol gets this note without a change
    // here; the plain-text and Hysteria notes name their protocols.
    m_tls->setVisible(protocolInfo(m_protocol).tls);
    m_hysteria->setVisible(m_protocol == DeploymentProtocol::hysteria2);
    // Waits for the event loop, so the visibility changes are complete and, on the first call from
    // the constructor, showLinkDialog() has already set `layer`.
    QTimer::singleShot(0, this, [this] {
        refitDeploymentDialog(layer, frame, m_scroll, kMaxSize);
    });
}

// The checks run in order and stop at the first failure, which leaves the dialog open with that
// one message and the input untouched.
void LinkDialog::generate()
{
    const QString name = m_name->text().trimmed();
    if (name.isEmpty()) {
        setError(tr("Enter a node name", "请输入节点名称"));
        return;
    }
    // Limited to kinds that use TLS, so incomplete certificate settings don't stop a link without
    // it.
    if (protocolInfo(m_protocol).tls) {
        try {
            validateDeploymentTLS(m_server);
        } catch (...) {
            setError(deploymentErrorText(std::current_exception()));
            return;
        }
    }
    bool ok = false;
    // " 8443 " gives 8443; an empty field, "80a" or a number too large for 64 bits clears `ok` and
    // becomes 0, which is then refused like an occupied port.
    qint64 port = m_port->text().trimmed().toLongLong(&ok);
    if (!ok) {
        port = 0;
    }
    if (!m_server.canUsePort(m_protocol, port, m_localNetwork)) {
        setError(tr("Invalid or occupied node port", "节点端口无效或已被使用"));
        return;
    }
    if (m_localNetwork && !m_usable) {
        setError(tr("The sharing tunnel is not online", "共享通道尚未在线"));
        return;
    }
    // Must be stored before dismiss(), because the handler of the dismissed signal copies it from
    // here.
    answer = LinkRequest { name, m_protocol, port, m_localNetwork };
    if (layer) {
        layer->dismiss();
    }
}

} // namespace

// The arguments are taken by value because the coroutine outlives the call that started it.
// `context` is a plain pointer and isn't used after the await.
QCoro::Task<std::optional<LinkRequest>> showLinkDialog(
    QWidget *context, DeploymentServer server, NextPort nextPort, std::shared_ptr<DeploymentSharingView> sharing)
{
    if (!context) {
        co_return std::nullopt;
    }
    auto *dialog = new LinkDialog(context, std::move(server), std::move(nextPort), std::move(sharing));
    QPointer<LinkDialog> guard(dialog);
    QPointer<OverlayLayer> layer = openDialogLayer(context, dialog->frame.scope, LinkDialog::kMaxSize);
    // Nothing suspends between building the dialog and this line, so no click or timer can run
    // before the layer is known.
    dialog->layer = layer;
    // Lives apart from the dialog, so the result can still be read after the card and everything
    // in it has been deleted.
    auto answer = std::make_shared<std::optional<LinkRequest>>();
    QObject::connect(layer, &OverlayLayer::dismissed, dialog, [answer, guard] {
        if (guard) {
            *answer = guard->answer;
        }
    });
    co_await layerClosed(layer.data());
    co_return *answer;
}

} // namespace vesk::deployment
