#pragma once

class QSplitter;
class QWidget;

namespace imagrex {

class BrowseTree;
class BrowseTreeModel;
class CCheckListCtrl;
class CXHtmlTree;
class FileListModel;

// The check-box tree and the file list side by side over one BrowseTree.
// The list's rows are the tree's items, so a check made in either shows in
// both. The models belong to page; the views to the splitter, whose handle
// the user drags to share the width between them (the tree never narrower
// than a few levels of names need).
struct BrowsePane {
    QSplitter* split;
    CXHtmlTree* tree;
    BrowseTreeModel* treeModel;
    CCheckListCtrl* list;
    FileListModel* listModel;
};
BrowsePane makeBrowsePane(QWidget* page, BrowseTree& tree, int treeStretch, int listStretch);

} // namespace imagrex
