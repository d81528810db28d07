// Feeds arbitrary bytes to the exFAT reader: as directory data (entry sets),
// and as a volume. The input's first bytes are boot-sector fields (the
// sectors-per-cluster shift, the root directory's cluster, the cluster
// count); the next 1 KiB is the FAT; the rest is the cluster heap from
// cluster 2 on. The volume is scanned through the file-system registry, every
// entry's texts are made, the first files are saved through the recovery
// writer and the rest read.

#include "browse/BrowseOperations.h"
#include "core/BootSectorLayout.h"
#include "core/ProgressSink.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "fs/exfat/ExFatEntrySet.h"
#include "image/FileReadSeekVHD.h"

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
constexpr std::uint64_t kFatOffset = 16384; // sector 32
constexpr std::uint64_t kHeapOffset = 32768; // sector 64

// The input's leading fields.
namespace Field {
constexpr std::size_t kClusterShift = 0; // u8, taken modulo 4: clusters of 512 bytes to 4 KiB
constexpr std::size_t kRootCluster = 1;  // u8
constexpr std::size_t kClusterCount = 2; // u16; 0: as many as the volume holds
constexpr std::size_t kBytes = 4;
constexpr std::size_t kFatBytes = 1024;
} // namespace Field

void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + std::size_t(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    forEachEntrySet(data, size, [](const ExFatEntrySet& set) { (void)exfatInstant(set.createTimestamp, set.create10ms, set.createUtcOffset); });
    if (size < Field::kBytes) return 0;

    std::vector<std::uint8_t> disk(kVolumeBytes + 512, 0);
    disk[0] = 0xEB, disk[1] = 0x76, disk[2] = 0x90;
    std::memcpy(disk.data() + ExfatBootSector::kFileSystemName, "EXFAT   ", 8);
    const std::uint8_t clusterShift = data[Field::kClusterShift] % 4;
    const std::uint16_t count = std::uint16_t(data[Field::kClusterCount] | data[Field::kClusterCount + 1] << 8);
    put(disk, ExfatBootSector::kVolumeLength, kVolumeBytes / 512, 8);
    put(disk, ExfatBootSector::kFatOffset, kFatOffset / 512, 4);
    put(disk, ExfatBootSector::kClusterHeapOffset, kHeapOffset / 512, 4);
    put(disk, ExfatBootSector::kClusterCount, count != 0 ? count : (kVolumeBytes - kHeapOffset) >> (9 + clusterShift), 4);
    put(disk, ExfatBootSector::kRootDirectoryCluster, data[Field::kRootCluster], 4);
    disk[ExfatBootSector::kBytesPerSectorShift] = 9;
    disk[ExfatBootSector::kSectorsPerClusterShift] = clusterShift;
    disk[510] = 0x55, disk[511] = 0xAA;
    const std::uint8_t* rest = data + Field::kBytes;
    std::size_t left = size - Field::kBytes;
    // FAT entries 0 and 1, then the input's.
    put(disk, kFatOffset, 0xFFFFFFF8, 4);
    put(disk, kFatOffset + 4, 0xFFFFFFFF, 4);
    std::size_t fat = std::min(left, Field::kFatBytes);
    std::memcpy(disk.data() + kFatOffset + 8, rest, fat);
    std::memcpy(disk.data() + kHeapOffset, rest + fat, std::min<std::size_t>(left - fat, kVolumeBytes - kHeapOffset));
    // A fixed VHD footer makes the bytes a disk image.
    std::memcpy(disk.data() + kVolumeBytes, "conectix", 8);
    for (int i = 0; i < 8; ++i) disk[kVolumeBytes + 48 + std::size_t(i)] = static_cast<std::uint8_t>(kVolumeBytes >> (8 * (7 - i)));
    disk[kVolumeBytes + 63] = 2;

    int fd = ::memfd_create("fuzz-exfat", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, disk.data(), disk.size()) != static_cast<ssize_t>(disk.size())) {
        ::close(fd);
        return 0;
    }
    static const std::filesystem::path out = std::filesystem::temp_directory_path() / ("fuzz-exfat-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out);
    WizardState state;
    FileReadSeekVHD reader(state);
    if (reader.open("/proc/self/fd/" + std::to_string(fd))) {
        NullProgress progress;
        VolumeRecord volume{"exFAT", "0", "2", 0};
        OpenedFileSystem opened = openFileSystem(state, reader, volume, RecoveryMode::Standard, progress);
        if (opened.view && opened.view->scan()) {
            FileSystemView& view = *opened.view;
            RecoveryWriter writer(view, progress);
            writer.setComputeHashes(false);
            int files = 0;
            walkEntries(view, view.topLevel(), "", [&](const WalkStep& step) {
                view.texts(step.entry);
                view.instants(step.entry);
                if (view.isFolder(step.entry)) return WalkChoice::Enter;
                if (files < 8) writer.saveFile(step.entry, out.string(), step.path);
                else view.writeData(step.entry, [](const std::uint8_t*, std::uint64_t) { return true; });
                return ++files < 200 ? WalkChoice::Skip : WalkChoice::Stop;
            });
            restoreRecycleBinNames(view);
        }
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
    }
    ::close(fd);
    return 0;
}
