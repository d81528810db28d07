/*
 * Checks how the tool treats inputs that are not plain image files: pipes, sockets, folders,
 * character devices and links to them, a pipe or a file as standard input, a signature definitions
 * file of the wrong kind, and QCOW2 overlays whose backing file lies outside the image's folder.
 * Refusals must give status 2, nothing on stdout and one exact line on stderr. cliNoWait wraps the
 * tool in timeout so that a blocking open of a FIFO ends with status 124 instead of hanging. The
 * OutsideBacking layout builds an overlay whose raw backing file sits in a sibling folder, which
 * is read only when allowed by --parent.
 */
#include "cli/CliTestSupport.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;

// The command line, ended by timeout should it ever wait on its input (a
// pipe opened for reading waits for a writer): status 124 then, not a hang.
CommandResult cliNoWait(const std::string& arguments) {
    // timeout kills the tool after 120 s and then exits with 124, which fails the status-2 checks
    // instead of stalling the suite.
    return runCommand("timeout 120 " + shellQuote(IMAGREX_CLI) + " " + arguments);
}


TEST(CliInputs, AnImageThatIsNoFileIsRefusedAtOnceWithExitStatusTwo) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.raw").c_str(), 0600), 0);
    ASSERT_TRUE(makeSocket(dir / "socket.vdi"));
    fs::create_directory(dir / "folder.vdi");
    // A link to the pipe gets the pipe message but under the link's own path.
    fs::create_symlink(dir / "pipe.raw", dir / "link.vdi");
    // Through a link, /dev/zero is still seen as a character device, whatever the .img name
    // suggests.
    fs::create_symlink("/dev/zero", dir / "zero.img");
    const std::string pipe = "is a pipe: reading an image from a pipe is not supported; save it to a file first";
    const struct {
        fs::path image;
        std::string message;
    } cases[] = {
        {dir / "pipe.raw", (dir / "pipe.raw").string() + " " + pipe},
        {dir / "link.vdi", (dir / "link.vdi").string() + " " + pipe},
        {dir / "socket.vdi", (dir / "socket.vdi").string() + " is a socket, not a file"},
        {"/dev/zero", "/dev/zero is a character device, not a file"},
        {dir / "zero.img", (dir / "zero.img").string() + " is a character device, not a file"},
        {dir / "folder.vdi", (dir / "folder.vdi").string() + " is a folder, not a file"},
    };
    for (const auto& c : cases) {
        // Every input is tried with four commands; each must refuse it the same way.
        for (const std::string& command : {std::string("info "), std::string("volumes --raw "), std::string("ls --volume 0 "),
                                           std::string("export --into ") + shellQuote(dir.path().string()) + " "}) {
            SCOPED_TRACE(command + c.image.string());
            CommandResult r = cliNoWait(command + shellQuote(c.image.string()));
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "imagrex-cli: " + c.message + "\n");
        }
    }
    // The --into folder must not gain a file named after the pipe.
    EXPECT_FALSE(fs::exists(dir / "pipe.raw.img")) << "nothing is exported from a pipe";
}

TEST(CliInputs, StandardInputIsReadWhenItIsAFileAndRefusedWhenItIsAPipe) {
    const std::string vdi = image("vdi-dynamic.vdi");
    // In braces: runCommand gives the whole line /dev/null as its input.
    CommandResult piped = runCommand("{ cat " + vdi + " | timeout 120 " + shellQuote(IMAGREX_CLI) + " info -; }");
    EXPECT_EQ(piped.status, 2);
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, "imagrex-cli: standard input is a pipe: reading an image from a pipe is not supported; save it to "
                         "a file first\n");
    // The pipe is refused before any format check, so no "not a disk image" text appears.
    EXPECT_EQ(piped.err.find("not a disk image"), std::string::npos);

    // Redirected from the file, standard input is a regular file and gives the same output as
    // naming the path.
    CommandResult redirected = runCommand("{ timeout 120 " + shellQuote(IMAGREX_CLI) + " info - < " + vdi + "; }");
    EXPECT_EQ(redirected.status, 0) << redirected.err;
    EXPECT_EQ(redirected.out, cli("info " + vdi).out);
}

TEST(CliInputs, ASignatureFileThatIsNoFileIsRefusedWithExitStatusTwo) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "mine.txt").c_str(), 0600), 0);
    fs::create_directory(dir / "defs");
    for (const auto& [file, what] : {std::pair{dir / "mine.txt", "is a pipe, not a file"},
                                     std::pair{dir / "defs", "is a folder, not a file"},
                                     std::pair{fs::path("/dev/zero"), "is a character device, not a file"}}) {
        SCOPED_TRACE(file.string());
        // Only the --signatures file is at fault here; a FIFO opened for reading would wait for a
        // writer, hence cliNoWait.
        CommandResult r = cliNoWait("carve " + image("carve.vdi") + " --whole-disk --no-defaults --signatures " +
                                    shellQuote(file.string()) + " --out " + shellQuote((dir / "out").string()));
        EXPECT_EQ(r.status, 2) << r.err;
        // The message names the file as given and what kind of file it is.
        EXPECT_NE(r.err.find("cannot open the signature definitions file " + file.string() + ": it " + what), std::string::npos)
            << r.err;
    }
}

