#include "browse/BrowseTree.h"

#include <algorithm>

namespace imagrex {

TreeItemId BrowseTree::insertItem(TreeItemId parent, const std::string& text, bool folder, std::int64_t entry,
                                  bool deleted) {
    Item made;
    made.parent = item(parent) ? parent : 0;
    made.text = text;
    made.folder = folder;
    made.entry = entry;
    made.deleted = deleted;
    m_items.push_back(std::move(made));
    TreeItemId id = static_cast<TreeItemId>(m_items.size());
    if (m_items.back().parent == 0)
        m_topLevel.push_back(id);
    else
        m_items[static_cast<std::size_t>(m_items.back().parent - 1)].children.push_back(id);
    return id;
}

void BrowseTree::expandItem(TreeItemId id) {
    if (item(id)) m_items[static_cast<std::size_t>(id - 1)].expanded = true;
}

void BrowseTree::removeChild(TreeItemId parent, TreeItemId child) {
    if (!item(parent)) return;
    auto& list = m_items[static_cast<std::size_t>(parent - 1)].children;
    list.erase(std::remove(list.begin(), list.end(), child), list.end());
}

const BrowseTree::Item* BrowseTree::item(TreeItemId id) const {
    if (id <= 0 || static_cast<std::size_t>(id) > m_items.size()) return nullptr;
    return &m_items[static_cast<std::size_t>(id - 1)];
}

} // namespace imagrex
