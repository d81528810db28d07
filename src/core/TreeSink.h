#pragma once

#include <cstdint>
#include <string>

namespace imagrex {

// Identifies an item of the browse tree; 0 is "no item".
using TreeItemId = std::int64_t;

// Where a file-system reader puts the items of its tree: the root item, the
// first level, and later the children of an item being expanded. entry is
// the reader's own index of the entry behind the item.
class TreeSink {
public:
    virtual ~TreeSink() = default;
    virtual TreeItemId insertItem(TreeItemId parent, const std::string& text, bool folder, std::int64_t entry,
                                  bool deleted) = 0;
    virtual void expandItem(TreeItemId) {}
};

} // namespace imagrex
