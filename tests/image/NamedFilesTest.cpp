#include "TestSupport.h"

#include "core/InputFile.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "raw/SignatureFile.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;

// A monolithic flat VMDK descriptor whose one extent is the file at extent.
void writeFlatDescriptor(const fs::path& to, const std::string& extent) {
    const std::string text = "# Disk DescriptorFile\nversion=1\nCID=d6df9006\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n"
                             "RW 40965 FLAT \"" + extent + "\" 0\n";
    writeWholeFile(to, std::vector<std::uint8_t>(text.begin(), text.end()));
}


struct NodeCase {
    const char* name;
    // Makes the node in dir (or names one the system has); returns its path.
    std::function<fs::path(const TempDir&)> make;
    const char* reason; // what the refusal says the node is
};

const NodeCase kNodes[] = {
    {"pipe",
     [](const TempDir& dir) {
         EXPECT_EQ(::mkfifo((dir / "node").c_str(), 0600), 0);
         return dir / "node";
     },
     "is a pipe"},
    {"socket",
     [](const TempDir& dir) {
         EXPECT_TRUE(makeSocket(dir / "node"));
         return dir / "node";
     },
     "is a socket, not a file"},
    {"character device", [](const TempDir&) { return fs::path("/dev/zero"); }, "is a character device, not a file"},
    {"folder",
     [](const TempDir& dir) {
         fs::create_directory(dir / "node");
         return dir / "node";
     },
     "is a folder, not a file"},
};

struct RoleCase {
    const char* name;
    // Reads the node in its role; returns the refusal.
    std::function<std::string(const TempDir&, const fs::path& node)> refusal;
    std::function<std::string(const fs::path& node)> subject; // how the refusal names the node
};

const RoleCase kRoles[] = {
    {"image",
     [](const TempDir&, const fs::path& node) {
         OpenedImage opened = openImage(node.string());
         EXPECT_FALSE(opened.reader);
         EXPECT_FALSE(opened.notAFile.empty());
         return opened.message;
     },
     [](const fs::path& node) { return node.string(); }},
    {"image read as raw",
     [](const TempDir&, const fs::path& node) {
         OpenedImage opened = openImage(node.string(), {}, true);
         EXPECT_FALSE(opened.reader);
         return opened.message;
     },
     [](const fs::path& node) { return node.string(); }},
    {"VMDK extent",
     [](const TempDir& dir, const fs::path& node) {
         writeFlatDescriptor(dir / "disk.vmdk", node.string());
         OpenedImage opened = openImage((dir / "disk.vmdk").string());
         EXPECT_FALSE(opened.reader);
         return opened.message;
     },
     [](const fs::path& node) { return "the VMDK extent file " + node.string(); }},
    {"QCOW2 backing file",
     [](const TempDir& dir, const fs::path& node) {
         writeQcow2Naming("raw-backed.qcow2", dir / "overlay.qcow2", node.string());
         OpenedImage opened = openImage((dir / "overlay.qcow2").string());
         EXPECT_FALSE(opened.reader);
         return opened.message;
     },
     [](const fs::path& node) { return "the parent image " + node.string(); }},
    {"signature definitions",
     [](const TempDir&, const fs::path& node) {
         std::vector<SignatureEntry> signatures;
         SignatureLoad loaded = loadSignatureFile(node.string(), 0, true, signatures);
         EXPECT_FALSE(loaded.ok);
         EXPECT_TRUE(signatures.empty());
         return loaded.message;
     },
     [](const fs::path&) { return std::string("Cannot open the selected file: it"); }},
};

