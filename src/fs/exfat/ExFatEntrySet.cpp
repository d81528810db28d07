/*
 * Turns raw exFAT directory data into entry sets and turns their packed fields into text or
 * instants. forEachEntrySet scans the data one 32-byte slot at a time. When a file entry is
 * followed by a stream extension, it reads both, gathers the name entries after them, checks the
 * set with entrySetChecksum, and passes the set to the callback. timestampFields splits a 32-bit
 * stamp, and both exfatTimeText and exfatInstant build on it. plausibleScannedSet tests a set's
 * lengths, first cluster and stamps against a volume's heap geometry.
 */
#include "fs/exfat/ExFatEntrySet.h"

#include "core/ByteView.h"
#include "core/TextConvert.h"
#include "core/TextFormat.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace imagrex {

namespace {

using namespace ExfatSlot;

std::uint8_t typeAt(const std::uint8_t* data, std::size_t slot) { return data[slot * kBytes]; }
// Setting the in-use bit before comparing lets a deleted form, such as 0x05, match its live type
// 0x85. Every walk below therefore sees live and deleted entries alike.
bool isFileEntry(std::uint8_t type) { return (type | kInUse) == kFile; }
bool isStreamEntry(std::uint8_t type) { return (type | kInUse) == kStream; }
bool isNameEntry(std::uint8_t type) { return (type | kInUse) == kFileName; }

bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1..12. exfatInstant checks the month before this call, and its
    // short-circuit keeps the table index in range.
    return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

} // namespace

// The sum runs over every byte of count whole slots. Bytes 2 and 3 are skipped, but only in the
// first slot, because i counts across all slots. Each slot's type byte gets its in-use bit set, so
// a deleted set sums as it did while live.
std::uint16_t entrySetChecksum(const std::uint8_t* data, std::size_t count) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < count * kBytes; ++i) {
        if (i == kSetChecksum || i == kSetChecksum + 1) continue;
        std::uint8_t byte = data[i];
        if (i % kBytes == 0) byte |= kInUse;
        // Each step rotates the 16-bit sum right by one and adds the byte. For example, sum 0x0003
        // with byte 0x10 gives 0x8000 + 0x0001 + 0x10 = 0x8011.
        sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte);
    }
    return sum;
}

