#pragma once

#include "core/FileSystemView.h"
#include "fs/exfat/Fat64Class.h"

#include <memory>
#include <optional>

namespace imagrex {

// The exFAT reader's records as the browse layer sees them. It either owns
// its reader (opened through the file-system registry) or looks at one made
// and scanned elsewhere. Entry ids are record indexes; record 0, the root,
// is never an entry of its own.
class ExFatView final : public FileSystemView {
public:
    explicit ExFatView(Fat64Class& reader) : m_reader(reader) {}
    explicit ExFatView(std::unique_ptr<Fat64Class> reader) : m_owned(std::move(reader)), m_reader(*m_owned) {}
    // A reader kept elsewhere, scanned in the Advanced mode from a chosen FAT
    // candidate, heap candidate and sectors-per-cluster exponent.
    struct AdvancedChoice {
        std::size_t fatCandidate = 0;
        std::size_t heapCandidate = 0;
        std::uint32_t shift = 0;
    };
    ExFatView(Fat64Class& reader, AdvancedChoice choice) : m_reader(reader), m_choice(choice) {}

    // False when the boot sector is refused (the volume is not exFAT) or the
    // root directory cannot be read; the reader's bootSectorAccepted tells which.
    bool readStructures() override {
        return m_choice ? m_reader.scanAdvanced(m_choice->fatCandidate, m_choice->heapCandidate, m_choice->shift)
                        : m_reader.scan();
    }
    std::vector<Entry> topLevel() const override { return children(0); }
    std::vector<Entry> children(Entry entry) const override;
    bool isFolder(Entry entry) const override { return valid(entry) && record(entry).isFolder(); }
    bool hasChildren(Entry entry) const override { return isFolder(entry) && m_reader.hasChildren(static_cast<std::int32_t>(entry)); }
    bool isMarkedDeleted(Entry entry) const override { return valid(entry) && record(entry).deleted(); }
    std::string name(Entry entry) const override { return valid(entry) ? record(entry).name : std::string(); }
    void rename(Entry entry, const std::string& name) override;
    bool isWrittenFile(Entry entry) const override { return valid(entry) && !record(entry).isFolder(); }
    std::int64_t size(Entry entry) const override;
    EntryListTexts texts(Entry entry) override;
    std::string id(Entry entry) const override { return std::to_string(entry); }
    FileWriteResult writeData(Entry entry, const ByteWriter& write) override;
    EntryInstants instants(Entry entry) const override;
    bool namesIgnoreCase() const override { return true; }
    std::optional<std::vector<std::uint8_t>> read(Entry entry, std::size_t limit) override;
    Checkpoint& checkpoint() override { return m_reader.checkpoint; }
    std::optional<FileSystemKind> kind() const override { return FileSystemKind::ExFat; }

private:
    bool valid(Entry entry) const { return entry > 0 && std::size_t(entry) < m_reader.entries.size(); }
    const ExFatEntryRecord& record(Entry entry) const { return m_reader.entries[std::size_t(entry)]; }
    std::unique_ptr<Fat64Class> m_owned;
    Fat64Class& m_reader;
    std::optional<AdvancedChoice> m_choice;
};

} // namespace imagrex
