/*
 * Opens VirtualBox VDI images by checking the header read from offset 0, loading the little-endian
 * block map into memory and, for snapshot types, opening a parent. The parent is found by scanning
 * the image's folder for a VDI whose creation UUID equals this header's linkage UUID. map and
 * information rely on m_header, m_blockMap and the block geometry that a successful open fills in.
 * map turns a disk offset into a run inside one block: file data at m_dataOffset plus entry times
 * stride plus the extra bytes, a run of zeros, or a read from the parent. The two check functions
 * return a Verdict that names the failing field, but open shows its own fixed message for each.
 */
#include "image/FileReadSeekVdi.h"

#include "core/ByteView.h"
#include "core/Guid.h"
#include "core/NumberText.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace imagrex {

namespace {
// Sane bounds on values a damaged header could make absurd.
constexpr std::uint64_t kMaxBlockSize = 256ull << 20;
constexpr std::uint64_t kMaxBlockExtra = 256ull << 20;
// Every directory entry counts toward this cap, folders included, so a parent listed after the
// first 4096 entries is not found.
constexpr int kMaxFolderEntries = 4096;

} // namespace

namespace fs = std::filesystem;

Verdict checkVdiSizes(std::uint32_t headerSize, std::uint64_t diskSize, std::uint32_t blockSize, std::uint32_t allocated,
                      bool snapshot) {
    if (headerSize == 0) return Refusal("header size 0");
    // The disk size is tested as a signed value, so one with the top bit set, such as
    // 0x8000000000000000, is refused like 0. Each test returns at its first failure, so only one
    // reason comes back.
    if (static_cast<std::int64_t>(diskSize) <= 0) return refusal("disk size ", static_cast<std::int64_t>(diskSize));
    if (blockSize == 0) return Refusal("block size 0");
    // A snapshot may have no allocated block, because every read then falls through to its parent.
    if (allocated == 0 && !snapshot) return Refusal("no allocated block");
    return {};
}

Verdict checkVdiBlockLayout(std::uint32_t blockSize, std::uint32_t blockExtra) {
    if (blockSize % kSectorSize != 0) return refusal("block size ", blockSize, " is not a whole number of sectors");
    // These two caps bound m_blockStride to at most 512 MiB, which the overflow reasoning in map
    // relies on.
    if (blockSize > kMaxBlockSize) return refusal("block size ", blockSize, " is past 256 MiB");
    if (blockExtra > kMaxBlockExtra) return refusal("extra bytes per block ", blockExtra, " are past 256 MiB");
    return {};
}

std::string FileReadSeekVdi::findParentByUuid(const std::uint8_t* uuid) const {
    fs::path folder = fs::path(m_file.path()).parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    int looked = 0;
    // The scan stops on the first iterator error, at the end of the folder or at the cap. Entries
    // come in filesystem order, so when two files share the UUID, the first one met wins.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && looked < kMaxFolderEntries; it.increment(ec), ++looked) {
        std::error_code ignored; // a file that cannot be examined is no candidate
        if (!it->is_regular_file(ignored)) continue;
        ImageFile file;
        std::uint8_t head[VdiHeader::kSize];
        if (!file.open(it->path().string()) || file.length() < sizeof head || !file.readAt(0, head, sizeof head)) continue;
        // The image itself is skipped by device and inode, so a snapshot whose linkage names its
        // own UUID, or a hard link to it, is never opened as its own parent.
        if (file.device() == m_file.device() && file.inode() == m_file.inode()) continue;
        if (*ByteView(head, sizeof head).le32(VdiHeader::kSignature) != VdiHeader::kSignatureValue) continue;
        if (std::memcmp(head + VdiHeader::kUuidCreate, uuid, VdiHeader::kUuidBytes) == 0) return it->path().string();
    }
    return {};
}