// Nothing here may wait: a pipe opened for reading waits for a writer, so a
// reader that opened it the plain way would never return.
TEST(NonFileInputs, AreRefusedAtOnceInEveryRoleAlsoThroughASymbolicLink) {
    for (const RoleCase& role : kRoles) {
        for (const NodeCase& node : kNodes) {
            for (bool throughLink : {false, true}) {
                SCOPED_TRACE(std::string(role.name) + ", " + node.name + (throughLink ? ", through a link" : ""));
                TempDir dir;
                fs::path path = node.make(dir);
                if (throughLink) {
                    fs::create_symlink(path, dir / "link");
                    path = dir / "link";
                }
                const std::string refusal = role.refusal(dir, path);
                EXPECT_NE(refusal.find(role.subject(path) + " " + node.reason), std::string::npos) << refusal;
            }
        }
    }
}

TEST(NonFileInputs, APipeIsToldToBeSavedToAFileAndABlockDeviceIsADiskImage) {
    EXPECT_EQ(notAFileReason(InputNode::Pipe, InputRole::DiskImage),
              "is a pipe: reading an image from a pipe is not supported; save it to a file first");
    EXPECT_EQ(notAFileReason(InputNode::BlockDevice, InputRole::DiskImage), "");
    EXPECT_EQ(notAFileReason(InputNode::BlockDevice, InputRole::OtherFile), "is a block device, not a file");
    EXPECT_EQ(notAFileReason(InputNode::File, InputRole::OtherFile), "");

    // The open itself never waits, and the node is checked on the descriptor.
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(openInputFile((dir / "pipe").string(), InputRole::DiskImage), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(openInputFile(dir.path().string(), InputRole::DiskImage), -1);
    EXPECT_EQ(errno, EISDIR);
    struct stat st {};
    const int fd = openInputFile(fixture("disk.raw").string(), InputRole::DiskImage, &st);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::uint64_t(st.st_size), fs::file_size(fixture("disk.raw")));
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Files an image names as its parent or extent.

struct NamedCase {
    const char* name;
    // Lays out dir/image (the folder of the image) and dir/elsewhere; returns
    // the backing name the overlay records.
    std::function<std::string(const TempDir&)> layout;
    bool refused;        // refused unless allowed
    std::string allowAs = {}; // the path the user allows (relative to dir), when refused
};

// raw-backed.qcow2 reads disk.raw below its own writes; any copy of disk.raw
// gives the disk raw-backed.raw holds.
const NamedCase kNamedCases[] = {
    {"a raw file beside the image",
     [](const TempDir& dir) {
         fs::copy_file(fixture("disk.raw"), dir / "image" / "disk.raw");
         return std::string("disk.raw");
     },
     false},
    {"a raw file in a folder below the image's",
     [](const TempDir& dir) {
         fs::create_directory(dir / "image" / "base");
         fs::copy_file(fixture("disk.raw"), dir / "image" / "base" / "disk.raw");
         return (dir / "image" / "base" / "disk.raw").string();
     },
     false},
    {"a raw file elsewhere",
     [](const TempDir& dir) {
         fs::copy_file(fixture("disk.raw"), dir / "elsewhere" / "disk.raw");
         return (dir / "elsewhere" / "disk.raw").string();
     },
     true, "elsewhere/disk.raw"},
    {"a raw file elsewhere, named relative to the image",
     [](const TempDir& dir) {
         fs::copy_file(fixture("disk.raw"), dir / "elsewhere" / "disk.raw");
         return std::string("../elsewhere/disk.raw");
     },
     true, "elsewhere/disk.raw"},
    {"a link beside the image to a raw file elsewhere",
     [](const TempDir& dir) {
         fs::copy_file(fixture("disk.raw"), dir / "elsewhere" / "disk.raw");
         fs::create_symlink(dir / "elsewhere" / "disk.raw", dir / "image" / "disk.raw");
         return std::string("disk.raw");
     },
     true, "image/disk.raw"}, // allowed by the link's name: it is resolved too
    {"a link from elsewhere to a raw file beside the image",
     [](const TempDir& dir) {
         fs::copy_file(fixture("disk.raw"), dir / "image" / "disk.raw");
         fs::create_symlink(dir / "image" / "disk.raw", dir / "elsewhere" / "link.raw");
         return (dir / "elsewhere" / "link.raw").string();
     },
     false},
};

TEST(NamedFiles, ARawFileOutsideTheImagesFolderIsReadOnlyWhenAllowed) {
    const auto want = readWholeFile(fixture("raw-backed.raw"));
    for (const NamedCase& c : kNamedCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "image");
        fs::create_directory(dir / "elsewhere");
        const std::string backing = c.layout(dir);
        writeQcow2Naming("raw-backed.qcow2", dir / "image" / "overlay.qcow2", backing);
        ImageOpenOptions options;
        OpenedImage opened = openImage((dir / "image" / "overlay.qcow2").string(), options);
        if (c.refused) {
            ASSERT_FALSE(opened.reader);
            const std::string resolved = fs::canonical(dir / "elsewhere" / "disk.raw").string();
            EXPECT_EQ(opened.untrustedFile, resolved);
            EXPECT_NE(opened.message.find(resolved), std::string::npos) << opened.message;
            EXPECT_NE(opened.message.find("lies outside the image's folder and is not a disk image of a supported kind"),
                      std::string::npos) << opened.message;
            EXPECT_NE(opened.message.find("read only when you allow it"), std::string::npos) << opened.message;
            options.allowedNamedFiles = {(dir / c.allowAs).string()};
            opened = openImage((dir / "image" / "overlay.qcow2").string(), options);
        }
        ASSERT_TRUE(opened.reader) << opened.message;
        EXPECT_EQ(opened.untrustedFile, "");
        std::vector<std::uint8_t> got(want.size());
        ASSERT_EQ(opened.reader->diskBytes(), want.size());
        ASSERT_TRUE(opened.reader->readAt(0, got.data(), got.size()));
        EXPECT_TRUE(got == want);
    }
}

