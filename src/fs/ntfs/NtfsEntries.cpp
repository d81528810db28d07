// From MFT records to the NTFS reader's entries: one per name and named
// stream, with what the file list shows, hung under their folders.

#include "fs/ntfs/ntfs.h"

#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/TextFormat.h"
#include "core/TreeSink.h"
#include "fs/ntfs/NtfsAttributeFilter.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace imagrex {

namespace {

// Bounds of what extension records can add to one file: NTFS allows 1024 hard
// links; a damaged MFT could name one base record from every record.
constexpr std::size_t kMaxNamesPerRecord = 4096;
constexpr std::size_t kMaxStreamsPerRecord = 4096;

// The names of a record that are listed: every Win32 or POSIX name once per
// folder and spelling (DOS 8.3 aliases left out), or a DOS name when the
// record has nothing else.
std::vector<NtfsFileName> listedNames(const std::vector<NtfsFileName>& names) {
    std::vector<NtfsFileName> listed;
    std::set<std::pair<std::uint64_t, std::string>> seen;
    for (const NtfsFileName& name : names) {
        if (name.nameSpace == 2 || listed.size() >= kMaxNamesPerRecord) continue;
        if (seen.emplace(name.parentReference & 0xFFFFFFFFFFFFull, name.name).second) listed.push_back(name);
    }
    if (listed.empty())
        for (const NtfsFileName& name : names)
            if (name.nameSpace == 2) return {name};
    return listed;
}

} // namespace

void ntfs::sizeListedFiles() {
    for (NtfsEntry& entry : entries) {
        if (!entry.hasAttributeList || entry.isFolder() || (entry.recordOffset < 0 && entry.mftPosition < 0)) continue;
        if (!checkpoint.proceed()) return;
        NtfsRecord base = readRecordOf(entry);
        bool damaged = false;
        for (std::uint64_t number : collectDataRecords(base, damaged)) {
            NtfsRecord holder = readRecordNumbered(number);
            for (const NtfsAttribute& a : unnamedData(holder))
                if (!a.nonResident || a.startVcn == 0) entry.size = a.nonResident ? std::int64_t(a.dataSize) : a.valueLength;
        }
    }
}

void ntfs::enumerateMftRecords() {
    if (!mftKnown || checkpoint.stopRequested()) return;
    clearEntries();
    // Records are numbered by their place in $MFT's data, whatever runs hold
    // them: with clusters smaller than a record, a record may begin in the
    // last cluster of one run and end in the first cluster of the next.
    std::uint64_t totalBytes = 0;
    for (const DataRun& run : mftRuns) {
        if (run.clusterCount > (UINT64_MAX - totalBytes) / clusterBytes) break;
        totalBytes += run.clusterCount * clusterBytes;
    }
    const std::uint64_t records = totalBytes / recordBytes;
    m_progress.setRange(0, static_cast<std::int64_t>(records));
    const std::uint64_t perPiece = std::max<std::uint64_t>(1, (4u << 20) / recordBytes);
    std::vector<std::uint8_t> buffer;
    for (std::uint64_t first = 0; first < records;) {
        if (!checkpoint.proceed()) return;
        const std::uint64_t count = std::min(perPiece, records - first);
        buffer.assign(static_cast<std::size_t>(count * recordBytes), 0);
        // A piece that cannot be read whole is read record by record, so one
        // bad cluster costs only the records it holds.
        const bool whole = readMftData(first * recordBytes, buffer.data(), buffer.size());
        for (std::uint64_t r = 0; r < count; ++r) {
            const std::uint64_t number = first + r;
            std::uint8_t* raw = buffer.data() + r * recordBytes;
            NtfsEntry entry;
            entry.self = static_cast<std::int64_t>(entries.size());
            entry.mftPosition = static_cast<std::int64_t>(number * recordBytes);
            auto offset = recordOffsetByNumber(number);
            entry.recordOffset = offset ? static_cast<std::int64_t>(*offset) : -1;
            const bool readable = whole || readMftData(number * recordBytes, raw, recordBytes);
            entries.push_back(entry);
            if (readable) parseEntry(entry.self, decodeRecord(raw, recordBytes));
        }
        first += count;
        m_progress.setPos(static_cast<std::int64_t>(entries.size()));
        status("parsing MFT entry " + integerText(static_cast<std::int64_t>(entries.size())) + "...");
    }
}

