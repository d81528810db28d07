#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imagrex {

// The kinds of volume this program names: every layer names a kind by this
// one enum. The last four have no reader yet: the volume list names them so
// that it says what a partition holds.
enum class FileSystemKind { Ntfs, Fat12, Fat16, Fat32, ExFat, Ext, HfsPlus, Xfs, Btrfs, Lvm2, Swap };

// How a kind is spelt: the volume list's text, the name messages use, and
// the other texts that name it (compared without regard to case and blanks).
struct KindSpelling {
    FileSystemKind kind;
    const char* listText;    // "NTFS", "FAT12", ..., "FAT64", "extX", "HFS+", "XFS", ...
    const char* displayName; // "NTFS", "FAT12/16", "exFAT", "ext2/3/4", "HFS+", ...
    std::vector<std::string_view> otherSpellings; // lower case: "fat", "exfat", "hfsplus", ...
};

// Every kind's spelling, in the enum's order.
const std::vector<KindSpelling>& kindSpellings();
const KindSpelling& spellingOf(FileSystemKind kind);
// The kind a text names: a list text or another spelling, any case, blanks
// ignored. Nothing for "RAW", "Unknown" and anything else.
std::optional<FileSystemKind> kindOfText(const std::string& text);

} // namespace imagrex