// A QCOW2 overlay whose raw backing file lies in another folder: anything at
// all could stand there (a key, a password file).
struct OutsideBacking {
    // Copies disk.raw into elsewhere and writes an overlay in image that names the copy by its
    // absolute path.
    OutsideBacking() {
        fs::create_directory(dir / "image");
        fs::create_directory(dir / "elsewhere");
        fs::copy_file(fixture("disk.raw"), dir / "elsewhere" / "disk.raw");
        writeQcow2Naming("raw-backed.qcow2", overlay, (dir / "elsewhere" / "disk.raw").string());
    }
    TempDir dir;
    // dir is declared first, so it is built before overlay's initializer uses it.
    fs::path overlay = dir / "image" / "overlay.qcow2";
    // The refusal names the backing file by its canonical path, so the expected text is built with
    // fs::canonical.
    std::string backing() const { return fs::canonical(dir / "elsewhere" / "disk.raw").string(); }
};

TEST(CliParent, ARawBackingFileOutsideTheImagesFolderIsRefusedWithoutParent) {
    OutsideBacking layout;
    const std::string out = (layout.dir / "out.img").string();
    const std::string refusal = "imagrex-cli: cannot read " + layout.overlay.string() + ": the parent image " + layout.backing() +
                                " lies outside the image's folder and is not a disk image of a supported kind: since an image "
                                "can name any file, such a file is read only when you allow it (give --parent " +
                                layout.backing() + " to allow it)\n";
    // info, volumes and export all give the same refusal; only export takes an output path as a
    // second operand.
    for (const std::string command : {"info", "volumes", "export --quiet"}) {
        SCOPED_TRACE(command);
        CommandResult r = cliNoWait(command + " " + shellQuote(layout.overlay.string()) +
                                    (command.starts_with("export") ? " " + shellQuote(out) : std::string()));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refusal);
    }
    // The refusal comes before export writes anything.
    EXPECT_FALSE(fs::exists(out)) << "nothing of the refused file is exported";
}

TEST(CliParent, ParentAllowsTheFileWhateverCommandItFollowsAndMayBeRepeated) {
    OutsideBacking layout;
    const std::string overlay = shellQuote(layout.overlay.string());
    // Given by a path that reaches it through a link, among other allowed files.
    fs::create_symlink(layout.dir / "elsewhere", layout.dir / "shortcut");
    // Two --parent options: an unrelated file is harmless, and the second reaches disk.raw through
    // the shortcut link and still allows it.
    const std::string allow = " --parent /etc/hostname --parent " + shellQuote((layout.dir / "shortcut" / "disk.raw").string());

    // --parent comes before the image here and after the operands in export, so its position does
    // not matter.
    CommandResult info = cliNoWait("info" + allow + " " + overlay);
    EXPECT_EQ(info.status, 0) << info.err;
    // The Parent line names the file by its path without the link and reports its kind as RAW.
    EXPECT_NE(info.out.find("\nParent: " + (layout.dir / "elsewhere" / "disk.raw").string() + " (RAW)\n"), std::string::npos)
        << info.out;

    const std::string out = (layout.dir / "out.img").string();
    CommandResult exported = cliNoWait("export " + overlay + " " + shellQuote(out) + allow);
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The exported image must equal the raw-backed.raw fixture byte for byte.
    EXPECT_TRUE(readWholeFile(out) == readWholeFile(fixture("raw-backed.raw")));

    // With a raw disk that has a volume under the overlay, the volume is found and its files listed.
    fs::remove(layout.dir / "elsewhere" / "disk.raw");
    // The backing file is replaced by a raw export of fat12.vdi, so the overlay should show that
    // disk's volume.
    ASSERT_EQ(cli("export " + image("fat12.vdi") + " " + shellQuote((layout.dir / "elsewhere" / "disk.raw").string())).status, 0);
    CommandResult volumes = cliNoWait("volumes " + overlay + allow);
    EXPECT_EQ(volumes.status, 0) << volumes.err;
    // The volumes and the listing through the overlay must match those of fat12.vdi itself.
    EXPECT_EQ(volumes.out, cli("volumes " + image("fat12.vdi")).out);
    EXPECT_EQ(lines(volumes.out).size(), 1u) << volumes.out;
    CommandResult files = cliNoWait("ls --volume 0 -r " + overlay + allow);
    EXPECT_EQ(files.status, 0) << files.err;
    EXPECT_EQ(files.out, cli("ls --volume 0 -r " + image("fat12.vdi")).out);

    CommandResult missingValue = cliNoWait("info " + overlay + " --parent");
    // A missing option value is a usage error, status 1, distinct from the status 2 of a refused
    // input.
    EXPECT_EQ(missingValue.status, 1);
    EXPECT_NE(missingValue.err.find("--parent needs a value"), std::string::npos) << missingValue.err;
}

TEST(CliParent, ParentsBesideTheImageOrRecognisedByContentNeedNoParentOption) {
    TempDir dir;
    fs::create_directory(dir / "image");
    fs::create_directory(dir / "elsewhere");
    fs::copy_file(fixture("disk.raw"), dir / "image" / "disk.raw");
    fs::copy_file(fixture("raw-backed.qcow2"), dir / "image" / "raw-backed.qcow2");
    fs::copy_file(fixture("base.qcow2"), dir / "elsewhere" / "base.qcow2");
    // raw-backed.qcow2 has its raw parent beside it, and overlay.qcow2 names a QCOW2 parent in
    // another folder; both should open without --parent.
    writeQcow2Naming("overlay.qcow2", dir / "image" / "overlay.qcow2", (dir / "elsewhere" / "base.qcow2").string());
    for (const char* name : {"raw-backed.qcow2", "overlay.qcow2"}) {
        SCOPED_TRACE(name);
        CommandResult r = cliNoWait("info " + shellQuote((dir / "image" / name).string()));
        EXPECT_EQ(r.status, 0) << r.err;
        // Each info output must report a Parent line.
        EXPECT_NE(r.out.find("\nParent: "), std::string::npos) << r.out;
    }
}

} // namespace
} // namespace imagrex::test
