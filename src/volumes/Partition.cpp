#include "volumes/Partition.h"

#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/TextConvert.h"
#include "core/ByteSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace imagrex {

namespace {

bool hasBootSignature(ByteView sector) { return sector.le16(510) == 0xAA55; }

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint32_t kChunkSectors = 2048;

bool isExtendedType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// True when the four entries at byte 446 read as a partition table of this
// disk: at least one in use, each inside the disk, no two overlapping. The
// boot code of an NTFS or FAT boot sector in the same place reads as entries
// that start or end far past the disk, or as none at all.
bool plausibleMbrEntries(ByteView sector0, std::uint64_t diskSectors) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used; // first sector, end (exclusive)
    for (int i = 0; i < 4; ++i) {
        std::size_t entry = MbrTable::kFirstEntry + std::size_t(i) * MbrTable::kEntrySize;
        if (*sector0.u8(entry + MbrTable::kType) == 0) continue;
        std::uint64_t first = *sector0.le32(entry + MbrTable::kFirstSector);
        std::uint64_t count = *sector0.le32(entry + MbrTable::kSectorCount);
        if (first >= diskSectors || count > diskSectors - first) return false;
        for (const auto& [otherFirst, otherEnd] : used)
            if (first < otherEnd && otherFirst < first + count) return false;
        used.emplace_back(first, first + count);
    }
    return !used.empty();
}

// Rows named from a volume's own header: "%d   MB" for NTFS, "%lld  MB" for the others.
std::string identifiedSizeText(FileSystemKind kind, std::uint64_t mib) {
    return kind == FileSystemKind::Ntfs ? sizeTextThreeBlanks(mib) : sizeTextTwoBlanks(mib);
}

int lastError() { return errno != 0 ? errno : EIO; }

// An MSR partition holds no file system.
constexpr std::uint8_t kMicrosoftReservedGuid[16] = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                                     0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};

} // namespace

std::string sizeTextThreeBlanks(std::uint64_t mib) { return unsignedText(mib) + "   MB"; }
std::string sizeTextTwoBlanks(std::uint64_t mib) { return unsignedText(mib) + "  MB"; }

Partition::Partition(ProgressSink& progress, VolumeSink* sink) : m_progress(progress), m_sink(sink) {}

void Partition::status(const std::string& text) { m_progress.setStatus(text); }

bool Partition::keepGoing() {
    if (checkpoint.proceed()) return true;
    m_stoppedEarly = true;
    return false;
}

void Partition::append(std::string fileSystem, std::string sizeText, std::uint64_t startSector,
                       std::string partitionName) {
    VolumeRecord record{std::move(fileSystem), integerText(m_number++), std::move(sizeText), startSector};
    record.partitionName = std::move(partitionName);
    volumes.push_back(record);
    if (m_sink) m_sink->volumeFound(record);
}

bool Partition::isExfatBootSector(const ByteSource& reader, std::uint64_t sector) {
    std::uint8_t bytes[512];
    if (sector > UINT64_MAX / 512 || !reader.readAt(sector * 512, bytes, sizeof bytes)) return false;
    return isExfatBootSectorBytes(ByteView(bytes, sizeof bytes));
}

bool Partition::isHfsPlusVolume(const ByteSource& reader, std::uint64_t sector) {
    std::uint8_t bytes[512];
    if (sector > UINT64_MAX / 512 - 2 || !reader.readAt((sector + 2) * 512, bytes, sizeof bytes)) return false;
    return identifyHfsPlusHeader(ByteView(bytes, sizeof bytes)).has_value();
}

std::optional<VolumeIdentity> Partition::identifyVolumeAt(const ByteSource& reader, std::uint64_t start) {
    // The boot sector, and the ext superblock / HFS+ header 1024 bytes in.
    std::uint8_t bytes[1536];
    if (start > UINT64_MAX / 512 - 3 || !reader.readAt(start * 512, bytes, sizeof bytes)) return std::nullopt;
    if (auto boot = identifyBootSector(ByteView(bytes, 512))) return boot;
    if (auto ext = identifyExtSuperblock(ByteView(bytes + 1024, 512))) return ext;
    if (auto hfs = identifyHfsPlusHeader(ByteView(bytes + 1024, 512))) return hfs;
    return identifyUnreadVolumeAt(reader, start);
}

