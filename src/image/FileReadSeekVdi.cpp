#include "image/FileReadSeekVdi.h"

#include "core/ByteView.h"
#include "core/NumberText.h"

#include <algorithm>

namespace imagrex {

namespace {
// Sane bounds on values a damaged header could make absurd.
constexpr std::uint64_t kMaxBlockSize = 256ull << 20;
constexpr std::uint64_t kMaxBlockExtra = 256ull << 20;
} // namespace

bool FileReadSeekVdi::open(const std::string& path) {
    m_message.clear();
    if (!openFile(m_file, path)) return false;
    imageFileLength = static_cast<std::int64_t>(m_file.length());

    if (m_file.length() < VdiHeader::kSize || !m_file.readAt(0, m_header.data(), m_header.size()))
        return refuse(kNotVdiMessage);
    ByteView header(m_header.data(), m_header.size());

    if (*header.le32(VdiHeader::kSignature) != VdiHeader::kSignatureValue) return refuse(kNotVdiMessage);
    std::uint32_t version = *header.le32(VdiHeader::kVersion);
    if ((version >> 16) != 1)
        return refuse("unsupported VDI version " + unsignedText(version >> 16) + "." + unsignedText(version & 0xFFFF));
    std::uint32_t type = *header.le32(VdiHeader::kImageType);
    if (type == VdiHeader::kTypeDifferencing || type == VdiHeader::kTypeUndo)
        return refuse("differencing VDI images (snapshots) are not supported: open the base image instead");

    std::uint32_t headerSize = *header.le32(VdiHeader::kHeaderSize);
    std::uint64_t diskSize = *header.le64(VdiHeader::kDiskSize);
    std::uint32_t blockSize = *header.le32(VdiHeader::kBlockSize);
    std::uint32_t blockExtra = *header.le32(VdiHeader::kBlockExtra);
    std::uint32_t blockCount = *header.le32(VdiHeader::kBlockCount);
    std::uint32_t allocated = *header.le32(VdiHeader::kAllocatedBlocks);
    std::uint64_t blockMapOffset = *header.le32(VdiHeader::kBlockMapOffset);
    m_dataOffset = *header.le32(VdiHeader::kDataOffset);

    // A disk that was never written (no allocated block) has nothing to read.
    if (headerSize == 0 || static_cast<std::int64_t>(diskSize) <= 0 || blockSize == 0 || allocated == 0)
        return refuse("the VDI header is damaged or the image holds no data");
    if (blockSize % kSectorSize != 0 || blockSize > kMaxBlockSize || blockExtra > kMaxBlockExtra)
        return refuse("the VDI header is damaged (block size " + unsignedText(blockSize) + ")");

    // The block map must lie inside the file and cover the whole disk.
    std::uint64_t mapBytes = std::uint64_t(blockCount) * 4;
    if (blockMapOffset > m_file.length() || mapBytes > m_file.length() - blockMapOffset)
        return refuse("the VDI block map does not fit in the file: the image is damaged or truncated");
    if (std::uint64_t(blockCount) * blockSize < diskSize)
        return refuse("the VDI block map is too small for the disk size: the image is damaged");

    std::vector<std::uint8_t> raw(mapBytes);
    if (!raw.empty() && !m_file.readAt(blockMapOffset, raw.data(), raw.size()))
        return refuse("the VDI block map cannot be read");
    m_blockMap.resize(blockCount);
    for (std::uint32_t i = 0; i < blockCount; ++i) m_blockMap[i] = loadLe32(&raw[std::size_t(i) * 4]);

    m_blockSize = blockSize;
    m_blockExtra = blockExtra;
    m_blockStride = std::uint64_t(blockSize) + blockExtra;
    setDiskBytes(diskSize);
    return true;
}

readWriteInterface::Mapping FileReadSeekVdi::map(std::uint64_t diskOffset) const {
    if (diskOffset >= m_diskBytes || m_blockSize == 0) return beyond();
    std::uint64_t block = diskOffset / m_blockSize;
    std::uint64_t within = diskOffset % m_blockSize;
    if (block >= m_blockMap.size()) return beyond();
    std::uint64_t length = std::min(m_blockSize - within, m_diskBytes - diskOffset);
    std::uint32_t entry = m_blockMap[block];
    if (entry >= VdiHeader::kFirstUnstoredEntry) return hole(length);
    // entry < 2^32 and stride <= 2^29: the product and the sums stay far below 2^64.
    return data(m_file, m_dataOffset + entry * m_blockStride + m_blockExtra + within, length);
}

ImageInformation FileReadSeekVdi::information() const {
    ByteView header(m_header.data(), m_header.size());
    ImageInformation info;
    info.kind = ImageKind::VDI;
    info.version = unsignedText(*header.le32(VdiHeader::kVersion));
    info.sizeMB = *header.le64(VdiHeader::kDiskSize) / (1024 * 1024);
    info.sectorsPerTrack = integerText(static_cast<std::int32_t>(*header.le32(VdiHeader::kSectorsPerTrack)));
    info.heads = integerText(static_cast<std::int32_t>(*header.le32(VdiHeader::kHeads)));
    info.cylinders = integerText(static_cast<std::int32_t>(*header.le32(VdiHeader::kCylinders)));
    return info;
}

} // namespace imagrex
