#include "client/features/deployment/ui/deployment_screen.h"

#include "client/app/components/confirm_dialog.h"
#include "client/app/components/desktop_locale_scope.h"
#include "client/app/components/snack_bar.h"
#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/deployment/services/deployment_provider.h"
#include "client/features/deployment/ssh/deployment_connection.h"
#include "client/features/deployment/ui/deployment_dialogs.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/node_link_actions.h"
#include "client/features/sharing/ui/sharing_node_control.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace vesk::deployment {

namespace {

QString statusLabel(const QWidget *context, const QString &status)
{
    if (status == QStringLiteral("ready")) {
        return vesk::tr(context, QStringLiteral("Ready"), QStringLiteral("已部署"));
    }
    if (status == QStringLiteral("unverified")) {
        return vesk::tr(context, QStringLiteral("Unverified"), QStringLiteral("待确认"));
    }
    if (status == QStringLiteral("deploying")) {
        return vesk::tr(context, QStringLiteral("Deploying"), QStringLiteral("部署中"));
    }
    if (status == QStringLiteral("failed")) {
        return vesk::tr(context, QStringLiteral("Failed"), QStringLiteral("部署失败"));
    }
    return vesk::tr(context, QStringLiteral("Not deployed"), QStringLiteral("未部署"));
}

QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AppException &failure) {
        return failure.message();
    } catch (const std::exception &failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// A 32 x 32 text action; without a handler it is drawn disabled.
QToolButton *action(const QString &key, const QString &label, const QString &tooltip, std::function<void()> handler,
    const QString &colour = QStringLiteral("#9CA3AF"))
{
    auto *result = new QToolButton;
    result->setObjectName(QStringLiteral("deployment-") + key);
    result->setText(label);
    result->setToolTip(tooltip);
    result->setMinimumSize(32, 32);
    result->setAutoRaise(true);
    result->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(colour));
    result->setEnabled(static_cast<bool>(handler));
    if (handler) {
        QObject::connect(result, &QToolButton::clicked, result, handler);
    }
    return result;
}

constexpr auto kBlue = "#3B82F6";
constexpr auto kRed = "#EF4444";

} // namespace