void ntfs::applyName(NtfsEntry& entry, const NtfsFileName& name, bool folderRecord) {
    entry.name = name.name;
    entry.hasName = true;
    entry.parent = static_cast<std::int64_t>(name.parentReference & 0xFFFFFFFFFFFFull);
    entry.parentSequence = static_cast<std::uint16_t>(name.parentReference >> 48);
    if ((name.flags & 0x10000000) != 0 || folderRecord) entry.kind = 'D';
    if (entry.size == 0 && !entry.isFolder()) entry.size = static_cast<std::int64_t>(name.dataSize);
    if (entry.isFolder()) entry.size = 0;
}

std::vector<ntfs::StreamInfo> ntfs::namedStreams(const NtfsRecord& record) {
    std::vector<StreamInfo> streams;
    for (const NtfsAttribute& a : record.attributes) {
        bool stream = a.nameLength != 0 && !a.name.empty() &&
                      (a.type == NtfsAttributeType::kData || (a.type == NtfsAttributeType::kIndexRoot && a.name != "$I30"));
        // A non-resident attribute split over records is listed from its first piece.
        if (!stream || (a.nonResident && a.startVcn != 0)) continue;
        bool seen = std::any_of(streams.begin(), streams.end(),
                                [&](const StreamInfo& s) { return s.type == a.type && s.name == a.name; });
        if (!seen) // a record holds few attributes: a linear look is enough
            streams.push_back({a.type, a.name, a.nonResident ? static_cast<std::int64_t>(a.dataSize) : std::int64_t(a.valueLength)});
    }
    return streams;
}

void ntfs::parseEntry(std::int64_t index, const NtfsRecord& record) {
    NtfsEntry& entry = entries[std::size_t(index)];
    std::memcpy(entry.signature.data(), record.bytes.data(), std::min<std::size_t>(4, record.bytes.size()));
    if (!record.isFile) return;
    keepListValues(entry, record);
    ByteView header(record.bytes.data(), record.bytes.size());
    // NTFS 3.1 records state their own number; older ones are known by their
    // place in the MFT (in Deep mode found later, through the MFT's run list).
    std::uint16_t firstAttribute = header.le16(NtfsRecordHeader::kFirstAttribute).value_or(0);
    entry.recordNumber = firstAttribute >= 0x30 ? header.le32(NtfsRecordHeader::kRecordNumber).value_or(0)
                         : parseMode == Mode::Deep ? UINT64_MAX
                                                   : static_cast<std::uint64_t>(index);

    std::vector<NtfsFileName> names;
    for (const NtfsAttribute& a : record.attributes)
        if (a.type == NtfsAttributeType::kFileName)
            if (auto name = decodeFileName(record, a); name && !name->name.empty()) names.push_back(std::move(*name));
    std::vector<StreamInfo> streams = namedStreams(record);
    if (record.extension) {
        // An extension record: its names and streams belong to its base record.
        auto& pendingNames = m_extensionNames[record.baseRecord];
        pendingNames.insert(pendingNames.end(), names.begin(), names.end());
        auto& pendingStreams = m_extensionStreams[record.baseRecord];
        pendingStreams.insert(pendingStreams.end(), streams.begin(), streams.end());
        return;
    }
    entry.recordFlags = record.flags;
    entry.sequence = record.sequence;
    // The size a save writes: the unnamed stream's length.
    for (const NtfsAttribute& a : unnamedData(record)) {
        if (!a.nonResident) entry.size = a.valueLength;
        else if (a.startVcn == 0) entry.size = static_cast<std::int64_t>(a.dataSize);
    }
    for (const NtfsAttribute& a : record.attributes)
        if (a.type == NtfsAttributeType::kAttributeList) entry.hasAttributeList = true;
    std::vector<NtfsFileName> listed = listedNames(names);
    if (!listed.empty()) {
        applyName(entry, listed.front(), (record.flags & 0x0002) != 0);
        if (listed.size() > 1) m_moreNames[index].assign(listed.begin() + 1, listed.end());
    }
    if (!streams.empty()) m_streams[index] = std::move(streams);
}

