/*
 * Decodes ext on-disk structures from byte views: the superblock, group descriptors, inodes (with
 * their wider timestamps and inline data), extent tree nodes and directory blocks, plus name text
 * and permission letters. Most decoders return either the value or a refusal with a readable
 * reason. The superblock checks bound later arithmetic: block size, per-group counts, group count
 * and the inode count clamped to what the groups' tables hold. The directory parser hands each
 * live name, and on request each plausible deleted name found in record slack, to a callback as it
 * goes.
 */
#include "fs/ext/ExtStructures.h"

#include "core/Bits.h"
#include "core/TextConvert.h"

#include <algorithm>

namespace imagrex {

namespace {

constexpr std::uint32_t kMaxLogBlockSize = 6; // 64 KiB blocks
constexpr std::uint32_t kGoodOldFirstInode = 11;
constexpr std::uint32_t kGoodOldInodeSize = 128;
constexpr std::uint32_t kXattrMagic = 0xEA020000;
constexpr std::uint8_t kXattrSystemIndex = 7;

// Rounds up to a multiple of four: 13 gives 16, and 16 stays 16.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Missing fields read as zero. The low word is taken as signed seconds. The extra word's two low
// bits add bits 32 and 33 to those seconds, and its other 30 bits are nanoseconds, capped below
// one second. For example, 0xFFFFFFFF (-1) with epoch bits 1 gives 2^32 - 1.
ExtTime timeOf(ByteView inode, std::size_t field, std::optional<std::size_t> extraField) {
    ExtTime t;
    t.seconds = static_cast<std::int32_t>(inode.le32(field).value_or(0));
    if (extraField) {
        const std::uint32_t extra = inode.le32(*extraField).value_or(0);
        t.seconds += std::int64_t(extra & 3) << 32;
        t.nanoseconds = std::min<std::uint32_t>(extra >> 2, 999'999'999);
    }
    return t;
}

// The value of the "system.data" attribute kept in the inode's extra space:
// the part of inline data that does not fit the block area.
std::string inlineDataAttribute(ByteView inode, std::size_t extraStart) {
    // Without the attribute magic at the start of the extra space there is no attribute list to
    // search.
    if (inode.le32(extraStart).value_or(0) != kXattrMagic) return {};
    const std::size_t first = extraStart + 4; // value offsets count from here
    // Each entry is 16 fixed bytes followed by its name, padded to a multiple of four; the loop
    // needs the fixed bytes to lie inside the inode.
    for (std::size_t e = first; inode.contains(e, 16);) {
        if (*inode.le32(e) == 0) break; // the list ends with four zero bytes
        const std::uint8_t nameLength = *inode.u8(e);
        const std::uint8_t nameIndex = *inode.u8(e + 1);
        const std::uint16_t valueOffset = *inode.le16(e + 2);
        const std::uint32_t valueInode = *inode.le32(e + 4);
        const std::uint32_t valueSize = *inode.le32(e + 8);
        if (!inode.contains(e + 16, nameLength)) break;
        // Only a value stored in the inode itself (value inode zero) is taken; the name must be
        // exactly "data" in the system index.
        if (nameIndex == kXattrSystemIndex && nameLength == 4 && inode.matches(e + 16, "data") && valueInode == 0) {
            // A value that runs past the inode ends the search with nothing rather than part of a
            // value.
            if (!inode.contains(first + valueOffset, valueSize)) return {};
            return std::string(reinterpret_cast<const char*>(inode.data() + first + valueOffset), valueSize);
        }
        // A name of 4 bytes makes the entry 20 bytes long, so the next one starts 20 bytes on.
        e += align4(16 + nameLength);
    }
    return {};
}

} // namespace

// The fixed-size fields are read without checks because the whole superblock length is checked
// first; each later refusal names the field that is out of range.
Decoded<ExtSuperblock> decodeExtSuperblock(ByteView bytes) {
    if (!bytes.contains(0, ExtSuper::kBytes)) return refusal("superblock cut short: ", bytes.size(), " of 1024 bytes");
    if (const std::uint16_t magic = *bytes.le16(ExtSuper::kMagic); magic != ExtSuper::kMagicValue)
        return refusal("bad magic ", Hex{magic});
    ExtSuperblock sb;
    const std::uint32_t logBlockSize = *bytes.le32(ExtSuper::kLogBlockSize);
    if (logBlockSize > kMaxLogBlockSize) return refusal("block size 1024 << ", logBlockSize, " is past 64 KiB");
    // The shift is at most 6 here, so the block size runs from 1024 to 65536.
    sb.blockSize = 1024u << logBlockSize;
    sb.inodesCount = *bytes.le32(ExtSuper::kInodesCount);
    sb.firstDataBlock = *bytes.le32(ExtSuper::kFirstDataBlock);
    sb.blocksPerGroup = *bytes.le32(ExtSuper::kBlocksPerGroup);
    sb.inodesPerGroup = *bytes.le32(ExtSuper::kInodesPerGroup);
    sb.featureIncompat = *bytes.le32(ExtSuper::kFeatureIncompat);
    sb.featureRoCompat = *bytes.le32(ExtSuper::kFeatureRoCompat);
    sb.groupNumber = *bytes.le16(ExtSuper::kBlockGroupNumber);
    sb.blocksCount = *bytes.le32(ExtSuper::kBlocksCountLo);
    // On 64-bit volumes the block count gains its high word and the descriptor size is read; a
    // size of zero leaves the default held in sb.descSize.
    if (sb.featureIncompat & ExtSuper::kIncompat64Bit) {
        sb.blocksCount |= std::uint64_t(*bytes.le32(ExtSuper::kBlocksCountHi)) << 32;
        const std::uint32_t descSize = *bytes.le16(ExtSuper::kDescSize);
        if (descSize != 0) {
            if (descSize < 32 || descSize > 1024 || !isPowerOfTwo(descSize))
                return refusal("group descriptor size ", descSize, " is not a power of two between 32 and 1024");
            sb.descSize = descSize;
        }
    }
    if (sb.blocksPerGroup == 0) return Refusal("no blocks per group");
    // A group's bitmap fits one block of 8 bits per byte, so 4096-byte blocks allow at most 32768
    // blocks per group; the same rule bounds inodes per group.
    if (sb.blocksPerGroup > 8 * sb.blockSize)
        return refusal("blocks per group ", sb.blocksPerGroup, " is more than a bitmap of ", sb.blockSize, " bytes holds");
    if (sb.inodesPerGroup == 0) return Refusal("no inodes per group");
    if (sb.inodesPerGroup > 8 * sb.blockSize)
        return refusal("inodes per group ", sb.inodesPerGroup, " is more than a bitmap of ", sb.blockSize, " bytes holds");
    if (sb.inodesCount == 0) return Refusal("inode count 0");
    if (sb.firstDataBlock > 1) return refusal("first data block ", sb.firstDataBlock, " is past 1");
    if (sb.blocksCount <= sb.firstDataBlock)
        return refusal("block count ", sb.blocksCount, " leaves no block after the first data block");
    // Revision 0 has no inode size or first-inode field, so fixed values are used.
    if (*bytes.le32(ExtSuper::kRevision) == 0) {
        sb.inodeSize = kGoodOldInodeSize;
        sb.firstInode = kGoodOldFirstInode;
    } else {
        sb.inodeSize = *bytes.le16(ExtSuper::kInodeSize);
        // The first usable inode never drops below 11, whatever the field says.
        sb.firstInode = std::max(*bytes.le32(ExtSuper::kFirstInode), kGoodOldFirstInode);
        if (sb.inodeSize < kGoodOldInodeSize || sb.inodeSize > sb.blockSize || !isPowerOfTwo(sb.inodeSize))
            return refusal("inode size ", sb.inodeSize, " is not a power of two between 128 and the block size ",
                           sb.blockSize);
    }
    // Rounded up without the sum that a block count near 2^64 would wrap.
    const std::uint64_t counted = sb.blocksCount - sb.firstDataBlock;
    // Example: 100 counted blocks at 32 per group give 3 whole groups plus 1 partial, so 4.
    const std::uint64_t groups = counted / sb.blocksPerGroup + (counted % sb.blocksPerGroup != 0 ? 1 : 0);
    // The descriptors of all groups must fit in 32 bits of bytes.
    if (groups > UINT32_MAX / sb.descSize)
        return refusal(groups, " groups take more descriptors than 4 GiB hold");
    sb.groupCount = static_cast<std::uint32_t>(groups);
    // The inode count is what the groups' tables hold at most.
    sb.inodesCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(sb.inodesCount, groups * sb.inodesPerGroup));
    return sb;
}

