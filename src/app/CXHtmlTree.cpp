/*
 * Adapts the browse tree to Qt's item-model interface and shows it in a one-column tree view.
 * BrowseTreeModel reads an item's children from the tree the first time they are asked for, caches
 * them in m_shown with each child's row in m_rowOf, and hides expand markers, so that an item with
 * one can be fetched and fetchMore emits loadRequested. After the tree gains children, refresh()
 * or refreshAll() must be called for the cache to catch up: new rows are inserted at the end, and
 * any other change resets the model. CXHtmlTree turns label presses and keyboard moves into
 * labelClicked and draws the greyed state.
 */
#include "app/CXHtmlTree.h"

#include "app/Artwork.h"
#include "browse/BrowseOperations.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionViewItem>

namespace imagrex {

namespace {

// Any value not matched here falls through to Qt::Unchecked.
Qt::CheckState qtCheck(CheckState state) {
    switch (state) {
    case CheckState::Checked: return Qt::Checked;
    case CheckState::PartlyChecked: return Qt::PartiallyChecked;
    case CheckState::Unchecked: break;
    }
    return Qt::Unchecked;
}

} // namespace

// A tool-tip is read as markup when it looks like some: names are shown as they are.
QString plainToolTip(const QString& text) {
    // Escaping and then wrapping in a paragraph makes Qt always take the tip as rich text, so an
    // escaped "<b>" shows as those three characters. The pre style keeps runs of spaces and stops
    // the line from wrapping.
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

BrowseTreeModel::BrowseTreeModel(BrowseTree& tree, QObject* parent)
    : QAbstractItemModel(parent), m_tree(tree), m_folderIcon(artworkIcon("folder")), m_fileIcon(artworkIcon("file")) {}

// Both tests must hold, so an ordinary item whose text only happens to equal the marker text is
// still shown.
bool BrowseTreeModel::isMarker(TreeItemId id) const {
    std::optional<BrowseTree::Item> item = m_tree.item(id);
    return item && item->entry == -1 && item->text == kExpandMarker;
}

// Keeps the tree's order for the shown rows; any number of markers just sets the one flag.
BrowseTreeModel::Shown BrowseTreeModel::read(TreeItemId parent) const {
    Shown made;
    for (TreeItemId child : m_tree.children(parent)) {
        if (isMarker(child)) made.marker = true;
        else made.rows.push_back(child);
    }
    return made;
}

// The first call for a parent reads its children and records each child's row. The returned
// reference stays valid when other entries are added, because unordered_map never moves its
// elements; it ends only when refresh() clears the cache.
const BrowseTreeModel::Shown& BrowseTreeModel::shown(TreeItemId parent) const {
    auto found = m_shown.find(parent);
    if (found != m_shown.end()) return found->second;
    Shown made = read(parent);
    for (std::size_t row = 0; row < made.rows.size(); ++row) m_rowOf[made.rows[row]] = static_cast<int>(row);
    return m_shown.emplace(parent, std::move(made)).first->second;
}

// The internal id carries the TreeItemId itself. An invalid index maps to 0, the top level, so the
// view's root reads the top-level items.
TreeItemId BrowseTreeModel::itemId(const QModelIndex& index) const {
    return index.isValid() ? static_cast<TreeItemId>(index.internalId()) : 0;
}

QModelIndex BrowseTreeModel::index(int row, int column, const QModelIndex& parent) const {
    // Only column 0 exists, and only indexes of column 0 can be parents.
    if (column != 0 || row < 0 || (parent.isValid() && parent.column() != 0)) return {};
    const Shown& children = shown(itemId(parent));
    if (static_cast<std::size_t>(row) >= children.rows.size()) return {};
    return createIndex(row, 0, static_cast<quintptr>(children.rows[static_cast<std::size_t>(row)]));
}

// Reading the parent's list fills in m_rowOf. An id that is not among the shown rows (a marker,
// for example) gives an invalid index.
QModelIndex BrowseTreeModel::indexOf(TreeItemId id) const {
    std::optional<BrowseTree::Item> item = m_tree.item(id);
    if (!item) return {};
    shown(item->parent); // makes the row known
    auto row = m_rowOf.find(id);
    if (row == m_rowOf.end()) return {};
    return createIndex(row->second, 0, static_cast<quintptr>(id));
}

QModelIndex BrowseTreeModel::parent(const QModelIndex& child) const {
    std::optional<BrowseTree::Item> item = m_tree.item(itemId(child));
    // Top-level items have parent 0, which the view expects as the invalid root index.
    if (!item || item->parent == 0) return {};
    return indexOf(item->parent);
}

int BrowseTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != 0) return 0;
    return static_cast<int>(shown(itemId(parent)).rows.size());
}

int BrowseTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool BrowseTreeModel::hasChildren(const QModelIndex& parent) const {
    // For an item with only a marker this reports children, so the view draws an expand arrow
    // without any rows being read.
    if (!parent.isValid()) return true;
    const Shown& children = shown(itemId(parent));
    return !children.rows.empty() || children.marker;
}

bool BrowseTreeModel::canFetchMore(const QModelIndex& parent) const {
    // Stays true until refresh() sees the loaded children and clears the marker flag, so the view
    // may ask again before then.
    return parent.isValid() && shown(itemId(parent)).marker;
}

// Only emits the request. The rows appear when whoever loads the folder calls refresh() for it.
void BrowseTreeModel::fetchMore(const QModelIndex& parent) {
    if (canFetchMore(parent)) emit loadRequested(itemId(parent));
}

QVariant BrowseTreeModel::data(const QModelIndex& index, int role) const {
    std::optional<BrowseTree::Item> item = m_tree.item(itemId(index));
    if (!item) return {};
    switch (role) {
    case Qt::DisplayRole: return QString::fromStdString(item->text);
    case Qt::ToolTipRole: return plainToolTip(QString::fromStdString(item->text));
    case Qt::DecorationRole: return item->folder ? m_folderIcon : m_fileIcon;
    case Qt::CheckStateRole: return qtCheck(item->check);
    // Greyed text takes precedence over the red used for deleted entries.
    case Qt::ForegroundRole:
        if (m_greyed) return QApplication::palette().color(QPalette::Disabled, QPalette::Text);
        if (item->deleted) return QColor(255, 0, 0);
        return {};
    default: return {};
    }
}

bool BrowseTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Any value other than Qt::Checked unchecks, including Qt::PartiallyChecked. The change is
    // announced only for this index; checksChanged lets the owner update the items that setCheck
    // changed along with it.
    if (role != Qt::CheckStateRole || !index.isValid()) return false;
    if (!m_tree.setCheck(itemId(index), value.toInt() == Qt::Checked)) return false;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit checksChanged();
    return true;
}

