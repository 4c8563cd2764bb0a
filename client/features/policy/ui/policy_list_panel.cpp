/*
 * Shows the policies as a column of tiles and turns clicks into changes on shared providers. The
 * panel keeps no policies of its own: five notifiers feed rebuild(), which makes a whole new
 * content widget from their current values and swaps it into the scroll area. The click handlers
 * start coroutines that ask their questions first and then change a provider, whose change signal
 * brings the new state back through rebuild(). Handlers that would replace the draft await
 * confirmDiscard() first. The panel or the container may be gone after an await, so the coroutines
 * hold both as QPointer.
 */
#include "client/features/policy/ui/policy_list_panel.h"

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/policy/ui/policy_editor_actions.h"
#include "client/ui/components/confirm_dialog.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/components/side_margins.h"
#include "client/ui/components/snack_bar.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <vector>

namespace vesk {

namespace {

// One policy: emoji, name, the activate button and (custom policies) the delete icon; a click selects it, as
// Enter or Space does while it has the keyboard focus. The arrows, Page Up/Down, Home and End move the focus
// along the list's tiles.
class PolicyTile : public QWidget {
public:
    // The selected state is fixed for the tile's whole life: a new selection arrives with new
    // tiles from rebuild(), so there is no setter and no repaint on change.
    PolicyTile(bool selected, std::function<void()> onSelect)
        : m_selected(selected)
        , m_onSelect(std::move(onSelect))
    {
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(40);
        setFocusPolicy(Qt::StrongFocus);
        // Same radius as the tint that paintEvent() draws, so both follow one outline.
        setProperty("focusRingRadius", 8);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A press that is dragged off the tile before the release does not select. The callback is
        // copied to the stack first, so it stays valid even if the call leads to the removal of
        // this tile and its member.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            const auto onSelect = m_onSelect;
            onSelect();
        }
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        const int key = event->key();
        // A held key sends repeated press events; leaving them out makes one press select once.
        // The repeats match no branch further down and end in the base class.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && !event->isAutoRepeat()) {
            event->accept();
            const auto onSelect = m_onSelect;
            onSelect();
            return;
        }
        // Built-in and custom tiles are children of the same content widget, so the arrows cross
        // from one section to the other. children() follows creation and stacking, not the screen,
        // hence the sort by vertical position.
        std::vector<PolicyTile *> tiles;
        for (QObject *child : parentWidget()->children()) {
            if (auto *tile = dynamic_cast<PolicyTile *>(child); tile && tile->isVisible()) {
                tiles.push_back(tile);
            }
        }
        std::sort(tiles.begin(), tiles.end(), [](PolicyTile *a, PolicyTile *b) { return a->y() < b->y(); });
        const int here = int(std::find(tiles.begin(), tiles.end(), this) - tiles.begin());
        int target = -1;
        if (key == Qt::Key_Up) {
            target = here - 1;
        } else if (key == Qt::Key_Down) {
            target = here + 1;
        } else if (key == Qt::Key_Home || key == Qt::Key_PageUp) {
            target = 0;
        } else if (key == Qt::Key_End || key == Qt::Key_PageDown) {
            target = int(tiles.size()) - 1;
        } else {
            QWidget::keyPressEvent(event);
            return;
        }
        // The key counts as handled even at the ends of the list. With three tiles, Down on the
        // last gives target 3, which is outside 0 to 2, so the focus stays and the event does not
        // travel on to the scroll area.
        event->accept();
        if (target >= 0 && target < int(tiles.size())) {
            tiles[std::size_t(target)]->setFocus(Qt::TabFocusReason);
            // The tile does not know its scroll area; the walk up the parents stops at the nearest
            // one. The margin of 8 keeps a little space above or below the focused tile.
            for (QWidget *up = parentWidget(); up; up = up->parentWidget()) {
                if (auto *scroll = qobject_cast<QScrollArea *>(up)) {
                    scroll->ensureWidgetVisible(tiles[std::size_t(target)], 0, 8);
                    break;
                }
            }
        }
    }
    void paintEvent(QPaintEvent *) override
    {
        if (!m_selected) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppPalette::color(AppPalette::accentTint));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }

