#pragma once

#include "browse/BrowseTree.h"

#include <QAbstractItemModel>
#include <QIcon>
#include <QTreeView>

#include <unordered_map>
#include <vector>

namespace imagrex {

// A tool-tip that shows a name as it is, markup characters included.
QString plainToolTip(const QString& text);

// The browse tree's items as the tree view sees them: text, folder or file
// picture, red text for deleted entries, and the item's three-state check.
// Expand markers are not shown; an item that has one can be expanded, and
// expanding it asks for its children (loadRequested). The model keeps the
// child lists it has shown; refresh() picks up what the tree gained since.
class BrowseTreeModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    BrowseTreeModel(BrowseTree& tree, QObject* parent);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    TreeItemId itemId(const QModelIndex& index) const;
    QModelIndex indexOf(TreeItemId id) const;
    // Shows the children the tree has gained under an item already shown
    // (a worker's inserts, a folder just loaded).
    void refresh(TreeItemId parent);
    // The same for every item whose children are shown.
    void refreshAll();
    // Items drawn greyed (while a search runs).
    void setGreyed(bool greyed);

signals:
    // The user expanded an item whose children are not loaded yet.
    void loadRequested(imagrex::TreeItemId item);
    // A check changed: the check boxes of other items may show otherwise now.
    void checksChanged();

private:
    struct Shown {
        std::vector<TreeItemId> rows; // children without the marker
        bool marker = false;          // an expand marker stands for unloaded children
    };
    // The children of an item as shown (fetched from the tree on first use).
    const Shown& shown(TreeItemId parent) const;
    Shown read(TreeItemId parent) const;
    bool isMarker(TreeItemId id) const;

    BrowseTree& m_tree;
    mutable std::unordered_map<TreeItemId, Shown> m_shown;   // parent (0: the top) -> its shown children
    mutable std::unordered_map<TreeItemId, int> m_rowOf;      // item -> its row under its parent
    QIcon m_folderIcon;
    QIcon m_fileIcon;
    bool m_greyed = false;
};

// The folder tree of the scan page: an item's check box checks or unchecks
// it with everything below it; a press on an item's label selects it and
// says so (labelClicked), as does choosing an item with the keyboard.
class CXHtmlTree final : public QTreeView {
    Q_OBJECT
public:
    explicit CXHtmlTree(QWidget* parent = nullptr);

    BrowseTreeModel* browseModel() const;
    TreeItemId currentItem() const;
    // Disabled and drawn in grey on a slightly darker background, or back to normal.
    void setGreyed(bool greyed);
    // Whether a point of the viewport lies on the check box of the item there.
    bool onCheckBox(const QPoint& point) const;

signals:
    void labelClicked(imagrex::TreeItemId item);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace imagrex
