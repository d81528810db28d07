/*
 * Holds the parts every reader's view shares. These are building the list texts, reading a file
 * into memory up to a size cap through the reader's writeData, and the scan. The scan runs the
 * reader's readStructures, then marks every entry that hangs below a deleted folder, which
 * isDeleted consults.
 */
#include "core/FileSystemView.h"

namespace imagrex {

EntryListTexts makeListTexts(EntryTimes times, std::string size, std::array<std::string, 3> utc) {
    EntryListTexts t;
    t.created = std::move(times.created);
    t.accessed = std::move(times.accessed);
    t.modified = std::move(times.modified);
    t.attributes = std::move(times.attributes);
    t.size = std::move(size);
    // The array's order is created, accessed, modified.
    t.createdUtc = std::move(utc[0]);
    t.accessedUtc = std::move(utc[1]);
    t.modifiedUtc = std::move(utc[2]);
    return t;
}

std::optional<std::vector<std::uint8_t>> collectData(
    std::size_t limit, const std::function<bool(const std::function<bool(const std::uint8_t*, std::uint64_t)>&)>& produce) {
    std::vector<std::uint8_t> bytes;
    bool whole = produce([&](const std::uint8_t* data, std::uint64_t length) {
        // bytes.size() never passes limit, so limit - bytes.size() cannot wrap. With limit 100 and
        // 60 bytes held, a 50-byte chunk is refused and produce is told to stop.
        if (length > limit - bytes.size()) return false;
        if (data) bytes.insert(bytes.end(), data, data + length);
        else bytes.resize(bytes.size() + static_cast<std::size_t>(length), 0);
        return true;
    });
    if (!whole) return std::nullopt;
    return bytes;
}

std::optional<std::vector<std::uint8_t>> FileSystemView::read(Entry entry, std::size_t limit) {
    // A negative size is refused, and a size already above the limit is refused before any data is
    // copied.
    if (isFolder(entry) || size(entry) < 0 || std::uint64_t(size(entry)) > limit) return std::nullopt;
    // Only an Ok outcome yields bytes; Damaged data that fits still gives nothing.
    return collectData(limit, [&](const ByteWriter& write) { return writeData(entry, write).outcome == FileOutcome::Ok; });
}

bool FileSystemView::scan() {
    const bool found = readStructures();
    // This runs even when nothing was found, so marks from an earlier scan are cleared.
    findDeletedBranches();
    return found;
}

void FileSystemView::findDeletedBranches() {
    m_belowDeletedFolder.clear();
    // Depth first from the top level, each folder once (damaged file
    // systems can make folders their own ancestors), carrying whether a
    // deleted folder lies above.
    std::unordered_set<Entry> seenFolders;
    std::vector<std::pair<Entry, bool>> pending; // entry, below a deleted folder
    for (Entry top : topLevel()) pending.emplace_back(top, false);
    while (!pending.empty()) {
        auto [entry, below] = pending.back();
        pending.pop_back();
        // An entry is marked even when it is a file, unwalked, or a folder already seen.
        if (below) m_belowDeletedFolder.insert(entry);
        if (!isFolder(entry) || !isWalked(entry) || !seenFolders.insert(entry).second) continue;
        // For a deleted folder A holding a live folder B holding a file C, both B and C are
        // marked.
        const bool childrenBelow = below || isMarkedDeleted(entry);
        for (Entry child : children(entry)) pending.emplace_back(child, childrenBelow);
    }
}

} // namespace imagrex
