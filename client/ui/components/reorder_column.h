#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

namespace vesk {

class ReorderColumn;

// The grip of a row in a ReorderColumn: pressing it starts dragging its row at once; moving and releasing
// the mouse move the drop mark and finish the drag. It takes the keyboard focus from Tab: the Up and Down
// arrows move its row one place. GUI thread only.
class DragHandle : public QWidget {
    Q_OBJECT
public:
    explicit DragHandle(QWidget *parent = nullptr);
    // The column and the row this handle drags (set by the row's owner when it places the row).
    void attach(ReorderColumn *column, QWidget *row);
    QSize sizeHint() const override { return { 16, 24 }; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QPointer<ReorderColumn> m_column;
    QPointer<QWidget> m_row;
};

// A column of rows that the user reorders by dragging their handles. It does not scroll by itself and takes
// the height of its rows. It only reports a finished drag (moved) with the drag-list convention: the row's old
// index and the target index counted before the row was taken out; the owner changes its list and places
// the rows again. GUI thread only.
class ReorderColumn : public QWidget {
    Q_OBJECT
public:
    explicit ReorderColumn(QWidget *parent = nullptr);

    // Shows exactly these rows in this order (reparented to the column); rows no longer listed are hidden
    // and left to their owner.
    void setRows(const QList<QWidget *> &rows);
    const QList<QPointer<QWidget>> &rows() const { return m_rows; }

    void beginDrag(QWidget *row);
    void dragTo(const QPoint &globalPos);
    void endDrag(const QPoint &globalPos);
    bool isDragging() const { return m_dragged != nullptr; }
    // Moves `row` by `step` places (clamped to the column), reported as a finished drag would be.
    void moveRow(QWidget *row, int step);

signals:
    void moved(int oldIndex, int newIndex);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int targetIndex(const QPoint &globalPos) const;

    QList<QPointer<QWidget>> m_rows;
    QPointer<QWidget> m_dragged;
    int m_dropIndex = -1;
};

} // namespace vesk
