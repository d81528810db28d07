// Feeds arbitrary bytes to the ext reader as a whole volume, from its first
// byte on (superblock, group descriptors, inode tables, extent trees, block
// maps, directory blocks and file data), laid out by extFuzzDisk. It is opened
// through the file-system registry as every front end opens it, scanned,
// every entry listed with its texts, the first files saved through the
// recovery writer and the rest read through to their ends.

#include "ExtFuzzDisk.h"
#include "FuzzViewWalk.h"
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
    if (size < 2048) return 0;
    const std::vector<std::uint8_t> disk = fuzzing::extFuzzDisk(data, size);
    int fd = ::memfd_create("fuzz-ext", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, disk.data(), disk.size()) != static_cast<ssize_t>(disk.size())) {
        ::close(fd);
        return 0;
    }
    static const std::filesystem::path out = std::filesystem::temp_directory_path() / ("fuzz-ext-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out);
    WizardState state;
    FileReadSeekVHD reader;
    if (reader.open("/proc/self/fd/" + std::to_string(fd))) {
        NullProgress progress;
        VolumeRecord volume{"extX", "0", "4", 0};
        // The label reader reads the same volume first, as the volume list does.
        (void)volumeLabel(reader, volume);
        OpenedFileSystem opened = openFileSystem(state.readerOptions(), reader, volume, RecoveryMode::Standard, progress);
        if (opened.view && opened.view->scan()) exerciseView(*opened.view, progress, out, 200);
    }
    ::close(fd);
    return 0;
}
