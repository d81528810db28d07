/*
 * Presents a list of files as a checkable, sortable table in a tree view, with a header whose
 * first section carries a check-all box. FileListModel keeps FileRow values. A row of a folder's
 * files takes its check from the BrowseTree, while a search result keeps its own flag. Time, size
 * and attribute texts are fetched from the FileSystemView when first shown and cached in the row;
 * while the view is busy they stay blank and sorting waits. CCheckHeadCtrl turns a click on its
 * box into checkBoxClicked, which CCheckListCtrl answers with setAllChecked. CCheckListCtrl fits
 * the other columns to sample texts and gives the name column the rest, until the user drags a
 * column.
 */
#include "app/CCheckListCtrl.h"

#include "app/CXHtmlTree.h"
#include "core/TextFormat.h"

#include "core/TextFormat.h"

#include <QApplication>
#include <QCollator>
#include <QEvent>
#include <QFontMetrics>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <numeric>

namespace imagrex {

namespace {

// Titles follow the Column enum, and data() reads texts by column minus one, so columns 1 to 5 are
// created, accessed, modified, size and attributes.
constexpr std::array<const char*, 6> kColumnTitles = {"File(s) List",      "Creation Time", "Access Time",
                                                      "Modification Time", "Size",          "Attribute"};
// Carved layout: rowOrder sorts columns 0 and 3 as text and columns 1 and 2 as numbers, naming
// them by number since the enum covers only the six-column layout.
constexpr std::array<const char*, 4> kCarvedColumnTitles = {"File(s) List", "Size", "Offset", "Type"};
enum Column { kNameColumn = 0, kCreatedColumn, kAccessedColumn, kModifiedColumn, kSizeColumn, kAttributeColumn };

// Names in the user's language, digits by their number, case ignored. The
// C locale compares code points and ignores the numeric mode, so the list
// falls back to English collation there.
QCollator nameCollator() {
    QLocale locale;
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

// Row indices (into rows as they stand) in the order that puts the rows in
// order of their keys; equal keys keep their order.
template <typename Key, typename Less>
std::vector<std::size_t> orderOf(const std::vector<Key>& keys, Less less, Qt::SortOrder order) {
    std::vector<std::size_t> rows(keys.size());
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    // Descending swaps the comparison's arguments rather than reversing an ascending result, so
    // ties still keep their incoming order: keys {5,3,5} give rows 0,2,1 and not 2,0,1.
    if (order == Qt::AscendingOrder)
        std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return less(keys[a], keys[b]); });
    else
        std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return less(keys[b], keys[a]); });
    return rows;
}

} // namespace

