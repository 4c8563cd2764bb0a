#include "client/features/nodes/ui/add_node_menu.h"
#include "client/features/nodes/ui/node_parameter_dialog.h"

#include "client/core/async/background.h"
#include "client/core/async/next_signal.h"
#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/nodes/models/node_parameter_schema.h"
#include "client/features/nodes/services/node_qr_image.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/node_badges.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_button.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vesk {

namespace {

// The file-open picker: opened without blocking the event loop (open(), never exec()) and waited for through its
// own signals until it is done. The chosen file, or none when the user cancels or closes it, and also when the
// dialog goes without an answer (with its window). N.B. not through QCoro's wait for the dialog's `destroyed`: QCoro
// resumes through a call queued to the sender itself, which is dropped with the dying dialog, so the import spun
// for good.
QCoro::Task<std::optional<QString>> openQrImageDialog(QWidget *context)
{
    QPointer<QFileDialog> dialog = new QFileDialog(context ? context->window() : nullptr);
    dialog->setObjectName(QStringLiteral("node-qr-image-picker"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(vesk::tr(context, QStringLiteral("QR code image"), QStringLiteral("二维码图片"))
        + QStringLiteral(" (*.png *.jpg *.jpeg *.webp *.bmp *.gif)"));
    auto chosen = std::make_shared<std::optional<QString>>();
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString &file) { *chosen = file; });
    dialog->open();
    // Bounded by the dialog itself: it is done, or it is gone. The user may take as long as they like.
    co_await nextSignal(dialog.data(), &QDialog::finished, std::chrono::milliseconds(-1));
    co_return *chosen;
}

QrImagePicker &qrPicker()
{
    static QrImagePicker picker = openQrImageDialog;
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

constexpr int kPreviewRowHeight = 44;
constexpr int kPreviewMaxHeight = 160;

// One parsed link of the preview: badge, name over server:port, and the TLS tag at the row's end. Painted,
// and mirrored in a right-to-left language.
class ParsedLinkDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        return { 100, kPreviewRowHeight };
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto *model = static_cast<const ParsedLinksModel *>(index.model());
        const ParsedNodeLink &link = model->links()[size_t(index.row())];
        const QRect row = option.rect;
        const bool rtl = option.direction == Qt::RightToLeft;
        // Laid out from the left; in a right-to-left language every box is mirrored within the row.
        const auto place = [&row, rtl](const QRectF &box) {
            return rtl ? QRectF(row.left() + row.right() - box.right() + 1, box.top(), box.width(), box.height()) : box;
        };
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const PillLook badge = protocolPillLook(link.protocol);
        const QSizeF pill = pillSize(badge.text);
        const qreal badgeWidth = std::max<qreal>(56, pill.width());
        paintPill(*painter,
            place(QRectF(
                row.left(), row.center().y() - pill.height() / 2, std::min(pill.width(), badgeWidth), pill.height())),
            badge, true);
        qreal right = row.right();
        if (link.hasTls) {
            const QFont tagFont = AppTheme::makeFont(AppTheme::fontFamilies(), 10, QFont::DemiBold);
            const qreal tagWidth = QFontMetricsF(tagFont).horizontalAdvance(QStringLiteral("TLS")) + 12;
            const QRectF tag = place(QRectF(row.right() - tagWidth, row.center().y() - 9, tagWidth, 18));
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor::fromRgba(0x2622C55E));
            painter->drawRoundedRect(tag, 4, 4);
            painter->setFont(tagFont);
            painter->setPen(QColor::fromRgba(0xFF22C55E));
            painter->drawText(tag, Qt::AlignCenter, QStringLiteral("TLS"));
            right -= tagWidth + 10;
        }
        const qreal left = row.left() + badgeWidth + 10;
        const qreal width = std::max<qreal>(0, right - left);
        const QFont nameFont = AppTheme::makeFont(AppTheme::fontFamilies(), 13, QFont::DemiBold);
        painter->setFont(nameFont);
        painter->setPen(AppPalette::color(AppPalette::textPrimary));
        const QRectF nameBox = place(QRectF(left, row.top() + 4, width, 20));
        // Absolute sides: a painter on an item view does not turn a plain left alignment round.
        const Qt::Alignment start = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        painter->drawText(nameBox, Qt::AlignVCenter | start,
            QFontMetrics(nameFont).elidedText(link.name, Qt::ElideRight, int(width)));
        const QFont mono = AppTheme::makeFont(AppTheme::monoFamilies(), 10, QFont::Normal);
        painter->setFont(mono);
        painter->setPen(AppPalette::color(AppPalette::textSecondary));
        const QRectF serverBox = place(QRectF(left, row.top() + 24, width, 16));
        painter->drawText(serverBox, Qt::AlignVCenter | start,
            QFontMetrics(mono).elidedText(
                link.server + QLatin1Char(':') + QString::number(link.port), Qt::ElideRight, int(width)));
        painter->restore();
    }
};

