// Feeds arbitrary bytes to the FAT readers as a whole volume. The input's
// first byte chooses how the volume is listed and read (bits 0-1: "FAT12",
// "FAT16", "FAT32", "fat"; bit 2: the volume is marked formatted, so files
// are read from consecutive clusters); the rest is the volume from its boot
// sector on, padded to whole sectors. It is opened through the file-system
// registry as every front end opens it, scanned, every entry listed with
// its texts, the first files saved through the recovery writer and the rest
// read through to their ends.

#include "browse/BrowseOperations.h"
#include "FuzzViewWalk.h"
#include "core/ProgressSink.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/FileReadSeekVHD.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace imagrex;

namespace {
constexpr std::size_t kMaxVolumeBytes = 16u << 20;
constexpr const char* kListedAs[] = {"FAT12", "FAT16", "FAT32", "fat"};
constexpr std::uint8_t kFormatted = 0x04;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t selector = data[0];
    const std::size_t volumeBytes = std::min(size - 1, kMaxVolumeBytes);
    const std::size_t diskBytes = (volumeBytes + 511) / 512 * 512;
    std::vector<std::uint8_t> disk(diskBytes + 512, 0);
    std::memcpy(disk.data(), data + 1, volumeBytes);
    // A fixed VHD footer makes the bytes a disk image.
    std::memcpy(disk.data() + diskBytes, "conectix", 8);
    for (int i = 0; i < 8; ++i) disk[diskBytes + 48 + std::size_t(i)] = static_cast<std::uint8_t>(std::uint64_t(diskBytes) >> (8 * (7 - i)));
    disk[diskBytes + 63] = 2;

    int fd = ::memfd_create("fuzz-fat", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, disk.data(), disk.size()) != static_cast<ssize_t>(disk.size())) {
        ::close(fd);
        return 0;
    }
    static const std::filesystem::path out = std::filesystem::temp_directory_path() / ("fuzz-fat-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out);
    WizardState state;
    state.driveFormatted = (selector & kFormatted) ? 1 : 0;
    FileReadSeekVHD reader;
    if (reader.open("/proc/self/fd/" + std::to_string(fd))) {
        NullProgress progress;
        VolumeRecord volume{kListedAs[selector & 3], "0", "1", 0};
        // The label reader reads the same volume first, as the volume list does.
        (void)volumeLabel(reader, volume);
        OpenedFileSystem opened = openFileSystem(state.readerOptions(), reader, volume, RecoveryMode::Standard, progress);
        if (opened.view && opened.view->scan()) exerciseView(*opened.view, progress, out, 200);
    }
    ::close(fd);
    return 0;
}
