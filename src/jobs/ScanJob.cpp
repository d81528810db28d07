#include "jobs/ScanJob.h"

#include "browse/BrowseOperations.h"
#include "browse/BrowseTree.h"
#include "fs/FileSystems.h"

namespace imagrex {

bool ScanJob::open(const ByteSource& disk, const VolumeRecord& volume, RecoveryMode mode, const ReaderOptions& options) {
    OpenedFileSystem opened = openFileSystem(options, disk, volume, mode, m_progress, m_tree);
    m_view = std::move(opened.view);
    m_refusal = std::move(opened.refusal);
    return m_view != nullptr;
}

void ScanJob::open(StructureLocator& locator, const StructureChoice& choice) {
    m_view = locator.view(choice, m_progress, m_tree);
    m_refusal.clear();
}

ScanEnding ScanJob::run() {
    ScanEnding ending;
    if (!m_view) return ending;
    ending.found = m_view->scan();
    ending.stopped = m_view->checkpoint().stopRequested();
    // Folders of the first level show an expand button when they hold something.
    if (m_tree) {
        const std::vector<TreeItemId> top = m_tree->topLevel();
        if (!top.empty()) addExpandMarkers(*m_tree, top.front(), *m_view);
    }
    // A stopped scan may not have reached the recycle bin's records.
    if (!ending.stopped) restoreRecycleBinNames(*m_view);
    return ending;
}

} // namespace imagrex
