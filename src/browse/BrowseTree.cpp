/*
 * Items live in a deque indexed by id minus one, so ids start at 1 and 0 stands for the top level.
 * Each node keeps a count of all its descendants and of the checked ones among them. insertItem,
 * setCheck and removeChild change a node and then call propagateUp, which hands the count changes
 * to every ancestor and turns an ancestor's own check on or off when all or not all of its
 * descendants are checked. Every public member takes m_mutex, and the private node() lookup
 * expects that lock to be held already.
 */
#include "browse/BrowseTree.h"

#include <algorithm>

namespace imagrex {

BrowseTree::Node* BrowseTree::node(TreeItemId id) {
    // Zero, negative ids and ids past the count give null; id 3 maps to m_nodes[2].
    if (id <= 0 || static_cast<std::size_t>(id) > m_nodes.size()) return nullptr;
    return &m_nodes[static_cast<std::size_t>(id - 1)];
}

const BrowseTree::Node* BrowseTree::node(TreeItemId id) const {
    // Reuses the non-const lookup, which changes nothing.
    return const_cast<BrowseTree*>(this)->node(id);
}

TreeItemId BrowseTree::insertItem(TreeItemId parent, const std::string& text, bool folder, std::int64_t entry,
                                  bool deleted) {
    // The node is built before the lock is taken, so only the push and the linking run under it.
    Node made;
    made.item.text = text;
    made.item.folder = folder;
    made.item.entry = entry;
    made.item.deleted = deleted;

    std::lock_guard lock(m_mutex);
    Node* parentNode = node(parent);
    // An unknown parent stores 0, so this item's parent chain ends at the top level.
    made.item.parent = parentNode ? parent : 0;
    m_nodes.push_back(std::move(made));
    // The id is the deque's size after the push, so the first item gets 1; push_back on a deque
    // keeps references to earlier elements valid, so parentNode is still usable.
    TreeItemId id = static_cast<TreeItemId>(m_nodes.size());
    (parentNode ? parentNode->children : m_topLevel).push_back(id);
    // One more item and no more checked ones, since new items start unchecked: a checked folder
    // with one checked child becomes partly checked when a second child arrives, because 1 of 2 is
    // not all, and its own check is dropped.
    propagateUp(id, 1, 0);
    return id;
}

CheckState BrowseTree::stateOf(const Node& n) {
    // A leaf shows its own check; a node with descendants shows only what they show, and its own
    // flag is not read.
    if (n.descendants == 0) return n.checked ? CheckState::Checked : CheckState::Unchecked;
    if (n.checkedDescendants == 0) return CheckState::Unchecked;
    return n.checkedDescendants == n.descendants ? CheckState::Checked : CheckState::PartlyChecked;
}

void BrowseTree::propagateUp(TreeItemId from, std::int64_t addedItems, std::int64_t addedChecked) {
    // A parent chain is finite (parents are always older items), so the walk
    // ends; it ends early at an item taken out of its parent's list, whose
    // changes no longer count above it.
    for (const Node* below = node(from); below && !below->detached;) {
        Node* above = node(below->item.parent);
        if (!above) break;
        above->descendants += addedItems;
        // Clamped so a removal cannot drive the count below zero.
        above->checkedDescendants = std::max<std::int64_t>(0, above->checkedDescendants + addedChecked);
        // An item that lost its last descendant keeps the check it had.
        if (above->descendants > 0) {
            bool all = above->checkedDescendants == above->descendants;
            if (all != above->checked) {
                above->checked = all;
                // The ancestor's own flip counts as one checked item more or less for every level
                // above it.
                addedChecked += all ? 1 : -1;
            }
        }
        below = above;
    }
}

bool BrowseTree::setCheck(TreeItemId id, bool checked) {
    std::lock_guard lock(m_mutex);
    Node* target = node(id);
    if (!target || !target->item.enabled) return false;
    // Checked items on and below the target before the change; the difference afterwards is what
    // the ancestors receive.
    const std::int64_t before = checkedWithin(*target);
    // Depth first without recursion: a node's own check is set on the way
    // down, its counts once all its children are done.
    struct Step {
        Node* n;
        std::size_t next;
    };
    std::vector<Step> stack{{target, 0}};
    target->checked = checked;
    while (!stack.empty()) {
        Step& top = stack.back();
        if (top.next < top.n->children.size()) {
            // next is advanced before the push, so coming back to this frame continues with the
            // following child.
            Node* child = node(top.n->children[top.next++]);
            if (!child) continue;
            // A disabled child keeps its check but is still descended into, so enabled items below
            // it still change.
            if (child->item.enabled) child->checked = checked;
            stack.push_back({child, 0});
            continue;
        }
        Node* done = top.n;
        stack.pop_back();
        std::int64_t within = 0;
        for (TreeItemId c : done->children)
            if (const Node* child = node(c)) within += checkedWithin(*child);
        // Recounted from the children once they are finished, so the count is exact whatever it
        // held before.
        done->checkedDescendants = within;
        // A folder shows what its contents show (a disabled item below can keep it partly checked).
        if (done->descendants > 0) done->checked = within == done->descendants;
    }
    // Zero items, since only checks changed and no item was added or removed.
    propagateUp(id, 0, checkedWithin(*target) - before);
    return true;
}

bool BrowseTree::isChecked(TreeItemId id) const {
    std::lock_guard lock(m_mutex);
    const Node* found = node(id);
    return found && stateOf(*found) == CheckState::Checked;
}

CheckState BrowseTree::checkState(TreeItemId id) const {
    std::lock_guard lock(m_mutex);
    const Node* found = node(id);
    return found ? stateOf(*found) : CheckState::Unchecked;
}

void BrowseTree::setEnabled(TreeItemId id, bool enabled) {
    std::lock_guard lock(m_mutex);
    if (Node* found = node(id)) found->item.enabled = enabled;
}

std::size_t BrowseTree::countChecked() const {
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    // Walks from the top level, so detached items, which are no longer in any parent's list, are
    // not counted.
    std::vector<TreeItemId> pending = m_topLevel;
    while (!pending.empty()) {
        const Node* n = node(pending.back());
        pending.pop_back();
        if (!n) continue;
        if (stateOf(*n) == CheckState::Checked) ++count;
        pending.insert(pending.end(), n->children.begin(), n->children.end());
    }
    return count;
}

void BrowseTree::expandItem(TreeItemId id) {
    std::lock_guard lock(m_mutex);
    if (Node* found = node(id)) found->item.expanded = true;
}

void BrowseTree::setText(TreeItemId id, const std::string& text) {
    std::lock_guard lock(m_mutex);
    if (Node* found = node(id)) found->item.text = text;
}

void BrowseTree::removeChild(TreeItemId parent, TreeItemId child) {
    std::lock_guard lock(m_mutex);
    Node* found = node(parent);
    if (!found) return;
    auto& list = found->children;
    // Both are checked before anything is erased, so an unknown parent or child leaves every count
    // as it was.
    auto at = std::find(list.begin(), list.end(), child);
    Node* gone = node(child);
    if (at == list.end() || !gone) return;
    list.erase(at);
    // Runs before detached is set, because propagateUp stops at a detached node; an unchecked
    // folder with 3 descendants, 2 of them checked, takes 4 items and 2 checked ones away from
    // each ancestor.
    propagateUp(child, -(1 + gone->descendants), -checkedWithin(*gone));
    // The node stays in m_nodes, so its id is never handed out again.
    gone->detached = true;
}

std::optional<BrowseTree::Item> BrowseTree::item(TreeItemId id) const {
    std::lock_guard lock(m_mutex);
    const Node* found = node(id);
    if (!found) return std::nullopt;
    Item copy = found->item;
    // The check state and descendant count are worked out from the node at copy time; the Item
    // held in the node does not keep them current.
    copy.check = stateOf(*found);
    copy.descendants = found->descendants;
    return copy;
}

std::vector<TreeItemId> BrowseTree::children(TreeItemId id) const {
    std::lock_guard lock(m_mutex);
    // Id 0 is handled first because node(0) would give null.
    if (id == 0) return m_topLevel;
    const Node* found = node(id);
    return found ? found->children : std::vector<TreeItemId>{};
}

std::size_t BrowseTree::size() const {
    std::lock_guard lock(m_mutex);
    return m_nodes.size();
}

void BrowseTree::clear() {
    std::lock_guard lock(m_mutex);
    // Ids start again at 1 after this, so ids handed out earlier refer to whichever items are
    // inserted later.
    m_nodes.clear();
    m_topLevel.clear();
}

} // namespace imagrex