// Fields that the bytes do not hold read as zero; the high halves are added only from descriptors
// of 64 bytes or more.
ExtGroupDescriptor decodeExtGroupDescriptor(ByteView bytes) {
    ExtGroupDescriptor gd;
    gd.inodeTable = bytes.le32(ExtGroup::kInodeTableLo).value_or(0);
    gd.flags = bytes.le16(ExtGroup::kFlags).value_or(0);
    gd.itableUnused = bytes.le16(ExtGroup::kItableUnusedLo).value_or(0);
    if (bytes.size() >= 64) {
        gd.inodeTable |= std::uint64_t(bytes.le32(ExtGroup::kInodeTableHi).value_or(0)) << 32;
        gd.itableUnused |= std::uint32_t(bytes.le16(ExtGroup::kItableUnusedHi).value_or(0)) << 16;
    }
    return gd;
}

// The link's target is kept in the block area itself. It counts no blocks, or exactly one block's
// worth of 512-byte units when an attribute block is set; with 4096-byte blocks that is 8.
bool ExtInode::fastSymlink(std::uint32_t blockSize) const {
    if (type() != ExtInodeField::kSymlink || hasInlineData() || usesExtents() || size >= ExtInodeField::kBlockBytes)
        return false;
    return blocks512 == 0 || (fileAcl != 0 && blocks512 == blockSize / 512);
}

