/*
 * Presents the HFSP reader's catalog records to the browse layer, with CNIDs as entry ids. Each
 * per-entry call first goes through record(), which turns away ids that are not positive, ids
 * wider than 32 bits, and the root folder, so the root is reached only through children and
 * topLevel.
 */
#include "fs/hfsplus/HfsPlusView.h"
#include "fs/Openers.h"

#include <algorithm>

namespace imagrex {

const HfsEntryRecord* HfsPlusView::record(Entry entry) const {
    if (entry <= 0 || entry > Entry(UINT32_MAX) || entry == kHfsRootFolderId) return nullptr;
    return m_reader.find(static_cast<std::uint32_t>(entry));
}

std::vector<FileSystemView::Entry> HfsPlusView::children(Entry entry) const {
    std::vector<Entry> list;
    // The root has no record but still lists its children; any other id needs a record.
    if (entry != kHfsRootFolderId && !record(entry)) return list;
    for (std::uint32_t child : m_reader.children(static_cast<std::uint32_t>(entry))) list.push_back(child);
    return list;
}

void HfsPlusView::rename(Entry entry, const std::string& name) {
    // at() cannot throw here, since record() has just found the entry.
    if (record(entry)) m_reader.records.at(static_cast<std::uint32_t>(entry)).name = name;
}

std::int64_t HfsPlusView::size(Entry entry) const {
    const HfsEntryRecord* r = record(entry);
    if (!r || r->isFolder()) return 0;
    // Folders report 0. The reader's saved length is clamped to INT64_MAX so it stays positive as
    // a signed size.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(m_reader.savedLength(*r), INT64_MAX));
}

EntryListTexts HfsPlusView::texts(Entry entry) {
    const HfsEntryRecord* r = record(entry);
    if (!r) return {};
    return makeListTexts(m_reader.formatEntryTexts(*r), m_reader.formatSizeText(*r), m_reader.instantTexts(*r));
}

FileWriteResult HfsPlusView::writeData(Entry entry, const ByteWriter& write) {
    if (!record(entry)) return {FileOutcome::Failed, "no such entry", 0};
    return m_reader.writeFileData(static_cast<std::uint32_t>(entry), write);
}

EntryInstants HfsPlusView::instants(Entry entry) const {
    return record(entry) ? m_reader.entryInstants(static_cast<std::uint32_t>(entry)) : EntryInstants{};
}

// Standard reads the catalog file; Deep scans the volume for catalog leaf nodes.
std::unique_ptr<FileSystemView> openHfsPlus(const Volume& volume, const ReaderOptions& options,
                                            RecoveryMode mode, ProgressSink& progress, TreeSink* tree) {
    // Any mode other than Deep opens the reader in Standard mode.
    return std::make_unique<HfsPlusView>(std::make_unique<HFSP>(
        volume, options, progress, tree, mode == RecoveryMode::Deep ? HFSP::Mode::Deep : HFSP::Mode::Standard));
}

} // namespace imagrex
