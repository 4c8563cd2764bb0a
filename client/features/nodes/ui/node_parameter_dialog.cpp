/*
 * Shows and saves one node's parameters as a form built from its protocol's field list. The text
 * of each parameter lives in m_values. An edit goes through change(), which stores it, then
 * relayout() picks and places the visible editors and refreshAll() copies values, errors and the
 * saving state back into the widgets. save() checks the values, builds a link from them and hands
 * it to the nodes notifier, all without relying on the dialog still existing afterwards.
 * showNodeParameterDialog() puts the form on an overlay layer and waits for that layer to close.
 */
#include "client/features/nodes/ui/node_parameter_dialog.h"

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/nodes/models/node_parameter_schema.h"
#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/nodes/services/node_parameter_codec.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/page_feedback.h"
#include "client/ui/components/busy_indicator.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_button.h"
#include "client/ui/components/overlay_layer.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <set>

namespace vesk {

namespace {

// The form's scrolling body. A scroll area offers only a few dozen lines as its size hint; this one offers its
// whole form, at the width it is laid out in, so that the dialog's frame grows to show it as far as the window
// allows (and scrolls beyond).
class FormScroll : public QScrollArea {
public:
    // The width is the form's own wish, while the height is measured for the width the viewport
    // really has, since wrapped labels grow taller as they get narrower. Before setWidget() there
    // is no form and the plain hint is used.
    QSize sizeHint() const override
    {
        const QWidget *form = widget();
        if (!form) {
            return QScrollArea::sizeHint();
        }
        // The width the form gets with the scroll bar shown: the height it needs then is enough either way.
        int width = viewport()->width() > 0 ? viewport()->width() : form->sizeHint().width();
        // A visible bar has already taken its width from the viewport, so it is subtracted only
        // while hidden: a 700 px viewport and a 12 px bar measure the form at 688.
        if (!verticalScrollBar()->isVisible()) {
            width -= verticalScrollBar()->sizeHint().width();
        }
        const int height = form->hasHeightForWidth() ? form->heightForWidth(width) : form->sizeHint().height();
        return { form->sizeHint().width(), height + 2 * frameWidth() };
    }
};

// Compared with bodyWidth(), so margins are already off. At exactly 550 the form has two columns
// of (550 - 16) / 2 = 267 px each; at 549 it has one.
constexpr int kTwoColumnWidth = 550;
constexpr int kColumnGap = 16;
constexpr int kRowGap = 18;

// The order matters: relayout() places the first four by index and treats "advanced" apart, below
// its toggle. A section added here also needs that loop's bound and sectionTitle() changed, and a
// field whose section is not listed is not placed at all.
const QStringList kSections { QStringLiteral("basic"), QStringLiteral("protocol"), QStringLiteral("transport"),
    QStringLiteral("tls"), QStringLiteral("advanced") };

// Any name that is not matched gets the advanced title, so a new section without its own branch
// would be mislabelled rather than fail.
TextPair sectionTitle(const QString &section)
{
    if (section == QLatin1String("basic")) {
        return { QStringLiteral("Basic information"), QStringLiteral("基础信息") };
    }
    if (section == QLatin1String("protocol")) {
        return { QStringLiteral("Protocol parameters"), QStringLiteral("协议参数") };
    }
    if (section == QLatin1String("transport")) {
        return { QStringLiteral("Transport settings"), QStringLiteral("传输设置") };
    }
    if (section == QLatin1String("tls")) {
        return { QStringLiteral("TLS settings"), QStringLiteral("TLS 设置") };
    }
    return { QStringLiteral("Advanced parameters"), QStringLiteral("高级参数") };
}

// The minimum width of 1 lets a layout squeeze the label below its text's natural width, so that
// it wraps instead of widening the form. The label has no parent yet; the layout it is added to
// gives it one.
QLabel *smallLabel(const QString &style)
{
    auto *label = new QLabel;
    label->setStyleSheet(style);
    label->setWordWrap(true);
    label->setMinimumWidth(1);
    return label;
}

} // namespace

// A key without an entry is its own caption in both languages. A known key keeps the raw option
// name behind the translation, so "port" reads "端口 · port" in Chinese.
TextPair nodeParameterCaption(const QString &key)
{
    static const std::map<QString, QString> labels {
        { QStringLiteral("name"), QStringLiteral("节点名") },
        { QStringLiteral("server"), QStringLiteral("服务器地址") },
        { QStringLiteral("port"), QStringLiteral("端口") },
        { QStringLiteral("uuid"), QStringLiteral("用户 ID") },
        { QStringLiteral("password"), QStringLiteral("密码") },
        { QStringLiteral("username"), QStringLiteral("用户名") },
        { QStringLiteral("cipher"), QStringLiteral("加密方式") },
        { QStringLiteral("flow"), QStringLiteral("流控") },
        { QStringLiteral("encryption"), QStringLiteral("加密参数") },
        { QStringLiteral("network"), QStringLiteral("传输方式") },
        { QStringLiteral("tls"), QStringLiteral("启用 TLS") },
        { QStringLiteral("skip-cert-verify"), QStringLiteral("跳过证书验证") },
        { QStringLiteral("servername"), QStringLiteral("服务器名称 SNI") },
        { QStringLiteral("sni"), QStringLiteral("服务器名称 SNI") },
        { QStringLiteral("fingerprint"), QStringLiteral("证书 SHA-256 指纹") },
        { QStringLiteral("client-fingerprint"), QStringLiteral("客户端指纹") },
        { QStringLiteral("alpn"), QStringLiteral("ALPN") },
        { QStringLiteral("public-key"), QStringLiteral("公钥") },
        { QStringLiteral("private-key"), QStringLiteral("私钥") },
        { QStringLiteral("pre-shared-key"), QStringLiteral("预共享密钥") },
        { QStringLiteral("ip"), QStringLiteral("本地 IPv4") },
        { QStringLiteral("ipv6"), QStringLiteral("本地 IPv6") },
        { QStringLiteral("up"), QStringLiteral("上传带宽") },
        { QStringLiteral("down"), QStringLiteral("下载带宽") },
        { QStringLiteral("_tuic-version"), QStringLiteral("TUIC 版本") },
    };
    const auto found = labels.find(key);
    if (found == labels.end()) {
        return { key, key };
    }
    // Keys with a leading underscore get no suffix. The English text is fixed here, so a second
    // such key in the table would need a text of its own.
    if (key.startsWith(QLatin1Char('_'))) {
        return { QStringLiteral("TUIC version"), found->second };
    }
    const QString suffix = QStringLiteral(" · ") + key;
    return { key + suffix, found->second + suffix };
}

// The order in the body counts: values are read before buildEditors() uses them, and the spinner
// and editors exist before retranslate(), which already runs refreshAll(). In the initialisers
// m_bodyColumn is built on m_body, so m_body has to be declared before it in the class.
NodeParameterDialog::NodeParameterDialog(
    ProviderContainer &container, NodeProtocol protocol, std::optional<Node> node, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_protocol(protocol)
    , m_node(std::move(node))
    , m_fields(NodeParameterSchema::fields(protocol))
    , m_title(new QLabel)
    , m_close(new QPushButton)
    , m_scroll(new FormScroll)
    , m_body(new QWidget)
    , m_bodyColumn(new QVBoxLayout(m_body))
    , m_advancedToggle(new QPushButton)
    , m_error(smallLabel(QStringLiteral("color: #EF4444; font-size: 12px;")))
    , m_cancel(new QPushButton)
    , m_save(new QPushButton)
{
    setObjectName(QStringLiteral("node-parameter-dialog"));
    // Reading the values may throw for an existing node. The fallback sets m_unreadable, which
    // keeps Save disabled, makes save() return at once and stops change() from clearing the
    // message.
    try {
        m_values = NodeParameterCodec::values(m_protocol, m_node);
    } catch (...) {
        // The node's own options cannot be read: show defaults with its identity, and never save over it.
        m_values = NodeParameterCodec::values(m_protocol, std::nullopt);
        if (m_node) {
            m_values.set(QStringLiteral("name"), m_node->name);
            m_values.set(QStringLiteral("server"), m_node->server);
            m_values.set(QStringLiteral("port"), QString::number(m_node->port));
        }
        m_unreadable = true;
        m_generalError = QStringLiteral("Unable to read existing parameters / 无法读取原节点参数");
    }

    auto *card = new DialogCard;
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    m_title->setObjectName(QStringLiteral("node-parameter-title"));
    m_title->setWordWrap(true);
    m_title->setMinimumWidth(1);
    m_title->setFont(AppTheme::dark().textStyle(TextRole::titleMedium).font);
    m_title->setStyleSheet(QStringLiteral("color: #E8EDF5;"));
    header->addWidget(m_title, 1);
    header->addWidget(new FeatureHelpButton(FeatureHelpTopic::nodes));
    m_close->setObjectName(QStringLiteral("node-parameter-close"));
    m_close->setFlat(true);
    m_close->setProperty("variant", QStringLiteral("text"));
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setIcon(AppIcons::icon(QStringLiteral("x"), QColor::fromRgba(0xFF8A94A8)));
    m_close->setFixedSize(28, 28);
    header->addWidget(m_close);
    column->addLayout(header);

    m_scroll->setObjectName(QStringLiteral("node-parameter-scroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_body->setAutoFillBackground(false);
    setSideMargins(m_bodyColumn, m_body, 0, 0, 8, 0); // clear of the scroll bar, on its side
    m_bodyColumn->setSpacing(14);
    m_scroll->setWidget(m_body);
    column->addWidget(m_scroll, 1);

    m_error->setObjectName(QStringLiteral("node-parameter-error"));
    column->addWidget(m_error);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel->setObjectName(QStringLiteral("node-parameter-cancel"));
    m_cancel->setProperty("variant", QStringLiteral("outlined"));
    m_save->setObjectName(QStringLiteral("node-parameter-save"));
    m_save->setProperty("variant", QStringLiteral("filled"));
    // Save loses its text while saving; the minimum width keeps the button from shrinking around
    // the spinner.
    m_save->setMinimumWidth(88);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    column->addLayout(buttons);

    m_spinner = addButtonBusyIndicator(m_save);
    // The toggle is put in no layout here: relayout() places it between the ordinary sections and
    // the advanced one. The right-to-left direction puts its chevron after the text.
    m_advancedToggle->setObjectName(QStringLiteral("node-advanced-toggle"));
    m_advancedToggle->setProperty("variant", QStringLiteral("outlined"));
    m_advancedToggle->setCursor(Qt::PointingHandCursor);
    m_advancedToggle->setLayoutDirection(Qt::RightToLeft);

    buildEditors();

    connect(m_close, &QPushButton::clicked, this, &NodeParameterDialog::closeRequested);
    connect(m_cancel, &QPushButton::clicked, this, &NodeParameterDialog::closeRequested);
    // relayout() adds or removes the advanced section, and refreshAll() is still needed to turn
    // the chevron.
    connect(m_advancedToggle, &QPushButton::clicked, this, [this] {
        m_advancedOpen = !m_advancedOpen;
        relayout();
        refreshAll();
    });
    QPointer<NodeParameterDialog> self(this);
    // The completion callback is empty because save() reports its own outcome, through
    // m_generalError or closeRequested.
    connect(m_save, &QPushButton::clicked, this, [self] {
        if (self) {
            QCoro::connect(self->save(), self.data(), [] {});
        }
    });
    retranslate();
    relayout();
    refreshAll();
}

// The width left for editors, with the margin beside the scroll bar taken off: a 558 px viewport
// less 8 px leaves 550, just enough for two columns. It is only up to date once the layouts have
// run, which is why resizeEvent() defers its use.
int NodeParameterDialog::bodyWidth() const
{
    const QMargins margins = m_bodyColumn->contentsMargins();
    return m_scroll->viewport()->width() - margins.left() - margins.right();
}

// Returns null for a key the protocol does not have. The pointer goes into m_editors, so it holds
// only as long as that vector is not changed.
NodeParameterDialog::Editor *NodeParameterDialog::editor(const QString &key)
{
    for (Editor &editor : m_editors) {
        if (editor.field.key == key) {
            return &editor;
        }
    }
    return nullptr;
}

// Creates every title and editor once, all hidden, as children of m_body. Later layouts only move,
// show and hide them, so cursor, focus and typed text survive when the visible set changes.
void NodeParameterDialog::buildEditors()
{
    for (const QString &section : kSections) {
        auto *title = new QLabel(m_body);
        title->setObjectName(QStringLiteral("node-parameter-section-") + section);
        title->setStyleSheet(QStringLiteral("color: #60A5FA; font-weight: 600; font-size: 13px;"));
        title->hide();
        m_sectionTitles[section] = title;
    }
    m_editors.reserve(m_fields.size());
    for (const NodeParameterField &field : m_fields) {
        Editor editor;
        editor.field = field;
        editor.box = new QWidget(m_body);
        editor.box->setObjectName(QStringLiteral("node-param-box-") + field.key);
        auto *column = new QVBoxLayout(editor.box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        editor.caption = smallLabel(QStringLiteral("color: #8A94A8; font-size: 12px;"));
        column->addWidget(editor.caption);
        m_editors.push_back(editor);
        // push_back copied the local editor, so from here on the stored copy must be filled in:
        // buildInput() writes switchText and trailing into it, and changes to the local one would
        // be lost.
        Editor &placed = m_editors.back();
        placed.input = buildInput(placed);
        column->addWidget(placed.input);
        placed.hint = smallLabel(QStringLiteral("color: #78839A; font-size: 11px;"));
        placed.hint->setText(field.hint);
        // The types excluded here end in the default branch of buildInput(), where the hint is
        // already the input's placeholder; a label would show it twice.
        placed.hint->setVisible(!field.hint.isEmpty() && field.type != NodeFieldType::text
            && field.type != NodeFieldType::integer && field.type != NodeFieldType::strings
            && field.type != NodeFieldType::bytes && field.type != NodeFieldType::headers);
        column->addWidget(placed.hint);
        placed.error = smallLabel(QStringLiteral("color: #EF4444; font-size: 11px;"));
        placed.error->setObjectName(QStringLiteral("node-param-error-") + field.key);
        // Room for three lines and 2 px, so a long message cannot push the form apart: with a line
        // spacing of 15 the limit is 47 px.
        placed.error->setMaximumHeight(placed.error->fontMetrics().lineSpacing() * 3 + 2);
        placed.error->hide();
        column->addWidget(placed.error);
        placed.box->hide();
    }
}

// Makes the input for one field and returns it without a parent; the caller's layout adopts it.
// The inner widget carries the object name, which setValue() later uses to find a multi-line box,
// so both must form the name in the same way.
QWidget *NodeParameterDialog::buildInput(Editor &editor)
{
    const NodeParameterField &field = editor.field;
    const QString key = field.key;
    const QString objectName
        = key == QLatin1String("name") ? QStringLiteral("node-edit-name") : QStringLiteral("node-param-") + key;
    const QString text = m_values.text(key);
    switch (field.type) {
    case NodeFieldType::boolean: {
        auto *row = new QFrame;
        row->setObjectName(QStringLiteral("node-param-row-") + key);
        // The selector names this one frame because QLabel is a QFrame too: a bare QFrame rule
        // would also draw the border around the switch's text.
        row->setStyleSheet(QStringLiteral("QFrame#node-param-row-%1 { border: 1px solid rgba(255,255,255,30);"
                                          " border-radius: 8px; }")
                               .arg(key));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(12, 6, 8, 6);
        editor.switchText = new QLabel;
        line->addWidget(editor.switchText, 1);
        // Only the exact text "true" counts as on. The callback is left empty here because
        // refreshEditor() installs it, and takes it out again while saving.
        auto *toggle = new CompactSwitch(text == QLatin1String("true"), {});
        toggle->setObjectName(objectName);
        line->addWidget(toggle);
        return row;
    }
    case NodeFieldType::choice: {
        // Still empty: options, selection and callback come from the first refreshEditor(). It is
        // returned without a holder around it, and refreshEditor() casts the input straight back
        // to this type.
        auto *dropdown = new DesktopDropdown<QString>;
        dropdown->setObjectName(objectName);
        dropdown->setMenuMaxHeight(288);
        return dropdown;
    }
    default:
        break;
    }
    auto *holder = new QWidget;
    auto *line = new QHBoxLayout(holder);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    if (field.multiline) {
        // refreshEditor() recognises a multi-line input by this stack and takes its page 0 as the
        // text box, so the edit has to stay the first page.
        auto *stack = new QStackedWidget;
        auto *edit = new QPlainTextEdit;
        edit->setObjectName(objectName);
        edit->setPlainText(text);
        edit->setPlaceholderText(field.hint);
        // Tab moves on to the next field instead of typing a tab character into the value.
        edit->setTabChangesFocus(true);
        const int lineHeight = edit->fontMetrics().lineSpacing();
        // Between three and five lines high plus 12 px, so 60 to 92 px for a line spacing of 16;
        // longer text scrolls inside the box.
        edit->setMinimumHeight(lineHeight * 3 + 12);
        edit->setMaximumHeight(lineHeight * 5 + 12);
        stack->addWidget(edit);
        // textChanged also fires when the program sets the text. Without the m_updating check,
        // refreshEditor() would call change(), which calls refreshEditor() again.
        connect(edit, &QPlainTextEdit::textChanged, this, [this, key, edit] {
            if (!m_updating) {
                change(key, edit->toPlainText());
            }
        });
        stack->setMaximumHeight(lineHeight * 5 + 12);
        line->addWidget(stack, 1);
    } else {
        auto *edit = new QLineEdit;
        edit->setObjectName(objectName);
        edit->setText(text);
        edit->setPlaceholderText(field.hint);
        if (field.type == NodeFieldType::integer) {
            edit->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText);
        } else {
            edit->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        }
        if (field.type == NodeFieldType::integer || key == QLatin1String("uuid")) {
            edit->setFont(AppTheme::makeFont(AppTheme::monoFamilies(), 12, QFont::Normal));
        }
        // textEdited fires for the user's edits only, not for setText(), so no m_updating check is
        // needed here.
        connect(edit, &QLineEdit::textEdited, this, [this, key](const QString &value) { change(key, value); });
        line->addWidget(edit, 1);
    }
    if (key == QLatin1String("uuid")) {
        editor.trailing = new QPushButton;
        editor.trailing->setObjectName(QStringLiteral("node-param-uuid-generate"));
        editor.trailing->setIcon(AppIcons::icon(QStringLiteral("sparkles"), QColor::fromRgba(0xFF60A5FA)));
        connect(editor.trailing, &QPushButton::clicked, this,
            [this] { setValue(QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)); });
    } else if (field.secret && !field.multiline) {
        // A multi-line secret (a private key) is pasted and checked by eye, so it stays readable.
        editor.trailing = new QPushButton;
        editor.trailing->setObjectName(QStringLiteral("node-param-reveal-") + key);
        connect(editor.trailing, &QPushButton::clicked, this, [this, key] { toggleReveal(key); });
    }
    if (editor.trailing) {
        editor.trailing->setFlat(true);
        editor.trailing->setProperty("variant", QStringLiteral("text"));
        editor.trailing->setCursor(Qt::PointingHandCursor);
        editor.trailing->setFixedSize(30, 30);
        line->addWidget(editor.trailing, 0, Qt::AlignTop);
    }
    return holder;
}

// Sets a value from code as if the user had typed it. An unknown key is ignored and m_values stays
// untouched.
void NodeParameterDialog::setValue(const QString &key, const QString &text)
{
    Editor *found = editor(key);
    if (!found) {
        return;
    }
    // Neither branch reports the new text by itself: setText() does not emit textEdited, and
    // m_updating silences the multi-line box. The single change() at the end therefore stores it
    // exactly once.
    if (auto *line = found->input->findChild<QLineEdit *>()) {
        line->setText(text);
    } else if (auto *box
        = found->input->findChild<QPlainTextEdit *>(
            key == QLatin1String("name") ? QStringLiteral("node-edit-name") : QStringLiteral("node-param-") + key)) {
        m_updating = true;
        box->setPlainText(text);
        m_updating = false;
    }
    change(key, text);
}

// The one way an edit gets into m_values. It drops only the edited field's error, so the other
// marked fields stay marked until they are edited or Save checks again, while the general message
// goes with the first edit.
void NodeParameterDialog::change(const QString &key, const QString &text)
{
    m_values.set(key, text);
    m_fieldErrors.erase(key);
    if (!m_unreadable) {
        m_generalError.clear();
    }
    // Visibility rules read the values, so a change may show or hide other options.
    relayout();
    refreshAll();
}

void NodeParameterDialog::toggleReveal(const QString &key)
{
    // erase() returns how many entries it removed; 0 means the key was hidden, so it is added and
    // the text becomes readable.
    if (!m_revealed.erase(key)) {
        m_revealed.insert(key);
    }
    refreshAll();
}

// For mieru, a port range takes the place of the single port: with "2000-2010" entered, the port
// input is disabled and loses its required mark, though its value is kept. A range of blanks only
// does not lock it.
bool NodeParameterDialog::portLockedByRange(const QString &key) const
{
    return m_protocol == NodeProtocol::mieru && key == QLatin1String("port")
        && !m_values.text(QStringLiteral("port-range")).trimmed().isEmpty();
}

// Rebuilds the arrangement of the body from m_values, m_advancedOpen and the current width. It
// makes new layouts but reuses the widgets, and it sets no texts, so callers that changed a value
// run refreshAll() as well.
void NodeParameterDialog::relayout()
{
    const int width = std::max(0, bodyWidth());
    const bool twoColumns = width >= kTwoColumnWidth;
    // The width of one column: 600 px gives (600 - 16) / 2 = 292.
    const int half = twoColumns ? (width - kColumnGap) / 2 : width;
    // Takes everything out, then places the visible editors of each shown section.
    while (QLayoutItem *item = m_bodyColumn->takeAt(0)) {
        if (QLayout *inner = item->layout()) {
            while (QLayoutItem *child = inner->takeAt(0)) {
                delete child;
            }
        }
        delete item;
    }
    // Only what leaves the form is hidden: hiding the field that has the focus would send the focus down the
    // form and scroll the form after it.
    std::set<const QWidget *> placed;
    // Adds the title and grid of one section and records both title and boxes in `placed`. A
    // section with no visible field adds nothing, not even its title.
    const auto placeSection = [&](const QString &section) {
        std::vector<Editor *> shown;
        for (Editor &editor : m_editors) {
            if (editor.field.section == section && editor.field.visible(m_values)) {
                shown.push_back(&editor);
            }
        }
        if (shown.empty()) {
            return;
        }
        QLabel *title = m_sectionTitles[section];
        m_bodyColumn->addWidget(title);
        title->show();
        placed.insert(title);
        auto *grid = new QGridLayout;
        grid->setHorizontalSpacing(kColumnGap);
        grid->setVerticalSpacing(kRowGap);
        int row = 0;
        int column = 0;
        for (Editor *editor : shown) {
            // Multi-line fields take a whole row, and so does every field in one column. With two
            // columns, the fields A, multi-line M and C land at row 0 left, all of row 1 and row 2
            // left; the place beside A stays empty.
            const bool full = editor->field.multiline || !twoColumns;
            if (full && column != 0) {
                ++row;
                column = 0;
            }
            if (full) {
                grid->addWidget(editor->box, row, 0, 1, 2);
                ++row;
            } else {
                grid->addWidget(editor->box, row, column);
                // The cap keeps a box to its half of the row even if its contents ask for more. It
                // depends on the present width, so it must be set anew whenever that changes.
                editor->box->setMaximumWidth(std::max(1, half));
                if (++column == 2) {
                    column = 0;
                    ++row;
                }
            }
            // The boxes are reused, so a cap left from an earlier two-column layout has to be
            // lifted or the box would stay half as wide.
            if (full) {
                editor->box->setMaximumWidth(QWIDGETSIZE_MAX);
            }
            editor->box->show();
            placed.insert(editor->box);
        }
        grid->setColumnStretch(0, 1);
        // In one column the second grid column gets no stretch, so the first one takes the width.
        grid->setColumnStretch(1, twoColumns ? 1 : 0);
        m_bodyColumn->addLayout(grid);
    };
    for (int i = 0; i < 4; ++i) {
        placeSection(kSections[i]);
    }
    m_bodyColumn->addWidget(m_advancedToggle, 0, Qt::AlignLeft);
    m_advancedToggle->show();
    if (m_advancedOpen) {
        placeSection(QStringLiteral("advanced"));
    }
    for (Editor &editor : m_editors) {
        if (!placed.count(editor.box)) {
            editor.box->hide();
        }
    }
    for (auto &[section, title] : m_sectionTitles) {
        if (!placed.count(title)) {
            title->hide();
        }
    }
    // Takes up the spare height when the form is shorter than the viewport, so the sections stay
    // together at the top.
    m_bodyColumn->addStretch(1);
    // Remembered for resizeEvent(), which skips a new layout while the form stays in one column.
    m_laidOutColumns = twoColumns ? 2 : 1;
    // The body's height changed: the frame around it takes the new height.
    m_scroll->updateGeometry();
}

// Brings one editor in line with the dialog's state: value, error, language, reveal and saving. It
// must not count as an edit, hence the guards around setting text.
void NodeParameterDialog::refreshEditor(Editor &editor)
{
    const NodeParameterField &field = editor.field;
    const QString key = field.key;
    const QString text = m_values.text(key);
    const bool locked = portLockedByRange(key);
    const bool required = field.required && !locked;
    editor.caption->setText(vesk::tr(this, nodeParameterCaption(key)) + (required ? QStringLiteral(" *") : QString()));
    const auto found = m_fieldErrors.find(key);
    editor.error->setVisible(found != m_fieldErrors.end());
    editor.error->setText(found != m_fieldErrors.end() ? found->second : QString());
    const bool enabled = !m_saving;
    switch (field.type) {
    case NodeFieldType::boolean: {
        const bool on = text == QLatin1String("true");
        // The switch's state, "Enable" / "启用" or "Off" / "关闭": in the other languages both read as states
        // ("An" beside "Aus"), not the verb the node menu's "Enable" is.
        editor.switchText->setText(trKey(this, on ? QStringLiteral("switch.on") : QStringLiteral("switch.off")));
        editor.switchText->setStyleSheet(on ? QStringLiteral("color: #E8EDF5; font-size: 12px;")
                                            : QStringLiteral("color: #8A94A8; font-size: 12px;"));
        auto *toggle = editor.input->findChild<CompactSwitch *>();
        toggle->setValue(on);
        // While saving, the callback is empty, so a click cannot reach change() and alter the
        // values.
        if (enabled) {
            toggle->setOnChanged(
                [this, key](bool value) { change(key, value ? QStringLiteral("true") : QStringLiteral("false")); });
        } else {
            toggle->setOnChanged({});
        }
        return;
    }
    case NodeFieldType::choice: {
        auto *dropdown = static_cast<DesktopDropdown<QString> *>(editor.input);
        std::vector<DesktopDropdownOption<QString>> options;
        // An empty option is shown as "Default", but the empty text remains its value and is what
        // change() stores.
        for (const QString &choice : field.options) {
            options.push_back(
                { choice, choice.isEmpty() ? vesk::tr(this, QStringLiteral("Default"), QStringLiteral("默认")) : choice,
                    {}, true });
        }
        DesktopDropdown<QString>::OnChanged onChanged;
        if (enabled) {
            onChanged = [this, key](const QString &value) { change(key, value); };
        }
        dropdown->rebuild(text, std::move(options), std::move(onChanged));
        return;
    }
    default:
        break;
    }
    const bool obscured = field.secret && !revealed(key);
    if (auto *line = editor.input->findChild<QLineEdit *>()) {
        line->setEnabled(enabled && !locked);
        line->setEchoMode(obscured ? QLineEdit::Password : QLineEdit::Normal);
        // During typing the input already holds this text. Setting it again regardless would move
        // the cursor to the end after each keystroke.
        if (line->text() != text) {
            line->setText(text);
        }
    }
    if (auto *stack = editor.input->findChild<QStackedWidget *>()) {
        auto *box = static_cast<QPlainTextEdit *>(stack->widget(0));
        box->setEnabled(enabled);
        // setPlainText() resets the cursor and the undo history, so it runs only for a real
        // difference, with m_updating holding back the textChanged it causes.
        if (box->toPlainText() != text) {
            m_updating = true;
            box->setPlainText(text);
            m_updating = false;
        }
    }
    if (editor.trailing) {
        editor.trailing->setEnabled(enabled);
        if (key == QLatin1String("uuid")) {
            editor.trailing->setToolTip(vesk::tr(this, QStringLiteral("Generate UUID"), QStringLiteral("生成 UUID")));
        } else {
            editor.trailing->setToolTip(vesk::tr(this, QStringLiteral("Show or hide"), QStringLiteral("显示或隐藏")));
            editor.trailing->setIcon(AppIcons::icon(
                revealed(key) ? QStringLiteral("eye-off") : QStringLiteral("eye"), QColor::fromRgba(0xFF8A94A8)));
        }
    }
}

// Copies the whole state into the widgets and may be called at any time after the constructor has
// built them. While saving, Close and Cancel are disabled along with Save, so these buttons cannot
// end the dialog before the result is known.
void NodeParameterDialog::refreshAll()
{
    for (Editor &editor : m_editors) {
        refreshEditor(editor);
    }
    m_error->setVisible(!m_generalError.isEmpty());
    m_error->setText(m_generalError);
    m_close->setEnabled(!m_saving);
    m_cancel->setEnabled(!m_saving);
    m_save->setEnabled(!m_saving && !m_unreadable);
    m_save->setText(m_saving ? QString() : vesk::tr(this, QStringLiteral("Save"), QStringLiteral("保存")));
    m_spinner->setVisible(m_saving);
    m_advancedToggle->setIcon(AppIcons::icon(
        m_advancedOpen ? QStringLiteral("chevron-up") : QStringLiteral("chevron-down"), QColor::fromRgba(0xFF8A94A8)));
}

// Captions, switch texts and option names are renewed by the refreshAll() at the end. Error
// messages are kept as finished text, so they stay in the language they were made in until they
// are set again.
void NodeParameterDialog::retranslate()
{
    const QString title = m_node ? vesk::tr(this, QStringLiteral("Edit node"), QStringLiteral("编辑节点"))
                                 : vesk::tr(this, QStringLiteral("Add node"), QStringLiteral("添加节点"));
    m_title->setText(title + QStringLiteral(" · ") + NodeParameterSchema::label(m_protocol));
    for (auto &[section, label] : m_sectionTitles) {
        label->setText(vesk::tr(this, sectionTitle(section)));
    }
    m_advancedToggle->setText(vesk::tr(this, QStringLiteral("Advanced parameters"), QStringLiteral("高级参数")));
    m_cancel->setText(vesk::tr(this, QStringLiteral("Cancel"), QStringLiteral("取消")));
    m_close->setToolTip(vesk::tr(this, QStringLiteral("Close"), QStringLiteral("关闭")));
    refreshAll();
}

// Texts are looked up through this widget, and showNodeParameterDialog() creates it without a
// parent before giving it to the locale scope. A new parent can thus mean another language, just
// as a language change does.
void NodeParameterDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void NodeParameterDialog::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The viewport takes its new width only after the layouts ran; lay the body out again then.
    QPointer<NodeParameterDialog> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) {
            return;
        }
        const int columns = self->bodyWidth() >= kTwoColumnWidth ? 2 : 1;
        // One column that stays one column needs nothing, because its boxes have no width cap. Two
        // columns are laid out on every resize: going from 600 to 700 px moves the cap from 292 to
        // 342.
        if (columns != self->m_laidOutColumns || columns == 2) {
            self->relayout();
        }
    });
}