void ntfs::keepListValues(NtfsEntry& entry, const NtfsRecord& record) {
    std::optional<NtfsStandardInformation> times;
    std::optional<std::uint32_t> nameFlags; // of the first long name, else of the first name
    bool longName = false;
    for (const NtfsAttribute& a : record.attributes) {
        if (a.type == NtfsAttributeType::kStandardInformation) {
            if (!times) times = decodeStandardInformation(record, a);
        } else if (a.type == NtfsAttributeType::kFileName && !longName) {
            if (auto name = decodeFileName(record, a)) {
                longName = name->nameSpace != 2;
                if (!nameFlags || longName) nameFlags = name->flags;
            }
        }
    }
    entry.hasTimes = times.has_value();
    if (times) {
        entry.created = times->created;
        entry.modified = times->modified;
        entry.accessed = times->accessed;
    }
    // When the names live in an extension record, the record's own flags tell the same.
    entry.hasAttributeFlags = nameFlags || times;
    entry.attributeFlags = static_cast<std::uint16_t>((nameFlags ? *nameFlags : times ? times->fileAttributes : 0) & 0xFFFF);
}

void ntfs::mergeExtensionRecords() {
    for (const auto& [base, names] : m_extensionNames) {
        std::int64_t index = entryOfRecord(base);
        if (index < 0 || !entries[std::size_t(index)].hasAttributeList) continue;
        NtfsEntry& entry = entries[std::size_t(index)];
        // The names the base record holds come first, then those of its extensions.
        std::vector<NtfsFileName> all;
        if (entry.hasName) {
            NtfsFileName first;
            first.name = entry.name;
            first.parentReference = std::uint64_t(entry.parent) | std::uint64_t(entry.parentSequence) << 48;
            first.nameSpace = 1;
            all.push_back(first);
            auto more = m_moreNames.find(index);
            if (more != m_moreNames.end()) all.insert(all.end(), more->second.begin(), more->second.end());
        }
        all.insert(all.end(), names.begin(), names.end());
        std::vector<NtfsFileName> listed = listedNames(all);
        if (listed.empty()) continue;
        if (!entry.hasName) applyName(entry, listed.front(), false);
        if (listed.size() > 1) m_moreNames[index].assign(listed.begin() + 1, listed.end());
    }
    for (const auto& [base, streams] : m_extensionStreams) {
        std::int64_t index = entryOfRecord(base);
        if (index < 0 || !entries[std::size_t(index)].hasAttributeList) continue;
        auto& known = m_streams[index];
        std::set<std::pair<std::uint32_t, std::string>> seen;
        for (const StreamInfo& stream : known) seen.emplace(stream.type, stream.name);
        for (const StreamInfo& stream : streams)
            if (known.size() < kMaxStreamsPerRecord && seen.emplace(stream.type, stream.name).second) known.push_back(stream);
        if (known.empty()) m_streams.erase(index);
    }
}

