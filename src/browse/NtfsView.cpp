/*
 * Adapts an NTFS reader's entry table to the browsing interface. An entry number is an index into
 * m_reader.entries, and the queries that read the table check it with valid first, so an
 * out-of-range or nameless entry gives false, zero or empty text instead of a read past the table.
 * Listing children, formatting texts, saving and reading are handed to the reader. The stop flag
 * the view hands out is the reader's own, so a stop set through the view reaches the reader's
 * work.
 */
#include "browse/NtfsView.h"

#include "core/TextFormat.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/ntfs.h"

#include <algorithm>

namespace imagrex {

// Index 0 is never valid, and an entry whose record gave no name counts as absent even when it
// lies inside the table.
bool NtfsView::valid(Entry entry) const {
    return entry > 0 && std::size_t(entry) < m_reader.entries.size() && m_reader.entries[std::size_t(entry)].hasName;
}

std::vector<FileSystemView::Entry> NtfsView::topLevel() const {
    std::vector<Entry> top;
    // In Deep mode the root's children are left out, so only the orphan folder can be listed;
    // otherwise the root's children come first.
    if (m_reader.parseMode != ntfs::Mode::Deep && m_reader.rootIndex >= 0) top = m_reader.children(m_reader.rootIndex);
    // The orphan folder is appended once, at the end, unless it is already among the root's
    // children or the reader has none (a negative index).
    if (std::find(top.begin(), top.end(), m_reader.orphanIndex) == top.end() && m_reader.orphanIndex >= 0)
        top.push_back(m_reader.orphanIndex);
    return top;
}

std::vector<FileSystemView::Entry> NtfsView::children(Entry entry) const { return m_reader.children(entry); }
bool NtfsView::isFolder(Entry entry) const { return valid(entry) && m_reader.entries[std::size_t(entry)].isFolder(); }
// A firstChild of 0 or below means the folder has no child entries, so it shows no expander even
// though it is a folder.
bool NtfsView::hasChildren(Entry entry) const { return isFolder(entry) && m_reader.entries[std::size_t(entry)].firstChild > 0; }
bool NtfsView::isDeleted(Entry entry) const { return valid(entry) && m_reader.entries[std::size_t(entry)].deleted(); }
std::string NtfsView::name(Entry entry) const { return valid(entry) ? m_reader.entries[std::size_t(entry)].name : std::string(); }

void NtfsView::rename(Entry entry, const std::string& name) {
    if (valid(entry)) m_reader.entries[std::size_t(entry)].name = name;
}

bool NtfsView::isWrittenFile(Entry entry) const { return valid(entry) && !isFolder(entry); }
// An entry named "." is listed but never entered by a walk, whatever folder it sits in.
bool NtfsView::isWalked(Entry entry) const { return name(entry) != "."; }
// Only the entry named $BadClus is left out when writing; every other name, valid or not, counts
// as written.
bool NtfsView::isWritten(Entry entry) const { return name(entry) != "$BadClus"; }
std::int64_t NtfsView::size(Entry entry) const { return valid(entry) ? m_reader.entries[std::size_t(entry)].size : 0; }

EntryListTexts NtfsView::texts(Entry entry) {
    EntryListTexts t;
    if (!valid(entry)) return t;
    const NtfsEntry& e = m_reader.entries[std::size_t(entry)];
    // The local-time texts come from the reader's formatting; the UTC texts stay empty unless the
    // record below can be read again.
    EntryTimes times = m_reader.formatEntryTexts(e);
    t.created = times.created;
    t.accessed = times.accessed;
    t.modified = times.modified;
    t.attributes = times.attributes;
    t.size = m_reader.formatSizeText(entry);
    // A negative recordOffset means there is no MFT record to reread, so createdUtc, accessedUtc
    // and modifiedUtc remain empty strings.
    if (e.recordOffset >= 0) {
        NtfsRecord record = m_reader.readRecordAttributes(entry);
        for (const NtfsAttribute& a : record.attributes)
            if (a.type == NtfsAttributeType::kStandardInformation)
                if (auto info = decodeStandardInformation(record, a)) {
                    t.createdUtc = fileTimeIsoText(info->created);
                    t.accessedUtc = fileTimeIsoText(info->accessed);
                    t.modifiedUtc = fileTimeIsoText(info->modified);
                }
    }
    return t;
}

std::string NtfsView::id(Entry entry) const { return std::to_string(entry); }

FileWriteResult NtfsView::save(Entry entry, const std::string& path) {
    SaveResult saved = m_reader.saveEntry(entry, path);
    FileWriteResult result;
    result.bytes = saved.bytes;
    result.reason = saved.reason;
    // Only Written and Damaged map to their own outcomes; any other status of the reader becomes
    // Failed.
    result.outcome = saved.status == SaveStatus::Written   ? FileOutcome::Ok
                     : saved.status == SaveStatus::Damaged ? FileOutcome::Damaged
                                                           : FileOutcome::Failed;
    return result;
}

std::optional<std::vector<std::uint8_t>> NtfsView::read(Entry entry, std::size_t limit) {
    return m_reader.readEntryData(entry, limit);
}

std::atomic<bool>& NtfsView::stopFlag() { return m_reader.stopRequested; }

} // namespace imagrex
