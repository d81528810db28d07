#include "app/BrowsePane.h"

#include "app/CCheckListCtrl.h"
#include "app/CXHtmlTree.h"

#include <QSplitter>

#include <algorithm>

namespace imagrex {

namespace {
constexpr int kTreeLeastWidth = 24; // in average characters
} // namespace

BrowsePane makeBrowsePane(QWidget* page, BrowseTree& tree, int treeStretch, int listStretch) {
    BrowsePane pane{};
    pane.split = new QSplitter(Qt::Horizontal, page);
    pane.tree = new CXHtmlTree(pane.split);
    pane.treeModel = new BrowseTreeModel(tree, page);
    pane.tree->setModel(pane.treeModel);
    pane.list = new CCheckListCtrl(pane.split);
    pane.listModel = new FileListModel(tree, page);
    pane.list->setListModel(pane.listModel);
    pane.split->addWidget(pane.tree);
    pane.split->addWidget(pane.list);
    pane.split->setStretchFactor(0, treeStretch);
    pane.split->setStretchFactor(1, listStretch);
    pane.split->setChildrenCollapsible(false);
    // The tree keeps room for a few levels of names however the list is
    // sized, and the handle between them is wide enough to take with the mouse.
    pane.tree->setMinimumWidth(kTreeLeastWidth * pane.tree->fontMetrics().averageCharWidth());
    pane.split->setHandleWidth(std::max(pane.split->handleWidth(), 6));
    // At first the list gets the width its columns want and the tree the rest.
    pane.split->setSizes({pane.tree->sizeHint().width(), pane.list->sizeHint().width()});
    QObject::connect(pane.treeModel, &BrowseTreeModel::checksChanged, pane.listModel, &FileListModel::treeChecksChanged);
    QObject::connect(pane.listModel, &FileListModel::checksChanged, pane.tree->viewport(), qOverload<>(&QWidget::update));
    QObject::connect(pane.treeModel, &BrowseTreeModel::checksChanged, pane.tree->viewport(), qOverload<>(&QWidget::update));
    return pane;
}

} // namespace imagrex