// With extents, the header's entry count (at offset 2) must be nonzero; with block pointers, any
// nonzero byte of the area counts as a mapping.
bool ExtInode::mapsData() const {
    if (hasInlineData()) return !inlineData.empty();
    if (usesExtents()) return ByteView(block.data(), block.size()).le16(2).value_or(0) != 0;
    return std::any_of(block.begin(), block.end(), [](std::uint8_t b) { return b != 0; });
}

Decoded<ExtInode> decodeExtInode(ByteView bytes, bool inlineDataVolume) {
    if (!bytes.contains(0, kGoodOldInodeSize)) return refusal("inode cut short: ", bytes.size(), " of 128 bytes");
    ExtInode inode;
    inode.mode = *bytes.le16(ExtInodeField::kMode);
    // A zero mode is refused, so callers never see an inode that was never used.
    if (inode.mode == 0) return Refusal("mode 0: the inode slot was never used");
    inode.linksCount = *bytes.le16(ExtInodeField::kLinksCount);
    inode.flags = *bytes.le32(ExtInodeField::kFlags);
    inode.dtime = *bytes.le32(ExtInodeField::kDtime);
    inode.size = *bytes.le32(ExtInodeField::kSizeLo);
    // Only regular files take the high size word; for other types that field is not added.
    if (inode.type() == ExtInodeField::kRegular) inode.size |= std::uint64_t(*bytes.le32(ExtInodeField::kSizeHi)) << 32;
    inode.blocks512 = *bytes.le32(ExtInodeField::kBlocksLo) | std::uint64_t(*bytes.le16(ExtInodeField::kBlocksHi)) << 32;
    inode.fileAcl = *bytes.le32(ExtInodeField::kFileAclLo);
    std::copy_n(bytes.data() + ExtInodeField::kBlock, ExtInodeField::kBlockBytes, inode.block.begin());

    // The extra fields past the first 128 bytes, as far as the inode says they are used.
    std::size_t extraEnd = kGoodOldInodeSize;
    // The extra size is read only when the record holds its field; a value that claims more than
    // the record is ignored, leaving no extra fields.
    if (bytes.size() > kGoodOldInodeSize + 2) {
        const std::size_t extra = *bytes.le16(ExtInodeField::kExtraIsize);
        if (kGoodOldInodeSize + extra <= bytes.size()) extraEnd = kGoodOldInodeSize + extra;
    }
    // An extra time field counts only when all four of its bytes lie inside the used extra space.
    auto extraField = [&](std::size_t field) -> std::optional<std::size_t> {
        return field + 4 <= extraEnd ? std::optional<std::size_t>(field) : std::nullopt;
    };
    inode.atime = timeOf(bytes, ExtInodeField::kAtime, extraField(ExtInodeField::kAtimeExtra));
    inode.ctime = timeOf(bytes, ExtInodeField::kCtime, extraField(ExtInodeField::kCtimeExtra));
    inode.mtime = timeOf(bytes, ExtInodeField::kMtime, extraField(ExtInodeField::kMtimeExtra));

    // Inline data is the whole block area followed by the "system.data" attribute value, and only
    // on volumes whose superblock allows it.
    if (inlineDataVolume && inode.hasInlineData()) {
        inode.inlineData.assign(reinterpret_cast<const char*>(inode.block.data()), inode.block.size());
        if (extraEnd > kGoodOldInodeSize) inode.inlineData += inlineDataAttribute(bytes, extraEnd);
    }
    return inode;
}