// Checks the values, then adds or updates the node, and asks to be closed only on success. On an
// error the form stays open with everything the user entered.
QCoro::Task<> NodeParameterDialog::save()
{
    // The m_saving test stops a second submission while the first is still waiting.
    if (m_unreadable || m_saving) {
        co_return;
    }
    const NodeFormErrors errors = NodeParameterCodec::errors(m_protocol, m_values);
    // The new errors replace the old ones completely, so a field that has become valid loses its
    // mark. Nothing has been sent and m_saving is still false, so the form stays editable.
    if (!errors.entries().empty()) {
        m_fieldErrors.clear();
        for (const auto &[key, message] : errors.entries()) {
            m_fieldErrors[key] = message;
        }
        m_generalError
            = vesk::tr(this, QStringLiteral("Check the highlighted parameters"), QStringLiteral("请检查标红的参数"));
        // Errors in advanced options must be seen.
        m_advancedOpen = true;
        relayout();
        refreshAll();
        co_return;
    }
    // Must be set before refreshAll(), which reads it to lock the inputs and show the spinner.
    m_saving = true;
    refreshAll();
    QPointer<NodeParameterDialog> self(this);
    // The dialog may be destroyed while the task waits, so all that is needed from here on is
    // copied first, the translated caption too. The container is only referenced and has to
    // outlive the save.
    const QString caption = vesk::tr(this, QStringLiteral("Submission failed"), QStringLiteral("提交失败"));
    ProviderContainer &container = m_container;
    const NodeProtocol protocol = m_protocol;
    const NodeFormValues values = m_values;
    const std::optional<Node> node = m_node;
    std::exception_ptr failure;
    try {
        const QString link = NodeParameterCodec::build(protocol, values, node);
        // The result is dropped: the call matters only if it throws, which leads to the catch
        // block before the notifier is given the link.
        NodeLinkParser::parse(link);
        const QString name = values.text(QStringLiteral("name")).trimmed();
        auto notifier = container.read(nodesProvider);
        // With a node the entry with its id is updated; without one a new entry is added. Both get
        // the trimmed name beside the link.
        if (node) {
            auto task = notifier->updateNode(node->id, link, name);
            co_await std::move(task);
        } else {
            auto task = notifier->addNode(link, name);
            co_await std::move(task);
        }
    } catch (...) {
        // Kept for later instead of shown at once, since showing it needs the dialog and whether
        // that still exists is checked below.
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        // Unlocks the form for another try; on success the flag stays set, so the buttons remain
        // disabled while the dialog goes away.
        m_saving = false;
        m_generalError = caption + QStringLiteral(": ") + fullErrorText(failure);
        refreshAll();
        co_return;
    }
    emit closeRequested();
}

