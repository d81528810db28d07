// Feeds arbitrary bytes to the HFS+ reader as a whole volume (volume header,
// extents overflow and catalog B-trees, catalog records, file data). The
// volume is scanned through the file-system registry on the Standard and the
// Deep path; every entry's texts are made, the first files are saved through
// the recovery writer and the rest read.

#include "FuzzViewWalk.h"
#include "HfsPlusFuzzDisk.h"
#include "core/ProgressSink.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/FileReadSeekVHD.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using namespace imagrex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> disk = fuzzing::hfsPlusFuzzDisk(data, size);
    if (disk.empty()) return 0;
    int fd = ::memfd_create("fuzz-hfsplus", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, disk.data(), disk.size()) != static_cast<ssize_t>(disk.size())) {
        ::close(fd);
        return 0;
    }
    static const std::filesystem::path out = std::filesystem::temp_directory_path() / ("fuzz-hfsplus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out);
    WizardState state;
    FileReadSeekVHD reader;
    if (reader.open("/proc/self/fd/" + std::to_string(fd))) {
        NullProgress progress;
        VolumeRecord volume{"HFS+", "0", "8", 0};
        // The label reader reads the same volume first, as the volume list does.
        (void)volumeLabel(reader, volume);
        for (RecoveryMode mode : {RecoveryMode::Standard, RecoveryMode::Deep}) {
            OpenedFileSystem opened = openFileSystem(state.readerOptions(), reader, volume, mode, progress);
            if (opened.view && opened.view->scan()) exerciseView(*opened.view, progress, out, 200);
        }
    }
    ::close(fd);
    return 0;
}