// Draws the style's check box indicator, inset by one pixel, at 16, 24 and 32 pixels into one
// icon, so the header can take the size nearest to what it paints.
QIcon checkBoxIcon(bool checked) {
    QIcon icon;
    QStyle* style = QApplication::style();
    for (int size : {16, 24, 32}) {
        QPixmap pixmap(size, size);
        // Transparent fill leaves only the indicator visible around the inset.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        QStyleOptionButton option;
        option.rect = QRect(1, 1, size - 2, size - 2);
        option.state = QStyle::State_Enabled | (checked ? QStyle::State_On : QStyle::State_Off);
        style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter);
        // The painter is ended before the pixmap is copied into the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Both header icons are built once here; the tree is held by reference, so it must outlive the
// model.
FileListModel::FileListModel(BrowseTree& tree, QObject* parent)
    : QAbstractTableModel(parent), m_tree(tree), m_checkedIcon(checkBoxIcon(true)), m_uncheckedIcon(checkBoxIcon(false)) {}

void FileListModel::setViewBusy(bool busy) {
    m_viewBusy = busy;
    // Nothing is refreshed while busy; rows read then stay blank.
    if (busy) return;
    // Rows drawn blank while the reader was busy get their texts now.
    if (!m_rows.empty()) emit dataChanged(index(0, 1), index(rowCount() - 1, columnCount() - 1));
    // A sort asked for while busy runs now that texts and sizes can be read.
    if (m_sortPending) sort(m_sortColumn, m_sortOrder);
}

// Replaces all rows inside a model reset and leaves search mode. A column sorted earlier is
// applied to the new rows at once, with no layout signals since the reset covers them.
void FileListModel::showFolderRows(std::vector<FileRow> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    m_searchResults = false;
    m_sortPending = false;
    if (m_sortColumn >= 0) {
        // While the reader is busy the rows show in their incoming order until setViewBusy(false)
        // sorts them.
        if (m_viewBusy) m_sortPending = true;
        else orderRows();
    }
    endResetModel();
    updateHeader();
}

// Leaves an empty list in search mode, so later rows keep their own checks; the sort column is
// kept for appendSearchResults.
void FileListModel::startSearchResults() {
    beginResetModel();
    m_rows.clear();
    m_searchResults = true;
    endResetModel();
    updateHeader();
}

void FileListModel::appendSearchResults(std::vector<FileRow> rows) {
    // An empty batch returns early, since beginInsertRows needs at least one row.
    if (rows.empty()) return;
    // Appends after the last row: with 10 rows and 3 new ones, rows 10 to 12 are inserted.
    beginInsertRows({}, rowCount(), rowCount() + static_cast<int>(rows.size()) - 1);
    for (FileRow& row : rows) m_rows.push_back(std::move(row));
    endInsertRows();
    updateHeader();
    // The whole list is sorted again after each batch; sort() itself waits if the reader is busy.
    if (m_sortColumn >= 0) sort(m_sortColumn, m_sortOrder);
}

// Leaves the list empty and out of search mode; the sort column stays.
void FileListModel::clear() { showFolderRows({}); }

bool FileListModel::rowChecked(int row) const {
    // Out-of-range rows count as unchecked.
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size()) return false;
    const FileRow& r = m_rows[static_cast<std::size_t>(row)];
    // Rows with no tree item (item 0) or any row in search mode use the row's own flag; other rows
    // ask the tree.
    return m_searchResults || r.item == 0 ? r.checked : m_tree.isChecked(r.item);
}

bool FileListModel::allChecked() const {
    // An empty list is never "all checked", so the header box shows unchecked.
    if (m_rows.empty()) return false;
    for (int row = 0; row < rowCount(); ++row)
        if (!rowChecked(row)) return false;
    return true;
}

