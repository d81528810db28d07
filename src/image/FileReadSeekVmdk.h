#pragma once

#include "core/Decoded.h"
#include "image/BoundedCache.h"
#include "image/VmdkDescriptor.h"
#include "image/readWriteInterface.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace imagrex {

// Sparse extent header fields (little-endian, at the start of a sparse extent file).
namespace VmdkSparseHeader {
inline constexpr std::size_t kSize = 512;
inline constexpr std::size_t kMagic = 0;             // u32; "KDMV" as stored
inline constexpr std::size_t kVersion = 4;           // u32; 1..3
inline constexpr std::size_t kFlags = 8;             // u32; bit 16: grains are compressed
inline constexpr std::size_t kCapacity = 12;         // u64; sectors of the extent
inline constexpr std::size_t kGrainSize = 20;        // u64; sectors per grain
inline constexpr std::size_t kDescriptorOffset = 28; // u64; sector of the embedded descriptor, or 0
inline constexpr std::size_t kDescriptorSize = 36;   // u64; sectors of the embedded descriptor
inline constexpr std::size_t kEntriesPerTable = 44;  // u32; grain table entries per grain table
inline constexpr std::size_t kRedundantGdOffset = 48; // u64; sector of the redundant grain directory
inline constexpr std::size_t kGdOffset = 56;         // u64; sector of the grain directory
inline constexpr std::size_t kCompression = 77;      // u16; 0 none, 1 deflate
inline constexpr std::uint16_t kCompressionDeflate = 1;
inline constexpr std::uint32_t kMagicValue = 0x564D444B;
inline constexpr std::uint32_t kFlagCompressed = 1u << 16;
inline constexpr std::uint64_t kGdAtEnd = ~std::uint64_t(0);
} // namespace VmdkSparseHeader

// Whether a sparse extent header's geometry can be right: a capacity of
// 1 .. 2^50 sectors, grains of 1 .. 65536 sectors, 1 .. 4096 entries per
// grain table. The reason names the field; the reader shows one message
// ("the VMDK sparse extent header is damaged") for all of them.
Verdict checkVmdkSparseGeometry(std::uint64_t capacity, std::uint64_t grainSize, std::uint32_t entriesPerTable);

// Reader of VMware disks: a monolithic sparse file, or a descriptor file that
// names its extents (sparse or flat, one file or split in pieces). Extent
// files are read relative to the descriptor's folder. streamOptimized
// extents (OVA appliances) are read through their deflated grains; a
// snapshot (delta disk) reads what it does not store from the parent its
// descriptor names.
class FileReadSeekVmdk final : public readWriteInterface {
public:
    explicit FileReadSeekVmdk(ImageOpenOptions options = {});
    ~FileReadSeekVmdk() override;

    bool open(const std::string& path) override;
    ImageKind kind() const override { return ImageKind::VMDK; }
    ImageInformation information() const override;
    std::vector<const ImageFile*> files() const override;

    const VmdkDescriptor& descriptor() const noexcept { return m_descriptor; }
    std::size_t extentCount() const noexcept { return m_extents.size(); }

protected:
    Mapping map(std::uint64_t diskOffset) const override;
    bool readDecoded(std::uint64_t diskOffset, std::uint8_t* out, std::size_t length) const override;

private:
    struct SparseLayout;
    struct Extent {
        std::uint64_t startByte = 0; // first disk byte of the extent
        std::uint64_t bytes = 0;
        const ImageFile* file = nullptr;
        std::uint64_t flatOffset = 0;         // flat: byte of the extent's data in its file
        std::unique_ptr<SparseLayout> sparse; // sparse: grain directory and tables
    };

    bool openSparseFile(const std::string& path);
    bool openDescriptorFile(const std::string& path, std::uint64_t fileLength);
    bool openParentIfAny(const std::string& path);
    const Extent* extentAt(std::uint64_t diskOffset) const;
    bool loadSparseLayout(const ImageFile& file, std::uint64_t sectors, Extent& extent, std::string* descriptorText);
    Mapping mapSparse(const Extent& extent, std::uint64_t relative) const;
    // The grain table entry of the grain holding relative (0: not stored, 1:
    // zeros, else its sector); readable false when its table cannot be read.
    std::uint32_t grainEntry(const Extent& extent, std::uint64_t relative, bool& readable) const;
    // A compressed grain's data, or null when it is damaged.
    std::shared_ptr<const std::vector<std::uint8_t>> inflateGrain(const ImageFile& file, std::uint32_t sector,
                                                                  std::uint64_t grainBytes) const;

    // The sector of one grain from a cached grain table, or nothing when the
    // table is not cached.
    std::optional<std::uint32_t> cachedGrainSector(std::uint64_t key, std::uint64_t grain) const;
    // Keeps a grain table just read (a copy another thread cached meanwhile wins).
    void cacheTable(std::uint64_t key, std::vector<std::uint32_t> table) const;
    const ImageFile& addFile(const std::string& path, bool& ok);

    std::vector<std::unique_ptr<ImageFile>> m_files;
    std::vector<Extent> m_extents;
    VmdkDescriptor m_descriptor;
    std::uint32_t m_headerVersion = 0;
    bool m_hasDescriptor = false;
    // Grain tables read so far, keyed by extent and grain directory index.
    // Positioned reads run on several threads at once and all fill this
    // cache: m_tableCacheMutex guards it, held only to look a table up or to
    // insert one, never while a file is read.
    mutable std::mutex m_tableCacheMutex;
    mutable std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> m_tableCache;
    mutable std::uint64_t m_tableCacheBytes = 0;
    // Inflated grains, keyed by extent and grain sector.
    mutable BoundedCache<std::vector<std::uint8_t>> m_grains;
};

} // namespace imagrex
