/*
 * Keeps the volume list page's records and rows in step and decides what Next does with the
 * selected row. Each row holds its own copy of a record, so setLabels copies labels into the
 * matching rows, and a custom Next edits only the row's copy. The row's column texts and scanned
 * label and name stay as the scan gave them, so a later plain Next can restore the copy from them.
 * The table scan fills the list at once, while the sector scan adds rows at the top as volumes
 * arrive; setLabels and filter then work on both vectors.
 */
#include "volumes/VolumeListState.h"

#include "core/NumberText.h"
#include "volumes/ScanChoices.h"
#include "volumes/VolumeListRules.h"

#include <cctype>

namespace imagrex {

namespace {

// "100   MB" -> "100": the size text without "MB" and without surrounding blanks.
std::string bareSizeText(std::string text) {
    // Removes every "MB", not only a trailing one, before trimming the blanks left around the
    // number.
    for (std::size_t at; (at = text.find("MB")) != std::string::npos;) text.erase(at, 2);
    std::size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    std::size_t last = text.size();
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    return text.substr(first, last - first);
}

} // namespace

std::string unreadVolumeMessage(const std::string& contents) {
    return "This volume holds " + contents + ", which cannot be read. To carve files from it, check Custom Settings For Selected Volume and treat its file system as RAW.";
}

std::string endPastDiskMessage(std::uint64_t lastSector) {
    return "The end sector is past the last sector of the disk (" + unsignedText(lastSector) + ").";
}

std::optional<std::string> customRangeProblem(std::int64_t start, std::int64_t end, std::uint64_t diskSectors) {
    // The unknown disk size is tested first, since with 0 sectors the last sector diskSectors − 1
    // would wrap to the largest value.
    if (diskSectors == 0) return std::string(kDiskSizeUnknownMessage);
    if (start < 0) return std::string(kNegativeStartMessage);
    if (start > end) return std::string(kStartAfterEndMessage);
    // Here end is at least start and so not negative, which keeps the cast exact; e.g. a disk of
    // 1000 sectors accepts ends up to 999.
    if (static_cast<std::uint64_t>(end) > diskSectors - 1) return endPastDiskMessage(diskSectors - 1);
    return std::nullopt;
}

std::string volumeLabelText(const VolumeRecord& volume) {
    // An empty partition name, or one equal to the label, adds nothing, so the label alone is
    // shown, even when it is empty.
    if (volume.partitionName.empty() || volume.partitionName == volume.label) return volume.label;
    if (volume.label.empty()) return volume.partitionName;
    return volume.label + " (" + volume.partitionName + ")";
}

VolumeRow VolumeListState::rowFor(const VolumeRecord& record) {
    return VolumeRow{record.volumeName, record.fileSystem, record.sizeText, unsignedText(record.startSector),
                     record,            volumeLabelText(record), record.label,    record.partitionName};
}

void VolumeListState::setLabels(const std::vector<std::string>& labels) {
    for (std::size_t i = 0; i < labels.size() && i < m_volumes.size(); ++i) {
        VolumeRecord& volume = m_volumes[i];
        volume.label = labels[i];
        // The rows hold copies: the one of the same volume takes the label too.
        for (VolumeRow& row : m_rows) {
            // Rows are matched by their number and start texts rather than by position, since
            // after the sector scan or filter the row order differs from the record order.
            if (row.volume != volume.volumeName || row.startSector != unsignedText(volume.startSector)) continue;
            row.scannedLabel = volume.label;
            row.label = volumeLabelText(volume);
            // A record a custom Next moved keeps no label.
            if (row.record.startSector == volume.startSector) row.record.label = volume.label;
        }
    }
}

void VolumeListState::clear() {
    m_rows.clear();
    m_volumes.clear();
}

void VolumeListState::showScanResult(std::vector<VolumeRecord> volumes) {
    m_volumes = std::move(volumes);
    m_rows.clear();
    for (std::size_t i = 0; i < m_volumes.size(); ++i) {
        // Renumbers the records by position, so the row texts and the record numbers agree from 0.
        m_volumes[i].volumeName = unsignedText(i);
        m_rows.push_back(rowFor(m_volumes[i]));
    }
}

void VolumeListState::addFound(const VolumeRecord& volume) {
    m_volumes.push_back(volume);
    // Inserted at the front, so the newest find is the first row while m_volumes keeps the order
    // found.
    m_rows.insert(m_rows.begin(), rowFor(volume));
}

void VolumeListState::filter() {
    m_rows.clear();
    // Starts at 1 because record 0 has no predecessor; each kept row goes to the top, so the rows
    // end in reverse record order, and the kept records are renumbered in place while none is
    // removed.
    for (std::size_t i = 1; i < m_volumes.size(); ++i) {
        if (m_volumes[i].startSector != m_volumes[i - 1].startSector + 1) continue;
        m_volumes[i].volumeName = unsignedText(i);
        m_rows.insert(m_rows.begin(), rowFor(m_volumes[i]));
    }
}

VolumeListState::CustomAdded VolumeListState::addCustom() {
    // The new row's sectors, 0 to 0, must lie on the disk like any custom range.
    if (std::optional<std::string> problem = customRangeProblem(0, 0, m_diskSectors)) return {std::nullopt, *problem};
    std::size_t count = m_volumes.size();
    VolumeRow row = rowFor(addCustomVolume(m_volumes));
    // The sector scan shows the newest rows first, so the custom row goes to the top; otherwise it
    // goes after the existing records' rows, clamped to the row count in case filter left fewer
    // rows.
    std::size_t at = m_partitionScanMode == 2 ? 0 : std::min(count, m_rows.size());
    m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
    return {at, {}};
}

VolumeSelectionTexts VolumeListState::selectionTexts(const VolumeRow& row) {
    // The row's texts, not its record, fill the controls, so a record that a custom Next changed
    // does not show through.
    std::int64_t start = parseSectorText(row.startSector);
    return VolumeSelectionTexts{row.volume, integerText(start), integerText(customEndSector(start, row.sizeText))};
}

VolumeNextResult VolumeListState::next(int selectedRow, bool customChecked, std::int64_t startEdit,
                                       std::int64_t endEdit, const std::optional<std::string>& treatEntry) {
    VolumeNextResult result;
    // Both checks run before anything changes: a bad row or custom range returns Stay with a
    // message and leaves the row's record untouched.
    if (selectedRow < 0 || static_cast<std::size_t>(selectedRow) >= m_rows.size()) {
        result.message = kSelectValidVolumeMessage;
        return result;
    }
    if (customChecked) {
        if (std::optional<std::string> problem = customRangeProblem(startEdit, endEdit, m_diskSectors)) {
            result.message = *problem;
            return result;
        }
    }
    VolumeRow& row = m_rows[static_cast<std::size_t>(selectedRow)];
    VolumeRecord& record = row.record;
    // This is only needed once a custom Next has run. The size is stored bare, as customSizeText
    // would store it, and a negative start text becomes 0.
    if (!customChecked && m_customUsed) {
        // Undo what an earlier custom Next changed: the row's texts are the truth.
        record.volumeName = row.volume;
        record.fileSystem = row.fileSystem;
        record.sizeText = bareSizeText(row.sizeText);
        std::int64_t start = parseSectorText(row.startSector);
        record.startSector = start > 0 ? static_cast<std::uint64_t>(start) : 0;
        record.label = row.scannedLabel;
        record.partitionName = row.scannedPartitionName;
    }
    bool raw = false;
    if (customChecked) {
        m_customUsed = true;
        // customRangeProblem has already rejected a negative start and a start after the end, so
        // both casts to unsigned are exact.
        std::uint64_t start = static_cast<std::uint64_t>(startEdit);
        // The scan read the label and name of the volume at the row's start;
        // a volume made elsewhere by hand has neither.
        const bool atRowStart = startEdit == parseSectorText(row.startSector);
        record.label = atRowStart ? row.scannedLabel : std::string();
        record.partitionName = atRowStart ? row.scannedPartitionName : std::string();
        record.startSector = start;
        // E.g. start 2048 and end 4095 give the size "1".
        record.sizeText = customSizeText(start, static_cast<std::uint64_t>(endEdit));
        if (treatEntry) {
            std::optional<std::string> fileSystem = treatFileSystemAs(*treatEntry);
            // RAW only sets a flag here; an entry that treatFileSystemAs does not know leaves the
            // file system as it was.
            if (fileSystem && *fileSystem == "RAW") raw = true;
            else if (fileSystem) record.fileSystem = *fileSystem;
        }
    }
    // RAW goes to raw recovery even for an unknown or unread kind. Otherwise an unknown or
    // unreadable kind stays with a message, and any other kind goes to recovery mode.
    if (raw) {
        record.fileSystem = "RAW";
        result.action = VolumeNextAction::RawRecovery;
    } else if (isUnknownFileSystem(record.fileSystem)) {
        result.message = kUnknownVolumeMessage;
    } else if (std::optional<std::string> contents = unreadVolumeContents(record.fileSystem)) {
        result.message = unreadVolumeMessage(*contents);
    } else {
        result.action = VolumeNextAction::RecoveryMode;
    }
    // The volume is returned even when the page stays, and the row keeps any custom change made
    // before the message.
    result.volume = record;
    return result;
}

} // namespace imagrex