void forEachEntrySet(const std::uint8_t* data, std::size_t size, const std::function<void(const ExFatEntrySet&)>& take) {
    const std::size_t slots = size / kBytes;
    for (std::size_t s = 0; s < slots;) {
        // A file entry with no stream extension in the very next slot is stepped over one slot at
        // a time. The s + 1 test keeps the read of the next type byte inside the data.
        if (!isFileEntry(typeAt(data, s)) || s + 1 >= slots || !isStreamEntry(typeAt(data, s + 1))) {
            ++s;
            continue;
        }
        ByteView file(data + s * kBytes, kBytes);
        ByteView stream(data + (s + 1) * kBytes, kBytes);
        ExFatEntrySet set;
        set.slot = s;
        set.entryType = *file.u8(0);
        set.secondaryCount = *file.u8(kSecondaryCount);
        set.attributes = *file.le16(kAttributes);
        set.createTimestamp = *file.le32(kCreateTimestamp);
        set.modifyTimestamp = *file.le32(kModifyTimestamp);
        set.accessTimestamp = *file.le32(kAccessTimestamp);
        set.create10ms = *file.u8(kCreate10ms);
        set.modify10ms = *file.u8(kModify10ms);
        set.createUtcOffset = *file.u8(kCreateUtcOffset);
        set.modifyUtcOffset = *file.u8(kModifyUtcOffset);
        set.accessUtcOffset = *file.u8(kAccessUtcOffset);
        set.streamType = *stream.u8(0);
        set.streamFlags = *stream.u8(kStreamFlags);
        set.nameLength = *stream.u8(kNameLength);
        set.validDataLength = *stream.le64(kValidDataLength);
        set.firstCluster = *stream.le32(kFirstCluster);
        set.dataLength = *stream.le64(kDataLength);

        // The name entries: as many as NameLength needs, else (a length of
        // 0) as many as follow, never more than a 255-unit name takes.
        const std::size_t wanted = set.nameLength != 0 ? (set.nameLength + kNameUnitsPerSlot - 1) / kNameUnitsPerSlot
                                                       : kMaxNameSlots;
        // The buffer holds 17 slots of 15 two-byte units, which is 510 bytes. It is zero-filled,
        // so any unit no slot supplied reads as NUL.
        std::array<std::uint8_t, kMaxNameSlots * kNameUnitsPerSlot * 2> units{};
        std::size_t names = 0;
        // Gathering stops at the wanted count, at the data's last slot, or at the first slot that
        // is not a name entry, whether live or deleted.
        while (names < wanted && s + 2 + names < slots && isNameEntry(typeAt(data, s + 2 + names))) {
            std::memcpy(units.data() + names * kNameUnitsPerSlot * 2, data + (s + 2 + names) * kBytes + kNameUnitsOffset,
                        kNameUnitsPerSlot * 2);
            ++names;
        }
        const std::size_t have = names * kNameUnitsPerSlot;
        set.nameComplete = set.nameLength != 0 && have >= set.nameLength;
        // A complete name is NameLength units long; what is left of a
        // damaged one ends at its first NUL.
        set.name = set.nameComplete ? utf16leToUtf8(units.data(), set.nameLength, false)
                                    : utf16leToUtf8(units.data(), std::min(have, kMaxNameUnits), true);
        // The walk moves on by the slots actually found, not by secondaryCount. Any further
        // secondary slots are then met again below, but they are stepped over because they are not
        // file entries.
        set.slots = 2 + names;

        // The checksum covers the 1 + secondaryCount slots the file entry claims, however many
        // name entries were found. The branch order matters: a set that runs past the data is
        // never summed.
        const std::size_t setSlots = std::size_t(1) + set.secondaryCount;
        if (set.secondaryCount < 1) set.checksumRefusal = Refusal("secondary count 0");
        else if (s + setSlots > slots)
            set.checksumRefusal = refusal("a set of ", setSlots, " slots runs past the data's ", slots - s, " slots left");
        else if (const std::uint16_t sum = entrySetChecksum(data + s * kBytes, setSlots), stored = *file.le16(kSetChecksum);
                 sum != stored)
            set.checksumRefusal = refusal("set checksum ", Hex{stored}, " where the slots sum to ", Hex{sum});
        set.checksumOk = set.checksumRefusal.empty();
        take(set);
        s += set.slots;
    }
}

ExfatTimestampFields timestampFields(std::uint32_t timestamp) {
    // The date sits in the high 16 bits: years since 1980 in bits 9-15, the month in bits 5-8 and
    // the day in bits 0-4. The time sits in the low 16 bits: hours in bits 11-15, minutes in bits
    // 5-10 and 2-second units in bits 0-4. For example, time 0x5C00 gives 11 h, 32 min, 0 s.
    const std::uint32_t date = timestamp >> 16, time = timestamp & 0xFFFF;
    return {int(date >> 9) + 1980, int((date >> 5) & 0x0F), int(date & 0x1F),
            int(time >> 11),       int((time >> 5) & 0x3F), int(time & 0x1F) * 2};
}

std::string exfatTimeText(std::uint32_t timestamp) {
    const ExfatTimestampFields f = timestampFields(timestamp);
    // Nothing is checked, and the seconds are not set. Out-of-range fields reach formatTimeText
    // unchanged.
    std::tm shown{};
    shown.tm_year = f.year - 1900;
    shown.tm_mon = f.month - 1;
    shown.tm_mday = f.day;
    shown.tm_hour = f.hour;
    shown.tm_min = f.minute;
    return formatTimeText(shown);
}