private:
    bool m_selected;
    std::function<void()> m_onSelect;
};

// A push button whose label wraps onto more lines instead of widening the narrow list ("Integrierte
// wiederherstellen" in German): the theme draws its frame, the label and icon are laid out here.
class WrappingButton : public QPushButton {
public:
    explicit WrappingButton(const QString &text)
        : QPushButton(text)
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // The height depends on how the label wraps, so the layout has to ask heightForWidth() for
        // the width it gives instead of using one fixed height.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // Two lines of 17 pixels give 34 + 16 = 50, while a single line gives 33 and is raised to
        // 36. The 1000 is only a tall enough area, since textBox() uses nothing but its width.
        return std::max(36, textBox(QRect(0, 0, width, 1000)).height() + 2 * kPadY);
    }
    // The hint names a fixed width and not that of the label, so a long translation makes the
    // button taller and never asks for a wider column.
    QSize sizeHint() const override { return { kMinWidth, heightForWidth(kMinWidth) }; }
    QSize minimumSizeHint() const override { return { kMinWidth, 36 }; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QStylePainter painter(this);
        QStyleOptionButton frame;
        initStyleOption(&frame);
        // Text and icon are taken out of the option so that the style paints the frame alone;
        // otherwise its one-line label would appear beneath the wrapped one.
        frame.text.clear();
        frame.icon = QIcon();
        painter.drawControl(QStyle::CE_PushButton, frame);
        const QRect box = textBox(rect());
        const int iconSide = icon().isNull() ? 0 : kIcon;
        // Icon, gap and label are centred as one block. In a button 175 wide with a label box of
        // 90, the block is 90 + 16 + 6 = 112 wide and starts at 31; the label then starts at 53.
        // From right to left the label starts at 31 and the icon at 127. Without an icon both its
        // side and the gap count as 0.
        const QRect content((width() - (box.width() + iconSide + (iconSide ? kGap : 0))) / 2,
            (height() - box.height()) / 2, box.width() + iconSide + (iconSide ? kGap : 0), box.height());
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        if (iconSide) {
            const QRect iconBox(
                rtl ? content.right() + 1 - kIcon : content.left(), content.center().y() - kIcon / 2, kIcon, kIcon);
            icon().paint(&painter, iconBox, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
        }
        const QRect textRect(rtl ? content.left() : content.left() + iconSide + (iconSide ? kGap : 0), content.top(),
            box.width(), box.height());
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
        painter.drawText(textRect, Qt::AlignCenter | Qt::TextWordWrap, text());
    }

private:
    static constexpr int kPadX = 12;
    static constexpr int kPadY = 8;
    static constexpr int kIcon = 16;
    static constexpr int kGap = 6;
    static constexpr int kMinWidth = 120;

    // The wrapped label's box inside `area`, beside the icon.
    QRect textBox(const QRect &area) const
    {
        // The room must be worked out the same way for measuring and for painting, or the label
        // would wrap differently from the height reserved for it. At 175 wide with an icon it is
        // 175 - 24 - 22 = 129. The floor of 20 keeps the width positive in a very narrow area.
        const int room = std::max(20, area.width() - 2 * kPadX - (icon().isNull() ? 0 : kIcon + kGap));
        return fontMetrics().boundingRect(QRect(0, 0, room, 1000), Qt::AlignCenter | Qt::TextWordWrap, text());
    }
};

// A spinner small enough for a tile's button: an indeterminate bar drawn as a ring would need a timer; the
// toolkit's busy bar is enough here.
QWidget *smallSpinner()
{
    auto *bar = new QProgressBar;
    // An empty range from 0 to 0 puts QProgressBar into its busy state, which shows movement
    // without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(24, 12);
    return bar;
}

