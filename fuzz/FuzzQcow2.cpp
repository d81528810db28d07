// Feeds arbitrary bytes to the QCOW2 reader as an image file: header,
// header extensions, backing file name, L1 and L2 tables and compressed
// clusters. The input is written to a file in a folder of the target's own
// that also holds a small raw disk, b.img, so that an input naming it as its
// backing file reads through a parent; any other name is refused (or is the
// input itself: a loop). Every sector of a disk of up to 16 MiB is read, and
// a spread of places on larger ones (FuzzImageRead.h).

#include "FuzzImageRead.h"
#include "image/FileReadSeekQcow2.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace imagrex;

namespace {

struct Folder {
    std::string image;
    int fd = -1;
    Folder() {
        char pattern[] = "/tmp/fuzz-qcow2.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) return;
        const std::string folder = made;
        image = folder + "/i.qcow2";
        std::vector<std::uint8_t> backing(64 * 1024);
        for (std::size_t i = 0; i < backing.size(); ++i) backing[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
        int b = ::open((folder + "/b.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (b >= 0) {
            if (::write(b, backing.data(), backing.size()) < 0) {}
            ::close(b);
        }
        fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    if (folder.fd < 0) return 0;
    if (::ftruncate(folder.fd, 0) != 0) return 0;
    std::size_t written = 0;
    while (written < size) {
        ssize_t put = ::pwrite(folder.fd, data + written, size - written, static_cast<off_t>(written));
        if (put <= 0) return 0;
        written += static_cast<std::size_t>(put);
    }

    FileReadSeekQcow2 reader;
    if (!reader.open(folder.image)) return 0;
    reader.information();
    const std::uint64_t disk = reader.diskBytes();
    std::vector<std::uint8_t> buffer(64 * 1024);
    if (fuzzing::readEverySectorOrASpread(reader)) {
        // Sector by sector through the cursor over the first clusters.
        if (reader.seek(0))
            for (int i = 0; i < 64 && reader.read(buffer.data(), 512); ++i) {}
    }
    const std::uint64_t places[] = {0, disk / 3, disk / 2, disk > buffer.size() ? disk - buffer.size() : 0,
                                    disk > 512 ? disk - 512 : 0};
    for (std::uint64_t at : places) {
        reader.isUnstored(at, 1 << 20);
        if (reader.seek(static_cast<std::int64_t>(at))) reader.read(buffer.data(), 4096 + 300);
        reader.readAt(at, buffer.data(), buffer.size());
    }
    return 0;
}
