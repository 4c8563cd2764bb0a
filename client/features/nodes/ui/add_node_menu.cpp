#include "client/features/nodes/ui/add_node_menu.h"
#include "client/features/nodes/ui/node_parameter_dialog.h"

#include "client/app/components/desktop_locale_scope.h"
#include "client/app/components/feature_help_button.h"
#include "client/app/components/overlay_layer.h"
#include "client/app/theme/app_icons.h"
#include "client/app/theme/app_palette.h"
#include "client/app/theme/app_theme.h"
#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/nodes/models/node_parameter_schema.h"
#include "client/features/nodes/services/node_qr_image.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/node_badges.h"
#include "client/features/nodes/ui/page_feedback.h"

#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

namespace vesk {

namespace {

QrImagePicker &qrPicker()
{
    static QrImagePicker picker = [](QWidget *context) -> QCoro::Task<std::optional<QString>> {
        QPointer<QFileDialog> dialog = new QFileDialog(context ? context->window() : nullptr);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilter(vesk::tr(context, QStringLiteral("QR code image"), QStringLiteral("二维码图片"))
            + QStringLiteral(" (*.png *.jpg *.jpeg *.webp *.bmp *.gif)"));
        auto chosen = std::make_shared<std::optional<QString>>();
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString &file) { *chosen = file; });
        dialog->open();
        co_await qCoro(dialog.data(), &QObject::destroyed);
        co_return *chosen;
    };
    return picker;
}

NodeParameterFormOpener &formOpener()
{
    static NodeParameterFormOpener opener
        = [](ProviderContainer &container, QWidget *context, NodeProtocol protocol) -> QCoro::Task<> {
        auto task = showNodeParameterDialog(container, context, protocol);
        co_await std::move(task);
    };
    return opener;
}

QLabel *caption(const QString &text)
{
    auto *label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
    return label;
}

// One parsed link of the preview: badge, name over server:port, and the TLS tag.
QWidget *previewRow(const ParsedNodeLink &link)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("node-import-preview-row"));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(10);
    auto *badge = new ProtocolBadge(link.protocol);
    badge->setFixedWidth(std::max(56, badge->sizeHint().width()));
    line->addWidget(badge);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto *name = new QLabel(link.name);
    name->setStyleSheet(QStringLiteral("font-weight: 600; color: #E8EDF5;"));
    name->setMinimumWidth(1);
    auto *server = new QLabel(link.server + QLatin1Char(':') + QString::number(link.port));
    server->setFont(AppTheme::makeFont(AppTheme::monoFamilies(), 10, QFont::Normal));
    server->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    server->setMinimumWidth(1);
    texts->addWidget(name);
    texts->addWidget(server);
    line->addLayout(texts, 1);
    if (link.hasTls) {
        auto *tls = new QLabel(QStringLiteral("TLS"));
        tls->setStyleSheet(QStringLiteral("color: #22C55E; background: rgba(34,197,94,38); border-radius: 4px;"
                                          " padding: 1px 6px; font-size: 10px; font-weight: 600;"));
        line->addWidget(tls);
    }
    return row;
}

} // namespace

void setQrImagePicker(QrImagePicker picker)
{
    qrPicker() = std::move(picker);
}

void setNodeParameterFormOpener(NodeParameterFormOpener opener)
{
    formOpener() = std::move(opener);
}

// --- AddNodeDialog

