// Feeds arbitrary bytes to the Advanced mode as a whole volume: the search
// for candidate structures, then the parse from a choice among them. The
// input's first byte chooses the kind (bits 0-2: NTFS, FAT12, FAT16, FAT32,
// exFAT) and whether the volume is marked formatted (bit 3); the second byte
// the candidate (bits 0-1), the cluster size among those offered (bits 2-4)
// and the heap start (bits 5-6). The rest is the volume. The view made from
// the choice is scanned, every entry listed with its texts and the first
// files saved through the recovery writer.

#include "FuzzDisk.h"
#include "FuzzViewWalk.h"
#include "core/ProgressSink.h"
#include "core/VolumeRecord.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/FileReadSeekVHD.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace imagrex;

namespace {
constexpr std::size_t kMaxVolumeBytes = 8u << 20;
constexpr const char* kKinds[] = {"NTFS", "FAT12", "FAT16", "FAT32", "exFAT"};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t kind = data[0] & 7, picks = data[1];
    if (kind >= std::size(kKinds)) return 0;
    std::vector<std::uint8_t> disk(data + 2, data + 2 + std::min(size - 2, kMaxVolumeBytes));
    const std::size_t volumeBytes = disk.size();
    fuzzing::appendFixedVhdFooter(disk);
    fuzzing::MemoryDisk memory(disk);
    if (memory.path().empty()) return 0;
    static const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("fuzz-advanced-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out);

    WizardState state;
    state.driveFormatted = (data[0] & 8) ? 1 : 0;
    FileReadSeekVHD reader;
    if (!reader.open(memory.path())) return 0;
    NullProgress progress;
    const std::string mib = std::to_string((volumeBytes + (1u << 20) - 1) >> 20);
    OpenedLocator opened = openStructureLocator(state.readerOptions(), reader, VolumeRecord{kKinds[kind], "0", mib, 0}, progress);
    if (!opened.locator) return 0;
    opened.locator->search(3);
    const StructureOffer& offer = opened.locator->offer();
    StructureChoice choice;
    choice.candidate = picks & 3;
    const std::size_t cluster = (picks >> 2) & 7;
    choice.clusterText = cluster < offer.clusterChoices.size() ? offer.clusterChoices[cluster] : "0";
    choice.heap = (picks >> 5) & 3;
    std::unique_ptr<FileSystemView> view = opened.locator->view(choice, progress, nullptr);
    if (view->scan()) exerciseView(*view, progress, out, 200);
    return 0;
}
