/*
 * Lays out a whole FAT12, FAT16 or FAT32 volume in one byte vector. The constructor derives the
 * FAT, root-area and data offsets from a Layout, zeroes the image, and writes the boot sector
 * fields and the first FAT entries. Tests then write FAT entries, directory slots and cluster
 * contents straight into the public bytes. The static helpers only build 32-byte slots and never
 * touch a volume, so they can be combined freely before writeSlots places them. writeVhd copies
 * the bytes out as a disk file, so every change must come before it.
 */
#pragma once

// Small FAT12/16/32 volumes built byte by byte in memory, for tests that
// need a structure no formatter would write (loops, folders that contain
// themselves, chains out of range) or a layout made exactly to measure.

#include "TestSupport.h"

#include "core/BootSectorLayout.h"
#include "fs/fat/FatDirectory.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace imagrex::test {

class FatTestVolume {
public:
    // Geometry the constructor turns into offsets. clusters counts data clusters only, which are
    // numbered from 2. rootEntries is ignored when width is 32.
    struct Layout {
        int width = 16;                    // 12, 16 or 32 (FAT32 by a zero 16-bit FAT size)
        std::uint32_t bytesPerSector = 512;
        std::uint32_t sectorsPerCluster = 1;
        std::uint32_t clusters = 4200;     // FAT16 needs at least 4085, FAT12 at most 4084
        std::uint32_t reserved = 1;
        std::uint32_t fats = 2;
        std::uint32_t rootEntries = 512;   // FAT12/16
        std::uint32_t rootCluster = 2;     // FAT32
        const char* oem = "MSWIN4.1";
    };

    explicit FatTestVolume(const Layout& layout) : m_layout(layout) {
        const std::uint32_t bps = layout.bytesPerSector;
        // The two entries beyond the cluster count cover reserved entries 0 and 1. A 12-bit entry
        // takes one and a half bytes, plus one spare byte. With the defaults (16-bit, 4200
        // clusters, 512-byte sectors) this is 4202 * 2 = 8404 bytes, which rounds up below to 17
        // sectors.
        const std::uint64_t fatBytes = layout.width == 12 ? (std::uint64_t(layout.clusters) + 2) * 3 / 2 + 1
                                                          : (std::uint64_t(layout.clusters) + 2) * std::uint64_t(layout.width / 8);
        m_fatSectors = static_cast<std::uint32_t>((fatBytes + bps - 1) / bps);
        // FAT32 keeps its root in a cluster chain, so only FAT12/16 get a fixed root area. The
        // default 512 entries of 32 bytes make 32 sectors.
        const std::uint32_t rootSectors = layout.width == 32 ? 0 : (layout.rootEntries * 32 + bps - 1) / bps;
        m_fatOffset = std::uint64_t(layout.reserved) * bps;
        // With the defaults, the FAT copies start at 512, the root area at 512 + 2 * 17 * 512 =
        // 17920, and cluster 2 at 17920 + 32 * 512 = 34304.
        m_rootOffset = m_fatOffset + std::uint64_t(layout.fats) * m_fatSectors * bps;
        m_dataOffset = m_rootOffset + std::uint64_t(rootSectors) * bps;
        // Total sectors for the defaults are 1 + 34 + 32 + 4200 = 4267, which fits the 16-bit
        // field below.
        const std::uint64_t total = layout.reserved + std::uint64_t(layout.fats) * m_fatSectors + rootSectors +
                                    std::uint64_t(layout.clusters) * layout.sectorsPerCluster;
        bytes.assign(static_cast<std::size_t>(total * bps), 0);

        bytes[0] = 0xEB, bytes[1] = 0x3C, bytes[2] = 0x90;
        // At most eight bytes of the OEM name are copied; a shorter name leaves zeros, not spaces,
        // after it.
        std::memcpy(bytes.data() + 3, layout.oem, std::min<std::size_t>(8, std::strlen(layout.oem)));
        le(FatBootSector::kBytesPerSector, bps, 2);
        le(FatBootSector::kSectorsPerCluster, layout.sectorsPerCluster, 1);
        le(FatBootSector::kReservedSectors, layout.reserved, 2);
        le(FatBootSector::kFatCount, layout.fats, 1);
        le(21, 0xF8, 1); // media
        // FAT32 leaves the 16-bit root-entry count and the 16-bit FAT size at zero, which is what
        // marks the width, and its total always goes in the 32-bit field.
        if (layout.width == 32) {
            le(FatBootSector::kTotalSectors32, total, 4);
            le(FatBootSector::kSectorsPerFat32, m_fatSectors, 4);
            le(FatBootSector::kRootCluster, layout.rootCluster, 4);
        } else {
            le(FatBootSector::kRootEntries, layout.rootEntries, 2);
            // The 16-bit total only holds counts below 0x10000. Larger FAT12/16 volumes put the
            // count in the 32-bit field and leave the 16-bit one zero.
            if (total < 0x10000) le(FatBootSector::kTotalSectors16, total, 2);
            else le(FatBootSector::kTotalSectors32, total, 4);
            le(FatBootSector::kSectorsPerFat16, m_fatSectors, 2);
        }
        // The signature sits at bytes 510-511 whatever the sector size, so with 4096-byte sectors
        // it still lies inside the first sector rather than at its end.
        bytes[510] = 0x55, bytes[511] = 0xAA;
        // Reserved entries 0 and 1 go into every FAT copy. setFat cuts the values to the width, so
        // FAT16 stores 0xFFF8 and 0xFFFF, and FAT12 stores 0xFF8 and 0xFFF.
        setFat(0, 0x0FFFFFF8);
        setFat(1, 0x0FFFFFFF);
        // A FAT32 root starts as a one-cluster chain; a test that needs a longer root must chain
        // it itself.
        if (layout.width == 32) setFat(layout.rootCluster, endMark());
    }