AddNodeDialog::AddNodeDialog(ProviderContainer &container, const QString &initialLinks, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_links(new QPlainTextEdit)
    , m_error(new QLabel)
    , m_previewBox(new QWidget)
    , m_count(new QLabel)
    , m_rows(new QVBoxLayout)
    , m_nameBox(new QWidget)
    , m_name(new QLineEdit)
    , m_cancel(new QPushButton)
    , m_import(new QPushButton)
{
    setObjectName(QStringLiteral("node-import-dialog"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new DialogCard;
    outer->addWidget(card);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(10);

    auto *header = new QHBoxLayout;
    auto *icon = new QLabel;
    icon->setPixmap(
        AppIcons::pixmap(QStringLiteral("link"), AppPalette::color(AppPalette::accent), 18, devicePixelRatioF()));
    auto *title = new QLabel(vesk::tr(parent, QStringLiteral("Import links"), QStringLiteral("导入链接")));
    title->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 700; color: #E8EDF5;"));
    auto *close = new QPushButton;
    close->setObjectName(QStringLiteral("node-import-close"));
    close->setProperty("variant", QStringLiteral("text"));
    close->setIcon(AppIcons::icon(QStringLiteral("x"), AppPalette::color(AppPalette::textSecondary)));
    close->setFixedSize(28, 28);
    header->addWidget(icon);
    header->addWidget(title);
    header->addWidget(new FeatureHelpButton(FeatureHelpTopic::nodes));
    header->addStretch(1);
    header->addWidget(close);
    column->addLayout(header);

    column->addWidget(caption(vesk::tr(
        parent, QStringLiteral("Proxy links (one per line)"), QStringLiteral("代理链接（可粘贴多个，每行一个）"))));
    m_links->setObjectName(QStringLiteral("node-import-links"));
    m_links->setFont(AppTheme::makeFont(AppTheme::monoFamilies(), 12, QFont::Normal));
    m_links->setPlaceholderText(QStringLiteral("vless:// / trojan:// / vmess:// / hysteria2:// ..."));
    const int line = QFontMetrics(m_links->font()).lineSpacing();
    m_links->setMinimumHeight(line * 3 + 16);
    m_links->setMaximumHeight(line * 5 + 16);
    column->addWidget(m_links);
    m_error->setObjectName(QStringLiteral("node-import-error"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: #EF4444; font-size: 12px;"));
    m_error->hide();
    column->addWidget(m_error);

    auto *preview = new QVBoxLayout(m_previewBox);
    preview->setContentsMargins(0, 0, 0, 0);
    preview->setSpacing(6);
    auto *previewHead = new QHBoxLayout;
    previewHead->addWidget(caption(vesk::tr(parent, QStringLiteral("Parsed preview"), QStringLiteral("解析预览"))));
    previewHead->addStretch(1);
    m_count->setObjectName(QStringLiteral("node-import-count"));
    m_count->setStyleSheet(QStringLiteral("color: #60A5FA; font-size: 12px;"));
    previewHead->addWidget(m_count);
    preview->addLayout(previewHead);
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("node-import-preview"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(160);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *rows = new QWidget;
    rows->setLayout(m_rows);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    scroll->setWidget(rows);
    preview->addWidget(scroll);
    column->addWidget(m_previewBox);
    m_previewBox->hide();

    auto *nameColumn = new QVBoxLayout(m_nameBox);
    nameColumn->setContentsMargins(0, 0, 0, 0);
    nameColumn->addWidget(
        caption(vesk::tr(parent, QStringLiteral("Node name (editable)"), QStringLiteral("节点名（可修改）"))));
    m_name->setObjectName(QStringLiteral("node-edit-name"));
    m_name->setPlaceholderText(vesk::tr(parent, QStringLiteral("Node display name"), QStringLiteral("节点显示名")));
    nameColumn->addWidget(m_name);
    column->addWidget(m_nameBox);
    m_nameBox->hide();

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel->setText(vesk::tr(parent, QStringLiteral("Cancel"), QStringLiteral("取消")));
    m_cancel->setObjectName(QStringLiteral("node-import-cancel"));
    m_cancel->setProperty("variant", QStringLiteral("text"));
    m_import->setText(vesk::tr(parent, QStringLiteral("Import links"), QStringLiteral("导入链接")));
    m_import->setObjectName(QStringLiteral("node-import-submit"));
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_import);
    column->addLayout(buttons);

    connect(close, &QPushButton::clicked, this, &AddNodeDialog::closeRequested);
    connect(m_cancel, &QPushButton::clicked, this, &AddNodeDialog::closeRequested);
    connect(m_import, &QPushButton::clicked, this, [this] { QCoro::connect(submit(), this, [] {}); });
    // The listener first, then the initial links, so that links handed in are previewed at once.
    connect(m_links, &QPlainTextEdit::textChanged, this, &AddNodeDialog::onLinksChanged);
    m_links->setPlainText(initialLinks);
    updateControls();
}

QString AddNodeDialog::errorText() const
{
    return m_error->isHidden() ? QString() : m_error->text();
}

void AddNodeDialog::onLinksChanged()
{
    const QString text = m_links->toPlainText();
    if (text.trimmed().isEmpty()) {
        m_preview.clear();
        m_error->hide();
    } else {
        try {
            m_preview = NodeLinkParser::parseImport(text);
            m_error->hide();
            if (m_preview.size() == 1 && m_name->text().isEmpty()) {
                m_name->setText(m_preview.front().name);
            }
        } catch (const NodeLinkParseException &error) {
            m_preview.clear();
            m_error->setText(error.message());
            m_error->show();
        } catch (...) {
            // Any other failure leaves the dialog as it was.
            return;
        }
    }
    rebuildPreview();
    updateControls();
}

void AddNodeDialog::rebuildPreview()
{
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const ParsedNodeLink &link : m_preview) {
        m_rows->addWidget(previewRow(link));
    }
    m_rows->addStretch(1);
    m_count->setText(QString::number(m_preview.size()) + QLatin1Char(' ')
        + vesk::tr(this, QStringLiteral("nodes"), QStringLiteral("个节点")));
    m_previewBox->setVisible(!m_preview.empty());
    m_nameBox->setVisible(m_preview.size() == 1);
    if (auto *scroll = m_previewBox->findChild<QScrollArea *>()) {
        scroll->setFixedHeight(std::min(160, int(m_preview.size()) * 44 + 4));
    }
    adjustSize();
}

void AddNodeDialog::updateControls()
{
    m_links->setReadOnly(m_submitting);
    m_name->setEnabled(!m_submitting);
    m_cancel->setEnabled(!m_submitting);
    m_import->setEnabled(!m_preview.empty() && !m_submitting);
    m_import->setText(m_submitting ? QStringLiteral("…")
                                   : vesk::tr(this, QStringLiteral("Import links"), QStringLiteral("导入链接")));
}

QCoro::Task<> AddNodeDialog::submit()
{
    if (m_preview.empty() || m_submitting) {
        co_return;
    }
    const QString name = m_name->isVisible() || m_preview.size() == 1 ? m_name->text().trimmed() : QString();
    m_submitting = true;
    updateControls();
    QPointer<AddNodeDialog> self(this);
    QPointer<QWidget> context = parentWidget();
    std::shared_ptr<NodesNotifier> nodes = m_container.read(nodesProvider);
    try {
        const int added = co_await nodes->importNodes(m_links->toPlainText(), name);
        if (!self) {
            co_return;
        }
        const QString text = vesk::tr(this, QStringLiteral("Imported"), QStringLiteral("已导入")) + QLatin1Char(' ')
            + QString::number(added) + QLatin1Char(' ')
            + vesk::tr(this, QStringLiteral("nodes (duplicates skipped)"), QStringLiteral("个节点（重复链接已跳过）"));
        QWidget *host = window();
        emit closeRequested();
        showSnackBar(host, text);
    } catch (...) {
        const QString error = vesk::errorText(std::current_exception());
        if (!self) {
            co_return;
        }
        m_submitting = false;
        updateControls();
        m_error->setText(vesk::tr(this, QStringLiteral("Submission failed"), QStringLiteral("提交失败"))
            + QStringLiteral(": ") + error);
        m_error->show();
    }
}

QCoro::Task<> showAddNodeDialog(ProviderContainer &container, QWidget *context, QString initialLinks)
{
    if (!context) {
        co_return;
    }
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    auto *dialog = new AddNodeDialog(container, initialLinks, context);
    scope->setContent(dialog);
    QPointer<OverlayLayer> layer = openDialogLayer(context, scope, QSize(500, 640));
    QObject::connect(dialog, &AddNodeDialog::closeRequested, layer, &OverlayLayer::dismiss);
    co_await layerClosed(layer.data());
}

// --- AddNodeMenu

AddNodeMenu::AddNodeMenu(ProviderContainer &container, QWidget *parent)
    : QAbstractButton(parent)
    , m_container(container)
{
    setObjectName(QStringLiteral("add-node-menu"));
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, &AddNodeMenu::openMenu);
}

QSize AddNodeMenu::sizeHint() const
{
    const QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::DemiBold);
    const int text
        = QFontMetrics(font).horizontalAdvance(vesk::tr(this, QStringLiteral("Add node"), QStringLiteral("添加节点")));
    return { 12 + 14 + 6 + text + 6 + 12 + 12, 32 };
}

void AddNodeMenu::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_importing ? 0.5 : 1.0);
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.setBrush(AppPalette::color(AppPalette::fillSubtle));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    const QColor grey = AppPalette::color(AppPalette::textSecondary);
    if (m_importing) {
        painter.setPen(QPen(QColor::fromRgba(0xFF60A5FA), 2));
        painter.drawArc(QRectF(12, (height() - 13) / 2.0, 13, 13), 0, 270 * 16);
    } else {
        painter.drawPixmap(QPointF(12, (height() - 14) / 2.0),
            AppIcons::pixmap(QStringLiteral("plus"), grey, 14, devicePixelRatioF()));
    }
    const QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(grey);
    const QRect text(32, 0, width() - 32 - 24, height());
    painter.drawText(
        text, Qt::AlignVCenter | Qt::AlignLeft, vesk::tr(this, QStringLiteral("Add node"), QStringLiteral("添加节点")));
    painter.drawPixmap(QPointF(width() - 24, (height() - 12) / 2.0),
        AppIcons::pixmap(QStringLiteral("chevron-down"), grey, 12, devicePixelRatioF()));
}

