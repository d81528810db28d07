// Feeds arbitrary bytes to the NTFS reader: as LZNT1 data, as a run list,
// and as the MFT of a volume whose boot sector points at them. The volume is
// scanned in standard and deep mode and every named entry is saved.

#include "core/ProgressSink.h"
#include "core/WizardState.h"
#include "fs/ntfs/Lznt1.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/ntfs.h"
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
constexpr std::uint64_t kMftOffset = 16384; // cluster 4 of 4096 bytes

void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + std::size_t(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decompressUnit(data, size, 65536);
    decodeRunList(data, size, 1 << 20, 1 << 20);

    std::vector<std::uint8_t> disk(kVolumeBytes + 512, 0);
    disk[0] = 0xEB, disk[1] = 0x52, disk[2] = 0x90;
    std::memcpy(disk.data() + 3, "NTFS    ", 8);
    put(disk, 0x0B, 512, 2);
    disk[0x0D] = 8;
    put(disk, 0x28, kVolumeBytes / 512 - 1, 8);
    put(disk, 0x30, kMftOffset / 4096, 8);
    disk[0x40] = 0xF6; // 1024-byte records
    std::size_t take = std::min<std::size_t>(size, kVolumeBytes - kMftOffset);
    std::memcpy(disk.data() + kMftOffset, data, take);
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
    FileReadSeekVHD reader(state);
    if (reader.open("/proc/self/fd/" + std::to_string(fd))) {
        NullProgress progress;
        VolumeRecord volume{"NTFS", "0", "2", 0};
        for (ntfs::Mode mode : {ntfs::Mode::Standard, ntfs::Mode::Deep}) {
            ntfs volumeReader(state, reader, volume, progress);
            volumeReader.scan(mode);
            // The first named entries, and the further names and named streams
            // that follow the records.
            int n = 0, firstNames = 0, furtherNames = 0;
            for (std::size_t i = 0; i < volumeReader.entries.size() && n < 80; ++i) {
                const NtfsEntry& entry = volumeReader.entries[i];
                if (!entry.hasName) continue;
                int& taken = entry.recordIndex == static_cast<std::int64_t>(i) ? firstNames : furtherNames;
                if (taken >= 40) continue;
                ++taken;
                volumeReader.formatEntryTexts(volumeReader.entries[i]);
                auto file = out / std::to_string(n++);
                volumeReader.saveEntry(static_cast<std::int64_t>(i), file.string());
                std::filesystem::remove(file);
            }
        }
    }
    ::close(fd);
    return 0;
}
