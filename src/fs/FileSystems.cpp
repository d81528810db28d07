#include "fs/FileSystems.h"
#include "fs/Openers.h"

#include "fs/exfat/ExFatView.h"
#include "fs/exfat/Fat64Class.h"
#include "fs/ext/ExtView.h"
#include "fs/ext/ext2Class.h"
#include "fs/fat/Fat16Class.h"
#include "fs/fat/Fat32Class.h"
#include "fs/fat/FatView.h"
#include "fs/hfsplus/HFSP.h"
#include "fs/hfsplus/HfsPlusView.h"
#include "fs/ntfs/NtfsView.h"
#include "fs/ntfs/ntfs.h"
#include "core/VolumeRecord.h"

#include <utility>

namespace imagrex {

std::unique_ptr<FileSystemView> openNtfs(const Volume& volume, const ReaderOptions& options,
                                         RecoveryMode mode, ProgressSink& progress, TreeSink* tree) {
    auto reader = std::make_unique<ntfs>(volume, options, progress, tree);
    return std::make_unique<NtfsView>(std::move(reader), mode == RecoveryMode::Deep ? ntfs::Mode::Deep : ntfs::Mode::Standard);
}

std::unique_ptr<FileSystemView> openFat32(const Volume& volume, const ReaderOptions& options,
                                          RecoveryMode, ProgressSink& progress, TreeSink* tree) {
    return std::make_unique<FatView>(std::make_unique<Fat32Class>(volume, options, progress, tree));
}

// FAT12 and FAT16 volumes alike: the reader tells them apart by their cluster counts.
std::unique_ptr<FileSystemView> openFat16(const Volume& volume, const ReaderOptions& options,
                                          RecoveryMode, ProgressSink& progress, TreeSink* tree) {
    return std::make_unique<FatView>(std::make_unique<Fat16Class>(volume, options, progress, tree));
}

std::unique_ptr<FileSystemView> openExFat(const Volume& volume, const ReaderOptions& options,
                                          RecoveryMode, ProgressSink& progress, TreeSink* tree) {
    return std::make_unique<ExFatView>(std::make_unique<Fat64Class>(volume, options, progress, tree));
}

std::unique_ptr<FileSystemView> openExt(const Volume& volume, const ReaderOptions& options,
                                        RecoveryMode, ProgressSink& progress, TreeSink* tree) {
    return std::make_unique<ExtView>(std::make_unique<ext2Class>(volume, options, progress, tree));
}

// Standard reads the catalog file; Deep scans the volume for catalog leaf nodes.
std::unique_ptr<FileSystemView> openHfsPlus(const Volume& volume, const ReaderOptions& options,
                                            RecoveryMode mode, ProgressSink& progress, TreeSink* tree) {
    return std::make_unique<HfsPlusView>(std::make_unique<HFSP>(
        volume, options, progress, tree, mode == RecoveryMode::Deep ? HFSP::Mode::Deep : HFSP::Mode::Standard));
}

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
