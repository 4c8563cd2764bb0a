#pragma once

#include <QWidget>

#include <functional>

namespace vesk {

// The app's small on/off switch (42 x 26). Stateless: it shows `value` and asks the owner for a change
// through `onChanged` with the opposite value; the owner sets the new value. Without `onChanged` the
// switch is disabled, shows its value faded and ignores clicks. It takes the keyboard focus, and Space or Enter
// flips it as a click does. GUI thread only.
class CompactSwitch : public QWidget {
    Q_OBJECT
public:
    using OnChanged = std::function<void(bool)>;

    explicit CompactSwitch(QWidget *parent = nullptr);
    CompactSwitch(bool value, OnChanged onChanged, QWidget *parent = nullptr);

    bool value() const { return m_value; }
    void setValue(bool value);

    // An empty function disables the switch.
    void setOnChanged(OnChanged onChanged);
    bool hasOnChanged() const { return bool(m_onChanged); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateCursor();

    bool m_value = false;
    bool m_pressed = false;
    OnChanged m_onChanged;
};

} // namespace vesk
