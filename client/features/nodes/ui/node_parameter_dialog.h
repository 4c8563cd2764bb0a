#pragma once

#include "client/core/i18n/app_i18n.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_enums.h"
#include "client/features/nodes/models/node_parameter_field.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <map>
#include <optional>
#include <set>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vesk {

class BusyIndicator;
class ProviderContainer;

// The caption of a parameter form option: the key's English and Chinese names joined with " · " and the key
// (form-only keys without the suffix); a key without a name is its own caption.
TextPair nodeParameterCaption(const QString &key);

// The node parameter form ("node-parameter-dialog"): one editor per option of the protocol's schema, in the
// sections basic, protocol, transport, TLS and (behind a toggle) advanced; two columns from 550 px. Save checks
// the form, writes the share link, reads it back and adds or updates the node through the node list. A node
// whose link cannot be read into the form opens with defaults and can never be saved, so its unread options are
// never overwritten. GUI thread only.
class NodeParameterDialog : public QWidget {
    Q_OBJECT
public:
    NodeParameterDialog(
        ProviderContainer &container, NodeProtocol protocol, std::optional<Node> node, QWidget *parent = nullptr);

    const NodeFormValues &values() const { return m_values; }
    const std::map<QString, QString> &fieldErrors() const { return m_fieldErrors; }
    QString generalError() const { return m_generalError; }
    bool unreadable() const { return m_unreadable; }
    bool saving() const { return m_saving; }
    bool advancedOpen() const { return m_advancedOpen; }
    // Width of the body the editors are laid out in (two columns from 550 px).
    int bodyWidth() const;

    // Sets one option as an edit of its editor would (the editor shows the new text).
    void setValue(const QString &key, const QString &text);
    QCoro::Task<> save();

    QSize sizeHint() const override { return { 760, 4000 }; }

signals:
    void closeRequested();

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Editor {
        NodeParameterField field;
        QWidget *box = nullptr; // caption, input, hint, error
        QLabel *caption = nullptr;
        QWidget *input = nullptr;
        QLabel *hint = nullptr;
        QLabel *error = nullptr;
        QLabel *switchText = nullptr; // boolean: "Enable" / "Off"
        QPushButton *trailing = nullptr; // generate UUID / show or hide
    };

    void buildEditors();
    QWidget *buildInput(Editor &editor);
    void change(const QString &key, const QString &text);
    void relayout();
    void refreshEditor(Editor &editor);
    void refreshAll();
    void retranslate();
    bool revealed(const QString &key) const { return m_revealed.contains(key); }
    void toggleReveal(const QString &key);
    bool portLockedByRange(const QString &key) const;
    Editor *editor(const QString &key);

    ProviderContainer &m_container;
    NodeProtocol m_protocol;
    std::optional<Node> m_node;
    std::vector<NodeParameterField> m_fields;
    NodeFormValues m_values;
    std::vector<Editor> m_editors;
    std::set<QString> m_revealed;
    std::map<QString, QString> m_fieldErrors;
    QString m_generalError;
    bool m_saving = false;
    bool m_unreadable = false;
    bool m_advancedOpen = false;
    bool m_updating = false;
    int m_laidOutColumns = 0;

    QLabel *m_title;
    QPushButton *m_close;
    QScrollArea *m_scroll;
    QWidget *m_body;
    QVBoxLayout *m_bodyColumn;
    std::map<QString, QLabel *> m_sectionTitles;
    QPushButton *m_advancedToggle;
    QLabel *m_error;
    QPushButton *m_cancel;
    QPushButton *m_save;
    BusyIndicator *m_spinner = nullptr;
};

// Opens the form for a new node of `protocol` (no node) or for editing `node`, over a darkening barrier;
// completes when it closes.
QCoro::Task<> showNodeParameterDialog(
    ProviderContainer &container, QWidget *context, NodeProtocol protocol, std::optional<Node> node = {});
// Edits `node` in the form of the protocol its link reads as (its stored protocol when the link does not read).
QCoro::Task<> showEditNodeDialog(ProviderContainer &container, QWidget *context, Node node);

} // namespace vesk
