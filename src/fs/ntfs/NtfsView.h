#pragma once

#include "core/FileSystemView.h"
#include "fs/ntfs/ntfs.h"

#include <memory>

namespace imagrex {

// The NTFS reader's entries as the browse layer sees them. It either owns its
// reader (opened through the file-system registry) or looks at one made and
// scanned elsewhere.
class NtfsView final : public FileSystemView {
public:
    explicit NtfsView(ntfs& reader) : m_reader(reader) {}
    NtfsView(std::unique_ptr<ntfs> reader, ntfs::Mode mode) : m_owned(std::move(reader)), m_reader(*m_owned), m_mode(mode) {}
    // A reader kept elsewhere, scanned in the Advanced mode from a chosen
    // $MFT candidate and cluster size.
    NtfsView(ntfs& reader, std::size_t candidate, std::uint32_t sectorsPerCluster)
        : m_reader(reader), m_mode(ntfs::Mode::Advanced), m_candidate(candidate), m_sectorsPerCluster(sectorsPerCluster) {}

    bool readStructures() override;
    std::vector<Entry> topLevel() const override;
    std::vector<Entry> children(Entry entry) const override;
    bool isFolder(Entry entry) const override;
    bool hasChildren(Entry entry) const override;
    bool isMarkedDeleted(Entry entry) const override;
    std::string name(Entry entry) const override;
    void rename(Entry entry, const std::string& name) override;
    bool isWrittenFile(Entry entry) const override;
    bool isWalked(Entry entry) const override;
    bool isWritten(Entry entry) const override;
    std::int64_t size(Entry entry) const override;
    EntryListTexts texts(Entry entry) override;
    std::string id(Entry entry) const override;
    FileWriteResult writeData(Entry entry, const ByteWriter& write) override;
    EntryInstants instants(Entry entry) const override;
    bool namesIgnoreCase() const override { return true; }
    std::optional<std::vector<std::uint8_t>> read(Entry entry, std::size_t limit) override;
    Checkpoint& checkpoint() override { return m_reader.checkpoint; }
    std::optional<FileSystemKind> kind() const override { return FileSystemKind::Ntfs; }

private:
    bool valid(Entry entry) const;
    std::unique_ptr<ntfs> m_owned;
    ntfs& m_reader;
    ntfs::Mode m_mode = ntfs::Mode::Standard;
    std::size_t m_candidate = 0;
    std::uint32_t m_sectorsPerCluster = 0;
};

} // namespace imagrex
