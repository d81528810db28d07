#include "browse/BrowseTree.h"

#include <algorithm>

namespace imagrex {

BrowseTree::Node* BrowseTree::node(TreeItemId id) {
    if (id <= 0 || static_cast<std::size_t>(id) > m_nodes.size()) return nullptr;
    return &m_nodes[static_cast<std::size_t>(id - 1)];
}

const BrowseTree::Node* BrowseTree::node(TreeItemId id) const {
    return const_cast<BrowseTree*>(this)->node(id);
}

TreeItemId BrowseTree::insertItem(TreeItemId parent, const std::string& text, bool folder, std::int64_t entry,
                                  bool deleted) {
    Node made;
    made.item.text = text;
    made.item.folder = folder;
    made.item.entry = entry;
    made.item.deleted = deleted;

    std::lock_guard lock(m_mutex);
    Node* parentNode = node(parent);
    made.item.parent = parentNode ? parent : 0;
    m_nodes.push_back(std::move(made));
    TreeItemId id = static_cast<TreeItemId>(m_nodes.size());
    (parentNode ? parentNode->children : m_topLevel).push_back(id);
    return id;
}

void BrowseTree::expandItem(TreeItemId id) {
    std::lock_guard lock(m_mutex);
    if (Node* found = node(id)) found->item.expanded = true;
}

void BrowseTree::removeChild(TreeItemId parent, TreeItemId child) {
    std::lock_guard lock(m_mutex);
    Node* found = node(parent);
    if (!found) return;
    auto& list = found->children;
    list.erase(std::remove(list.begin(), list.end(), child), list.end());
}

std::optional<BrowseTree::Item> BrowseTree::item(TreeItemId id) const {
    std::lock_guard lock(m_mutex);
    const Node* found = node(id);
    if (!found) return std::nullopt;
    return found->item;
}

std::vector<TreeItemId> BrowseTree::children(TreeItemId id) const {
    std::lock_guard lock(m_mutex);
    if (id == 0) return m_topLevel;
    const Node* found = node(id);
    return found ? found->children : std::vector<TreeItemId>{};
}

std::size_t BrowseTree::size() const {
    std::lock_guard lock(m_mutex);
    return m_nodes.size();
}

} // namespace imagrex
