/*
 * Sets up and drives a signature carve of one volume. The constructor builds a myJpg engine over
 * the volume's bytes and wraps it in a CarvedView; the other methods load the signatures, list the
 * categories, run the scan and shape the finds for the save and the report. Call loadDefinitions
 * before categories and run, because categories builds the engine's signature table from the
 * loaded signatures. run installs onFound only for the length of the scan. reportColumns hands out
 * a raw pointer to the view, so the columns must not be used after the job is gone.
 */
#include "jobs/CarveJob.h"

#include "core/NumberText.h"
#include "core/Volume.h"
#include "image/readWriteInterface.h"

#include <algorithm>
#include <map>
#include <memory>

namespace imagrex {

CarveJob::CarveJob(const readWriteInterface& disk, const VolumeRecord& volume, ProgressSink& progress) {
    auto engine = std::make_unique<myJpg>(Volume::of(disk, volume), progress);
    // The row's whole megabytes, never past the disk's end.
    const std::uint64_t diskBytes = disk.diskBytes();
    // The volume's first byte. A volume that starts at or past the disk's end leaves 0 bytes. For
    // example, a 100 MiB disk with start sector 2048 gives start 1 MiB and left 99 MiB.
    const std::uint64_t start = volume.startSector * 512;
    const std::uint64_t left = diskBytes > start ? diskBytes - start : 0;
    // The leading number of sizeText counts megabytes; a negative value becomes 0 and the shift by
    // 20 turns it into bytes. A listed 500 gives 524288000, but with only 99 MiB left the engine
    // gets 99 MiB.
    const std::uint64_t listed = std::uint64_t(std::max<std::int64_t>(0, leadingNumber(volume.sizeText))) << 20;
    engine->volumeBytes = std::int64_t(std::min(listed, left));
    m_view = std::make_unique<CarvedView>(std::move(engine));
}

VolumeRecord CarveJob::wholeDisk(const readWriteInterface& disk) {
    // Megabytes rounded up, so the last part of a disk of no whole size is carved too.
    const std::uint64_t bytes = disk.diskBytes();
    // For example, 1.5 MiB gives (1572864 + 1048575) >> 20 = 2 megabytes, starting at sector 0.
    return VolumeRecord{"RAW", "disk", unsignedText((bytes + (1 << 20) - 1) >> 20), 0};
}

std::vector<DefinitionsLoad> CarveJob::loadDefinitions(const std::string& defaultsPath, const std::vector<std::string>& files) {
    std::vector<DefinitionsLoad> loads;
    std::vector<SignatureEntry>& signatures = m_view->engine().signatures;
    if (!defaultsPath.empty())
        loads.push_back({defaultsPath, true, loadSignatureFile(defaultsPath, 0, false, signatures)});
    for (const std::string& path : files) {
        if (!defaultsPath.empty() && path == defaultsPath) continue;
        // A user's file is appended after what is already loaded; it is given the number of
        // signatures loaded so far.
        loads.push_back({path, false, loadSignatureFile(path, std::int64_t(signatures.size()), true, signatures)});
        // The failed load is pushed before the break, so it is the last entry the caller sees.
        if (!loads.back().load.ok) break;
    }
    return loads;
}

std::vector<std::string> CarveJob::categories() {
    myJpg& engine = m_view->engine();
    engine.buildSignatureTable();
    std::vector<std::string> names;
    for (const myJpg::Category& category : engine.categories()) names.push_back(category.name);
    return names;
}

bool CarveJob::run(std::function<void(const CarvedFind&)> found) {
    myJpg& engine = m_view->engine();
    if (found) {
        // The lambda holds found by reference, which lives only as long as this call; that is why
        // onFound is cleared before run returns.
        engine.onFound = [this, &engine, &found](std::size_t index) {
            const FoundFile& file = engine.found[index];
            const std::size_t category = engine.categoryOf(file.signature);
            CarvedFind find;
            find.category = FileSystemView::Entry(category);
            find.categoryText = engine.categoryText(category);
            find.entry = m_view->entryOfFile(index);
            find.name = engine.foundName(index);
            find.offset = file.start;
            find.size = file.size;
            find.type = engine.signatures.at(file.signature).extension;
            found(find);
        };
    }
    m_view->scan();
    engine.onFound = nullptr;
    // The stop flag is read and then cleared, so the next scan does not end at once.
    const bool stopped = m_view->checkpoint().stopRequested();
    m_view->checkpoint().clearStop();
    return stopped;
}

std::vector<FileSystemView::Entry> CarveJob::foundFolders() const {
    std::vector<FileSystemView::Entry> folders;
    for (FileSystemView::Entry category : m_view->topLevel())
        if (m_view->hasChildren(category)) folders.push_back(category);
    return folders;
}

ReportColumns CarveJob::reportColumns() const {
    // Each file's place and type, found by its path in the tree.
    auto byPath = std::make_shared<std::map<std::string, std::size_t>>();
    for (FileSystemView::Entry category : foundFolders())
        for (FileSystemView::Entry file : m_view->children(category))
            (*byPath)["/" + m_view->name(category) + "/" + m_view->name(file)] = *m_view->file(file);
    const CarvedView* view = m_view.get();
    return ReportColumns{{"offset", "type"}, {true, false}, [byPath, view](const FileReport& r) {
                             auto at = byPath->find(r.path);
                             // Report rows that are not carved files get empty offset and type
                             // cells.
                             if (at == byPath->end()) return std::vector<std::string>{"", ""};
                             const myJpg& engine = view->engine();
                             const FoundFile& f = engine.found[at->second];
                             return std::vector<std::string>{integerText(f.start), engine.signatures[f.signature].extension};
                         }};
}

} // namespace imagrex