// Letters go from the lowest permission bit up: other, group, user. Mode 0644 sets bits 2, 5, 7
// and 8, giving "-OR-GR-UW-UR".
std::string extPermissionText(std::uint16_t mode) {
    static constexpr const char* kLetters[] = {"-OE", "-OW", "-OR", "-GE", "-GW", "-GR", "-UE", "-UW", "-UR"};
    std::string text;
    for (unsigned bit = 0; bit < 9; ++bit)
        if (mode & (1u << bit)) text += kLetters[bit];
    return text;
}

Decoded<ExtExtentNode> decodeExtExtentNode(ByteView bytes) {
    if (!bytes.contains(0, ExtExtent::kHeaderBytes))
        return refusal("extent node cut short: ", bytes.size(), " bytes, no whole header");
    if (const std::uint16_t magic = *bytes.le16(0); magic != ExtExtent::kMagic) return refusal("bad extent magic ", Hex{magic});
    const std::uint16_t entries = *bytes.le16(2);
    ExtExtentNode node;
    node.depth = *bytes.le16(6);
    if (node.depth > ExtExtent::kMaxDepth) return refusal("extent tree depth ", node.depth, " is past 5");
    // Room is how many whole entries fit after the header, so a count larger than the bytes can
    // hold is refused before any entry is read.
    if (const std::size_t room = (bytes.size() - ExtExtent::kHeaderBytes) / ExtExtent::kEntryBytes; entries > room)
        return refusal(entries, " extent entries where ", room, " fit");
    for (std::size_t j = 0; j < entries; ++j) {
        const std::size_t at = ExtExtent::kHeaderBytes + j * ExtExtent::kEntryBytes;
        if (node.depth == 0) {
            ExtExtentNode::Leaf leaf;
            leaf.logical = *bytes.le32(at);
            std::uint16_t length = *bytes.le16(at + 4);
            // A length above the initialised maximum marks an uninitialised extent; its real
            // length is the excess over that maximum.
            if (length > ExtExtent::kInitMaxLength) {
                leaf.uninitialised = true;
                length = static_cast<std::uint16_t>(length - ExtExtent::kInitMaxLength);
            }
            leaf.length = length;
            // Leaves keep the physical start's high 16 bits at +6 and the low 32 at +8, while
            // index entries keep the child's low word at +4 and its high 16 bits at +8.
            leaf.physical = std::uint64_t(*bytes.le16(at + 6)) << 32 | *bytes.le32(at + 8);
            node.leaves.push_back(leaf);
        } else {
            ExtExtentNode::Index index;
            index.logical = *bytes.le32(at);
            index.child = std::uint64_t(*bytes.le16(at + 8)) << 32 | *bytes.le32(at + 4);
            node.indexes.push_back(index);
        }
    }
    return node;
}

