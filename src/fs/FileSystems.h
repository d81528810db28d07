#pragma once

#include "core/FileSystemView.h"
#include "core/RecoveryModes.h"

#include <memory>
#include <optional>
#include <string>

namespace imagrex {

class ProgressSink;
class TreeSink;
class readWriteInterface;
struct VolumeRecord;
struct WizardState;

// The file systems there are readers for, or will be.
enum class FileSystemKind { Ntfs, Fat32, Fat16, ExFat, Ext, HfsPlus };

// The kind a volume list's file-system text names, compared without regard
// to case: "NTFS", "FAT32", "FAT16" or "FAT12" (also "fat"), "FAT64" (also
// "exFAT"), "extX", "HFS+". Nothing for "RAW", "Unknown" and anything else.
std::optional<FileSystemKind> fileSystemKind(const std::string& text);

// A volume opened for reading: its view (which owns the reader; scan() reads
// it), or why there is none.
struct OpenedFileSystem {
    std::unique_ptr<FileSystemView> view;
    std::string refusal;
};

// Opens a volume of the image with the reader of its kind, in a recovery
// mode. Nothing is read yet: the caller runs scan() (on a worker, where the
// view's stop flag can end it). The tree, when given, receives the root item
// and the first level as the scan makes them.
OpenedFileSystem openFileSystem(WizardState& state, readWriteInterface& image, const VolumeRecord& volume,
                                RecoveryMode mode, ProgressSink& progress, TreeSink* tree = nullptr);

} // namespace imagrex