void AddNodeMenu::openMenu()
{
    if (m_importing || m_menu) {
        return;
    }
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("add-node-menu-popup"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AddNodeMenu> self(this);
    ProviderContainer *container = &m_container;
    QAction *links = menu->addAction(vesk::tr(this, QStringLiteral("Import links"), QStringLiteral("导入链接")));
    links->setObjectName(QStringLiteral("node-menu-import-links"));
    connect(links, &QAction::triggered, this, [self, container] {
        if (self) {
            QCoro::connect(showAddNodeDialog(*container, self.data()), self.data(), [] {});
        }
    });
    QAction *qr
        = menu->addAction(vesk::tr(this, QStringLiteral("Add from QR image"), QStringLiteral("从二维码中添加")));
    qr->setObjectName(QStringLiteral("node-menu-import-qr-image"));
    connect(qr, &QAction::triggered, this, [self] {
        if (self) {
            QCoro::connect(self->importQrImage(), self.data(), [] {});
        }
    });
    menu->addSeparator();
    for (NodeProtocol protocol : NodeParameterSchema::protocols()) {
        QAction *entry = menu->addAction(NodeParameterSchema::label(protocol));
        entry->setObjectName(QStringLiteral("node-menu-add-") + nodeProtocolKey(protocol));
        connect(entry, &QAction::triggered, this, [self, container, protocol] {
            if (self) {
                QCoro::connect(formOpener()(*container, self.data(), protocol), self.data(), [] {});
            }
        });
    }
    menu->setStyleSheet(QStringLiteral("QMenu { background: #0A1020; } QMenu::item { padding: 5px 18px; }"));
    m_menu = menu;
    menu->popup(mapToGlobal(QPoint(0, height() + 4)));
}

QCoro::Task<> AddNodeMenu::importQrImage()
{
    if (m_importing) {
        co_return;
    }
    m_importing = true;
    setEnabled(false);
    update();
    QPointer<AddNodeMenu> self(this);
    std::optional<QString> decoded;
    std::optional<TextPair> message;
    const std::optional<QString> path = co_await qrPicker()(this);
    if (path && self) {
        try {
            QFile file(*path);
            if (!file.open(QIODevice::ReadOnly)) {
                throw StateError(QStringLiteral("cannot read the file"));
            }
            const QByteArray bytes = file.readAll();
            decoded = co_await decodeNodeQrImage(bytes);
        } catch (const NodeQrImageException &error) {
            switch (error.failure()) {
            case NodeQrImageFailure::invalidImage:
                message = TextPair { QStringLiteral(
                                         "Cannot read this image. Choose a PNG, JPG or another supported image."),
                    QStringLiteral("无法识别图片格式，请选择 PNG、JPG 等图片。") };
                break;
            case NodeQrImageFailure::noQrCode:
                message
                    = TextPair { QStringLiteral("No QR code found. Choose an image with a clear, complete QR code."),
                          QStringLiteral("图片中未识别到二维码，请选择清晰、完整的二维码图片。") };
                break;
            case NodeQrImageFailure::invalidLink:
                message = TextPair { QStringLiteral("The QR code does not contain valid node links."),
                    QStringLiteral("二维码中没有有效的节点链接。") };
                break;
            }
        } catch (...) {
            message = TextPair { QStringLiteral("Cannot read the QR image. Please choose it again."),
                QStringLiteral("无法读取二维码图片，请重新选择。") };
        }
    }
    if (!self) {
        co_return;
    }
    m_importing = false;
    setEnabled(true);
    update();
    if (decoded) {
        co_await showAddNodeDialog(m_container, this, *decoded);
    } else if (message) {
        showSnackBar(this, vesk::tr(this, *message));
    }
}

} // namespace vesk
