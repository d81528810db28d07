/*
 * Decodes an $ATTRIBUTE_LIST value into entries by walking from byte 0 and stepping by each
 * entry's length field. The walk stops at the first entry whose fixed fields or length cannot be
 * trusted, and records the reason in list.end. An entry whose name falls outside it is counted in
 * refused and skipped.
 */
#include "fs/ntfs/NtfsAttributeList.h"

#include "core/ByteView.h"
#include "core/TextConvert.h"
#include "fs/ntfs/NtfsRecord.h"

namespace imagrex {

NtfsAttributeList decodeAttributeList(const std::uint8_t* bytes, std::size_t length) {
    namespace Layout = NtfsAttributeListLayout;
    NtfsAttributeList list;
    ByteView view(bytes, length);
    std::size_t at = 0;
    while (true) {
        // The type and length fields must be readable before anything about the entry can be
        // judged.
        if (!view.contains(at, Layout::kMinLength)) {
            list.end = NtfsAttributeListEnd::BufferEnd;
            break;
        }
        ByteView fixed = *view.sub(at, Layout::kMinLength);
        std::uint32_t type = *fixed.le32(Layout::kType);
        if (type == NtfsAttributeType::kEnd || type == 0) {
            list.end = NtfsAttributeListEnd::EndMarker;
            break;
        }
        std::uint16_t entryLength = *fixed.le16(Layout::kLength);
        if (entryLength < Layout::kMinLength) {
            list.end = NtfsAttributeListEnd::BadLength;
            break;
        }
        if (!view.contains(at, entryLength)) {
            list.end = NtfsAttributeListEnd::PastBuffer;
            break;
        }
        // The limit is checked only after the entry has proved valid, so EntryLimit means a
        // further valid entry was left unread.
        if (list.entries.size() >= Layout::kMaxEntries) {
            list.end = NtfsAttributeListEnd::EntryLimit;
            break;
        }
        ByteView entryBytes = *view.sub(at, entryLength);
        // The position advances before the name is checked, so a refused entry's continue still
        // lands on the next entry.
        at += entryLength;

        NtfsAttributeListEntry entry;
        entry.type = type;
        entry.length = entryLength;
        entry.nameLength = *fixed.u8(Layout::kNameLength);
        entry.startVcn = *fixed.le64(Layout::kStartVcn);
        entry.recordReference = *fixed.le64(Layout::kRecordReference);
        entry.attributeId = *fixed.le16(Layout::kAttributeId);
        if (entry.nameLength != 0) {
            std::size_t nameOffset = *fixed.u8(Layout::kNameOffset);
            // Example: a 0x20-byte entry with name offset 0x1A and 4 units needs bytes 0x1A to
            // 0x22. That lies past 0x20, so the entry is refused.
            auto name = entryBytes.sub(nameOffset, std::size_t(entry.nameLength) * 2);
            if (!name) {
                ++list.refused;
                continue;
            }
            entry.name = utf16leToUtf8(name->data(), entry.nameLength, false);
        }
        list.entries.push_back(std::move(entry));
    }
    return list;
}

} // namespace imagrex
