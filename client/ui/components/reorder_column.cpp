/*
 * Lets the user reorder rows by mouse or arrow keys without changing the order itself. A handle,
 * once given its column and row through attach(), passes global mouse positions to beginDrag,
 * dragTo and endDrag, or a step of one to moveRow. The column turns a position into a gap between
 * rows and reports the result through moved(). The rows stay where they are until the owner calls
 * setRows again.
 */
#include "client/ui/components/reorder_column.h"

#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace vesk {

DragHandle::DragHandle(QWidget *parent)
    : QWidget(parent)
{
    setCursor(Qt::OpenHandCursor);
    setFixedSize(16, 24);
    // Tab only, so pressing the handle to drag does not take the focus from another control.
    setFocusPolicy(Qt::TabFocus);
    setProperty("focusRingRadius", 4);
}

void DragHandle::attach(ReorderColumn *column, QWidget *row)
{
    m_column = column;
    m_row = row;
}

void DragHandle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPixmap grip = AppIcons::pixmap(QStringLiteral("grip-vertical"), AppPalette::color(AppPalette::textMuted), 14,
        devicePixelRatioF());
    painter.drawPixmap(QPoint((width() - 14) / 2, (height() - 14) / 2), grip);
}

void DragHandle::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_column && m_row) {
        m_column->beginDrag(m_row);
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void DragHandle::mouseMoveEvent(QMouseEvent *event)
{
    if (m_column && m_column->isDragging()) {
        // Qt keeps sending moves to the pressed widget while the button is held, so the drag goes
        // on outside the handle.
        m_column->dragTo(event->globalPosition().toPoint());
    }
}

void DragHandle::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) && m_column && m_row) {
        event->accept();
        // The column may place its rows again (and this handle with them) inside moveRow.
        QPointer<ReorderColumn> column = m_column;
        column->moveRow(m_row, event->key() == Qt::Key_Down ? 1 : -1);
        return;
    }
    QWidget::keyPressEvent(event);
}

void DragHandle::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_column && m_column->isDragging()) {
        // The column may rebuild (and this handle go) inside endDrag.
        QPointer<ReorderColumn> column = m_column;
        column->endDrag(event->globalPosition().toPoint());
    }
}

ReorderColumn::ReorderColumn(QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ReorderColumn::setRows(const QList<QWidget *> &rows)
{
    auto *column = static_cast<QVBoxLayout *>(layout());
    for (const QPointer<QWidget> &old : std::as_const(m_rows)) {
        if (old && !rows.contains(old.data())) {
            column->removeWidget(old);
            old->hide();
        }
    }
    m_rows.clear();
    for (int i = 0; i < rows.size(); ++i) {
        QWidget *row = rows[i];
        // Taking the row out first keeps index i right: the layout's first i items are then the
        // rows placed so far.
        column->removeWidget(row);
        column->insertWidget(i, row);
        row->show();
        m_rows.append(row);
    }
    updateGeometry();
}

void ReorderColumn::moveRow(QWidget *row, int step)
{
    int from = -1;
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i] == row) {
            from = i;
        }
    }
    // With four rows, row 1 moved down has target 2 and is reported as moved(1, 3); moved up it is
    // moved(1, 0). The clamp turns a step past either end into no move.
    const int target = std::clamp(from + step, 0, int(m_rows.size()) - 1);
    if (from < 0 || step == 0 || target == from) {
        return;
    }
    // The drag-list convention counts the target before the row was taken out.
    emit moved(from, target > from ? target + 1 : target);
}

void ReorderColumn::beginDrag(QWidget *row)
{
    m_dragged = row;
    m_dropIndex = int(m_rows.indexOf(row));
    update();
}

// Counts the rows whose centre lies above the pointer, the dragged row included, so the result
// runs from 0 to the number of rows. With 24 px rows 6 px apart the centres are at 11, 41 and 71,
// and y = 50 gives 2.
int ReorderColumn::targetIndex(const QPoint &globalPos) const
{
    const int y = mapFromGlobal(globalPos).y();
    int index = 0;
    for (const QPointer<QWidget> &row : m_rows) {
        if (row && y > row->geometry().center().y()) {
            ++index;
        }
    }
    return index;
}

void ReorderColumn::dragTo(const QPoint &globalPos)
{
    m_dropIndex = targetIndex(globalPos);
    update();
}

void ReorderColumn::endDrag(const QPoint &globalPos)
{
    const int oldIndex = int(m_rows.indexOf(m_dragged));
    const int newIndex = targetIndex(globalPos);
    // Cleared before moved() goes out, because a receiver may place the rows again or delete this
    // column; no member is touched after the signal.
    m_dragged = nullptr;
    m_dropIndex = -1;
    update();
    // Dropping a row just above or just below itself leaves it where it was.
    if (oldIndex < 0 || newIndex == oldIndex || newIndex == oldIndex + 1) {
        return;
    }
    Q_EMIT moved(oldIndex, newIndex);
}

void ReorderColumn::paintEvent(QPaintEvent *)
{
    if (!m_dragged || m_dropIndex < 0) {
        return;
    }
    int y = 0;
    if (m_dropIndex < m_rows.size() && m_rows[m_dropIndex]) {
        // Half of the 6 px spacing set in the constructor, which puts the 2 px line in the middle
        // of the gap: a row starting at 30 gives pixels 26 and 27. The two numbers must change
        // together.
        y = m_rows[m_dropIndex]->geometry().top() - 3;
    } else if (!m_rows.isEmpty() && m_rows.last()) {
        y = m_rows.last()->geometry().bottom() + 3;
    }
    QPainter painter(this);
    painter.fillRect(QRect(0, qMax(0, y - 1), width(), 2), AppPalette::color(AppPalette::accentLight));
}

} // namespace vesk
