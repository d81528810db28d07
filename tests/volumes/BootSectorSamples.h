#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagrex::test {

// Boot sectors and volume headers with the fields the volume scans read,
// as the formatting tools write them.
struct SectorBytes {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(512, 0);
    SectorBytes& le(std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes.at(at + std::size_t(i)) = std::uint8_t(value >> (8 * i));
        return *this;
    }
    SectorBytes& be(std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes.at(at + std::size_t(i)) = std::uint8_t(value >> (8 * (width - 1 - i)));
        return *this;
    }
    SectorBytes& text(std::size_t at, const std::string& t) {
        for (std::size_t i = 0; i < t.size(); ++i) bytes.at(at + i) = std::uint8_t(t[i]);
        return *this;
    }
};

inline SectorBytes ntfsBoot(std::uint64_t totalSectors) {
    SectorBytes s;
    s.le(0, 0x9052EB, 3).text(3, "NTFS    ").le(11, 512, 2).le(13, 8, 1).le(40, totalSectors, 8).le(510, 0xAA55, 2);
    return s;
}

// The same with the boot code's messages where an MBR keeps its partition
// entries, as Windows writes them: read as entries, they start and end far
// past any disk.
inline SectorBytes ntfsBootWithMessages(std::uint64_t totalSectors) {
    SectorBytes s = ntfsBoot(totalSectors);
    s.text(0x1A2, "NTLDR is missing..NTLDR is compressed..Press Ctrl+Alt+Del to restart");
    return s;
}

inline SectorBytes fat32Boot(std::uint32_t totalSectors) {
    SectorBytes s;
    s.le(0, 0x9058EB, 3).text(3, "mkfs.fat").le(11, 512, 2).le(13, 1, 1).le(14, 32, 2).le(16, 2, 1);
    s.le(32, totalSectors, 4).le(36, 1000, 4).le(510, 0xAA55, 2);
    return s;
}

inline SectorBytes fat16Boot(std::uint16_t total16, std::uint32_t total32, std::uint16_t sectorsPerFat,
                             std::uint8_t sectorsPerCluster = 4) {
    SectorBytes s;
    s.le(0, 0x903CEB, 3).text(3, "mkfs.fat").le(11, 512, 2).le(13, sectorsPerCluster, 1).le(14, 4, 2).le(16, 2, 1);
    s.le(17, 512, 2).le(19, total16, 2).le(22, sectorsPerFat, 2).le(32, total32, 4).le(510, 0xAA55, 2);
    return s;
}

inline SectorBytes exfatBoot(std::uint64_t volumeSectors) {
    SectorBytes s;
    s.le(0, 0x9076EB, 3).text(3, "EXFAT   ").le(72, volumeSectors, 8).le(108, 9, 1).le(109, 3, 1).le(510, 0xAA55, 2);
    return s;
}

// The HFS+ volume header (it lies 1024 bytes into the volume).
inline SectorBytes hfsPlusHeader(std::uint32_t blockSize, std::uint32_t totalBlocks) {
    SectorBytes s;
    s.text(0, "H+").be(2, 4, 2).be(40, blockSize, 4).be(44, totalBlocks, 4);
    return s;
}

// The ext superblock (it lies 1024 bytes into the volume).
inline SectorBytes extSuperblock(std::uint32_t blocks, std::uint32_t logBlockSize) {
    SectorBytes s;
    s.le(0, 1024, 4).le(4, blocks, 4).le(20, logBlockSize == 0 ? 1 : 0, 4).le(24, logBlockSize, 4);
    s.le(32, 8192, 4).le(40, 1024, 4).le(56, 0xEF53, 2);
    return s;
}

// The XFS superblock (the volume's first sector).
inline SectorBytes xfsSuperblock(std::uint32_t blockSize, std::uint64_t blocks) {
    SectorBytes s;
    s.text(0, "XFSB").be(4, blockSize, 4).be(8, blocks, 8);
    return s;
}

// The Btrfs superblock (it lies 64 KiB into the volume).
inline SectorBytes btrfsSuperblock(std::uint64_t totalBytes) {
    SectorBytes s;
    s.text(0x40, "_BHRfS_M").le(0x70, totalBytes, 8);
    return s;
}

// An LVM2 physical volume label (pvcreate writes it into the second sector).
inline SectorBytes lvm2Label() {
    SectorBytes s;
    s.text(0, "LABELONE").le(8, 1, 8).le(20, 32, 4).text(24, "LVM2 001");
    return s;
}

// The last sector of a swap area's first page (mkswap: "SWAPSPACE2" ends the page).
inline SectorBytes swapPageEnd() {
    SectorBytes s;
    s.text(512 - 10, "SWAPSPACE2");
    return s;
}

} // namespace imagrex::test
