#include "fs/ext/ExtView.h"

#include <algorithm>

namespace imagrex {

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
    return static_cast<std::int64_t>(std::min<std::uint64_t>(m_reader.savedLength(record(entry)), INT64_MAX));
}

EntryListTexts ExtView::texts(Entry entry) {
    EntryListTexts t;
    if (!valid(entry)) return t;
    const ExtEntry& r = record(entry);
    EntryTimes times = m_reader.formatEntryTexts(r);
    t.created = std::move(times.created);
    t.accessed = std::move(times.accessed);
    t.modified = std::move(times.modified);
    t.attributes = std::move(times.attributes);
    t.size = m_reader.formatSizeText(r);
    auto utc = m_reader.instantTexts(r);
    t.createdUtc = std::move(utc[0]);
    t.accessedUtc = std::move(utc[1]);
    t.modifiedUtc = std::move(utc[2]);
    return t;
}

FileWriteResult ExtView::writeData(Entry entry, const ByteWriter& write) {
    if (!valid(entry)) return {FileOutcome::Failed, "no such entry", 0};
    return m_reader.writeFileData(static_cast<std::int32_t>(entry), write);
}

EntryInstants ExtView::instants(Entry entry) const {
    return valid(entry) ? m_reader.entryInstants(static_cast<std::int32_t>(entry)) : EntryInstants{};
}

} // namespace imagrex