std::optional<VolumeIdentity> Partition::identifyUnreadVolumeAt(const ByteSource& reader, std::uint64_t start) {
    if (start > UINT64_MAX / 512 - 256) return std::nullopt;
    const std::uint64_t base = start * 512;
    // The first four sectors: an XFS superblock at the first byte, an LVM2 label in any of them.
    std::uint8_t bytes[Lvm2Label::kSectorsSearched * 512];
    if (reader.readAt(base, bytes, sizeof bytes)) {
        if (auto xfs = identifyXfsSuperblock(ByteView(bytes, 512))) return xfs;
        for (std::size_t sector = 0; sector < Lvm2Label::kSectorsSearched; ++sector)
            if (auto lvm = identifyLvm2Label(ByteView(bytes + sector * 512, 512))) return lvm;
    }
    // Swap space signs the end of its first page; a Btrfs superblock lies 64 KiB in.
    for (std::size_t pageSize : SwapHeader::kPageSizes) {
        std::uint8_t signature[SwapHeader::kSignatureLength];
        if (reader.readAt(base + pageSize - sizeof signature, signature, sizeof signature))
            if (auto swap = identifySwapSignature(ByteView(signature, sizeof signature))) return swap;
    }
    std::uint8_t btrfs[512];
    if (reader.readAt(base + BtrfsSuperblock::kOffsetInVolume, btrfs, sizeof btrfs))
        return identifyBtrfsSuperblock(ByteView(btrfs, sizeof btrfs));
    return std::nullopt;
}

std::optional<VolumeIdentity> Partition::ntfsBackupAt(const ByteSource& reader, std::uint64_t start,
                                                      std::uint64_t sectors) {
    // NTFS keeps a copy of its boot sector right after the sectors it
    // counts, in its partition's last sector: it proves the volume when the
    // first sector is gone (the reader then finds the MFT by a search).
    if (sectors < 2 || start > UINT64_MAX / 512 - sectors) return std::nullopt;
    std::uint8_t bytes[512];
    if (!reader.readAt((start + sectors - 1) * 512, bytes, sizeof bytes)) return std::nullopt;
    std::optional<VolumeIdentity> backup = identifyBootSector(ByteView(bytes, sizeof bytes));
    if (!backup || backup->kind != FileSystemKind::Ntfs || backup->lengthSectors > sectors) return std::nullopt;
    return backup;
}

std::string Partition::nameMbrEntry(const ByteSource& reader, std::uint64_t start, std::uint64_t sectors,
                                    bool logical) {
    // The entry's type is only a claim: a partition is named by what its
    // sectors hold (an 0x83 partition may hold XFS, an 0x07 one exFAT).
    std::optional<VolumeIdentity> identity = identifyVolumeAt(reader, start);
    if (!identity) identity = ntfsBackupAt(reader, start, sectors);
    if (identity) {
        announce(identity->kind, logical);
        return spellingOf(identity->kind).listText;
    }
    status("found UNKNOWN...");
    return "Unknown";
}

void Partition::announce(FileSystemKind kind, bool logical) {
    switch (kind) {
    case FileSystemKind::Ntfs:
        ++m_ntfsCount;
        status(logical ? std::string("found NTFS...") : "found NTFS " + integerText(m_ntfsCount) + "...");
        break;
    case FileSystemKind::Fat12: status("found FAT 12..."); break;
    case FileSystemKind::Fat16: status("found FAT 16..."); break;
    case FileSystemKind::Fat32: status("found FAT 32..."); break;
    case FileSystemKind::ExFat: status("found FAT64..."); break;
    case FileSystemKind::Ext: status(logical ? "found extx..." : "found ext2..."); break;
    case FileSystemKind::HfsPlus: status("found HFS+..."); break;
    case FileSystemKind::Xfs:
    case FileSystemKind::Btrfs:
    case FileSystemKind::Lvm2:
    case FileSystemKind::Swap: status(std::string("found ") + spellingOf(kind).listText + "..."); break;
    }
}

