#pragma once

#include "core/FileSystemView.h"
#include "fs/fat/FatReader.h"

#include <memory>
#include <optional>

namespace imagrex {

// The entries of a FAT32 or FAT12/16 reader as the browse layer sees them.
class FatView final : public FileSystemView {
public:
    explicit FatView(std::unique_ptr<FatReader> reader) : m_owned(std::move(reader)), m_reader(m_owned.get()) {}
    // A reader kept elsewhere, scanned in the Advanced mode from a chosen FAT
    // candidate and sectors per cluster.
    struct AdvancedChoice {
        std::size_t candidate = 0;
        std::uint32_t sectorsPerCluster = 0;
    };
    FatView(FatReader& reader, AdvancedChoice choice) : m_reader(&reader), m_choice(choice) {}

    bool readStructures() override { return m_choice ? m_reader->scanAdvanced(m_choice->candidate, m_choice->sectorsPerCluster) : m_reader->scan(); }
    std::vector<Entry> topLevel() const override { return m_reader->children(0); }
    std::vector<Entry> children(Entry entry) const override { return m_reader->children(entry); }
    bool isFolder(Entry entry) const override;
    bool hasChildren(Entry entry) const override;
    bool isMarkedDeleted(Entry entry) const override;
    std::string name(Entry entry) const override;
    void rename(Entry entry, const std::string& name) override;
    bool isWrittenFile(Entry entry) const override;
    std::int64_t size(Entry entry) const override;
    EntryListTexts texts(Entry entry) override;
    std::string id(Entry entry) const override { return std::to_string(entry); }
    FileWriteResult writeData(Entry entry, const ByteWriter& write) override { return m_reader->writeData(entry, write); }
    EntryInstants instants(Entry entry) const override { return m_reader->entryInstants(entry); }
    bool namesIgnoreCase() const override { return true; }
    Checkpoint& checkpoint() override { return m_reader->checkpoint; }
    // The recycle bin keeps its "$I"/"$R" files in its own folder on FAT volumes.
    std::optional<FileSystemKind> kind() const override {
        return m_reader->flavour().fat32 ? FileSystemKind::Fat32 : FileSystemKind::Fat16;
    }

    FatReader& reader() { return *m_reader; }

private:
    const FatEntryRecord* record(Entry entry) const {
        return m_reader->validIndex(entry) ? &m_reader->records[std::size_t(entry)] : nullptr;
    }
    std::unique_ptr<FatReader> m_owned;
    FatReader* m_reader;
    std::optional<AdvancedChoice> m_choice;
};

} // namespace imagrex
