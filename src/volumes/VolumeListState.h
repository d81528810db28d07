#pragma once

#include "core/VolumeRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// One row of the volume list: the four column texts and the record the row
// stands for (its own copy, which Next may change).
struct VolumeRow {
    std::string volume;
    std::string fileSystem;
    std::string sizeText;
    std::string startSector;
    VolumeRecord record;
};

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

// The volume list page without its widgets: the records of the last scan
// plus those added by hand, the rows shown for them, and what Next makes of
// the selected row and the custom controls.
class VolumeListState {
public:
    explicit VolumeListState(std::int32_t partitionScanMode) : m_partitionScanMode(partitionScanMode) {}

    void clear();
    // The table scan's result: one row per record, in record order, numbered from 0.
    void showScanResult(std::vector<VolumeRecord> volumes);
    // A volume the sector scan has just found: appended, and shown as the new top row.
    void addFound(const VolumeRecord& volume);
    // Filter Entries: the rows become the records that start exactly one
    // sector after the record before them, each inserted at the top.
    void filter();
    // Add Custom Volume: a "CUSTOM " record of size 0 at sector 0; returns its row.
    std::size_t addCustom();

    static VolumeSelectionTexts selectionTexts(const VolumeRow& row);

    // Next with selectedRow (-1: none), the state of "Custom Settings For
    // Selected Volume ", the start and end edits and the chosen "Treat file
    // system as:" entry.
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
    bool m_customUsed = false;
};

} // namespace imagrex
