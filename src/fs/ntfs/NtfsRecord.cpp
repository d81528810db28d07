/*
 * Turns raw MFT record bytes into checked structures. decodeRecord copies the bytes, checks the
 * FILE signature and restores the update-sequence words with applyFixups. It then walks the
 * attribute headers, keeping only those whose fields lie inside the record. The resident values
 * and run lists it locates are later read by decodeFileName, decodeStandardInformation and
 * decodeRunList. ntfsClusterBytes and ntfsRecordBytes derive the cluster and record sizes from
 * boot sector fields.
 */
#include "fs/ntfs/NtfsRecord.h"

#include "core/Bits.h"
#include "core/BootSectorLayout.h"
#include "core/ByteView.h"
#include "core/TextConvert.h"

#include <algorithm>

namespace imagrex {

Verdict applyFixups(std::vector<std::uint8_t>& record, bool& torn) {
    torn = false;
    ByteView view(record.data(), record.size());
    auto usaOffset = view.le16(NtfsRecordHeader::kUsaOffset);
    auto usaCount = view.le16(NtfsRecordHeader::kUsaCount);
    if (!usaOffset || !usaCount) return refusal("record of ", record.size(), " bytes holds no update sequence fields");
    if (*usaCount == 0) return Refusal("update sequence count 0");
    // Word 0 is the check value and words 1..count-1 each replace one block's last two bytes, so
    // all count words must lie in the record.
    if (!view.contains(*usaOffset, std::size_t(*usaCount) * 2))
        return refusal("update sequence array of ", *usaCount, " words at offset ", *usaOffset, " runs past the record's ",
                       record.size(), " bytes");
    // Example: a count of 3 names blocks 1 and 2, and (3-1)*512 = 1024 fits a 1024-byte record; a
    // count of 4 would need 1536 bytes and is refused.
    if (std::size_t(*usaCount - 1) * 512 > record.size())
        return refusal("update sequence of ", *usaCount, " words names more 512-byte blocks than the record's ",
                       record.size(), " bytes");
    const std::uint16_t check = *view.le16(*usaOffset);
    for (std::size_t k = 1; k < *usaCount; ++k) {
        // For k = 1 this is offset 510, the last two bytes of the first 512-byte block; the
        // replacement is array word k at usaOffset + 2k.
        std::size_t end = k * 512 - 2;
        std::uint16_t stored = std::uint16_t(record[end] | record[end + 1] << 8);
        // A mismatch only marks the record torn; the word is still restored and the call still
        // succeeds.
        if (stored != check) torn = true;
        record[end] = record[*usaOffset + 2 * k];
        record[end + 1] = record[*usaOffset + 2 * k + 1];
    }
    return {};
}

NtfsRecord decodeRecord(const std::uint8_t* raw, std::size_t size) {
    NtfsRecord record;
    // Fix-ups are applied to this copy, so the caller's buffer is left unchanged.
    record.bytes.assign(raw, raw + size);
    // applyFixups only overwrites elements and never resizes the vector, so this view stays valid
    // after the fix-ups.
    ByteView view(record.bytes.data(), record.bytes.size());
    record.isFile = view.matches(NtfsRecordHeader::kSignature, "FILE");
    if (!record.isFile) {
        record.refusal = Refusal("no FILE signature");
        return record;
    }
    if (Verdict fixups = applyFixups(record.bytes, record.torn); !fixups) {
        record.isFile = false;
        record.refusal = fixups.refusal();
        return record;
    }
    record.flags = view.le16(NtfsRecordHeader::kFlags).value_or(0);
    record.sequence = view.le16(NtfsRecordHeader::kSequence).value_or(0);
    const std::uint64_t baseReference = view.le64(NtfsRecordHeader::kBaseRecord).value_or(0);
    // The low 48 bits hold the base record's number; the high 16 bits hold its sequence number.
    record.baseRecord = baseReference & 0xFFFFFFFFFFFFull;
    record.extension = baseReference != 0;

    std::size_t offset = view.le16(NtfsRecordHeader::kFirstAttribute).value_or(0);
    // Each step needs the 16 common header bytes, which hold the type, length, resident flag, name
    // length, name offset and flags.
    while (view.contains(offset, 16)) {
        std::uint32_t type = *view.le32(offset);
        // A zero type also ends the walk, as well as the end marker.
        if (type == NtfsAttributeType::kEnd || type == 0) break;
        std::uint32_t length = *view.le32(offset + 4);
        // A length under 16 would leave the header unread, and a length of 0 would never advance
        // the offset, so the walk stops here.
        if (length < 16 || !view.contains(offset, length)) {
            if (record.attributeRefusal.empty())
                record.attributeRefusal = refusal("attribute at ", offset, " of length ", length, length < 16
                                                      ? " is shorter than its 16 header bytes"
                                                      : " runs past the record");
            break;
        }
        NtfsAttribute a;
        a.type = type;
        a.offset = static_cast<std::uint32_t>(offset);
        a.length = length;
        a.nonResident = *view.u8(offset + 8) != 0;
        a.nameLength = *view.u8(offset + 9);
        a.flags = *view.le16(offset + 0x0C);
        // The attribute's name: u16 offset at 0x0A from the attribute's start, nameLength UTF-16 units.
        if (a.nameLength != 0) {
            std::size_t nameOffset = *view.le16(offset + 0x0A);
            // The check is written as a subtraction, so a large name offset cannot overflow and
            // pass.
            if (nameOffset <= length && std::size_t(a.nameLength) * 2 <= length - nameOffset)
                a.name = utf16leToUtf8(record.bytes.data() + offset + nameOffset, a.nameLength, false);
        }
        Refusal problem;
        if (!a.nonResident) {
            if (length >= 0x18) {
                a.valueLength = *view.le32(offset + 0x10);
                std::uint32_t valueOffset = *view.le16(offset + 0x14);
                // An attribute with a problem is never pushed, so its valueOffset is not used even
                // when it points outside the record.
                if (valueOffset > length || a.valueLength > length - valueOffset)
                    problem = refusal("resident attribute at ", offset, ": a value of ", a.valueLength, " bytes at ",
                                      valueOffset, " runs past its ", length, " bytes");
                a.valueOffset = static_cast<std::uint32_t>(offset) + valueOffset;
            } else {
                problem = refusal("resident attribute at ", offset, " of ", length, " bytes, shorter than its 24 header bytes");
            }
        } else if (length >= 0x40) {
            a.startVcn = *view.le64(offset + 0x10);
            a.lastVcn = *view.le64(offset + 0x18);
            std::uint32_t runOffset = *view.le16(offset + 0x20);
            a.compressionUnit = *view.le16(offset + 0x22);
            a.allocatedSize = *view.le64(offset + 0x28);
            a.dataSize = *view.le64(offset + 0x30);
            a.initializedSize = *view.le64(offset + 0x38);
            if (runOffset > length)
                problem = refusal("non-resident attribute at ", offset, ": run list offset ", runOffset, " is past its ", length,
                                  " bytes");
            a.runListOffset = static_cast<std::uint32_t>(offset) + runOffset;
            // The run list is taken to run from its offset to the attribute's end.
            a.runListLength = problem.empty() ? length - runOffset : 0;
        } else {
            problem = refusal("non-resident attribute at ", offset, " of ", length, " bytes, shorter than its 64 header bytes");
        }
        // A rejected attribute still has a checked length, so the walk goes on past it; only the
        // first problem is kept.
        if (problem.empty()) record.attributes.push_back(a);
        else if (record.attributeRefusal.empty()) record.attributeRefusal = std::move(problem);
        offset += length;
    }
    return record;
}

std::vector<DataRun> decodeRunList(const std::uint8_t* bytes, std::size_t length, std::uint64_t volumeClusters,
                                   std::uint64_t maxClusters) {
    std::vector<DataRun> runs;
    std::int64_t cluster = 0;
    std::uint64_t total = 0;
    std::size_t at = 0;
    while (at < length && total < maxClusters) {
        std::uint8_t header = bytes[at++];
        // The low nibble gives the byte width of the length and the high nibble that of the
        // offset. Example: header 0x21 means a 1-byte length and a 2-byte offset.
        unsigned lengthSize = header & 0x0F;
        unsigned offsetSize = header >> 4;
        if (lengthSize == 0) break;
        if (lengthSize > 8 || offsetSize > 8 || at + lengthSize + offsetSize > length) break;
        std::uint64_t count = 0;
        for (unsigned i = 0; i < lengthSize; ++i) count |= std::uint64_t(bytes[at + i]) << (8 * i);
        at += lengthSize;
        if (count == 0) break;
        DataRun run;
        if (offsetSize > 0) {
            std::uint64_t raw = 0;
            for (unsigned i = 0; i < offsetSize; ++i) raw |= std::uint64_t(bytes[at + i]) << (8 * i);
            // This sign-extends the offset. Example: a 1-byte offset of 0xFF becomes -1, and a
            // 2-byte offset of 0x8000 becomes -32768.
            if (offsetSize < 8 && (raw >> (8 * offsetSize - 1)) & 1) raw |= ~std::uint64_t(0) << (8 * offsetSize);
            at += offsetSize;
            std::int64_t delta = static_cast<std::int64_t>(raw);
            // The offset is a delta from the previous run's start. Without this guard, the sum
            // could overflow the signed 64-bit cluster.
            if ((delta > 0 && cluster > INT64_MAX - delta) || (delta < 0 && cluster < INT64_MIN - delta)) break;
            cluster += delta;
            // Runs with no offset bytes are sparse: they leave cluster unchanged and startCluster
            // empty.
            if (cluster < 0 || std::uint64_t(cluster) >= volumeClusters) break;
            run.startCluster = static_cast<std::uint64_t>(cluster);
            // Clusters past the volume's end are not the file's: cut the run there.
            count = std::min<std::uint64_t>(count, volumeClusters - std::uint64_t(cluster));
        }
        // Example: with maxClusters 10 and 8 clusters already taken, a 5-cluster run is cut to 2,
        // and the loop then ends.
        count = std::min<std::uint64_t>(count, maxClusters - total);
        run.clusterCount = count;
        total += count;
        runs.push_back(run);
    }
    return runs;
}

Decoded<NtfsFileName> decodeFileName(const NtfsRecord& record, const NtfsAttribute& a) {
    if (a.nonResident) return Refusal("a file name value that is not resident");
    // The name's unit count sits at 0x40 and its namespace at 0x41, and the UTF-16 name starts at
    // 0x42, so 66 bytes must be present.
    if (a.valueLength < 0x42) return refusal("file name value of ", a.valueLength, " bytes, shorter than its 66 fixed bytes");
    // decodeRecord pushes a resident attribute only when its value lies inside the record, so this
    // view stays within record.bytes.
    ByteView value(record.bytes.data() + a.valueOffset, a.valueLength);
    NtfsFileName name;
    name.parentReference = *value.le64(0x00);
    name.allocatedSize = *value.le64(0x28);
    name.dataSize = *value.le64(0x30);
    name.flags = *value.le32(0x38);
    std::uint8_t units = *value.u8(0x40);
    name.nameSpace = *value.u8(0x41);
    if (!value.contains(0x42, std::size_t(units) * 2))
        return refusal("name of ", units, " units runs past the file name value's ", a.valueLength, " bytes");
    name.name = utf16leToUtf8(value.data() + 0x42, units, false);
    return name;
}

Decoded<NtfsStandardInformation> decodeStandardInformation(const NtfsRecord& record, const NtfsAttribute& a) {
    if (a.nonResident) return Refusal("a standard information value that is not resident");
    if (a.valueLength < 0x24)
        return refusal("standard information value of ", a.valueLength, " bytes, shorter than its 36 bytes of times and flags");
    ByteView value(record.bytes.data() + a.valueOffset, a.valueLength);
    NtfsStandardInformation info;
    info.created = *value.le64(0x00);
    info.modified = *value.le64(0x08);
    info.recordChanged = *value.le64(0x10);
    info.accessed = *value.le64(0x18);
    info.fileAttributes = *value.le32(0x20);
    return info;
}

// Example: flags 0x21 give "-R-A".
std::string ntfsAttributeText(std::uint32_t flags) {
    std::string text;
    if (flags & 0x1) text += "-R";
    if (flags & 0x2) text += "-H";
    if (flags & 0x200) text += "-S";
    if (flags & 0x20) text += "-A";
    if (flags & 0x800) text += "-C";
    if (flags & 0x4000) text += "-E";
    return text;
}

std::optional<std::uint64_t> ntfsClusterBytes(const ByteView& boot, std::uint16_t bytesPerSector) {
    const std::uint8_t perCluster = boot.u8(NtfsBoot::kSectorsPerCluster).value_or(0);
    // One of 2^64 or more sectors names no size.
    const unsigned shift = 256u - perCluster;
    // A value from 0x81 to 0xC0 gives a shift of 64 or more and yields 0 sectors, which names no
    // size.
    const std::uint64_t sectors = perCluster <= 0x80 ? perCluster : shift < 64 ? std::uint64_t(1) << shift : 0;
    // The limit is 2 MiB. Example: 4096 sectors of 512 bytes equal exactly 2 MiB and are accepted.
    if (!isPowerOfTwo(sectors) || sectors * bytesPerSector > (2u << 20)) return std::nullopt;
    return sectors * bytesPerSector;
}

std::optional<std::uint32_t> ntfsRecordBytes(const ByteView& boot, std::uint64_t clusterBytes) {
    // The field is read as a signed byte. Example: 0xF6 is -10, which gives 2^10 = 1024 bytes.
    const auto perRecord = static_cast<std::int8_t>(boot.u8(NtfsBoot::kClustersPerRecord).value_or(0));
    const std::uint64_t bytes = perRecord > 0                       ? std::uint64_t(perRecord) * clusterBytes
                                : perRecord < 0 && perRecord > -31 ? std::uint64_t(1) << -perRecord
                                                                   : 0;
    if (!isPowerOfTwo(bytes) || bytes < 512 || bytes > 65536) return std::nullopt;
    return static_cast<std::uint32_t>(bytes);
}

} // namespace imagrex