// The links box. A paste (or a drop) of plain text goes straight into the document, one undo step as
// before: the stock path first builds the text as a document of its own and then copies it over block by
// block, which doubles the cost of a paste of thousands of lines on the event loop.
class LinksEdit : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void insertFromMimeData(const QMimeData *source) override
    {
        if (!source || !source->hasText()) {
            QPlainTextEdit::insertFromMimeData(source);
            return;
        }
        // A box whose vertical bar appears because of the paste loses the bar's width afterwards, and a
        // change of width lays out every line again (ten thousand lines: some 15 ms). Showing the
        // bar while the box is still short moves that to the short text; afterwards it shows as needed, so
        // it stays when the text is long and goes again when it is not.
        const bool barHidden = verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded && !verticalScrollBar()->isVisible();
        if (barHidden) {
            setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        }
        QTextCursor cursor = textCursor();
        cursor.insertText(source->text());
        setTextCursor(cursor);
        if (barHidden) {
            setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        }
    }
};

// The "Add node" popup. Opened from the keyboard it keeps its first entry active until the pointer really moves: a
// window that appears under a resting pointer gets a move event where the pointer already is (Windows sends one),
// and the stock menu takes a move off its entries for the pointer leaving them, which left Enter nothing to act on
// but to select the first entry.
class AddNodePopup : public QMenu {
public:
    using QMenu::QMenu;

    // The active entry was set from the keyboard: it stays until the pointer moves from where it first shows.
    void holdKeyboardEntry()
    {
        m_holding = true;
        m_restingAt.reset();
    }

protected:
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (m_holding) {
            const QPoint at = event->globalPosition().toPoint();
            if (!m_restingAt) {
                m_restingAt = at;
            }
            if ((at - *m_restingAt).manhattanLength() <= QApplication::startDragDistance()) {
                event->accept();
                return;
            }
            m_holding = false;
        }
        QMenu::mouseMoveEvent(event);
    }

    void leaveEvent(QEvent *event) override
    {
        if (!m_holding) {
            QMenu::leaveEvent(event);
        }
    }

private:
    bool m_holding = false;
    std::optional<QPoint> m_restingAt;
};

// True when `text` holds nothing but white space; unlike trimming, it copies nothing (a pasted text that
// ends in a line break would be copied whole).
bool isBlank(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

// What reading a text gave: the links, or the parser's message, or another failure (which changes nothing).
struct ParseOutcome {
    std::vector<ParsedNodeLink> links;
    std::optional<QString> error;
    bool failed = false;
};

ParseOutcome parseLinks(const QString &text)
{
    ParseOutcome outcome;
    try {
        outcome.links = NodeLinkParser::parseImport(text);
    } catch (const NodeLinkParseException &error) {
        outcome.error = error.message();
    } catch (...) {
        outcome.failed = true;
    }
    return outcome;
}

} // namespace

void setQrImagePicker(QrImagePicker picker)
{
    qrPicker() = picker ? std::move(picker) : QrImagePicker(openQrImageDialog);
}

void setNodeParameterFormOpener(NodeParameterFormOpener opener)
{
    formOpener() = std::move(opener);
}

// --- AddNodeDialog

void ParsedLinksModel::setLinks(std::vector<ParsedNodeLink> links)
{
    beginResetModel();
    m_links = std::move(links);
    endResetModel();
}

int ParsedLinksModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_links.size());
}

QVariant ParsedLinksModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole) {
        return {};
    }
    return m_links[size_t(index.row())].name;
}