bool Partition::listWholeDiskVolume(const ByteSource& reader, ByteView sector0) {
    if (plausibleMbrEntries(sector0, m_diskSectors)) return false;
    std::optional<VolumeIdentity> identity = identifyVolumeAt(reader, 0);
    if (!identity) identity = identifyBootSector(sector0); // a disk too small for a superblock
    if (!identity) return false;
    // The volume runs to the disk's end; its own header gives the size unless
    // that claims more than the disk holds, or gives none.
    std::uint64_t sizeBytes = std::min(identity->sizeBytes, m_diskSectors * 512);
    if (sizeBytes == 0) sizeBytes = m_diskSectors * 512;
    announce(identity->kind, false);
    append(spellingOf(identity->kind).listText, identifiedSizeText(identity->kind, sizeBytes / kMiB), 0);
    return true;
}

std::int32_t Partition::scanStandard(const ByteSource& reader) {
    m_stoppedEarly = m_readMbrForGpt = false;
    m_diskSectors = reader.size() / 512;
    std::uint8_t first[1024];
    if (!reader.readAt(0, first, sizeof first)) {
        if (!reader.readAt(0, first, 512)) return lastError();
        return scanMbr(reader, first);
    }
    ByteView mbr(first, 512), header(first + 512, 512);
    bool haveGpt = header.matches(GptHeader::kSignature, "EFI PART");
    bool protective = false;
    for (int i = 0; i < 4; ++i)
        protective |= *mbr.u8(MbrTable::kFirstEntry + i * MbrTable::kEntrySize + MbrTable::kType) == MbrTable::kProtectiveGpt;

    if (gptFormat && !haveGpt) {
        m_readMbrForGpt = true;
        status(kGptFallBackStatus);
        return scanMbr(reader, first);
    }
    if (haveGpt && (gptFormat || protective)) return scanGpt(reader, first + 512);
    return scanMbr(reader, first);
}

std::optional<std::uint64_t> Partition::listTableEntries(const ByteSource& reader, ByteView table,
                                                         std::uint64_t entryBase, bool logical) {
    std::optional<std::uint64_t> extended;
    // Every non-empty entry, whatever its position.
    for (int i = 0; i < 4; ++i) {
        std::size_t entry = MbrTable::kFirstEntry + std::size_t(i) * MbrTable::kEntrySize;
        std::uint8_t type = *table.u8(entry + MbrTable::kType);
        std::uint64_t value = *table.le32(entry + MbrTable::kFirstSector);
        std::uint64_t count = *table.le32(entry + MbrTable::kSectorCount);
        if (type == 0) continue;
        if (isExtendedType(type)) {
            if (!extended) extended = value;
            continue;
        }
        std::uint64_t start = entryBase + value;
        append(nameMbrEntry(reader, start, count, logical), sizeTextThreeBlanks(count / 2048), start);
    }
    return extended;
}

std::int32_t Partition::scanMbr(const ByteSource& reader, const std::uint8_t* sector0) {
    // A disk that holds one file system from its first sector (a stick, a
    // floppy, a volume image) has no table to read.
    if (listWholeDiskVolume(reader, ByteView(sector0, 512))) return 0;
    // A partition table ends with the boot signature 55 AA; without it the
    // sector's bytes at the entries' place are anything but entries.
    if (!hasBootSignature(ByteView(sector0, 512))) return 0;
    std::optional<std::uint64_t> extendedBase = listTableEntries(reader, ByteView(sector0, 512), 0, false);
    if (!extendedBase) return 0;

    // The chain of extended boot records: logical entries count from their
    // EBR, links from the extended partition's start. An EBR already read ends it.
    const std::uint64_t base = *extendedBase;
    std::set<std::uint64_t> visited;
    std::uint64_t offset = 0;
    for (int record = 0; record < MbrTable::kMaxExtendedRecords; ++record) {
        if (!keepGoing()) break;
        std::uint64_t sector = base + offset;
        if (!visited.insert(sector).second) break;
        std::uint8_t bytes[512];
        if (!reader.readAt(sector * 512, bytes, sizeof bytes)) return lastError();
        if (!hasBootSignature(ByteView(bytes, sizeof bytes))) break;
        std::optional<std::uint64_t> next = listTableEntries(reader, ByteView(bytes, sizeof bytes), sector, true);
        if (!next) break;
        offset = *next;
    }
    return 0;
}

