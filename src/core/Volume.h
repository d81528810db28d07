#pragma once

#include "core/ByteSource.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imagrex {

struct VolumeRecord;

// One piece of a volume: length bytes of the disk from diskOffset on.
struct Extent {
    std::uint64_t diskOffset = 0;
    std::uint64_t length = 0;

    bool operator==(const Extent&) const = default;
};

// A volume as the readers, the carver, the searches and the export read it:
// its extents on the disk, one after another, read as one run of bytes from
// offset 0. A partition is one extent; a logical volume of several segments
// is several. Reads never reach outside the extents.
class Volume final : public ByteSource {
public:
    // listedBytes: the size the volume list gives it (0 when unknown), a
    // hint for readers whose own structures give no length.
    Volume(const ByteSource& disk, std::vector<Extent> extents, std::uint64_t listedBytes = 0, std::string place = {});

    // The volume that starts at firstByte and reads on to the end of the
    // disk: a partition's file system may run past the size its table or
    // the list gives it, and what lies there is still its own.
    static Volume fromOffset(const ByteSource& disk, std::uint64_t firstByte, std::uint64_t listedBytes = 0,
                             std::string place = {});
    // The volume a row of the volume list names: from its first sector on,
    // with the list's size in MiB as its listed size.
    static Volume of(const ByteSource& disk, const VolumeRecord& record);

    bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const override;
    std::uint64_t size() const override { return m_size; }
    bool isUnstored(std::uint64_t offset, std::uint64_t length) const override;

    std::uint32_t sectorSize() const { return 512; }
    // The size the volume list gives it, 0 when unknown.
    std::uint64_t listedBytes() const { return m_listedBytes; }
    // The length a reader works with: the one its own structures declare,
    // else the listed one, else all the volume holds; never more than it holds
    // (when it holds anything).
    std::uint64_t lengthFor(std::uint64_t declared) const;
    // Where a byte of the volume lies on the disk; UINT64_MAX past the end.
    std::uint64_t diskOffsetOf(std::uint64_t offset) const;
    // The first byte on the disk.
    std::uint64_t firstDiskByte() const { return m_firstByte; }
    const std::vector<Extent>& extents() const { return m_extents; }
    const ByteSource& disk() const { return *m_disk; }
    // How messages name the volume ("volume 2"), "" when the caller gave none.
    const std::string& place() const { return m_place; }

private:
    // The extent holding offset and the offset's place in it; false past the end.
    bool locate(std::uint64_t offset, std::size_t& extent, std::uint64_t& within) const;

    const ByteSource* m_disk;
    std::vector<Extent> m_extents;
    std::vector<std::uint64_t> m_starts; // volume offset of each extent
    std::uint64_t m_size = 0;
    std::uint64_t m_firstByte = 0;
    std::uint64_t m_listedBytes = 0;
    std::string m_place;
};

} // namespace imagrex