AddNodeDialog::AddNodeDialog(ProviderContainer &container, const QString &initialLinks, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_links(new LinksEdit)
    , m_error(new QLabel)
    , m_previewBox(new QWidget)
    , m_count(new QLabel)
    , m_model(new ParsedLinksModel(this))
    , m_list(new QListView)
    , m_nameBox(new QWidget)
    , m_name(new QLineEdit)
    , m_cancel(new QPushButton)
    , m_import(new QPushButton)
    , m_pause(new QTimer(this))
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
    // Tab leaves the box for the buttons; links are one a line, never indented.
    m_links->setTabChangesFocus(true);
    // Links never wrap: a long link stays one line, and a paste of thousands of lines lays out fast.
    m_links->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Links read left to right in every language, like any address.
    m_links->setLayoutDirection(Qt::LeftToRight);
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
    m_list->setObjectName(QStringLiteral("node-import-preview"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new ParsedLinkDelegate(m_list));
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    preview->addWidget(m_list);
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
    m_import->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_import);
    column->addLayout(buttons);

    m_pause->setSingleShot(true);
    m_pause->setInterval(kParsePauseMs);
    connect(m_pause, &QTimer::timeout, this, &AddNodeDialog::startParse);
    connect(close, &QPushButton::clicked, this, &AddNodeDialog::closeRequested);
    connect(m_cancel, &QPushButton::clicked, this, &AddNodeDialog::closeRequested);
    connect(m_import, &QPushButton::clicked, this, [this] { QCoro::connect(submit(), this, [] {}); });
    // The listener first, then the initial links, so that links handed in are previewed at once (without
    // waiting for a pause in typing that never comes).
    connect(m_links, &QPlainTextEdit::textChanged, this, &AddNodeDialog::onLinksChanged);
    m_links->setPlainText(initialLinks);
    if (!initialLinks.isEmpty()) {
        m_pause->stop();
        startParse();
    }
    updateControls();
}

QString AddNodeDialog::errorText() const
{
    return m_error->isHidden() ? QString() : m_error->text();
}

bool AddNodeDialog::parsePending() const
{
    return pendingFor(m_links->toPlainText());
}

bool AddNodeDialog::pendingFor(const QString &text) const
{
    return m_parsedText.isNull() ? !text.isEmpty() : m_parsedText != text;
}

void AddNodeDialog::focusLinks()
{
    m_links->setFocus(Qt::OtherFocusReason);
}

void AddNodeDialog::onLinksChanged()
{
    // Every change waits for typing to pause; a newer text makes any running read's outcome stale.
    m_parses.next();
    m_pause->start();
}

void AddNodeDialog::startParse()
{
    QCoro::connect(parse(m_links->toPlainText()), this, [] {});
}

QCoro::Task<> AddNodeDialog::parse(QString text)
{
    const Generation::Token token = m_parses.next();
    QPointer<AddNodeDialog> self(this);
    ParseOutcome outcome;
    if (!isBlank(text)) {
        // Parsing is pure; thousands of links take seconds, which the event loop must not wait for.
        // Named, not temporaries of the awaited expression (which this compiler's coroutines mishandle).
        std::function<ParseOutcome()> work = [text] { return parseLinks(text); };
        auto parsing = runOnThreadPool<ParseOutcome>(std::move(work));
        outcome = co_await std::move(parsing);
    }
    if (!self || !m_parses.isCurrent(token)) {
        co_return;
    }
    if (outcome.failed) {
        // Any other failure leaves the dialog as it was.
        m_parsedText = text;
        emit previewSettled();
        co_return;
    }
    if (outcome.error) {
        m_model->setLinks({});
        m_error->setText(*outcome.error);
        m_error->show();
    } else {
        m_model->setLinks(std::move(outcome.links));
        m_error->hide();
        if (preview().size() == 1 && m_name->text().isEmpty()) {
            m_name->setText(preview().front().name);
        }
    }
    m_parsedText = text;
    rebuildPreview();
    updateControls();
    emit previewSettled();
}

void AddNodeDialog::rebuildPreview()
{
    const int count = int(preview().size());
    m_count->setText(QString::number(count) + QLatin1Char(' ')
        + trCount(this, count, QStringLiteral("node"), QStringLiteral("nodes"), QStringLiteral("个节点")));
    m_previewBox->setVisible(count > 0);
    m_nameBox->setVisible(count == 1);
    // At most 160 px of rows; more scroll inside the list. The layer places the dialog again as it grows.
    m_list->setFixedHeight(std::min(kPreviewMaxHeight, count * kPreviewRowHeight + 4));
}