// Records are walked from the start, and each accepted name goes to take at once. A malformed
// record ends the walk with a refusal, but the names already passed on stay passed on.
Verdict parseExtDirectoryBlock(ByteView block, bool hasFileType, std::uint32_t inodeLimit, bool slackHoldsNames,
                            const std::function<void(const ExtDirEntry&)>& take) {
    const std::size_t size = block.size();
    auto fields = [&](std::size_t at, std::uint32_t& inode, std::size_t& recordLength, std::size_t& nameLength,
                      std::uint8_t& fileType) {
        inode = *block.le32(at);
        recordLength = *block.le16(at + 4);
        // Blocks of 64 KiB write a whole-block record as 0 or 65535.
        if (size >= 65536 && (recordLength == 0 || recordLength == 65535)) recordLength = 65536;
        // Without the file-type feature the name length is a 16-bit field and no type is known, so
        // 0 is reported.
        nameLength = hasFileType ? *block.u8(at + 6) : *block.le16(at + 6);
        fileType = hasFileType ? *block.u8(at + 7) : 0;
    };
    auto nameOk = [&](std::size_t at, std::size_t length) {
        const std::uint8_t* name = block.data() + at + 8;
        return std::none_of(name, name + length, [](std::uint8_t c) { return c == 0 || c == '/'; });
    };
    for (std::size_t off = 0; off + 8 <= size;) {
        std::uint32_t inode;
        std::size_t recordLength, nameLength;
        std::uint8_t fileType;
        fields(off, inode, recordLength, nameLength, fileType);
        if (recordLength < 8) return refusal("record at ", off, " of ", recordLength, " bytes, shorter than its 8 fixed bytes");
        if (recordLength % 4 != 0) return refusal("record length ", recordLength, " at ", off, " is not a multiple of 4");
        // The record must end inside the block; together with the checks above, this keeps every
        // later read inside the bytes.
        if (recordLength > size - off)
            return refusal("record of ", recordLength, " bytes at ", off, " runs past the block's ", size, " bytes");
        if (8 + nameLength > recordLength)
            return refusal("name of ", nameLength, " bytes runs past its record of ", recordLength, " bytes at ", off);
        // An htree index block: one empty record over the whole block, then hashes.
        if (off == 0 && inode == 0 && nameLength == 0 && recordLength == size) return {};
        // Records with a zero or out-of-range inode, or no name, give no live entry, but their
        // slack is still searched.
        if (inode != 0 && nameLength > 0 && inode <= inodeLimit) {
            ExtDirEntry entry;
            entry.inode = inode;
            entry.name.assign(reinterpret_cast<const char*>(block.data() + off + 8), nameLength);
            entry.fileType = fileType;
            take(entry);
        }
        // Deleting a name adds its record to the one before: the names behind
        // the live one's own length may still be there.
        const std::size_t end = off + recordLength;
        // The slack starts after this record's own fixed bytes and name, rounded to four. A
        // 40-byte record with a 5-byte name needs 16 bytes, so bytes 16 to 40 are searched.
        for (std::size_t p = off + align4(8 + nameLength); slackHoldsNames && p + 8 <= end;) {
            std::uint32_t oldInode;
            std::size_t oldLength, oldNameLength;
            std::uint8_t oldType;
            fields(p, oldInode, oldLength, oldNameLength, oldType);
            const std::size_t needed = align4(8 + oldNameLength);
            // A deleted record counts only if it fits within the slack that is left, names an
            // inode in range, has a known type and a name with no zero byte or slash.
            const bool plausible = oldInode >= 1 && oldInode <= inodeLimit && oldNameLength > 0 && needed <= end - p &&
                                   oldLength >= needed && oldLength % 4 == 0 && oldLength <= end - p && oldType <= 7 &&
                                   nameOk(p, oldNameLength);
            if (!plausible) {
                // Records sit on 4-byte boundaries, so a failed guess moves on by four bytes.
                p += 4;
                continue;
            }
            ExtDirEntry entry;
            entry.inode = oldInode;
            entry.name.assign(reinterpret_cast<const char*>(block.data() + p + 8), oldNameLength);
            entry.fileType = oldType;
            entry.deleted = true;
            take(entry);
            // The step is the old record's own size, not its stored length, because that length
            // may cover further deleted names behind it.
            p += needed;
        }
        off = end;
    }
    return {};
}

// Valid UTF-8 sequences are copied as they are. Each byte that does not start a valid sequence
// becomes U+FFFD, and decoding resumes at the next byte: C3 28 gives U+FFFD and then "(".
std::string extNameText(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < length;) {
        const std::uint8_t c = bytes[i];
        // A continuation byte or a byte from F8 up has no length, so n is 0 and the byte is
        // replaced.
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        bool ok = n != 0 && i + n <= length;
        for (std::size_t k = 1; ok && k < n; ++k) {
            ok = (bytes[i + k] & 0xC0) == 0x80;
            cp = cp << 6 | (bytes[i + k] & 0x3F);
        }
        // No overlong forms, surrogates or code points past U+10FFFF.
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // The smallest code point for each length catches overlong forms: a two-byte sequence
        // below 0x80 is refused.
        if (ok && (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            appendUtf8(text, 0xFFFD);
            ++i;
            continue;
        }
        text.append(reinterpret_cast<const char*>(bytes + i), n);
        i += n;
    }
    return text;
}

} // namespace imagrex
