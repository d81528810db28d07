#pragma once

#include "browse/BrowseTree.h"
#include "core/FileSystemView.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QIcon>
#include <QTreeView>

#include <optional>
#include <vector>

namespace imagrex {

// What the list shows of a carved file beside its name.
struct CarvedColumns {
    std::int64_t size = 0;
    std::int64_t offset = 0; // where it starts in the volume
    QString type;            // its extension
};

// One row of the file list: a file of the folder clicked in the tree (its
// check is the tree item's), or a search result (with a check of its own).
struct FileRow {
    TreeItemId item = 0; // the tree item shown; 0 for a search result
    FileSystemView::Entry entry = -1;
    QString name;                                // the first column: the name, or a search result's path
    std::vector<FileSystemView::Entry> folders; // a search result's folders, from the first level
    bool deleted = false;
    bool namesOnly = false; // only the name is shown
    bool checked = false;   // a search result's own check
    std::optional<EntryListTexts> texts;
    std::optional<CarvedColumns> carved;
};

// The rows of the file list with their six columns. The reader's texts of a
// row are read when the row is first drawn, but never while a worker uses
// the reader (setViewBusy): such rows stay blank until it is done.
class FileListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    FileListModel(BrowseTree& tree, QObject* parent);

    void setView(FileSystemView* view) { m_view = view; }
    // The columns of carved files: name, size, offset and type, in place of
    // the file system's times and attributes.
    void setCarvedColumns(bool carved);
    bool carvedColumns() const { return m_carved; }
    void setViewBusy(bool busy);
    // Replaces the rows with a folder's files (their checks are the tree's).
    void showFolderRows(std::vector<FileRow> rows);
    // Empties the list for the results of a search.
    void startSearchResults();
    void appendSearchResults(std::vector<FileRow> rows);
    void clear();
    bool showsSearchResults() const { return m_searchResults; }
    const std::vector<FileRow>& rows() const { return m_rows; }

    bool rowChecked(int row) const;
    // True when there are rows and every one is checked.
    bool allChecked() const;
    // What the header's check box shows.
    bool headerChecked() const { return m_headerChecked; }
    void setAllChecked(bool checked);
    // The tree's checks changed: redraw the check boxes of folder rows.
    void treeChecksChanged();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

signals:
    // A row's check changed (for folder rows, the tree's check with it).
    void checksChanged();

private:
    void updateHeader();
    const EntryListTexts* textsOf(int row) const;

    BrowseTree& m_tree;
    FileSystemView* m_view = nullptr;
    bool m_viewBusy = false;
    bool m_carved = false;
    bool m_searchResults = false;
    bool m_headerChecked = false;
    mutable std::vector<FileRow> m_rows;
    QIcon m_checkedIcon;
    QIcon m_uncheckedIcon;
};

// The list's header: the first column's check box checks or unchecks every
// row, and shows checked exactly when every row is.
class CCheckHeadCtrl final : public QHeaderView {
    Q_OBJECT
public:
    explicit CCheckHeadCtrl(QWidget* parent = nullptr);

signals:
    void checkBoxClicked();
};

// The file list of the scan page, in report view with check boxes.
class CCheckListCtrl final : public QTreeView {
    Q_OBJECT
public:
    explicit CCheckListCtrl(QWidget* parent = nullptr);
    FileListModel* listModel() const;
    CCheckHeadCtrl* checkHeader() const { return m_header; }
    void setListModel(FileListModel* model);

private:
    CCheckHeadCtrl* m_header;
};

// A check box picture in the style's look, checked or not.
QIcon checkBoxIcon(bool checked);

} // namespace imagrex
