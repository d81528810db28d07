#pragma once

#include "image/BoundedCache.h"
#include "image/readWriteInterface.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// QCOW2 header fields (big-endian, at the start of the file). Version 2 ends
// after the snapshot table offset; version 3 goes on to header_length and
// may hold more.
namespace Qcow2Header {
inline constexpr std::size_t kMagic = 0;                 // 4 bytes; "QFI\xfb"
inline constexpr std::size_t kVersion = 4;               // u32; 2 or 3
inline constexpr std::size_t kBackingFileOffset = 8;     // u64; file offset of the backing file name, or 0
inline constexpr std::size_t kBackingFileSize = 16;      // u32; bytes of that name (no NUL)
inline constexpr std::size_t kClusterBits = 20;          // u32; log2 of the cluster size
inline constexpr std::size_t kSize = 24;                 // u64; disk size in bytes
inline constexpr std::size_t kCryptMethod = 32;          // u32; 0 none, 1 AES, 2 LUKS
inline constexpr std::size_t kL1Size = 36;               // u32; entries of the active L1 table
inline constexpr std::size_t kL1TableOffset = 40;        // u64; file offset of the active L1 table
inline constexpr std::size_t kIncompatibleFeatures = 72; // u64; version 3
inline constexpr std::size_t kHeaderLength = 100;        // u32; version 3: bytes of the header
inline constexpr std::size_t kCompressionType = 104;     // u8; present when the header is longer than 104 bytes
inline constexpr std::uint32_t kVersion2Length = 72;
inline constexpr std::uint32_t kVersion3MinLength = 104;

inline constexpr std::uint64_t kIncompatibleDirty = 1u << 0;
inline constexpr std::uint64_t kIncompatibleCorrupt = 1u << 1;
inline constexpr std::uint64_t kIncompatibleExternalData = 1u << 2;
inline constexpr std::uint64_t kIncompatibleCompressionType = 1u << 3;
inline constexpr std::uint64_t kIncompatibleExtendedL2 = 1u << 4;

// Header extensions follow the header: u32 type, u32 length, data padded to 8 bytes.
inline constexpr std::uint32_t kExtensionEnd = 0;
inline constexpr std::uint32_t kExtensionBackingFormat = 0xE2792ACA;

inline constexpr std::uint32_t kMinClusterBits = 9;
inline constexpr std::uint32_t kMaxClusterBits = 21;
inline constexpr std::uint32_t kMaxBackingNameBytes = 1023;
} // namespace Qcow2Header

// L1 and L2 table entries (big-endian u64).
namespace Qcow2Entry {
inline constexpr std::uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00ull; // bits 9-55: a cluster-aligned file offset
inline constexpr std::uint64_t kCompressed = 1ull << 62;
inline constexpr std::uint64_t kZero = 1ull << 0;                    // standard cluster: reads as zeros
inline constexpr std::uint64_t kDescriptorMask = (1ull << 62) - 1;   // bits 0-61
} // namespace Qcow2Entry

// Reader of QEMU copy-on-write disks, versions 2 and 3: a two-level table
// maps each cluster of the disk to a cluster of the file, to a compressed
// cluster, to zeros, or to nothing (read from the backing file when there is
// one). The active L1 table is read at open; L2 tables and inflated clusters
// are read on demand into bounded caches.
class FileReadSeekQcow2 final : public readWriteInterface {
public:
    explicit FileReadSeekQcow2(ImageOpenOptions options = {});
    ~FileReadSeekQcow2() override;

    bool open(const std::string& path) override;
    ImageKind kind() const override { return ImageKind::QCOW2; }
    ImageInformation information() const override;
    std::vector<const ImageFile*> files() const override { return {&m_file}; }

    std::uint32_t version() const noexcept { return m_version; }
    std::uint64_t clusterBytes() const noexcept { return m_clusterBytes; }
    // The backing file name as the header records it ("" without one).
    const std::string& backingFileName() const noexcept { return m_backingName; }

protected:
    Mapping map(std::uint64_t diskOffset) const override;
    bool readDecoded(std::uint64_t diskOffset, std::uint8_t* out, std::size_t length) const override;

private:
    using Table = std::vector<std::uint64_t>;
    using Cluster = std::vector<std::uint8_t>;

    bool readHeader(std::string& backingFormat);
    bool readL1Table(std::uint64_t l1Entries, std::uint64_t l1Offset, std::uint64_t diskSize);
    bool openBacking(const std::string& imagePath, const std::string& backingFormat);
    // The L2 table at a file offset, or null when it lies outside the file or
    // cannot be read.
    std::shared_ptr<const Table> l2Table(std::uint64_t fileOffset) const;
    // The L2 entry of one cluster of the disk: 0 when its L1 entry maps no
    // table, nothing when the table cannot be read.
    std::optional<std::uint64_t> l2Entry(std::uint64_t cluster) const;
    // The cluster a compressed L2 entry describes, inflated; null when its
    // data lies outside the file or does not inflate to a whole cluster.
    std::shared_ptr<const Cluster> inflatedCluster(std::uint64_t entry) const;
    Mapping unallocated(std::uint64_t length) const { return m_parent ? fromParent(length) : hole(length); }

    ImageFile m_file;
    std::uint32_t m_version = 0;
    std::uint32_t m_clusterBits = 0;
    std::uint64_t m_clusterBytes = 0;
    std::uint32_t m_l2Bits = 0;   // log2 of the entries of one L2 table
    std::uint64_t m_headerSize = 0; // the disk size the header records
    std::vector<std::uint64_t> m_l1;
    std::string m_backingName;
    mutable BoundedCache<Table> m_tables;
    mutable BoundedCache<Cluster> m_clusters;
};

} // namespace imagrex