    std::uint32_t clusterBytes() const { return m_layout.bytesPerSector * m_layout.sectorsPerCluster; }
    // Cluster 2 is the first cluster of the data area, so with the defaults cluster 10 sits at
    // 34304 + 8 * 512 = 38400.
    std::uint64_t clusterOffset(std::uint32_t cluster) const { return m_dataOffset + std::uint64_t(cluster - 2) * clusterBytes(); }
    std::uint64_t fatOffset() const { return m_fatOffset; }
    // End-of-chain value for the width; chain writes it after the last cluster of a list.
    std::uint32_t endMark() const { return m_layout.width == 12 ? 0xFFF : m_layout.width == 16 ? 0xFFFF : 0x0FFFFFFF; }

    // Sets a FAT entry in every copy, or in one (12-bit entries packed).
    void setFat(std::uint32_t cluster, std::uint32_t value, int onlyCopy = -1) {
        for (std::uint32_t copy = 0; copy < m_layout.fats; ++copy) {
            if (onlyCopy >= 0 && copy != std::uint32_t(onlyCopy)) continue;
            std::uint64_t base = m_fatOffset + std::uint64_t(copy) * m_fatSectors * m_layout.bytesPerSector;
            // A 12-bit entry n starts at byte n + n/2 of the little-endian word there. An even
            // entry takes the low 12 bits and an odd entry the high 12, and the other nibble is
            // kept. For example, entry 5 is at byte 7 and is odd, so value << 4 is stored with the
            // low nibble unchanged.
            if (m_layout.width == 12) {
                std::uint64_t at = base + cluster + cluster / 2;
                std::uint32_t word = bytes[at] | bytes[at + 1] << 8;
                word = (cluster & 1) ? (word & 0x000F) | (value & 0xFFF) << 4 : (word & 0xF000) | (value & 0xFFF);
                bytes[at] = static_cast<std::uint8_t>(word), bytes[at + 1] = static_cast<std::uint8_t>(word >> 8);
            } else {
                // FAT16 and FAT32 entries are 2 or 4 little-endian bytes with the higher bits of
                // value dropped. A FAT32 value is written whole, including its top four bits.
                put(base + std::uint64_t(cluster) * (m_layout.width / 8), value, m_layout.width / 8);
            }
        }
    }
    // A chain through the clusters, in order, ended by the end mark.
    void chain(const std::vector<std::uint32_t>& clusters) {
        // Each cluster points to the next one in the list, so list order sets the chain, not
        // cluster numbers. A one-element list just marks that cluster as the end.
        for (std::size_t i = 0; i < clusters.size(); ++i) setFat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : endMark());
    }
    void writeAt(std::uint64_t offset, const std::vector<std::uint8_t>& data) {
        // offset plus the data size must lie inside bytes.
        std::memcpy(bytes.data() + offset, data.data(), data.size());
    }
    // A cluster filled with one byte value.
    void fillCluster(std::uint32_t cluster, std::uint8_t value) {
        std::memset(bytes.data() + clusterOffset(cluster), value, clusterBytes());
    }

    // Directory slots, written from slot `index` on: of the root directory
    // (cluster 0; the root cluster on FAT32), or of a folder's cluster.
    void writeSlots(std::uint32_t cluster, std::size_t index, const std::vector<std::vector<std::uint8_t>>& slots) {
        if (cluster == 0 && m_layout.width == 32) cluster = m_layout.rootCluster;
        std::uint64_t base = cluster == 0 ? m_rootOffset : clusterOffset(cluster);
        // Slots are 32 bytes apart, so slot 16 of a 512-byte cluster lands in the physically next
        // cluster. Writing there does not follow the FAT.
        for (std::size_t i = 0; i < slots.size(); ++i) writeAt(base + (index + i) * 32, slots[i]);
    }

    // Builds one 8.3 entry. name11 must hold 11 bytes, space-padded and without a dot. The cluster
    // is split into a high half at bytes 20-21 and a low half at 26-27, and the size goes to
    // 28-31, all little-endian.
    static std::vector<std::uint8_t> shortSlot(const char* name11, std::uint8_t attributes, std::uint32_t cluster,
                                               std::uint32_t size, std::uint8_t caseFlags = 0) {
        std::vector<std::uint8_t> s(32, 0);
        std::memcpy(s.data(), name11, 11);
        s[11] = attributes;
        s[12] = caseFlags;
        s[22] = 0x00, s[23] = 0x60;  // 12:00:00
        s[24] = 0x21, s[25] = 0x4A;  // 2017-01-01
        // The creation and access dates copy the write date.
        s[16] = s[24], s[17] = s[25];
        s[18] = s[24], s[19] = s[25];
        s[20] = static_cast<std::uint8_t>(cluster >> 16), s[21] = static_cast<std::uint8_t>(cluster >> 24);
        s[26] = static_cast<std::uint8_t>(cluster), s[27] = static_cast<std::uint8_t>(cluster >> 8);
        for (int i = 0; i < 4; ++i) s[28 + std::size_t(i)] = static_cast<std::uint8_t>(size >> (8 * i));
        return s;
    }
    // The long-name slots of a name for a short slot, in the order they lie on disk (last piece first).
    static std::vector<std::vector<std::uint8_t>> longNameSlots(const std::u16string& name, const std::vector<std::uint8_t>& shortSlot) {
        // A 21-unit name gets a 0 terminator and four 0xFFFF pads to reach 26 units, which makes
        // two slots. A name of exactly 13 units gets neither and fits in one slot.
        std::vector<std::uint16_t> units(name.begin(), name.end());
        if (units.size() % 13 != 0) units.push_back(0);
        while (units.size() % 13 != 0) units.push_back(0xFFFF);
        const std::size_t count = units.size() / 13;
        const std::uint8_t checksum = shortNameChecksum(shortSlot.data());
        std::vector<std::vector<std::uint8_t>> slots;
        // Pieces are emitted from the last one (numbered count, with 0x40 added) down to 1, which
        // is their disk order before the short slot. 0x0F at byte 11 marks a long-name slot, and
        // the checksum ties it to the short slot's name.
        for (std::size_t n = count; n >= 1; --n) {
            std::vector<std::uint8_t> s(32, 0);
            s[0] = static_cast<std::uint8_t>(n | (n == count ? 0x40 : 0));
            s[11] = 0x0F;
            s[13] = checksum;
            // The 13 UTF-16 units of a piece lie in three runs: 5 from byte 1, 6 from byte 14 and
            // 2 from byte 28.
            static const std::size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (std::size_t i = 0; i < 13; ++i) {
                std::uint16_t u = units[(n - 1) * 13 + i];
                s[kOffsets[i]] = static_cast<std::uint8_t>(u), s[kOffsets[i] + 1] = static_cast<std::uint8_t>(u >> 8);
            }
            slots.push_back(s);
        }
        return slots;
    }
    // Marks slots deleted as a driver does: their first byte becomes 0xE5.
    static std::vector<std::vector<std::uint8_t>> deleted(std::vector<std::vector<std::uint8_t>> slots) {
        for (auto& s : slots) s[0] = 0xE5;
        return slots;
    }
    // "." and ".." of a folder.
    static std::vector<std::vector<std::uint8_t>> dotSlots(std::uint32_t self, std::uint32_t parent) {
        // Tests pass 0 as parent for a folder that sits directly under the root.
        return {shortSlot(".          ", 0x10, self, 0), shortSlot("..         ", 0x10, parent, 0)};
    }

    // The volume as a fixed VHD (a disk that is this one volume from sector 0).
    std::filesystem::path writeVhd(const TempDir& dir, const std::string& name = "fat.vhd") const {
        CraftedDisk disk(dir / name, bytes.size());
        disk.write(0, bytes);
        disk.finish();
        return dir / name;
    }

    // Public so tests can change any byte directly, such as boot sector flags after construction.
    std::vector<std::uint8_t> bytes;

private:
    // Little-endian store of the low width bytes of value.
    void put(std::uint64_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes[at + std::size_t(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    void le(std::size_t at, std::uint64_t value, int width) { put(at, value, width); }

    // The offsets are set once in the constructor, and every later write derives its position from
    // them.
    Layout m_layout;
    std::uint32_t m_fatSectors = 0;
    std::uint64_t m_fatOffset = 0, m_rootOffset = 0, m_dataOffset = 0;
};

} // namespace imagrex::test
