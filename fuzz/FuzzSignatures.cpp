// Feeds arbitrary bytes to the signature definitions loader, then carves a
// small volume of noise with what it loaded: records of any lengths, offsets
// and sizes must load or be refused, and never make the scan misbehave.

#include "FuzzDisk.h"
#include "core/ProgressSink.h"
#include "image/FileReadSeekVHD.h"
#include "raw/myJpg.h"
#include "raw/SignatureFile.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

using namespace imagrex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/fuzz-signatures-" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    std::vector<SignatureEntry> list;
    loadSignatureFile(path, 0, true, list);
    if (list.empty()) return 0;
    // 64 KiB of the input repeated as the volume, so its own patterns are found.
    std::vector<std::uint8_t> disk(64 << 10);
    for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = data[i % size];
    fuzzing::appendFixedVhdFooter(disk);
    fuzzing::MemoryDisk memory(disk);
    FileReadSeekVHD reader;
    if (memory.path().empty() || !reader.open(memory.path())) return 0;
    NullProgress progress;
    myJpg engine(Volume::fromOffset(reader, 0), progress);
    engine.signatures = list;
    engine.volumeBytes = 64 << 10;
    engine.scanVolume();
    for (std::size_t i = 0; i < engine.found.size() && i < 16; ++i) {
        engine.foundName(i);
        engine.writeFound(i, [](const std::uint8_t*, std::uint64_t) { return true; });
    }
    return 0;
}
