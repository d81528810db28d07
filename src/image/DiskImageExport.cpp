/*
 * Copies the whole disk that an opened image reader presents into one flat output file, and builds
 * the texts the export shows. exportDiskImage prepares the wizard's reader, opens it, records
 * totalSectors and hands off to copyDiskImage, which runs copyDisk and then posts its final
 * status. copyDisk checks the output path, creates the file (a temporary one beside an existing
 * output), checks free space, then reads chunks on a background thread while it writes the
 * previous chunk, leaving zero runs and unstored ranges as holes. A stop or failure unlinks the
 * file it wrote; success sets the exact size, syncs, closes and renames over any old file.
 */
#include "image/DiskImageExport.h"

#include "core/Checkpoint.h"
#include "core/NumberText.h"
#include "core/ProgressSink.h"
#include "core/WizardState.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

namespace imagrex {

namespace {

constexpr std::uint64_t kProgressStepBytes = 10 * 1024 * 1024;
// All-zero runs of at least this size are left as holes in the output.
constexpr std::size_t kHoleGranule = 64 * 1024;

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Compares the buffer with itself shifted by one byte, so it is all zero when the first byte is
// zero and every byte equals the next. For {0,0,1}, {0,0} is compared with {0,1}, which differs.
bool isAllZero(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) return true;
    return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0;
}

// pwrite may write less than asked, so the loop continues from where it stopped. EINTR is retried,
// and a zero-byte write is reported as ENOSPC so the caller shows the space message.
bool writeFully(int fd, const std::uint8_t* bytes, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        ssize_t put = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes += put;
        length -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

// Writes the non-zero parts of a chunk; zero runs stay holes of the file.
bool writeSparse(int fd, const std::uint8_t* bytes, std::size_t length, std::uint64_t offset) {
    // Works in 64 KiB pieces and skips all-zero ones. A non-zero piece starts a run that grows
    // until the next all-zero piece, and each run is written in one call. In a 5 MiB chunk whose
    // pieces 3 and 4 hold data, 128 KiB is written at offset + 192 KiB.
    std::size_t at = 0;
    while (at < length) {
        std::size_t piece = std::min(kHoleGranule, length - at);
        if (isAllZero(bytes + at, piece)) {
            at += piece;
            continue;
        }
        std::size_t end = at + piece;
        while (end < length) {
            std::size_t next = std::min(kHoleGranule, length - end);
            if (isAllZero(bytes + end, next)) break;
            end += next;
        }
        if (!writeFully(fd, bytes + at, end - at, offset + at)) return false;
        at = end;
    }
    return true;
}

std::string systemText(int error) { return error != 0 ? std::string(std::strerror(error)) : std::string(); }

ExportOutcome failed(std::string message, int error = 0, std::string status = {}) {
    ExportOutcome outcome;
    outcome.result = ExportResult::Failed;
    outcome.message = std::move(message);
    outcome.errorNumber = error;
    outcome.detail = systemText(error);
    outcome.status = std::move(status);
    return outcome;
}

// A failure with errorNumber 0 whose detail is a reason of its own rather than the system's text.
ExportOutcome refused(std::string message, std::string detail) {
    ExportOutcome outcome = failed(std::move(message));
    outcome.detail = std::move(detail);
    return outcome;
}

} // namespace

std::string exportFailureMessage(int error) {
    if (error == ENOSPC || error == EDQUOT) return kInsufficientSpaceMessage;
    return "The image could not be saved: " + systemText(error != 0 ? error : EIO);
}

std::string exportMessageText(const ExportOutcome& outcome) {
    std::string text = outcome.message;
    // The message from exportFailureMessage already contains the strerror text, so that detail is
    // not repeated on a second line.
    if (!outcome.detail.empty() && text.find(outcome.detail) == std::string::npos) text += "\n" + outcome.detail;
    return text;
}

std::string exportProgressText(std::uint64_t doneBytes, std::uint64_t totalBytes) {
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    // MB counts are truncated, so 3.5 MiB done shows "3 MB", while the GB figures keep six
    // decimals.
    return unsignedText(doneBytes / (1024 * 1024)) + " MB of " + unsignedText(totalBytes / (1024 * 1024)) + " MB or " +
           fixedText(double(doneBytes) / kGiB, 6) + " GB of " + fixedText(double(totalBytes) / kGiB, 6) + " GB Saved";
}

std::string exportOutputPath(const std::string& folder, const std::string& imagePath) {
    std::string base = folder;
    if (base.empty() || base.back() != '/') base += '/';
    std::size_t slash = imagePath.find_last_of('/');
    std::string name = slash == std::string::npos ? imagePath : imagePath.substr(slash + 1);
    std::string fileName = name.empty() ? std::string("Recovered_diskimg.img") : name + ".img";
    std::string candidate = base + fileName;
    // pathExists uses lstat, so a dangling link also counts as taken. For an image "disk.vmdk",
    // the names tried are "disk.vmdk.img", "1disk.vmdk.img", "2disk.vmdk.img" and so on.
    for (unsigned n = 1; pathExists(candidate); ++n) candidate = base + unsignedText(n) + fileName;
    return candidate;
}

namespace {

ExportOutcome copyDisk(const readWriteInterface& reader, std::uint64_t totalSectors, const std::string& outputPath,
                       const ExportOptions& options, ProgressSink& progress, Checkpoint& checkpoint) {
    // A count of zero falls back to whole sectors of the image file's length.
    if (totalSectors == 0) totalSectors = static_cast<std::uint64_t>(reader.imageFileLength) / kSectorSize;
    const std::uint64_t totalBytes = totalSectors * kSectorSize;

    // The output must never be one of the image's own files, whatever link leads to it.
    struct stat target {};
    // stat follows links and lstat does not, so a dangling link shows up as existing with
    // targetExists false. When replacing is allowed, it is then refused at the S_ISREG check.
    bool targetExists = ::stat(outputPath.c_str(), &target) == 0;
    if (targetExists || pathExists(outputPath)) {
        if (!options.replaceExisting)
            return failed(kImageFileCannotBeCreatedMessage, EEXIST);
        if (reader.isImageFile(outputPath))
            return refused(kImageFileCannotBeCreatedMessage, "the output file is the disk image itself");
        if (!targetExists || !S_ISREG(target.st_mode))
            return refused(kImageFileCannotBeCreatedMessage, "the output path is not a regular file");
    }

    // A new file is created exclusively. An existing one is only replaced
    // once the whole copy is on disk: the copy goes to a file of its own first.
    // The file is made before the free space is looked at, so that a folder
    // that cannot take a file (read-only, missing, not a folder) is reported
    // as what it is, not as one without room.
    std::string writePath = outputPath;
    int fd = -1;
    if (targetExists) {
        // mkostemp replaces the XXXXXX in place, and writePath takes the generated name only when
        // the file was made.
        std::string pattern = outputPath + ".partial-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) writePath = name.data();
    } else {
        fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        int error = errno;
        return failed(exportFailureMessage(error), error);
    }
    // mkostemp creates the file with mode 0600. Copying the old file's permission bits keeps them
    // after the rename.
    if (targetExists) ::fchmod(fd, target.st_mode & 07777);

    // Removes writePath, which is the new file or the temporary one, never the existing output.
    auto discard = [&](ExportOutcome outcome) {
        ::close(fd);
        ::unlink(writePath.c_str());
        return outcome;
    };
    // A failed write, flush or close of the output.
    auto writeFailed = [&](int error, std::uint64_t done) {
        ExportOutcome outcome = failed(exportFailureMessage(error), error,
                                       "The image file could not be written; the partial image file was removed.");
        outcome.bytesCopied = done;
        return discard(outcome);
    };

    // Free space: what the copy can write at most (zero runs stay holes).
    struct statvfs space {};
    if (::fstatvfs(fd, &space) != 0) {
        int error = errno;
        return discard(failed(exportFailureMessage(error), error));
    }
    // Holes take no space, so at most the bytes the image stores are needed, capped by the disk
    // size. f_bavail times f_frsize is the room available to an unprivileged user.
    std::uint64_t needed = std::min(totalBytes, reader.storedBytesUpperBound());
    if (std::uint64_t(space.f_bavail) * space.f_frsize < needed) return discard(failed(kInsufficientSpaceMessage, ENOSPC));

    progress.setRange(0, static_cast<std::int64_t>(totalSectors));
    progress.setPos(0);

    // Two buffers: the next chunk is read while the current one is written.
    struct ChunkRead {
        bool ok = false;
        bool unstored = false; // the image stores none of it: nothing to read or write
        int error = 0;
    };
    // Only the last chunk is shorter: a 12 MiB disk is copied as 5, 5 and 2 MiB.
    auto chunkLength = [&](std::uint64_t at) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(kExportChunkBytes, totalBytes - at));
    };
    // Runs on another thread. errno is per thread, so it is read here and cleared first to tell an
    // errno from readAt apart from none, in which case EIO is used.
    auto readChunk = [&reader, &chunkLength](std::uint64_t at, std::uint8_t* into) {
        ChunkRead result;
        if (reader.isUnstored(at, chunkLength(at))) {
            result.ok = result.unstored = true;
            return result;
        }
        errno = 0;
        result.ok = reader.readAt(at, into, chunkLength(at));
        result.error = result.ok ? 0 : (errno != 0 ? errno : EIO);
        return result;
    };
    std::unique_ptr<std::uint8_t[]> buffers[2] = {std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kExportChunkBytes]),
                                                  std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kExportChunkBytes])};
    std::future<ChunkRead> pending;
    // For an empty disk no read is started and the loop does not run.
    if (totalBytes > 0) pending = std::async(std::launch::async, readChunk, 0, buffers[0].get());
    int current = 0;
    std::uint64_t done = 0;
    while (done < totalBytes) {
        const std::uint32_t n = chunkLength(done);
        std::uint8_t* buffer = buffers[current].get();
        ChunkRead got = pending.get();
        // The next read fills the other buffer while this buffer is written. It starts only after
        // this read succeeded and while more remains.
        if (got.ok && done + n < totalBytes)
            pending = std::async(std::launch::async, readChunk, done + n, buffers[1 - current].get());
        // Whatever ends the copy below first waits for the read in flight (the future's destructor).
        if (!got.ok) {
            ExportOutcome outcome = failed("The disk image could not be read completely; the partial image file was removed.",
                                           got.error, "Exit with error number " + integerText(got.error));
            outcome.bytesCopied = done;
            outcome.imageFault = true;
            return discard(outcome);
        }
        // errno still holds the failing pwrite's error, or the ENOSPC set by writeFully.
        if (!got.unstored && !writeSparse(fd, buffer, n, done)) return writeFailed(errno, done);
        current = 1 - current;
        // Start writing this chunk back now, so the final flush has little left.
        if (!got.unstored) ::sync_file_range(fd, static_cast<off_t>(done), n, SYNC_FILE_RANGE_WRITE);
        done += n;
        // With 5 MiB chunks the position, in sectors, moves on every second chunk, while the
        // status text changes on every chunk.
        if (done % kProgressStepBytes == 0) progress.setPos(static_cast<std::int64_t>(done / kSectorSize));
        progress.setStatus(exportProgressText(done, totalBytes));
        // A stop that arrives after the last chunk is ignored and the copy completes. The stop is
        // cleared so the next export does not end at once.
        if (!checkpoint.proceed() && done < totalBytes) {
            checkpoint.clearStop();
            ExportOutcome outcome;
            outcome.result = ExportResult::Stopped;
            outcome.status = "Export stopped; the partial image file was removed.";
            outcome.bytesCopied = done;
            return discard(outcome);
        }
    }

    // The file gets the disk's exact size (a trailing zero run is a hole) and
    // is on disk before it is called saved.
    if (::ftruncate(fd, static_cast<off_t>(totalBytes)) != 0 || ::fdatasync(fd) != 0) return writeFailed(errno, totalBytes);
    // The descriptor is gone after close even when it fails, so discard, which would close it
    // again, is not used here.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(writePath.c_str());
        return failed(exportFailureMessage(error), error,
                      "The image file could not be written; the partial image file was removed.");
    }
    // Only a temporary file is renamed. If the rename fails, the existing output is left as it
    // was.
    if (writePath != outputPath && ::rename(writePath.c_str(), outputPath.c_str()) != 0) {
        int error = errno;
        ::unlink(writePath.c_str());
        return failed(exportFailureMessage(error), error);
    }

    progress.setPos(static_cast<std::int64_t>(totalSectors));
    ExportOutcome outcome;
    outcome.result = ExportResult::Saved;
    outcome.status = kImageSavedStatus;
    outcome.bytesCopied = totalBytes;
    return outcome;
}

} // namespace

