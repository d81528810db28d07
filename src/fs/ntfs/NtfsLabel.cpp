#include "core/Bits.h"
#include "core/BootSectorLayout.h"
#include "core/TextConvert.h"
#include "core/Volume.h"
#include "fs/Openers.h"
#include "fs/ntfs/NtfsRecord.h"

#include <array>
#include <vector>

namespace imagrex {

namespace {

// $Volume is MFT record 3; $MFTMirr keeps a copy of records 0 to 3.
constexpr std::uint64_t kVolumeRecord = 3;
// $VOLUME_NAME: a resident value of UTF-16LE units, without a terminator.
constexpr std::uint32_t kVolumeNameType = 0x60;

struct NtfsLayout {
    std::uint64_t clusterBytes = 0;
    std::uint32_t recordBytes = 0;
};

// Cluster and record sizes of a sane NTFS boot sector.
std::optional<NtfsLayout> layoutOf(ByteView boot) {
    if (!boot.matches(NtfsBoot::kOemName, "NTFS    ")) return std::nullopt;
    const std::uint16_t bytesPerSector = boot.le16(NtfsBoot::kBytesPerSector).value_or(0);
    if (bytesPerSector < 512 || bytesPerSector > 4096 || !isPowerOfTwo(bytesPerSector)) return std::nullopt;
    const std::optional<std::uint64_t> clusterBytes = ntfsClusterBytes(boot, bytesPerSector);
    if (!clusterBytes) return std::nullopt;
    const std::optional<std::uint32_t> recordBytes = ntfsRecordBytes(boot, *clusterBytes);
    if (!recordBytes) return std::nullopt;
    NtfsLayout layout;
    layout.clusterBytes = *clusterBytes;
    layout.recordBytes = *recordBytes;
    return layout;
}

// The name in record 3 of the table whose first cluster is cluster; nothing
// when that record is no in-use file record with a $VOLUME_NAME.
std::optional<std::string> nameInTable(const Volume& volume, const NtfsLayout& layout, std::uint64_t cluster) {
    if (cluster == 0 || cluster > UINT64_MAX / layout.clusterBytes) return std::nullopt;
    const std::uint64_t tableAt = cluster * layout.clusterBytes;
    const std::uint64_t recordAt = tableAt + kVolumeRecord * layout.recordBytes;
    if (recordAt < tableAt) return std::nullopt;
    std::vector<std::uint8_t> raw(layout.recordBytes);
    if (!volume.readAt(recordAt, raw.data(), raw.size())) return std::nullopt;
    NtfsRecord record = decodeRecord(raw.data(), raw.size());
    if (!record.isFile || !record.inUse() || record.extension) return std::nullopt;
    // A record that names itself otherwise is not $Volume (a table that moved).
    for (const NtfsAttribute& attribute : record.attributes) {
        if (attribute.type != NtfsAttributeType::kFileName) continue;
        Decoded<NtfsFileName> name = decodeFileName(record, attribute);
        if (name && name->name != "$Volume") return std::nullopt;
    }
    for (const NtfsAttribute& attribute : record.attributes) {
        if (attribute.type != kVolumeNameType || attribute.nonResident || attribute.nameLength != 0) continue;
        ByteView bytes(record.bytes.data(), record.bytes.size());
        if (!bytes.contains(attribute.valueOffset, attribute.valueLength)) return std::nullopt;
        return utf16leToUtf8(record.bytes.data() + attribute.valueOffset, attribute.valueLength / 2, false);
    }
    // A $Volume record without the attribute: a volume that has no name.
    return std::string();
}

} // namespace

std::optional<std::string> ntfsLabel(const Volume& volume) {
    std::array<std::uint8_t, 512> boot{};
    if (!volume.readAt(0, boot.data(), boot.size())) return std::nullopt;
    ByteView sector(boot.data(), boot.size());
    std::optional<NtfsLayout> layout = layoutOf(sector);
    if (!layout) return std::nullopt;
    if (auto name = nameInTable(volume, *layout, *sector.le64(NtfsBoot::kMftCluster))) return name;
    return nameInTable(volume, *layout, *sector.le64(NtfsBoot::kMftMirrorCluster));
}

} // namespace imagrex
