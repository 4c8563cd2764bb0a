#pragma once

#include "client/features/dashboard/ui/dashboard_format.h"
#include "client/features/node_groups/models/node_group.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_subscription.h"
#include "client/features/policy/models/policy.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <variant>
#include <vector>

class QLabel;
class QLineEdit;
class QListView;
class QToolButton;
class QVBoxLayout;

namespace vesk {
class OverlayLayer;
class ProviderContainer;
}

namespace vesk::dashboard {

// A choice of the node picker that is not a node.
enum class NodePickerAction { clearFrontProxy };
using NodePickerChoice = std::variant<Node, NodePickerAction>;

// The frame every picker shares: a title, the content, and "Cancel" ("picker-cancel"); shown in the
// window's top overlay over a darkening barrier. A click outside, Escape or Cancel close it without a
// choice. Emits closed() once. GUI thread only.
class PickerDialog : public QWidget {
    Q_OBJECT
public:
    PickerDialog(const QString &title, QWidget *content, QSize contentSize, QWidget *parent = nullptr);

    // Opens `dialog` over `origin`'s window.
    static void open(PickerDialog *dialog, QWidget *origin);
    void close();
    QString title() const;

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<OverlayLayer> m_layer;
    QLabel *m_title;
    bool m_closed = false;
};

// The rows of the node picker: a header per section, then its nodes. Role kKeyRole gives each row's
// automation key ("node-picker-source-<id|mine>", "node-picker-node-<id>").
class NodePickerModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kKeyRole = Qt::UserRole + 1;
    static constexpr int kKindRole = Qt::UserRole + 2; // 0 header, 1 node

    struct Row {
        bool header = false;
        QString title;
        int count = 0;
        bool subscription = false;
        Node node;
        QString key;
    };

    explicit NodePickerModel(QObject *parent = nullptr);
    void setSections(const std::vector<PickerSection> &sections);
    const Row &row(int index) const { return m_rows[std::size_t(index)]; }
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    std::vector<Row> m_rows;
};

// Nodes (or front proxies) grouped by their subscription, with a token search over name, server, port,
// protocol, country and section title; Enter takes the only node shown. GUI thread only.
class NodePickerDialog : public QWidget {
    Q_OBJECT
public:
    NodePickerDialog(std::vector<Node> nodes, std::vector<NodeSubscription> subscriptions, std::optional<qint64> selectedId,
        bool frontProxyMode, QWidget *parent = nullptr);

    // The dialog in its frame; `done` gets the choice, or none when it closed without one.
    static PickerDialog *open(QWidget *origin, std::vector<Node> nodes, std::vector<NodeSubscription> subscriptions,
        std::optional<qint64> selectedId, bool frontProxyMode, std::function<void(std::optional<NodePickerChoice>)> done);

    QLineEdit *searchField() const { return m_search; }
    QListView *list() const { return m_list; }
    NodePickerModel *model() const { return m_model; }
    QString emptyText() const;
    const std::vector<PickerSection> &sections() const { return m_sections; }
    std::optional<qint64> selectedId() const { return m_selectedId; }

signals:
    void chosen(const NodePickerChoice &choice);

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refilter();
    void submit();

    std::vector<Node> m_nodes;
    std::vector<NodeSubscription> m_subscriptions;
    std::optional<qint64> m_selectedId;
    bool m_frontProxyMode;
    std::vector<PickerSection> m_sections;
    QLineEdit *m_search;
    QToolButton *m_clear;
    QListView *m_list;
    NodePickerModel *m_model;
    QLabel *m_empty;
};

// The node-group picker: each group with its strategy and the number of its members that exist.
PickerDialog *openGroupPicker(ProviderContainer &container, QWidget *origin, std::vector<NodeGroup> groups,
    std::optional<qint64> selectedId, std::function<void(std::optional<NodeGroup>)> done);
// The policy picker: each policy with its emoji, description or rule count.
PickerDialog *openPolicyPicker(QWidget *origin, std::vector<Policy> policies, std::optional<qint64> selectedId,
    std::function<void(std::optional<Policy>)> done);
// The subscription picker: each subscription with the number of node ids it lists.
PickerDialog *showSubscriptionPicker(QWidget *origin, std::optional<qint64> selectedId,
    std::vector<NodeSubscription> subscriptions, std::function<void(std::optional<NodeSubscription>)> done);

} // namespace vesk::dashboard