void FileListModel::setAllChecked(bool checked) {
    for (FileRow& row : m_rows) {
        // Same split as rowChecked: own flag for search results and itemless rows, the tree's
        // check otherwise.
        if (m_searchResults || row.item == 0) row.checked = checked;
        else m_tree.setCheck(row.item, checked);
    }
    // Only column 0's check state changes, so only that role is announced.
    if (!m_rows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
    updateHeader();
    emit checksChanged();
}

// Repaints column 0 and the header after the tree changed checks; it emits no checksChanged.
void FileListModel::treeChecksChanged() {
    if (!m_rows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
    updateHeader();
}

// Signals the header only when the all-checked state flips, so section 0 redraws its icon just
// then.
void FileListModel::updateHeader() {
    bool all = allChecked();
    if (all == m_headerChecked) return;
    m_headerChecked = all;
    emit headerDataChanged(Qt::Horizontal, 0, 0);
}

// Const but fills the cache, since m_rows is mutable. Texts are fetched once, only when a view is
// set, it is not busy and the row has an entry. Rows marked namesOnly never get texts.
const EntryListTexts* FileListModel::textsOf(int row) const {
    FileRow& r = m_rows[static_cast<std::size_t>(row)];
    if (r.namesOnly) return nullptr;
    if (!r.texts && m_view && !m_viewBusy && r.entry >= 0) r.texts = m_view->texts(r.entry);
    return r.texts ? &*r.texts : nullptr;
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

// A reset is needed because the number and meaning of the columns change.
void FileListModel::setCarvedColumns(bool carved) {
    beginResetModel();
    m_carved = carved;
    endResetModel();
}

int FileListModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return static_cast<int>(m_carved ? kCarvedColumnTitles.size() : kColumnTitles.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const FileRow& row = m_rows[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    // Only column 0 carries a check state.
    if (role == Qt::CheckStateRole && column == 0) return rowChecked(index.row()) ? Qt::Checked : Qt::Unchecked;
    // Deleted rows show red text in every column.
    if (role == Qt::ForegroundRole && row.deleted) return QColor(255, 0, 0);
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    QString text;
    if (column == 0) {
        text = row.name;
    } else if (m_carved) {
        // In the carved layout a row without carved data leaves columns 1 to 3 blank.
        if (row.carved) {
            if (column == 1) text = QString::fromStdString(formatSizeText(row.carved->size));
            else if (column == 2) text = QString::number(row.carved->offset);
            else text = row.carved->type;
        }
    } else if (const EntryListTexts* t = textsOf(index.row())) {
        // Order matches Column minus one: column 4 (kSizeColumn) reads index 3, t->size.
        const std::string* columns[] = {&t->created, &t->accessed, &t->modified, &t->size, &t->attributes};
        text = QString::fromStdString(*columns[column - 1]);
    }
    // The tooltip shows the same text as the cell, passed through plainToolTip.
    return role == Qt::ToolTipRole ? QVariant(plainToolTip(text)) : QVariant(text);
}

bool FileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != 0) return false;
    FileRow& row = m_rows[static_cast<std::size_t>(index.row())];
    // Only Qt::Checked checks the row; any other state, partial included, unchecks it.
    const bool checked = value.toInt() == Qt::Checked;
    // Search results keep their checks to themselves; a folder's files are the tree's items.
    if (m_searchResults || row.item == 0) row.checked = checked;
    else if (!m_tree.setCheck(row.item, checked)) return false;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    updateHeader();
    emit checksChanged();
    return true;
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Column 0 alone is checkable; no cell is editable.
    if (index.column() == 0) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole)
        return QString::fromUtf8(m_carved ? kCarvedColumnTitles[static_cast<std::size_t>(section)]
                                          : kColumnTitles[static_cast<std::size_t>(section)]);
    // The header's first section shows the check icon that matches m_headerChecked, which
    // updateHeader keeps current.
    if (role == Qt::DecorationRole && section == 0) return m_headerChecked ? m_checkedIcon : m_uncheckedIcon;
    return {};
}

// Builds one key per row for the sort column and returns row indices in sorted order; the rows are
// not moved here.
std::vector<std::size_t> FileListModel::rowOrder() const {
    const std::size_t count = m_rows.size();
    if (m_carved) {
        // Carved files: names and types naturally, sizes and offsets by value.
        if (m_sortColumn == 0 || m_sortColumn == 3) {
            // Sort keys are computed once per row, so each comparison compares prepared keys.
            const QCollator collator = nameCollator();
            std::vector<QCollatorSortKey> keys;
            keys.reserve(count);
            for (const FileRow& row : m_rows)
                keys.push_back(collator.sortKey(m_sortColumn == 0 ? row.name : row.carved ? row.carved->type : QString()));
            return orderOf(keys, [](const QCollatorSortKey& a, const QCollatorSortKey& b) { return a.compare(b) < 0; },
                           m_sortOrder);
        }
        // std::less on std::optional puts an empty key before any value, so rows with no carved
        // data come first when ascending.
        std::vector<std::optional<std::int64_t>> keys(count);
        for (std::size_t row = 0; row < count; ++row)
            if (const auto& carved = m_rows[row].carved) keys[row] = m_sortColumn == 1 ? carved->size : carved->offset;
        return orderOf(keys, std::less<std::optional<std::int64_t>>{}, m_sortOrder);
    }
    if (m_sortColumn == kNameColumn || m_sortColumn == kAttributeColumn) {
        const QCollator collator = nameCollator();
        std::vector<QCollatorSortKey> keys;
        keys.reserve(count);
        for (std::size_t row = 0; row < count; ++row) {
            QString text = m_rows[row].name;
            if (m_sortColumn == kAttributeColumn) {
                const EntryListTexts* texts = textsOf(static_cast<int>(row));
                // Attribute sorting reads, and caches, the row's texts; rows without them sort as
                // an empty string.
                text = texts ? QString::fromStdString(texts->attributes) : QString();
            }
            keys.push_back(collator.sortKey(text));
        }
        return orderOf(keys, [](const QCollatorSortKey& a, const QCollatorSortKey& b) { return a.compare(b) < 0; },
                       m_sortOrder);
    }
    // Sizes and times by value; rows without one (names only, no time kept) come first.
    std::vector<std::optional<std::int64_t>> keys(count);
    for (std::size_t row = 0; row < count; ++row) {
        const FileRow& r = m_rows[row];
        // Rows without an entry, or showing names only, keep an empty key.
        if (r.namesOnly || r.entry < 0) continue;
        if (m_sortColumn == kSizeColumn) {
            // Size comes from the view as a number of bytes, not from the shown text.
            if (m_view) keys[row] = m_view->size(r.entry);
            continue;
        }
        const EntryListTexts* texts = textsOf(static_cast<int>(row));
        if (!texts) continue;
        // Times sort by their UTC text fields, not by the shown local texts.
        const std::string& instant = m_sortColumn == kCreatedColumn    ? texts->createdUtc
                                     : m_sortColumn == kAccessedColumn ? texts->accessedUtc
                                                                       : texts->modifiedUtc;
        // A time text that does not parse leaves the key empty, and the row sorts with the rows
        // that have none.
        if (std::optional<std::uint64_t> fileTime = fileTimeOfIsoText(instant))
            keys[row] = static_cast<std::int64_t>(*fileTime);
    }
    return orderOf(keys, std::less<std::optional<std::int64_t>>{}, m_sortOrder);
}

// Moves the rows into a new vector in sorted order and returns that order: order {2,0,1} means old
// row 2 is now row 0.
std::vector<std::size_t> FileListModel::orderRows() {
    std::vector<std::size_t> order = rowOrder();
    std::vector<FileRow> sorted;
    sorted.reserve(m_rows.size());
    for (std::size_t row : order) sorted.push_back(std::move(m_rows[row]));
    m_rows = std::move(sorted);
    return order;
}

void FileListModel::sort(int column, Qt::SortOrder order) {
    // A column beyond the current layout is ignored, and the previous sort stays.
    if (column >= columnCount()) return;
    m_sortColumn = column;
    m_sortOrder = order;
    m_sortPending = false;
    // Column -1 is recorded as unsorted but leaves the rows where they are; fewer than two rows
    // need no move.
    if (column < 0 || m_rows.size() < 2) return;
    if (m_viewBusy) {
        // The texts and sizes are read once the reader is free again.
        m_sortPending = true;
        return;
    }
    // Selection and current row follow their rows; checks belong to the rows
    // (or to their tree items) and so move with them.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Persistent indexes are taken before the rows move, so their old rows are known.
    const QModelIndexList persistent = persistentIndexList();
    const std::vector<std::size_t> taken = orderRows();
    std::vector<int> newRowOf(taken.size());
    // Inverts the order to map old row to new: taken {2,0,1} gives newRowOf {1,2,0}.
    for (std::size_t to = 0; to < taken.size(); ++to) newRowOf[taken[to]] = static_cast<int>(to);
    QModelIndexList moved;
    moved.reserve(persistent.size());
    for (const QModelIndex& old : persistent)
        moved.push_back(old.row() < 0 || static_cast<std::size_t>(old.row()) >= newRowOf.size()
                            ? QModelIndex()
                            : index(newRowOf[static_cast<std::size_t>(old.row())], old.column()));
    changePersistentIndexList(persistent, moved);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Sections click to sort and resize by dragging; setListModel sets these again after the view
// takes a model.
CCheckHeadCtrl::CCheckHeadCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(true);
    setHighlightSections(false);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setSectionResizeMode(QHeaderView::Interactive);
}

QRect CCheckHeadCtrl::checkBoxRect() const {
    // No rect when there are no sections or the first one is hidden, so no click can hit it.
    if (count() == 0 || isSectionHidden(0)) return {};
    // The picture stands at the start of the first section's label, after the header's margin.
    const int margin = style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
    const int picture = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    // Width is the margin on both sides plus the icon, but never wider than section 0: margin 4
    // and icon 16 give 24.
    const int width = std::min(sectionSize(0), 2 * margin + picture);
    // sectionViewportPosition follows horizontal scrolling; the rect spans the full header height.
    return QRect(sectionViewportPosition(0), 0, width, viewport()->height());
}

// Fit code uses this as the least width of a column.
int CCheckHeadCtrl::titleWidth(int section) const {
    // The size the header asks for its own sections: title, picture and sort mark.
    return sectionSizeFromContents(section).width();
}

void CCheckHeadCtrl::mousePressEvent(QMouseEvent* event) {
    // A left press on the box is taken here and never reaches QHeaderView, so it neither sorts nor
    // starts a resize.
    m_boxPressed = event->button() == Qt::LeftButton && checkBoxRect().contains(event->position().toPoint());
    if (m_boxPressed) {
        event->accept();
        return;
    }
    // Any other press marks the header as held, so resizes until release count as the user's.
    m_held = true;
    QHeaderView::mousePressEvent(event);
}

void CCheckHeadCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second press of a double click on the box is a second click on it.
    m_boxPressed = event->button() == Qt::LeftButton && checkBoxRect().contains(event->position().toPoint());
    if (m_boxPressed) {
        event->accept();
        return;
    }
    m_held = true;
    QHeaderView::mouseDoubleClickEvent(event);
}