DeploymentScreen::DeploymentScreen(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_service(container.read(deploymentProvider))
{
    setObjectName(QStringLiteral("page-deployment"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    auto *top = new QHBoxLayout;
    auto *title = new QLabel(vesk::tr(this, QStringLiteral("Deployment"), QStringLiteral("部署")));
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    title->setFont(font);
    top->addWidget(title);
    top->addStretch(1);
    auto *add = new QPushButton(vesk::tr(this, QStringLiteral("Add server"), QStringLiteral("添加服务器")));
    add->setObjectName(QStringLiteral("deployment-add-server"));
    connect(add, &QPushButton::clicked, this, [this] { QCoro::connect(editServer(std::nullopt), this, [] {}); });
    m_addButton = add;
    top->addWidget(add);
    column->addLayout(top);
    auto *about = new QLabel(vesk::tr(this,
        QStringLiteral("Deploy Xray on your Linux server over SSH, then generate and import links. Requires systemd "
                       "and apt / dnf / yum."),
        QStringLiteral("通过 SSH 在自己的 Linux 服务器部署 Xray，生成链接后即可导入使用。支持 systemd 和 apt / dnf / yum。")));
    about->setWordWrap(true);
    column->addWidget(about);
    column->addWidget(new QLabel(QStringLiteral(
        "VLESS Reality / TLS · VMess / TLS · Trojan · Shadowsocks · SOCKS5 · HTTP / HTTPS · Hysteria2 · WireGuard")));
    m_busy = new QWidget;
    m_busy->setObjectName(QStringLiteral("deployment-busy"));
    auto *busyColumn = new QVBoxLayout(m_busy);
    busyColumn->setContentsMargins(0, 0, 0, 0);
    auto *bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setMaximumHeight(4);
    bar->setTextVisible(false);
    busyColumn->addWidget(bar);
    busyColumn->addWidget(new QLabel(vesk::tr(this,
        QStringLiteral("Working in the background. You can switch pages; keep the app running."),
        QStringLiteral("操作进行中，切换页面后会继续；请保持应用运行。"))));
    column->addWidget(m_busy);
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_body = new QWidget;
    m_cards = new QVBoxLayout(m_body);
    m_cards->setContentsMargins(0, 0, 0, 0);
    m_cards->setSpacing(10);
    scroll->setWidget(m_body);
    column->addWidget(scroll, 1);
    connect(m_service.get(), &DeploymentService::changed, this, &DeploymentScreen::rebuild);
    rebuild();
}

DeploymentScreen::~DeploymentScreen() = default;

void DeploymentScreen::message(const QString &text)
{
    showSnackBar(this, text);
}

void DeploymentScreen::rebuild()
{
    while (QLayoutItem *item = m_cards->takeAt(0)) {
        if (QWidget *old = item->widget()) {
            // Out of the tree at once, so nothing finds a card of the previous state.
            old->hide();
            old->setParent(nullptr);
            old->deleteLater();
        }
        delete item;
    }
    const bool idle = !m_service->busyServerId().has_value();
    m_busy->setVisible(!idle);
    m_addButton->setEnabled(idle && !m_service->loading() && !m_service->loadError());
    if (m_service->loading()) {
        auto *loading = new QLabel(vesk::tr(this, QStringLiteral("Loading…"), QStringLiteral("加载中…")));
        loading->setObjectName(QStringLiteral("deployment-loading"));
        m_cards->addWidget(loading);
    } else if (m_service->loadError()) {
        auto *failed = new QLabel(vesk::tr(this, QStringLiteral("Unable to load deployments"), QStringLiteral("读取部署数据失败"))
            + QStringLiteral("\n") + *m_service->loadError());
        failed->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_cards->addWidget(failed);
        auto *retry = new QPushButton(vesk::tr(this, QStringLiteral("Retry"), QStringLiteral("重试")));
        retry->setObjectName(QStringLiteral("deployment-retry-load"));
        connect(retry, &QPushButton::clicked, this, [this] { QCoro::connect(m_service->load(), this, [] {}); });
        m_cards->addWidget(retry, 0, Qt::AlignLeft);
    } else if (m_service->servers().empty()) {
        auto *empty = new QLabel(vesk::tr(this, QStringLiteral("Add your server to deploy your first node"),
            QStringLiteral("添加自己的服务器，开始部署节点")));
        empty->setObjectName(QStringLiteral("deployment-empty"));
        empty->setAlignment(Qt::AlignCenter);
        m_cards->addWidget(empty, 1);
        return;
    } else {
        for (const auto &server : m_service->servers()) {
            m_cards->addWidget(serverCard(server));
        }
    }
    m_cards->addStretch(1);
}

QWidget *DeploymentScreen::serverCard(const DeploymentServer &server)
{
    const bool idle = !m_service->busyServerId().has_value();
    const bool busyHere = m_service->busyServerId() == server.id;
    const bool expanded = m_expanded.contains(server.id);
    const QString id = server.id;
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("deployment-server-") + id);
    card->setFrameShape(QFrame::StyledPanel);
    auto *column = new QVBoxLayout(card);
    auto *header = new QHBoxLayout;
    auto *toggle = new QPushButton(QStringLiteral("%1 %2 (%3)  ·  %4")
                                       .arg(expanded ? QStringLiteral("▾") : QStringLiteral("▸"), server.name)
                                       .arg(server.links.size())
                                       .arg(statusLabel(this, server.status)));
    toggle->setObjectName(QStringLiteral("deployment-toggle-") + id);
    toggle->setProperty("variant", QStringLiteral("text"));
    toggle->setToolTip(server.name + QStringLiteral("\n") + server.host + QStringLiteral(" · SSH ")
        + QString::number(server.sshPort));
    connect(toggle, &QPushButton::clicked, this, [this, id] {
        if (!m_expanded.erase(id)) {
            m_expanded.insert(id);
        }
        rebuild();
    });
    header->addWidget(toggle);
    auto *hostLabel = new QLabel(server.host + QStringLiteral(" · SSH ") + QString::number(server.sshPort));
    hostLabel->setStyleSheet(QStringLiteral("color: #9CA3AF;"));
    header->addWidget(hostLabel);
    header->addStretch(1);
    auto later = [this](auto make) { return [this, make] { QCoro::connect(make(), this, [] {}); }; };
    const bool noDeletion = server.pendingDeletionId.isEmpty();
    header->addWidget(action(QStringLiteral("test-") + id, vesk::tr(this, QStringLiteral("Test"), QStringLiteral("检测")),
        vesk::tr(this, QStringLiteral("Test SSH"), QStringLiteral("检测连接")),
        idle ? later([this, id] { return testServer(id); }) : std::function<void()> {}));
    header->addWidget(action(QStringLiteral("deploy-") + id,
        server.isReady() ? vesk::tr(this, QStringLiteral("Redeploy"), QStringLiteral("重新部署"))
                         : vesk::tr(this, QStringLiteral("Deploy"), QStringLiteral("部署")),
        server.isReady() ? vesk::tr(this, QStringLiteral("Redeploy"), QStringLiteral("重新部署"))
                         : vesk::tr(this, QStringLiteral("Deploy"), QStringLiteral("部署")),
        idle && noDeletion ? later([this, id] { return deployServer(id); }) : std::function<void()> {},
        QString::fromLatin1(kBlue)));
    const QString generateText = server.canRetryGeneration()
        ? vesk::tr(this, QStringLiteral("Retry link generation"), QStringLiteral("重试生成链接"))
        : vesk::tr(this, QStringLiteral("Generate link"), QStringLiteral("生成链接"));
    header->addWidget(action(QStringLiteral("generate-") + id, generateText, generateText,
        idle && noDeletion && (server.isReady() || server.canRetryGeneration())
            ? later([this, id] { return generateLink(id); })
            : std::function<void()> {},
        QString::fromLatin1(kBlue)));
    header->addWidget(action(QStringLiteral("logs-") + id, vesk::tr(this, QStringLiteral("Logs"), QStringLiteral("日志")),
        vesk::tr(this, QStringLiteral("Logs"), QStringLiteral("日志")), later([this, id] {
            const DeploymentServer current = m_service->server(id);
            const QString body = current.log.isEmpty()
                ? vesk::tr(this, QStringLiteral("No deployment log"), QStringLiteral("暂无部署日志"))
                : current.log;
            return textDialog(this, QStringLiteral("deployment-log-dialog"),
                current.name + QStringLiteral(" · ") + vesk::tr(this, QStringLiteral("Deployment log"), QStringLiteral("部署日志")),
                body, true);
        })));
    header->addWidget(action(QStringLiteral("edit-") + id, vesk::tr(this, QStringLiteral("Edit"), QStringLiteral("编辑")),
        vesk::tr(this, QStringLiteral("Edit"), QStringLiteral("编辑")),
        idle ? later([this, server] { return editServer(server); }) : std::function<void()> {}));
    header->addWidget(action(QStringLiteral("remove-") + id, vesk::tr(this, QStringLiteral("Remove"), QStringLiteral("移除")),
        vesk::tr(this, QStringLiteral("Remove"), QStringLiteral("移除")),
        idle ? later([this, id] { return removeServer(id); }) : std::function<void()> {}, QString::fromLatin1(kRed)));
    column->addLayout(header);
    auto note = [column](const QString &text, const QString &key, const QString &colour) {
        auto *label = new QLabel(text);
        label->setObjectName(key);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (!colour.isEmpty()) {
            label->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
        }
        column->addWidget(label);
    };
    if (!server.lastError.isEmpty()) {
        note(server.lastError, QStringLiteral("deployment-error-") + id, QString::fromLatin1(kRed));
    }
    if (server.unsupportedInbounds > 0) {
        note(vesk::tr(this, QStringLiteral("Some remote configurations cannot be exported; their settings are preserved"),
                 QStringLiteral("部分远端配置暂不支持生成链接，已保留原配置")),
            {}, {});
    }
    if (server.pendingLink) {
        note(busyHere && server.generationStatus == QStringLiteral("generating")
                ? vesk::tr(this, QStringLiteral("Generating link"), QStringLiteral("正在生成链接"))
                : vesk::tr(this, QStringLiteral("Link generation is incomplete. Please retry."),
                      QStringLiteral("链接生成未完成，请重试")),
            QStringLiteral("deployment-pending-") + id, {});
    }
    if (busyHere && !server.log.trimmed().isEmpty()) {
        note(server.log.trimmed().split(QLatin1Char('\n')).last(), QStringLiteral("deployment-progress-") + id,
            QStringLiteral("#9CA3AF"));
    }
    if (expanded) {
        if (QWidget *sharing = m_container ? network_sharing::sharingNodeControl(*m_container, server) : nullptr) {
            column->addWidget(sharing);
        }
        if (server.links.empty()) {
            note(vesk::tr(this, QStringLiteral("No generated links"), QStringLiteral("暂无生成链接")), {}, {});
        } else {
            if (!server.isReady() && !server.canRetryGeneration()) {
                note(vesk::tr(this, QStringLiteral("Redeploy to activate and verify these links"),
                         QStringLiteral("请重新部署以确认链接已生效")),
                    {}, {});
            }
            for (const auto &link : server.links) {
                column->addWidget(linkRow(server, link));
            }
        }
    }
    return card;
}

QWidget *DeploymentScreen::linkRow(const DeploymentServer &server, const DeploymentLink &link)
{
    const bool idle = !m_service->busyServerId().has_value();
    const QString id = server.id;
    const QString linkId = link.linkId();
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("deployment-link-") + linkId);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto *name = new QLabel(link.name);
    name->setObjectName(QStringLiteral("deployment-link-name-") + linkId);
    const bool missingExport = link.shareUnavailable
        || (link.protocol == DeploymentProtocol::wireguard && link.clientPrivateKey.isEmpty());
    if (missingExport) {
        name->setToolTip(vesk::tr(this, QStringLiteral("Export information is missing; this link can still be renamed or deleted"),
            QStringLiteral("此链接缺少导出信息，仍可重命名或删除")));
    }
    line->addWidget(name, 3);
    QString network;
    if (link.usesLocalNetwork()) {
        network = vesk::tr(this, QStringLiteral("Local network"), QStringLiteral("本机网络")) + QStringLiteral(" · ")
            + link.egressDeviceName + QStringLiteral(" · ")
            + (link.enabled ? vesk::tr(this, QStringLiteral("Other device"), QStringLiteral("其他设备"))
                            : vesk::tr(this, QStringLiteral("Disabled"), QStringLiteral("已停用")));
    } else {
        network = vesk::tr(this, QStringLiteral("Node network"), QStringLiteral("节点网络"));
    }
    auto *networkLabel = new QLabel(network);
    networkLabel->setObjectName(QStringLiteral("deployment-link-network-") + linkId);
    line->addWidget(networkLabel, 3);
    auto *protocolLabel = new QLabel(QString::fromUtf8(protocolInfo(link.protocol).label) + QStringLiteral(" · ")
        + QString::number(link.port != 0 ? link.port : server.port));
    protocolLabel->setObjectName(QStringLiteral("deployment-link-protocol-") + linkId);
    if (server.pendingDeletionId == linkId) {
        protocolLabel->setToolTip(server.deletionStatus == QStringLiteral("deleting")
                ? vesk::tr(this, QStringLiteral("Removing link from server configuration"), QStringLiteral("从服务器配置中删除链接"))
                : vesk::tr(this, QStringLiteral("Link deletion is incomplete. Please retry."), QStringLiteral("链接删除未完成，请重试")));
    }
    line->addWidget(protocolLabel, 2);
    auto later = [this](auto make) { return [this, make] { QCoro::connect(make(), this, [] {}); }; };
    if (link.usesLocalNetwork()) {
        const QString text = link.enabled ? vesk::tr(this, QStringLiteral("Disable link"), QStringLiteral("停用链接"))
                                          : vesk::tr(this, QStringLiteral("Enable link"), QStringLiteral("启用链接"));
        const bool enable = !link.enabled;
        line->addWidget(action(QStringLiteral("toggle-sharing-link-") + linkId, text, text,
            idle ? later([this, id, linkId, enable] {
                Operation op = [service = m_service, id, linkId, enable] {
                    return service->setSharedLinkEnabled(id, linkId, enable);
                };
                return run(id, op, {});
            })
                 : std::function<void()> {},
            link.enabled ? QString::fromLatin1(kBlue) : QStringLiteral("#9CA3AF")));
    }
    const bool shareable = server.canShareLink(link);
    const QString shareLink = shareable ? server.linkFor(link) : QString();
    line->addWidget(action(QStringLiteral("qr-") + linkId, QStringLiteral("QR"),
        vesk::tr(this, QStringLiteral("Show node QR code"), QStringLiteral("显示节点二维码")),
        shareable ? later([this, shareLink, link] {
            Node node;
            node.link = shareLink;
            node.name = link.name;
            return showNodeLinkQr(this, node);
        })
                  : std::function<void()> {},
        QString::fromLatin1(kBlue)));
    line->addWidget(action(QStringLiteral("copy-") + linkId, vesk::tr(this, QStringLiteral("Copy"), QStringLiteral("复制")),
        vesk::tr(this, QStringLiteral("Copy link"), QStringLiteral("复制链接")),
        shareable ? std::function<void()>([this, shareLink] {
            QGuiApplication::clipboard()->setText(shareLink);
            message(vesk::tr(this, QStringLiteral("Link copied"), QStringLiteral("链接已复制")));
        })
                  : std::function<void()> {}));
    line->addWidget(action(QStringLiteral("add-") + linkId, vesk::tr(this, QStringLiteral("Add"), QStringLiteral("添加")),
        vesk::tr(this, QStringLiteral("Add to nodes"), QStringLiteral("加入节点列表")),
        shareable && !m_adding.contains(shareLink) ? later([this, id, link] { return addToNodes(id, link); })
                                                   : std::function<void()> {}));
    line->addWidget(action(QStringLiteral("rename-link-") + linkId, vesk::tr(this, QStringLiteral("Rename"), QStringLiteral("重命名")),
        vesk::tr(this, QStringLiteral("Rename"), QStringLiteral("重命名")),
        idle && server.pendingDeletionId.isEmpty() && !server.pendingLink
            ? later([this, id, link] { return renameLink(id, link); })
            : std::function<void()> {}));
    const QString deleteText = server.pendingDeletionId == linkId
        ? vesk::tr(this, QStringLiteral("Retry link deletion"), QStringLiteral("重试删除链接"))
        : vesk::tr(this, QStringLiteral("Delete link"), QStringLiteral("删除链接"));
    line->addWidget(action(QStringLiteral("delete-link-") + linkId, deleteText, deleteText,
        idle && server.canDeleteLink(link) ? later([this, id, link] { return deleteLink(id, link); })
                                           : std::function<void()> {},
        QString::fromLatin1(kRed)));
    return row;
}

QCoro::Task<bool> DeploymentScreen::run(QString serverId, Operation operation, QString success)
{
    QPointer<DeploymentScreen> self(this);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::exception_ptr failure;
        std::optional<QString> fingerprint;
        try {
            auto task = operation();
            co_await std::move(task);
            if (self && !success.isEmpty()) {
                message(success);
            }
            co_return true;
        } catch (const DeploymentHostKeyUnconfirmed &unconfirmed) {
            fingerprint = unconfirmed.fingerprint();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            co_return false;
        }
        if (failure) {
            message(errorText(failure));
            co_return false;
        }
        // First contact: pin the key only when the user recognises it.
        ConfirmDialogTexts texts { vesk::tr(this, QStringLiteral("Confirm host key"), QStringLiteral("确认主机密钥")),
            vesk::tr(this, QStringLiteral("First connection to this server. Check that its SSH host key fingerprint is:\n%1"),
                QStringLiteral("首次连接此服务器，请核对其 SSH 主机密钥指纹：\n%1"))
                .arg(*fingerprint),
            vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")),
            vesk::tr(this, QStringLiteral("Trust"), QStringLiteral("信任")), false };
        auto asking = showConfirmDialog(this, texts);
        const bool trusted = co_await std::move(asking);
        if (!self || !trusted) {
            co_return false;
        }
        try {
            DeploymentServer pinned = m_service->server(serverId);
            pinned.fingerprint = *fingerprint;
            auto saving = m_service->save(pinned);
            co_await std::move(saving);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (self) {
                message(errorText(failure));
            }
            co_return false;
        }
    }
    co_return false;
}

