#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>

class QPainter;

namespace vesk::dashboard {

// The dashboard's glyph names: "app:home" and "app:nodeGroups" are the sidebar's own marks (so the connect
// button and the group tiles match the navigation), any other name is a line glyph of AppIcons.
void paintGlyph(QPainter &painter, const QString &name, const QRectF &box, const QColor &color);

// A square view of one glyph. GUI thread only.
class GlyphView : public QWidget {
    Q_OBJECT
public:
    GlyphView(QString name, QColor color, int size, QWidget *parent = nullptr);
    void setGlyph(const QString &name, const QColor &color);
    QString glyph() const { return m_name; }
    QSize sizeHint() const override { return { m_size, m_size }; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    QColor m_color;
    int m_size;
};

} // namespace vesk::dashboard
