/*
 * Answers questions about each file system from a table row found through its name: which recovery
 * modes to offer, how to describe each, what the volume's label is, and how to open the volume for
 * browsing. Each function maps the name to a kind with fileSystemKind and reads rowOf for that
 * kind; an unknown name, or a row with no open function, gets the default offer, the generic
 * lines, no label or a refusal. Every volume is read through Volume::of, so it starts at the
 * record's sector and runs to the end of the disk.
 */
#include "fs/FileSystems.h"

#include "core/VolumeRecord.h"

namespace imagrex {

std::optional<FileSystemKind> fileSystemKind(const std::string& text) { return kindOfText(text); }

RecoveryModeOffer offeredRecoveryModes(const std::string& fileSystem) {
    RecoveryModeOffer offer;
    // Modes are offered only for kinds whose row can open a volume; for any other name the offer
    // stays default-constructed.
    if (const std::optional<FileSystemKind> kind = fileSystemKind(fileSystem); kind && rowOf(*kind).open) {
        const FileSystemRow& row = rowOf(*kind);
        offer.advanced = row.advanced != nullptr;
        offer.deep = row.deep;
        offer.formattedChoice = row.formattedChoice;
    }
    return offer;
}

RecoveryModeGuidance recoveryModeGuidance(const std::string& fileSystem) {
    // Standard follows the volume's own structures from its boot record or
    // header; Deep (NTFS, HFS+) reads every sector of the volume for records;
    // Advanced (NTFS, FAT, exFAT) trusts no boot sector: it searches the
    // volume for structures and the user picks one on the next page.
    RecoveryModeGuidance lines{
        "Reads the file system's own records. Fast; finds live and recently deleted files.",
        "Also searches the whole volume for records the file system no longer reaches. Slower.",
        "For a damaged volume (boot sector or tables gone): finds structures; you pick where to parse from.",
    };
    const std::optional<FileSystemKind> kind = fileSystemKind(fileSystem);
    // Unknown or unopenable kinds, and kinds the switch leaves out, keep the generic lines; each
    // case replaces only the lines that differ.
    if (!kind || !rowOf(*kind).open) return lines;
    switch (*kind) {
    case FileSystemKind::Ntfs:
        lines.standard = "Reads the MFT. Fast; finds live files and deleted ones whose records remain.";
        lines.deep = "Also searches the whole volume for file records the MFT no longer reaches. Slower.";
        lines.advanced = "For a volume whose boot sector or MFT is damaged: finds MFT copies; you pick where to parse from.";
        break;
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32:
        lines.standard = "Reads the folders and the FAT. Fast; finds live files and deleted ones still in their folders.";
        lines.advanced = "For a damaged or formatted volume: finds FAT copies; you pick where to parse from.";
        break;
    case FileSystemKind::ExFat:
        lines.standard = "Reads the folders and the FAT. Fast; finds live files and deleted ones still in their folders.";
        lines.advanced = "For a damaged or formatted volume: finds FATs and data-area starts; you pick where to parse from.";
        break;
    case FileSystemKind::Ext:
        lines.standard = "Reads the inodes and folders. Fast; finds live files and deleted names still in their folders.";
        break;
    case FileSystemKind::HfsPlus:
        lines.standard = "Reads the catalog. Fast; finds live files and deleted ones whose records remain.";
        lines.deep = "Also searches the whole volume for catalog records the catalog no longer reaches. Slower.";
        break;
    default:
        break;
    }
    return lines;
}

std::string volumeLabel(const ByteSource& disk, const VolumeRecord& volume) {
    const std::optional<FileSystemKind> kind = fileSystemKind(volume.fileSystem);
    if (!kind || !rowOf(*kind).label) return {};
    // A missing label, a row without a label reader, or an unknown kind all give "".
    return rowOf(*kind).label(Volume::of(disk, volume)).value_or(std::string());
}

void readVolumeLabels(const ByteSource& disk, std::vector<VolumeRecord>& volumes) {
    // Every record's label is overwritten, so a volume whose label cannot be read ends with ""
    // rather than an older value.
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
    // Advanced is refused first, even for kinds whose row offers it; Deep is refused for rows
    // without it, and any value other than Standard or Deep counts as no choice.
    if (mode == RecoveryMode::Advanced) {
        opened.refusal = "the Advanced mode is not available yet";
    } else if (mode == RecoveryMode::Deep && !row.deep) {
        opened.refusal = std::string("there is no Deep mode for ") + spellingOf(*kind).displayName + " volumes";
    } else if (mode != RecoveryMode::Standard && mode != RecoveryMode::Deep) {
        opened.refusal = "no recovery mode was chosen";
    } else {
        // Only here is the row's open function called; its result becomes the view, and the
        // refusal stays empty.
        opened.view = row.open(Volume::of(disk, volume), options, mode, progress, tree);
    }
    return opened;
}

} // namespace imagrex