QCoro::Task<> DeploymentScreen::editServer(std::optional<DeploymentServer> server)
{
    QPointer<DeploymentScreen> self(this);
    auto asking = editServerDialog(this, server);
    std::optional<DeploymentServer> answer = co_await std::move(asking);
    if (!self || !answer) {
        co_return;
    }
    const QString id = answer->id;
    Operation saving = [service = m_service, record = *answer] { return service->save(record); };
    auto saved = run(id, saving, {});
    const bool ok = co_await std::move(saved);
    if (!ok || !self || !answer->fingerprint.isEmpty()) {
        co_return;
    }
    // A server without a pinned host key is checked at once, so the user confirms it while adding.
    auto testing = testServer(id);
    co_await std::move(testing);
}

QCoro::Task<> DeploymentScreen::testServer(QString id)
{
    QPointer<DeploymentScreen> self(this);
    Operation testing = [service = m_service, id] { return service->test(id); };
    auto task = run(id, testing, {});
    const bool ok = co_await std::move(task);
    if (!ok || !self) {
        co_return;
    }
    const DeploymentServer server = m_service->server(id);
    m_expanded.insert(id);
    rebuild();
    if (server.isReady()) {
        message(vesk::tr(this, QStringLiteral("Deployment detected; loaded {count} links"), QStringLiteral("已识别部署，读取到 {count} 个链接"))
                .replace(QStringLiteral("{count}"), QString::number(server.links.size())));
    } else if (server.remoteDetected) {
        message(vesk::tr(this, QStringLiteral("Configuration loaded; the service is stopped or its configuration is invalid"),
            QStringLiteral("已读取配置，服务未运行或配置无效")));
    } else {
        message(vesk::tr(this, QStringLiteral("SSH check passed; no deployment found"), QStringLiteral("SSH 检测通过，未发现部署")));
    }
}

