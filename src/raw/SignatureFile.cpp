/*
 * Loads signature definitions from a binary file of fixed-size records into SignatureEntry values.
 * loadSignatureFile refuses anything that is not a file before opening it, reads the whole file
 * with pread and takes the record count from the last record's index. It checks each record with
 * plausible and appends to into only when all of them pass. defaultSignaturePath finds the default
 * definitions next to the running program or in its share folder.
 */
#include "raw/SignatureFile.h"

#include "core/InputFile.h"
#include "core/TextConvert.h"
#include "raw/SignatureRecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iterator>

namespace imagrex {

namespace {

// Bounds the offset where the last record starts, and so the size of the whole read.
constexpr std::uint64_t kLastRecordLimit = 1u << 20;

std::string utf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600; a lone surrogate goes to appendUtf8 as it is.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        appendUtf8(out, cp);
    }
    return out;
}

bool plausible(const SignatureRecord& r, const std::uint8_t* raw) {
    // The stored lengths, not the capped ones the decoder keeps.
    const std::uint8_t startLength = raw[33], endLength = raw[34];
    // A start signature needs at least one byte, while an end signature may be empty; a size field
    // is at most 8 bytes, and negative sizes are refused.
    return startLength >= 1 && startLength <= SignatureRecord::kMaxSignatureBytes &&
           endLength <= SignatureRecord::kMaxSignatureBytes && r.sizeFieldLength >= 0 && r.sizeFieldLength <= 8 &&
           r.headerSize >= 0 && r.approxSize >= 0 && r.skipSize >= 0;
}

} // namespace

std::string defaultSignaturePath() {
    char self[4096];
    // readlink does not end the text with a zero, so its length is kept; a failure gives "" and so
    // no default path.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return {};
    const std::filesystem::path program(std::string(self, std::size_t(length)));
    // The program's own folder is tried first, then share/imagrex beside its parent folder.
    for (const std::filesystem::path& candidate :
         {program.parent_path() / "FileSetting.txt", program.parent_path().parent_path() / "share" / "imagrex" / "FileSetting.txt"}) {
        std::error_code ec;
        // The error_code form makes a candidate that cannot be checked count as absent instead of
        // throwing.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    }
    return {};
}

SignatureLoad loadSignatureFile(const std::string& path, std::int64_t firstId, bool userFile,
                                std::vector<SignatureEntry>& into) {
    SignatureLoad result;
    // A pipe, a folder or a device is refused before anything opens it: the
    // open of a pipe would wait for a writer.
    if (const std::string reason = notAFileReason(path, InputRole::OtherFile); !reason.empty()) {
        result.failure = SignatureLoadFailure::NotAFile;
        result.notAFile = reason;
        result.message = std::string(kCannotOpenDefinitions) + ": it " + reason;
        return result;
    }
    struct stat st {};
    // Cleared so that an open failure that sets no errno is reported as ENOENT.
    errno = 0;
    const int fd = openInputFile(path, InputRole::OtherFile, &st);
    if (fd < 0) {
        result.failure = SignatureLoadFailure::CannotOpen;
        result.systemError = errno != 0 ? errno : ENOENT;
        if (userFile) result.message = kCannotOpenDefinitions;
        return result;
    }
    // The descriptor is closed on every way out.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const auto invalid = [&](SignatureLoadFailure why) {
        result.failure = why;
        result.message = kInvalidDefinitions;
        return result;
    };
    const std::uint64_t length = std::uint64_t(st.st_size);
    if (length < SignatureRecord::kBytes) return invalid(SignatureLoadFailure::NoWholeRecord);
    // Bytes past the last whole record are ignored: a file of 2.5 records' length is read as 2.
    const std::uint64_t records = length / SignatureRecord::kBytes;
    result.records = static_cast<std::size_t>(std::min<std::uint64_t>(records, SIZE_MAX));
    const std::uint64_t lastAt = (records - 1) * SignatureRecord::kBytes;
    if (lastAt > kLastRecordLimit) {
        // The limit bounds where the last record starts, so the largest count is the one whose
        // last record starts exactly at the limit.
        result.maxRecords = kLastRecordLimit / SignatureRecord::kBytes + 1;
        return invalid(SignatureLoadFailure::TooLarge);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(records * SignatureRecord::kBytes));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // A read that returns nothing before the end, as when the file shrinks, is reported as
            // EIO.
            result.systemError = got < 0 && errno != 0 ? errno : EIO;
            return invalid(SignatureLoadFailure::CannotRead);
        }
        done += std::size_t(got);
    }
    // The count comes from the last record's index: a file of more than 256
    // records repeats its indexes, and only those up to the last one count.
    const SignatureRecord last = SignatureRecord::decode(bytes.data() + lastAt);
    const std::size_t count = std::size_t(last.recordIndex) + 1;
    // A last record with index 4 asks for 5 records, so a file of 3 records ending in index 4 is
    // cut short; records after count are never decoded.
    if (count > records) {
        result.counted = count;
        return invalid(SignatureLoadFailure::CutShort);
    }
    std::vector<SignatureEntry> loaded;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* raw = bytes.data() + i * SignatureRecord::kBytes;
        const SignatureRecord r = SignatureRecord::decode(raw);
        if (!plausible(r, raw)) {
            result.record = i;
            return invalid(SignatureLoadFailure::ImpossibleRecord);
        }
        SignatureEntry e;
        // The id is firstId plus the record's stored index, not its position in the file.
        e.id = firstId + r.recordIndex;
        e.start = r.startSignature;
        // Only the low byte of the stored offset is kept.
        e.startOffset = static_cast<std::uint8_t>(r.startSignatureOffset & 0xFF);
        e.end = r.endSignature;
        e.extension = utf8(r.extension);
        // An offset of 0 or below, such as -1 for no size field, leaves sizeFieldOffset as
        // SignatureEntry sets it.
        if (r.sizeFieldOffset > 0) e.sizeFieldOffset = static_cast<std::uint32_t>(r.sizeFieldOffset);
        e.sizeFieldLength = r.sizeFieldLength;
        e.headerSize = r.headerSize;
        e.sizeIncludesHeader = r.sizeIncludesHeader;
        e.trailerBytes = r.trailerBytes;
        e.approxSize = r.approxSize;
        e.skipSize = r.skipSize;
        e.category = utf8(r.category);
        loaded.push_back(std::move(e));
    }
    // Appended only after every record has passed, so a failure partway leaves into as it was.
    into.insert(into.end(), std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
    result.loaded = count;
    result.ok = true;
    return result;
}

} // namespace imagrex