// A link to the image may stand anywhere (/dev/stdin is one): the folder the
// image file really lies in counts, not the link's.
TEST(NamedFiles, AnImageOpenedThroughALinkIsJudgedByTheFolderItReallyLiesIn) {
    TempDir dir;
    fs::create_directory(dir / "image");
    fs::create_directory(dir / "elsewhere");
    fs::copy_file(fixture("disk.raw"), dir / "elsewhere" / "disk.raw");
    writeQcow2Naming("raw-backed.qcow2", dir / "image" / "overlay.qcow2", "disk.raw");
    fs::create_symlink(dir / "image" / "overlay.qcow2", dir / "elsewhere" / "overlay.qcow2");
    OpenedImage opened = openImage((dir / "elsewhere" / "overlay.qcow2").string());
    EXPECT_FALSE(opened.reader);
    EXPECT_EQ(opened.untrustedFile, fs::canonical(dir / "elsewhere" / "disk.raw").string()) << opened.message;
}

TEST(NamedFiles, AKeyFileNamedAsRawBackingFileIsNeverRead) {
    TempDir dir;
    fs::create_directory(dir / "image");
    fs::create_directory(dir / "home");
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n";
    writeWholeFile(dir / "home" / "id_rsa", std::vector<std::uint8_t>(key.begin(), key.end()));
    writeQcow2Naming("raw-backed.qcow2", dir / "image" / "x.qcow2", (dir / "home" / "id_rsa").string());
    ImageOpenOptions options;
    options.allowedNamedFiles = {(dir / "home" / "other").string()}; // allowing another file allows nothing here
    OpenedImage opened = openImage((dir / "image" / "x.qcow2").string(), options);
    EXPECT_FALSE(opened.reader);
    EXPECT_EQ(opened.untrustedFile, fs::canonical(dir / "home" / "id_rsa").string());
}