QCoro::Task<> DeploymentScreen::deployServer(QString id)
{
    QPointer<DeploymentScreen> self(this);
    const DeploymentServer server = m_service->server(id);
    ConfirmDialogTexts texts { vesk::tr(this, QStringLiteral("Deploy node"), QStringLiteral("部署节点")),
        vesk::tr(this,
            QStringLiteral("Install Xray on {host} and replace its configuration, keeping a backup. Existing generated links "
                           "are retained. The SSH account must have root privileges."),
            QStringLiteral("将在 {host} 安装 Xray 并接管其配置，原有配置会备份。已有自建链接会保留。请确保 SSH 账号具有 root 权限。"))
            .replace(QStringLiteral("{host}"), server.host),
        vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")),
        vesk::tr(this, QStringLiteral("Deploy"), QStringLiteral("开始部署")), false };
    auto asking = showConfirmDialog(this, texts);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !self) {
        co_return;
    }
    Operation deploying = [service = m_service, id] { return service->deploy(id); };
    auto task = run(id, deploying, {});
    co_await std::move(task);
}

QCoro::Task<> DeploymentScreen::generateLink(QString id)
{
    QPointer<DeploymentScreen> self(this);
    const QString success = vesk::tr(this, QStringLiteral("Link generated. Copy it or add it to your nodes."),
        QStringLiteral("链接已生成，可复制或加入节点列表"));
    if (m_service->server(id).canRetryGeneration()) {
        m_expanded.insert(id);
        Operation retrying = [service = m_service, id] { return service->retryGeneration(id); };
        auto task = run(id, retrying, success);
        co_await std::move(task);
        co_return;
    }
    NextPort nextPort = [service = m_service, id](DeploymentProtocol protocol, bool local) {
        return service->nextPort(id, protocol, local);
    };
    auto asking = generateLinkDialog(this, nextPort);
    std::optional<LinkRequest> request = co_await std::move(asking);
    if (!request || !self) {
        co_return;
    }
    m_expanded.insert(id);
    // This device's sharing identity arrives with network sharing; until then local links name no device.
    Operation generating = [service = m_service, id, request = *request] {
        return service->generate(id, request.name, request.protocol, request.port);
    };
    auto task = run(id, generating, success);
    co_await std::move(task);
}

