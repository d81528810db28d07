/*
 * Presents the ext reader's entries to the browse layer. Each method checks that the id names an
 * existing entry and then forwards to ext2Class; an unknown id gets an empty, zero or failed
 * value. openExt builds a view that owns a new reader.
 */
#include "fs/ext/ExtView.h"
#include "fs/Openers.h"

#include <algorithm>

namespace imagrex {

// Entry 0 is let through although valid() refuses it, so the root's children can be listed. Any
// other unknown id gives an empty list.
std::vector<FileSystemView::Entry> ExtView::children(Entry entry) const {
    std::vector<Entry> list;
    if (entry != 0 && !valid(entry)) return list;
    for (std::int32_t child : m_reader.children(static_cast<std::int32_t>(entry))) list.push_back(child);
    return list;
}

void ExtView::rename(Entry entry, const std::string& name) {
    if (valid(entry)) m_reader.entries[std::size_t(entry)].name = name;
}

std::string ExtView::notWrittenReason(Entry entry) const {
    return valid(entry) ? m_reader.notWrittenReason(record(entry)) : std::string();
}

std::int64_t ExtView::size(Entry entry) const {
    if (!valid(entry)) return 0;
    // savedLength is unsigned, so it is clamped to keep a huge value from turning negative.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(m_reader.savedLength(record(entry)), INT64_MAX));
}

EntryListTexts ExtView::texts(Entry entry) {
    if (!valid(entry)) return {};
    const ExtEntry& r = record(entry);
    return makeListTexts(m_reader.formatEntryTexts(r), m_reader.formatSizeText(r), m_reader.instantTexts(r));
}

FileWriteResult ExtView::writeData(Entry entry, const ByteWriter& write) {
    if (!valid(entry)) return {FileOutcome::Failed, "no such entry", 0};
    return m_reader.writeFileData(static_cast<std::int32_t>(entry), write);
}

EntryInstants ExtView::instants(Entry entry) const {
    return valid(entry) ? m_reader.entryInstants(static_cast<std::int32_t>(entry)) : EntryInstants{};
}

// Nothing is read here. The volume is scanned only when readStructures() calls scan().
std::unique_ptr<FileSystemView> openExt(const Volume& volume, const ReaderOptions& options,
                                        RecoveryMode, ProgressSink& progress, TreeSink* tree) {
    return std::make_unique<ExtView>(std::make_unique<ext2Class>(volume, options, progress, tree));
}

} // namespace imagrex
