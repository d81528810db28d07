/*
 * Tests for the raw recovery page and its signature definitions editor, run on the carving
 * fixture's disk, with scripted dialogs standing in for every file, folder and message box. The
 * RawPage fixture opens the image's volume list first and only then builds the page, because the
 * page reads the image the application state holds. The parse helper waits on the page's
 * workFinished signal, and two tree helpers read the page's browse tree by item text. The editor
 * tests write signature records to a temporary file, and the page later parses that file in place
 * of its defaults. A last test checks qtFileFilter's conversion of description and pattern pairs
 * into Qt filter strings.
 */
#include "app/CCheckListCtrl.h"
#include "app/CVexmendApp.h"
#include "app/CXHtmlTree.h"
#include "app/DriveParsingModes.h"
#include "app/PopulateDriveDlg.h"
#include "app/QtUserDialogs.h"
#include "app/RawRecoveryDialog.h"
#include "app/RawSettingDlg.h"
#include "app/VhdInputDialog.h"
#include "app/VolumeScanDlg.h"
#include "core/Sha256.h"
#include "core/WizardState.h"
#include "raw/CarvedView.h"
#include "raw/SignatureRecord.h"

#include "TestSupport.h"
#include "app/GuiTestSupport.h"
#include "app/ScriptedDialogs.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace imagrex {
namespace {

using test::fixture;
using test::screenshot;
using test::settle;
using test::TempDir;

// Each test gets its own application through RunningApp. The context and the page are kept as
// members so that they outlive any editor made from them inside a test.
class RawPage : public test::RunningApp {
protected:
    // The raw recovery page of the carving fixture's whole disk (its volume
    // list finds no file system: the volume is given as a row would give it).
    RawRecoveryDialog* rawPage() {
        // This must come first: it opens carve.vdi in the application state, and the context
        // copied from that state is what the page reads.
        test::openVolumeList(*app, "carve.vdi");
        context = std::make_unique<WizardContext>(WizardContext{app->state(), dialogs});
        // The volume is given as a row would give it: the kind "RAW", then the row's other fields.
        page = std::make_unique<RawRecoveryDialog>(*context, nullptr, VolumeRecord{"RAW", "0", "8", 0});
        return page.get();
    }
    // The spy is made before parse() so that a workFinished sent while parse() runs is still
    // counted. The wait only happens when the page went busy, because parse() refuses some inputs
    // at once and then no signal comes. A failed ASSERT here returns from this helper only, but it
    // still fails the test.
    void parse() {
        QSignalSpy finished(page.get(), &RawRecoveryDialog::workFinished);
        page->parse();
        if (page->busy()) {
            ASSERT_TRUE(finished.wait(60000));
        }
    }
    // Searches only the direct children of parent and returns the first one whose text matches. It
    // returns 0 when none matches, and the tests treat 0 as "no such item".
    TreeItemId child(TreeItemId parent, const std::string& text) {
        for (TreeItemId id : page->browseTree().children(parent))
            if (page->browseTree().item(id)->text == text) return id;
        return 0;
    }
    // The children's texts in the tree's own order, so a test can compare a whole category row
    // list at once.
    std::vector<std::string> texts(TreeItemId parent) {
        std::vector<std::string> list;
        for (TreeItemId id : page->browseTree().children(parent)) list.push_back(page->browseTree().item(id)->text);
        return list;
    }