QCoro::Task<> DeploymentScreen::removeServer(QString id)
{
    ConfirmDialogTexts texts { vesk::tr(this, QStringLiteral("Remove server"), QStringLiteral("移除服务器")),
        vesk::tr(this,
            QStringLiteral("Remove the saved server and deployment credentials from this device. The remote service and "
                           "imported nodes will remain."),
            QStringLiteral("仅移除本机保存的服务器和部署凭据，远端服务及已导入的节点仍会保留。")),
        vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")),
        vesk::tr(this, QStringLiteral("Remove"), QStringLiteral("移除")), true };
    auto service = m_service;
    auto asking = showConfirmDialog(this, texts);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed) {
        co_return;
    }
    // The removal runs even when the page was left while the question was open.
    try {
        auto task = service->remove(id);
        co_await std::move(task);
    } catch (...) {
        const QString text = errorText(std::current_exception());
        QPointer<DeploymentScreen> self(this);
        if (self) {
            message(text);
        }
    }
}

QCoro::Task<> DeploymentScreen::renameLink(QString id, DeploymentLink link)
{
    QPointer<DeploymentScreen> self(this);
    auto asking = renameDialog(this, link.name);
    std::optional<QString> name = co_await std::move(asking);
    if (!name || !self) {
        co_return;
    }
    Operation renaming = [service = m_service, id, linkId = link.linkId(), name = *name] {
        return service->renameLink(id, linkId, name);
    };
    auto task = run(id, renaming, {});
    co_await std::move(task);
}