void ntfs::chooseDeepRecords() {
    // A record found more than once (the $MFTMirr copies, older copies in the
    // log or in free space) is taken from where the MFT's run list puts it,
    // else from the first place it was found. A copy identical in what the
    // list shows is dropped; a copy that differs is kept with the orphans, so
    // the folders show each record once, as it stands.
    m_byNumber.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        NtfsEntry& entry = entries[i];
        if (entry.recordNumber == UINT64_MAX && entry.recordOffset >= 0)
            entry.recordNumber = recordNumberAt(static_cast<std::uint64_t>(entry.recordOffset)).value_or(UINT64_MAX);
        if (entry.recordNumber == UINT64_MAX) continue;
        auto [at, inserted] = m_byNumber.emplace(entry.recordNumber, static_cast<std::int64_t>(i));
        if (inserted) continue;
        auto expected = recordOffsetByNumber(entry.recordNumber);
        if (expected && std::int64_t(*expected) == entry.recordOffset) at->second = static_cast<std::int64_t>(i);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        NtfsEntry& entry = entries[i];
        if (entry.recordNumber == UINT64_MAX) continue;
        std::int64_t chosen = m_byNumber.at(entry.recordNumber);
        if (chosen == static_cast<std::int64_t>(i)) continue;
        const NtfsEntry& other = entries[std::size_t(chosen)];
        entry.duplicate = entry.sequence == other.sequence && entry.name == other.name && entry.parent == other.parent &&
                          entry.recordFlags == other.recordFlags && entry.size == other.size;
        entry.staleCopy = !entry.duplicate;
    }
}

void ntfs::addNameAndStreamEntries() {
    m_linkOrder.clear();
    const std::int64_t records = static_cast<std::int64_t>(entries.size());
    auto addStreams = [&](std::int64_t named, std::int64_t record) {
        auto streams = m_streams.find(record);
        if (streams == m_streams.end()) return;
        for (const StreamInfo& stream : streams->second) {
            NtfsEntry entry = entries[std::size_t(named)];
            entry.name += ":" + stream.name;
            entry.kind = 0;
            entry.size = stream.size;
            entry.streamType = stream.type;
            entry.streamName = stream.name;
            entry.self = static_cast<std::int64_t>(entries.size());
            entries.push_back(std::move(entry));
            m_linkOrder.push_back(entries.back().self);
        }
    };
    for (std::int64_t i = 0; i < records; ++i) {
        entries[std::size_t(i)].recordIndex = i;
        if (!entries[std::size_t(i)].hasName || entries[std::size_t(i)].duplicate) continue;
        m_linkOrder.push_back(i);
        addStreams(i, i);
        auto more = m_moreNames.find(i);
        if (more == m_moreNames.end()) continue;
        for (const NtfsFileName& name : more->second) {
            NtfsEntry entry = entries[std::size_t(i)];
            bool folder = entry.isFolder();
            applyName(entry, name, folder);
            entry.self = static_cast<std::int64_t>(entries.size());
            entries.push_back(std::move(entry));
            std::int64_t added = entries.back().self;
            m_linkOrder.push_back(added);
            addStreams(added, i);
        }
    }
}

void ntfs::linkEntries() {
    // Whether an entry's parent is really its parent: a folder, and (when the
    // folder is in use) the same generation of the record as the reference names.
    auto parentOf = [&](std::int64_t e) -> std::int64_t {
        const NtfsEntry& entry = entries[std::size_t(e)];
        if (entry.parent < 0) return -1;
        std::int64_t p = entryOfRecord(static_cast<std::uint64_t>(entry.parent));
        if (p < 0 || p == entry.recordIndex || entry.staleCopy) return -1;
        const NtfsEntry& parent = entries[std::size_t(p)];
        if (!parent.hasName || !parent.isFolder() || parent.duplicate) return -1;
        if (!parent.deleted() && entry.parentSequence != 0 && parent.sequence != entry.parentSequence) return -1;
        return p;
    };
    std::vector<std::int64_t> parents(entries.size(), -1);
    for (std::int64_t e : m_linkOrder)
        if (e != rootIndex) parents[std::size_t(e)] = parentOf(e);

    // An entry hangs in the tree only when its chain of parents reaches the
    // root; loops in damaged records send their members, and what hangs
    // below them, to the orphans.
    m_forest.link(m_linkOrder, entries.size(), [&](std::int64_t e) { return parents[std::size_t(e)]; });
    const std::vector<bool> reaches = m_forest.reachable({rootIndex});

    // The orphan folder comes last among the root's children; the orphans
    // follow in MFT order (Deep mode: in the order they were found).
    m_progress.setRange(0, static_cast<std::int64_t>(entries.size()));
    std::vector<std::int64_t> order = m_linkOrder;
    order.push_back(orphanIndex);
    m_forest.link(order, entries.size(), [&](std::int64_t e) -> std::int64_t {
        if (e == orphanIndex) return rootIndex;
        if (e == rootIndex) return -1;
        return reaches[std::size_t(e)] ? parents[std::size_t(e)] : orphanIndex;
    });
}