ExportOutcome copyDiskImage(const readWriteInterface& reader, std::uint64_t totalSectors,
                            const std::string& outputPath, const ExportOptions& options, ProgressSink& progress,
                            Checkpoint& checkpoint) {
    ExportOutcome outcome = copyDisk(reader, totalSectors, outputPath, options, progress, checkpoint);
    // Outcomes built by failed() without a status leave the status line unchanged.
    if (!outcome.status.empty()) progress.setStatus(outcome.status);
    return outcome;
}

ExportOutcome exportDiskImage(WizardState& state, ImageKind kind, const std::string& imagePath,
                              const std::string& outputPath, const ExportOptions& options, ProgressSink& progress,
                              Checkpoint& checkpoint) {
    // On the image page a fresh reader of kind is built; otherwise the reader already held in the
    // state is used.
    if (state.imageSourcePage == kImagePageNumber)
        state.replaceReader(makeImageReader(kind, ImageOpenOptions{state.allowedNamedFiles}));
    if (!state.imageReader) {
        ExportOutcome lost = failed(kInformationLostMessage);
        lost.imageFault = true;
        return lost;
    }

    ExportOutcome outcome;
    if (!state.imageReader->open(imagePath)) {
        // The reader's own message is used when it has one, and its system error becomes
        // errorNumber.
        outcome = failed(state.imageReader->message().empty() ? std::string("the image cannot be read")
                                                              : state.imageReader->message(),
                         state.imageReader->systemError());
        outcome.imageFault = true;
    } else {
        // Only whole sectors of the disk are copied.
        state.totalSectors = state.imageReader->diskBytes() / kSectorSize;
        outcome = copyDiskImage(*state.imageReader, state.totalSectors, outputPath, options, progress, checkpoint);
    }
    // Released after both a failed open and a finished copy. The missing-reader return above has
    // nothing to release.
    state.releaseReader();
    return outcome;
}

} // namespace imagrex
