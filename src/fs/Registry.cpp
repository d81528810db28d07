/*
 * Holds the table of file-system kinds that every other part asks instead of testing a kind's
 * name. Each row joins a kind to its identity test, its reader opener, whether it has a Deep mode,
 * its Advanced locator, its recycle-bin layout, its scan-page endings and its label reader. Rows
 * with a null opener are named on the volume list but cannot be read.
 */
#include "fs/FileSystems.h"
#include "fs/Openers.h"
#include "volumes/BootSector.h"

#include <vector>

namespace imagrex {

const std::vector<FileSystemRow>& fileSystemRows() {
    using K = FileSystemKind;
    using R = RecycleLayout;
    using E = EndingText;
    // Built once, on first use, and never changed afterwards. The rows must stay in the enum's
    // order because rowOf indexes this vector by the kind's value. Rows that leave endings as {}
    // get NothingFound with neither notice.
    static const std::vector<FileSystemRow> rows = {
        {K::Ntfs, &identifyBootSector, &openNtfs, true, &ntfsLocator, false, R::PerUserFolders, {E::NothingFound, false, true}, &ntfsLabel},
        {K::Fat12, &identifyBootSector, &openFat16, false, &fat16Locator, true, R::FolderAndPerUserFolders, {E::NotFat16, true, false}, &fatLabel},
        {K::Fat16, &identifyBootSector, &openFat16, false, &fat16Locator, true, R::FolderAndPerUserFolders, {E::NotFat16, true, false}, &fatLabel},
        {K::Fat32, &identifyBootSector, &openFat32, false, &fat32Locator, true, R::FolderAndPerUserFolders, {E::NotFat32, false, false}, &fatLabel},
        {K::ExFat, &identifyBootSector, &openExFat, false, &exFatLocator, true, R::FolderAndPerUserFolders, {E::NotExFat, true, false}, &exFatLabel},
        {K::Ext, &identifyExtSuperblock, &openExt, false, nullptr, false, R::None, {}, &extLabel},
        {K::HfsPlus, &identifyHfsPlusHeader, &openHfsPlus, true, nullptr, false, R::FolderAndPerUserFolders, {E::RunEnded, false, false}, &hfsPlusLabel},
        {K::Xfs, &identifyXfsSuperblock, nullptr, false, nullptr, false, R::None, {}},
        {K::Btrfs, &identifyBtrfsSuperblock, nullptr, false, nullptr, false, R::None, {}},
        {K::Lvm2, &identifyLvm2Label, nullptr, false, nullptr, false, R::None, {}},
        {K::Swap, &identifySwapSignature, nullptr, false, nullptr, false, R::None, {}},
    };
    return rows;
}

// Works only while every enum value has a row at its own position. For example, Fat16 cast to an
// index must land on the Fat16 row.
const FileSystemRow& rowOf(FileSystemKind kind) { return fileSystemRows()[static_cast<std::size_t>(kind)]; }

} // namespace imagrex
