// Feeds arbitrary bytes to the exFAT reader: as directory data (entry sets),
// and as a volume laid out by exfatFuzzDisk. The volume is scanned through the
// file-system registry, every entry's texts are made, the first files are
// saved through the recovery writer and the rest read.

#include "ExfatFuzzDisk.h"
#include "browse/BrowseOperations.h"
#include "FuzzViewWalk.h"
#include "core/ProgressSink.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "fs/exfat/ExFatEntrySet.h"
#include "image/FileReadSeekVHD.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using namespace imagrex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    forEachEntrySet(data, size, [](const ExFatEntrySet& set) { (void)exfatInstant(set.createTimestamp, set.create10ms, set.createUtcOffset); });
    const std::vector<std::uint8_t> disk = fuzzing::exfatFuzzDisk(data, size);
    if (disk.empty()) return 0;

    int fd = ::memfd_create("fuzz-exfat", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, disk.data(), disk.size()) != static_cast<ssize_t>(disk.size())) {
        ::close(fd);
        return 0;
    }
    static const std::filesystem::path out = std::filesystem::temp_directory_path() / ("fuzz-exfat-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out);
    WizardState state;
    FileReadSeekVHD reader;
    if (reader.open("/proc/self/fd/" + std::to_string(fd))) {
        NullProgress progress;
        VolumeRecord volume{"exFAT", "0", "2", 0};
        // The label reader reads the same volume first, as the volume list does.
        (void)volumeLabel(reader, volume);
        OpenedFileSystem opened = openFileSystem(state.readerOptions(), reader, volume, RecoveryMode::Standard, progress);
        if (opened.view && opened.view->scan()) exerciseView(*opened.view, progress, out, 200);
    }
    ::close(fd);
    return 0;
}
