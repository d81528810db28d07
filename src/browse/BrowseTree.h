#pragma once

#include "core/TreeSink.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace imagrex {

// The tree of a scanned volume, held in core. Readers insert items; the GUI
// and the command line read them. Item ids stay valid while the tree lives.
class BrowseTree final : public TreeSink {
public:
    struct Item {
        TreeItemId parent = 0;
        std::string text;
        bool folder = false;
        bool deleted = false;
        bool expanded = false;
        std::int64_t entry = -1;
        std::vector<TreeItemId> children;
    };

    TreeItemId insertItem(TreeItemId parent, const std::string& text, bool folder, std::int64_t entry,
                          bool deleted) override;
    void expandItem(TreeItemId id) override;
    // Takes a child out of its parent's list (its id stays unused).
    void removeChild(TreeItemId parent, TreeItemId child);

    // The item, or null for an id the tree never gave out. The item stays
    // where it is while the tree lives (inserting does not move it).
    const Item* item(TreeItemId id) const;
    const std::vector<TreeItemId>& topLevel() const { return m_topLevel; }
    std::size_t size() const { return m_items.size(); }

private:
    std::deque<Item> m_items; // id n is m_items[n - 1]; a deque keeps items in place as the tree grows
    std::vector<TreeItemId> m_topLevel;
};

} // namespace imagrex
