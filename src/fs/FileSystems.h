#pragma once

#include "core/FileSystemView.h"
#include "core/ReaderOptions.h"
#include "core/ProgressSink.h"
#include "core/TreeSink.h"
#include "core/RecoveryModes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

class Checkpoint;
class ByteSource;
struct VolumeRecord;

// The file systems there are readers for, or will be.
enum class FileSystemKind { Ntfs, Fat32, Fat16, ExFat, Ext, HfsPlus };

// The kind a volume list's file-system text names, compared without regard
// to case: "NTFS", "FAT32", "FAT16" or "FAT12" (also "fat"), "FAT64" (also
// "exFAT"), "extX", "HFS+". Nothing for "RAW", "Unknown" and anything else.
std::optional<FileSystemKind> fileSystemKind(const std::string& text);

// A volume opened for reading: its view (which owns the reader; scan() reads
// it), or why there is none.
struct OpenedFileSystem {
    std::unique_ptr<FileSystemView> view;
    std::string refusal;
};

// Opens a volume of the image with the reader of its kind, in a recovery
// mode. Nothing is read yet: the caller runs scan() (on a worker, where the
// view's stop flag can end it). The tree, when given, receives the root item
// and the first level as the scan makes them.
OpenedFileSystem openFileSystem(const ReaderOptions& options, const ByteSource& disk, const VolumeRecord& volume,
                                RecoveryMode mode, ProgressSink& progress, TreeSink* tree = nullptr);

// What the Advanced mode's search on a volume found, as the structure choice
// page lists it: numbered candidate structures (copies of the $MFT record,
// FAT starts), the cluster sizes to choose from (sectors per cluster; for
// exFAT its exponent), and for exFAT the possible starts of the cluster heap.
struct StructureOffer {
    std::string candidateLabel;                 // "TFS :", "Total fat16 Entries Found:", ...
    std::vector<std::string> candidates;        // "MFT_ENTRY:0", "FAT32_ENTRY:1", ...
    std::vector<std::int64_t> candidateOffsets; // byte offsets in the volume
    std::vector<std::string> clusterChoices;    // the first is preselected
    std::vector<std::string> heaps;             // exFAT: "HEAP_OFFSET_ENTRY:0", ...
    std::vector<std::int64_t> heapOffsets;
    bool heapChoice = false;                    // exFAT: the heap list is shown
    std::string countMessage;                   // what the page tells once the search has ended
    std::string doneStatus;                     // its status then ("" to keep the last one)
};

// The user's picks from an offer: list positions (negative: nothing picked)
// and the cluster-size text.
struct StructureChoice {
    std::int64_t candidate = 0;
    std::string clusterText;
    std::int64_t heap = 0;
};

// The Advanced mode's first step on an NTFS, FAT or exFAT volume: the reader
// of its kind searches the raw volume for structures a parse can start from.
// Then view() gives a view that parses the volume from the user's choice when
// scanned; it works on the locator's reader, so the locator must outlive it,
// and each scan starts afresh (going back and choosing again is allowed).
class StructureLocator {
public:
    virtual ~StructureLocator() = default;
    virtual FileSystemKind kind() const = 0;
    // Runs on a worker; Stop ends it with what was found so far.
    virtual void search(std::int64_t maxFileSystems) = 0;
    const StructureOffer& offer() const { return m_offer; }
    // The view's scan reports to progress and fills tree (the page that
    // shows it), no longer to what the search reported to.
    std::unique_ptr<FileSystemView> view(const StructureChoice& choice, ProgressSink& progress, TreeSink* tree);
    // Where the reader reports from now on (only while no search or scan runs).
    void reportTo(ProgressSink& progress, TreeSink* tree) {
        m_progress.m_target = &progress;
        m_tree.m_target = tree;
    }
    virtual Checkpoint& checkpoint() = 0;

protected:
    StructureOffer m_offer;
    virtual std::unique_ptr<FileSystemView> makeView(const StructureChoice& choice) = 0;
    // Where the reader reports: set before the search and before each scan.
    class RelayProgress final : public ProgressSink {
    public:
        void setRange(std::int64_t low, std::int64_t high) override { m_target->setRange(low, high); }
        void setPos(std::int64_t position) override { m_target->setPos(position); }
        void setStatus(const std::string& text) override { m_target->setStatus(text); }
        void setDetail(const std::string& text) override { m_target->setDetail(text); }
        ProgressSink* m_target = nullptr;
    };
    class RelayTree final : public TreeSink {
    public:
        TreeItemId insertItem(TreeItemId parent, const std::string& text, bool folder, std::int64_t entry,
                              bool deleted) override {
            return m_target ? m_target->insertItem(parent, text, folder, entry, deleted) : 0;
        }
        void expandItem(TreeItemId item) override {
            if (m_target) m_target->expandItem(item);
        }
        TreeSink* m_target = nullptr;
    };
    RelayProgress m_progress;
    RelayTree m_tree;
};

struct OpenedLocator {
    std::unique_ptr<StructureLocator> locator;
    std::string refusal;
};

// The locator for a volume, or why there is none (ext and HFS+ volumes have
// no Advanced mode; other kinds have no reader).
OpenedLocator openStructureLocator(const ReaderOptions& options, const ByteSource& disk, const VolumeRecord& volume,
                                   ProgressSink& progress, TreeSink* tree = nullptr);

} // namespace imagrex
