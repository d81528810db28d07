// Feeds arbitrary bytes to the volume scans as the first sectors of a disk:
// the MBR and extended chain, the GPT (chosen and by its protective entry) and
// the sector scan. The bytes are wrapped as a fixed VHD in a memory file, so
// the scans read them through an ordinary image reader.

#include "core/ProgressSink.h"
#include "image/FileReadSeekVHD.h"
#include "volumes/Partition.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace imagrex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input, then zeros up to a whole number of sectors and 4 MiB at least.
    std::uint64_t diskBytes = (size + 511) / 512 * 512;
    if (diskBytes < (4u << 20)) diskBytes = 4u << 20;
    int fd = ::memfd_create("fuzz-disk", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::ftruncate(fd, static_cast<off_t>(diskBytes)) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    std::uint8_t footer[512] = {};
    const char cookie[] = "conectix";
    for (int i = 0; i < 8; ++i) footer[i] = static_cast<std::uint8_t>(cookie[i]);
    for (int i = 0; i < 8; ++i) footer[48 + i] = static_cast<std::uint8_t>(diskBytes >> (8 * (7 - i)));
    footer[63] = 2; // fixed disk
    if (::pwrite(fd, footer, sizeof footer, static_cast<off_t>(diskBytes)) != static_cast<ssize_t>(sizeof footer)) {
        ::close(fd);
        return 0;
    }

    FileReadSeekVHD reader;
    if (reader.open("/proc/self/fd/" + std::to_string(fd))) {
        NullProgress progress;
        for (std::uint8_t gpt : {0, 1}) {
            Partition partition(progress);
            partition.gptFormat = gpt;
            partition.scanStandard(reader);
        }
        Partition sectorScan(progress);
        sectorScan.scanAdvanced(reader, reader.diskBytes() / kSectorSize);
        Partition noJump(progress);
        noJump.skipVolumeSize = 0;
        noJump.rangeEnd = 4096;
        noJump.scanAdvanced(reader, reader.diskBytes() / kSectorSize);
    }
    ::close(fd);
    return 0;
}
