// The Advanced mode of the FAT readers: the boot sector is not trusted to say
// where the FAT and the folders lie; the raw volume is searched instead.

#include "core/ByteView.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "fs/advanced/StructureSearch.h"
#include "fs/fat/FatReader.h"
#include "image/readWriteInterface.h"

#include <cstdio>

namespace imagrex {

namespace {

// The first two entries of a FAT: the media byte 0xF8 with every higher bit
// set, then an end-of-chain mark (whose two highest bits may be cleared to
// say the volume was not unmounted cleanly or met an error).
bool fat32Start(ByteView bytes) {
    return (*bytes.le32(0) & 0x0FFFFFFF) == 0x0FFFFFF8 && (*bytes.le32(4) & 0x03FFFFFF) == 0x03FFFFFF;
}
bool fat16Start(ByteView bytes) { return *bytes.le16(0) == 0xFFF8 && (*bytes.le16(2) & 0x3FFF) == 0x3FFF; }
// FAT12 packs its first two entries (0xFF8, 0xFFF) into three bytes.
bool fat12Start(ByteView bytes) { return *bytes.u8(0) == 0xF8 && *bytes.u8(1) == 0xFF && *bytes.u8(2) == 0xFF; }

} // namespace

const std::vector<std::int64_t>& FatReader::findFatTables(std::int64_t max) {
    fatCandidates.clear();
    checkpoint.clearStop();
    if (max <= 0) return fatCandidates;
    const std::uint64_t volumeBytes =
        searchLength(m_volume.sizeText, m_reader.diskBytes() > m_base ? m_reader.diskBytes() - m_base : 0);
    const bool fat32 = m_flavour.fat32;
    searchSectors(
        [this](std::uint64_t offset, void* buffer, std::size_t length) { return readVolume(offset, buffer, length); },
        volumeBytes, checkpoint, m_progress, [&](std::uint64_t offset, const std::uint8_t* data, std::size_t) {
            if (fat32 && offset % kSearchChunkBytes == 0) {
                char text[128];
                std::snprintf(text, sizeof text, "Parsing Disk Currently at position %f of the disk of size %f",
                              static_cast<double>(offset), static_cast<double>(volumeBytes));
                status(text);
            }
            ByteView bytes(data, kSearchStepBytes);
            // The FAT12/16 reader takes FAT16 starts and the shorter FAT12
            // ones, but not a FAT32 start (which begins the same way).
            const bool match = fat32 ? fat32Start(bytes) : (fat16Start(bytes) || fat12Start(bytes)) && !fat32Start(bytes);
            if (!match) return true;
            fatCandidates.push_back(static_cast<std::int64_t>(offset));
            status("found fat entry  " + integerText(static_cast<std::int64_t>(fatCandidates.size())) + " ");
            return static_cast<std::int64_t>(fatCandidates.size()) < max;
        });
    return fatCandidates;
}

} // namespace imagrex