// Completes when the layer has closed, whether after a save or a cancel, and does not tell the
// caller which. Without a context widget nothing opens and it completes at once.
QCoro::Task<> showNodeParameterDialog(
    ProviderContainer &container, QWidget *context, NodeProtocol protocol, std::optional<Node> node)
{
    if (!context) {
        co_return;
    }
    auto *scope = new DesktopLocaleScope(DesktopLocaleScope::of(context));
    auto *dialog = new NodeParameterDialog(container, protocol, std::move(node));
    scope->setContent(dialog);
    // Leaves 80 px of the window's height free but asks for no less than 320: a 900 px window
    // gives 820, a 380 px one still 320.
    const int height = std::max(320, context->window()->height() - 80);
    QPointer<OverlayLayer> layer = openDialogLayer(context, scope, QSize(760, height));
    // Both the close buttons and a successful save emit closeRequested, so this one connection
    // ends the dialog, and with it the wait below.
    QObject::connect(dialog, &NodeParameterDialog::closeRequested, layer, &OverlayLayer::dismiss);
    co_await layerClosed(layer.data());
}

// The protocol found in the link wins over the stored one, which serves only when the link cannot
// be parsed. It is worked out before the node is moved into the next call, as node.protocol must
// not be read after that.
QCoro::Task<> showEditNodeDialog(ProviderContainer &container, QWidget *context, Node node)
{
    const auto parsed = NodeLinkParser::tryParse(node.link);
    const NodeProtocol protocol = parsed ? parsed->protocol : node.protocol;
    auto task = showNodeParameterDialog(container, context, protocol, std::move(node));
    co_await std::move(task);
}

} // namespace vesk