    std::unique_ptr<WizardContext> context; // made once the application runs
    std::unique_ptr<RawRecoveryDialog> page;
};

TEST_F(RawPage, ParseFindsThePlantedFilesByCategoryAndSaveWritesTheChecked) {
    ASSERT_NE(rawPage(), nullptr);
    // Before any parse, the status shows the first text, the built-in definitions are chosen and
    // the progress bar is hidden.
    EXPECT_EQ(page->statusLabel()->text().toStdString(), kRawFirstStatus);
    EXPECT_TRUE(page->loadDefaults()->isChecked());
    EXPECT_TRUE(page->progressBar()->isHidden());
    parse();
    const std::vector<TreeItemId> top = page->browseTree().topLevel();
    // One top-level item, the root, with one child for each category.
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(page->browseTree().item(top[0])->text, kRawRootText);
    // A category that found files shows its count in brackets. Video and Other found none and show
    // their bare names.
    EXPECT_EQ(texts(top[0]), (std::vector<std::string>{"Images (7)", "Documents (1)", "Archives (1)", "Audio (1)", "Video", "Other"}));
    // rfind with position 0 is a prefix test: the status starts with kRawDoneStatus and may go on
    // with more text.
    EXPECT_EQ(page->statusLabel()->text().toStdString().rfind(kRawDoneStatus, 0), 0u);
    EXPECT_TRUE(page->progressBar()->isHidden());

    // A category's label lists its files by name.
    const TreeItemId images = child(top[0], "Images (7)");
    // The list rows come back in carving order; the first row's name is the one the carver gave
    // it.
    page->labelClicked(images);
    ASSERT_EQ(page->listModel()->rows().size(), 7u);
    EXPECT_EQ(page->listModel()->rows()[0].name.toStdString(), "77813 .jpg");

    // Nothing checked: Save says so. Checking a category checks its files.
    page->save();
    // With nothing checked, Save only shows a message and starts no work, so there is nothing to
    // wait for.
    EXPECT_EQ(dialogs.messages.back(), kNothingChecked);
    page->browseTree().setCheck(child(top[0], "Audio (1)"), true);
    // Checking the Images category checks each of its children, and one BMP inside it is looked up
    // to prove that.
    page->browseTree().setCheck(images, true);
    EXPECT_TRUE(page->browseTree().isChecked(child(images, "137728 .bmp")));
    TempDir out;
    dialogs.folders = {out.path().string()};
    // The spy is made before save() for the same reason as in parse().
    QSignalSpy saved(page.get(), &RawRecoveryDialog::workFinished);
    page->save();
    ASSERT_TRUE(saved.wait(60000));
    // The BMP cut off at the disk's end is written and counted as damaged.
    EXPECT_EQ(dialogs.messages.back().rfind("work done: 7 written, 1 damaged", 0), 0u) << dialogs.messages.back();
    // Saved files go into a folder named by the category label, count included. A file's saved
    // name can differ from its row name in the list.
    const auto wav = out.path() / "Audio (1)" / "504.wav";
    // Equal hashes show that the carved WAV is byte for byte the file planted in the fixture.
    EXPECT_EQ(sha256OfFile(wav.string()), sha256OfFile(fixture("planted/tone.wav").string()));
    EXPECT_TRUE(std::filesystem::exists(out.path() / "Images (7)" / "152.jpg"));
    // Archives was never checked, so not even its folder is made.
    EXPECT_FALSE(std::filesystem::exists(out.path() / "Archives (1)"));
    page->resize(1000, 620);
    page->labelClicked(images);
    QCoreApplication::processEvents();
    screenshot(page.get(), "10-raw-recovery-page");
}

TEST_F(RawPage, TheEditorsRecordsCarveAndBadDefinitionsAreRefused) {
    ASSERT_NE(rawPage(), nullptr);
    TempDir dir;
    const std::string mine = (dir.path() / "mine.txt").string();
    {
        // A Save before any file was chosen only says so and writes nothing.
        RawSettingDlg editor(*context, page.get());
        editor.save();
        EXPECT_EQ(dialogs.messages.back(), kNoFileChosen);
        // The image being read is refused, under any name: it stays as it was.
        const std::filesystem::path image = fixture("carve.vdi");
        // The image's size is taken now and checked again after the refusals, to prove that
        // nothing was written to it.
        const auto imageSize = std::filesystem::file_size(image);
        const std::filesystem::path link = dir.path() / "link-to-image.txt";
        // A symlink to the image is refused just as the image itself is, so the check follows the
        // link to the file it points at.
        std::filesystem::create_symlink(image, link);
        for (const std::filesystem::path& chosen : {image, link}) {
            dialogs.files = {chosen.string()};
            editor.chooseFile();
            EXPECT_EQ(dialogs.messages.back(), kDefinitionsFileIsImage) << chosen;
            EXPECT_TRUE(editor.path()->text().isEmpty()) << chosen;
        }
        editor.save();
        EXPECT_EQ(dialogs.messages.back(), kNoFileChosen);
        EXPECT_EQ(std::filesystem::file_size(image), imageSize);
        dialogs.files = {mine};
        editor.chooseFile();
        EXPECT_EQ(editor.path()->text().toStdString(), mine);
        editor.save();
        // A file is chosen but the record has no extension yet, so Save refuses it.
        EXPECT_EQ(dialogs.messages.back(), kExtensionMissing);
        editor.extension()->setText("gif");
        editor.startSignature()->setText("0x47,0x49,0x46,0x38");
        editor.endSignature()->setText("0x00,0x3B");
        editor.category()->setText("Pictures");
        editor.save();
        EXPECT_EQ(dialogs.messages.back(), kRecordSaved);
        editor.extension()->setText("wav");
        // The second record gives its start signature without the prefix the first one used, and
        // no end signature; size offset, size length, header size and approximate size stand in
        // for the end.
        editor.startSignature()->setText("52,49,46,46");
        editor.endSignature()->clear();
        editor.sizeOffset()->setText("4");
        editor.sizeLength()->setText("4");
        editor.headerSize()->setText("8");
        editor.approxSize()->setText("1048576");
        editor.category()->setText("Sounds");
        editor.save();
        editor.resize(560, 600);
        screenshot(&editor, "11-signature-editor");
    }
    // Checked once the editor is gone: each saved record takes exactly SignatureRecord::kBytes, so
    // two saves make 2 × kBytes.
    EXPECT_EQ(std::filesystem::file_size(mine), 2 * SignatureRecord::kBytes);
    // A second editor adds to the file: its records stay.
    {
        RawSettingDlg editor(*context, page.get());
        dialogs.files = {mine};
        editor.chooseFile();
        editor.extension()->setText("pdf");
        editor.startSignature()->setText("25,50,44,46");
        editor.category()->setText("Papers");
        editor.save();
    }
    // Three records now, so the second editor appended to the file rather than replacing what was
    // there.
    EXPECT_EQ(std::filesystem::file_size(mine), 3 * SignatureRecord::kBytes);

    // With the defaults unchecked, only the file's three records are used. Pictures and Sounds
    // each find one file, and Papers finds none, so it has no count.
    page->loadDefaults()->setChecked(false);
    page->pathEdit()->setText(QString::fromStdString(mine));
    parse();
    const TreeItemId root = page->browseTree().topLevel().at(0);
    EXPECT_EQ(texts(root), (std::vector<std::string>{"Pictures (1)", "Sounds (1)", "Papers"}));

    dialogs.messages.clear();
    page->pathEdit()->setText(QString::fromStdString((dir.path() / "missing.txt").string()));
    page->parse();
    // A file that cannot be opened gives exactly one message, starts no work and leaves Back
    // usable.
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{kCannotOpenDefinitions});
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(page->backButton()->isEnabled());
    page->pathEdit()->clear();
    dialogs.messages.clear();
    // With the defaults unchecked and no path given, the page has no definitions at all and says
    // so.
    page->parse();
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{kNoDefinitions});
}

