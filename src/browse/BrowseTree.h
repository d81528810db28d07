#pragma once

#include "core/TreeSink.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// The tree of a scanned volume, held in core. Readers insert items; the GUI
// and the command line read them. Item ids stay valid while the tree lives.
//
// A worker fills the tree while the GUI thread reads it. Every member takes
// the tree's lock, and reads hand out copies (an item's values, a list of
// child ids), never references into the tree: nothing a reader holds can
// change or move while the worker goes on inserting. docs/threads.md tells
// how the GUI learns which items are new.
class BrowseTree final : public TreeSink {
public:
    // One item's own values; its children come from children().
    struct Item {
        TreeItemId parent = 0;
        std::string text;
        bool folder = false;
        bool deleted = false;
        bool expanded = false;
        std::int64_t entry = -1;
    };

    // An unknown parent (0 among them) puts the item on the top level.
    TreeItemId insertItem(TreeItemId parent, const std::string& text, bool folder, std::int64_t entry,
                          bool deleted) override;
    void expandItem(TreeItemId id) override;
    // Takes a child out of its parent's list (its id stays unused).
    void removeChild(TreeItemId parent, TreeItemId child);

    // A copy of the item, or nothing for an id the tree never gave out.
    std::optional<Item> item(TreeItemId id) const;
    // The ids of an item's children in the order they were inserted; 0
    // gives the top level, an id the tree never gave out none.
    std::vector<TreeItemId> children(TreeItemId id) const;
    std::vector<TreeItemId> topLevel() const { return children(0); }
    std::size_t size() const;

private:
    struct Node {
        Item item;
        std::vector<TreeItemId> children;
    };
    // The node of id, or null; the caller holds m_mutex.
    Node* node(TreeItemId id);
    const Node* node(TreeItemId id) const;

    mutable std::mutex m_mutex;
    std::deque<Node> m_nodes; // id n is m_nodes[n - 1]
    std::vector<TreeItemId> m_topLevel;
};

} // namespace imagrex
