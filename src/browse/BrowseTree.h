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
// Every item carries a check box. Checking an item checks everything below
// it; an item with descendants shows checked when all of them are checked,
// unchecked when none is, and partly checked otherwise. Expand markers count
// as descendants, so checking an unloaded folder is remembered until its
// children come. A disabled item keeps its check as it is.
//
// A worker fills the tree while the GUI thread reads it. Every member takes
// the tree's lock, and reads hand out copies (an item's values, a list of
// child ids), never references into the tree: nothing a reader holds can
// change or move while the worker goes on inserting. docs/threads.md tells
// how the GUI learns which items are new.
enum class CheckState { Unchecked, Checked, PartlyChecked };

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
        CheckState check = CheckState::Unchecked;
        bool enabled = true;
        std::int64_t descendants = 0; // items below this one, all levels
    };

    // An unknown parent (0 among them) puts the item on the top level.
    TreeItemId insertItem(TreeItemId parent, const std::string& text, bool folder, std::int64_t entry,
                          bool deleted) override;
    void expandItem(TreeItemId id) override;
    // A new text for an item (a category that counts its files).
    void setText(TreeItemId id, const std::string& text);
    // Takes a child out of its parent's list (its id stays unused); it and
    // the items below it no longer count for the parent's check.
    void removeChild(TreeItemId parent, TreeItemId child);

    // Checks or unchecks the item and everything below it that is enabled,
    // and updates the items above. False (nothing changes) for a disabled or
    // unknown item.
    bool setCheck(TreeItemId id, bool checked);
    // True when the item shows checked: all its descendants are checked, or,
    // without descendants, its own check.
    bool isChecked(TreeItemId id) const;
    CheckState checkState(TreeItemId id) const;
    // A disabled item's check cannot be changed (by itself or from above).
    void setEnabled(TreeItemId id, bool enabled);
    // Items showing checked, in the whole tree.
    std::size_t countChecked() const;
    // Removes every item: the tree is as new.
    void clear();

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
        bool checked = false;                // the item's own check
        std::int64_t descendants = 0;        // items below, all levels
        std::int64_t checkedDescendants = 0; // of those, the ones whose own check is set
        bool detached = false;               // taken out of its parent's list
    };
    // The node of id, or null; the caller holds m_mutex.
    Node* node(TreeItemId id);
    const Node* node(TreeItemId id) const;
    // Checked items counted on the item itself and below it.
    static std::int64_t checkedWithin(const Node& n) { return n.checkedDescendants + (n.checked ? 1 : 0); }
    static CheckState stateOf(const Node& n);
    // Passes a change of the items and checked items below `from` up to
    // every item above it; an item whose descendants all became checked (or
    // stopped being so) takes that as its own check, which counts further up.
    void propagateUp(TreeItemId from, std::int64_t addedItems, std::int64_t addedChecked);

    mutable std::mutex m_mutex;
    std::deque<Node> m_nodes; // id n is m_nodes[n - 1]
    std::vector<TreeItemId> m_topLevel;
};

} // namespace imagrex
