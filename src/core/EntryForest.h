#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imagrex {

// The children of every entry of a reader, made once from the entries'
// parent links. Each entry hangs under one parent at most, so the lists hold
// each entry once; an entry whose chain of parents loops is reached by no
// walk from a top entry (reachable() tells which), and no walk of the lists
// ever loops. Entries are indexes from 0.
class EntryForest {
public:
    using Index = std::int64_t;
    static constexpr Index kNone = -1;

    // Hangs every entry of [0, count) under parentOf(entry); siblings keep
    // index order. A parent that is kNone, out of range or the entry itself
    // hangs it nowhere.
    template <class ParentOf>
    void link(std::size_t count, ParentOf parentOf) {
        std::vector<Index> order(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<Index>(i);
        link(order, count, parentOf);
    }

    // The same with siblings in the order order lists them; entries order
    // leaves out hang nowhere.
    template <class ParentOf>
    void link(const std::vector<Index>& order, std::size_t count, ParentOf parentOf) {
        m_parent.assign(count, kNone);
        m_first.assign(count + 1, 0);
        m_children.clear();
        for (Index entry : order) {
            if (entry < 0 || std::size_t(entry) >= count || m_parent[std::size_t(entry)] != kNone) continue;
            const Index parent = parentOf(entry);
            if (parent < 0 || std::size_t(parent) >= count || parent == entry) continue;
            m_parent[std::size_t(entry)] = parent;
            ++m_first[std::size_t(parent) + 1];
        }
        for (std::size_t i = 1; i <= count; ++i) m_first[i] += m_first[i - 1];
        m_children.assign(m_first[count], 0);
        std::vector<std::uint32_t> filled(m_first.begin(), m_first.end() - 1);
        // An entry order names twice keeps its first place.
        std::vector<bool> placed(count, false);
        for (Index entry : order) {
            if (entry < 0 || std::size_t(entry) >= count || placed[std::size_t(entry)]) continue;
            placed[std::size_t(entry)] = true;
            const Index parent = m_parent[std::size_t(entry)];
            if (parent != kNone) m_children[filled[std::size_t(parent)]++] = static_cast<std::uint32_t>(entry);
        }
    }

    void clear() {
        m_parent.clear();
        m_first.clear();
        m_children.clear();
    }
    std::size_t size() const { return m_parent.size(); }
    bool contains(Index entry) const { return entry >= 0 && std::size_t(entry) < m_parent.size(); }
    // The parent the entry hangs under, kNone for none.
    Index parent(Index entry) const { return contains(entry) ? m_parent[std::size_t(entry)] : kNone; }
    std::size_t childCount(Index entry) const {
        return contains(entry) ? m_first[std::size_t(entry) + 1] - m_first[std::size_t(entry)] : 0;
    }
    bool hasChildren(Index entry) const { return childCount(entry) != 0; }
    // The entry's children in their order (nothing for an unknown entry).
    template <class Out = Index>
    std::vector<Out> children(Index entry) const {
        std::vector<Out> list;
        if (!contains(entry)) return list;
        list.reserve(childCount(entry));
        for (std::uint32_t at = m_first[std::size_t(entry)]; at < m_first[std::size_t(entry) + 1]; ++at)
            list.push_back(static_cast<Out>(m_children[at]));
        return list;
    }
    template <class Visit>
    void forEachChild(Index entry, Visit visit) const {
        if (!contains(entry)) return;
        for (std::uint32_t at = m_first[std::size_t(entry)]; at < m_first[std::size_t(entry) + 1]; ++at)
            visit(static_cast<Index>(m_children[at]));
    }
    // Which entries a walk down from tops reaches: the tops and everything
    // below them. Members of a parent loop, and what hangs below them, are not.
    std::vector<bool> reachable(const std::vector<Index>& tops) const {
        std::vector<bool> seen(size(), false);
        std::vector<Index> stack;
        for (Index top : tops)
            if (contains(top) && !seen[std::size_t(top)]) seen[std::size_t(top)] = true, stack.push_back(top);
        while (!stack.empty()) {
            const Index at = stack.back();
            stack.pop_back();
            forEachChild(at, [&](Index child) {
                if (!seen[std::size_t(child)]) seen[std::size_t(child)] = true, stack.push_back(child);
            });
        }
        return seen;
    }

private:
    std::vector<Index> m_parent;
    std::vector<std::uint32_t> m_first;    // count + 1 positions in m_children
    std::vector<std::uint32_t> m_children; // the children of entry i at [m_first[i], m_first[i + 1])
};

} // namespace imagrex
