#pragma once

#include "core/FileSystemView.h"
#include "core/ReaderOptions.h"
#include "core/RecoveryModes.h"
#include "core/VolumeRecord.h"

#include <memory>
#include <string>

namespace imagrex {

class BrowseTree;
class ByteSource;
class ProgressSink;
class StructureLocator;
struct StructureChoice;

// How a scan ended: whether the reader found its file system's entries, and
// whether a stop ended it before its end.
struct ScanEnding {
    bool found = false;
    bool stopped = false;
};

// Reading a volume's files, the same for every front end: the reader of the
// volume's file system in a recovery mode (or the Advanced mode's view that
// parses from a chosen structure), its scan, the recycle bin's original
// names, and the tree's expand markers. open() reads nothing; run() does the
// reading, on whatever thread the caller runs it (the wizard's worker, the
// command line's main thread), and ends early at a stop of the view's
// checkpoint.
class ScanJob {
public:
    explicit ScanJob(ProgressSink& progress, BrowseTree* tree = nullptr) : m_progress(progress), m_tree(tree) {}

    // The reader of the volume's kind in the Standard or Deep mode. False,
    // with refusal(), when no reader takes the volume.
    bool open(const ByteSource& disk, const VolumeRecord& volume, RecoveryMode mode, const ReaderOptions& options);
    // The Advanced mode: the view the locator makes from the user's choice
    // (the locator outlives the view).
    void open(StructureLocator& locator, const StructureChoice& choice);
    // A view opened elsewhere.
    void adopt(std::unique_ptr<FileSystemView> view) {
        m_view = std::move(view);
        m_refusal.clear();
    }

    ScanEnding run();

    FileSystemView* view() const { return m_view.get(); }
    const std::string& refusal() const { return m_refusal; }

private:
    ProgressSink& m_progress;
    BrowseTree* m_tree;
    std::unique_ptr<FileSystemView> m_view;
    std::string m_refusal;
};

} // namespace imagrex
