// The Advanced mode of the exFAT reader: candidate FAT starts and cluster
// heap starts are found on the raw volume instead of in the boot sector.

#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "fs/advanced/StructureSearch.h"
#include "fs/exfat/Fat64Class.h"
#include "image/readWriteInterface.h"

namespace imagrex {

namespace {


// The first two entries of an exFAT FAT: the media descriptor entry and an end of chain.
bool exFatStart(ByteView bytes) { return *bytes.le32(0) == 0xFFFFFFF8 && *bytes.le32(4) == 0xFFFFFFFF; }
bool allOnes(ByteView bytes) { return *bytes.le32(0) == 0xFFFFFFFF && *bytes.le32(4) == 0xFFFFFFFF; }

} // namespace

const std::vector<std::int64_t>& Fat64Class::findFatTables(std::int64_t max) {
    checkpoint.clearStop();
    fatCandidates = searchFor(&exFatStart, max, true);
    return fatCandidates;
}

const std::vector<std::int64_t>& Fat64Class::findHeapOffsets(std::int64_t max) {
    // A Stop given during the FAT search ends this one too.
    heapCandidates.clear();
    if (checkpoint.stopRequested()) return heapCandidates;
    // One more than asked for: the first may be taken by the boot sector's own.
    heapCandidates = searchFor(&allOnes, max + 1, false);
    return heapCandidates;
}

std::vector<std::int64_t> Fat64Class::searchFor(bool (*match)(ByteView), std::int64_t max, bool countStatus) {
    std::vector<std::int64_t> found;
    if (max <= 0) return found;
    const std::uint64_t length =
        searchLength(m_volume.sizeText, m_reader.diskBytes() > m_base ? m_reader.diskBytes() - m_base : 0);
    searchSectors(
        [this](std::uint64_t offset, void* buffer, std::size_t bytes) { return readVolume(offset, buffer, bytes); }, length,
        checkpoint, m_progress, [&](std::uint64_t offset, const std::uint8_t* data, std::size_t) {
            if (!match(ByteView(data, kSearchStepBytes))) return true;
            found.push_back(static_cast<std::int64_t>(offset));
            if (countStatus) status("found fat entry  " + integerText(static_cast<std::int64_t>(found.size())) + " ");
            return static_cast<std::int64_t>(found.size()) < max;
        });
    return found;
}

} // namespace imagrex
