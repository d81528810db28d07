#pragma once

#include "core/FileSystemView.h"
#include "core/VolumeRecord.h"
#include "jobs/SaveReport.h"
#include "raw/CarvedView.h"
#include "raw/SignatureFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace imagrex {

class ProgressSink;
class readWriteInterface;

// One signature definitions file the carve job loaded, or tried to.
struct DefinitionsLoad {
    std::string path;
    bool defaults = false; // the definitions beside the program
    SignatureLoad load;
};

// A found file as the scan announces it, with everything a front end shows
// of it; taken on the scanning thread, so nothing of the engine is read
// afterwards while it goes on.
struct CarvedFind {
    FileSystemView::Entry category = -1; // the category folder's entry
    std::string categoryText;            // "Images (3)", its count with this file
    FileSystemView::Entry entry = -1;    // the found file's entry
    std::string name;                    // as the tree shows it: "1048576 .jpg"
    std::int64_t offset = 0;             // where it starts in the volume
    std::int64_t size = 0;
    std::string type;                    // its extension: "jpg"
};

// Carving a volume, the same for every front end: the signature definitions,
// the volume's bytes (its whole megabytes, never past the disk's end; the
// whole disk for a disk without volumes), the scan, and what the save and
// the report need of its finds.
class CarveJob {
public:
    CarveJob(const readWriteInterface& disk, const VolumeRecord& volume, ProgressSink& progress);

    // The whole disk as one volume to carve.
    static VolumeRecord wholeDisk(const readWriteInterface& disk);
    // The bytes the scan covers; 0 leaves nothing to carve.
    std::int64_t volumeBytes() const { return m_view->engine().volumeBytes; }

    // Loads the definitions beside the program (when defaultsPath is not
    // empty) and then each of files; a user's file that names the defaults
    // again is not loaded twice. The first user's file that cannot be loaded
    // ends the loading; its load is the last one given back.
    std::vector<DefinitionsLoad> loadDefinitions(const std::string& defaultsPath, const std::vector<std::string>& files);
    bool hasSignatures() const { return !m_view->engine().signatures.empty(); }
    // The categories of the loaded definitions, in the order they first name
    // them: the folders of the finds, which run() announces by number.
    std::vector<std::string> categories();

    // The scan, on the caller's thread; found is called on that thread with
    // each file the moment it is found. True when a stop ended it early.
    bool run(std::function<void(const CarvedFind&)> found = {});

    CarvedView& view() { return *m_view; }
    // The categories that found something, each a folder of its files.
    std::vector<FileSystemView::Entry> foundFolders() const;
    // The report's columns beside the usual ones: each file's offset and type.
    ReportColumns reportColumns() const;

private:
    std::unique_ptr<CarvedView> m_view;
};

} // namespace imagrex
