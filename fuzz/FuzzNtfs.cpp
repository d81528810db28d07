// Feeds arbitrary bytes to the NTFS reader: as LZNT1 data, as a run list,
// and as a volume. The input's first bytes are boot-sector fields (bytes per
// sector, sectors per cluster, clusters per record, the MFT's cluster); the
// rest is the MFT, placed where those fields put it. The volume is scanned in
// standard and deep mode through the file-system registry, and the first
// files of its tree are read and saved.

#include "browse/BrowseOperations.h"
#include "FuzzViewWalk.h"
#include "core/ProgressSink.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "fs/ntfs/Lznt1.h"
#include "fs/ntfs/NtfsRecord.h"
#include "image/FileReadSeekVHD.h"
#include "core/VolumeRecord.h"
#include "core/BootSectorLayout.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace imagrex;

namespace {
constexpr std::uint64_t kVolumeBytes = 2u << 20;
// Where the MFT goes when the fields put it outside the volume or on the boot
// sector: the reader's scan for the $MFT record may still find it there.
constexpr std::uint64_t kFallbackMftOffset = 16384;

// The input's leading boot-sector fields, little-endian.
namespace Field {
constexpr std::size_t kBytesPerSector = 0;    // u16
constexpr std::size_t kSectorsPerCluster = 2; // u8
constexpr std::size_t kClustersPerRecord = 3; // s8
constexpr std::size_t kMftCluster = 4;        // u16
constexpr std::size_t kBytes = 6;
} // namespace Field

void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + std::size_t(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The MFT's byte offset as the fields give it, when it lies past the boot sector and inside the volume.
std::uint64_t mftOffset(std::uint16_t bytesPerSector, std::uint8_t sectorsPerCluster, std::uint16_t mftCluster) {
    std::uint64_t sectors = sectorsPerCluster <= 0x80 ? sectorsPerCluster : std::uint64_t(1) << std::min(256 - sectorsPerCluster, 40);
    std::uint64_t cluster = sectors * bytesPerSector;
    if (cluster == 0 || cluster > kVolumeBytes || mftCluster == 0) return kFallbackMftOffset;
    std::uint64_t offset = mftCluster * cluster;
    return offset >= 512 && offset < kVolumeBytes ? offset : kFallbackMftOffset;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decompressUnit(data, size, 65536);
    decodeRunList(data, size, 1 << 20, 1 << 20);
    if (size < Field::kBytes) return 0;

    const std::uint16_t bytesPerSector = std::uint16_t(data[Field::kBytesPerSector] | data[Field::kBytesPerSector + 1] << 8);
    const std::uint8_t sectorsPerCluster = data[Field::kSectorsPerCluster];
    const std::uint16_t mftCluster = std::uint16_t(data[Field::kMftCluster] | data[Field::kMftCluster + 1] << 8);
    std::vector<std::uint8_t> disk(kVolumeBytes + 512, 0);
    disk[NtfsBoot::kJump] = 0xEB, disk[1] = 0x52, disk[2] = 0x90;
    std::memcpy(disk.data() + NtfsBoot::kOemName, "NTFS    ", 8);
    put(disk, NtfsBoot::kBytesPerSector, bytesPerSector, 2);
    disk[NtfsBoot::kSectorsPerCluster] = sectorsPerCluster;
    put(disk, NtfsBoot::kTotalSectors, kVolumeBytes / std::max<std::uint16_t>(bytesPerSector, 1) - 1, 8);
    put(disk, NtfsBoot::kMftCluster, mftCluster, 8);
    disk[NtfsBoot::kClustersPerRecord] = data[Field::kClustersPerRecord];
    const std::uint64_t mft = mftOffset(bytesPerSector, sectorsPerCluster, mftCluster);
    std::size_t take = std::min<std::size_t>(size - Field::kBytes, kVolumeBytes - mft);
    std::memcpy(disk.data() + mft, data + Field::kBytes, take);
    // A fixed VHD footer makes the bytes a disk image.
    std::memcpy(disk.data() + kVolumeBytes, "conectix", 8);
    for (int i = 0; i < 8; ++i) disk[kVolumeBytes + 48 + std::size_t(i)] = static_cast<std::uint8_t>(kVolumeBytes >> (8 * (7 - i)));
    disk[kVolumeBytes + 63] = 2;

    int fd = ::memfd_create("fuzz-ntfs", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, disk.data(), disk.size()) != static_cast<ssize_t>(disk.size())) {
        ::close(fd);
        return 0;
    }
    static const std::filesystem::path out = std::filesystem::temp_directory_path() / ("fuzz-ntfs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out);
    WizardState state;
    FileReadSeekVHD reader;
    if (reader.open("/proc/self/fd/" + std::to_string(fd))) {
        NullProgress progress;
        VolumeRecord volume{"NTFS", "0", "2", 0};
        // The label reader reads the same volume first, as the volume list does.
        (void)volumeLabel(reader, volume);
        for (RecoveryMode mode : {RecoveryMode::Standard, RecoveryMode::Deep}) {
            // Opened as every front end opens a volume; then the first files of
            // the tree (further names and named streams included) have their
            // texts made and their data read, and a few are saved as files.
            OpenedFileSystem opened = openFileSystem(state.readerOptions(), reader, volume, mode, progress);
            if (opened.view && opened.view->scan()) exerciseView(*opened.view, progress, out, 80);
        }
    }
    ::close(fd);
    return 0;
}
