/*
 * Builds a small exFAT volume in memory, byte by byte, and opens a Fat64Class reader on it for
 * tests. The constructor lays down the boot sector, the first FAT entries and a root directory in
 * cluster 2. Callers then add FAT chains, entry sets from entrySet and the allocation bitmap to
 * bytes, and call open last, which writes bytes to a disk file and reads it back. The free
 * functions listing, writtenData and recordAt query an opened reader through its children and
 * entries.
 */
#include "fs/ExFatTestVolume.h"

#include "core/VolumeRecord.h"
#include "core/BootSectorLayout.h"
#include "fs/exfat/ExFatEntrySet.h"

#include <cstring>
#include <functional>

namespace imagrex::test {

namespace {

// Decodes UTF-8 into UTF-16 code units and expects well-formed input. For example "é" (C3 A9)
// gives (0x03 << 6) | 0x29 = 0xE9, one unit.
std::vector<std::uint16_t> utf16(const std::string& text) {
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        int more;
        if (c < 0x80) cp = c, more = 0;
        else if (c < 0xE0) cp = c & 0x1F, more = 1;
        else if (c < 0xF0) cp = c & 0x0F, more = 2;
        else cp = c & 0x07, more = 3;
        for (int k = 1; k <= more; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + std::size_t(k)]) & 0x3F);
        i += std::size_t(more) + 1;
        // Code points above the BMP become a surrogate pair. U+1F600 minus 0x10000 is 0xF600,
        // which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    return units;
}

// Stores the lowest byte first, so 0x1234 at width 2 becomes 34 12.
void putLe(std::uint8_t* at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

ExfatTestVolume::ExfatTestVolume() : bytes(kVolumeBytes, 0) {
    bytes[0] = 0xEB, bytes[1] = 0x76, bytes[2] = 0x90;
    std::memcpy(bytes.data() + ExfatBootSector::kFileSystemName, "EXFAT   ", 8);
    // The sizes are counted in 512-byte sectors: 2048 sectors of volume, the FAT at sector 8 and
    // the heap at sector 16.
    le(ExfatBootSector::kVolumeLength, kVolumeBytes / 512, 8);
    le(ExfatBootSector::kFatOffset, kFatOffset / 512, 4);
    le(ExfatBootSector::kClusterHeapOffset, kHeapOffset / 512, 4);
    le(ExfatBootSector::kClusterCount, kClusters, 4);
    le(ExfatBootSector::kRootDirectoryCluster, 2, 4);
    bytes[ExfatBootSector::kBytesPerSectorShift] = 9;
    // A shift of 0 means one sector per cluster, which matches kCluster.
    bytes[ExfatBootSector::kSectorsPerClusterShift] = 0;
    bytes[510] = 0x55, bytes[511] = 0xAA;
    // FAT entries 0 and 1 are reserved. Cluster 2, the root, ends its chain at once, so the root
    // spans one cluster.
    fat(0, 0xFFFFFFF8);
    fat(1, kEnd);
    fat(2, kEnd);
}

void ExfatTestVolume::le(std::uint64_t at, std::uint64_t value, int width) { putLe(bytes.data() + at, value, width); }

// Each FAT entry is 4 bytes, so cluster 5 is written at kFatOffset + 20.
void ExfatTestVolume::fat(std::uint32_t cluster, std::uint32_t next) { le(kFatOffset + 4ull * cluster, next, 4); }

void ExfatTestVolume::chain(const std::vector<std::uint32_t>& clusters) {
    // Each cluster points at the next one in the list, and the last gets kEnd. An empty list
    // writes nothing.
    for (std::size_t i = 0; i < clusters.size(); ++i) fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : kEnd);
}

void ExfatTestVolume::put(std::uint32_t cluster, const std::vector<std::uint8_t>& data, std::size_t slot) {
    // Slots are 32 bytes each, so slot 3 starts 96 bytes into the cluster. Data longer than what
    // is left of the cluster runs on into the bytes that follow.
    std::memcpy(bytes.data() + clusterOffset(cluster) + slot * 32, data.data(), data.size());
}

std::vector<std::uint8_t> ExfatTestVolume::entrySet(const SetFields& f) {
    const std::vector<std::uint16_t> name = utf16(f.name);
    // Each name slot holds 15 units. A 16-unit name needs 2 slots, which makes 4 slots or 128
    // bytes in all.
    const std::size_t nameSlots = (name.size() + 14) / 15;
    std::vector<std::uint8_t> slots((2 + nameSlots) * 32, 0);
    std::uint8_t* file = slots.data();
    std::uint8_t* stream = file + 32;
    file[0] = 0x85;
    // The secondary count is the stream slot plus the name slots.
    file[1] = static_cast<std::uint8_t>(1 + nameSlots);
    putLe(file + 4, f.attributes, 2);
    putLe(file + 8, f.modified, 4);
    putLe(file + 12, f.modified, 4);
    putLe(file + 16, f.modified, 4);
    file[22] = file[23] = file[24] = f.utcOffset;
    stream[0] = 0xC0;
    stream[1] = f.flags;
    stream[3] = static_cast<std::uint8_t>(name.size());
    putLe(stream + 8, f.validDataLength, 8);
    putLe(stream + 20, f.firstCluster, 4);
    putLe(stream + 24, f.dataLength, 8);
    for (std::size_t s = 0; s < nameSlots; ++s) {
        std::uint8_t* slot = slots.data() + (2 + s) * 32;
        slot[0] = 0xC1;
        // Name units start at offset 2 of each name slot, and the last slot is left zero-padded.
        for (std::size_t u = 0; u < 15 && s * 15 + u < name.size(); ++u) putLe(slot + 2 + 2 * u, name[s * 15 + u], 2);
    }
    // The checksum is taken once every slot is filled and before the deletion marks below, so a
    // deleted set keeps the checksum of its in-use form.
    putLe(file + 2, entrySetChecksum(slots.data(), 2 + nameSlots), 2);
    if (f.deleted)
        for (std::size_t s = 0; s < 2 + nameSlots; ++s) slots[s * 32] &= 0x7F;
    return slots;
}

