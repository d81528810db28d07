/*
 * Adapts the ntfs reader to the browse layer: an Entry is an index into the reader's entries, and
 * every query first checks that the index is in range and that its entry has a name.
 * readStructures must run before anything else. It runs the Advanced scan from the stored
 * candidate and cluster size, or else the plain scan of the stored mode. The tree, list texts and
 * data then come from what that scan kept. openNtfs builds a view that owns its reader.
 */
#include "fs/ntfs/NtfsView.h"
#include "fs/Openers.h"

#include "fs/ntfs/ntfs.h"

#include <algorithm>

namespace imagrex {

bool NtfsView::readStructures() {
    // The scan results are not kept: success is judged by the entry count alone.
    if (m_mode == ntfs::Mode::Advanced) m_reader.scanAdvanced(m_candidate, m_sectorsPerCluster);
    else m_reader.scan(m_mode);
    return m_reader.entries.size() > 1; // more than the orphan folder
}

bool NtfsView::valid(Entry entry) const {
    // Entries with hasName false count as absent, so every accessor returns its empty value
    // (false, "", 0, {}) for them, as for negative or past-the-end indexes.
    return entry >= 0 && std::size_t(entry) < m_reader.entries.size() && m_reader.entries[std::size_t(entry)].hasName;
}

std::vector<FileSystemView::Entry> NtfsView::topLevel() const {
    std::vector<Entry> top;
    // With no root (negative rootIndex) the top level holds only the orphan folder, if there is
    // one.
    if (m_reader.rootIndex >= 0) top = m_reader.children(m_reader.rootIndex);
    // The orphan folder normally hangs under the root, so it is added here only when it is not
    // already there, and it is never listed twice.
    if (std::find(top.begin(), top.end(), m_reader.orphanIndex) == top.end() && m_reader.orphanIndex >= 0)
        top.push_back(m_reader.orphanIndex);
    return top;
}

std::vector<FileSystemView::Entry> NtfsView::children(Entry entry) const { return m_reader.children(entry); }
bool NtfsView::isFolder(Entry entry) const { return valid(entry) && m_reader.entries[std::size_t(entry)].isFolder(); }
bool NtfsView::hasChildren(Entry entry) const { return isFolder(entry) && m_reader.hasChildren(entry); }
bool NtfsView::isMarkedDeleted(Entry entry) const { return valid(entry) && m_reader.entries[std::size_t(entry)].deleted(); }
std::string NtfsView::name(Entry entry) const { return valid(entry) ? m_reader.entries[std::size_t(entry)].name : std::string(); }

void NtfsView::rename(Entry entry, const std::string& name) {
    if (valid(entry)) m_reader.entries[std::size_t(entry)].name = name;
}

// Every named non-folder counts, including the "name:stream" entries of named streams.
bool NtfsView::isWrittenFile(Entry entry) const { return valid(entry) && !isFolder(entry); }
// Entries named "." are not walked; unnamed entries give "" and so are walked.
bool NtfsView::isWalked(Entry entry) const { return name(entry) != "."; }
// $BadClus and its $Bad stream span the whole volume: not written.
bool NtfsView::isWritten(Entry entry) const {
    std::string n = name(entry);
    // rfind at position 0 is a prefix test: "$BadClus:$Bad" is excluded along with "$BadClus".
    return n != "$BadClus" && n.rfind("$BadClus:", 0) != 0;
}
std::int64_t NtfsView::size(Entry entry) const { return valid(entry) ? m_reader.entries[std::size_t(entry)].size : 0; }

// Made from what the scan kept: showing a row reads nothing from the image.
EntryListTexts NtfsView::texts(Entry entry) {
    if (!valid(entry)) return {};
    const NtfsEntry& e = m_reader.entries[std::size_t(entry)];
    return makeListTexts(m_reader.formatEntryTexts(e), m_reader.formatSizeText(entry), m_reader.instantTexts(e));
}

// The id is the index in decimal, so entry 42 gives "42".
std::string NtfsView::id(Entry entry) const { return std::to_string(entry); }

FileWriteResult NtfsView::writeData(Entry entry, const ByteWriter& write) { return m_reader.writeEntryData(entry, write); }

EntryInstants NtfsView::instants(Entry entry) const { return valid(entry) ? m_reader.entryInstants(entry) : EntryInstants{}; }

std::optional<std::vector<std::uint8_t>> NtfsView::read(Entry entry, std::size_t limit) {
    return m_reader.readEntryData(entry, limit);
}

std::unique_ptr<FileSystemView> openNtfs(const Volume& volume, const ReaderOptions& options,
                                         RecoveryMode mode, ProgressSink& progress, TreeSink* tree) {
    auto reader = std::make_unique<ntfs>(volume, options, progress, tree);
    // Only Deep recovery selects Deep mode; every other mode scans Standard. Advanced is reached
    // only through the non-owning constructor.
    return std::make_unique<NtfsView>(std::move(reader), mode == RecoveryMode::Deep ? ntfs::Mode::Deep : ntfs::Mode::Standard);
}

} // namespace imagrex