Qt::ItemFlags BrowseTreeModel::flags(const QModelIndex& index) const {
    std::optional<BrowseTree::Item> item = m_tree.item(itemId(index));
    if (!item) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // An item that is not enabled stays selectable but has no check box.
    if (item->enabled) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

// For example, cached rows [4, 7] and new rows [4, 7, 9] insert row 2 only, while new rows [4, 9]
// reset the model. A parent that was never shown is skipped, because it is read fresh when it is
// first shown.
void BrowseTreeModel::refresh(TreeItemId parent) {
    auto found = m_shown.find(parent);
    if (found == m_shown.end()) return; // read when it is first shown
    Shown now = read(parent);
    Shown& before = found->second;
    const bool grown = now.rows.size() >= before.rows.size() &&
                       std::equal(before.rows.begin(), before.rows.end(), now.rows.begin());
    if (!grown) {
        // The reset drops every cached list, and each one is re-read when the view next asks.
        beginResetModel();
        m_shown.clear();
        m_rowOf.clear();
        endResetModel();
        return;
    }
    const bool markerGone = before.marker && !now.marker;
    before.marker = now.marker;
    if (now.rows.size() > before.rows.size()) {
        const int first = static_cast<int>(before.rows.size());
        beginInsertRows(indexOf(parent), first, static_cast<int>(now.rows.size()) - 1);
        // The new rows get their row numbers before endInsertRows, so views that query during the
        // insert notification find them.
        for (std::size_t row = before.rows.size(); row < now.rows.size(); ++row)
            m_rowOf[now.rows[row]] = static_cast<int>(row);
        before.rows = std::move(now.rows);
        endInsertRows();
        // A folder whose text counts its items shows the new count.
        if (parent != 0) {
            QModelIndex at = indexOf(parent);
            emit dataChanged(at, at);
        }
    } else if (markerGone && parent != 0) {
        // An empty folder loses its expand button.
        QModelIndex at = indexOf(parent);
        emit dataChanged(at, at);
    }
}

// The ids are copied out first because a refresh that resets clears m_shown, which would break
// iteration over the map. Any later parents then find nothing cached and return.
void BrowseTreeModel::refreshAll() {
    std::vector<TreeItemId> parents;
    parents.reserve(m_shown.size());
    for (const auto& [parent, rows] : m_shown) parents.push_back(parent);
    // Parents before their children: a parent's new rows come first.
    std::sort(parents.begin(), parents.end());
    for (TreeItemId parent : parents) refresh(parent);
}

void BrowseTreeModel::setGreyed(bool greyed) {
    m_greyed = greyed;
    // The foreground change is announced for the top-level row range.
    if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::ForegroundRole});
}

CXHtmlTree::CXHtmlTree(QWidget* parent) : QTreeView(parent) {
    setHeaderHidden(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
}

BrowseTreeModel* CXHtmlTree::browseModel() const { return qobject_cast<BrowseTreeModel*>(model()); }

TreeItemId CXHtmlTree::currentItem() const {
    BrowseTreeModel* m = browseModel();
    return m ? m->itemId(currentIndex()) : 0;
}

// Builds the style option the view would use to draw the item, with check box, icon and text, so
// the style places the check indicator where it is actually drawn.
bool CXHtmlTree::onCheckBox(const QPoint& point) const {
    QModelIndex index = indexAt(point);
    if (!index.isValid()) return false;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    option.index = index;
    option.features |= QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration |
                       QStyleOptionViewItem::HasDisplay;
    QRect box = style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
    return box.contains(point);
}

void CXHtmlTree::mousePressEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    // The base handler runs first, so the selection and any toggle of a check box are done before
    // labelClicked is emitted.
    QTreeView::mousePressEvent(event);
    if (event->button() != Qt::LeftButton) return;
    QModelIndex index = indexAt(at);
    // The label: the item's own area (not its expand arrow), not its check box.
    if (index.isValid() && visualRect(index).contains(at) && !onCheckBox(at)) emit labelClicked(browseModel()->itemId(index));
}

void CXHtmlTree::keyPressEvent(QKeyEvent* event) {
    QModelIndex before = currentIndex();
    QTreeView::keyPressEvent(event);
    QModelIndex after = currentIndex();
    // Keys that do not move the current item emit nothing.
    if (after.isValid() && after != before) emit labelClicked(browseModel()->itemId(after));
}

void CXHtmlTree::setGreyed(bool greyed) {
    setEnabled(!greyed);
    if (BrowseTreeModel* m = browseModel()) m->setGreyed(greyed);
    // The palette starts from the application's own, so setGreyed(false) restores the normal
    // colours.
    QPalette colours = QApplication::palette();
    if (greyed) {
        // The window's colour a shade darker (channels below 10 stay as they are).
        QColor window = colours.color(QPalette::Window);
        // For example, a window of (240, 240, 240) becomes (230, 230, 230), and a channel of 5
        // stays at 5.
        auto lower = [](int channel) { return channel < 10 ? channel : channel - 10; };
        QColor background(lower(window.red()), lower(window.green()), lower(window.blue()));
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            colours.setColor(group, QPalette::Base, background);
            colours.setColor(group, QPalette::Text, colours.color(QPalette::Disabled, QPalette::Text));
        }
    }
    setPalette(colours);
    viewport()->update();
}

} // namespace imagrex