TEST(NamedFiles, DiskImagesRecognisedByContentAreReadWhereverTheyLie) {
    // A QCOW2 base in another folder, and the same base under a raw-looking
    // name: its content says what it is.
    const auto want = readWholeFile(fixture("overlay.raw"));
    for (const char* baseName : {"base.qcow2", "base.img"}) {
        SCOPED_TRACE(baseName);
        TempDir dir;
        fs::create_directory(dir / "image");
        fs::create_directory(dir / "elsewhere");
        fs::copy_file(fixture("base.qcow2"), dir / "elsewhere" / baseName);
        writeQcow2Naming("overlay.qcow2", dir / "image" / "overlay.qcow2", (dir / "elsewhere" / baseName).string());
        OpenedImage opened = openImage((dir / "image" / "overlay.qcow2").string());
        ASSERT_TRUE(opened.reader) << opened.message;
        std::vector<std::uint8_t> got(want.size());
        ASSERT_TRUE(opened.reader->readAt(0, got.data(), got.size()));
        EXPECT_TRUE(got == want);
    }
}

TEST(NamedFiles, AVmdkExtentOutsideTheDescriptorsFolderIsReadOnlyWhenAllowed) {
    TempDir dir;
    fs::create_directory(dir / "image");
    fs::create_directory(dir / "elsewhere");
    fs::copy_file(fixture("vmdk-flat-flat.vmdk"), dir / "elsewhere" / "data.bin");
    writeFlatDescriptor(dir / "image" / "disk.vmdk", "../elsewhere/data.bin");
    ImageOpenOptions options;
    OpenedImage opened = openImage((dir / "image" / "disk.vmdk").string(), options);
    ASSERT_FALSE(opened.reader);
    const std::string resolved = fs::canonical(dir / "elsewhere" / "data.bin").string();
    EXPECT_EQ(opened.untrustedFile, resolved);
    EXPECT_NE(opened.message.find("the VMDK extent file "), std::string::npos) << opened.message;
    EXPECT_NE(opened.message.find(resolved), std::string::npos) << opened.message;

    options.allowedNamedFiles = {resolved};
    opened = openImage((dir / "image" / "disk.vmdk").string(), options);
    ASSERT_TRUE(opened.reader) << opened.message;
    const auto want = readWholeFile(fixture("disk.raw"));
    std::vector<std::uint8_t> got(want.size());
    ASSERT_TRUE(opened.reader->readAt(0, got.data(), got.size()));
    EXPECT_TRUE(got == want);
}

// The parent of a parent is judged by the folder of the image that names it.
TEST(NamedFiles, EachImageOfAChainIsJudgedByItsOwnFolder) {
    for (bool besideMiddle : {true, false}) {
        SCOPED_TRACE(besideMiddle ? "the raw base beside the image naming it" : "the raw base beside the top image only");
        TempDir dir;
        fs::create_directory(dir / "image");
        fs::create_directory(dir / "middle");
        const fs::path base = besideMiddle ? dir / "middle" / "disk.raw" : dir / "image" / "disk.raw";
        fs::copy_file(fixture("disk.raw"), base);
        // The middle image, a QCOW2 in another folder (read for its content),
        // names its raw backing file by its full path.
        writeQcow2Naming("raw-backed.qcow2", dir / "middle" / "raw-backed.qcow2", base.string());
        writeQcow2Naming("overlay.qcow2", dir / "image" / "top.qcow2", (dir / "middle" / "raw-backed.qcow2").string());
        OpenedImage opened = openImage((dir / "image" / "top.qcow2").string());
        if (besideMiddle) {
            ASSERT_TRUE(opened.reader) << opened.message;
            ASSERT_NE(opened.reader->parent(), nullptr);
            ASSERT_NE(opened.reader->parent()->parent(), nullptr);
            EXPECT_EQ(opened.reader->parent()->parent()->kind(), ImageKind::RAW);
        } else {
            EXPECT_FALSE(opened.reader);
            EXPECT_EQ(opened.untrustedFile, fs::canonical(base).string()) << opened.message;
        }
    }
}

} // namespace
} // namespace imagrex::test
