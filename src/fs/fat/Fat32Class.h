#pragma once

#include "fs/fat/FatReader.h"

namespace imagrex {

// Reader of a FAT32 volume: its root directory is a cluster chain that
// starts at the cluster the boot sector names.
class Fat32Class final : public FatReader {
public:
    Fat32Class(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
               TreeSink* tree = nullptr)
        : FatReader(volume, options, progress, tree, Flavour{"Fat32", true}) {}

    // Reads the FAT into memory and follows the root directory's chain in
    // it; the number of clusters the root directory has.
    std::uint64_t countRootClusters() {
        if (!loadFat() || !readRootDirectory()) return 0;
        return rootClusterCount();
    }
};

} // namespace imagrex