void CCheckHeadCtrl::mouseReleaseEvent(QMouseEvent* event) {
    // The release of a box press is also kept from QHeaderView.
    if (m_boxPressed && event->button() == Qt::LeftButton) {
        m_boxPressed = false;
        event->accept();
        // The click counts only if the release is still on the box; dragging off it cancels.
        if (checkBoxRect().contains(event->position().toPoint())) emit checkBoxClicked();
        return;
    }
    QHeaderView::mouseReleaseEvent(event);
    // Cleared after the base class has handled the release, so a resize it completes there still
    // counts as the user's.
    m_held = false;
}

// A QTreeView with no root decoration and no expanding serves as a flat list of whole-row
// selections.
CCheckListCtrl::CCheckListCtrl(QWidget* parent) : QTreeView(parent), m_header(new CCheckHeadCtrl(this)) {
    setHeader(m_header);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Long paths of search results keep their start and their file name.
    setTextElideMode(Qt::ElideMiddle);
    connect(m_header, &CCheckHeadCtrl::checkBoxClicked, this, [this] {
        // Toggles from the all-checked state: a list with only some rows checked becomes all
        // checked.
        if (FileListModel* m = listModel()) m->setAllChecked(!m->allChecked());
    });
    // Columns the user sized (by dragging or double-clicking an edge) keep
    // their widths: the list stops fitting them.
    connect(m_header, &QHeaderView::sectionResized, this, [this](int, int oldSize, int newSize) {
        // Widths set by fitColumns are not taken as the user's.
        if (m_fitting) return;
        // Once set, columns are no longer fitted until another model is given.
        if (m_header->held()) m_sizedByUser = true;
        // A column shown or hidden: fitted again once the header has taken the change.
        else if (oldSize == 0 || newSize == 0) QMetaObject::invokeMethod(this, &CCheckListCtrl::fitColumns, Qt::QueuedConnection);
    });
}

