#include "fs/FileSystems.h"

#include "core/VolumeRecord.h"

namespace imagrex {

std::optional<FileSystemKind> fileSystemKind(const std::string& text) { return kindOfText(text); }

RecoveryModeOffer offeredRecoveryModes(const std::string& fileSystem) {
    RecoveryModeOffer offer;
    if (const std::optional<FileSystemKind> kind = fileSystemKind(fileSystem); kind && rowOf(*kind).open) {
        const FileSystemRow& row = rowOf(*kind);
        offer.advanced = row.advanced != nullptr;
        offer.deep = row.deep;
        offer.formattedChoice = row.formattedChoice;
    }
    return offer;
}

std::string volumeLabel(const ByteSource& disk, const VolumeRecord& volume) {
    const std::optional<FileSystemKind> kind = fileSystemKind(volume.fileSystem);
    if (!kind || !rowOf(*kind).label) return {};
    return rowOf(*kind).label(Volume::of(disk, volume)).value_or(std::string());
}

void readVolumeLabels(const ByteSource& disk, std::vector<VolumeRecord>& volumes) {
    for (VolumeRecord& volume : volumes) volume.label = volumeLabel(disk, volume);
}

OpenedFileSystem openFileSystem(const ReaderOptions& options, const ByteSource& disk, const VolumeRecord& volume,
                                RecoveryMode mode, ProgressSink& progress, TreeSink* tree) {
    OpenedFileSystem opened;
    const std::optional<FileSystemKind> kind = fileSystemKind(volume.fileSystem);
    if (!kind || !rowOf(*kind).open) {
        opened.refusal = "the file system \"" + volume.fileSystem + "\" cannot be read";
        return opened;
    }
    const FileSystemRow& row = rowOf(*kind);
    if (mode == RecoveryMode::Advanced) {
        opened.refusal = "the Advanced mode is not available yet";
    } else if (mode == RecoveryMode::Deep && !row.deep) {
        opened.refusal = std::string("there is no Deep mode for ") + spellingOf(*kind).displayName + " volumes";
    } else if (mode != RecoveryMode::Standard && mode != RecoveryMode::Deep) {
        opened.refusal = "no recovery mode was chosen";
    } else {
        opened.view = row.open(Volume::of(disk, volume), options, mode, progress, tree);
    }
    return opened;
}

} // namespace imagrex