QCoro::Task<> DeploymentScreen::deleteLink(QString id, DeploymentLink link)
{
    QPointer<DeploymentScreen> self(this);
    if (m_service->server(id).pendingDeletionId != link.linkId()) {
        ConfirmDialogTexts texts { vesk::tr(this, QStringLiteral("Delete link"), QStringLiteral("删除链接")),
            vesk::tr(this,
                QStringLiteral("Delete \"{name}\" from this device and the server configuration? Shared or imported copies "
                               "will stop working. Other links will remain."),
                QStringLiteral("从本机和服务器配置中删除「{name}」？已分享或导入的该链接将无法连接，其他链接会保留。"))
                .replace(QStringLiteral("{name}"), link.name),
            vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")),
            vesk::tr(this, QStringLiteral("Delete link"), QStringLiteral("删除链接")), true };
        auto asking = showConfirmDialog(this, texts);
        const bool confirmed = co_await std::move(asking);
        if (!confirmed || !self) {
            co_return;
        }
    }
    Operation deleting = [service = m_service, id, linkId = link.linkId()] { return service->deleteLink(id, linkId); };
    auto task = run(id, deleting,
        vesk::tr(this, QStringLiteral("Link deleted from server"), QStringLiteral("已从服务器删除链接")));
    co_await std::move(task);
}

QCoro::Task<> DeploymentScreen::addToNodes(QString id, DeploymentLink link)
{
    QPointer<DeploymentScreen> self(this);
    const QString text = m_service->server(id).linkFor(link);
    if (m_adding.contains(text)) {
        co_return;
    }
    m_adding.insert(text);
    rebuild();
    std::shared_ptr<NodesNotifier> nodes = m_container->read(nodesProvider);
    Operation adding = [nodes, text, name = link.name]() -> QCoro::Task<> {
        auto loading = nodes->loaded();
        const std::vector<Node> list = co_await std::move(loading);
        for (const auto &node : list) {
            if (node.link == text) {
                co_return;
            }
        }
        auto task = nodes->addNode(text, name);
        co_await std::move(task);
    };
    auto task = run(id, adding, vesk::tr(this, QStringLiteral("Added to nodes"), QStringLiteral("已加入节点列表")));
    co_await std::move(task);
    if (self) {
        m_adding.erase(text);
        rebuild();
    }
}

} // namespace vesk::deployment
