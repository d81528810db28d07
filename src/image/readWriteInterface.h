#pragma once

#include "core/ByteSource.h"
#include "image/ImageFile.h"
#include "image/ImageInformation.h"
#include "image/ImageOpenOptions.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace imagrex {

// The reader of a virtual disk. It hides the container format and presents
// the disk as a flat run of 512-byte sectors. Blocks the image does not store
// read as zeros.
//
// Two ways to read it:
// - positioned: readAt and isUnstored take absolute disk offsets and use no
//   state of the reader; any number of threads may call them at once on one
//   opened reader, also while another user moves the cursor. The export, the
//   volume scans and the file-system readers all read this way (each
//   file-system reader keeps its volume's start itself).
// - the cursor: volumeBase, position and blockAllocated, moved by seek and
//   read. It belongs to one user at a time, one that sets volumeBase and
//   walks the disk with it; no reading of this program's own changes it.
// Opening is not concurrent with anything: open before sharing the reader.
class readWriteInterface : public ByteSource {
public:
    explicit readWriteInterface(ImageOpenOptions options = {}) : m_options(std::move(options)) {}
    virtual ~readWriteInterface() = default;
    readWriteInterface(const readWriteInterface&) = delete;
    readWriteInterface& operator=(const readWriteInterface&) = delete;

    // Opens the image read-only and reads its metadata; sets imageFileLength
    // and diskBytes() (the caller takes the disk's sector count from there).
    // On false, message() says why when there is something to tell the user.
    virtual bool open(const std::string& path) = 0;

    // Fills buffer with length bytes of the disk from position on. Whole
    // sectors move position forward (a following read continues with the next
    // sector); tail bytes of a length that is not a multiple of 512 are
    // delivered but do not move position. False when the image file cannot be
    // read or the range runs past the end of the disk.
    virtual bool read(void* buffer, std::uint32_t length);

    // Moves the cursor to volumeBase + offset. False when that lies before the
    // disk's first byte or at or beyond its end (position is updated anyway).
    // origin is accepted for callers that pass one; positions are always
    // taken from the start of the disk.
    virtual bool seek(std::int64_t offset, int origin = 0);

    // Reads length bytes at an absolute disk offset (volumeBase does not
    // apply) without touching the cursor. False when the image file cannot be
    // read or the range runs past the end of the disk (errno says why).
    // Safe to call from several threads at once.
    bool readAt(std::uint64_t diskOffset, void* buffer, std::size_t length) const override;
    std::uint64_t size() const override { return m_diskBytes; }

    // True when no byte of [diskOffset, diskOffset + length) is stored in
    // the image: the whole range reads as zeros without touching a file.
    // Safe to call from several threads at once.
    bool isUnstored(std::uint64_t diskOffset, std::uint64_t length) const override;

    virtual ImageKind kind() const = 0;
    // The header values the image page shows. Valid after a successful open.
    virtual ImageInformation information() const = 0;
    // Every file this image consists of (the image itself and any extents),
    // without its parents'.
    virtual std::vector<const ImageFile*> files() const = 0;
    // The files of this image and of every parent image it reads through.
    std::vector<const ImageFile*> allFiles() const;

    // The image this one records only the differences to (a snapshot's or a
    // differencing disk's parent, a QCOW2 backing file), opened with it; null
    // for a standalone image. Disk ranges this image does not store are read
    // from the parent.
    const readWriteInterface* parent() const noexcept { return m_parent.get(); }
    // A note the user should see about an image that opened (e.g. an
    // unfinished log it was read without), or "".
    const std::string& warning() const noexcept { return m_warning; }

    const std::string& message() const noexcept { return m_message; }
    // When open refused a parent or extent file the image names because it
    // lies outside the image's folder and is no disk image: that file's
    // resolved path, which the user may allow (ImageOpenOptions::allowedNamedFiles).
    const std::string& untrustedFile() const noexcept { return m_untrustedFile; }
    // A path as messages name it: without "." and ".." steps.
    static std::string shownPath(const std::string& path);
    // The system's error number when the image file itself could not be opened, else 0.
    int systemError() const noexcept { return m_systemError; }
    std::uint64_t diskBytes() const noexcept { return m_diskBytes; }
    // Upper bound of the disk bytes the image stores (the files' lengths).
    std::uint64_t storedBytesUpperBound() const;
    // True when path, followed through any symbolic links, is one of
    // allFiles() (the same file, also under another hard link). Outputs are
    // checked with it so that nothing is ever written onto the image or its
    // parents.
    bool isImageFile(const std::string& path) const;

