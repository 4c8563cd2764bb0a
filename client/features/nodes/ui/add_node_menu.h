#pragma once

#include "client/features/nodes/models/node_enums.h"
#include "client/features/nodes/services/node_link_parser.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace vesk {

class ProviderContainer;

// The import-links dialog ("node-import-dialog"): pasted share links are parsed live into a preview;
// "node-import-submit" imports them through the node list and closes with a snack bar. GUI thread only.
class AddNodeDialog : public QWidget {
    Q_OBJECT
public:
    AddNodeDialog(ProviderContainer &container, const QString &initialLinks, QWidget *parent = nullptr);

    const std::vector<ParsedNodeLink> &preview() const { return m_preview; }
    QString errorText() const;
    bool submitting() const { return m_submitting; }

signals:
    void closeRequested();

private:
    void onLinksChanged();
    void rebuildPreview();
    void updateControls();
    QCoro::Task<> submit();

    ProviderContainer &m_container;
    QPlainTextEdit *m_links;
    QLabel *m_error;
    QWidget *m_previewBox;
    QLabel *m_count;
    QVBoxLayout *m_rows;
    QWidget *m_nameBox;
    QLineEdit *m_name;
    QPushButton *m_cancel;
    QPushButton *m_import;
    std::vector<ParsedNodeLink> m_preview;
    bool m_submitting = false;
};

// Opens the import-links dialog with `initialLinks` previewed at once; completes when it closes.
QCoro::Task<> showAddNodeDialog(ProviderContainer &container, QWidget *context, QString initialLinks = {});

// Where the QR-image import gets its file: the chosen path, or none when the user cancels. The default
// opens the file-open picker (without blocking the event loop); tests replace it.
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

private:
    void openMenu();
    QCoro::Task<> importQrImage();

    ProviderContainer &m_container;
    bool m_importing = false;
    QPointer<QMenu> m_menu;
};

} // namespace vesk
