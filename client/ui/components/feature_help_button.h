#pragma once

#include "client/core/help/feature_help.h"

#include <QAbstractButton>

namespace vesk {

class FeatureHelpDialog;

// The small help button of a page toolbar or a dialog's title row ("feature-help-<topic>"). A click opens
// the topic's help dialog in the window's top overlay, in the language of the page that holds the button.
// GUI thread only.
class FeatureHelpButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit FeatureHelpButton(FeatureHelpTopic topic, QWidget *parent = nullptr);

    FeatureHelpTopic topic() const { return m_topic; }

    // Opens the help dialog as a click does; returns it (owned by its overlay).
    FeatureHelpDialog *openHelp();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    void retranslate();

    FeatureHelpTopic m_topic;
};

} // namespace vesk
