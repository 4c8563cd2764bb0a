#pragma once

#include "client/core/async/generation.h"
#include "client/features/nodes/models/node_enums.h"
#include "client/features/nodes/services/node_link_parser.h"

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace vesk {

class ProviderContainer;

// The import-links dialog's preview rows: one parsed link a row, painted (no widget per link), so that ten
// thousand pasted links cost one list. Qt::DisplayRole is the link's name. GUI thread only.
class ParsedLinksModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void setLinks(std::vector<ParsedNodeLink> links);
    const std::vector<ParsedNodeLink> &links() const { return m_links; }
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    std::vector<ParsedNodeLink> m_links;
};

// The import-links dialog ("node-import-dialog"): pasted share links are parsed into a preview once typing
// pauses, off the event loop, so that a paste of thousands of links never stalls the window; only the
// latest text's outcome is shown. "node-import-submit" imports them through the node list and closes with
// a snack bar. GUI thread only.
class AddNodeDialog : public QWidget {
    Q_OBJECT
public:
    // How long the text must rest before it is read.
    static constexpr int kParsePauseMs = 200;

    AddNodeDialog(ProviderContainer &container, const QString &initialLinks, QWidget *parent = nullptr);

    const std::vector<ParsedNodeLink> &preview() const { return m_model->links(); }
    QString errorText() const;
    bool submitting() const { return m_submitting; }
    // True while the shown preview is not yet that of the current text (a read waits or runs).
    bool parsePending() const;
    QListView *previewList() const { return m_list; }
    // The links box takes the keyboard (when the dialog opens).
    void focusLinks();

signals:
    void closeRequested();
    // The preview (or the error) now shows the outcome of reading the current text.
    void previewSettled();

private:
    // True while the preview is not that of `text` (the box's text).
    bool pendingFor(const QString &text) const;
    void onLinksChanged();
    void startParse();
    QCoro::Task<> parse(QString text);
    void rebuildPreview();
    void updateControls();
    QCoro::Task<> submit();

    ProviderContainer &m_container;
    QPlainTextEdit *m_links;
    QLabel *m_error;
    QWidget *m_previewBox;
    QLabel *m_count;
    ParsedLinksModel *m_model;
    QListView *m_list;
    QWidget *m_nameBox;
    QLineEdit *m_name;
    QPushButton *m_cancel;
    QPushButton *m_import;
    QTimer *m_pause;
    Generation m_parses;
    // The text whose outcome the preview shows; a null string before the first read.
    QString m_parsedText;
    bool m_submitting = false;
};

// Opens the import-links dialog with `initialLinks` previewed at once; completes when it closes.
QCoro::Task<> showAddNodeDialog(ProviderContainer &container, QWidget *context, QString initialLinks = {});

// Where the QR-image import gets its file: the chosen path, or none when the user cancels. The default
// opens the file-open picker ("node-qr-image-picker", without blocking the event loop); tests may replace it,
// and an empty picker brings the default back.
using QrImagePicker = std::function<QCoro::Task<std::optional<QString>>(QWidget *context)>;
void setQrImagePicker(QrImagePicker picker);

// What a protocol entry of the menu opens: the parameter form of a new node of that protocol (by default the
// node parameter dialog; tests may replace it).
using NodeParameterFormOpener = std::function<QCoro::Task<>(ProviderContainer &, QWidget *context, NodeProtocol)>;
void setNodeParameterFormOpener(NodeParameterFormOpener opener);

// The toolbar's "Add node" control ("add-node-menu"): a menu with "Import links", "Add from QR image" and one
// entry per protocol. While a QR import runs it shows a spinner and the menu cannot open.
class AddNodeMenu : public QAbstractButton {
    Q_OBJECT
public:
    explicit AddNodeMenu(ProviderContainer &container, QWidget *parent = nullptr);

    bool importingQr() const { return m_importing; }
    // The open menu, else null.
    QMenu *menu() const { return m_menu; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Opened from the keyboard, the menu starts with its first entry selected so that the arrows and Enter act
    // at once.
    void openMenu(bool fromKeyboard = false);
    QCoro::Task<> importQrImage();

    ProviderContainer &m_container;
    bool m_importing = false;
    QPointer<QMenu> m_menu;
};

} // namespace vesk
