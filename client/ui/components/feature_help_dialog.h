#pragma once

#include "client/core/help/feature_help.h"
#include "client/ui/components/desktop_locale_scope.h"

#include <QPointer>
#include <vector>

class QAbstractButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace vesk {

class OverlayLayer;

// The help of one feature ("feature-help-dialog"): a header with the topic's title and a close button
// ("feature-help-close"), then the sections in a scrolling body ("feature-help-scroll"). The dialog is
// its own language scope, so it speaks the language it was opened with wherever it sits. Texts are
// selectable; example boxes are always laid out left to right. GUI thread only.
class FeatureHelpDialog : public DesktopLocaleScope {
    Q_OBJECT
public:
    FeatureHelpDialog(FeatureHelpTopic topic, const QString &language, QWidget *parent = nullptr);

    // Shows the topic's help in the top overlay of `origin`'s window, over a darkening barrier that closes
    // it when clicked (as do Escape and the close button), in the language in force for `origin`.
    static FeatureHelpDialog *open(FeatureHelpTopic topic, QWidget *origin);

    FeatureHelpTopic topic() const { return m_topic; }

    // The resolved title and sections as shown.
    QString titleText() const;
    std::vector<HelpSectionText> sectionTexts() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

signals:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    // Page Up/Down, Home, End and the up and down arrows scroll the text: its scroll area takes no Tab stop, and
    // the labels take no keyboard focus.
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct SectionLabels {
        QLabel *title;
        QLabel *body;
    };

    void retranslate();

    FeatureHelpTopic m_topic;
    QLabel *m_title;
    QAbstractButton *m_close;
    QScrollArea *m_scroll;
    QWidget *m_header;
    QWidget *m_body;
    std::vector<SectionLabels> m_sections;
    std::vector<HelpSectionText> m_resolved;
};

} // namespace vesk
