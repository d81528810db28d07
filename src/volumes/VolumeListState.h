#pragma once

#include "core/VolumeRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// One row of the volume list: the column texts and the record the row
// stands for (its own copy, which Next may change).
struct VolumeRow {
    std::string volume;
    std::string fileSystem;
    std::string sizeText;
    std::string startSector;
    VolumeRecord record;
    std::string label{};       // the "Label" column (volumeLabelText)
    // What the scan read for the row's volume, kept while a custom Next changes the record.
    std::string scannedLabel{};
    std::string scannedPartitionName{};
};

// The "Label" column's text for a volume: its label, its GPT partition name,
// or both as "label (partition name)" when they differ; "" for neither.
std::string volumeLabelText(const VolumeRecord& volume);

// Texts the custom controls show for a selected row.
struct VolumeSelectionTexts {
    std::string volume;
    std::string startSector;
    std::string endSector; // start + size in MiB × 2048 − 1, or 0 for no size
};

enum class VolumeNextAction {
    Stay,           // a message says why
    RecoveryMode,   // the recovery mode page for `volume`
    RawRecovery,    // the raw recovery page for `volume`
};

struct VolumeNextResult {
    VolumeNextAction action = VolumeNextAction::Stay;
    std::string message;
    VolumeRecord volume; // the chosen volume, as the later pages read it
};

inline constexpr const char* kSelectValidVolumeMessage = "please select a valid volume.";
inline constexpr const char* kUnknownVolumeMessage = "can not parse unknown volume";
inline constexpr const char* kStartAfterEndMessage = "The start sector must not be after the end sector.";
inline constexpr const char* kNegativeStartMessage = "The start sector must not be below 0.";
inline constexpr const char* kDiskSizeUnknownMessage = "The size of the disk is not known; go back and parse again.";

// Next on a volume that holds a kind no reader reads: what it holds ("an XFS
// file system", ...) and how its files can still be carved.
std::string unreadVolumeMessage(const std::string& contents);

// "The end sector is past the last sector of the disk (N).", N the last sector.
std::string endPastDiskMessage(std::uint64_t lastSector);

// Whether a volume of sectors start..end (both included) lies on a disk of
// diskSectors sectors: nothing when 0 <= start <= end <= diskSectors - 1,
// else the message that says what is wrong.
std::optional<std::string> customRangeProblem(std::int64_t start, std::int64_t end, std::uint64_t diskSectors);

// The volume list page without its widgets: the records of the last scan
// plus those added by hand, the rows shown for them, and what Next makes of
// the selected row and the custom controls.
class VolumeListState {
public:
    explicit VolumeListState(std::int32_t partitionScanMode) : m_partitionScanMode(partitionScanMode) {}

    // The size of the scanned disk, against which custom sectors are checked
    // (0 until the disk is open: then no custom volume is taken).
    void setDiskSectors(std::uint64_t sectors) { m_diskSectors = sectors; }
    std::uint64_t diskSectors() const { return m_diskSectors; }

    void clear();
    // The table scan's result: one row per record, in record order, numbered from 0.
    void showScanResult(std::vector<VolumeRecord> volumes);
    // A volume the sector scan has just found: appended, and shown as the new top row.
    void addFound(const VolumeRecord& volume);
    // The labels read after a scan, one per record in record order (the
    // sector scan's rows were shown before them); rows follow their records.
    void setLabels(const std::vector<std::string>& labels);
    // Filter Entries: the rows become the records that start exactly one
    // sector after the record before them, each inserted at the top.
    void filter();
    // Add Custom Volume: a "CUSTOM " record of size 0 at sector 0; returns its
    // row, or the message why there is none (a disk without a known size).
    struct CustomAdded {
        std::optional<std::size_t> row;
        std::string message;
    };
    CustomAdded addCustom();

    static VolumeSelectionTexts selectionTexts(const VolumeRow& row);

    // Next with selectedRow (-1: none), the state of "Custom Settings For
    // Selected Volume ", the start and end edits and the chosen "Treat file
    // system as:" entry. Custom sectors that do not lie on the disk keep the
    // page where it is, with the message that says why; the row is left as it was.
    VolumeNextResult next(int selectedRow, bool customChecked, std::int64_t startEdit, std::int64_t endEdit,
                          const std::optional<std::string>& treatEntry);

    const std::vector<VolumeRecord>& volumes() const { return m_volumes; }
    const std::vector<VolumeRow>& rows() const { return m_rows; }
    bool customUsed() const { return m_customUsed; }
    std::int32_t partitionScanMode() const { return m_partitionScanMode; }

private:
    static VolumeRow rowFor(const VolumeRecord& record);

    std::int32_t m_partitionScanMode;
    std::vector<VolumeRecord> m_volumes;
    std::vector<VolumeRow> m_rows;
    std::uint64_t m_diskSectors = 0;
    bool m_customUsed = false;
};

} // namespace imagrex