void AddNodeDialog::updateControls()
{
    m_links->setReadOnly(m_submitting);
    m_name->setEnabled(!m_submitting);
    m_cancel->setEnabled(!m_submitting);
    m_import->setEnabled(!preview().empty() && !m_submitting);
    m_import->setText(m_submitting ? QStringLiteral("…")
                                   : vesk::tr(this, QStringLiteral("Import links"), QStringLiteral("导入链接")));
}

QCoro::Task<> AddNodeDialog::submit()
{
    if (m_submitting) {
        co_return;
    }
    QPointer<AddNodeDialog> self(this);
    // Read once a step: a box of thousands of links is megabytes to copy.
    QString text = m_links->toPlainText();
    if (pendingFor(text)) {
        // The text changed since its preview was made: the import follows what the box holds now.
        m_pause->stop();
        auto parsing = parse(text);
        co_await std::move(parsing);
        if (!self || m_submitting) {
            co_return;
        }
        text = m_links->toPlainText();
        if (pendingFor(text)) {
            co_return;
        }
    }
    if (preview().empty()) {
        co_return;
    }
    const QString name = m_name->isVisible() || preview().size() == 1 ? m_name->text().trimmed() : QString();
    m_submitting = true;
    updateControls();
    QPointer<QWidget> context = parentWidget();
    std::shared_ptr<NodesNotifier> nodes = m_container.read(nodesProvider);
    try {
        const int added = co_await nodes->importNodes(text, name);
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
        const QString error = vesk::fullErrorText(std::current_exception());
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
    dialog->focusLinks();
    co_await layerClosed(layer.data());
}

// --- AddNodeMenu

AddNodeMenu::AddNodeMenu(ProviderContainer &container, QWidget *parent)
    : QAbstractButton(parent)
    , m_container(container)
{
    setObjectName(QStringLiteral("add-node-menu"));
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] { openMenu(false); });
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
    if (hasFocus()) {
        painter.setPen(QPen(AppPalette::color(AppPalette::accent), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
    // Laid out from the left: plus, label, chevron; mirrored in a right-to-left language.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const auto x = [this, rtl](qreal left, qreal width) { return rtl ? this->width() - left - width : left; };
    const QColor grey = AppPalette::color(AppPalette::textSecondary);
    if (m_importing) {
        painter.setPen(QPen(QColor::fromRgba(0xFF60A5FA), 2));
        painter.drawArc(QRectF(x(12, 13), (height() - 13) / 2.0, 13, 13), 0, 270 * 16);
    } else {
        painter.drawPixmap(QPointF(x(12, 14), (height() - 14) / 2.0),
            AppIcons::pixmap(QStringLiteral("plus"), grey, 14, devicePixelRatioF()));
    }
    const QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), 12, QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(grey);
    const QRectF text(x(32, width() - 32 - 24), 0, width() - 32 - 24, height());
    painter.drawText(
        text, Qt::AlignVCenter | Qt::AlignLeft, vesk::tr(this, QStringLiteral("Add node"), QStringLiteral("添加节点")));
    painter.drawPixmap(QPointF(x(width() - 24, 12), (height() - 12) / 2.0),
        AppIcons::pixmap(QStringLiteral("chevron-down"), grey, 12, devicePixelRatioF()));
}

void AddNodeMenu::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Down:
        if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
            openMenu(true);
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QAbstractButton::keyPressEvent(event);
}

void AddNodeMenu::openMenu(bool fromKeyboard)
{
    if (m_importing || m_menu) {
        return;
    }
    auto *menu = new AddNodePopup(this);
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
    // A menu is a window of its own: it takes the page's reading direction, not the application's.
    menu->setLayoutDirection(layoutDirection());
    m_menu = menu;
    // Under the button, 4 px lower, from its start edge.
    const int x = layoutDirection() == Qt::RightToLeft ? width() - menu->sizeHint().width() : 0;
    menu->popup(mapToGlobal(QPoint(x, height() + 4)));
    if (fromKeyboard) {
        menu->setActiveAction(links);
        menu->holdKeyboardEntry();
    }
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