// Null when no model is set or the model is not a FileListModel.
FileListModel* CCheckListCtrl::listModel() const { return qobject_cast<FileListModel*>(model()); }

void CCheckListCtrl::setListModel(FileListModel* model) {
    setModel(model);
    // The view resets its header's settings when it takes a model.
    m_header->setSectionsClickable(true);
    m_header->setSectionResizeMode(QHeaderView::Interactive);
    m_header->setStretchLastSection(false);
    // The rows stay in the reader's order until the user sorts them.
    m_header->setSortIndicator(-1, Qt::AscendingOrder);
    // Enabling sorting makes the view sort by the indicator's section, here -1, which the model
    // records as unsorted.
    setSortingEnabled(true);
    // A new model starts with fitted columns again.
    m_sizedByUser = false;
    fitColumns();
}

std::array<int, 6> CCheckListCtrl::wantedWidths() const {
    const QFontMetrics metrics = fontMetrics();
    // Every sample width gets three average characters of padding.
    const int padding = 3 * metrics.averageCharWidth();
    auto widest = [&](std::initializer_list<const char*> texts) {
        int width = 0;
        for (const char* text : texts) width = std::max(width, metrics.horizontalAdvance(QString::fromLatin1(text)));
        return width + padding;
    };
    // The time columns are as wide as the wider of two sample time texts.
    const int time = widest({"00/00/0000  00:00 AM", "00/00/0000  00:00 PM"});
    // The least a name needs beside its check box to be worth reading.
    const int check = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this);
    // The name column's least width: the indicator plus fourteen 'x' widths plus padding.
    const int name = check + metrics.horizontalAdvance(QLatin1Char('x')) * 14 + padding;
    std::array<int, 6> widths = {name, time, time, time, widest({"1023.99 Bytes"}), widest({"-A-C"})};
    for (int column = 0; column < static_cast<int>(widths.size()); ++column)
        if (column < m_header->count()) widths[column] = std::max(widths[column], m_header->titleWidth(column));
    return widths;
}