bool FileReadSeekVdi::open(const std::string& path) {
    m_message.clear();
    if (!openFile(m_file, path)) return false;
    // This is set before any header check, so the file length is recorded even when the image is
    // then refused.
    imageFileLength = static_cast<std::int64_t>(m_file.length());

    if (m_file.length() < VdiHeader::kSize || !m_file.readAt(0, m_header.data(), m_header.size()))
        return refuse(kNotVdiMessage);
    ByteView header(m_header.data(), m_header.size());

    if (*header.le32(VdiHeader::kSignature) != VdiHeader::kSignatureValue) return refuse(kNotVdiMessage);
    std::uint32_t version = *header.le32(VdiHeader::kVersion);
    // Only major version 1 is read. For example, 0x00010001 passes as 1.1, while 0x00020000 is
    // refused and reported as 2.0.
    if ((version >> 16) != 1)
        return refuse("unsupported VDI version " + unsignedText(version >> 16) + "." + unsignedText(version & 0xFFFF));
    std::uint32_t type = *header.le32(VdiHeader::kImageType);
    const bool snapshot = type == VdiHeader::kTypeDifferencing || type == VdiHeader::kTypeUndo;

    std::uint32_t headerSize = *header.le32(VdiHeader::kHeaderSize);
    std::uint64_t diskSize = *header.le64(VdiHeader::kDiskSize);
    std::uint32_t blockSize = *header.le32(VdiHeader::kBlockSize);
    std::uint32_t blockExtra = *header.le32(VdiHeader::kBlockExtra);
    std::uint32_t blockCount = *header.le32(VdiHeader::kBlockCount);
    std::uint32_t allocated = *header.le32(VdiHeader::kAllocatedBlocks);
    std::uint64_t blockMapOffset = *header.le32(VdiHeader::kBlockMapOffset);
    m_dataOffset = *header.le32(VdiHeader::kDataOffset);

    // A disk that was never written (no allocated block) has nothing to read;
    // a snapshot taken and never written to has its parent's.
    if (!checkVdiSizes(headerSize, diskSize, blockSize, allocated, snapshot))
        return refuse("the VDI header is damaged or the image holds no data");
    if (!checkVdiBlockLayout(blockSize, blockExtra))
        return refuse("the VDI header is damaged (block size " + unsignedText(blockSize) + ")");

    // The block map must lie inside the file and cover the whole disk.
    std::uint64_t mapBytes = std::uint64_t(blockCount) * 4;
    // These are two comparisons so that offset plus mapBytes is never formed and cannot wrap. A 1
    // MiB file with the map at offset 0x100000 and one entry fails the second test, because 4 is
    // greater than 0.
    if (blockMapOffset > m_file.length() || mapBytes > m_file.length() - blockMapOffset)
        return refuse("the VDI block map does not fit in the file: the image is damaged or truncated");
    // The product is formed in 64 bits. For example, 1 MiB blocks need at least 10 entries for a
    // 10 MiB disk.
    if (std::uint64_t(blockCount) * blockSize < diskSize)
        return refuse("the VDI block map is too small for the disk size: the image is damaged");

    std::vector<std::uint8_t> raw(mapBytes);
    if (!raw.empty() && !m_file.readAt(blockMapOffset, raw.data(), raw.size()))
        return refuse("the VDI block map cannot be read");
    m_blockMap.resize(blockCount);
    // loadLe32 decodes each entry, so m_blockMap holds host-order values on any platform.
    for (std::uint32_t i = 0; i < blockCount; ++i) m_blockMap[i] = loadLe32(&raw[std::size_t(i) * 4]);

    m_blockSize = blockSize;
    m_blockExtra = blockExtra;
    // For example, 1 MiB blocks with 512 extra bytes put consecutive stored blocks 1049088 bytes
    // apart.
    m_blockStride = std::uint64_t(blockSize) + blockExtra;
    if (snapshot) {
        const std::uint8_t* linkage = m_header.data() + VdiHeader::kUuidLinkage;
        const std::string parent = findParentByUuid(linkage);
        // A missing parent refuses the whole open instead of reading the snapshot alone.
        if (parent.empty()) {
            fs::path folder = fs::path(path).parent_path();
            return refuse("the parent image was not found: no VDI file in " + (folder.empty() ? std::string(".") : folder.string()) +
                          " has the UUID " + guidText(linkage));
        }
        if (!openParent(parent)) return false;
    }
    setDiskBytes(diskSize);
    return true;
}

readWriteInterface::Mapping FileReadSeekVdi::map(std::uint64_t diskOffset) const {
    // The zero test keeps the division below from dividing by zero on a reader with no header
    // loaded.
    if (diskOffset >= m_diskBytes || m_blockSize == 0) return beyond();
    std::uint64_t block = diskOffset / m_blockSize;
    std::uint64_t within = diskOffset % m_blockSize;
    if (block >= m_blockMap.size()) return beyond();
    // For example, with 1 MiB blocks, offset 1.5 MiB gives block 1, within 0.5 MiB and a length of
    // 0.5 MiB, unless the disk ends sooner.
    std::uint64_t length = std::min(m_blockSize - within, m_diskBytes - diskOffset);
    std::uint32_t entry = m_blockMap[block];
    // Never written: the parent's block, when there is a parent.
    if (entry == VdiHeader::kNeverWritten && m_parent) return fromParent(length);
    // This is reached for 0xFFFFFFFE always, and for 0xFFFFFFFF when there is no parent; both read
    // as zeros.
    if (entry >= VdiHeader::kFirstUnstoredEntry) return hole(length);
    // entry < 2^32 and stride <= 2^29: the product and the sums stay far below 2^64.
    return data(m_file, m_dataOffset + entry * m_blockStride + m_blockExtra + within, length);
}

ImageInformation FileReadSeekVdi::information() const {
    ByteView header(m_header.data(), m_header.size());
    ImageInformation info;
    info.kind = ImageKind::VDI;
    // The version is the whole u32 shown as a decimal, for example 65537 for 1.1. The size in MB
    // below is truncated, and the geometry values are the stored u32s cast to signed.
    info.version = unsignedText(*header.le32(VdiHeader::kVersion));
    info.sizeMB = *header.le64(VdiHeader::kDiskSize) / (1024 * 1024);
    info.sectorsPerTrack = integerText(static_cast<std::int32_t>(*header.le32(VdiHeader::kSectorsPerTrack)));
    info.heads = integerText(static_cast<std::int32_t>(*header.le32(VdiHeader::kHeads)));
    info.cylinders = integerText(static_cast<std::int32_t>(*header.le32(VdiHeader::kCylinders)));
    return info;
}

} // namespace imagrex
