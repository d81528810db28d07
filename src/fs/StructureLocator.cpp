/*
 * Builds the Advanced mode's structure locators for NTFS, FAT16/FAT12, FAT32 and exFAT. Each one
 * wraps its kind's reader. search() asks that reader for candidate structures and fills m_offer
 * with the texts and offsets the structure page lists. makeView() turns the user's picks into a
 * view that works on the same reader. The reader reports through the base class's relay sinks, so
 * reportTo (called by openStructureLocator and by view) must set their targets before a search or
 * scan runs.
 */
#include "fs/FileSystems.h"
#include "fs/Openers.h"

#include "core/NumberText.h"
#include "core/VolumeRecord.h"
#include "fs/exfat/ExFatView.h"
#include "fs/exfat/Fat64Class.h"
#include "fs/fat/Fat16Class.h"
#include "fs/fat/Fat32Class.h"
#include "fs/fat/FatView.h"
#include "fs/ntfs/NtfsView.h"
#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>

namespace imagrex {

namespace {

std::vector<std::string> numbered(const char* prefix, std::size_t count) {
    std::vector<std::string> texts;
    // Example: prefix "MFT_ENTRY:" with count 3 gives "MFT_ENTRY:0", "MFT_ENTRY:1" and
    // "MFT_ENTRY:2". A count of 0 gives an empty list.
    for (std::size_t i = 0; i < count; ++i) texts.push_back(prefix + std::to_string(i));
    return texts;
}

// The cluster sizes offered: the boot sector's first, when it has one, then
// the usual ones (each once).
std::vector<std::string> choices(std::optional<std::uint32_t> boot, std::initializer_list<const char*> usual) {
    std::vector<std::string> list;
    if (boot) list.push_back(std::to_string(*boot));
    // Example: with a boot value of 8 and the FAT32 list {"2","4","16","32","64","8"}, the result
    // is "8","2","4","16","32","64". The duplicate "8" is dropped.
    for (const char* value : usual)
        if (std::find(list.begin(), list.end(), value) == list.end()) list.emplace_back(value);
    return list;
}

std::string countText(const char* kind, std::size_t count) {
    // Example: kind "MFT" with count 2 gives "Number of MFT-ENTRY found = 2 . Please select ...".
    return std::string("Number of ") + kind + "-ENTRY found = " + std::to_string(count) +
           " . Please select the choice from combo box and click Next button to proceed.";
}

// A list position as a scan takes it: a missing one (negative) or one past
// the end falls back to the first.
std::size_t positionOr0(std::int64_t picked, std::size_t size) {
    return picked >= 0 && std::size_t(picked) < size ? std::size_t(picked) : 0;
}

std::uint32_t clusterValue(const std::string& text) {
    const std::int64_t value = leadingNumber(text);
    // Only values from 1 to 65535 are taken. Anything else becomes 0, which FatLocator replaces
    // with the first size offered.
    return value > 0 && value <= 0xFFFF ? static_cast<std::uint32_t>(value) : 0;
}

class NtfsLocator final : public StructureLocator {
public:
    NtfsLocator(const Volume& volume, const ReaderOptions& options)
        : m_reader(volume, options, m_progress, &m_tree) {}
    FileSystemKind kind() const override { return FileSystemKind::Ntfs; }
    void search(std::int64_t max) override {
        m_reader.readBootSector();
        // The candidate labels are numbered by the returned count, while the offsets come from the
        // reader's own list.
        const std::int64_t found = m_reader.findMftCandidates(max);
        m_offer.candidateLabel = "TFS :";
        m_offer.candidates = numbered("MFT_ENTRY:", std::size_t(found));
        m_offer.candidateOffsets.clear();
        for (const NtfsEntry& c : m_reader.mftCandidates) m_offer.candidateOffsets.push_back(c.recordOffset);
        // NTFS offers no size taken from the boot sector, only this fixed list, so "8" is
        // preselected.
        m_offer.clusterChoices = {"8", "4", "2", "16", "32", "64"};
        m_offer.countMessage = countText("MFT", std::size_t(found));
        m_offer.doneStatus = "Parsing done.Click next to continue.";
    }
    std::unique_ptr<FileSystemView> makeView(const StructureChoice& choice) override {
        // A negative pick becomes mftCandidates.size(), one past the last candidate.
        const std::size_t candidate = choice.candidate >= 0 ? std::size_t(choice.candidate) : m_reader.mftCandidates.size();
        return std::make_unique<NtfsView>(m_reader, candidate, clusterValue(choice.clusterText));
    }
    Checkpoint& checkpoint() override { return m_reader.checkpoint; }

private:
    ntfs m_reader;
};

template <class Reader>
class FatLocator final : public StructureLocator {
public:
    FatLocator(const Volume& volume, const ReaderOptions& options)
        : m_reader(volume, options, m_progress, &m_tree) {}
    FileSystemKind kind() const override { return fat32() ? FileSystemKind::Fat32 : FileSystemKind::Fat16; }
    void search(std::int64_t max) override {
        const bool bootValid = m_reader.checkBootSector();
        std::optional<std::uint32_t> bootCluster;
        // A cluster size from the boot sector counts only when the boot sector checks out and its
        // geometry gives a nonzero sectors-per-cluster value.
        if (bootValid && m_reader.geometry() && m_reader.geometry()->sectorsPerCluster != 0)
            bootCluster = m_reader.geometry()->sectorsPerCluster;
        const std::vector<std::int64_t>& found = m_reader.findFatTables(max);
        // Without a boot sector, the size the folders' "." entries prove comes first.
        if (!bootCluster) bootCluster = m_reader.provenSectorsPerCluster();
        m_offer.candidateLabel = fat32() ? "TFS :" : "Total fat16 Entries Found:";
        m_offer.candidates = numbered(fat32() ? "FAT32_ENTRY:" : "FAT_ENTRY:", found.size());
        m_offer.candidateOffsets = found;
        m_offer.clusterChoices = fat32() ? choices(bootCluster, {"2", "4", "16", "32", "64", "8"})
                                         : choices(bootCluster, {"4", "8", "16", "2", "32", "64", "128"});
        // FAT32 with no candidates gets its own message and an empty doneStatus, so the page keeps
        // its last status. FAT16 with none still gets the count text with 0.
        if (fat32() && found.empty()) {
            m_offer.countMessage = "NO FAT  FAT32-ENTRY found ..";
            m_offer.doneStatus.clear();
        } else {
            m_offer.countMessage = countText(fat32() ? "FAT32" : "FAT", found.size());
            m_offer.doneStatus = "Parsing done.Click Next to continue.";
        }
    }
    std::unique_ptr<FileSystemView> makeView(const StructureChoice& choice) override {
        FatView::AdvancedChoice picked;
        // Example: a pick of -1, or a pick of 5 with four candidates, parses from candidate 0.
        picked.candidate = positionOr0(choice.candidate, m_reader.fatCandidates.size());
        picked.sectorsPerCluster = clusterValue(choice.clusterText);
        // Nothing chosen: the first size offered.
        if (picked.sectorsPerCluster == 0 && !m_offer.clusterChoices.empty())
            picked.sectorsPerCluster = clusterValue(m_offer.clusterChoices.front());
        return std::make_unique<FatView>(m_reader, picked);
    }
    Checkpoint& checkpoint() override { return m_reader.checkpoint; }

private:
    static constexpr bool fat32() { return std::is_same_v<Reader, Fat32Class>; }
    Reader m_reader;
};

class ExFatLocator final : public StructureLocator {
public:
    ExFatLocator(const Volume& volume, const ReaderOptions& options)
        : m_reader(volume, options, m_progress, &m_tree) {}
    FileSystemKind kind() const override { return FileSystemKind::ExFat; }
    void search(std::int64_t max) override {
        const bool bootValid = m_reader.checkBootSector();
        m_reader.findFatTables(max);
        m_reader.findHeapOffsets(max);
        std::optional<std::uint32_t> bootShift;
        if (bootValid) {
            // The boot sector's heap is the first choice; with nothing found it is the only one.
            const auto heap = static_cast<std::int64_t>(m_reader.heapOffset);
            if (m_reader.heapCandidates.empty()) m_reader.heapCandidates.push_back(heap);
            else m_reader.heapCandidates.front() = heap;
            // For exFAT the preselected cluster value is the boot sector's sectors-per-cluster
            // exponent, not a sector count.
            bootShift = m_reader.sectorsPerClusterShift;
        } else if (auto proven = m_reader.provenLayout()) {
            // Without a boot sector, the heap and cluster size the root
            // folder's up-case table proves come first.
            std::rotate(m_reader.heapCandidates.begin(), m_reader.heapCandidates.begin() + std::ptrdiff_t(proven->heapCandidate),
                        m_reader.heapCandidates.begin() + std::ptrdiff_t(proven->heapCandidate) + 1);
            bootShift = proven->shift;
        }
        m_offer.candidateLabel = "Total fat64 Entries Found:";
        m_offer.candidates = numbered("FAT64_ENTRY:", m_reader.fatCandidates.size());
        m_offer.candidateOffsets = m_reader.fatCandidates;
        m_offer.heapChoice = true;
        m_offer.heaps = numbered("HEAP_OFFSET_ENTRY:", m_reader.heapCandidates.size());
        m_offer.heapOffsets = m_reader.heapCandidates;
        // The usual large clusters first; the small ones of smaller volumes after them.
        m_offer.clusterChoices = choices(bootShift, {"8", "9", "10", "11", "0", "1", "2", "3", "4", "5", "6", "7"});
        m_offer.countMessage = "Number of FAT64-ENTRY found = " + std::to_string(m_reader.fatCandidates.size()) +
                               " and Number of HeapOffset-ENTRY found =  " + std::to_string(m_reader.heapCandidates.size()) +
                               "  . Please select the choice from ( Entry and Heap ) Combobox and click Next button to proceed.";
        m_offer.doneStatus = "Parsing done.Click Next to continue.";
    }
    std::unique_ptr<FileSystemView> makeView(const StructureChoice& choice) override {
        ExFatView::AdvancedChoice picked;
        // Nothing picked in a list: nothing is parsed.
        picked.fatCandidate = choice.candidate >= 0 ? std::size_t(choice.candidate) : m_reader.fatCandidates.size();
        picked.heapCandidate = choice.heap >= 0 ? std::size_t(choice.heap) : m_reader.heapCandidates.size();
        const std::int64_t shift = leadingNumber(choice.clusterText);
        // Only exponents from 0 to 16 are kept. Any other value falls back to 0.
        picked.shift = shift >= 0 && shift <= 16 ? static_cast<std::uint32_t>(shift) : 0;
        return std::make_unique<ExFatView>(m_reader, picked);
    }
    Checkpoint& checkpoint() override { return m_reader.checkpoint; }

private:
    Fat64Class m_reader;
};

} // namespace

std::unique_ptr<FileSystemView> StructureLocator::view(const StructureChoice& choice, ProgressSink& progress, TreeSink* tree) {
    // The relays are retargeted before the view is made, so the view's scan reports to the new
    // page and no longer to the search's page.
    reportTo(progress, tree);
    return makeView(choice);
}

std::unique_ptr<StructureLocator> ntfsLocator(const Volume& volume, const ReaderOptions& options) {
    return std::make_unique<NtfsLocator>(volume, options);
}
std::unique_ptr<StructureLocator> fat32Locator(const Volume& volume, const ReaderOptions& options) {
    return std::make_unique<FatLocator<Fat32Class>>(volume, options);
}
std::unique_ptr<StructureLocator> fat16Locator(const Volume& volume, const ReaderOptions& options) {
    return std::make_unique<FatLocator<Fat16Class>>(volume, options);
}
std::unique_ptr<StructureLocator> exFatLocator(const Volume& volume, const ReaderOptions& options) {
    return std::make_unique<ExFatLocator>(volume, options);
}

OpenedLocator openStructureLocator(const ReaderOptions& options, const ByteSource& disk, const VolumeRecord& volume,
                                   ProgressSink& progress, TreeSink* tree) {
    OpenedLocator opened;
    const std::optional<FileSystemKind> kind = fileSystemKind(volume.fileSystem);
    // fileSystemKind gives nothing for "RAW", "Unknown" and texts it does not know, so those fall
    // into the refusal branch.
    if (kind && rowOf(*kind).advanced) {
        opened.locator = rowOf(*kind).advanced(Volume::of(disk, volume), options);
        // Retargeted at once, so the search that follows reports to the caller's sinks.
        opened.locator->reportTo(progress, tree);
    } else {
        // A kind with a reader but no locator (ext, HFS+) gets the no-Advanced-mode text. A kind
        // with no reader, or a text naming no kind, gets the cannot-be-read text.
        opened.refusal = kind && rowOf(*kind).open ? "there is no Advanced mode for " + volume.fileSystem + " volumes"
                                                   : "the file system \"" + volume.fileSystem + "\" cannot be read";
    }
    return opened;
}

} // namespace imagrex
