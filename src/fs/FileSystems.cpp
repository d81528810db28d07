#include "fs/FileSystems.h"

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

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace imagrex {

namespace {

struct KindName {
    const char* text; // lower case
    FileSystemKind kind;
};

// The volume list's texts and the scan page's other spellings of them.
constexpr std::array<KindName, 10> kKindNames = {{
    {"ntfs", FileSystemKind::Ntfs},
    {"fat32", FileSystemKind::Fat32},
    {"fat16", FileSystemKind::Fat16},
    {"fat12", FileSystemKind::Fat16}, // FAT12 volumes are read as FAT16 ones
    {"fat", FileSystemKind::Fat16},
    {"fat64", FileSystemKind::ExFat},
    {"exfat", FileSystemKind::ExFat},
    {"extx", FileSystemKind::Ext},
    {"hfs+", FileSystemKind::HfsPlus},
    {"hfsplus", FileSystemKind::HfsPlus},
}};

using Opener = std::unique_ptr<FileSystemView> (*)(const Volume&, const ReaderOptions&, RecoveryMode,
                                                   ProgressSink&, TreeSink*);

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

// One row per kind: its name in messages, its reader
// and the modes it reads.
struct Reader {
    FileSystemKind kind;
    const char* name;
    Opener open;
    bool deep;
};

constexpr std::array<Reader, 6> kReaders = {{
    {FileSystemKind::Ntfs, "NTFS", &openNtfs, true},
    {FileSystemKind::Fat32, "FAT32", &openFat32, false},
    {FileSystemKind::Fat16, "FAT12/16", &openFat16, false},
    {FileSystemKind::ExFat, "exFAT", &openExFat, false},
    {FileSystemKind::Ext, "ext2/3/4", &openExt, false},
    {FileSystemKind::HfsPlus, "HFS+", &openHfsPlus, true},
}};

} // namespace

std::optional<FileSystemKind> fileSystemKind(const std::string& text) {
    std::string lower;
    for (unsigned char c : text)
        if (!std::isspace(c)) lower += static_cast<char>(std::tolower(c));
    for (const KindName& name : kKindNames)
        if (lower == name.text) return name.kind;
    return std::nullopt;
}

OpenedFileSystem openFileSystem(const ReaderOptions& options, const ByteSource& disk, const VolumeRecord& volume,
                                RecoveryMode mode, ProgressSink& progress, TreeSink* tree) {
    OpenedFileSystem opened;
    std::optional<FileSystemKind> kind = fileSystemKind(volume.fileSystem);
    if (!kind) {
        opened.refusal = "the file system \"" + volume.fileSystem + "\" cannot be read";
        return opened;
    }
    const Reader& reader = *std::find_if(kReaders.begin(), kReaders.end(), [&](const Reader& r) { return r.kind == *kind; });
    if (!reader.open) {
        opened.refusal = std::string("reading ") + reader.name + " volumes is not available yet";
    } else if (mode == RecoveryMode::Advanced) {
        opened.refusal = "the Advanced mode is not available yet";
    } else if (mode == RecoveryMode::Deep && !reader.deep) {
        opened.refusal = std::string("there is no Deep mode for ") + reader.name + " volumes";
    } else if (mode != RecoveryMode::Standard && mode != RecoveryMode::Deep) {
        opened.refusal = "no recovery mode was chosen";
    } else {
        opened.view = reader.open(Volume::of(disk, volume), options, mode, progress, tree);
    }
    return opened;
}

} // namespace imagrex