std::optional<UnixTime> exfatInstant(std::uint32_t timestamp, std::uint8_t hundredths, std::uint8_t utcOffset) {
    const ExfatTimestampFields f = timestampFields(timestamp);
    // Checking every field up front matters because timegm and mktime would otherwise quietly roll
    // an impossible date, such as February 30, into a real one. A hundredths value of up to 199
    // covers the odd second that 2-second steps cannot hold.
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysInMonth(f.year, f.month) || f.hour > 23 ||
        f.minute > 59 || f.second > 59 || hundredths > 199)
        return std::nullopt;
    std::tm at{};
    at.tm_year = f.year - 1900;
    at.tm_mon = f.month - 1;
    at.tm_mday = f.day;
    at.tm_hour = f.hour;
    at.tm_min = f.minute;
    at.tm_sec = f.second;
    std::int64_t seconds;
    if (utcOffset & 0x80) {
        // Quarter hours east of UTC, a 7-bit two's complement number.
        int quarters = (utcOffset & 0x40) ? int(utcOffset & 0x7F) - 128 : int(utcOffset & 0x7F);
        seconds = static_cast<std::int64_t>(timegm(&at)) - std::int64_t(quarters) * 15 * 60;
    } else {
        // A tm_isdst of -1 lets mktime decide daylight saving, so the result depends on this
        // machine's time-zone settings.
        at.tm_isdst = -1;
        std::time_t local = mktime(&at);
        if (local == static_cast<std::time_t>(-1)) return std::nullopt;
        seconds = local;
    }
    UnixTime t;
    // For example, hundredths 150 adds 1 s and 500,000,000 ns.
    t.seconds = seconds + hundredths / 100;
    t.nanoseconds = std::int64_t(hundredths % 100) * 10'000'000;
    return t;
}

std::string exfatAttributeText(std::uint16_t attributes) {
    std::string text;
    if (attributes & 0x01) text += "-R";
    if (attributes & 0x02) text += "-H";
    if (attributes & 0x04) text += "-S";
    if (attributes & 0x20) text += "-A";
    return text;
}

Verdict plausibleScannedSet(const ExFatSetFields& set, std::uint64_t clusterCount, std::uint64_t clusterBytes) {
    // This test is looser than exfatInstant's. It does not check the day against the month's
    // length, and it tests the 2-second field against 30, which means under 60 seconds.
    auto validStamp = [](std::uint32_t stamp) {
        if (stamp == 0) return true; // not recorded
        const std::uint32_t date = stamp >> 16, time = stamp & 0xFFFF;
        const unsigned day = date & 0x1F, month = (date >> 5) & 0x0F;
        return day >= 1 && month >= 1 && month <= 12 && (time >> 11) < 24 && ((time >> 5) & 0x3F) < 60 &&
               (time & 0x1F) < 30;
    };
    if (clusterBytes == 0) return Refusal("cluster size 0");
    // This guard keeps the heap's byte size, clusterCount × clusterBytes, from overflowing in the
    // two checks below.
    if (clusterCount > UINT64_MAX / clusterBytes)
        return refusal("a heap of ", clusterCount, " clusters of ", clusterBytes, " bytes is past 2^64 bytes");
    if (set.dataLength > clusterCount * clusterBytes)
        return refusal("data length ", set.dataLength, " is past the cluster heap's ", clusterCount * clusterBytes, " bytes");
    if (set.validDataLength > set.dataLength)
        return refusal("valid data length ", set.validDataLength, " is past the data length ", set.dataLength);
    // Cluster numbers start at 2, so the unsigned difference indexes the heap. For example, with
    // 100 clusters, clusters 2..101 pass and 1 fails. An empty file owns no cluster, so it skips
    // this check.
    if (set.dataLength > 0 && (set.firstCluster < 2 || set.firstCluster - 2 >= clusterCount))
        return refusal("first cluster ", set.firstCluster, " is outside the heap's clusters 2..", clusterCount + 1);
    if (set.create10ms >= 200) return refusal("create time hundredths ", set.create10ms, " is past 199");
    if (set.modify10ms >= 200) return refusal("modify time hundredths ", set.modify10ms, " is past 199");
    if (!validStamp(set.createTimestamp)) return refusal("create time ", Hex{set.createTimestamp}, " is no real date and time");
    if (!validStamp(set.modifyTimestamp)) return refusal("modify time ", Hex{set.modifyTimestamp}, " is no real date and time");
    if (!validStamp(set.accessTimestamp)) return refusal("access time ", Hex{set.accessTimestamp}, " is no real date and time");
    return {};
}

} // namespace imagrex
