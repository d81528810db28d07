#include "image/VmdkDescriptor.h"

#include <gtest/gtest.h>

namespace imagrex {
namespace {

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
    EXPECT_FALSE(d.hasParent());
    ASSERT_EQ(d.extents.size(), 2u);
    EXPECT_EQ(d.extents[0].access, "RW");
    EXPECT_EQ(d.extents[0].sectors, 16777216u);
    EXPECT_EQ(d.extents[0].type, "SPARSE");
    EXPECT_EQ(d.extents[0].fileName, "disk-s001.vmdk");
    EXPECT_EQ(d.extents[1].fileName, "disk with blanks-f002.vmdk");
    EXPECT_EQ(d.extents[1].offset, 128u);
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
}

TEST(VmdkDescriptor, ParentIsToldByParentCidOrNameHint) {
    EXPECT_TRUE(parseVmdkDescriptor("parentCID=1a2b3c4d\n").hasParent());
    EXPECT_TRUE(parseVmdkDescriptor("parentCID=ffffffff\nparentFileNameHint=\"base.vmdk\"\n").hasParent());
    EXPECT_FALSE(parseVmdkDescriptor("parentCID=ffffffff\n").hasParent());
    EXPECT_FALSE(parseVmdkDescriptor("").hasParent());
}

TEST(VmdkDescriptor, NonsenseNeverYieldsExtents) {
    for (const char* text : {"RW x SPARSE \"a\"", "RW", "RW 12", "RW \"a\"", "\"\"\"", "RW 99999999999999999999999 FLAT \"a\""}) {
        EXPECT_TRUE(parseVmdkDescriptor(text).extents.empty()) << text;
    }
}

} // namespace
} // namespace imagrex