    std::uint64_t volumeBase = 0;    // added to every seek offset, in bytes
    std::int64_t imageFileLength = 0; // length of the image file, in bytes
    std::uint8_t blockAllocated = 1; // 0 when position lies in a block the image does not store
    std::int64_t position = 0;       // the offset last given to seek (without volumeBase)

protected:
    // How one disk offset maps onto the image: beyond the disk, a hole that
    // reads as zeros, bytes of a file, or damaged metadata that makes the bytes
    // unreadable. length counts the bytes from that offset on that map the
    // same way (at least one byte, never past the disk's end). Called by
    // concurrent positioned reads: a reader that caches inside it guards the
    // cache itself.
    // Two more ways a range can map: Parent, read from the parent image at
    // the same disk offset (zeros past the parent's end); Decoded, bytes the
    // reader produces itself through readDecoded (compressed clusters).
    struct Mapping {
        enum class Kind : std::uint8_t { Beyond, Hole, Data, Unreadable, Parent, Decoded };
        Kind kind = Kind::Beyond;
        const ImageFile* file = nullptr;
        std::uint64_t fileOffset = 0;
        std::uint64_t length = 0;
    };
    virtual Mapping map(std::uint64_t diskOffset) const = 0;

    static Mapping beyond() { return {}; }
    static Mapping hole(std::uint64_t length) { return {Mapping::Kind::Hole, nullptr, 0, length}; }
    static Mapping unreadable(std::uint64_t length) { return {Mapping::Kind::Unreadable, nullptr, 0, length}; }
    static Mapping data(const ImageFile& file, std::uint64_t fileOffset, std::uint64_t length) {
        return {Mapping::Kind::Data, &file, fileOffset, length};
    }
    static Mapping fromParent(std::uint64_t length) { return {Mapping::Kind::Parent, nullptr, 0, length}; }
    static Mapping decoded(std::uint64_t length) { return {Mapping::Kind::Decoded, nullptr, 0, length}; }

    // Fills out with length bytes of the disk from diskOffset on, a range map
    // gave as Decoded. Called by concurrent positioned reads. False (errno
    // set) when the bytes cannot be produced.
    virtual bool readDecoded(std::uint64_t diskOffset, std::uint8_t* out, std::size_t length) const;

    // Opens the parent image at path (any supported kind, found by its
    // content, or of the kind given when the image records it) and reads
    // through it from then on. A missing file, one that is no file or block
    // device, one the image may not name (mayReadNamedFile), a chain longer
    // than kMaxParentDepth or a parent that is one of this chain's own files
    // is refused with a message naming the file.
    bool openParent(const std::string& path, ImageKind kind = ImageKind::None);
    // Opens the parent an image at imagePath records under one or more names
    // (absolute or relative paths as written on the machine that made it,
    // Windows ones included): each name is tried as it stands when it is an
    // absolute path here, then relative to the image's folder with
    // backslashes read as separators, then its file name alone in the
    // image's folder. The first file that exists is opened (as kind, when
    // given); when none does, the refusal names every path looked for.
    bool openRecordedParent(const std::string& imagePath, const std::vector<std::string>& recordedNames,
                            ImageKind kind = ImageKind::None);
    // Whether this image may read the file at path, which its own bytes name
    // as its parent or one of its extents (role: "parent image", "VMDK extent
    // file"). An image may name any file, so a hostile one could pull a file
    // of the user's (a key, a password file) into what is recovered or
    // exported. A named file is used when, with symbolic links resolved, it
    // lies in the folder this image file really lies in (links to the image
    // resolved too) or below, when it is a disk image of a kind
    // recognised by its content, or when the user allowed it
    // (ImageOpenOptions::allowedNamedFiles). Otherwise the refusal is recorded,
    // naming the file, and untrustedFile() holds its resolved path.
    bool mayReadNamedFile(const std::string& path, const std::string& role);
    // The parent's disk size in bytes (0 without a parent).
    std::uint64_t parentDiskBytes() const noexcept;
    static constexpr int kMaxParentDepth = 32;

    // Records the disk size.
    void setDiskBytes(std::uint64_t bytes);
    // Records the reason for a refusal and returns false.
    bool refuse(std::string message);
    // Opens one file of the image; on failure records "invalid handle ..." and errno.
    bool openFile(ImageFile& file, const std::string& path);

    ImageOpenOptions m_options;
    std::string m_message;
    std::string m_warning;
    int m_systemError = 0;
    std::string m_untrustedFile;
    std::uint64_t m_diskBytes = 0;
    std::unique_ptr<readWriteInterface> m_parent;
    int m_depth = 0;                              // 0 for the image the user chose, 1 for its parent, ...
    // Device and inode of every file of the images that read through this
    // one: a parent may be none of them (a chain that loops).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_childFiles;

private:
    // The absolute disk offset of the cursor, or false when it lies before the disk.
    bool cursorOffset(std::int64_t offset, std::uint64_t& absolute) const;
};

inline constexpr std::uint32_t kSectorSize = 512;

// Message texts shared by the readers and the image page.
inline constexpr const char* kInvalidHandleMessage = "invalid handle ...";
inline constexpr const char* kNotVdiMessage = "not a vdi file";
inline constexpr const char* kNotVhdMessage = "not a vhd file";
inline constexpr const char* kNotSupportedMessage = "not a supported disk image";

} // namespace imagrex
