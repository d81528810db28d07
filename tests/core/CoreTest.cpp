/*
 * Unit tests for core helpers, each built on inline data and compared with hand-worked results.
 * They cover the application's name and working folder, WizardState's reader, bounds-checked byte
 * reads, number text that ignores the locale, and FILETIME to ISO 8601 text and back. They also
 * cover allocation bitmaps read eagerly or lazily, and Decoded/Verdict results that carry either a
 * value or a reason. Process state a test changes (environment, locale) is put back by scoped
 * objects when the test ends.
 */
#include "TestSupport.h"

#include "core/AllocationMap.h"
#include "core/AppInfo.h"
#include "core/ByteView.h"
#include "core/Decoded.h"
#include "core/NumberText.h"
#include "core/TextFormat.h"
#include "core/WizardState.h"
#include "image/FileReadSeekVdi.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace imagrex {
namespace {

TEST(AppInfo, TitleAndWorkingFolder) {
    EXPECT_EQ(kApplicationTitle, "Tavrix Imagrex v17.0");
    EXPECT_EQ(std::string(kApplicationTitle), std::string(kApplicationName) + " v" + std::string(kApplicationVersion));
    EXPECT_EQ(kApplicationVersion, IMAGREX_PROJECT_VERSION) << "the project's version in CMake";
    // A temporary folder of the test's own, so the working folder goes with it.
    test::TempDir temp;
    test::ScopedEnvironment tmpdir("TMPDIR", temp.path().string());
    std::string folder = workingFolder();
    // The folder is TMPDIR plus TavrixInfoImagrex, with one trailing slash.
    EXPECT_EQ(folder, (temp / "TavrixInfoImagrex").string() + "/");
    EXPECT_FALSE(folder.ends_with("//"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(workingFolder(), folder) << "an existing folder is fine";
}

TEST(WizardState, StartsEmptyAndReleasesItsReader) {
    WizardState state;
    EXPECT_FALSE(state.imageReader);
    EXPECT_EQ(state.totalSectors, 0u);
    EXPECT_EQ(state.imageSourcePage, 0);
    EXPECT_EQ(state.driveFormatted, 0);
    EXPECT_EQ(state.rootName, "ROOT");
    state.replaceReader(std::make_unique<FileReadSeekVdi>());
    EXPECT_TRUE(state.imageReader);
    state.totalSectors = 99;
    // Releasing the reader also resets totalSectors to zero.
    state.releaseReader();
    EXPECT_FALSE(state.imageReader);
    EXPECT_EQ(state.totalSectors, 0u);
}

TEST(ByteView, ReadsFieldsInBothOrdersAndNothingOutside) {
    const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    ByteView view(bytes, sizeof bytes);
    // Little-endian takes byte 0 as the low byte: bytes 01 02 give 0x0201.
    EXPECT_EQ(view.le16(0), 0x0201);
    EXPECT_EQ(view.be16(0), 0x0102);
    EXPECT_EQ(view.le32(4), 0x08070605u);
    EXPECT_EQ(view.be64(0), 0x0102030405060708ull);
    // Four bytes from offset 5 would need offset 8, past the eight bytes there are.
    EXPECT_FALSE(view.le32(5));
    EXPECT_FALSE(view.le64(1));
    EXPECT_FALSE(view.u8(8));
    // SIZE_MAX plus 2 wraps around to 1 if added naively, so the range must be refused.
    EXPECT_FALSE(view.contains(SIZE_MAX, 2)) << "no wrap-around";
    EXPECT_FALSE(view.contains(2, SIZE_MAX));
    // An empty range at the very end still lies inside the view.
    EXPECT_TRUE(view.contains(8, 0));
}

// Switches the process to a locale whose decimal mark is a comma for as long
// as it lives: an installed one, else one compiled with localedef into a
// temporary folder (LOCPATH). active() says whether either worked.
class CommaLocale {
public:
    // Installed locales are tried first; a locale is built with localedef only when none of them
    // has a comma.
    CommaLocale() : m_previous(std::setlocale(LC_ALL, nullptr)) {
        for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "ru_RU.UTF-8"})
            if (std::setlocale(LC_ALL, name) && commaDecimalMark()) return;
        // The definitions come with the locales package (scripts/install-deps.sh installs it).
        test::CommandResult made = test::runCommand("localedef -i de_DE -f UTF-8 '" + (m_dir / "de_DE.UTF-8").string() + "'");
        if (made.status > 1) return; // 1: made, with warnings
        // LOCPATH points setlocale at the folder localedef wrote to.
        m_path.emplace("LOCPATH", m_dir.path().string());
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") && commaDecimalMark()) return;
        // If every attempt failed, the previous locale is put back, so active() reports false.
        std::setlocale(LC_ALL, m_previous.c_str());
    }
    ~CommaLocale() { std::setlocale(LC_ALL, m_previous.c_str()); }
    bool active() const { return commaDecimalMark(); }

private:
    // localeconv() reflects the locale most recently set for the whole process.
    static bool commaDecimalMark() { return std::string(std::localeconv()->decimal_point) == ","; }
    // Kept as a string because the pointer setlocale returns can be overwritten by later calls.
    std::string m_previous;
    test::TempDir m_dir;
    // Optional, so LOCPATH is set only when localedef succeeded.
    std::optional<test::ScopedEnvironment> m_path;
};

TEST(NumberText, DoesNotFollowTheProcessLocale) {
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma: none is installed and localedef could not make one";
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.1f", 1.5);
    ASSERT_STREQ(printed, "1,5") << "the C library now prints a decimal comma";
    EXPECT_EQ(fixedText(1.5, 6), "1.500000");
    // 0.0048828125 rounds to six places as 0.004883.
    EXPECT_EQ(fixedText(0.0048828125, 6), "0.004883");
    EXPECT_EQ(integerText(-42), "-42");
    EXPECT_EQ(unsignedText(18446744073709551615ull), "18446744073709551615");
}

TEST(TextFormat, IsoTimesCarryTheFractionOnlyWhenThereIsOne) {
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;      // 1970-01-01 in 100 ns ticks since 1601
    constexpr std::uint64_t kMarch15 = kUnixEpoch + 1710495000ull * 10000000ull; // 2024-03-15 09:30:00 UTC
    struct Case {
        std::uint64_t fileTime;
        const char* expected;
    } cases[] = {
        {0, ""},
        {kMarch15, "2024-03-15T09:30:00Z"},
        {kMarch15 + 1234567, "2024-03-15T09:30:00.1234567Z"},
        {kMarch15 + 1, "2024-03-15T09:30:00.0000001Z"},
        {kMarch15 + 5000000, "2024-03-15T09:30:00.5000000Z"},
        {kMarch15 + 9999999, "2024-03-15T09:30:00.9999999Z"},
        {kUnixEpoch - 1, "1969-12-31T23:59:59.9999999Z"},
        {1, "1601-01-01T00:00:00.0000001Z"},
        {0x8000000000000000ull, ""},
    };
    // Zero and values with the top bit set give empty text. Fractions print as seven digits with
    // trailing zeros kept: 5000000 ticks print as .5000000.
    for (const Case& c : cases) EXPECT_EQ(fileTimeIsoText(c.fileTime), c.expected) << c.fileTime;
}

TEST(TextFormat, IsoTimesReadBackToTheirInstant) {
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
    constexpr std::uint64_t kMarch15 = kUnixEpoch + 1710495000ull * 10000000ull;
    const std::uint64_t fileTimes[] = {kMarch15, kMarch15 + 1234567, kMarch15 + 1, kUnixEpoch - 1, 1,
                                       kUnixEpoch + 951782400ull * 10000000ull, // 2000-02-29
                                       0x7FFFFFFFFFFFFFFFull};                  // the year 30828: five digits
    for (std::uint64_t fileTime : fileTimes) {
        const std::string text = fileTimeIsoText(fileTime);
        // The last value is the largest tick count below the top bit, and its year has five
        // digits.
        EXPECT_EQ(fileTimeOfIsoText(text), fileTime) << text;
    }
    // A whole second comes before the same second with a fraction, and years of five digits after four.
    EXPECT_LT(*fileTimeOfIsoText("2024-03-15T09:30:00Z"), *fileTimeOfIsoText("2024-03-15T09:30:00.0000001Z"));
    EXPECT_LT(*fileTimeOfIsoText("9999-12-31T23:59:59Z"), *fileTimeOfIsoText("10000-01-01T00:00:00Z"));
    // Refused inputs include a missing Z, a fraction other than seven digits, a two-digit year, a
    // space for T, and times before 1601. 1601-01-01T00:00:00Z is refused because it would be tick
    // 0, which prints as empty. 99999 lies beyond the largest year.
    for (const char* refused : {"", "Z", "2024-03-15", "2024-03-15T09:30:00", "2024-13-15T09:30:00Z",
                                "2024-03-15T24:30:00Z", "2024-03-15T09:30:00.123Z", "2024-03-15T09:30:00.1234567",
                                "24-03-15T09:30:00Z", "2024-03-15 09:30:00Z", "2024-03-15T09:3x:00Z",
                                "1600-12-31T23:59:59Z", "1601-01-01T00:00:00Z", "99999-01-01T00:00:00Z"})
        EXPECT_EQ(fileTimeOfIsoText(refused), std::nullopt) << refused;
}

TEST(AllocationMap, ReadsBitsInEitherOrderAndCountsWhatLiesPastItAsFree) {
    // 20 units in three bytes: 0-7 free, 8-15 in use; the last byte's four
    // bits past unit 19 are set but lie outside the map.
    const std::vector<std::uint8_t> bits{0x00, 0xFF, 0xF1};
    const AllocationMap low(bits, 20, AllocationMap::BitOrder::LowFirst);   // 16 used, 17-19 free
    const AllocationMap high(bits, 20, AllocationMap::BitOrder::HighFirst); // 16-19 used
    struct Case {
        std::uint64_t first, count;
        bool lowAny, lowAll, highAny, highAll;
    };
    // In {19, 5}, HighFirst has 19 in use, so any is true, but 20-23 lie past the map and count as
    // free, so all is false. {5, 0} is empty: nothing is in use, yet all holds.
    const Case cases[] = {
        {0, 8, false, false, false, false},   {0, 9, true, false, true, false},    {8, 8, true, true, true, true},
        {7, 10, true, false, true, false},    {16, 4, true, false, true, true},    {17, 3, false, false, true, true},
        {19, 5, false, false, true, false},   {20, 4, false, false, false, false}, {100, 1, false, false, false, false},
        {5, 0, false, true, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(low.anyInUse(c.first, c.count), c.lowAny) << c.first << "+" << c.count;
        EXPECT_EQ(low.allInUse(c.first, c.count), c.lowAll) << c.first << "+" << c.count;
        EXPECT_EQ(high.anyInUse(c.first, c.count), c.highAny) << c.first << "+" << c.count;
        EXPECT_EQ(high.allInUse(c.first, c.count), c.highAll) << c.first << "+" << c.count;
    }
    // Three bytes give 24 units even when 1000 are asked for.
    EXPECT_EQ(AllocationMap(bits, 1000, AllocationMap::BitOrder::LowFirst).units(), 24u) << "no more units than bits";
}

// get() keeps a loaded map but not a read cut short (nullopt), which is tried on the next call.
TEST(AllocationMap, IsReadOnceUnlessTheReadWasCutShort) {
    LazyAllocationMap lazy;
    int reads = 0;
    bool stopped = true;
    auto load = [&]() -> std::optional<AllocationMap> {
        ++reads;
        if (stopped) return std::nullopt;
        return AllocationMap({0x01}, 8, AllocationMap::BitOrder::LowFirst);
    };
    EXPECT_EQ(lazy.get(load), nullptr);
    stopped = false;
    ASSERT_NE(lazy.get(load), nullptr) << "a read cut short is tried again";
    EXPECT_TRUE(lazy.get(load)->inUse(0));
    EXPECT_EQ(reads, 2);
    // reset() forgets the cached map, so the next get() loads again.
    lazy.reset();
    lazy.get(load);
    EXPECT_EQ(reads, 3) << "a new scan reads it again";
    LazyAllocationMap none;
    auto empty = [&]() -> std::optional<AllocationMap> {
        ++reads;
        return AllocationMap();
    };
    EXPECT_EQ(none.get(empty), nullptr);
    EXPECT_EQ(none.get(empty), nullptr);
    // The empty map was loaded once and kept, though get() returns nullptr for it.
    EXPECT_EQ(reads, 4) << "a volume without a usable bitmap is not read again";
}

// Produces a refusal with a built-up reason, a refusal with a fixed reason, or a plain value,
// which converts to Decoded.
Decoded<int> decodeCount(int count) {
    if (count < 0) return refusal("count ", count, " is negative");
    if (count == 0) return Refusal("no count");
    return count;
}

TEST(Decoded, AValueOrARefusalWithItsReason) {
    auto three = decodeCount(3);
    ASSERT_TRUE(three);
    EXPECT_TRUE(three.has_value());
    EXPECT_EQ(*three, 3);
    EXPECT_EQ(three.value_or(7), 3);
    EXPECT_TRUE(three.reason().empty());

    auto none = decodeCount(0);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.reason(), "no count");
    EXPECT_EQ(none.value_or(7), 7);
    EXPECT_EQ(decodeCount(-2).reason(), "count -2 is negative");
    // A Refusal made without text gets the reason "refused".
    EXPECT_EQ(Decoded<int>(Refusal()).reason(), "refused") << "a refusal always has a reason";

    // Call sites that keep a std::optional take the value and drop the reason.
    std::optional<int> kept = decodeCount(5);
    EXPECT_EQ(kept, 5);
    kept = decodeCount(0);
    EXPECT_FALSE(kept);

    // Hex prints in lowercase with 0x, and the 8-bit integers print as numbers, not as characters.
    EXPECT_EQ(refusal("magic ", Hex{0xEF54}, ", ", std::uint8_t(200), " and ", std::int8_t(-1)).reason(),
              "magic 0xef54, 200 and -1");
    // within() puts its text in front of the reason.
    EXPECT_EQ(Refusal("bad signature").within("NTFS: ").reason(), "NTFS: bad signature");

    // A default-made Verdict passes and has an empty reason.
    Verdict passed;
    Verdict failed = Refusal("cluster size 0");
    EXPECT_TRUE(passed);
    EXPECT_TRUE(passed.reason().empty());
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.reason(), "cluster size 0");
}

} // namespace
} // namespace imagrex