QSize CCheckListCtrl::sizeHint() const {
    const std::array<int, 6> widths = wantedWidths();
    // Frame on both sides, the vertical scroll bar, and the name column at no less than 28 average
    // characters.
    int width = 2 * frameWidth() + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) +
                std::max(widths[0], fontMetrics().averageCharWidth() * 28);
    for (std::size_t column = 1; column < widths.size(); ++column)
        if (!isColumnHidden(static_cast<int>(column))) width += widths[column];
    return QSize(width, QTreeView::sizeHint().height());
}

bool CCheckListCtrl::viewportEvent(QEvent* event) {
    const bool handled = QTreeView::viewportEvent(event);
    // Columns are fitted after the base class handled the resize, so the viewport width read is
    // the new one.
    if (event->type() == QEvent::Resize) fitColumns();
    return handled;
}

void CCheckListCtrl::fitColumns() {
    // Nothing is fitted after the user sized a column or before a model is set.
    if (m_sizedByUser || !model()) return;
    if (const FileListModel* list = listModel(); list && list->carvedColumns()) {
        // Size, offset and type as wide as their texts; the name takes the rest.
        const QFontMetrics metrics = fontMetrics();
        const int padding = 3 * metrics.averageCharWidth();
        // Sample texts for size, a thirteen-digit offset and a short type; each column also takes
        // at least its title width.
        const int widths[] = {metrics.horizontalAdvance(QStringLiteral("1023.99 Bytes")) + padding,
                              metrics.horizontalAdvance(QStringLiteral("0000000000000")) + padding,
                              metrics.horizontalAdvance(QStringLiteral("jpeg")) + padding};
        int others = 0;
        m_fitting = true;
        // The loop stops at the header's section count, in case the header has fewer sections.
        for (int column = 1; column <= 3 && column < m_header->count(); ++column) {
            const int width = std::max(widths[column - 1], m_header->titleWidth(column));
            setColumnWidth(column, width);
            others += width;
        }
        // The name takes what is left, but at least 16 average characters, so the list may scroll
        // sideways.
        setColumnWidth(0, std::max(metrics.averageCharWidth() * 16, viewport()->width() - others));
        m_fitting = false;
        return;
    }
    // The six-column fit waits until the header has all six sections.
    if (m_header->count() < static_cast<int>(kColumnTitles.size())) return;
    const std::array<int, 6> widths = wantedWidths();
    int others = 0;
    for (int column = 1; column < static_cast<int>(widths.size()); ++column)
        if (!isColumnHidden(column)) others += widths[static_cast<std::size_t>(column)];
    // Set during the fit so the sectionResized handler ignores these changes.
    m_fitting = true;
    setColumnWidth(0, std::max(widths[0], viewport()->width() - others));
    for (int column = 1; column < static_cast<int>(widths.size()); ++column)
        if (!isColumnHidden(column)) setColumnWidth(column, widths[static_cast<std::size_t>(column)]);
    m_fitting = false;
}

} // namespace imagrex
