#pragma once

#include <QAccessible>

class QAccessibleInterface;

namespace vesk {

class NodesTableList;

// The automation key of an element that is painted, not a widget of its own (the rows of a nodes table and
// their cells): read as this text of its accessibility node. Widgets carry their key as objectName.
constexpr QAccessible::Text kAutomationKeyText = QAccessible::UserText;

// Makes the rows of every nodes table visible to accessibility without a widget per row: the list's node
// has one child per visible row ("node-row-" + id, selectable, its selected state the table's selection),
// and each row has the children "node-selection-" + id (checked while selected), "node-ip-type-" + id,
// "node-ip-risk-" + id and, when rows can be reordered, "node-drag-" + id. Row nodes are made only when
// asked for. Idempotent; GUI thread only.
void installNodesTableAccessibility();

// Tells assistive tools that the list's current row or selection changed (only while one listens).
void notifyNodesTableFocus(NodesTableList *list, int row);
void notifyNodesTableSelection(NodesTableList *list);

} // namespace vesk
