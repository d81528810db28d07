/*
 * Holds one spelling row per kind and finds the kind a user's text names, comparing texts with
 * case and blanks removed.
 */
#include "core/FileSystemKind.h"

#include <cctype>

namespace imagrex {

const std::vector<KindSpelling>& kindSpellings() {
    // The rows must stay in the enum's order: spellingOf indexes this vector by the enum's value.
    static const std::vector<KindSpelling> spellings = {
        {FileSystemKind::Ntfs, "NTFS", "NTFS", {}},
        {FileSystemKind::Fat12, "FAT12", "FAT12/16", {}},
        // A bare "fat" names the FAT12/16 reader's kind.
        {FileSystemKind::Fat16, "FAT16", "FAT12/16", {"fat"}},
        {FileSystemKind::Fat32, "FAT32", "FAT32", {}},
        {FileSystemKind::ExFat, "FAT64", "exFAT", {"exfat"}},
        {FileSystemKind::Ext, "extX", "ext2/3/4", {}},
        {FileSystemKind::HfsPlus, "HFS+", "HFS+", {"hfsplus"}},
        {FileSystemKind::Xfs, "XFS", "XFS", {}},
        {FileSystemKind::Btrfs, "Btrfs", "Btrfs", {}},
        {FileSystemKind::Lvm2, "LVM2 physical volume", "LVM2", {}},
        {FileSystemKind::Swap, "swap", "swap", {}},
    };
    return spellings;
}

const KindSpelling& spellingOf(FileSystemKind kind) { return kindSpellings()[static_cast<std::size_t>(kind)]; }

namespace {

// Drops every blank and lower-cases the rest, so "LVM2 Physical Volume" becomes
// "lvm2physicalvolume".
std::string folded(std::string_view text) {
    std::string lower;
    for (unsigned char c : text)
        if (!std::isspace(c)) lower += static_cast<char>(std::tolower(c));
    return lower;
}

} // namespace

std::optional<FileSystemKind> kindOfText(const std::string& text) {
    const std::string key = folded(text);
    // An empty or all-blank text names no kind.
    if (key.empty()) return std::nullopt;
    for (const KindSpelling& s : kindSpellings()) {
        // List texts are folded at each comparison, but other spellings are compared as stored, so
        // they must already be lower case without blanks. The first matching row in enum order
        // wins, which is how "fat" gives Fat16.
        if (key == folded(s.listText)) return s.kind;
        for (std::string_view other : s.otherSpellings)
            if (key == other) return s.kind;
    }
    return std::nullopt;
}

} // namespace imagrex