void ExfatTestVolume::allocationBitmap(std::uint32_t firstCluster, const std::vector<std::uint32_t>& inUse) {
    std::vector<std::uint8_t> slot(32, 0);
    slot[0] = 0x81;
    putLe(slot.data() + 20, firstCluster, 4);
    // This is one bit per heap cluster: (2032 + 7) / 8 = 254 bytes.
    putLe(slot.data() + 24, (kClusters + 7) / 8, 8);
    // The entry takes slot 0 of the root cluster, so entry sets written at slot 0 of cluster 2
    // would clash with it.
    put(2, slot);
    std::vector<std::uint32_t> own;
    // Only whole clusters that start below 254 bytes are counted. With 512-byte clusters that is c
    // = 0 alone, so the bitmap takes one cluster.
    for (std::uint64_t c = 0; c * kCluster < (kClusters + 7) / 8; ++c) own.push_back(firstCluster + std::uint32_t(c));
    chain(own);
    auto mark = [&](std::uint32_t cluster) {
        // Bit n of the bitmap stands for cluster n + 2. Cluster 3, for example, sets bit 1 of byte
        // 0.
        bytes[clusterOffset(firstCluster) + (cluster - 2) / 8] |= std::uint8_t(1u << ((cluster - 2) % 8));
    };
    for (std::uint32_t c : own) mark(c);
    for (std::uint32_t c : inUse) mark(c);
    // The root cluster is always marked in use.
    mark(2);
}

std::unique_ptr<ExfatTestVolume::Opened> ExfatTestVolume::open(const TempDir& dir, const std::string& name) const {
    {
        // The inner scope ends the CraftedDisk before openImage reads the same file.
        CraftedDisk disk(dir / name, kVolumeBytes);
        disk.write(0, bytes);
        disk.finish();
    }
    auto opened = std::make_unique<Opened>();
    opened->image = openImage((dir / name).string());
    // When the image fails to open, the result comes back without a reader.
    if (!opened->image.reader) return opened;
    VolumeRecord volume{"FAT64", "0", "1   MB", 0};
    // Opened lives on the heap, so the state and progress handed to Fat64Class keep one address.
    // Because reader is declared last, it is destroyed first.
    opened->reader = std::make_unique<Fat64Class>(Volume::of(*opened->image.reader, volume), opened->state.readerOptions(), opened->progress);
    return opened;
}

std::vector<std::string> listing(const Fat64Class& reader) {
    std::vector<std::string> paths;
    std::function<void(std::int32_t, const std::string&, int)> walk = [&](std::int32_t at, const std::string& prefix, int depth) {
        // The depth cap stops the walk on folder loops or very deep nesting.
        if (depth > 64) return;
        for (std::int32_t c : reader.children(at)) {
            const ExFatEntryRecord& r = reader.entries[std::size_t(c)];
            paths.push_back(prefix + r.name + (r.isFolder() ? "/" : "") + (r.deleted() ? "*" : ""));
            if (r.isFolder()) walk(c, prefix + r.name + "/", depth + 1);
        }
    };
    walk(0, "", 0);
    return paths;
}

Written writtenData(Fat64Class& reader, std::int32_t index) {
    Written w;
    w.result = reader.writeFileData(index, [&](const std::uint8_t* data, std::uint64_t length) {
        w.largestPiece = std::max(w.largestPiece, length);
        // A null pointer stands for a run of zeros, which is appended as zero bytes. largestPiece
        // records the longest piece in either case.
        if (data) w.bytes.insert(w.bytes.end(), data, data + length);
        else w.bytes.resize(w.bytes.size() + std::size_t(length), 0);
        return true;
    });
    return w;
}

std::int32_t recordAt(const Fat64Class& reader, const std::string& path) {
    std::int32_t at = 0;
    // Each part between slashes must name a child of the record found so far. When several
    // children share a name, the last one wins.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        std::int32_t found = -1;
        for (std::int32_t c : reader.children(at))
            if (reader.entries[std::size_t(c)].name == part) found = c;
        if (found < 0) return -1;
        at = found;
        // A trailing slash leaves an empty last part, which must match a child with an empty name.
        start = end + 1;
    }
    return at;
}

} // namespace imagrex::test
