// The Advanced mode of the NTFS reader: the boot sector is not trusted to say
// where the MFT lies. The raw volume is searched for $MFT records, the user
// picks one, and the MFT is enumerated from that record's own run list.

#include "core/Bits.h"
#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "fs/advanced/StructureSearch.h"
#include "fs/ntfs/ntfs.h"
#include "core/Volume.h"

#include <algorithm>
#include <cstring>

namespace imagrex {

namespace {

// The system files' record numbers: $MFT is record 0, $Boot record 7.
constexpr std::uint64_t kBootRecord = 7;

bool named(const NtfsRecord& record, const char* name) {
    for (const NtfsAttribute& a : record.attributes) {
        if (a.type != NtfsAttributeType::kFileName) continue;
        auto fileName = decodeFileName(record, a);
        if (fileName && fileName->name == name) return true;
    }
    return false;
}

// A record header whose update sequence and first attribute lie in its first sector.
bool looksLikeRecord(const std::uint8_t* bytes) {
    ByteView header(bytes, 512);
    return std::memcmp(bytes, "FILE", 4) == 0 && header.le16(NtfsRecordHeader::kUsaOffset).value_or(512) < 512 &&
           header.le16(NtfsRecordHeader::kUsaCount).value_or(512) < 512 &&
           header.le16(NtfsRecordHeader::kFirstAttribute).value_or(512) < 512;
}

// The $MFT's own record: named "$MFT", or, when its name lies in an
// extension record (a $MFT of many runs), an NTFS 3.1 record that states
// number 0 and has an attribute list.
bool isMftRecord(const NtfsRecord& record) {
    if (named(record, "$MFT")) return true;
    ByteView header(record.bytes.data(), record.bytes.size());
    const bool numberedZero = header.le16(NtfsRecordHeader::kFirstAttribute).value_or(0) >= 0x30 &&
                              header.le32(NtfsRecordHeader::kRecordNumber) == 0u && !record.extension;
    return numberedZero && std::any_of(record.attributes.begin(), record.attributes.end(), [](const NtfsAttribute& a) {
               return a.type == NtfsAttributeType::kAttributeList;
           });
}

bool hasDataRuns(const NtfsRecord& record) {
    return std::any_of(record.attributes.begin(), record.attributes.end(), [](const NtfsAttribute& a) {
        return a.type == NtfsAttributeType::kData && a.nameLength == 0 && a.nonResident;
    });
}

} // namespace

std::int64_t ntfs::findMftCandidates(std::int64_t max) {
    mftCandidates.clear();
    checkpoint.clearStop();
    mftKnown = false;
    mftOffset = 0;
    // The search covers the volume as its row gives it, never the boot
    // sector's idea of it: an older file system may reach further.
    const std::uint64_t searchBytes =
        searchLength(m_volume);
    if (searchBytes == 0 || max <= 0) return 0;

    std::int64_t recordsSeen = 0;
    std::string found;
    searchSectors(m_volume,
                  searchBytes, checkpoint, m_progress, [&](std::uint64_t offset, const std::uint8_t* bytes, std::size_t) {
                      if (!looksLikeRecord(bytes)) return true;
                      ++recordsSeen;
                      if (!found.empty()) status(found);
                      // Only the names matter here: the record is read whole
                      // at its own size, wherever the chunk ends.
                      const std::uint32_t stated = ByteView(bytes, 512).le32(0x1C).value_or(0);
                      const std::uint32_t size = isPowerOfTwo(stated) && stated >= 512 && stated <= 65536 ? stated : recordBytes;
                      std::vector<std::uint8_t> raw(size);
                      if (!readVolume(offset, raw.data(), raw.size())) return true;
                      NtfsRecord boot = decodeRecord(raw.data(), raw.size());
                      if (!named(boot, "$Boot") || offset < kBootRecord * size) return true;
                      // The $MFT record lies seven records before $Boot; the
                      // $MFTMirr copy holds records 0 to 3 only, so it never
                      // precedes one.
                      const std::uint64_t at = offset - kBootRecord * size;
                      if (!readVolume(at, raw.data(), raw.size())) return true;
                      NtfsRecord mft = decodeRecord(raw.data(), raw.size());
                      if (!mft.isFile || !isMftRecord(mft) || !hasDataRuns(mft)) return true;
                      NtfsEntry candidate;
                      std::memcpy(candidate.signature.data(), "FILE", 4);
                      candidate.recordOffset = static_cast<std::int64_t>(at);
                      candidate.name = "$MFT";
                      candidate.hasName = true;
                      candidate.self = static_cast<std::int64_t>(mftCandidates.size());
                      candidate.recordFlags = mft.flags;
                      candidate.sequence = mft.sequence;
                      mftCandidates.push_back(std::move(candidate));
                      found = "MFT ENTRY " + integerText(recordsSeen) + " Found.Parsing it ...";
                      return static_cast<std::int64_t>(mftCandidates.size()) < max;
                  });
    return static_cast<std::int64_t>(mftCandidates.size());
}

bool ntfs::useMftCandidate(std::size_t index) {
    mftKnown = false;
    mftRuns.clear();
    if (index >= mftCandidates.size()) return false;
    const auto at = static_cast<std::uint64_t>(mftCandidates[index].recordOffset);
    NtfsRecord mft = readRecordAt(at);
    if (!mft.isFile) return false;
    loadMftRuns(at, mft);
    return mftKnown;
}

bool ntfs::scanAdvanced(std::size_t candidate, std::uint32_t sectorsPerCluster) {
    parseMode = Mode::Advanced;
    checkpoint.clearStop();
    addVolumeItem();
    clearEntries();
    if (sectorsPerCluster > 0) clusterBytes = std::uint64_t(sectorsPerCluster) * 512;
    if (candidate < mftCandidates.size()) {
        // Where the chosen $MFT lies proves its file system's cluster size;
        // a choice that contradicts it would read every run from the wrong
        // place.
        const auto at = static_cast<std::uint64_t>(mftCandidates[candidate].recordOffset);
        std::optional<std::uint64_t> proven = clusterBytesOfMftAt(at, readRecordAt(at));
        if (!proven) {
            // A copy in the $MFTMirr's cluster: the $MFTMirr record that
            // follows it names the cluster they both lie in.
            NtfsRecord mirror = readRecordAt(at + recordBytes);
            if (named(mirror, "$MFTMirr")) proven = clusterBytesOfMftAt(at, mirror);
        }
        if (proven && *proven != clusterBytes) {
            status("the chosen MFT entry needs clusters of " + integerText(static_cast<std::int64_t>(*proven)) +
                   " bytes: using them");
            clusterBytes = *proven;
        }
    }
    status(" ParsingBasedOnMFT is going on....");
    if (useMftCandidate(candidate)) enumerateMftRecords();
    parseAllEntries();
    return entries.size() > 1;
}

} // namespace imagrex
