#include "client/features/deployment/ui/deployment_dialogs.h"

#include "client/app/components/desktop_locale_scope.h"
#include "client/app/components/overlay_layer.h"
#include "client/core/errors/app_exception.h"
#include "client/features/nodes/ui/page_feedback.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QUuid>
#include <QVBoxLayout>

namespace vesk::deployment {

namespace {

struct Frame {
    DesktopLocaleScope *scope;
    DialogCard *card;
    QVBoxLayout *column;
};

Frame frame(QWidget *context, const QString &key, const QString &title)
{
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    auto *card = new DialogCard;
    scope->setContent(card);
    scope->setObjectName(key);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    auto *heading = new QLabel(title);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setBold(true);
    heading->setFont(font);
    column->addWidget(heading);
    return { scope, card, column };
}

QPushButton *button(const QString &text, const QString &key, bool primary)
{
    auto *result = new QPushButton(text);
    result->setObjectName(key);
    if (!primary) {
        result->setProperty("variant", QStringLiteral("text"));
    }
    return result;
}

} // namespace

DeploymentServer mergeServerEdit(const std::optional<DeploymentServer> &stored, DeploymentServer entered)
{
    if (!stored) {
        if (entered.id.isEmpty()) {
            entered.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        }
        return entered;
    }
    DeploymentServer result = *stored;
    result.name = entered.name;
    result.host = entered.host;
    result.username = entered.username;
    result.sshPort = entered.sshPort;
    result.port = entered.port;
    result.authMethod = entered.authMethod;
    if (!entered.password.isEmpty()) {
        result.password = entered.password;
    }
    if (!entered.sshPrivateKey.isEmpty()) {
        result.sshPrivateKey = entered.sshPrivateKey;
    }
    if (!entered.sshKeyPassphrase.isEmpty()) {
        result.sshKeyPassphrase = entered.sshKeyPassphrase;
    }
    // A new address is a new machine: its host key must be confirmed again.
    if (result.host != stored->host || result.sshPort != stored->sshPort) {
        result.fingerprint.clear();
    }
    // The mode is replaced only by an actual choice; an "acme" record keeps renewing.
    if (!entered.tlsMode.isEmpty() && entered.tlsMode != stored->tlsMode) {
        result.tlsMode = entered.tlsMode;
    }
    if (!entered.sni.isEmpty() || stored->sni.isEmpty()) {
        result.sni = entered.sni;
    }
    return result;
}

QCoro::Task<std::optional<DeploymentServer>> editServerDialog(QWidget *context, std::optional<DeploymentServer> server)
{
    if (!context) {
        co_return std::nullopt;
    }
    const bool editing = server.has_value();
    auto [scope, card, column] = frame(context, QStringLiteral("deployment-server-dialog"),
        editing ? vesk::tr(context, QStringLiteral("Edit server"), QStringLiteral("编辑服务器"))
                : vesk::tr(context, QStringLiteral("Add server"), QStringLiteral("添加服务器")));
    auto *form = new QFormLayout;
    auto field = [&](const QString &key, const QString &en, const QString &zh, const QString &value) {
        auto *edit = new QLineEdit(value);
        edit->setObjectName(QStringLiteral("deployment-server-") + key);
        form->addRow(vesk::tr(context, en, zh), edit);
        return edit;
    };
    const DeploymentServer base = server.value_or(DeploymentServer {});
    auto *name = field(QStringLiteral("name"), QStringLiteral("Name"), QStringLiteral("名称"), base.name);
    auto *host = field(QStringLiteral("host"), QStringLiteral("Host"), QStringLiteral("主机"), base.host);
    auto *sshPort = field(QStringLiteral("ssh-port"), QStringLiteral("SSH port"), QStringLiteral("SSH 端口"),
        QString::number(base.sshPort));
    auto *username = field(QStringLiteral("username"), QStringLiteral("Username"), QStringLiteral("用户名"),
        editing ? base.username : QStringLiteral("root"));
    auto *auth = new QComboBox;
    auth->setObjectName(QStringLiteral("deployment-server-auth"));
    auth->addItem(vesk::tr(context, QStringLiteral("Password"), QStringLiteral("密码")));
    auth->addItem(vesk::tr(context, QStringLiteral("Private key"), QStringLiteral("私钥")));
    auth->setCurrentIndex(base.authMethod == DeploymentAuthMethod::privateKey ? 1 : 0);
    form->addRow(vesk::tr(context, QStringLiteral("Authentication"), QStringLiteral("认证方式")), auth);
    const QString keepHint = editing ? vesk::tr(context, QStringLiteral("Leave blank to keep the saved value"),
                                           QStringLiteral("留空则保留已保存的内容"))
                                     : QString();
    auto *password = field(QStringLiteral("password"), QStringLiteral("Password"), QStringLiteral("密码"), {});
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText(keepHint);
    auto *key = new QPlainTextEdit;
    key->setObjectName(QStringLiteral("deployment-server-private-key"));
    key->setPlaceholderText(keepHint);
    key->setFixedHeight(72);
    form->addRow(vesk::tr(context, QStringLiteral("Private key"), QStringLiteral("私钥")), key);
    auto *passphrase = field(QStringLiteral("passphrase"), QStringLiteral("Key passphrase"),
        QStringLiteral("私钥密码"), {});
    passphrase->setEchoMode(QLineEdit::Password);
    passphrase->setPlaceholderText(keepHint);
    auto *port = field(QStringLiteral("port"), QStringLiteral("Node port"), QStringLiteral("节点端口"),
        QString::number(base.port));
    auto *sni = field(QStringLiteral("sni"), QStringLiteral("Reality SNI"), QStringLiteral("Reality SNI"), base.sni);
    auto updateAuth = [=] {
        const bool usesKey = auth->currentIndex() == 1;
        password->setEnabled(!usesKey);
        key->setEnabled(usesKey);
        passphrase->setEnabled(usesKey);
    };
    updateAuth();
    QObject::connect(auth, &QComboBox::currentIndexChanged, card, updateAuth);
    column->addLayout(form);
    auto *error = new QLabel;
    error->setObjectName(QStringLiteral("deployment-server-error"));
    error->setStyleSheet(QStringLiteral("color: #EF4444;"));
    error->setWordWrap(true);
    error->hide();
    column->addWidget(error);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = button(vesk::tr(context, QStringLiteral("Cancel"), QStringLiteral("取消")),
        QStringLiteral("deployment-server-cancel"), false);
    auto *save = button(vesk::tr(context, QStringLiteral("Save"), QStringLiteral("保存")),
        QStringLiteral("deployment-server-save"), true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addLayout(buttons);

    QPointer<OverlayLayer> layer = openDialogLayer(context, scope, QSize(520, 640));
    auto answer = std::make_shared<std::optional<DeploymentServer>>();
    QObject::connect(cancel, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    QObject::connect(save, &QPushButton::clicked, layer, [=] {
        DeploymentServer entered = base;
        entered.name = name->text().trimmed();
        entered.host = host->text().trimmed();
        entered.username = username->text().trimmed();
        entered.authMethod = auth->currentIndex() == 1 ? DeploymentAuthMethod::privateKey : DeploymentAuthMethod::password;
        entered.password = password->text();
        entered.sshPrivateKey = key->toPlainText().trimmed();
        entered.sshKeyPassphrase = passphrase->text();
        entered.sni = sni->text().trimmed();
        entered.tlsMode.clear();
        bool portsOk = false;
        bool sshOk = false;
        entered.port = port->text().trimmed().toLongLong(&portsOk);
        entered.sshPort = sshPort->text().trimmed().toLongLong(&sshOk);
        if (!portsOk || !sshOk) {
            error->setText(vesk::tr(context, QStringLiteral("Enter a valid port"), QStringLiteral("请输入有效端口")));
            error->show();
            return;
        }
        if (!editing && entered.password.isEmpty() && entered.sshPrivateKey.isEmpty()) {
            error->setText(vesk::tr(context, QStringLiteral("Enter a password or a private key"),
                QStringLiteral("请输入密码或私钥")));
            error->show();
            return;
        }
        DeploymentServer merged = mergeServerEdit(server, entered);
        try {
            validateDeploymentServer(merged);
        } catch (const AppException &failure) {
            error->setText(failure.message());
            error->show();
            return;
        }
        *answer = merged;
        layer->dismiss();
    });
    co_await layerClosed(layer.data());
    co_return *answer;
}

QCoro::Task<std::optional<LinkRequest>> generateLinkDialog(QWidget *context, NextPort nextPort)
{
    if (!context) {
        co_return std::nullopt;
    }
    auto [scope, card, column] = frame(context, QStringLiteral("deployment-link-dialog"),
        vesk::tr(context, QStringLiteral("Generate link"), QStringLiteral("生成链接")));
    auto *form = new QFormLayout;
    auto *name = new QLineEdit;
    name->setObjectName(QStringLiteral("deployment-link-dialog-name"));
    name->setMaxLength(200);
    form->addRow(vesk::tr(context, QStringLiteral("Node name"), QStringLiteral("节点名称")), name);
    auto *protocol = new QComboBox;
    protocol->setObjectName(QStringLiteral("deployment-link-dialog-protocol"));
    for (const auto &info : allDeploymentProtocols()) {
        protocol->addItem(QString::fromUtf8(info.label), static_cast<int>(info.protocol));
    }
    form->addRow(vesk::tr(context, QStringLiteral("Protocol"), QStringLiteral("协议")), protocol);
    auto *network = new QComboBox;
    network->setObjectName(QStringLiteral("deployment-link-dialog-network"));
    network->addItem(vesk::tr(context, QStringLiteral("Node network"), QStringLiteral("节点网络")));
    // Links that exit through this device need network sharing, which this build does not offer yet.
    form->addRow(vesk::tr(context, QStringLiteral("Network type"), QStringLiteral("网络类型")), network);
    auto *port = new QLineEdit;
    port->setObjectName(QStringLiteral("deployment-link-dialog-port"));
    form->addRow(vesk::tr(context, QStringLiteral("Port"), QStringLiteral("端口")), port);
    column->addLayout(form);
    auto *error = new QLabel;
    error->setObjectName(QStringLiteral("deployment-link-dialog-error"));
    error->setStyleSheet(QStringLiteral("color: #EF4444;"));
    error->setWordWrap(true);
    error->hide();
    column->addWidget(error);
    auto suggest = [=] {
        try {
            const auto chosen = static_cast<DeploymentProtocol>(protocol->currentData().toInt());
            port->setText(QString::number(nextPort(chosen, network->currentIndex() == 1)));
            error->hide();
        } catch (const AppException &failure) {
            port->clear();
            error->setText(failure.message());
            error->show();
        }
    };
    suggest();
    QObject::connect(protocol, &QComboBox::currentIndexChanged, card, suggest);
    QObject::connect(network, &QComboBox::currentIndexChanged, card, suggest);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = button(vesk::tr(context, QStringLiteral("Cancel"), QStringLiteral("取消")),
        QStringLiteral("deployment-link-dialog-cancel"), false);
    auto *confirm = button(vesk::tr(context, QStringLiteral("Generate"), QStringLiteral("生成")),
        QStringLiteral("deployment-link-dialog-confirm"), true);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);

    QPointer<OverlayLayer> layer = openDialogLayer(context, scope, QSize(460, 360));
    auto answer = std::make_shared<std::optional<LinkRequest>>();
    QObject::connect(cancel, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    QObject::connect(confirm, &QPushButton::clicked, layer, [=] {
        bool ok = false;
        const qint64 value = port->text().trimmed().toLongLong(&ok);
        if (!ok || value < 1 || value > 65535) {
            error->setText(vesk::tr(context, QStringLiteral("Enter a valid port"), QStringLiteral("请输入有效端口")));
            error->show();
            return;
        }
        LinkRequest request;
        request.protocol = static_cast<DeploymentProtocol>(protocol->currentData().toInt());
        request.name = name->text().trimmed();
        if (request.name.isEmpty()) {
            request.name = protocol->currentText();
        }
        request.port = value;
        request.usesLocalNetwork = network->currentIndex() == 1;
        *answer = request;
        layer->dismiss();
    });
    co_await layerClosed(layer.data());
    co_return *answer;
}

QCoro::Task<std::optional<QString>> renameDialog(QWidget *context, QString current)
{
    if (!context) {
        co_return std::nullopt;
    }
    auto [scope, card, column] = frame(context, QStringLiteral("deployment-rename-dialog"),
        vesk::tr(context, QStringLiteral("Rename"), QStringLiteral("重命名")));
    auto *label = new QLabel(vesk::tr(context, QStringLiteral("Node name"), QStringLiteral("节点名称")));
    auto *edit = new QLineEdit(current);
    edit->setObjectName(QStringLiteral("deployment-rename-field"));
    edit->setMaxLength(200);
    column->addWidget(label);
    column->addWidget(edit);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = button(vesk::tr(context, QStringLiteral("Cancel"), QStringLiteral("取消")),
        QStringLiteral("deployment-rename-cancel"), false);
    auto *save = button(vesk::tr(context, QStringLiteral("Save"), QStringLiteral("保存")),
        QStringLiteral("deployment-rename-save"), true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addLayout(buttons);
    QPointer<OverlayLayer> layer = openDialogLayer(context, scope, QSize(420, 200));
    edit->setFocus();
    auto answer = std::make_shared<std::optional<QString>>();
    QObject::connect(cancel, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    QObject::connect(save, &QPushButton::clicked, layer, [=] {
        const QString text = edit->text().trimmed();
        if (text.isEmpty()) {
            return;
        }
        *answer = text;
        layer->dismiss();
    });
    co_await layerClosed(layer.data());
    co_return *answer;
}

QCoro::Task<> textDialog(QWidget *context, QString key, QString title, QString body, bool monospace)
{
    if (!context) {
        co_return;
    }
    auto [scope, card, column] = frame(context, key, title);
    auto *text = new QPlainTextEdit(body);
    text->setObjectName(key + QStringLiteral("-text"));
    text->setReadOnly(true);
    if (monospace) {
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(12);
        text->setFont(font);
    }
    text->setMinimumSize(560, 300);
    column->addWidget(text, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = button(vesk::tr(context, QStringLiteral("Close"), QStringLiteral("关闭")), key + QStringLiteral("-close"), true);
    buttons->addWidget(close);
    column->addLayout(buttons);
    QPointer<OverlayLayer> layer = openDialogLayer(context, scope, QSize(760, 500));
    QObject::connect(close, &QPushButton::clicked, layer, &OverlayLayer::dismiss);
    co_await layerClosed(layer.data());
}

} // namespace vesk::deployment