void ntfs::parseAllEntries() {
    m_recordCount = static_cast<std::int64_t>(entries.size());
    if (parseMode == Mode::Deep) chooseDeepRecords();
    mergeExtensionRecords();
    sizeListedFiles();

    // The root folder: record 5 when it is named ".", else the first entry so named.
    rootIndex = -1;
    std::int64_t five = entryOfRecord(5);
    if (five >= 0 && entries[std::size_t(five)].hasName && entries[std::size_t(five)].name == ".") rootIndex = five;
    for (std::size_t i = 0; rootIndex < 0 && i < entries.size(); ++i)
        if (entries[std::size_t(i)].hasName && !entries[i].duplicate && entries[i].name == ".")
            rootIndex = static_cast<std::int64_t>(i);

    addNameAndStreamEntries();

    NtfsEntry orphanNode;
    orphanNode.signature = {'F', 'I', 'L', 'E'};
    orphanNode.name = "ORPHAN_ENTRY";
    orphanNode.hasName = true;
    orphanNode.kind = 'D';
    orphanNode.recordFlags = 1;
    orphanNode.recordOffset = -1;
    orphanIndex = static_cast<std::int64_t>(entries.size());
    orphanNode.self = orphanIndex;
    orphanNode.recordIndex = orphanIndex;
    orphanNode.parent = rootIndex;
    entries.push_back(orphanNode);
    linkEntries();
    fillTopLevel();
}

void ntfs::fillTopLevel() {
    if (!m_tree) return;
    std::vector<std::int64_t> top;
    if (rootIndex >= 0) top = children(rootIndex);
    if (std::find(top.begin(), top.end(), orphanIndex) == top.end()) top.push_back(orphanIndex);
    for (std::int64_t e : top) {
        const NtfsEntry& entry = entries[std::size_t(e)];
        m_tree->insertItem(rootItem, entry.name, entry.isFolder(), e, entry.deleted());
    }
    m_tree->expandItem(rootItem);
}

std::string ntfs::formatSizeText(std::int64_t index) const {
    if (index < 0 || std::size_t(index) >= entries.size()) return imagrex::formatSizeText(0);
    return imagrex::formatSizeText(entries[std::size_t(index)].size);
}

EntryTimes ntfs::formatEntryTexts(const NtfsEntry& entry) const {
    EntryTimes texts;
    if (entry.recordOffset < 0 && entry.mftPosition < 0) return texts;
    if (entry.hasTimes) {
        texts.created = fileTimeText(entry.created);
        texts.modified = fileTimeText(entry.modified);
        texts.accessed = fileTimeText(entry.accessed);
    }
    if (entry.hasAttributeFlags) texts.attributes = ntfsAttributeText(entry.attributeFlags);
    return texts;
}

std::array<std::string, 3> ntfs::instantTexts(const NtfsEntry& entry) const {
    if ((entry.recordOffset < 0 && entry.mftPosition < 0) || !entry.hasTimes) return {};
    return {fileTimeIsoText(entry.created), fileTimeIsoText(entry.accessed), fileTimeIsoText(entry.modified)};
}


EntryInstants ntfs::entryInstants(std::int64_t index) const {
    EntryInstants times;
    if (index < 0 || std::size_t(index) >= entries.size()) return times;
    const NtfsEntry& entry = entries[std::size_t(index)];
    if (entry.hasTimes) {
        if (entry.accessed) times.accessed = fileTimeToUnix(entry.accessed);
        if (entry.modified) times.modified = fileTimeToUnix(entry.modified);
    }
    return times;
}

} // namespace imagrex