std::int32_t Partition::scanGpt(const ByteSource& reader, const std::uint8_t* headerBytes) {
    ByteView header(headerBytes, 512);
    std::uint64_t arrayLba = *header.le64(GptHeader::kEntriesLba);
    std::uint64_t count = *header.le32(GptHeader::kEntryCount);
    std::uint64_t entrySize = *header.le32(GptHeader::kEntrySize);
    if (entrySize < 128 || entrySize % 8 != 0 || entrySize > 4096) entrySize = 128;
    count = std::min<std::uint64_t>(count, GptHeader::kMaxArrayBytes / entrySize);
    std::vector<std::uint8_t> array(count * entrySize);
    if (arrayLba > UINT64_MAX / 512 || (!array.empty() && !reader.readAt(arrayLba * 512, array.data(), array.size())))
        return lastError();

    for (std::uint64_t i = 0; i < count; ++i) {
        ByteView entry(array.data() + i * entrySize, entrySize);
        bool used = false;
        for (std::size_t b = 0; b < 16; ++b) used |= *entry.u8(GptEntry::kTypeGuid + b) != 0;
        std::uint64_t first = *entry.le64(GptEntry::kFirstLba);
        std::uint64_t last = *entry.le64(GptEntry::kLastLba);
        if (!used || first >= m_diskSectors) continue;
        std::string name = utf16leToUtf8(entry.data() + GptEntry::kName, GptEntry::kNameUnits);
        if (name == "Microsoft reserved partition" || entry.matches(GptEntry::kTypeGuid, std::string_view(
                                                          reinterpret_cast<const char*>(kMicrosoftReservedGuid), 16)))
            continue;

        std::uint8_t bytes[1536];
        if (!reader.readAt(first * 512, bytes, 512)) return lastError();
        std::optional<VolumeIdentity> identity = identifyBootSector(ByteView(bytes, 512));
        if (!identity && reader.readAt(first * 512, bytes, sizeof bytes))
            identity = identifyExtSuperblock(ByteView(bytes + 1024, 512));
        if (!identity && last >= first) identity = ntfsBackupAt(reader, first, last - first + 1);
        if (identity && identity->kind != FileSystemKind::HfsPlus) {
            std::uint64_t mib = identity->sizeBytes / kMiB;
            switch (identity->kind) {
            case FileSystemKind::Ntfs:
                ++m_ntfsCount;
                if (identity->sizeBytes >= kMiB) status("found NTFS " + integerText(m_ntfsCount) + "...");
                break;
            case FileSystemKind::Fat12: status("found FAT 12..."); break;
            case FileSystemKind::Fat16: status("found FAT 16..."); break;
            case FileSystemKind::Fat32: status("found FAT 32..."); break;
            case FileSystemKind::ExFat: status("found FAT 64..."); break;
            default: status("found ext..."); break;
            }
            if (mib > 0) {
                append(spellingOf(identity->kind).listText, identifiedSizeText(identity->kind, mib), first, name);
            } else if (identity->kind == FileSystemKind::Ntfs) {
                ++m_number; // an NTFS volume counts even when it is too small to list
            }
            if (!keepGoing()) return 0;
            continue;
        }
        // Any other volume is named by its first sectors too, never by the
        // entry's name (a name is no file-system kind), and sized by the entry:
        // its last sector is inclusive.
        std::string fileSystem = "Unknown";
        if (isHfsPlusVolume(reader, first)) fileSystem = "HFS+";
        else if (auto other = identifyUnreadVolumeAt(reader, first)) fileSystem = spellingOf(other->kind).listText;
        const std::uint64_t sectors = last >= first ? last - first + 1 : 0;
        append(std::move(fileSystem), sizeTextThreeBlanks(sectors / 2048), first, std::move(name));
    }
    return 0;
}

