// Feeds arbitrary bytes to one image reader as if they were an image file:
// open, then reads at the start, the end and a spread of places in between.
// The bytes live in a memory file, so the reader opens them by path as usual.

#include "image/FileReadSeekVHD.h"
#include "image/FileReadSeekVdi.h"
#include "image/FileReadSeekVmdk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace imagrex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("fuzz-image", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t written = 0;
    while (written < size) {
        ssize_t put = ::write(fd, data + written, size - written);
        if (put <= 0) break;
        written += static_cast<std::size_t>(put);
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);

#if defined(FUZZ_KIND_vdi)
    FileReadSeekVdi reader;
#elif defined(FUZZ_KIND_vhd)
    FileReadSeekVHD reader;
#else
    FileReadSeekVmdk reader;
#endif
    if (reader.open(path)) {
        reader.information();
        std::vector<std::uint8_t> buffer(64 * 1024);
        const std::uint64_t disk = reader.diskBytes();
        const std::uint64_t places[] = {0, disk / 3, disk / 2, disk > buffer.size() ? disk - buffer.size() : 0,
                                        disk > 512 ? disk - 512 : 0};
        for (std::uint64_t at : places) {
            if (reader.seek(static_cast<std::int64_t>(at))) reader.read(buffer.data(), 4096 + 300);
            reader.readAt(at, buffer.data(), buffer.size());
        }
        // Every stored block of a small disk.
        for (std::uint64_t at = 0; at < disk && at < (64u << 20); at += 1 << 20) reader.readAt(at, buffer.data(), 512);
    }
    ::close(fd);
    return 0;
}
