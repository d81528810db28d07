#include "app/CCheckListCtrl.h"

#include "app/CXHtmlTree.h"
#include "core/TextFormat.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionButton>

#include <array>
#include <iterator>

namespace imagrex {

namespace {

constexpr std::array<const char*, 6> kColumnTitles = {"File(s) List",      "Creation Time", "Access Time",
                                                      "Modification Time", "Size",          "Attribute"};
constexpr std::array<const char*, 4> kCarvedColumnTitles = {"File(s) List", "Size", "Offset", "Type"};

} // namespace

QIcon checkBoxIcon(bool checked) {
    QIcon icon;
    QStyle* style = QApplication::style();
    for (int size : {16, 24, 32}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        QStyleOptionButton option;
        option.rect = QRect(1, 1, size - 2, size - 2);
        option.state = QStyle::State_Enabled | (checked ? QStyle::State_On : QStyle::State_Off);
        style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

FileListModel::FileListModel(BrowseTree& tree, QObject* parent)
    : QAbstractTableModel(parent), m_tree(tree), m_checkedIcon(checkBoxIcon(true)), m_uncheckedIcon(checkBoxIcon(false)) {}

void FileListModel::setViewBusy(bool busy) {
    m_viewBusy = busy;
    // Rows drawn blank while the reader was busy get their texts now.
    if (!busy && !m_rows.empty()) emit dataChanged(index(0, 1), index(rowCount() - 1, columnCount() - 1));
}

void FileListModel::showFolderRows(std::vector<FileRow> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    m_searchResults = false;
    endResetModel();
    updateHeader();
}

void FileListModel::startSearchResults() {
    beginResetModel();
    m_rows.clear();
    m_searchResults = true;
    endResetModel();
    updateHeader();
}

void FileListModel::appendSearchResults(std::vector<FileRow> rows) {
    if (rows.empty()) return;
    beginInsertRows({}, rowCount(), rowCount() + static_cast<int>(rows.size()) - 1);
    for (FileRow& row : rows) m_rows.push_back(std::move(row));
    endInsertRows();
    updateHeader();
}

void FileListModel::clear() { showFolderRows({}); }

bool FileListModel::rowChecked(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size()) return false;
    const FileRow& r = m_rows[static_cast<std::size_t>(row)];
    return m_searchResults || r.item == 0 ? r.checked : m_tree.isChecked(r.item);
}

bool FileListModel::allChecked() const {
    if (m_rows.empty()) return false;
    for (int row = 0; row < rowCount(); ++row)
        if (!rowChecked(row)) return false;
    return true;
}

void FileListModel::setAllChecked(bool checked) {
    for (FileRow& row : m_rows) {
        if (m_searchResults || row.item == 0) row.checked = checked;
        else m_tree.setCheck(row.item, checked);
    }
    if (!m_rows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
    updateHeader();
    emit checksChanged();
}

void FileListModel::treeChecksChanged() {
    if (!m_rows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
    updateHeader();
}

void FileListModel::updateHeader() {
    bool all = allChecked();
    if (all == m_headerChecked) return;
    m_headerChecked = all;
    emit headerDataChanged(Qt::Horizontal, 0, 0);
}

const EntryListTexts* FileListModel::textsOf(int row) const {
    FileRow& r = m_rows[static_cast<std::size_t>(row)];
    if (r.namesOnly) return nullptr;
    if (!r.texts && m_view && !m_viewBusy && r.entry >= 0) r.texts = m_view->texts(r.entry);
    return r.texts ? &*r.texts : nullptr;
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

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
    if (role == Qt::CheckStateRole && column == 0) return rowChecked(index.row()) ? Qt::Checked : Qt::Unchecked;
    if (role == Qt::ForegroundRole && row.deleted) return QColor(255, 0, 0);
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    QString text;
    if (column == 0) {
        text = row.name;
    } else if (m_carved) {
        if (row.carved) {
            if (column == 1) text = QString::fromStdString(formatSizeText(row.carved->size));
            else if (column == 2) text = QString::number(row.carved->offset);
            else text = row.carved->type;
        }
    } else if (const EntryListTexts* t = textsOf(index.row())) {
        const std::string* columns[] = {&t->created, &t->accessed, &t->modified, &t->size, &t->attributes};
        text = QString::fromStdString(*columns[column - 1]);
    }
    return role == Qt::ToolTipRole ? QVariant(plainToolTip(text)) : QVariant(text);
}

bool FileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != 0) return false;
    FileRow& row = m_rows[static_cast<std::size_t>(index.row())];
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
    if (index.column() == 0) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole)
        return QString::fromUtf8(m_carved ? kCarvedColumnTitles[static_cast<std::size_t>(section)]
                                          : kColumnTitles[static_cast<std::size_t>(section)]);
    if (role == Qt::DecorationRole && section == 0) return m_headerChecked ? m_checkedIcon : m_uncheckedIcon;
    return {};
}

CCheckHeadCtrl::CCheckHeadCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(true);
    setHighlightSections(false);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    connect(this, &QHeaderView::sectionClicked, this, [this](int section) {
        if (section == 0) emit checkBoxClicked();
    });
}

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
        if (FileListModel* m = listModel()) m->setAllChecked(!m->allChecked());
    });
}

FileListModel* CCheckListCtrl::listModel() const { return qobject_cast<FileListModel*>(model()); }

void CCheckListCtrl::setListModel(FileListModel* model) {
    setModel(model);
    // The view resets its header's settings when it takes a model.
    m_header->setSectionsClickable(true);
    // Times and sizes fit whole in the font in use; names get what is left.
    const QFontMetrics metrics = fontMetrics();
    const int padding = 3 * metrics.averageCharWidth();
    const int time = metrics.horizontalAdvance(QStringLiteral("00/00/0000  00:00 AM")) + padding;
    const int widths[] = {220, time, time, time, metrics.horizontalAdvance(QStringLiteral("1000.00 Bytes")) + padding,
                          metrics.horizontalAdvance(QStringLiteral("Attribute")) + padding};
    for (int column = 0; column < static_cast<int>(std::size(widths)); ++column) setColumnWidth(column, widths[column]);
}

} // namespace imagrex
