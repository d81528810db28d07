/*
 * Tests how VMDK descriptor text is parsed into keys, extent lines and disk-database values, and
 * how the descriptor that names a given data extent is found. The parse tests pass text straight
 * to parseVmdkDescriptor. They check the fields, the extent list and the reason stored in
 * extentsEnd when extent reading stops. The lookup test builds a fresh folder of files on disk for
 * each case and asks vmdkDescriptorNaming which descriptor there lists the extent.
 */
#include "image/VmdkDescriptor.h"

#include "TestSupport.h"
#include "image/ImageOpener.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace imagrex {
namespace {

// The keys come with mixed line ends, blank lines and comment lines between them. The second
// extent's file name holds spaces, so the name must be taken from between the quotes rather than
// split on blanks.
TEST(VmdkDescriptor, ReadsKeysExtentsAndTheDiskDatabase) {
    const char* text =
        "# Disk DescriptorFile\n"
        "version=1\r\n"
        "CID=52b1cf8c\n"
        "parentCID=ffffffff\n"
        "createType=\"twoGbMaxExtentSparse\"\n"
        "\n"
        "# Extent description\n"
        "RW 16777216 SPARSE \"disk-s001.vmdk\"\n"
        "RW 4096 FLAT \"disk with blanks-f002.vmdk\" 128\n"
        "\n"
        "# The Disk Data Base\n"
        "#DDB\n"
        "ddb.virtualHWVersion = \"4\"\n"
        "ddb.geometry.cylinders = \"1044\"\n"
        "ddb.geometry.heads = \"255\"\n"
        "ddb.geometry.sectors = \"63\"\n"
        "ddb.adapterType = \"ide\"\n";
    VmdkDescriptor d = parseVmdkDescriptor(text);
    EXPECT_EQ(d.version, "1"); // trimmed: no line break kept
    EXPECT_EQ(d.cid, "52b1cf8c");
    EXPECT_EQ(d.createType, "twoGbMaxExtentSparse");
    // A parentCID of ffffffff with no parentFileNameHint counts as no parent.
    EXPECT_FALSE(d.hasParent());
    ASSERT_EQ(d.extents.size(), 2u);
    EXPECT_EQ(d.extents[0].access, "RW");
    EXPECT_EQ(d.extents[0].sectors, 16777216u);
    EXPECT_EQ(d.extents[0].type, "SPARSE");
    EXPECT_EQ(d.extents[0].fileName, "disk-s001.vmdk");
    EXPECT_EQ(d.extents[1].fileName, "disk with blanks-f002.vmdk");
    EXPECT_EQ(d.extents[1].offset, 128u);
    // totalSectors adds up the extents' sector counts: 16777216 + 4096 = 16781312.
    EXPECT_EQ(d.totalSectors(), 16777216u + 4096u);
    EXPECT_EQ(d.hardwareVersion, "4");
    EXPECT_EQ(d.cylinders, "1044");
    EXPECT_EQ(d.heads, "255");
    EXPECT_EQ(d.sectors, "63");
    EXPECT_EQ(d.adapterType, "ide");
}

TEST(VmdkDescriptor, AnExtentLineWithoutQuotesEndsTheExtentList) {
    VmdkDescriptor d = parseVmdkDescriptor("RW 100 FLAT \"a.vmdk\" 0\n"
                                           "RW 200 ZERO\n"
                                           "RW 300 FLAT \"c.vmdk\" 0\n"
                                           "RW 400 FLAT \"unclosed.vmdk\n");
    ASSERT_EQ(d.extents.size(), 1u);
    EXPECT_EQ(d.extents[0].fileName, "a.vmdk");
    EXPECT_EQ(d.extentsEnd.reason(), "an extent line without a quoted file name");
    // A list that runs to the end of the text leaves extentsEnd empty.
    EXPECT_TRUE(parseVmdkDescriptor("RW 100 FLAT \"a.vmdk\" 0\n").extentsEnd.empty());
}

// Either a parentCID other than ffffffff or a parentFileNameHint is enough to mean a parent. Empty
// text has neither.
TEST(VmdkDescriptor, ParentIsToldByParentCidOrNameHint) {
    EXPECT_TRUE(parseVmdkDescriptor("parentCID=1a2b3c4d\n").hasParent());
    EXPECT_TRUE(parseVmdkDescriptor("parentCID=ffffffff\nparentFileNameHint=\"base.vmdk\"\n").hasParent());
    EXPECT_FALSE(parseVmdkDescriptor("parentCID=ffffffff\n").hasParent());
    EXPECT_FALSE(parseVmdkDescriptor("").hasParent());
}

// Each malformed text leaves the extent list empty, and its reason tells which check failed. A
// size far too large to hold is reported the same way as letters.
TEST(VmdkDescriptor, NonsenseNeverYieldsExtents) {
    struct Case {
        const char* text;
        const char* reason; // "": no extent line at all
    } cases[] = {
        {"RW x SPARSE \"a\"", "extent size x is not a number"},
        {"RW", ""},
        {"RW 12", "an extent line without a quoted file name"},
        {"RW \"a\"", "an extent line with 1 of the three words before its file name"},
        {"\"\"\"", ""},
        {"RW 99999999999999999999999 FLAT \"a\"", "extent size 99999999999999999999999 is not a number"},
        {"RW 12 FLAT \"a", "an extent line whose file name's quotes are not closed"},
    };
    for (const Case& c : cases) {
        VmdkDescriptor d = parseVmdkDescriptor(c.text);
        EXPECT_TRUE(d.extents.empty()) << c.text;
        EXPECT_EQ(d.extentsEnd.reason(), c.reason) << c.text;
    }
}

// Each case builds a folder holding the flat extent, a hard link to it, an unrelated extent, one
// descriptor and a text file. It then asks which file there names disk-flat.vmdk.
TEST(VmdkDescriptor, TheDescriptorNamingADataExtentIsFoundInItsFolder) {
    auto descriptor = [](const std::string& extentLine) {
        std::string text = "# Disk DescriptorFile\nversion=1\ncreateType=\"monolithicFlat\"\n" + extentLine + "\n";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    struct Case {
        const char* extentLine;
        bool found;
    } cases[] = {
        {"RW 40 FLAT \"disk-flat.vmdk\" 0", true},
        {"RW 40 FLAT \"link-flat.vmdk\" 0", true}, // another name of the same file
        {"RW 40 FLAT \"other-flat.vmdk\" 0", false},
        {"RW 40 FLAT \"disk-flat.vmdk", false}, // no closing quote: no extent
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        test::writeWholeFile(dir / "disk-flat.vmdk", std::vector<std::uint8_t>(20480, 0));
        // create_hard_link throws if the link cannot be made, which fails the test rather than
        // skipping the case.
        std::filesystem::create_hard_link(dir / "disk-flat.vmdk", dir / "link-flat.vmdk");
        test::writeWholeFile(dir / "other-flat.vmdk", std::vector<std::uint8_t>(512, 0));
        test::writeWholeFile(dir / "disk.vmdk", descriptor(c.extentLine));
        test::writeWholeFile(dir / "notes.txt", {'h', 'i'});
        std::string found = vmdkDescriptorNaming((dir / "disk-flat.vmdk").string());
        // An empty string means no descriptor in the folder was found to name the extent.
        EXPECT_EQ(found, c.found ? (dir / "disk.vmdk").string() : std::string()) << c.extentLine;
    }
    // A folder that does not exist yields an empty string rather than an error.
    EXPECT_EQ(vmdkDescriptorNaming("/no/such/folder/disk-flat.vmdk"), "");
}

} // namespace
} // namespace imagrex
