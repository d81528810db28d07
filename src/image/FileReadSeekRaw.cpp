/*
 * Opens a raw image as a disk as long as the file rounded down to whole sectors, and maps each
 * disk offset to the same file offset, handing out everything from there to the end of the disk as
 * one run.
 */
#include "image/FileReadSeekRaw.h"

namespace imagrex {

bool FileReadSeekRaw::open(const std::string& path) {
    m_message.clear();
    if (!openFile(m_file, path)) return false;
    imageFileLength = static_cast<std::int64_t>(m_file.length());
    // Integer division drops a partial last sector, so a file shorter than one sector gives zero
    // bytes and is refused.
    const std::uint64_t bytes = m_file.length() / kSectorSize * kSectorSize;
    if (bytes == 0) return refuse("the raw image is shorter than one sector");
    setDiskBytes(bytes);
    return true;
}

readWriteInterface::Mapping FileReadSeekRaw::map(std::uint64_t diskOffset) const {
    if (diskOffset >= m_diskBytes) return beyond();
    return data(m_file, diskOffset, m_diskBytes - diskOffset);
}

ImageInformation FileReadSeekRaw::information() const {
    ImageInformation info;
    info.kind = ImageKind::RAW;
    info.version = "-";
    info.sizeMB = m_diskBytes / (1024 * 1024);
    // A raw image records no geometry.
    info.sectorsPerTrack = info.heads = info.cylinders = "-";
    return info;
}

} // namespace imagrex
