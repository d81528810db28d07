// Feeds arbitrary bytes to the VHDX reader as an image file laid out by
// vhdxFuzzImage (headers, region table, metadata items, parent locator,
// block allocation table, sector bitmaps): open, then every sector of a disk
// of up to 16 MiB in positioned reads, a spread of places on a larger one,
// cursor reads across block ends and the unstored-range query. The file lies
// in a folder of its own beside the parent differencing inputs may name.

#include "FuzzImageRead.h"
#include "VhdxFuzzImage.h"
#include "image/FileReadSeekVhdx.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace imagrex;

namespace {

struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("fuzz-vhdx-" + std::to_string(::getpid()));
    std::string image = (path / "image.vhdx").string();
    int fd = -1;
    Folder() {
        std::filesystem::create_directories(path);
        const std::vector<std::uint8_t> parent = fuzzing::vhdxFuzzParent();
        std::ofstream(path / "vhdx-parent.vhdx", std::ios::binary)
            .write(reinterpret_cast<const char*>(parent.data()), static_cast<std::streamsize>(parent.size()));
        fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    if (folder.fd < 0 || !fuzzing::writeVhdxFuzzImage(folder.fd, fuzzing::vhdxFuzzImage(data, size))) return 0;

    FileReadSeekVhdx reader;
    if (!reader.open(folder.image)) return 0;
    reader.information();
    const std::uint64_t disk = reader.diskBytes();
    fuzzing::readEverySectorOrASpread(reader);
    std::vector<std::uint8_t> buffer(64 * 1024);
    // Cursor reads that cross block and sector bitmap boundaries.
    const std::uint64_t step = std::max<std::uint64_t>(reader.blockSize(), 1);
    for (std::uint64_t at = step - 512; at < disk && at < 64 * step; at += step) {
        if (reader.seek(static_cast<std::int64_t>(at))) reader.read(buffer.data(), 4096 + 300);
        reader.isUnstored(at, std::min<std::uint64_t>(2 * step, disk - at));
    }
    if (reader.seek(static_cast<std::int64_t>(disk - 512))) reader.read(buffer.data(), 512);
    return 0;
}
