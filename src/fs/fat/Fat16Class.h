#pragma once

#include "fs/fat/FatReader.h"

namespace imagrex {

// Reader of a FAT16 or FAT12 volume (told apart by their cluster counts):
// its root directory is a fixed region between the FATs and the data area.
class Fat16Class final : public FatReader {
public:
    Fat16Class(const Volume& volume, const ReaderOptions& options, ProgressSink& progress,
               TreeSink* tree = nullptr)
        : FatReader(volume, options, progress, tree, Flavour{"Fat16", false}) {}

    // Reads the FAT (12- or 16-bit entries) into memory.
    bool readFat() { return loadFat(); }
};

} // namespace imagrex
