#include "TestSupport.h"

#include "core/FileSystemView.h"
#include "core/OutputFile.h"
#include "core/TextFormat.h"
#include "fs/exfat/ExFatEntrySet.h"
#include "fs/ext/ExtStructures.h"
#include "fs/fat/FatTexts.h"
#include "fs/hfsplus/HfsCatalogRecord.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <vector>

namespace imagrex::test {
namespace {

constexpr std::int64_t kFileTimeUnixEpochSeconds = 11644473600; // 1601-01-01 to 1970-01-01
constexpr std::int64_t kHfsUnixEpochSeconds = 2082844800;       // 1904-01-01 to 1970-01-01

// NTFS: 100 ns ticks since 1601 of a Unix second and a number of ticks within it.
std::uint64_t fileTime(std::int64_t unixSeconds, std::uint64_t ticks = 0) {
    return std::uint64_t(unixSeconds + kFileTimeUnixEpochSeconds) * 10'000'000u + ticks;
}

// FAT and exFAT: a DOS date word and time word.
std::uint16_t dosDate(int year, int month, int day) { return std::uint16_t((year - 1980) << 9 | month << 5 | day); }
std::uint16_t dosTime(int hour, int minute, int second) { return std::uint16_t(hour << 11 | minute << 5 | second / 2); }
std::uint32_t exfatStamp(int year, int month, int day, int hour, int minute, int second) {
    return std::uint32_t(dosDate(year, month, day)) << 16 | dosTime(hour, minute, second);
}

// ext: an inode of `size` bytes whose modification time holds `seconds` (the
// low 32 bits) and, when the inode has room and says so, `extra`.
std::optional<UnixTime> extModified(std::size_t size, std::uint32_t seconds, std::uint32_t extra, std::uint16_t extraIsize) {
    std::vector<std::uint8_t> inode(size, 0);
    auto put = [&](std::size_t at, std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) inode[at + i] = std::uint8_t(value >> (8 * i));
    };
    put(ExtInodeField::kMode, ExtInodeField::kRegular | 0644, 2);
    put(ExtInodeField::kLinksCount, 1, 2);
    put(ExtInodeField::kMtime, seconds, 4);
    if (size > 128) {
        put(ExtInodeField::kExtraIsize, extraIsize, 2);
        put(ExtInodeField::kMtimeExtra, extra, 4);
    }
    std::optional<ExtInode> decoded = decodeExtInode(ByteView(inode.data(), inode.size()), false);
    if (!decoded) return std::nullopt;
    return UnixTime{decoded->mtime.seconds, decoded->mtime.nanoseconds};
}
std::uint32_t extExtra(std::uint32_t nanoseconds, std::uint32_t epoch) { return nanoseconds << 2 | epoch; }

// One stored time of one reader: how the reader decodes it, the instant it
// stands for (ISO 8601 UTC), and the text the file list shows (the tests run
// with TZ=UTC, so the local time is UTC).
struct TimeCase {
    const char* what;
    std::function<std::optional<UnixTime>()> decode;
    std::function<std::string()> listText;
    const char* iso;
    const char* text;
};

// The list text of an instant, as the readers whose times are instants show it.
std::function<std::string()> instantText(std::function<std::optional<UnixTime>()> decode) {
    return [decode] { return unixTimeText(decode()); };
}

std::vector<TimeCase> timeCases() {
    std::vector<TimeCase> cases;
    auto add = [&](const char* what, std::function<std::optional<UnixTime>()> decode, const char* iso, const char* text,
                   std::function<std::string()> listText = {}) {
        cases.push_back({what, decode, listText ? listText : instantText(decode), iso, text});
    };
    // NTFS FILETIME: unsigned 100 ns ticks since 1601; the file list shows it through fileTimeText.
    auto ntfs = [&](const char* what, std::uint64_t ft, const char* iso, const char* text) {
        add(what, [ft] { return ft == 0 ? std::nullopt : std::optional<UnixTime>(fileTimeToUnix(ft)); }, iso, text,
            [ft] { return fileTimeText(ft); });
    };
    ntfs("NTFS zero: no time", 0, "", "");
    ntfs("NTFS first tick", 1, "1601-01-01T00:00:00.0000001Z", "01/01/1601  12:00 AM");
    ntfs("NTFS 1960", fileTime(-301233600, 2'500'000), "1960-06-15T12:00:00.2500000Z", "06/15/1960  12:00 PM");
    ntfs("NTFS last tick before 1970", fileTime(0) - 1, "1969-12-31T23:59:59.9999999Z", "12/31/1969  11:59 PM");
    ntfs("NTFS 2038-01-19", fileTime(2147483647), "2038-01-19T03:14:07Z", "01/19/2038  03:14 AM");
    ntfs("NTFS 2038-01-20", fileTime(2147570048), "2038-01-20T03:14:08Z", "01/20/2038  03:14 AM");
    ntfs("NTFS 2106", fileTime(4294967296), "2106-02-07T06:28:16Z", "02/07/2106  06:28 AM");
    ntfs("NTFS 2446", fileTime(15032385535), "2446-05-10T22:38:55Z", "05/10/2446  10:38 PM");
    ntfs("NTFS largest", 0x7FFFFFFFFFFFFFFFull, "30828-09-14T02:48:05.4775807Z", "09/14/30828  02:48 AM");

    // FAT: local DOS date and time, 1980..2107, 2-second steps plus 10 ms units;
    // the list shows them as they stand.
    auto fat = [&](const char* what, std::uint16_t date, std::uint16_t time, std::uint8_t hundredths, const char* iso,
                   const char* text) {
        add(what, [=] { return dosInstant(date, time, hundredths); }, iso, text, [=] { return dosDateTimeText(date, time); });
    };
    fat("FAT first day", dosDate(1980, 1, 1), 0, 0, "1980-01-01T00:00:00Z", "01/01/1980  12:00 AM");
    fat("FAT 2038-01-19", dosDate(2038, 1, 19), dosTime(3, 14, 6), 100, "2038-01-19T03:14:07Z", "01/19/2038  03:14 AM");
    fat("FAT 2038-01-20", dosDate(2038, 1, 20), dosTime(3, 14, 8), 150, "2038-01-20T03:14:09.5000000Z", "01/20/2038  03:14 AM");
    fat("FAT 2106", dosDate(2106, 2, 7), dosTime(6, 28, 16), 0, "2106-02-07T06:28:16Z", "02/07/2106  06:28 AM");
    fat("FAT last second", dosDate(2107, 12, 31), dosTime(23, 59, 58), 199, "2107-12-31T23:59:59.9900000Z",
        "12/31/2107  11:59 PM");

    // exFAT: the same fields in one word, 10 ms units and a UTC offset in quarter hours.
    auto exfat = [&](const char* what, std::uint32_t stamp, std::uint8_t hundredths, std::uint8_t offset, const char* iso,
                     const char* text) {
        add(what, [=] { return exfatInstant(stamp, hundredths, offset); }, iso, text, [=] { return exfatTimeText(stamp); });
    };
    exfat("exFAT first day at UTC+14:00", exfatStamp(1980, 1, 1, 0, 0, 0), 0, 0x80 | 56, "1979-12-31T10:00:00Z",
          "01/01/1980  12:00 AM");
    exfat("exFAT 2038-01-20 in local time", exfatStamp(2038, 1, 20, 3, 14, 8), 1, 0x00, "2038-01-20T03:14:08.0100000Z",
          "01/20/2038  03:14 AM");
    exfat("exFAT 2106 at UTC-10:00", exfatStamp(2106, 2, 6, 20, 28, 16), 0, 0x80 | (128 - 40), "2106-02-07T06:28:16Z",
          "02/06/2106  08:28 PM");
    exfat("exFAT last second at UTC-00:15", exfatStamp(2107, 12, 31, 23, 59, 58), 199, 0xFF, "2108-01-01T00:14:59.9900000Z",
          "12/31/2107  11:59 PM");

    // ext, 128-byte inodes: signed 32-bit seconds since 1970, nothing more.
    auto ext = [&](const char* what, std::size_t size, std::uint32_t seconds, std::uint32_t extra, std::uint16_t extraIsize,
                   const char* iso, const char* text) {
        add(what, [=] { return extModified(size, seconds, extra, extraIsize); }, iso, text);
    };
    ext("ext 128 first second", 128, 0x80000000u, 0, 0, "1901-12-13T20:45:52Z", "12/13/1901  08:45 PM");
    ext("ext 128 1960", 128, 0xEE0B8A40u, 0, 0, "1960-06-15T12:00:00Z", "06/15/1960  12:00 PM");
    ext("ext 128 last second before 1970", 128, 0xFFFFFFFFu, 0, 0, "1969-12-31T23:59:59Z", "12/31/1969  11:59 PM");
    ext("ext 128 1970", 128, 0, 0, 0, "1970-01-01T00:00:00Z", "01/01/1970  12:00 AM");
    ext("ext 128 last second", 128, 0x7FFFFFFFu, 0, 0, "2038-01-19T03:14:07Z", "01/19/2038  03:14 AM");
    ext("ext 128 what is left of 2038-01-20", 128, 0x80015180u, 0, 0, "1901-12-14T20:45:52Z", "12/14/1901  08:45 PM");
    // ext, 256-byte inodes: the extra field adds epoch bits (2) and nanoseconds (30).
    ext("ext 256 1960 and a quarter second", 256, 0xEE0B8A40u, extExtra(250'000'000, 0), 32, "1960-06-15T12:00:00.2500000Z",
        "06/15/1960  12:00 PM");
    ext("ext 256 last nanosecond before 1970", 256, 0xFFFFFFFFu, extExtra(999'999'999, 0), 32,
        "1969-12-31T23:59:59.9999999Z", "12/31/1969  11:59 PM");
    ext("ext 256 2038-01-19", 256, 0x7FFFFFFFu, 0, 32, "2038-01-19T03:14:07Z", "01/19/2038  03:14 AM");
    ext("ext 256 2038-01-20", 256, 0x80015180u, extExtra(123'456'789, 1), 32, "2038-01-20T03:14:08.1234567Z",
        "01/20/2038  03:14 AM");
    ext("ext 256 2106", 256, 0, extExtra(0, 1), 32, "2106-02-07T06:28:16Z", "02/07/2106  06:28 AM");
    ext("ext 256 last second", 256, 0x7FFFFFFFu, extExtra(999'999'999, 3), 32, "2446-05-10T22:38:55.9999999Z",
        "05/10/2446  10:38 PM");
    ext("ext 256 extra fields not in use", 256, 0x80015180u, extExtra(5, 1), 0, "1901-12-14T20:45:52Z",
        "12/14/1901  08:45 PM");
    ext("ext 256 nanoseconds past a second are cut", 256, 0, extExtra(0x3FFFFFFF, 0), 32, "1970-01-01T00:00:00.9999999Z",
        "01/01/1970  12:00 AM");

    // HFS+: unsigned seconds since 1904 (UTC); 0 is no date.
    auto hfs = [&](const char* what, std::uint32_t date, const char* iso, const char* text) {
        add(what, [=] { return hfsInstant(date); }, iso, text);
    };
    hfs("HFS+ zero: no date", 0, "", "");
    hfs("HFS+ first second", 1, "1904-01-01T00:00:01Z", "01/01/1904  12:00 AM");
    hfs("HFS+ 1960", std::uint32_t(kHfsUnixEpochSeconds - 301233600), "1960-06-15T12:00:00Z", "06/15/1960  12:00 PM");
    hfs("HFS+ last second before 1970", std::uint32_t(kHfsUnixEpochSeconds - 1), "1969-12-31T23:59:59Z",
        "12/31/1969  11:59 PM");
    hfs("HFS+ 2038-01-20", std::uint32_t(kHfsUnixEpochSeconds + 2147570048), "2038-01-20T03:14:08Z", "01/20/2038  03:14 AM");
    hfs("HFS+ last second", 0xFFFFFFFFu, "2040-02-06T06:28:15Z", "02/06/2040  06:28 AM");
    return cases;
}

bool fractionInsideTheSecond(const UnixTime& t) { return t.nanoseconds >= 0 && t.nanoseconds <= 999'999'999; }

TEST(TimeDecoding, EveryReaderDecodesTheEdgesOfItsRange) {
    for (const TimeCase& c : timeCases()) {
        SCOPED_TRACE(c.what);
        std::optional<UnixTime> instant = c.decode();
        EXPECT_EQ(unixIsoText(instant), c.iso);
        EXPECT_EQ(c.listText(), c.text);
        // Fractions are kept as a count of nanoseconds inside the second.
        if (instant) {
            EXPECT_TRUE(fractionInsideTheSecond(*instant)) << instant->nanoseconds;
        }
    }
}

// The local zone is looked up once per run: pinning it names the file the C
// library reads when TZ is unset, so the times shown stay as they were; a
// zone the user set is kept.
TEST(TimeDecoding, PinningTheLocalZoneKeepsTheTimesAndTheUsersZone) {
    {
        ScopedEnvironment zone("TZ", "America/New_York");
        pinLocalTimeZone();
        EXPECT_STREQ(std::getenv("TZ"), "America/New_York");
        ::unsetenv("TZ");
        ::tzset();
        const std::string text = dosDateTimeText(0x50A7, 0x4C00);
        const std::string iso = unixIsoText(dosInstant(0x50A7, 0x4C00, 0));
        pinLocalTimeZone();
        EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
        EXPECT_EQ(dosDateTimeText(0x50A7, 0x4C00), text);
        EXPECT_EQ(unixIsoText(dosInstant(0x50A7, 0x4C00, 0)), iso);
    }
    ::tzset();
}

TEST(TimeDecoding, SavedFilesGetTimesBefore1970AndAfter2038) {
    const UnixTime instants[] = {
        {-2147483648, 0},            // 1901-12-13, the first ext instant
        {-301233600, 250'000'000},   // 1960-06-15 12:00:00.25
        {-1, 999'999'999},           // the last nanosecond before 1970
        {2147570048, 123'456'789},   // 2038-01-20
        {4294967296, 0},             // 2106-02-07
        {15032385535, 0},            // 2446-05-10, the last ext second
        {15032385535, 999'999'999},  // and its last nanosecond
        {910692730085, 477'580'700}, // 30828-09-14, the last NTFS instant
    };
    TempDir dir;
    std::string unheld;
    for (const UnixTime& t : instants) {
        SCOPED_TRACE(std::to_string(t.seconds) + "." + std::to_string(t.nanoseconds));
        // The access time one second nearer 1970, so the two are told apart.
        const UnixTime accessed{t.seconds + (t.seconds < 0 ? 1 : -1), t.nanoseconds};
        if (!folderHoldsTime(dir.path(), t.seconds, t.nanoseconds) ||
            !folderHoldsTime(dir.path(), accessed.seconds, accessed.nanoseconds)) {
            unheld += " " + std::to_string(t.seconds) + "." + std::to_string(t.nanoseconds);
            continue;
        }
        const std::string path = (dir / ("t" + std::to_string(t.seconds) + "." + std::to_string(t.nanoseconds))).string();
        EntryInstants times;
        times.accessed = accessed;
        times.modified = t;
        std::string failure = writeNewFile(path, [](const FileSystemView::ByteWriter& write) {
            static const std::uint8_t byte = 'x';
            return write(&byte, 1);
        }, [&] { return times; });
        ASSERT_EQ(failure, "");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, t.seconds);
        EXPECT_EQ(st.st_mtim.tv_nsec, t.nanoseconds);
        EXPECT_EQ(st.st_atim.tv_sec, accessed.seconds);
        EXPECT_EQ(st.st_atim.tv_nsec, accessed.nanoseconds);
    }
    // What the temporary folder's file system cannot hold is not the writer's to keep.
    if (!unheld.empty()) std::cout << "not checked, the temporary folder cannot hold:" << unheld << "\n";
}

} // namespace
} // namespace imagrex::test