std::int32_t Partition::scanAdvanced(const ByteSource& reader, std::uint64_t totalSectors) {
    m_stoppedEarly = false;
    status("Scanning partition.....");
    // stopRequested is not cleared here: a Stop pressed while the scan was
    // being started must still end it. Each scan has a Partition of its own.
    m_progress.setRange(0, 1000);

    const std::uint64_t firstSector = rangeStart > 0 ? std::uint64_t(rangeStart) : 0;
    std::uint64_t sector = firstSector;
    // The last sector examined (inclusive).
    std::uint64_t lastSector = totalSectors == 0 ? 0 : totalSectors - 1;
    if (rangeEnd > 0) lastSector = std::min<std::uint64_t>(lastSector, std::uint64_t(rangeEnd));
    std::vector<std::uint8_t> chunk(std::size_t(kChunkSectors) * 512);
    std::set<std::uint64_t> listedNtfs;  // first sectors of the NTFS volumes listed
    std::set<std::uint64_t> listedExfat; // and of the exFAT volumes

    // Whether the sector at `at` (512-byte units) starts as `expected` does.
    std::uint8_t probe[512];
    auto sectorStartsWith = [&](std::uint64_t at, std::string_view expected) {
        return at < totalSectors && reader.readAt(at * 512, probe, sizeof probe) &&
               std::memcmp(probe, expected.data(), expected.size()) == 0;
    };
    // Whether an NTFS volume starting at `start` with the boot sector `boot`
    // has its $MFT where the boot sector says.
    auto mftAt = [&](std::uint64_t start, ByteView boot) {
        const std::uint8_t perClusterCode = *boot.u8(NtfsBoot::kSectorsPerCluster);
        const std::uint64_t sectorsPerCluster =
            perClusterCode <= 0x80 ? perClusterCode : (256 - perClusterCode > 40 ? 0 : std::uint64_t(1) << (256 - perClusterCode));
        const std::uint64_t unit = sectorsPerCluster * (*boot.le16(NtfsBoot::kBytesPerSector) / 512);
        const std::uint64_t cluster = *boot.le64(NtfsBoot::kMftCluster);
        if (unit == 0 || cluster > (totalSectors - std::min(totalSectors, start)) / unit) return false;
        return sectorStartsWith(start + cluster * unit, "FILE");
    };
    // Whether an exFAT volume starting at `start` with the boot sector `boot`
    // has its FAT where the boot sector says: the FAT's first two entries are
    // the media descriptor F8 and an end of chain.
    auto fatAt = [&](std::uint64_t start, ByteView boot, std::uint64_t sectorUnit) {
        const std::uint64_t offset = std::uint64_t(*boot.le32(ExfatBootSector::kFatOffset)) * sectorUnit;
        return sectorStartsWith(start + offset, std::string_view("\xF8\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
    };

    auto stopped = [&]() {
        if (keepGoing()) return false;
        status("Scanned Partitions");
        return true;
    };

    while (sector < totalSectors && sector <= lastSector) {
        std::uint64_t sectors = std::min<std::uint64_t>(kChunkSectors, totalSectors - sector);
        if (!reader.readAt(sector * 512, chunk.data(), sectors * 512)) return lastError();
        std::uint64_t i = 0;
        while (i < sectors && sector + i <= lastSector) {
            if (stopped()) return 1;
            const std::uint64_t s = sector + i;
            const std::uint8_t* bytes = chunk.data() + i * 512;
            ByteView view(bytes, 512);
            std::optional<VolumeIdentity> identity;
            std::uint64_t start = s;
            if (bytes[0] == 0xEB || bytes[0] == 0xE9) {
                identity = identifyBootSector(view);
            } else if (bytes[0] == 'H') {
                identity = identifyHfsPlusHeader(view);
                start = s - std::min<std::uint64_t>(s, 2);
                if (identity && identity->sizeBytes / kMiB >= 20971520) identity.reset(); // 20 TiB and more
            } else if (bytes[56] == 0x53 && bytes[57] == 0xEF) {
                identity = identifyExtSuperblock(view);
                start = s - std::min<std::uint64_t>(s, 2);
            }

            if (identity && identity->kind == FileSystemKind::Ntfs) {
                // NTFS keeps a copy of its boot sector right after the last
                // sector it counts. A boot sector whose volume would run past
                // the disk, yet fits behind it, is that copy; so is one whose
                // $MFT lies behind the place its length before it and not
                // behind the sector itself, where no volume was listed (the
                // volume's first sector is gone). The volume then starts its
                // length before it.
                const std::uint64_t counted = identity->sizeBytes / 512;
                if (s >= counted) {
                    const std::uint64_t before = s - counted;
                    const bool copy = identity->lengthSectors > totalSectors - s ||
                                      (!listedNtfs.contains(before) && mftAt(before, view) && !mftAt(s, view));
                    if (copy) {
                        start = before;
                        if (listedNtfs.contains(start)) identity.reset();
                    }
                }
            } else if (identity && identity->kind == FileSystemKind::ExFat) {
                // exFAT keeps a copy of its 12-sector boot region right after
                // the first one. A boot sector whose FAT lies behind the place
                // 12 sectors before it and not behind the sector itself, where
                // no volume was listed, is that copy (the first boot sector is
                // gone): the volume starts there. Read from the copy's own
                // place, every cluster would be taken from the wrong sectors.
                std::uint8_t shift = *view.u8(ExfatBootSector::kBytesPerSectorShift);
                if (shift < 9 || shift > 12) shift = 9;
                const std::uint64_t unit = std::uint64_t(1) << (shift - 9);
                const std::uint64_t region = 12 * unit;
                if (s >= region && !listedExfat.contains(s - region) && fatAt(s - region, view, unit) &&
                    !fatAt(s, view, unit))
                    start = s - region;
            }

            // A custom range lists only the volumes that start inside it
            // (not one found through a copy of its boot sector, or a
            // superblock a few sectors in, that begins before the range).
            if (identity && start < firstSector) identity.reset();

            std::uint64_t next = s + 1;
            if (identity) {
                std::uint64_t mib = identity->sizeBytes / kMiB;
                switch (identity->kind) {
                case FileSystemKind::Fat12: status("found FAT 12..."); break;
                case FileSystemKind::Fat16: status("found FAT 16..."); break;
                case FileSystemKind::Fat32: status("found FAT 32..."); break;
                case FileSystemKind::ExFat: status("found FAT 64..."); break;
                default: break;
                }
                if (mib > 0) {
                    if (identity->kind == FileSystemKind::Ntfs) {
                        status("found NTFS " + integerText(++m_ntfsCount) + "...");
                        listedNtfs.insert(start);
                    }
                    if (identity->kind == FileSystemKind::ExFat) listedExfat.insert(start);
                    if (identity->kind == FileSystemKind::HfsPlus) status("found HFS+...");
                    if (identity->kind == FileSystemKind::Ext) status("found ext...");
                    append(spellingOf(identity->kind).listText, identifiedSizeText(identity->kind, mib), start);
                    // Go on after the volume, never past the disk's end.
                    if (skipVolumeSize && identity->lengthSectors > 0)
                        next = std::max(next, std::min(totalSectors, start + std::min(identity->lengthSectors, totalSectors)));
                }
            }
            i = next - sector;
            if (stopped()) return 1;
        }
        sector += i;
        m_progress.setPos(static_cast<std::int64_t>(std::min<std::uint64_t>(sector, totalSectors) * 1000 / totalSectors));
    }
    return 1;
}

} // namespace imagrex
