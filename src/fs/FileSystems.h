#pragma once

#include "core/FileSystemView.h"
#include "core/ReaderOptions.h"
#include "core/ProgressSink.h"
#include "core/TreeSink.h"
#include "core/RecoveryModes.h"
#include "core/Volume.h"
#include "volumes/BootSector.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

class Checkpoint;
class ByteSource;
struct VolumeRecord;

// The kind a volume list's file-system text names (core's kindOfText):
// "NTFS", "FAT32", "FAT16", "FAT12" (also "fat"), "FAT64" (also "exFAT"),
// "extX", "HFS+", and the kinds named only ("XFS", ...). Nothing for "RAW",
// "Unknown" and anything else.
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

// How a kind's recycle bin is laid out: Windows keeps one per user (one
// folder per SID) on every file system; on FAT and exFAT older systems also
// left the recycle folder's own files. ext volumes keep none.
enum class RecycleLayout { None, PerUserFolders, FolderAndPerUserFolders };

// The texts a scan page ends with when the reader did not take the volume.
enum class EndingText {
    NothingFound, // the generic "nothing found" text
    NotFat32,     // the reader names the format it expected
    NotFat16,
    NotExFat,
    RunEnded,     // the reader names no format: the status says the run ended
};

struct ScanEndings {
    EndingText refusal = EndingText::NothingFound;
    bool doneNotice = false;     // a "done..." message before the end (Standard mode)
    bool processingDone = false; // the status "Processing done..." after the end (Standard mode)
};

// The test of a volume's first bytes (volumes/BootSector.h) that names its kind.
using IdentityTest = decltype(&identifyBootSector);

using ViewOpener = std::unique_ptr<FileSystemView> (*)(const Volume&, const ReaderOptions&, RecoveryMode, ProgressSink&,
                                                       TreeSink*);
using LocatorOpener = std::unique_ptr<StructureLocator> (*)(const Volume&, const ReaderOptions&);
// Reads a volume's label from a few of its structures: its text ("" for a
// volume without a label), or nothing when those structures do not tell.
// Bounded reads only; a damaged volume gives nothing, never a long walk.
using LabelReader = std::optional<std::string> (*)(const Volume&);

// One kind of file system: everything the program does differently for it.
// The volume list, the mode page, the structure page, the scan page, the
// recycle-bin step and the command line ask the row, never the kind's name.
struct FileSystemRow {
    FileSystemKind kind;
    IdentityTest identify;        // the test of its first bytes that names it on the volume list
    ViewOpener open;              // its reader (Standard, and Deep where deep); null: named only
    bool deep = false;            // a Deep mode
    LocatorOpener advanced;       // the Advanced mode's search; null: no Advanced mode
    bool formattedChoice = false; // the Advanced mode offers "formatted"
    RecycleLayout recycle = RecycleLayout::None;
    ScanEndings endings;
    LabelReader label = nullptr;  // its volume label; null: none is read
};

// Every kind's row, in the enum's order.
const std::vector<FileSystemRow>& fileSystemRows();
const FileSystemRow& rowOf(FileSystemKind kind);

// The label of the volume a row of the volume list names, read by its
// kind's label reader; "" when it has none, its kind has no reader or its
// structures do not tell.
std::string volumeLabel(const ByteSource& disk, const VolumeRecord& volume);
// Fills in the label of every volume of a scan's list.
void readVolumeLabels(const ByteSource& disk, std::vector<VolumeRecord>& volumes);

// Which modes a volume offers besides Standard, by its file-system text: its
// row's, or every mode for a text that names no kind (a custom volume of the
// user's, "RAW"), where the pages that follow say what cannot be read.
struct RecoveryModeOffer {
    bool advanced = true;
    bool deep = true;
    // "Is Drive Formated..?" is offered in Advanced mode.
    bool formattedChoice = false;
};
RecoveryModeOffer offeredRecoveryModes(const std::string& fileSystem);

// One line under each mode of the recovery mode page saying what the mode
// does for the user on a volume of the file system: what it reads, what it
// finds and what it costs. Worded for the kind a text names; a text that
// names no kind with a reader gets lines that hold for any file system.
struct RecoveryModeGuidance {
    std::string standard;
    std::string deep;
    std::string advanced;
};
RecoveryModeGuidance recoveryModeGuidance(const std::string& fileSystem);

} // namespace imagrex
