/*
 * Passes the browse layer's per-entry requests on to the exFAT reader, using entry ids directly as
 * record indexes. Each method checks the id with valid first, which refuses 0 (the root record)
 * and any id past the record list, and then returns an empty or zero value. Only children accepts
 * 0, so that topLevel can list the root's children.
 */
#include "fs/exfat/ExFatView.h"
#include "fs/Openers.h"

#include <algorithm>

namespace imagrex {

std::vector<FileSystemView::Entry> ExFatView::children(Entry entry) const {
    std::vector<Entry> list;
    if (entry != 0 && !valid(entry)) return list;
    for (std::int32_t child : m_reader.children(static_cast<std::int32_t>(entry))) list.push_back(child);
    return list;
}

void ExFatView::rename(Entry entry, const std::string& name) {
    if (valid(entry)) m_reader.entries[std::size_t(entry)].name = name;
}

std::int64_t ExFatView::size(Entry entry) const {
    if (!valid(entry) || record(entry).isFolder()) return 0;
    // Lengths above INT64_MAX are clamped, so the signed result cannot turn negative.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(record(entry).savedLength(), INT64_MAX));
}

EntryListTexts ExFatView::texts(Entry entry) {
    if (!valid(entry)) return {};
    const ExFatEntryRecord& r = record(entry);
    return makeListTexts(m_reader.formatEntryTexts(r), m_reader.formatSizeText(r), m_reader.instantTexts(r));
}

FileWriteResult ExFatView::writeData(Entry entry, const ByteWriter& write) {
    if (!valid(entry)) return {FileOutcome::Failed, "no such entry", 0};
    return m_reader.writeFileData(static_cast<std::int32_t>(entry), write);
}

EntryInstants ExFatView::instants(Entry entry) const {
    return valid(entry) ? m_reader.entryInstants(static_cast<std::int32_t>(entry)) : EntryInstants{};
}

std::optional<std::vector<std::uint8_t>> ExFatView::read(Entry entry, std::size_t limit) {
    if (!valid(entry)) return std::nullopt;
    return m_reader.readFileData(static_cast<std::int32_t>(entry), limit);
}

std::unique_ptr<FileSystemView> openExFat(const Volume& volume, const ReaderOptions& options,
                                          RecoveryMode, ProgressSink& progress, TreeSink* tree) {
    // The RecoveryMode argument is not used; the view owns the new reader, and since no
    // AdvancedChoice is given, readStructures runs its plain scan.
    return std::make_unique<ExFatView>(std::make_unique<Fat64Class>(volume, options, progress, tree));
}

} // namespace imagrex