// Opening a pipe waits for its other end: the editor and the page refuse a
// pipe or a folder before they open it.
TEST_F(RawPage, DefinitionsFilesThatAreNoFilesAreRefusedWithoutWaiting) {
    ASSERT_NE(rawPage(), nullptr);
    TempDir dir;
    // 0600 gives the pipe read and write rights for its owner only. The test stops here if the
    // pipe cannot be made.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.txt").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path() / "folder.txt");
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {dir.path() / "pipe.txt", "is a pipe, not a file: save it to a file first"},
        {dir.path() / "folder.txt", "is a folder, not a file"},
    };
    for (const auto& [file, reason] : cases) {
        SCOPED_TRACE(file.string());
        {
            RawSettingDlg editor(*context, page.get());
            dialogs.files = {file.string()};
            editor.chooseFile();
            // The editor's message is the chosen path, a space, then the reason, and the path box
            // stays empty.
            EXPECT_EQ(dialogs.messages.back(), file.string() + " " + reason);
            EXPECT_TRUE(editor.path()->text().isEmpty());
        }
        dialogs.messages.clear();
        // The defaults are turned off so that the page really tries the pipe or the folder as its
        // definitions file.
        page->loadDefaults()->setChecked(false);
        page->pathEdit()->setText(QString::fromStdString(file.string()));
        page->parse();
        // The page's message reuses the editor's reason behind kCannotOpenDefinitions and ": it ".
        EXPECT_EQ(dialogs.messages, std::vector<std::string>{std::string(kCannotOpenDefinitions) + ": it " + reason});
        EXPECT_FALSE(page->busy());
    }
}

// Each description|pattern pair becomes "description (patterns)", pairs are joined by ";;", the
// ";" between patterns becomes a space, and the trailing "||" ends the list. For example,
// "Images|*.png;*.jpg|All|*||" gives "Images (*.png *.jpg);;All (*)". A string with no "|" is
// passed on unchanged. Patterns are kept as written, so "*txt" stays without its dot.
TEST(FileFilter, PairsOfDescriptionAndPatternBecomeQtFilters) {
    struct Case {
        const char* given;
        const char* expected;
    } cases[] = {
        {".Text Files (*.txt)|*txt||", ".Text Files (*.txt) (*txt)"},
        {"Images|*.png;*.jpg|All|*||", "Images (*.png *.jpg);;All (*)"},
        {"Disk images (*.vdi *.vhd)", "Disk images (*.vdi *.vhd)"},
    };
    for (const Case& c : cases) EXPECT_EQ(qtFileFilter(c.given).toStdString(), c.expected) << c.given;
}

} // namespace
} // namespace imagrex
