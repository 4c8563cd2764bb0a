#include "client/features/deployment/ui/server_dialog.h"

#include "client/core/state/provider_container.h"
#include "client/features/deployment/services/deployment_provider.h"
#include "client/features/deployment/tls/local_certificate_check.h"
#include "client/features/deployment/ui/deployment_ui_support.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"

#include <QCheckBox>
#include <QEasingCurve>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

namespace vesk::deployment {

namespace {

// The field keys in the dialog's order; each control is keyed "deployment-" + key.
const QStringList &fieldKeys()
{
    static const QStringList keys { QStringLiteral("name"), QStringLiteral("host"), QStringLiteral("username"),
        QStringLiteral("password"), QStringLiteral("sshPrivateKey"), QStringLiteral("sshKeyPassphrase"),
        QStringLiteral("sshPort"), QStringLiteral("port"), QStringLiteral("sni"), QStringLiteral("tlsName"),
        QStringLiteral("tlsEmail"), QStringLiteral("tlsCert"), QStringLiteral("tlsKey") };
    return keys;
}

// A REALITY server name that any network can reach over HTTPS.
constexpr auto kDefaultSni = "www.microsoft.com";

qint64 portValue(const QString &text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok ? value : 0;
}

DeploymentTLSMode storedMode(const DeploymentServer &server)
{
    try {
        return server.certificateMode();
    } catch (const AppException &) {
        return DeploymentTLSMode::selfsigned;
    }
}

bool hasTlsLink(const DeploymentServer &server)
{
    return std::any_of(server.links.begin(), server.links.end(),
        [](const DeploymentLink &link) { return protocolInfo(link.protocol).tls; });
}

// Reads a chosen file as text when it is at most `limit` bytes of UTF-8 without NUL characters.
std::optional<QString> readTextFile(const QString &path, qint64 limit)
{
    QFile file(path);
    if (QFileInfo(path).size() > limit || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit || bytes.contains('\0')) {
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

class ServerDialog : public QObject {
public:
    static constexpr QSize kMaxSize { 530 + 48, 760 };

    ServerDialog(QWidget *context, ProviderContainer &container, std::optional<DeploymentServer> server);

    DeploymentDialogFrame frame;
    QPointer<OverlayLayer> layer;
    std::optional<QString> savedId;

    QCoro::Task<> save();
    QCoro::Task<> checkCertificate();
    QCoro::Task<> importPrivateKey();
    QCoro::Task<> importCertificateFile(bool key);

private:
    QString tr(const char *en, const char *zh) const
    {
        return vesk::tr(m_context, QString::fromUtf8(en), QString::fromUtf8(zh));
    }
    QLineEdit *field(const QString &key, const QString &label, const QString &hint, QBoxLayout *into);
    QWidget *fieldBox(const QString &key) const { return m_boxes.value(key); }
    void tlsChanged();
    void setError(const QString &text);
    void setBusy(bool busy);
    void refresh();
    void revealTls();

    QPointer<QWidget> m_context;
    std::shared_ptr<DeploymentService> m_service;
    std::shared_ptr<DeploymentFilePicker> m_picker;
    std::optional<DeploymentServer> m_server;
    bool m_addressLock = false;
    bool m_certificateLock = false;

    QMap<QString, QLineEdit *> m_fields;
    QMap<QString, QWidget *> m_boxes;
    QPlainTextEdit *m_privateKey = nullptr;
    ServerDialogEntries m_entries;
    std::optional<DeploymentCertificateInfo> m_certificate;
    bool m_busy = false;
    bool m_showSecrets = false;
    bool m_tlsExpanded = false;

    QScrollArea *m_scroll = nullptr;
    DesktopDropdown<DeploymentAuthMethod> *m_auth = nullptr;
    QWidget *m_keyBox = nullptr;
    QPushButton *m_importKey = nullptr;
    QCheckBox *m_clearPassphrase = nullptr;
    QToolButton *m_tlsHeader = nullptr;
    QWidget *m_tlsBox = nullptr;
    DesktopDropdown<DeploymentTLSMode> *m_tlsMode = nullptr;
    QLabel *m_selfsignedNote = nullptr;
    QLabel *m_existingNote = nullptr;
    QWidget *m_sourceBox = nullptr;
    DesktopDropdown<QString> *m_tlsSource = nullptr;
    QWidget *m_localBox = nullptr;
    QPushButton *m_importCert = nullptr;
    QPushButton *m_importTlsKey = nullptr;
    QLabel *m_certName = nullptr;
    QLabel *m_keyName = nullptr;
    QPushButton *m_check = nullptr;
    QLabel *m_valid = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_save = nullptr;
    QList<QToolButton *> m_eyes;
};

ServerDialog::ServerDialog(QWidget *context, ProviderContainer &container, std::optional<DeploymentServer> server)
    : frame(deploymentDialogFrame(context, QStringLiteral("deployment-server-dialog"),
          server ? vesk::tr(context, QStringLiteral("Edit server"), QStringLiteral("编辑服务器"))
                 : vesk::tr(context, QStringLiteral("Add server"), QStringLiteral("添加服务器"))))
    , m_context(context)
    , m_service(container.read(deploymentProvider))
    , m_picker(container.read(deploymentFilePickerProvider))
    , m_server(std::move(server))
{
    setParent(frame.card);
    const bool editing = m_server.has_value();
    m_addressLock = editing && m_server->hasConfiguration();
    m_certificateLock = editing && hasTlsLink(*m_server);
    const DeploymentTLSMode mode = editing ? storedMode(*m_server) : DeploymentTLSMode::selfsigned;
    m_entries.authMethod = editing ? m_server->authMethod : DeploymentAuthMethod::password;
    m_entries.tlsMode = mode == DeploymentTLSMode::acme ? DeploymentTLSMode::existing : mode;
    m_entries.tlsSource = editing && mode != DeploymentTLSMode::selfsigned && m_server->tlsSource == QStringLiteral("remote")
        ? QStringLiteral("remote")
        : QStringLiteral("local");
    if (editing) {
        m_entries.tlsCertPem = m_server->tlsCertPem;
        m_entries.tlsKeyPem = m_server->tlsKeyPem;
        m_entries.tlsCertFileName = m_server->tlsCertFileName;
        m_entries.tlsKeyFileName = m_server->tlsKeyFileName;
    }
    QMap<QString, QString> initial;
    if (editing) {
        const DeploymentServer &s = *m_server;
        const bool acme = mode == DeploymentTLSMode::acme;
        initial = { { QStringLiteral("name"), s.name }, { QStringLiteral("host"), s.host },
            { QStringLiteral("username"), s.username }, { QStringLiteral("sshPort"), QString::number(s.sshPort) },
            { QStringLiteral("port"), QString::number(s.port) }, { QStringLiteral("sni"), s.sni },
            { QStringLiteral("tlsName"), s.tlsName }, { QStringLiteral("tlsEmail"), s.tlsEmail },
            { QStringLiteral("tlsCert"), acme && s.tlsCert.isEmpty() ? QString::fromLatin1(kAcmeCertificatePath) : s.tlsCert },
            { QStringLiteral("tlsKey"), acme && s.tlsKey.isEmpty() ? QString::fromLatin1(kAcmeKeyPath) : s.tlsKey } };
    } else {
        initial = { { QStringLiteral("username"), QStringLiteral("root") }, { QStringLiteral("sshPort"), QStringLiteral("22") },
            { QStringLiteral("port"), QStringLiteral("443") }, { QStringLiteral("sni"), QString::fromLatin1(kDefaultSni) } };
    }
    for (const QString &key : fieldKeys()) {
        m_entries.fields.insert(key, initial.value(key));
    }

    // The form scrolls inside the card without scroll bars; the title and the buttons stay put.
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    m_scroll = new DeploymentDialogScroll(body);
    m_scroll->setObjectName(QStringLiteral("deployment-server-scroll"));
    frame.column->addWidget(m_scroll, 1);

    field(QStringLiteral("name"), tr("Server name", "服务器名称"), {}, column);
    field(QStringLiteral("host"), tr("Server IP or hostname", "服务器 IP 或域名"), {}, column);
    auto *ports = new QHBoxLayout;
    ports->setSpacing(10);
    field(QStringLiteral("sshPort"), tr("SSH port", "SSH 端口"), {}, ports);
    field(QStringLiteral("port"), tr("Reality port", "Reality 端口"), {}, ports);
    field(QStringLiteral("sni"), tr("Reality SNI", "Reality SNI"), {}, ports);
    ports->setStretch(0, 2);
    ports->setStretch(1, 2);
    ports->setStretch(2, 3);
    column->addLayout(ports);
    auto *account = new QHBoxLayout;
    account->setSpacing(10);
    field(QStringLiteral("username"), tr("SSH username", "SSH 用户名"), {}, account);
    field(QStringLiteral("password"),
        editing ? tr("SSH password (blank to keep)", "SSH 密码（留空保留）") : tr("SSH password", "SSH 密码"), {}, account);
    account->setStretch(0, 1);
    account->setStretch(1, 1);
    column->addLayout(account);

    column->addWidget(deploymentCaption(tr("SSH authentication", "SSH 登录方式")));
    m_auth = new DesktopDropdown<DeploymentAuthMethod>;
    m_auth->setObjectName(QStringLiteral("deployment-sshAuth"));
    column->addWidget(m_auth);

    m_keyBox = new QWidget;
    auto *keyColumn = new QVBoxLayout(m_keyBox);
    keyColumn->setContentsMargins(0, 0, 0, 0);
    keyColumn->setSpacing(8);
    keyColumn->addWidget(deploymentCaption(tr("SSH private key", "SSH 私钥")));
    m_privateKey = new QPlainTextEdit;
    m_privateKey->setObjectName(QStringLiteral("deployment-sshPrivateKey"));
    m_privateKey->setPlaceholderText(editing && !m_server->sshPrivateKey.isEmpty()
            ? tr("Private key saved; leave blank to keep", "已保存私钥，不修改请留空")
            : QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----"));
    m_privateKey->setFixedHeight(m_privateKey->fontMetrics().lineSpacing() * 5 + 16);
    m_privateKey->setTabChangesFocus(true);
    keyColumn->addWidget(m_privateKey);
    m_importKey = new QPushButton(tr("Import private key file", "从文件导入私钥"));
    m_importKey->setObjectName(QStringLiteral("deployment-import-sshPrivateKey"));
    m_importKey->setProperty("variant", QStringLiteral("outlined"));
    keyColumn->addWidget(m_importKey, 0, Qt::AlignLeft);
    field(QStringLiteral("sshKeyPassphrase"), tr("Key passphrase (optional)", "私钥密码（可选）"),
        tr("Blank keeps the saved passphrase; enter a new one when replacing the key", "原私钥留空保留；更换私钥时填写新密码"),
        keyColumn);
    if (editing && !m_server->sshKeyPassphrase.isEmpty()) {
        m_clearPassphrase = new QCheckBox(tr("Clear saved key passphrase", "清除已保存的私钥密码"));
        m_clearPassphrase->setObjectName(QStringLiteral("deployment-clearPassphrase"));
        keyColumn->addWidget(m_clearPassphrase);
        QObject::connect(m_clearPassphrase, &QCheckBox::toggled, this, [this](bool on) {
            m_entries.clearPassphrase = on;
            refresh();
        });
    }
    keyColumn->addWidget(deploymentNote(tr("Paste or import an OpenSSH, RSA PEM or EC PEM private key. Add its public key "
                                           "to the server account’s authorized_keys first. The private key is kept in "
                                           "this device’s secure storage.",
        "支持 OpenSSH、RSA PEM 和 EC PEM 私钥，可粘贴或导入文件。请先将对应公钥加入服务器账号的 authorized_keys。私钥保存在本机安全存储中。")));
    column->addWidget(m_keyBox);

    // The certificate section, collapsed at first.
    m_tlsHeader = new QToolButton;
    m_tlsHeader->setObjectName(QStringLiteral("deployment-tls-section"));
    m_tlsHeader->setText(tr("TLS certificate (automatic by default)", "TLS 证书（默认自动生成）"));
    m_tlsHeader->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_tlsHeader->setAutoRaise(true);
    m_tlsHeader->setCheckable(true);
    m_tlsHeader->setCursor(Qt::PointingHandCursor);
    m_tlsHeader->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; color: %1; font-weight: 600; padding: 4px 0; }")
                                   .arg(AppPalette::color(AppPalette::textPrimary).name()));
    column->addWidget(m_tlsHeader, 0, Qt::AlignLeft);
    m_tlsBox = new QWidget;
    auto *tlsColumn = new QVBoxLayout(m_tlsBox);
    setSideMargins(tlsColumn, m_tlsBox, 12, 0, 0, 0);
    tlsColumn->setSpacing(8);
    tlsColumn->addWidget(deploymentCaption(tr("Certificate mode", "证书处理方式")));
    m_tlsMode = new DesktopDropdown<DeploymentTLSMode>;
    m_tlsMode->setObjectName(QStringLiteral("deployment-tlsMode"));
    tlsColumn->addWidget(m_tlsMode);
    m_selfsignedNote = deploymentNote(tr("Generate a certificate on the server with the first TLS node. No domain or paths "
                                         "required. Links carry a certificate fingerprint checked by Vesk. Redeployment "
                                         "reuses the certificate.",
        "首次生成 TLS 节点时在服务器上自动生成证书，无需域名和证书路径。链接包含证书指纹，Vesk 导入后会校验。重新部署复用原证书。"));
    tlsColumn->addWidget(m_selfsignedNote);
    m_existingNote = deploymentNote(tr("Enter the certificate hostname, then select local PEM files or existing server paths. "
                                       "Update the files and redeploy after renewal.",
        "填写证书覆盖的域名，选择本地 PEM 证书链和私钥，或填写服务器已有路径。证书续期后，请更新文件并重新部署。"));
    tlsColumn->addWidget(m_existingNote);
    field(QStringLiteral("tlsName"), tr("TLS hostname", "TLS 域名"), {}, tlsColumn);
    m_sourceBox = new QWidget;
    auto *sourceColumn = new QVBoxLayout(m_sourceBox);
    sourceColumn->setContentsMargins(0, 0, 0, 0);
    sourceColumn->setSpacing(8);
    sourceColumn->addWidget(deploymentCaption(tr("Certificate source", "证书来源")));
    m_tlsSource = new DesktopDropdown<QString>;
    m_tlsSource->setObjectName(QStringLiteral("deployment-tlsSource"));
    sourceColumn->addWidget(m_tlsSource);
    field(QStringLiteral("tlsCert"), tr("Server certificate path", "服务器证书路径"),
        QStringLiteral("/etc/letsencrypt/live/vpn.example.com/fullchain.pem"), sourceColumn);
    field(QStringLiteral("tlsKey"), tr("Server private key path", "服务器私钥路径"),
        QStringLiteral("/etc/letsencrypt/live/vpn.example.com/privkey.pem"), sourceColumn);
    m_localBox = new QWidget;
    auto *localColumn = new QVBoxLayout(m_localBox);
    localColumn->setContentsMargins(0, 0, 0, 0);
    localColumn->setSpacing(8);
    auto *files = new QHBoxLayout;
    files->setSpacing(10);
    auto filePart = [&](QPushButton *&button, QLabel *&name, const QString &text, const QString &key) {
        auto *part = new QVBoxLayout;
        part->setSpacing(4);
        button = new QPushButton(text);
        button->setObjectName(key);
        button->setProperty("variant", QStringLiteral("outlined"));
        part->addWidget(button);
        name = deploymentNote({});
        // Room for the empty state's two lines in every script (Thai's fallback font stands taller than the
        // line spacing of the app's own font), and a long file name stays within three.
        name->setMaximumHeight(name->fontMetrics().lineSpacing() * 3 + 4);
        part->addWidget(name);
        part->addStretch(1);
        files->addLayout(part, 1);
    };
    filePart(m_importCert, m_certName, tr("Select certificate file", "选择证书文件"), QStringLiteral("deployment-import-tlsCert"));
    filePart(m_importTlsKey, m_keyName, tr("Select TLS private key", "选择私钥文件"), QStringLiteral("deployment-import-tlsKey"));
    localColumn->addLayout(files);
    m_check = new QPushButton(tr("Check certificate", "检测证书"));
    m_check->setObjectName(QStringLiteral("deployment-check-certificate"));
    m_check->setProperty("variant", QStringLiteral("outlined"));
    localColumn->addWidget(m_check, 0, Qt::AlignLeft);
    m_valid = deploymentNote({}, AppPalette::color(AppPalette::accentLight));
    m_valid->setObjectName(QStringLiteral("deployment-certificate-valid"));
    localColumn->addWidget(m_valid);
    localColumn->addWidget(deploymentNote(tr("Checked before saving, then uploaded over SSH and checked again during "
                                             "deployment. The key is kept in secure storage. Use a CA certificate trusted by "
                                             "clients; choose automatic generation for self-signed certificates.",
        "保存前会检测证书；部署时通过 SSH 加密上传并复核。私钥保存在本机安全存储中。请使用客户端信任的 CA 证书；需要自签名证书可选择自动生成。")));
    sourceColumn->addWidget(m_localBox);
    tlsColumn->addWidget(m_sourceBox);
    column->addWidget(m_tlsBox);
    column->addStretch(1);

    m_error = deploymentNote({}, AppPalette::color(AppPalette::error));
    m_error->setObjectName(QStringLiteral("deployment-server-error"));
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    frame.column->addWidget(m_error);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = deploymentDialogButton(tr("Cancel", "取消"), QStringLiteral("deployment-server-cancel"), false);
    m_save = deploymentDialogButton(tr("Save", "保存"), QStringLiteral("deployment-server-save"), true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    frame.column->addLayout(buttons);

    QObject::connect(m_privateKey, &QPlainTextEdit::textChanged, this,
        [this] { m_entries.fields[QStringLiteral("sshPrivateKey")] = m_privateKey->toPlainText(); });
    QObject::connect(m_tlsHeader, &QToolButton::toggled, this, [this](bool open) {
        m_tlsExpanded = open;
        refresh();
        if (open) {
            revealTls();
        }
    });
    auto later = [this](auto make) { return [this, make] { QCoro::connect(make(), this, [] {}); }; };
    QObject::connect(m_importKey, &QPushButton::clicked, this, later([this] { return importPrivateKey(); }));
    QObject::connect(m_importCert, &QPushButton::clicked, this, later([this] { return importCertificateFile(false); }));
    QObject::connect(m_importTlsKey, &QPushButton::clicked, this, later([this] { return importCertificateFile(true); }));
    QObject::connect(m_check, &QPushButton::clicked, this, later([this] { return checkCertificate(); }));
    QObject::connect(m_save, &QPushButton::clicked, this, later([this] { return save(); }));
    refresh();
}

QLineEdit *ServerDialog::field(const QString &key, const QString &label, const QString &hint, QBoxLayout *into)
{
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(deploymentCaption(label));
    auto *edit = new QLineEdit(m_entries.fields.value(key));
    edit->setObjectName(QStringLiteral("deployment-") + key);
    edit->setPlaceholderText(hint);
    edit->setAccessibleName(label);
    if (!hint.isEmpty()) {
        edit->setToolTip(hint);
    }
    if (key == QStringLiteral("port") || key == QStringLiteral("sshPort")) {
        edit->setInputMethodHints(Qt::ImhDigitsOnly);
    }
    if (key == QStringLiteral("password") || key == QStringLiteral("sshKeyPassphrase")) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        auto *row = new QHBoxLayout;
        row->setSpacing(4);
        row->addWidget(edit, 1);
        auto *eye = new QToolButton;
        eye->setObjectName(QStringLiteral("deployment-") + key + QStringLiteral("-visibility"));
        eye->setAutoRaise(true);
        eye->setFixedSize(28, 28);
        eye->setIconSize(QSize(16, 16));
        QObject::connect(eye, &QToolButton::clicked, this, [this] {
            m_showSecrets = !m_showSecrets;
            refresh();
        });
        m_eyes.append(eye);
        row->addWidget(eye);
        column->addLayout(row);
    } else {
        edit->setInputMethodHints(edit->inputMethodHints() | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        column->addWidget(edit);
    }
    QObject::connect(edit, &QLineEdit::textEdited, this, [this, key](const QString &text) {
        m_entries.fields[key] = text;
        if (key.startsWith(QStringLiteral("tls"))) {
            tlsChanged();
        }
    });
    m_fields.insert(key, edit);
    m_boxes.insert(key, box);
    into->addWidget(box);
    return edit;
}

void ServerDialog::tlsChanged()
{
    m_certificate.reset();
    m_entries.tlsEdited = true;
    refresh();
}

void ServerDialog::setError(const QString &text)
{
    m_error->setText(text);
    m_error->setVisible(!text.isEmpty());
}

void ServerDialog::setBusy(bool busy)
{
    m_busy = busy;
    refresh();
}

// Applies the state to the controls: what shows, what is enabled, the selectors' values.
void ServerDialog::refresh()
{
    const bool free = !m_busy;
    const bool usesKey = m_entries.authMethod == DeploymentAuthMethod::privateKey;
    for (auto it = m_fields.cbegin(); it != m_fields.cend(); ++it) {
        const QString &key = it.key();
        bool locked = false;
        if (m_addressLock
            && (key == QStringLiteral("host") || key == QStringLiteral("sshPort") || key == QStringLiteral("port")
                || key == QStringLiteral("sni"))) {
            locked = true;
        }
        if (m_certificateLock && key == QStringLiteral("tlsName")) {
            locked = true;
        }
        if (key == QStringLiteral("sshKeyPassphrase") && m_entries.clearPassphrase) {
            locked = true;
        }
        it.value()->setEnabled(free && !locked);
    }
    for (const QString &key : { QStringLiteral("password"), QStringLiteral("sshKeyPassphrase") }) {
        m_fields[key]->setEchoMode(m_showSecrets ? QLineEdit::Normal : QLineEdit::Password);
    }
    for (QToolButton *eye : m_eyes) {
        const QString tip = m_showSecrets ? tr("Hide password", "隐藏密码") : tr("Show password", "显示密码");
        eye->setToolTip(tip);
        eye->setAccessibleName(tip);
        eye->setIcon(AppIcons::icon(m_showSecrets ? QStringLiteral("eye-off") : QStringLiteral("eye"),
            AppPalette::color(AppPalette::textSecondary)));
    }
    m_privateKey->setEnabled(free);
    m_importKey->setEnabled(free);
    if (m_clearPassphrase) {
        m_clearPassphrase->setEnabled(free);
    }
    fieldBox(QStringLiteral("password"))->setVisible(!usesKey);
    m_keyBox->setVisible(usesKey);

    m_auth->rebuild(m_entries.authMethod,
        { dropdownOption(DeploymentAuthMethod::password, tr("Password", "密码登录")),
            dropdownOption(DeploymentAuthMethod::privateKey, tr("Private key", "私钥登录（证书）")) },
        free ? DesktopDropdown<DeploymentAuthMethod>::OnChanged([this](const DeploymentAuthMethod &method) {
            m_entries.authMethod = method;
            m_showSecrets = false;
            setError({});
            refresh();
        })
             : DesktopDropdown<DeploymentAuthMethod>::OnChanged {});

    m_tlsHeader->setIcon(AppIcons::icon(m_tlsExpanded ? QStringLiteral("chevron-down") : QStringLiteral("chevron-right"),
        AppPalette::color(AppPalette::textSecondary)));
    m_tlsBox->setVisible(m_tlsExpanded);
    m_tlsMode->rebuild(m_entries.tlsMode,
        { dropdownOption(DeploymentTLSMode::selfsigned, tr("Automatic self-signed", "自动生成自签名证书")),
            dropdownOption(DeploymentTLSMode::existing, tr("Use existing certificate", "使用已有证书")) },
        free && !m_certificateLock ? DesktopDropdown<DeploymentTLSMode>::OnChanged([this](const DeploymentTLSMode &mode) {
            if (mode != m_entries.tlsMode) {
                m_entries.tlsModeChosen = true;
            }
            m_entries.tlsMode = mode;
            m_entries.tlsEdited = true;
            m_certificate.reset();
            setError({});
            refresh();
            revealTls();
        })
                                   : DesktopDropdown<DeploymentTLSMode>::OnChanged {});
    const bool selfsigned = m_entries.tlsMode == DeploymentTLSMode::selfsigned;
    const bool local = m_entries.tlsSource == QStringLiteral("local");
    m_selfsignedNote->setVisible(selfsigned);
    m_existingNote->setVisible(!selfsigned);
    fieldBox(QStringLiteral("tlsName"))->setVisible(!selfsigned);
    m_sourceBox->setVisible(m_entries.tlsMode == DeploymentTLSMode::existing);
    m_tlsSource->rebuild(m_entries.tlsSource,
        { dropdownOption<QString>(QStringLiteral("local"), tr("Upload local files", "选择本地文件并上传")),
            dropdownOption<QString>(QStringLiteral("remote"), tr("Files already on server", "使用服务器上的文件")) },
        free ? DesktopDropdown<QString>::OnChanged([this](const QString &source) {
            m_entries.tlsSource = source;
            m_entries.tlsEdited = true;
            m_certificate.reset();
            setError({});
            refresh();
            revealTls();
        })
             : DesktopDropdown<QString>::OnChanged {});
    fieldBox(QStringLiteral("tlsCert"))->setVisible(!local);
    fieldBox(QStringLiteral("tlsKey"))->setVisible(!local);
    m_localBox->setVisible(local);
    m_certName->setText(m_entries.tlsCertFileName.isEmpty()
            ? tr("No certificate selected (PEM / CRT, full chain)", "未选择证书（PEM / CRT，含完整证书链）")
            : m_entries.tlsCertFileName);
    m_keyName->setText(m_entries.tlsKeyFileName.isEmpty()
            ? tr("No private key selected (unencrypted PEM / KEY)", "未选择私钥（未加密的 PEM / KEY）")
            : m_entries.tlsKeyFileName);
    m_importCert->setEnabled(free);
    m_importTlsKey->setEnabled(free);
    m_check->setEnabled(free);
    m_valid->setVisible(m_certificate.has_value());
    if (m_certificate) {
        m_valid->setText(tr("Verified hostname, validity and matching key. Expires: ", "校验通过：域名、有效期及私钥匹配。到期：")
            + m_certificate->expiresAt.toLocalTime().toString(Qt::ISODate).left(10));
    }
    setError(m_error->text());
    m_cancel->setEnabled(free);
    m_save->setEnabled(free);
    // The dialog takes the height its content now wants.
    QTimer::singleShot(0, this, [this] {
        refitDeploymentDialog(layer, frame, m_scroll, kMaxSize);
    });
}

// After the next frame, scrolls the certificate-mode selector into view over 200 ms.
void ServerDialog::revealTls()
{
    QTimer::singleShot(0, this, [this] {
        if (!m_tlsExpanded || !m_scroll->widget()) {
            return;
        }
        QScrollBar *bar = m_scroll->verticalScrollBar();
        const QPoint at = m_tlsMode->mapTo(m_scroll->widget(), QPoint(0, 0));
        const int viewport = m_scroll->viewport()->height();
        int target = bar->value();
        if (at.y() < target) {
            target = at.y();
        } else if (at.y() + m_tlsMode->height() > target + viewport) {
            target = at.y() + m_tlsMode->height() - viewport + 12;
        }
        target = std::clamp(target, bar->minimum(), bar->maximum());
        if (target == bar->value()) {
            return;
        }
        auto *animation = new QPropertyAnimation(bar, "value", this);
        animation->setDuration(200);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        animation->setEndValue(target);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

QCoro::Task<> ServerDialog::importPrivateKey()
{
    QPointer<ServerDialog> self(this);
    auto picking = m_picker->pickFile(m_context, tr("Import private key file", "从文件导入私钥"));
    const QString path = co_await std::move(picking);
    if (!self || path.isEmpty()) {
        co_return;
    }
    const std::optional<QString> text = readTextFile(path, kPrivateKeyFileLimit);
    if (!text) {
        setError(tr("Cannot read the key file. Choose an OpenSSH / PEM text private key up to 64 KiB.",
            "无法读取私钥文件，请选择不超过 64 KiB 的 OpenSSH / PEM 文本私钥。"));
        co_return;
    }
    m_privateKey->setPlainText(text->trimmed());
    m_fields[QStringLiteral("sshKeyPassphrase")]->clear();
    m_entries.fields[QStringLiteral("sshKeyPassphrase")].clear();
    if (m_clearPassphrase) {
        m_clearPassphrase->setChecked(false);
    }
    m_entries.clearPassphrase = false;
    setError({});
    refresh();
}

QCoro::Task<> ServerDialog::importCertificateFile(bool key)
{
    QPointer<ServerDialog> self(this);
    auto picking = m_picker->pickFile(m_context,
        key ? tr("Select TLS private key", "选择私钥文件") : tr("Select certificate file", "选择证书文件"));
    const QString path = co_await std::move(picking);
    if (!self || path.isEmpty()) {
        co_return;
    }
    const std::optional<QString> text = readTextFile(path, key ? kPrivateKeyFileLimit : kCertificateFileLimit);
    if (!text) {
        setError(tr("Cannot read file. Select a PEM certificate chain (up to 256 KiB) or private key (up to 64 KiB).",
            "无法读取文件。请选择 PEM 证书链（最多 256 KiB）或 PEM 私钥（最多 64 KiB）。"));
        co_return;
    }
    if (key) {
        m_entries.tlsKeyPem = *text;
        m_entries.tlsKeyFileName = QFileInfo(path).fileName();
    } else {
        m_entries.tlsCertPem = *text;
        m_entries.tlsCertFileName = QFileInfo(path).fileName();
    }
    m_certificate.reset();
    m_entries.tlsEdited = true;
    setError({});
    refresh();
    if (!m_entries.tlsCertPem.isEmpty() && !m_entries.tlsKeyPem.isEmpty()
        && !m_entries.fields.value(QStringLiteral("tlsName")).trimmed().isEmpty()) {
        auto checking = checkCertificate();
        co_await std::move(checking);
    }
}

QCoro::Task<> ServerDialog::checkCertificate()
{
    QPointer<ServerDialog> self(this);
    setError({});
    m_certificate.reset();
    setBusy(true);
    std::optional<DeploymentCertificateInfo> info;
    QString failure;
    try {
        auto checking = validateLocalDeploymentCertificate(
            m_entries.tlsCertPem, m_entries.fields.value(QStringLiteral("tlsName")).trimmed(), m_entries.tlsKeyPem);
        info = co_await std::move(checking);
    } catch (...) {
        failure = deploymentErrorText(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    m_certificate = info;
    setError(failure);
    setBusy(false);
}

QCoro::Task<> ServerDialog::save()
{
    if (m_busy) {
        co_return;
    }
    QPointer<ServerDialog> self(this);
    setError({});
    setBusy(true);
    QString failure;
    std::optional<DeploymentServer> record;
    try {
        record = serverFromDialog(m_server, m_entries);
        auto saving = m_service->save(*record);
        co_await std::move(saving);
    } catch (...) {
        failure = deploymentErrorText(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    if (failure.isEmpty()) {
        savedId = record->id;
        if (layer) {
            layer->dismiss();
        }
        co_return;
    }
    setError(failure);
    setBusy(false);
}

} // namespace

DeploymentServer serverFromDialog(const std::optional<DeploymentServer> &stored, const ServerDialogEntries &entries)
{
    Json map = stored ? stored->toJson() : Json::object();
    map["id"] = (stored ? stored->id : QUuid::createUuid().toString(QUuid::WithoutBraces)).toStdString();
    for (const QString &key : fieldKeys()) {
        map[key.toStdString()] = entries.fields.value(key).trimmed().toStdString();
    }
    map["host"] = normalizeDeploymentHost(entries.fields.value(QStringLiteral("host"))).toStdString();
    const bool storedAcme = stored && storedMode(*stored) == DeploymentTLSMode::acme;
    // Showing an ACME record as "existing" must not turn it into one: that would stop its renewal.
    map["tlsMode"] = storedAcme && !entries.tlsModeChosen ? std::string("acme") : tlsModeName(entries.tlsMode).toStdString();
    map["tlsSource"] = stored && entries.tlsMode == DeploymentTLSMode::selfsigned && !entries.tlsEdited
        ? stored->tlsSource.toStdString()
        : entries.tlsSource.toStdString();
    map["tlsCertPem"] = entries.tlsCertPem.toStdString();
    map["tlsKeyPem"] = entries.tlsKeyPem.toStdString();
    map["tlsCertFileName"] = entries.tlsCertFileName.toStdString();
    map["tlsKeyFileName"] = entries.tlsKeyFileName.toStdString();
    if (storedAcme && !entries.tlsEdited) {
        const Json before = stored->toJson();
        for (auto it = map.begin(); it != map.end();) {
            if (it.key().starts_with("tls") && !before.contains(it.key())) {
                it = map.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto &[key, value] : before.items()) {
            if (key.starts_with("tls")) {
                map[key] = value;
            }
        }
    }
    auto keepOr = [&](const QString &typed, const QString DeploymentServer::*member) {
        if (!typed.isEmpty()) {
            return typed;
        }
        return stored ? (*stored).*member : QString();
    };
    map["password"] = keepOr(entries.fields.value(QStringLiteral("password")), &DeploymentServer::password).toStdString();
    map["authMethod"] = authMethodKey(entries.authMethod).toStdString();
    const QString newKey = entries.fields.value(QStringLiteral("sshPrivateKey")).trimmed();
    map["sshPrivateKey"] = keepOr(newKey, &DeploymentServer::sshPrivateKey).toStdString();
    const QString passphrase = entries.fields.value(QStringLiteral("sshKeyPassphrase"));
    QString keptPassphrase;
    if (entries.clearPassphrase) {
        keptPassphrase.clear();
    } else if (!passphrase.isEmpty() || !newKey.isEmpty()) {
        keptPassphrase = passphrase;
    } else if (stored) {
        keptPassphrase = stored->sshKeyPassphrase;
    }
    map["sshKeyPassphrase"] = keptPassphrase.toStdString();
    map["sshPort"] = portValue(entries.fields.value(QStringLiteral("sshPort")));
    map["port"] = portValue(entries.fields.value(QStringLiteral("port")));
    DeploymentServer result = DeploymentServer::fromJson(map);
    if (stored && (result.host != stored->host || result.sshPort != stored->sshPort)) {
        result.fingerprint.clear();
    }
    return result;
}

QCoro::Task<std::optional<QString>> showServerDialog(
    QWidget *context, ProviderContainer &container, std::optional<DeploymentServer> server)
{
    if (!context) {
        co_return std::nullopt;
    }
    auto *dialog = new ServerDialog(context, container, std::move(server));
    QPointer<ServerDialog> guard(dialog);
    QPointer<OverlayLayer> layer = openDialogLayer(context, dialog->frame.scope, ServerDialog::kMaxSize);
    dialog->layer = layer;
    QObject::connect(
        dialog->frame.card->findChild<QPushButton *>(QStringLiteral("deployment-server-cancel")), &QPushButton::clicked,
        layer, &OverlayLayer::dismiss);
    // Saved ids survive the card: it goes with the layer.
    auto saved = std::make_shared<std::optional<QString>>();
    QObject::connect(layer, &OverlayLayer::dismissed, dialog, [saved, guard] {
        if (guard) {
            *saved = guard->savedId;
        }
    });
    co_await layerClosed(layer.data());
    co_return *saved;
}

} // namespace vesk::deployment