QLabel *sectionTitle(const QString &text)
{
    auto *label = new QLabel(text.toUpper());
    label->setFont(AppTheme::dark().textStyle(TextRole::sectionTitle).font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, AppPalette::color(AppPalette::textMuted));
    label->setPalette(palette);
    return label;
}

} // namespace

// Builds the lasting frame, which is the scroll area and its layout, and leaves what is inside to
// rebuild(). The first call comes at the end, once the scroll area is a child of the panel,
// because rebuild() looks it up there.
PolicyListPanel::PolicyListPanel(ProviderContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(&container)
    , m_content(nullptr)
    , m_column(new QVBoxLayout)
{
    setObjectName(QStringLiteral("policy-list-panel"));
    setFixedWidth(kWidth);
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("policy-list-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(this);
    setSideMargins(outer, this, 0, 0, 1, 0); // the edge line on the trailing side stays clear
    outer->addWidget(scroll);
    delete m_column;
    m_column = nullptr;

    // A change in one of these leads to a full rebuild. The draft is not among them, so typing in
    // the editor leaves the tiles alone; select() and confirmDelete() read the draft at the moment
    // of the click. The panel is the context object, so the connections end with it.
    for (Notifier *source : std::initializer_list<Notifier *> { container.read(policyListProvider).get(),
             container.read(selectedPolicyIdProvider).get(), container.read(activePolicyProvider).get(),
             container.read(activatingPolicyIdProvider).get(), container.read(policySaveInProgressProvider).get() }) {
        connect(source, &Notifier::changed, this, [this] { rebuild(); });
    }
    rebuild();
}

// Builds the new content completely before the old one is taken out. It has no partial update:
// tile states, button states and texts are all worked out again, so a new kind of state needs a
// source in the constructor and a reading here.
void PolicyListPanel::rebuild()
{
    if (!m_container || m_container->isDisposed()) {
        return;
    }
    // Found by the object name the constructor gives it, so the two literals must stay equal.
    auto *scroll = findChild<QScrollArea *>(QStringLiteral("policy-list-scroll"));
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(8, 12, 8, 12);
    column->setSpacing(4);

    const auto list = m_container->read(policyListProvider);
    const auto &state = list->state();
    // The loading bar and the error appear only while there is nothing to list. If a reload runs
    // or fails with policies already present, these stay visible and usable. An empty list without
    // load or error goes to the last branch and still offers both buttons.
    if (state.isLoading() && list->policies().empty()) {
        auto *spinner = new QProgressBar;
        spinner->setObjectName(QStringLiteral("policy-list-loading"));
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedHeight(4);
        column->addWidget(spinner);
    } else if (state.hasError() && list->policies().empty()) {
        auto *error = new QLabel(vesk::tr(this, QStringLiteral("Failed to load"), QStringLiteral("加载失败"))
            + QStringLiteral(": ") + state.errorState().message);
        error->setObjectName(QStringLiteral("policy-list-error"));
        error->setWordWrap(true);
        error->setStyleSheet(QStringLiteral("color: #EF4444;"));
        column->addWidget(error);
    } else {
        const std::vector<Policy> policies = list->policies();
        const std::optional<qint64> selectedId = m_container->read(selectedPolicyIdProvider)->value();
        const auto &activePolicy = m_container->read(activePolicyProvider)->value();
        const qint64 activeId = activePolicy && activePolicy->id ? *activePolicy->id : -1;
        const std::optional<qint64> activatingId = m_container->read(activatingPolicyIdProvider)->value();
        const bool saving = m_container->read(policySaveInProgressProvider)->value();
        const bool anyActivating = activatingId.has_value();
        // Adds the tiles of one kind in list order and answers how many there were; the custom
        // section uses a count of zero to show its placeholder.
        const auto addTiles = [&](bool builtin) {
            int count = 0;
            for (const Policy &policy : policies) {
                if (policy.isBuiltin != builtin) {
                    continue;
                }
                ++count;
                // The test of policy.id comes first because two empty optionals compare equal:
                // without it, a policy without an id would look selected whenever nothing is
                // selected, and activating whenever nothing is being activated.
                column->addWidget(tile(policy, policy.id && policy.id == selectedId,
                    policy.id && *policy.id == activeId, policy.id && policy.id == activatingId, anyActivating,
                    saving));
            }
            return count;
        };
        column->addWidget(sectionTitle(vesk::tr(this, QStringLiteral("Built-in policies"), QStringLiteral("内置策略"))));
        addTiles(true);
        auto *restore
            = new WrappingButton(vesk::tr(this, QStringLiteral("Restore built-ins"), QStringLiteral("还原内置策略")));
        restore->setObjectName(QStringLiteral("restore-built-in-policies"));
        restore->setIcon(AppIcons::icon(QStringLiteral("refresh-ccw"), AppPalette::color(AppPalette::textSecondary)));
        // While one policy is being activated, restoring is blocked here, and tile() disables the
        // other activate buttons and leaves out the delete icons.
        restore->setEnabled(!anyActivating);
        connect(restore, &QPushButton::clicked, this, [this] { confirmRestoreBuiltins(); });
        column->addWidget(restore);
        column->addSpacing(8);
        column->addWidget(sectionTitle(vesk::tr(this, QStringLiteral("Custom policies"), QStringLiteral("自定义策略"))));
        if (addTiles(false) == 0) {
            auto *none = new QLabel(vesk::tr(this, QStringLiteral("No custom policies"), QStringLiteral("暂无自定义策略")));
            none->setObjectName(QStringLiteral("policy-no-custom"));
            none->setStyleSheet(QStringLiteral("color: #78839A;"));
            column->addWidget(none);
        }
        auto *create = new WrappingButton(
            QStringLiteral("＋ ") + vesk::tr(this, QStringLiteral("New policy"), QStringLiteral("新建策略")));
        create->setObjectName(QStringLiteral("policy-new"));
        create->setMinimumHeight(34);
        connect(create, &QPushButton::clicked, this, [this] { createNew(); });
        column->addSpacing(4);
        column->addWidget(create);
    }
    column->addStretch(1);
    // The keyboard stays on the same control across a rebuild (a selection or an activation rebuilds the list).
    QString focusedKey;
    // Has to be read before takeWidget(), since the old control loses the focus once its content
    // is taken out and hidden. The object name serves as the key because it carries the policy id
    // and is the same in the new content.
    if (QWidget *focused = QApplication::focusWidget(); focused && m_content && m_content->isAncestorOf(focused)) {
        focusedKey = focused->objectName();
    }
    // Deferred deletion, because rebuild() can run inside a click handler of a button that sits in
    // the old content; deleting it at once would destroy the sender in the middle of its signal.
    if (QWidget *old = scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    scroll->setWidget(content);
    m_content = content;
    if (!focusedKey.isEmpty()) {
        // The control may be missing now, as after a deletion, or may have changed kind: a tile's
        // activate button is replaced by a spinner of the same name, which takes no focus. In both
        // cases the focus is not restored.
        if (auto *again = content->findChild<QWidget *>(focusedKey); again && again->focusPolicy() != Qt::NoFocus) {
            again->setFocus(Qt::OtherFocusReason);
        }
    }
}

// Makes one tile from states that rebuild() has already worked out, so it reads no provider. The
// tile gets its parent when the caller adds it to the column.
QWidget *PolicyListPanel::tile(
    const Policy &policy, bool selected, bool active, bool activating, bool anyActivating, bool saving)
{
    const qint64 id = policy.id.value_or(-1);
    auto *tile = new PolicyTile(selected, [this, id] { select(id); });
    tile->setObjectName(QStringLiteral("policy-tile-") + QString::number(id));
    auto *emoji = new QLabel(policy.emoji);
    // Cut at the room the tile really has, with the whole name as a tooltip only when it is cut.
    auto *name = new OverflowTooltipText(policy.name);
    name->setObjectName(QStringLiteral("policy-tile-name"));
    QFont font = AppTheme::dark().textStyle(TextRole::bodyLarge).font;
    font.setBold(selected);
    name->setFont(font);
    name->setMinimumWidth(0);
    // Ignored together with the minimum of 0 lets the name shrink below its text width; otherwise
    // a long name would push the buttons out of the narrow column.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name->setColor(selected ? QColor(0xE8, 0xED, 0xF5) : QColor(0x8A, 0x94, 0xA8));
    auto *row = new QHBoxLayout(tile);
    row->setContentsMargins(6, 0, 2, 0);
    row->setSpacing(4);
    row->addWidget(emoji);
    row->addWidget(name, 1);
    // Button and spinner share this name on purpose of lookup: whichever of the two is present is
    // found under the same key.
    const QString activateKey = QStringLiteral("activate-policy-") + QString::number(id);
    if (activating) {
        QWidget *spinner = smallSpinner();
        spinner->setObjectName(activateKey);
        row->addWidget(spinner);
    } else {
        auto *button = new QToolButton;
        button->setObjectName(activateKey);
        button->setAutoRaise(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setText(trKey(this, active ? QStringLiteral("policy.active") : QStringLiteral("policy.activate")));
        // Slim padding: the tile's room goes to the policy's name.
        button->setStyleSheet(active ? QStringLiteral("QToolButton { color: #22C55E; font-size: 11px; padding: 2px 3px; }")
                                     : QStringLiteral("QToolButton { color: #60A5FA; font-size: 11px; padding: 2px 3px; }"));
        // The toolkit's button margins would take the name's room: as wide as its text and a little air.
        QFont buttonFont = button->font();
        // The width is measured with the 11 pixels that the style sheet sets, so the two sizes
        // must change together. A text 40 wide gives a button of 48, of which the padding takes 3
        // on each side.
        buttonFont.setPixelSize(11);
        button->setFixedWidth(QFontMetrics(buttonFont).horizontalAdvance(button->text()) + 8);
        button->setEnabled(!anyActivating);
        // The parameter refers into a vector that is gone once rebuild() returns, while the click
        // comes later, so the handler captures its own copy.
        const Policy copy = policy;
        connect(button, &QToolButton::clicked, this, [this, copy] { activate(copy); });
        row->addWidget(button);
    }
    // Deletion is offered for custom policies only, and not for the active one. It also disappears
    // while an activation or a save runs, so that a policy is not removed from under either; the
    // end of both triggers a rebuild that brings the icon back.
    if (!policy.isBuiltin && !active && !anyActivating && !saving) {
        auto *remove = new QToolButton;
        remove->setObjectName(QStringLiteral("delete-policy-") + QString::number(id));
        remove->setAutoRaise(true);
        remove->setIcon(AppIcons::icon(QStringLiteral("trash-2"), AppPalette::color(AppPalette::error)));
        remove->setIconSize(QSize(14, 14));
        remove->setFixedSize(20, 20);
        const Policy copy = policy;
        connect(remove, &QToolButton::clicked, this, [this, copy] { confirmDelete(copy); });
        row->addWidget(remove);
    }
    return tile;
}

void PolicyListPanel::select(qint64 id)
{
    if (!m_container) {
        return;
    }
    // Compared with the draft and not with the selected id: a click on the policy already in the
    // editor asks nothing, while a draft without an id matches no tile, so the click goes on to
    // the discard question.
    const auto &draft = m_container->read(policyDraftProvider)->draft();
    if (draft && draft->draft().id == id) {
        return;
    }
    // The lambda captures nothing, because the closure is gone when select() returns while the
    // coroutine may still be waiting. What it needs is passed as parameters, which are copied into
    // the coroutine's own frame. The other handlers here follow the same rule.
    auto run = [](QPointer<PolicyListPanel> self, QPointer<ProviderContainer> container, qint64 id) -> QCoro::Task<> {
        auto question = container->read(policyEditorActionsProvider)->confirmDiscard(self);
        const bool go = co_await std::move(question);
        if (!go || !self || !container) {
            co_return;
        }
        // Writing the id is all that happens here; the highlighted tile follows from the
        // notifier's change signal through rebuild().
        container->read(selectedPolicyIdProvider)->setValue(id);
    };
    QCoro::connect(run(this, m_container, id), this, [] {});
}

// Leaves the selection and the draft untouched and asks no discard question. It sets no busy state
// either: the spinner depends on activatingPolicyIdProvider, which rebuild() reads. A failure is
// shown only if the panel still exists.
void PolicyListPanel::activate(const Policy &policy)
{
    auto run = [](QPointer<PolicyListPanel> self, QPointer<ProviderContainer> container, Policy policy) -> QCoro::Task<> {
        try {
            auto task = container->read(desktopConnectionControllerProvider)->selectPolicy(std::move(policy));
            co_await std::move(task);
        } catch (const std::exception &error) {
            if (self) {
                showSnackBar(self, errorText(error));
            }
        }
    };
    QCoro::connect(run(this, m_container, policy), this, [] {});
}

// Up to two questions come before the removal: whether to delete, and, if the policy is selected
// or in the editor, whether unsaved edits may go. A no to either leaves the store unchanged.
void PolicyListPanel::confirmDelete(const Policy &policy)
{
    auto run = [](QPointer<PolicyListPanel> self, QPointer<ProviderContainer> container, Policy policy) -> QCoro::Task<> {
        ConfirmDialogTexts texts {
            vesk::tr(self.data(), QStringLiteral("Delete policy"), QStringLiteral("删除策略")),
            vesk::tr(self.data(), QStringLiteral("Delete"), QStringLiteral("确定要删除")) + QStringLiteral(" 「") + policy.name
                + QStringLiteral("」?"),
            vesk::tr(self.data(), QStringLiteral("Cancel"), QStringLiteral("取消")),
            vesk::tr(self.data(), QStringLiteral("Delete"), QStringLiteral("删除")),
            true,
        };
        auto question = showConfirmDialog(self, texts);
        const bool yes = co_await std::move(question);
        if (!yes || !policy.id || !self || !container) {
            co_return;
        }
        const qint64 id = *policy.id;
        const auto selected = container->read(selectedPolicyIdProvider);
        // This reference points into the provider's state and is used before the next await only,
        // because the draft may be replaced during the wait.
        const auto &draft = container->read(policyDraftProvider)->draft();
        if (selected->value() == id || (draft && draft->draft().id == id)) {
            auto discard = container->read(policyEditorActionsProvider)->confirmDiscard(self);
            const bool go = co_await std::move(discard);
            if (!go || !self || !container) {
                co_return;
            }
        }
        try {
            const auto list = container->read(policyListProvider);
            auto removal = list->remove(id);
            co_await std::move(removal);
            // The selection is read again after the removal, as the user may have picked another
            // policy meanwhile; that choice is kept. If the removed id is still selected, the
            // first remaining policy takes over: with 1 and 2 left, that is 1, and with none left
            // the selection becomes empty.
            if (container && selected->value() == id) {
                const std::vector<Policy> now = list->policies();
                selected->setValue(now.empty() ? std::nullopt : now.front().id);
            }
        } catch (const std::exception &error) {
            if (self) {
                showSnackBar(self,
                    vesk::tr(self.data(), QStringLiteral("Delete failed"), QStringLiteral("删除失败")) + QStringLiteral(": ")
                        + errorText(error));
            }
        }
    };
    QCoro::connect(run(this, m_container, policy), this, [] {});
}

// The order matters: both questions come before the store is touched, and the draft and the
// connection are dealt with only after the restore has succeeded. An exception skips the steps
// that follow it and ends in the message.
void PolicyListPanel::confirmRestoreBuiltins()
{
    auto run = [](QPointer<PolicyListPanel> self, QPointer<ProviderContainer> container) -> QCoro::Task<> {
        ConfirmDialogTexts texts {
            vesk::tr(self.data(), QStringLiteral("Restore built-in policies"), QStringLiteral("还原内置策略")),
            vesk::tr(self.data(),
                QStringLiteral(
                    "All built-in policies will return to their default rules. Custom policies will stay unchanged."),
                QStringLiteral("所有内置策略将恢复默认规则；自建策略不会改变。")),
            vesk::tr(self.data(), QStringLiteral("Cancel"), QStringLiteral("取消")),
            vesk::tr(self.data(), QStringLiteral("Restore"), QStringLiteral("还原")),
        };
        auto question = showConfirmDialog(self, texts);
        const bool yes = co_await std::move(question);
        if (!yes || !self || !container) {
            co_return;
        }
        auto discard = container->read(policyEditorActionsProvider)->confirmDiscard(self);
        const bool go = co_await std::move(discard);
        if (!go || !self || !container) {
            co_return;
        }
        try {
            auto restore = container->read(policyListProvider)->restoreBuiltins();
            co_await std::move(restore);
            if (!container) {
                co_return;
            }
            // Dropped after the restore, because a draft made before it may still hold the earlier
            // rules of a built-in policy.
            container->read(policyDraftProvider)->discard();
            const auto &active = container->read(activePolicyProvider)->value();
            // A restore leaves custom policies unchanged, so the connection needs its
            // configuration again only when the active policy is a built-in one.
            if (active && active->isBuiltin) {
                auto reapply = container->read(desktopConnectionControllerProvider)->reconfigureIfConnected();
                co_await std::move(reapply);
            }
            if (self) {
                showSnackBar(self, vesk::tr(self.data(), QStringLiteral("Built-in policies restored"), QStringLiteral("内置策略已还原")));
            }
        } catch (const std::exception &error) {
            if (self) {
                showSnackBar(self,
                    vesk::tr(self.data(), QStringLiteral("Restore failed"), QStringLiteral("还原失败")) + QStringLiteral(": ")
                        + errorText(error));
            }
        }
    };
    QCoro::connect(run(this, m_container), this, [] {});
}

// Puts a prefilled policy into the draft and stores nothing. The tiles come from the policy list
// and not from the draft, so the new policy has no tile until it is saved.
void PolicyListPanel::createNew()
{
    auto run = [](QPointer<PolicyListPanel> self, QPointer<ProviderContainer> container) -> QCoro::Task<> {
        auto discard = container->read(policyEditorActionsProvider)->confirmDiscard(self);
        const bool go = co_await std::move(discard);
        if (!go || !self || !container) {
            co_return;
        }
        Policy policy;
        policy.name = vesk::tr(self.data(), QStringLiteral("New policy"), QStringLiteral("新建策略"));
        policy.description = vesk::tr(self.data(), QStringLiteral("Custom routing rules"), QStringLiteral("自定义分流规则"));
        policy.emoji = QStringLiteral("✨");
        policy.isBuiltin = false;
        container->read(policyDraftProvider)->startNew(std::move(policy));
    };
    QCoro::connect(run(this, m_container), this, [] {});
}

void PolicyListPanel::changeEvent(QEvent *event)
{
    // The texts are fixed when the widgets are made, so a new language needs new widgets.
    if (event->type() == QEvent::LanguageChange) {
        rebuild();
    }
    QWidget::changeEvent(event);
}

// Draws into the one pixel the constructor keeps free beside the scroll area: at a width of 192
// that is x = 191, or x = 0 when the layout runs from right to left.
void PolicyListPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The line parts the list from the editor beside it, on its trailing side.
    const int edge = layoutDirection() == Qt::RightToLeft ? 0 : width() - 1;
    painter.fillRect(QRect(edge, 0, 1, height()), AppPalette::color(AppPalette::hairline));
}

} // namespace vesk
