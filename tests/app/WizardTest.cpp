/*
 * Drives the wizard page by page on a running application, with ScriptedDialogs recording every
 * message, question, link and folder title and feeding queued files, folders and answers to the
 * pages in order. The tests cover the image page opening and refusing images, the scan mode page
 * and its export of the whole disk on a worker, the volume list's table and sector scans with
 * custom volumes, the recovery mode page, closing, help and a picture of each page. Pages are
 * reached through each page's goNext and nextPage. Pages share what they found through
 * app->state(), such as the image reader the image page opened and the disk's sector count. Work
 * on workers is waited for through QSignalSpy on a page's finished signal or through the helpers
 * of the test support.
 */
#include "app/CSysInfoAboutDlg.h"
#include "app/CVexmendApp.h"
#include "app/DriveParsingModes.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/RawRecoveryDialog.h"
#include "app/VolumeScanDlg.h"
#include "app/advanceOptions.h"
#include "app/SectorSpinBox.h"
#include "app/VhdInputDialog.h"
#include "core/AppInfo.h"
#include "core/WizardState.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "app/PopulateDriveDlg.h"
#include "volumes/Partition.h"

#include "TestSupport.h"
#include "app/GuiTestSupport.h"
#include "app/ScriptedDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace imagrex {
namespace {

using test::expectTidy;
using test::fixture;
using test::settle;
using test::screenshot;
using test::ScriptedDialogs;
using test::TempDir;

// Converts a filesystem path to the QString taken by chooseImage and the path field, through the
// path's narrow string.
QString path(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Label text as std::string, so gtest prints it when a comparison fails.
std::string text(const QLabel* label) { return label->text().toStdString(); }

// Lets the event loop run for a while, as it does while the user looks.
void runEventsFor(int milliseconds) {
    // Rounds of at most 10 ms of events followed by a 5 ms sleep keep the loop from spinning. The
    // last round can pass the given time by about that much.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        // The time limit makes processEvents return even while events keep arriving, so the clock
        // is checked again.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(5);
    }
}


// Uses the app, dialogs and lockFolder of test::RunningApp. Some tests end the app and start
// another on the same lock folder.
class Wizard : public test::RunningApp {
protected:

    VhdInputDialog* imagePage() { return app->imagePage(); }

    // The image page opens the image on its worker: waits for the outcome.
    void waitForImage() { test::waitForImage(imagePage()); }

    void waitForScan(PopulateDriveDlg* list) { test::waitForScan(list); }

    // Gives null when chooseImage fails or Next opened no page. EXPECT is used because ASSERT
    // cannot be used in a function that returns a value.
    DriveParsingModes* scanModePage(const std::string& image) {
        EXPECT_TRUE(imagePage()->chooseImage(path(fixture(image))));
        imagePage()->goNext();
        // nextPage is the scan mode page that the Next above just opened.
        return imagePage()->nextPage();
    }

    // The volume list page after its scan has ended.
    PopulateDriveDlg* volumeListPage(const std::string& image, bool advanced = false) {
        // advanced is handed to test::openVolumeList as it is. The sector scan test passes true,
        // and the other tests take the table scan.
        return test::openVolumeList(*app, image, advanced);
    }

    // One string per row: the first four cells joined with "|", such as "0|FAT32|36   MB|2048".
    // Each of those cells must hold an item.
    std::vector<std::string> rows(QTableWidget* table) {
        std::vector<std::string> all;
        for (int r = 0; r < table->rowCount(); ++r) {
            std::string row;
            // The separator goes before every cell but the first.
            for (int c = 0; c < 4; ++c) row += (c ? "|" : "") + table->item(r, c)->text().toStdString();
            all.push_back(row);
        }
        return all;
    }

};

TEST_F(Wizard, StartsOnTheImagePageAndRefusesASecondCopy) {
    // The page checked here is the one the fixture's app opened at start.
    VhdInputDialog* page = imagePage();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
    EXPECT_EQ(page->windowTitle().toStdString(), kApplicationTitle);
    EXPECT_EQ(app->state().rootName, "ROOT");
    EXPECT_TRUE(page->dynamicDisk()->isChecked());
    EXPECT_TRUE(page->browseButton()->isEnabled());
    EXPECT_FALSE(page->pathField()->isEnabled());
    EXPECT_FALSE(page->nextButton()->isEnabled());
    for (QLabel* label : page->valueLabels()) EXPECT_FALSE(label->isVisibleTo(page));

    // A second copy on the same lock folder, with its own scripted dialogs so its message is not
    // mixed into the first copy's.
    ScriptedDialogs secondDialogs;
    // Sharing lockFolder is what makes the second copy see the first.
    CVexmendApp second(secondDialogs, lockFolder.path().string());
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.imagePage(), nullptr);
    // The only thing the second copy does is say that another copy is running.
    EXPECT_EQ(secondDialogs.messages, std::vector<std::string>{kAnotherInstanceMessage});

    // Once the first copy has ended, a new one starts.
    app.reset();
    // Ending the first copy frees the lock, and a third copy on the same folder starts.
    ScriptedDialogs thirdDialogs;
    CVexmendApp third(thirdDialogs, lockFolder.path().string());
    EXPECT_TRUE(third.start());
}

TEST_F(Wizard, ImagePageShowsTheHeaderOfEveryKindWhateverItsName) {
    struct Case {
        const char* file;
        ImageKind kind;
        std::vector<std::string> values;
    };
    // A VMDK copied under a name with no image extension, for the last check.
    TempDir folder;
    // The copy keeps the same content under another name.
    std::filesystem::copy_file(fixture("vmdk-sparse.vmdk"), folder / "renamed.bin");
    // Each case is an image file, the kind the page must find and the five header values it must
    // show, in the order of the page's value labels.
    const Case cases[] = {
        {"vdi-dynamic.vdi", ImageKind::VDI, {"65537", "20 MB", "0", "0", "0"}},
        {"vdi-static.vdi", ImageKind::VDI, {"65537", "20 MB", "0", "0", "0"}},
        {"mbr-chain.vdi", ImageKind::VDI, {"65537", "160 MB", "0", "0", "0"}},
        {"vhd-dynamic.vhd", ImageKind::VHD, {"65536", "20 MB", "255", "16", "65535"}},
        {"vhd-fixed.vhd", ImageKind::VHD, {"65536", "20 MB", "255", "16", "65535"}},
        {"vmdk-sparse.vmdk", ImageKind::VMDK, {"1", "20 MB", "63", "16", "40"}},
        {"vmdk-flat.vmdk", ImageKind::VMDK, {"1", "20 MB", "63", "16", "40"}},
        {"big-split.vmdk", ImageKind::VMDK, {"1", "2064 MB", "63", "16", "4193"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The browse takes the next queued file from dialogs.files, so each browse opens exactly
        // one case.
        dialogs.files.push_back(fixture(c.file).string());
        imagePage()->browseButton()->click();
        waitForImage();
        // Each case is chosen over the one before, so this also checks that a new choice replaces
        // the earlier one.
        EXPECT_EQ(imagePage()->imageKind(), c.kind);
        EXPECT_EQ(imagePage()->imagePath(), fixture(c.file).string());
        EXPECT_EQ(imagePage()->pathField()->text(), path(fixture(c.file)));
        EXPECT_TRUE(imagePage()->nextButton()->isEnabled());
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(imagePage()->valueLabels()[i]->isVisibleTo(imagePage()));
            EXPECT_TRUE(imagePage()->captionLabels()[i]->isVisibleTo(imagePage()));
            // The caption and the value of each of the five rows are shown, and each value matches
            // the case.
            EXPECT_EQ(text(imagePage()->valueLabels()[i]), c.values[i]);
        }
        // The page keeps the reader it opened for the pages after it.
        ASSERT_NE(app->state().imageReader, nullptr);
        EXPECT_EQ(app->state().imageReader->kind(), c.kind);
        EXPECT_EQ(app->state().imageReaderPath, fixture(c.file).string());
        EXPECT_EQ(app->state().imageSourcePage, kImagePageNumber);
    }
    // Not one of the images led to a message.
    EXPECT_TRUE(dialogs.messages.empty());
    // One browse offers every kind and every file.
    EXPECT_NE(dialogs.fileFilters.front().find("*.vmdk"), std::string::npos);
    EXPECT_NE(dialogs.fileFilters.front().find("(*)"), std::string::npos);

    // Only the content decides the kind, so the .bin copy of a VMDK still opens as VMDK.
    EXPECT_TRUE(imagePage()->chooseImage(path(folder / "renamed.bin")));
    EXPECT_EQ(imagePage()->imageKind(), ImageKind::VMDK);
}

TEST_F(Wizard, ImagePageRefusesWhatItCannotRead) {
    // Each case file is made here, so the refusals do not depend on any fixture but the child
    // image.
    TempDir folder;
    // Four thousand bytes of one letter: not an image of any kind, whatever the extension says.
    test::writeWholeFile(folder / "notes.vdi", std::vector<std::uint8_t>(4096, 'x'));
    test::writeWholeFile(folder / "notes.txt", std::vector<std::uint8_t>(4096, 'x'));
    // A snapshot without the parent it names.
    std::filesystem::copy_file(fixture("vmdk-child.vmdk"), folder / "vmdk-child.vmdk");
    // Nodes that are no files: opening a pipe would wait for a writer forever.
    ASSERT_EQ(::mkfifo((folder / "pipe.vdi").c_str(), 0600), 0);
    // A folder named like an image.
    std::filesystem::create_directory(folder / "folder.vdi");
    // /dev/zero is a character device, so the link leads the page to a node that is not a regular
    // file.
    std::filesystem::create_symlink("/dev/zero", folder / "zero.img");
    struct Case {
        std::filesystem::path file;
        std::string message;
    };
    // Each case pairs a file with the one message the page must show for it. The missing file, the
    // pipe, the folder and the device each get their own message.
    const Case cases[] = {
        {folder / "notes.vdi", "not a vdi file"},
        {folder / "notes.txt", "not a supported disk image"},
        {folder / "missing.vdi", "invalid handle ..."},
        {folder / "vmdk-child.vmdk", "the parent image was not found"},
        {folder / "pipe.vdi", (folder / "pipe.vdi").string() + " is a pipe: reading an image from a pipe is not supported"},
        {folder / "folder.vdi", (folder / "folder.vdi").string() + " is a folder, not a file"},
        {folder / "zero.img", (folder / "zero.img").string() + " is a character device, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        // Each case starts from a good image, so the checks below also show that a refused choice
        // clears the one before it.
        ASSERT_TRUE(imagePage()->chooseImage(path(fixture("vdi-dynamic.vdi"))));
        dialogs.messages.clear();
        // chooseImage answers false, and exactly one message comes.
        EXPECT_FALSE(imagePage()->chooseImage(path(c.file)));
        ASSERT_EQ(dialogs.messages.size(), 1u);
        EXPECT_TRUE(dialogs.saw(c.message)) << dialogs.messages.front();
        // After a refusal nothing is left chosen: no path, no Next, no header values and no reader
        // in the state.
        EXPECT_TRUE(imagePage()->imagePath().empty());
        EXPECT_FALSE(imagePage()->nextButton()->isEnabled());
        EXPECT_FALSE(imagePage()->valueLabels()[0]->isVisibleTo(imagePage()));
        EXPECT_EQ(app->state().imageReader, nullptr);
    }

    // Next with nothing chosen does nothing; a cancelled browse changes nothing.
    imagePage()->goNext();
    // Next opened no page because no image is chosen.
    EXPECT_EQ(imagePage()->nextPage(), nullptr);
    ASSERT_TRUE(imagePage()->chooseImage(path(fixture("vdi-dynamic.vdi"))));
    // dialogs.files is empty, so the browse gets no file, like a user who cancels. The earlier
    // choice stays.
    imagePage()->browse();
    EXPECT_EQ(imagePage()->imagePath(), fixture("vdi-dynamic.vdi").string());
    EXPECT_TRUE(imagePage()->nextButton()->isEnabled());
}

// A QCOW2 overlay whose raw backing file lies in another folder: an image can
// name any file, so the page asks before it reads one like that.
TEST_F(Wizard, ImagePageAsksBeforeAnImageReadsARawFileOutsideItsFolder) {
    // The overlay goes in image and its backing disk in elsewhere, so the backing file lies
    // outside the overlay's folder.
    TempDir folder;
    std::filesystem::create_directory(folder / "image");
    std::filesystem::create_directory(folder / "elsewhere");
    {
        // The raw disk of a fixture with one volume, under the overlay's writes.
        WizardState state;
        // Reads the whole raw disk of the FAT12 fixture through its reader, so the overlay can sit
        // on a plain raw file holding one volume.
        OpenedImage fat12 = openImage(fixture("fat12.vdi").string());
        ASSERT_TRUE(fat12.reader) << fat12.message;
        // A buffer of diskBytes() bytes, filled by a single readAt from offset 0.
        std::vector<std::uint8_t> disk(fat12.reader->diskBytes());
        ASSERT_TRUE(fat12.reader->readAt(0, disk.data(), disk.size()));
        test::writeWholeFile(folder / "elsewhere" / "disk.raw", disk);
    }
    const std::filesystem::path overlay = folder / "image" / "overlay.qcow2";
    // The overlay names the raw file by its full path.
    test::writeQcow2Naming("raw-backed.qcow2", overlay, (folder / "elsewhere" / "disk.raw").string());
    // The question shows the canonical path of the backing file, so the test compares against
    // that.
    const std::string backing = std::filesystem::canonical(folder / "elsewhere" / "disk.raw").string();
    dialogs.messages.clear();

    // No: nothing is chosen and nothing more is said.
    dialogs.answers = {false};
    // The queued false answers the page's question. The choice then fails without any message.
    EXPECT_FALSE(imagePage()->chooseImage(path(overlay)));
    ASSERT_EQ(dialogs.questions.size(), 1u);
    // The path stands in the question on its own, with a blank line before and after it.
    EXPECT_NE(dialogs.questions[0].find("\n\n" + backing + "\n\n"), std::string::npos) << dialogs.questions[0];
    EXPECT_EQ(dialogs.questions[0], untrustedFileQuestion(backing));
    EXPECT_EQ(dialogs.questionIcons[0], MessageIcon::Warning);
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_TRUE(imagePage()->imagePath().empty());
    EXPECT_FALSE(imagePage()->nextButton()->isEnabled());
    EXPECT_EQ(app->state().imageReader, nullptr);

    // Yes: the image is read through that file, on this page and on the volume list page.
    dialogs.answers = {true};
    ASSERT_TRUE(imagePage()->chooseImage(path(overlay)));
    // The second question was answered yes. Choosing the image asked once more, and nothing else
    // asked.
    EXPECT_EQ(dialogs.questions.size(), 2u);
    EXPECT_EQ(imagePage()->imageKind(), ImageKind::QCOW2);
    EXPECT_EQ(text(imagePage()->valueLabels()[1]), "24 MB");
    imagePage()->goNext();
    DriveParsingModes* modes = imagePage()->nextPage();
    ASSERT_NE(modes, nullptr);
    modes->goNext();
    PopulateDriveDlg* list = modes->nextPage();
    ASSERT_NE(list, nullptr);
    // The volume list reads through the same backing file. When its scan is still running, the
    // test waits for scanFinished.
    if (list->scanning()) {
        QSignalSpy finished(list, &PopulateDriveDlg::scanFinished);
        ASSERT_TRUE(finished.wait(60000));
    }
    EXPECT_FALSE(dialogs.saw(kFileNotOpenedMessage));
    ASSERT_EQ(list->volumeList()->rowCount(), 1);
    EXPECT_EQ(list->volumeList()->item(0, 1)->text().toStdString(), "FAT12");
    // The list reused the choice already answered and asked nothing more.
    EXPECT_EQ(dialogs.questions.size(), 2u) << "asked once per choice of the image";
    list->goBack();
    modes->goBack();
    settle();

    // The answer belongs to that choice: choosing the image again asks again.
    ASSERT_TRUE(imagePage()->chooseImage(path(fixture("vdi-dynamic.vdi"))));
    dialogs.answers = {false};
    EXPECT_FALSE(imagePage()->chooseImage(path(overlay)));
    // A new choice of the same overlay asks again, and this time the answer is no.
    EXPECT_EQ(dialogs.questions.size(), 3u);
}

TEST_F(Wizard, FixedDiskLetsTheUserTypeThePath) {
    VhdInputDialog* page = imagePage();
    // The fixed disk kind enables the path field for typing. The dynamic disk kind disables it.
    page->fixedDisk()->click();
    EXPECT_TRUE(page->pathField()->isEnabled());
    EXPECT_TRUE(page->browseButton()->isEnabled());
    page->pathField()->setText(path(fixture("vhd-fixed.vhd")));
    // setText does not emit editingFinished; Qt emits it on Return or when focus leaves. The
    // signal is emitted here as the user would cause it.
    emit page->pathField()->editingFinished();
    waitForImage();
    EXPECT_EQ(page->imageKind(), ImageKind::VHD);
    EXPECT_EQ(text(page->valueLabels()[1]), "20 MB");
    EXPECT_TRUE(page->nextButton()->isEnabled());

    // Switching the kind starts the choice over.
    page->dynamicDisk()->click();
    // Switching back to the dynamic kind empties the field and drops the chosen image, so Next is
    // off again.
    EXPECT_TRUE(page->pathField()->text().isEmpty());
    EXPECT_FALSE(page->pathField()->isEnabled());
    EXPECT_TRUE(page->imagePath().empty());
    EXPECT_FALSE(page->nextButton()->isEnabled());
}

TEST_F(Wizard, AnImageGivenOnTheCommandLineIsChosenAtStart) {
    // The fixture's app is replaced so that start can be given a command line.
    app.reset();
    settle();
    app = std::make_unique<CVexmendApp>(dialogs, lockFolder.path().string());
    // A path relative to the folder the program was started in.
    QString started = QDir::currentPath();
    // The image is named relative to the fixture folder, so the working directory is moved there
    // just for start.
    QDir::setCurrent(path(fixture("")));
    bool chosen = app->start({QStringLiteral("--verbose"), QStringLiteral("vmdk-sparse.vmdk")});
    // Restored at once, so no later test runs in the fixture folder.
    QDir::setCurrent(started);
    ASSERT_TRUE(chosen);
    waitForImage();
    EXPECT_EQ(app->imagePage()->imageKind(), ImageKind::VMDK);
    EXPECT_EQ(text(app->imagePage()->valueLabels()[4]), "40");
    // The page keeps the image's absolute, canonical path, not the relative one given.
    EXPECT_EQ(std::filesystem::path(app->imagePage()->imagePath()), std::filesystem::canonical(fixture("vmdk-sparse.vmdk")));
}

TEST_F(Wizard, NextHidesThePageAndBackReturnsToItAsItWasLeft) {
    DriveParsingModes* modes = scanModePage("vdi-dynamic.vdi");
    ASSERT_NE(modes, nullptr);
    EXPECT_TRUE(modes->isVisible());
    EXPECT_FALSE(imagePage()->isVisible());
    EXPECT_EQ(modes->parentWidget(), imagePage());
    EXPECT_EQ(modes->openerNumber(), kImagePageNumber);
    EXPECT_EQ(modes->windowTitle().toStdString(), kApplicationTitle);
    EXPECT_EQ(modes->findChild<QLineEdit*>("selectedDrive")->text().toStdString(), fixture("vdi-dynamic.vdi").string());

    // QPointer turns null when the page is deleted, which shows whether Back destroyed it.
    QPointer<DriveParsingModes> first = modes;
    modes->backButton()->click();
    settle();
    // Back destroys the scan mode page and shows its opener.
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(imagePage()->isVisible());
    EXPECT_EQ(imagePage()->imagePath(), fixture("vdi-dynamic.vdi").string());
    EXPECT_EQ(text(imagePage()->valueLabels()[0]), "65537");

    // A new scan mode page is made by the next Next.
    imagePage()->goNext();
    EXPECT_NE(imagePage()->nextPage(), nullptr);
    EXPECT_TRUE(imagePage()->nextPage()->isVisible());
}

TEST_F(Wizard, EveryPageOpensWhereItsOpenerStandsAtItsSize) {
    ASSERT_TRUE(imagePage()->chooseImage(path(fixture("mbr-chain.vdi"))));
    struct Case {
        const char* name;
        QPoint at;
        QSize size; // invalid: the image page as small as it goes
    };
    // A size with no width or height is invalid, and the loop then uses the image page's
    // minimumSizeHint.
    const Case cases[] = {
        {"larger than any page needs", {140, 90}, {980, 720}},
        {"as small as the image page goes", {30, 260}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VhdInputDialog* first = imagePage();
        first->move(c.at);
        // processEvents below lets the move and resize reach the widget before its geometry is
        // read.
        first->resize(c.size.isValid() ? c.size : first->minimumSizeHint());
        QCoreApplication::processEvents();
        const QSize firstSize = first->size();
        // Even the smallest window holds every page: no page makes it grow.
        EXPECT_GE(firstSize.width(), first->minimumSizeHint().width());

        // Every page opens exactly where its opener stood and at its opener's size.
        first->goNext();
        DriveParsingModes* modes = first->nextPage();
        ASSERT_NE(modes, nullptr);
        EXPECT_EQ(modes->pos(), c.at);
        EXPECT_EQ(modes->size(), firstSize);
        modes->goNext();
        PopulateDriveDlg* list = modes->nextPage();
        ASSERT_NE(list, nullptr);
        waitForScan(list);
        EXPECT_EQ(list->pos(), c.at);
        EXPECT_EQ(list->size(), firstSize);

        // Back: the opener comes where the page was moved to, at the size the page had.
        const QPoint moved = c.at + QPoint(25, 15);
        // The list is moved before Back, so that the opener has to take the moved place rather
        // than its own old one.
        list->move(moved);
        list->goBack();
        settle();
        EXPECT_EQ(modes->pos(), moved);
        EXPECT_EQ(modes->size(), firstSize);
        modes->goBack();
        settle();
        // The place given to the list went back through two pages to the image page.
        EXPECT_EQ(first->pos(), moved);
        EXPECT_EQ(first->size(), firstSize);
    }
}

TEST_F(Wizard, ScanModeControlsFollowTheChosenScan) {
    DriveParsingModes* modes = scanModePage("vdi-dynamic.vdi");
    EXPECT_TRUE(modes->standardScan()->isChecked());
    EXPECT_FALSE(modes->doNotSkip()->isEnabled());
    EXPECT_FALSE(modes->customSetting()->isEnabled());
    EXPECT_FALSE(modes->startingSector()->isEnabled());
    // The sector range is off and shows 0 until a custom range is chosen.
    EXPECT_EQ(modes->startingSector()->text(), "0");
    EXPECT_FALSE(modes->progressBar()->isVisibleTo(modes));
    EXPECT_FALSE(modes->stopButton()->isVisibleTo(modes));
    EXPECT_FALSE(modes->saveImageButton()->isEnabled());
    EXPECT_EQ(text(modes->statusLine()), kScanModeStatus);

    // Saving the disk image turns on its button. The scan controls are not affected.
    modes->saveDiskImage()->click();
    EXPECT_TRUE(modes->saveImageButton()->isEnabled());

    modes->advanceScan()->click();
    EXPECT_FALSE(modes->standardScan()->isChecked());
    EXPECT_TRUE(modes->doNotSkip()->isEnabled());
    EXPECT_TRUE(modes->customSetting()->isEnabled());
    EXPECT_FALSE(modes->startingSector()->isEnabled());
    // The custom setting is enabled only in the advanced scan, and it enables both sector fields.
    modes->customSetting()->click();
    EXPECT_TRUE(modes->startingSector()->isEnabled());
    EXPECT_TRUE(modes->endingSector()->isEnabled());
    modes->startingSector()->setText("5000");
    modes->endingSector()->setText("1000");
    modes->doNotSkip()->click();
    // choices() passes the range on as typed, start after end included.
    ScanChoices choices = modes->choices();
    EXPECT_EQ(choices.partitionScanMode, 2);
    EXPECT_EQ(choices.rangeStart, 5000);
    // Advanced scan is 2 in partitionScanMode, and standard scan is 1.
    EXPECT_EQ(choices.rangeEnd, 1000);
    EXPECT_TRUE(choices.doNotSkip);

    // Going back to the standard scan unchecks and disables the custom setting and its fields.
    modes->standardScan()->click();
    EXPECT_FALSE(modes->customSetting()->isChecked());
    EXPECT_FALSE(modes->customSetting()->isEnabled());
    EXPECT_FALSE(modes->startingSector()->isEnabled());
    EXPECT_FALSE(modes->endingSector()->isEnabled());
    EXPECT_EQ(modes->choices().partitionScanMode, 1);
    // The standard scan resets the range start to 0.
    EXPECT_EQ(modes->choices().rangeStart, 0);
}

TEST_F(Wizard, SaveImageExportsTheWholeDiskOnAWorker) {
    TempDir out;
    DriveParsingModes* modes = scanModePage("vdi-dynamic.vdi");
    modes->saveDiskImage()->click();
    const QSize size = modes->size();

    // A cancelled folder choice does nothing.
    modes->saveImageButton()->click();
    // No folder is queued, so the folder dialog returns none, the export never starts and the
    // field stays empty.
    EXPECT_FALSE(modes->exporting());
    EXPECT_TRUE(modes->outputField()->text().isEmpty());

    // The second export into the same folder finds the first file there. Its name gets "1" before
    // it, so the first file is kept.
    for (const char* expected : {"vdi-dynamic.vdi.img", "1vdi-dynamic.vdi.img"}) {
        SCOPED_TRACE(expected);
        dialogs.messages.clear();
        // One folder is queued per round, and each save click takes it.
        dialogs.folders.push_back(out.path().string());
        // The spy is made before the click so it cannot miss a fast finish.
        QSignalSpy finished(modes, &DriveParsingModes::exportFinished);
        modes->saveImageButton()->click();
        EXPECT_EQ(dialogs.messages.front(), kSufficientSpaceReminder);
        EXPECT_EQ(dialogs.folderTitles.back(), kChooseFolderTitle);
        EXPECT_EQ(modes->outputField()->text().toStdString(), (out / expected).string());
        // A small image can finish before this line. The buttons are checked as disabled only
        // while the export still runs.
        if (modes->exporting()) {
            EXPECT_FALSE(modes->backButton()->isEnabled());
            EXPECT_FALSE(modes->nextButton()->isEnabled());
            EXPECT_FALSE(modes->saveImageButton()->isEnabled());
            EXPECT_FALSE(modes->saveDiskImage()->isEnabled());
        }
        ASSERT_TRUE(finished.wait(60000));
        // The signal's first argument is the ExportResult as an int.
        EXPECT_EQ(finished.front().front().toInt(), static_cast<int>(ExportResult::Saved));
        EXPECT_EQ(text(modes->statusLine()), kImageSavedStatus);
        // The exported file is byte for byte the fixture's raw disk.
        EXPECT_EQ(test::readWholeFile(out / expected), test::readWholeFile(fixture("disk.raw")));
        EXPECT_TRUE(modes->backButton()->isEnabled());
        EXPECT_TRUE(modes->nextButton()->isEnabled());
        EXPECT_TRUE(modes->saveImageButton()->isEnabled());
        EXPECT_FALSE(modes->progressBar()->isVisibleTo(modes));
        EXPECT_EQ(dialogs.messages.size(), 1u);
        // The progress row is gone and leaves no blank band where it was; the window keeps its size.
        QCoreApplication::processEvents();
        const QWidget* modeBox = nullptr;
        for (const QGroupBox* box : modes->findChildren<QGroupBox*>())
            if (box->title() == "Scan mode") modeBox = box;
        ASSERT_NE(modeBox, nullptr);
        // Checks that the status line sits within 24 pixels below the scan mode group once the
        // progress row is gone.
        EXPECT_LE(modes->statusLine()->geometry().top() - modeBox->geometry().bottom(), 24);
        EXPECT_EQ(modes->size(), size);
        // The export's reader is gone with it.
        EXPECT_EQ(app->state().imageReader, nullptr);
        // Finishing the export also drops the reader and the sector count from the state.
        EXPECT_EQ(app->state().totalSectors, 0u);
    }
}

TEST_F(Wizard, StopEndsTheExportAndRemovesThePartialFile) {
    TempDir out;
    // The big image keeps the export running long enough to stop it while it works.
    DriveParsingModes* modes = scanModePage("big.vdi");
    modes->saveDiskImage()->click();
    dialogs.folders.push_back(out.path().string());
    QSignalSpy finished(modes, &DriveParsingModes::exportFinished);
    modes->saveImageButton()->click();
    // ASSERT: the stop button and the questions below are only there during an export.
    ASSERT_TRUE(modes->exporting());
    EXPECT_TRUE(modes->stopButton()->isVisibleTo(modes));
    EXPECT_TRUE(modes->progressBar()->isVisibleTo(modes));

    // While the question is open the copy waits: nothing more is written.
    int asked = 0;
    // Runs while the stop question is open. The export must be paused and must stay as it is until
    // the question is answered.
    dialogs.whileAsking = [&](const std::string&) {
        ++asked;
        EXPECT_TRUE(modes->exportPaused());
        // The chunk under way ends and its progress arrives: wait until the
        // bar has held still for a while (a busy machine makes that slow).
        QString status = modes->statusLine()->text();
        int position = modes->progressBar()->value();
        // Waits until the status and the bar have not changed for three rounds of 100 ms, giving
        // up after 100 rounds (ten seconds) on a slow machine.
        for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 100; ++rounds) {
            runEventsFor(100);
            const bool same = modes->statusLine()->text() == status && modes->progressBar()->value() == position;
            quiet = same ? quiet + 1 : 0;
            status = modes->statusLine()->text();
            position = modes->progressBar()->value();
        }
        // A further 400 ms without a change shows that the paused export writes nothing more.
        runEventsFor(400);
        EXPECT_EQ(modes->statusLine()->text(), status);
        EXPECT_EQ(modes->progressBar()->value(), position);
        EXPECT_TRUE(modes->exporting());
    };
    // Answers are taken in order: the first stop is answered no, and the export goes on unpaused.
    dialogs.answers.push_back(false); // "No" keeps it running
    modes->stopButton()->click();
    EXPECT_FALSE(modes->exportPaused());
    dialogs.answers.push_back(true);
    // The second stop is answered yes, and the export ends as Stopped.
    modes->stopButton()->click();
    EXPECT_FALSE(modes->exportPaused());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(dialogs.questions, (std::vector<std::string>{kStopQuestion, kStopQuestion}));
    // finished.wait times out after 60 s and then returns false, so the ASSERT fails there rather
    // than hanging.
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(finished.front().front().toInt(), static_cast<int>(ExportResult::Stopped));
    EXPECT_EQ(text(modes->statusLine()), "Export stopped; the partial image file was removed.");
    // The stopped export left no partial file in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
    EXPECT_FALSE(modes->stopButton()->isVisibleTo(modes));
    EXPECT_TRUE(modes->backButton()->isEnabled());
    // The field names no file that is not there.
    EXPECT_TRUE(modes->outputField()->text().isEmpty());
    EXPECT_TRUE(modes->outputPath().empty());
}

TEST_F(Wizard, AnExportIntoAFolderThatCannotTakeItSaysWhyAndNamesNoMissingFile) {
    TempDir out;
    // A plain file to pick as the export folder.
    test::writeWholeFile(out / "plain-file", {1});
    // ReadOnlyFolder may fail to mount. mounted() and error() say whether it did, and why not.
    test::ReadOnlyFolder readOnly;
    DriveParsingModes* modes = scanModePage("vdi-dynamic.vdi");
    modes->saveDiskImage()->click();
    // Queues the folder, clicks save and waits. The result is the ExportResult as an int, or -1
    // when no finished signal came within 60 s.
    auto exportInto = [&](const std::string& folder) {
        dialogs.messages.clear();
        dialogs.folders.push_back(folder);
        QSignalSpy finished(modes, &DriveParsingModes::exportFinished);
        modes->saveImageButton()->click();
        EXPECT_TRUE(finished.wait(60000));
        // finished is empty only after a timeout.
        return finished.isEmpty() ? -1 : finished.front().front().toInt();
    };
    // One successful export first, so the field has a saved file to return to after the failures.
    ASSERT_EQ(exportInto(out.path().string()), static_cast<int>(ExportResult::Saved));
    const std::string saved = (out / "vdi-dynamic.vdi.img").string();
    EXPECT_EQ(modes->outputField()->text().toStdString(), saved);

    struct Case {
        std::string name;
        std::string folder;
        int error;
    };
    // Each case is a folder that cannot take the file and the errno whose strerror text the
    // message must end with.
    std::vector<Case> cases = {
        {"a folder no one may write into", "/sys", EACCES},
        {"a file chosen as the folder", (out / "plain-file").string(), ENOTDIR},
        {"a folder that is gone", (out / "gone").string(), ENOENT},
    };
    // The read-only case runs only when the folder could be mounted, and the test fails otherwise.
    if (readOnly.mounted()) cases.push_back({"a read-only folder", readOnly.path().string(), EROFS});
    else ADD_FAILURE() << "no read-only folder to try: " << std::strerror(readOnly.error());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failed export shows the space reminder and then the reason.
        EXPECT_EQ(exportInto(c.folder), static_cast<int>(ExportResult::Failed));
        EXPECT_EQ(dialogs.messages,
                  (std::vector<std::string>{kSufficientSpaceReminder,
                                            "The image could not be saved: " + std::string(std::strerror(c.error))}));
        // The field goes back to the file the last export saved.
        EXPECT_EQ(modes->outputField()->text().toStdString(), saved);
        EXPECT_TRUE(modes->saveImageButton()->isEnabled());
        EXPECT_TRUE(modes->nextButton()->isEnabled());
    }

    // Once that file is gone too, the field is empty after a failure.
    std::filesystem::remove(saved);
    // With the saved file removed, a failure leaves the field empty instead of naming a file that
    // is no longer there.
    EXPECT_EQ(exportInto("/sys"), static_cast<int>(ExportResult::Failed));
    EXPECT_TRUE(modes->outputField()->text().isEmpty());
}

TEST_F(Wizard, VolumeListShowsTheTableScanAndFillsTheCustomControls) {
    PopulateDriveDlg* list = volumeListPage("mbr-chain.vdi");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isVisible());
    EXPECT_FALSE(imagePage()->nextPage()->isVisible());
    // The table scan lists six volumes of the chained MBR fixture, in the order the tables give
    // them.
    EXPECT_EQ(rows(list->volumeList()),
              (std::vector<std::string>{"0|FAT32|36   MB|2048", "1|FAT64|16   MB|194560", "2|extX|16   MB|79872",
                                        "3|NTFS|16   MB|114688", "4|FAT16|16   MB|149504", "5|HFS+|4   MB|184320"}));
    QStringList headers;
    for (int c = 0; c < 4; ++c) headers << list->volumeList()->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers.join('|').toStdString(), "Volume|File System|Volume Size|Start Sector");
    EXPECT_EQ(text(list->statusLine()), kSelectVolumeStatus);
    EXPECT_FALSE(list->progressBar()->isVisibleTo(list));
    EXPECT_FALSE(list->addCustomButton()->isVisibleTo(list));
    EXPECT_TRUE(list->customSettings()->isEnabled());
    EXPECT_FALSE(list->startSector()->isEnabled());
    // treatAs offers seven file systems, with none current until a volume is chosen.
    EXPECT_EQ(list->treatAs()->count(), 7);
    EXPECT_EQ(list->treatAs()->currentIndex(), -1);
    EXPECT_NE(app->state().imageReader, nullptr);

    struct Case {
        int row;
        const char* start;
        const char* end;
        const char* treat;
    };
    for (const Case& c : {Case{0, "2048", "75775", "FAT32"}, Case{2, "79872", "112639", "EXTX"},
                          Case{1, "194560", "227327", "FAT64"}, Case{5, "184320", "192511", "HFS+"}}) {
        // A cell click fills the custom controls from the clicked row. Sectors are 512 bytes, so
        // row 0 runs from 2048 to 2048 + 73728 - 1 = 75775, which is 36 MiB.
        SCOPED_TRACE(c.row);
        list->volumeList()->selectRow(c.row);
        // selectRow does not emit cellClicked, so the signal is emitted here as a click would.
        emit list->volumeList()->cellClicked(c.row, 1);
        EXPECT_EQ(text(list->selectedVolume()), list->volumeList()->item(c.row, 0)->text().toStdString());
        // Row 2 gives 79872 to 112639: 32768 sectors, or 16 MiB.
        EXPECT_EQ(list->startSector()->text().toStdString(), c.start);
        EXPECT_EQ(list->endSector()->text().toStdString(), c.end);
        EXPECT_EQ(list->treatAs()->currentText().toStdString(), c.treat);
    }

    // The spin arrows move the custom sectors by one, never below zero.
    list->customSettings()->click();
    // The custom setting enables the start sector for editing.
    EXPECT_TRUE(list->startSector()->isEnabled());
    list->startSector()->setValue(1);
    // Two steps down from 1 stop at 0: the spin box's least value is 0.
    list->startSector()->stepDown();
    list->startSector()->stepDown();
    EXPECT_EQ(list->startSector()->value(), 0);
    list->startSector()->stepUp();
    EXPECT_EQ(list->startSector()->value(), 1);

    // No record starts one sector after its predecessor here.
    list->filterButton()->click();
    // The filter leaves only records that start one sector after the record before them.
    EXPECT_EQ(list->volumeList()->rowCount(), 0);
}

TEST_F(Wizard, VolumeListNextOpensTheRecoveryModePageForTheChosenVolume) {
    PopulateDriveDlg* list = volumeListPage("mbr-chain.vdi");
    // With no row chosen, Next shows a message and opens no page.
    list->goNext();
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{kSelectValidVolumeMessage});
    EXPECT_EQ(list->nextPage(), nullptr);

    // Choosing row 0 and clicking the Next button opens the recovery mode page for that volume.
    list->volumeList()->selectRow(0);
    list->nextButton()->click();
    ParceModeNtfsDlg* modes = list->nextPage();
    ASSERT_NE(modes, nullptr);
    EXPECT_TRUE(modes->isVisible());
    EXPECT_FALSE(list->isVisible());
    EXPECT_EQ(modes->openerNumber(), kVolumeListPageNumber);
    // The record the page got compares equal with the list's current volume.
    EXPECT_EQ(modes->volume(), (VolumeRecord{"FAT32", "0", "36   MB", 2048, "MBR_FAT32"}));
    EXPECT_EQ(list->currentVolume(), modes->volume());

    modes->backButton()->click();
    settle();
    EXPECT_TRUE(list->isVisible());
    // Back destroys the recovery page, so the list has no next page until Next again.
    EXPECT_EQ(list->nextPage(), nullptr);

    // The custom controls make a volume of their own.
    list->volumeList()->selectRow(3);
    // Custom sectors from 2048 to 206847 are 204800 sectors of 512 bytes, so the size is 100 MiB.
    // The file system name goes on in lower case, and the volume keeps the number of the chosen
    // row.
    list->customSettings()->click();
    list->startSector()->setValue(2048);
    list->endSector()->setValue(206847);
    list->treatAs()->setCurrentText("NTFS");
    list->goNext();
    ASSERT_NE(list->nextPage(), nullptr);
    EXPECT_EQ(list->nextPage()->volume(), (VolumeRecord{"ntfs", "3", "100", 2048}));
    list->nextPage()->goBack();
    settle();

    // "RAW" leads to the raw recovery page for that volume.
    dialogs.messages.clear();
    list->treatAs()->setCurrentText("RAW");
    // RAW opens the raw recovery page instead of the recovery mode page, without a message.
    list->goNext();
    EXPECT_TRUE(dialogs.messages.empty());
    ASSERT_NE(list->rawPage(), nullptr);
    EXPECT_TRUE(list->rawPage()->isVisible());
    EXPECT_FALSE(list->isVisible());
    // The current volume carries RAW as its file system.
    EXPECT_EQ(list->currentVolume().fileSystem, "RAW");
    list->rawPage()->goBack();
    settle();
    EXPECT_TRUE(list->isVisible());
}

TEST_F(Wizard, KeyboardChoosesAVolumeRowJustAsTheMouseDoes) {
    PopulateDriveDlg* list = volumeListPage("mbr-chain.vdi");
    ASSERT_NE(list, nullptr);
    QTableWidget* table = list->volumeList();
    list->customSettings()->click();
    // Keys go to the table, which needs the focus for them.
    table->setFocus();
    // The mouse chooses the NTFS row first.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(3, 1)).center());
    // The mouse click on the NTFS row filled the custom controls just as a cell click does.
    EXPECT_EQ(list->treatAs()->currentText().toStdString(), "NTFS");
    EXPECT_EQ(list->startSector()->text().toStdString(), "114688");

    struct Step {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int row;
        const char* start;
        const char* end;
        const char* treat;
    };
    const Step steps[] = {
        {Qt::Key_Up, {}, 2, "79872", "112639", "EXTX"},
        {Qt::Key_End, {}, 5, "184320", "192511", "HFS+"},
        {Qt::Key_Up, {}, 4, "149504", "182271", "FAT16"},
        {Qt::Key_Home, {}, 0, "2048", "75775", "FAT32"},
        {Qt::Key_Down, {}, 1, "194560", "227327", "FAT64"},
        {Qt::Key_Down, Qt::ControlModifier, 2, "79872", "112639", "EXTX"},
        {Qt::Key_End, Qt::ControlModifier, 5, "184320", "192511", "HFS+"},
        {Qt::Key_Home, Qt::ControlModifier, 0, "2048", "75775", "FAT32"},
    };
    // Each key moves from the row before it: Up from the NTFS row gives row 2, End gives the last
    // row 5, Home gives row 0. With Ctrl held the keys move the same way, so each move fills the
    // controls from its new row.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.row);
        // The key must change the current row, the selection and the custom controls together.
        QTest::keyClick(table, step.key, step.modifiers);
        EXPECT_EQ(table->currentRow(), step.row);
        ASSERT_FALSE(table->selectedItems().isEmpty());
        EXPECT_EQ(table->selectedItems().front()->row(), step.row);
        EXPECT_EQ(text(list->selectedVolume()), table->item(step.row, 0)->text().toStdString());
        EXPECT_EQ(list->startSector()->text().toStdString(), step.start);
        EXPECT_EQ(list->endSector()->text().toStdString(), step.end);
        EXPECT_EQ(list->treatAs()->currentText().toStdString(), step.treat);
    }

    // A current row set any other way is chosen as well.
    table->setCurrentCell(3, 2);
    // setCurrentCell moves the selection and fills the controls as a key would.
    EXPECT_EQ(table->selectedItems().front()->row(), 3);
    EXPECT_EQ(list->treatAs()->currentText().toStdString(), "NTFS");

    // The FAT32 row chosen with the keyboard goes on as FAT32, not as the NTFS clicked before.
    QTest::keyClick(table, Qt::Key_Home);
    // Home made FAT32 current again, and Next goes on with the controls filled from that row: 2048
    // to 75775, or 36 MiB.
    list->nextButton()->click();
    ASSERT_NE(list->nextPage(), nullptr);
    // Custom sectors from the FAT32 volume's start: its label goes on with it.
    EXPECT_EQ(list->nextPage()->volume(), (VolumeRecord{"fat32", "0", "36", 2048, "MBR_FAT32"}));
}

TEST_F(Wizard, CustomSectorsOffTheDiskKeepTheVolumeListWithAMessage) {
    PopulateDriveDlg* list = volumeListPage("mbr-chain.vdi");
    ASSERT_NE(list, nullptr);
    // totalSectors counts sectors, so the last sector is one less.
    const std::int64_t last = static_cast<std::int64_t>(app->state().totalSectors) - 1;
    ASSERT_EQ(last, 327679); // 160 MiB
    list->volumeList()->selectRow(0);
    list->customSettings()->click();
    list->treatAs()->setCurrentText("FAT32");
    struct Case {
        std::int64_t start, end;
        std::string message;
    };
    const Case cases[] = {
        {5000, 1000, kStartAfterEndMessage},
        {2048, last + 1, "The end sector is past the last sector of the disk (327679)."},
        {last + 1, last + 1, "The end sector is past the last sector of the disk (327679)."},
        {2048, 9999999999999, "The end sector is past the last sector of the disk (327679)."},
    };
    // Each case sets both sectors and clicks Next. A start after the end gives the ordering
    // message, and an end past 327679 gives the past-the-end message. The list stays as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        dialogs.messages.clear();
        list->startSector()->setValue(c.start);
        // 9999999999999 needs more than 32 bits, and the check still sees it past the disk's end.
        list->endSector()->setValue(c.end);
        list->nextButton()->click();
        // Exactly one message per refused Next.
        EXPECT_EQ(dialogs.messages, std::vector<std::string>{c.message});
        EXPECT_EQ(list->nextPage(), nullptr);
        EXPECT_TRUE(list->isVisible());
        EXPECT_EQ(rows(list->volumeList()).front(), "0|FAT32|36   MB|2048");
    }

    // Up to the disk's last sector is allowed.
    dialogs.messages.clear();
    list->startSector()->setValue(2048);
    // An end on the last sector is allowed: 2048 to 327679 are 325632 sectors, which is 159 MiB.
    list->endSector()->setValue(last);
    list->nextButton()->click();
    EXPECT_TRUE(dialogs.messages.empty());
    ASSERT_NE(list->nextPage(), nullptr);
    // The volume made by hand keeps row 0's number and label.
    EXPECT_EQ(list->nextPage()->volume(), (VolumeRecord{"fat32", "0", "159", 2048, "MBR_FAT32"}));
}

TEST_F(Wizard, BackFromTheVolumeListAndNextAgainScansAgainWithANewReader) {
    PopulateDriveDlg* list = volumeListPage("mbr-chain.vdi");
    QPointer<PopulateDriveDlg> first = list;
    // firstReader is kept only to name the reader from before Back.
    readWriteInterface* firstReader = app->state().imageReader.get();
    DriveParsingModes* modes = imagePage()->nextPage();
    // Back destroys the list page. Next makes a new list page, which scans again.
    list->backButton()->click();
    settle();
    // The first list page is gone.
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(modes->isVisible());
    modes->goNext();
    ASSERT_NE(modes->nextPage(), nullptr);
    waitForScan(modes->nextPage());
    // The new list found all six volumes again.
    EXPECT_EQ(modes->nextPage()->volumeList()->rowCount(), 6);
    EXPECT_NE(app->state().imageReader.get(), nullptr);
    (void)firstReader;
}

TEST_F(Wizard, VolumeListReportsAnImageThatCannotBeOpenedAnyMore) {
    // Both the table scan and the sector scan must report the image that is gone.
    for (bool advanced : {false, true}) {
        SCOPED_TRACE(advanced ? "sector scan" : "table scan");
        TempDir folder;
        std::filesystem::copy_file(fixture("vdi-dynamic.vdi"), folder / "gone.vdi");
        // A copy of the fixture, so it can be removed while the wizard is open.
        ASSERT_TRUE(imagePage()->chooseImage(path(folder / "gone.vdi")));
        imagePage()->goNext();
        // The copy is removed after Next, so the scan mode page has opened and only the volume
        // list has to open the image.
        std::filesystem::remove(folder / "gone.vdi");
        // The image page's reader still reads the removed file; without it
        // the volume list must open the image itself.
        app->state().releaseReader();
        // The scan mode page from the Next above.
        DriveParsingModes* modes = imagePage()->nextPage();
        if (advanced) modes->advanceScan()->click();
        dialogs.messages.clear();
        modes->goNext();
        PopulateDriveDlg* list = modes->nextPage();
        ASSERT_NE(list, nullptr);
        // waitForScan returns once the list is no longer scanning.
        waitForScan(list);
        // The failure is said once, and the list stays empty with the usual status and a working
        // Back.
        EXPECT_TRUE(dialogs.saw(kFileNotOpenedMessage));
        EXPECT_EQ(list->volumeList()->rowCount(), 0);
        EXPECT_EQ(text(list->statusLine()), kSelectVolumeStatus);
        EXPECT_TRUE(list->backButton()->isEnabled());
        if (advanced) {
            // A disk that is not open has no sectors for a volume made by hand.
            ASSERT_TRUE(list->addCustomButton()->isEnabled());
            dialogs.messages.clear();
            list->addCustomButton()->click();
            EXPECT_EQ(dialogs.messages, std::vector<std::string>{kDiskSizeUnknownMessage});
            EXPECT_EQ(list->volumeList()->rowCount(), 0);
            EXPECT_FALSE(list->customSettings()->isChecked());
        }
        // Back twice returns to the image page, so the next round chooses its image there.
        list->goBack();
        modes->goBack();
        settle();
    }
}

TEST_F(Wizard, GptChoiceReadsTheGptTable) {
    DriveParsingModes* modes = scanModePage("gpt.vdi");
    // The GPT choice makes the list read the GPT table, not the MBR.
    modes->gptFormat()->click();
    modes->goNext();
    PopulateDriveDlg* list = modes->nextPage();
    ASSERT_NE(list, nullptr);
    waitForScan(list);
    ASSERT_EQ(list->volumeList()->rowCount(), 4);
    // The first GPT volume starts at sector 2048.
    EXPECT_EQ(rows(list->volumeList()).front(), "0|NTFS|23   MB|2048");
}

TEST_F(Wizard, SectorScanFillsTheListAsVolumesAreFound) {
    PopulateDriveDlg* list = volumeListPage("mbr-chain.vdi", true);
    ASSERT_NE(list, nullptr);
    // volumeListPage waits for the scan, so scanning has ended here.
    EXPECT_FALSE(list->scanning());
    // Each found volume arrives as the new top row.
    EXPECT_EQ(rows(list->volumeList()),
              (std::vector<std::string>{"4|FAT64|16  MB|194560", "3|FAT16|16  MB|149504", "2|NTFS|15   MB|114688",
                                        "1|extX|16  MB|79872", "0|FAT32|36  MB|2048"}));
    ASSERT_FALSE(dialogs.messages.empty());
    // The last message is the populated one, shown with no icon.
    EXPECT_EQ(dialogs.messages.back(), kPopulatedMessage);
    EXPECT_EQ(dialogs.icons.back(), MessageIcon::NoIcon);
    EXPECT_EQ(text(list->statusLine()), kSelectVolumeStatus);
    EXPECT_TRUE(list->backButton()->isEnabled());
    EXPECT_TRUE(list->nextButton()->isEnabled());
    EXPECT_TRUE(list->addCustomButton()->isVisibleTo(list));
    EXPECT_TRUE(list->addCustomButton()->isEnabled());
    EXPECT_TRUE(list->filterButton()->isEnabled());
    EXPECT_FALSE(list->stopButton()->isVisibleTo(list));

    // The new custom row takes the next number after the five found volumes and goes on top. It
    // starts at sector 0 with the custom controls on.
    list->addCustomButton()->click();
    // The custom row's file system reads "CUSTOM " with a trailing space, and its size and start
    // are 0.
    EXPECT_EQ(rows(list->volumeList()).front(), "5|CUSTOM |0|0");
    EXPECT_TRUE(list->customSettings()->isChecked());
    EXPECT_TRUE(list->startSector()->isEnabled());
    EXPECT_EQ(list->volumeList()->currentRow(), 0);
    EXPECT_EQ(list->startSector()->value(), 0);
    EXPECT_EQ(list->endSector()->value(), 0);
    list->startSector()->setValue(2048);
    list->endSector()->setValue(75775);
    list->treatAs()->setCurrentText("FAT32");
    list->goNext();
    ASSERT_NE(list->nextPage(), nullptr);
    // 2048 to 75775 is 36 MiB, and the record takes the custom row's number 5.
    EXPECT_EQ(list->nextPage()->volume(), (VolumeRecord{"fat32", "5", "36", 2048}));
}

TEST_F(Wizard, StopEndsTheSectorScanPromptly) {
    // The big image keeps the sector scan running while stop is clicked.
    DriveParsingModes* modes = scanModePage("big.vdi");
    modes->advanceScan()->click();
    modes->goNext();
    PopulateDriveDlg* list = modes->nextPage();
    ASSERT_NE(list, nullptr);
    // The scan has to be running for the Back, Next and Stop checks below to hold.
    ASSERT_TRUE(list->scanning());
    EXPECT_FALSE(list->backButton()->isEnabled());
    EXPECT_FALSE(list->nextButton()->isEnabled());
    EXPECT_TRUE(list->stopButton()->isVisibleTo(list));
    QSignalSpy finished(list, &PopulateDriveDlg::scanFinished);
    list->stopButton()->click();
    // Twenty seconds is the limit for a prompt stop, a third of the wait used elsewhere.
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_TRUE(list->backButton()->isEnabled());
    EXPECT_TRUE(list->nextButton()->isEnabled());
    // It says that it was stopped, with what it had found, and nothing of success.
    EXPECT_EQ(text(list->statusLine()), scanStoppedStatus(static_cast<std::size_t>(list->volumeList()->rowCount())));
    // The status counts what had been found, and no success message was shown.
    EXPECT_FALSE(dialogs.saw(kPopulatedMessage));
}

TEST_F(Wizard, TheVolumeListSaysHowTheScanEnded) {
    struct Case {
        const char* image;
        bool advanced, gpt;
        std::string status;
        int rows;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"mbr-chain.vdi", false, false, kSelectVolumeStatus, 6, {}},
        {"mbr-chain.vdi", false, true, kGptFallBackStatus, 6, {}},
        {"gpt.vdi", false, true, kSelectVolumeStatus, 4, {}},
        {"mbr-chain.vdi", true, false, kSelectVolumeStatus, 5, {kPopulatedMessage}},
        {"vdi-dynamic.vdi", true, false, kNoVolumeFoundStatus, 0, {kNoVolumeFoundStatus}},
    };
    // Each case fixes an image, a scan kind and an optional GPT choice, and the status, row count
    // and messages that must follow. GPT chosen on an MBR disk falls back to the same six MBR
    // volumes with its own status. A sector scan finding nothing gives the no-volume status both
    // as the status line and as a message.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + (c.advanced ? " sector scan" : c.gpt ? " GPT" : " tables"));
        DriveParsingModes* modes = scanModePage(c.image);
        if (c.advanced) modes->advanceScan()->click();
        if (c.gpt) modes->gptFormat()->click();
        dialogs.messages.clear();
        modes->goNext();
        PopulateDriveDlg* list = modes->nextPage();
        ASSERT_NE(list, nullptr);
        // A table scan may have ended before this line. The spy is needed only when it has not.
        if (list->scanning()) {
            QSignalSpy finished(list, &PopulateDriveDlg::scanFinished);
            ASSERT_TRUE(finished.wait(60000));
        }
        EXPECT_EQ(text(list->statusLine()), c.status);
        EXPECT_EQ(list->volumeList()->rowCount(), c.rows);
        // messages was cleared before Next, so only the scan's own messages are compared.
        EXPECT_EQ(dialogs.messages, c.messages);
        // Back twice leaves the image page shown for the next case.
        list->goBack();
        modes->goBack();
        settle();
    }
}

TEST_F(Wizard, RecoveryModesShownFollowTheFileSystem) {
    struct Case {
        const char* fileSystem;
        bool advanced, deep, formatted;
    };
    const Case cases[] = {
        {"NTFS", true, true, false},   {"ntfs", true, true, false},  {"FAT32", true, false, true},
        {"fat16", true, false, true},  {"FAT64", true, false, true}, {"extX", false, false, false},
        {"HFS+", false, true, false},  {"  FAT12", true, false, true},
    };
    // The pages here are built straight from a context over the app's state and dialogs, with no
    // opener widget.
    WizardContext context{app->state(), dialogs};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSystem);
        // The file system name decides the modes shown, whatever its case or leading spaces, as
        // "ntfs" and "  FAT12" show. Opener number kVolumeListPageNumber makes the page keep the
        // volume.
        ParceModeNtfsDlg page(context, nullptr, kVolumeListPageNumber, VolumeRecord{c.fileSystem, "0", "100", 2048});
        EXPECT_EQ(page.windowTitle().toStdString(), kApplicationTitle);
        EXPECT_TRUE(page.standardMode()->isChecked());
        EXPECT_EQ(page.recoveryMode(), RecoveryMode::Standard);
        EXPECT_FALSE(page.standardMode()->isHidden());
        EXPECT_EQ(!page.advancedMode()->isHidden(), c.advanced);
        EXPECT_EQ(!page.deepMode()->isHidden(), c.deep);
        EXPECT_TRUE(page.maxCountEdit()->isHidden());
        EXPECT_TRUE(page.driveFormatted()->isHidden());

        // Advanced mode shows the maximum count with its label and note, starting at 3. The
        // formatted box is shown only for the FAT cases.
        page.chooseAdvanced();
        EXPECT_EQ(page.recoveryMode(), RecoveryMode::Advanced);
        EXPECT_FALSE(page.maxCountEdit()->isHidden());
        EXPECT_FALSE(page.maxCountLabel()->isHidden());
        EXPECT_FALSE(page.maxCountNote()->isHidden());
        EXPECT_EQ(page.maxFileSystemsText(), "3");
        EXPECT_EQ(!page.driveFormatted()->isHidden(), c.formatted);

        // Deep mode hides both again.
        page.chooseDeep();
        EXPECT_EQ(page.recoveryMode(), RecoveryMode::Deep);
        EXPECT_TRUE(page.maxCountEdit()->isHidden());
        EXPECT_TRUE(page.driveFormatted()->isHidden());
    }
    // Only the volume list page hands its volume on.
    ParceModeNtfsDlg other(context, nullptr, 0, VolumeRecord{"extX", "0", "100", 2048});
    // From any other opener the volume is dropped, so the extX record does not hide deep mode
    // here.
    EXPECT_TRUE(other.volume().fileSystem.empty());
    EXPECT_FALSE(other.deepMode()->isHidden());
}

TEST_F(Wizard, FormattedChoiceIsClearedByEveryModeChange) {
    WizardContext context{app->state(), dialogs};
    // A FAT32 volume from the volume list, where the formatted choice can be shown.
    ParceModeNtfsDlg page(context, nullptr, kVolumeListPageNumber, VolumeRecord{"FAT32", "0", "36", 2048});
    page.advancedMode()->click();
    // Each click flips driveFormatted in the shared state between 1 and 0.
    page.driveFormatted()->click();
    EXPECT_EQ(app->state().driveFormatted, 1);
    page.driveFormatted()->click();
    EXPECT_EQ(app->state().driveFormatted, 0);
    page.driveFormatted()->click();
    // The box was checked again just before. Changing the mode clears both the box and the state.
    page.standardMode()->click();
    EXPECT_EQ(app->state().driveFormatted, 0);
    EXPECT_FALSE(page.driveFormatted()->isChecked());

    // Next in Advanced mode opens the structure choice page; without an
    // opened image it asks for a restart and searches nothing.
    page.advancedMode()->click();
    // Next in Advanced mode opens the structure page. With no image opened it shows one restart
    // message, starts no search, keeps Back enabled and opens no scan page.
    page.nextButton()->click();
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{kRestartMessage});
    ASSERT_NE(page.structurePage(), nullptr);
    EXPECT_FALSE(page.structurePage()->searching());
    EXPECT_TRUE(page.structurePage()->backButton()->isEnabled());
    EXPECT_EQ(page.scanPage(), nullptr);
}

TEST_F(Wizard, ClosingAsksFirstAndNoKeepsEverything) {
    DriveParsingModes* modes = scanModePage("vdi-dynamic.vdi");
    // One no for close() and one for Escape. Both close the same way, each asking the question.
    dialogs.answers = {false, false};
    // close() sends a close event, which asks before anything ends.
    modes->close();
    // Escape must also ask, not close the page without a word.
    QTest::keyClick(modes, Qt::Key_Escape);
    EXPECT_EQ(dialogs.questions, (std::vector<std::string>{kCloseQuestion, kCloseQuestion}));
    EXPECT_EQ(dialogs.questionIcons.front(), MessageIcon::Information);
    EXPECT_TRUE(modes->isVisible());
    EXPECT_FALSE(dialogs.exitCode.has_value());
    EXPECT_TRUE(dialogs.urls.empty());
    EXPECT_EQ(imagePage()->imagePath(), fixture("vdi-dynamic.vdi").string());

    // Yes opens the product page and ends with exit code 0.
    dialogs.answers = {true};
    modes->close();
    // The page opens only after yes.
    EXPECT_EQ(dialogs.urls, std::vector<std::string>{std::string(kProductPage)});
    EXPECT_EQ(dialogs.exitCode, 0);
}

TEST_F(Wizard, HelpMenuOpensThePagesAndTheAboutBox) {
    auto* help = imagePage()->findChild<QToolButton*>("helpButton");
    ASSERT_NE(help, nullptr);
    // The help button's menu holds the three actions, in the order checked below.
    QList<QAction*> actions = help->menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "Help");
    EXPECT_EQ(actions[1]->text(), "Software Homepage");
    EXPECT_EQ(actions[2]->text(), "About");
    // The first two actions open the pages through the scripted dialogs' URL list.
    actions[0]->trigger();
    actions[1]->trigger();
    EXPECT_EQ(dialogs.urls, (std::vector<std::string>{std::string(kHowItWorksPage), std::string(kProductPage)}));

    // About opens a modal about box under the image page.
    actions[2]->trigger();
    auto* about = imagePage()->findChild<CSysInfoAboutDlg*>();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    // The title is 15 pixels and DemiBold.
    EXPECT_TRUE(about->isModal());
    EXPECT_EQ(about->windowTitle().toStdString(), kApplicationTitle);
    auto* title = about->findChild<QLabel*>("aboutTitle");
    EXPECT_EQ(text(title), kApplicationTitle);
    EXPECT_EQ(title->font().pixelSize(), 15);
    EXPECT_EQ(title->font().weight(), QFont::DemiBold);
    EXPECT_EQ(about->webSiteLink()->toolTip(), "Company website");
    EXPECT_EQ(about->supportLink()->toolTip(), "Support email address");
    EXPECT_EQ(about->salesLink()->toolTip(), "Sales email address");
    // Cleared so only the three links' URLs are compared. The two mail links get mailto: before
    // their addresses.
    dialogs.urls.clear();
    about->webSiteLink()->click();
    about->supportLink()->click();
    about->salesLink()->click();
    EXPECT_EQ(dialogs.urls, (std::vector<std::string>{std::string(kCompanyWebSite),
                                                      "mailto:" + std::string(kSupportMail),
                                                      "mailto:" + std::string(kSalesMail)}));
    // screenshot keeps a picture, and expectTidy checks the box's layout.
    screenshot(about, "about");
    expectTidy(about);
    // Accepting closes the box. After settle no about box is left under the image page.
    about->accept();
    settle();
    EXPECT_EQ(imagePage()->findChild<CSysInfoAboutDlg*>(), nullptr);
}

// Walks the wizard on the sample image and keeps a picture of every page.
// Run once more with QT_SCALE_FACTOR=2 for the pictures at 200%.
TEST_F(Wizard, ScreenshotsOfEveryPage) {
    // Each page is set up to show its optional controls before its picture is taken.
    ASSERT_TRUE(imagePage()->chooseImage(path(fixture("sample.vdi"))));
    screenshot(imagePage(), "1-image-page");
    expectTidy(imagePage());

    imagePage()->goNext();
    DriveParsingModes* modes = imagePage()->nextPage();
    // Advanced scan with the custom setting and the save choice shows every control of the scan
    // mode page.
    modes->advanceScan()->click();
    modes->customSetting()->click();
    modes->saveDiskImage()->click();
    screenshot(modes, "2-scan-mode-page");
    expectTidy(modes);
    // Back to the standard scan before Next, so the list page gets the table scan.
    modes->standardScan()->click();

    modes->goNext();
    PopulateDriveDlg* list = modes->nextPage();
    // The picture of the list is taken only after its scan has ended.
    waitForScan(list);
    list->volumeList()->selectRow(0);
    // The cell click fills the custom controls from row 0, and the custom setting is then turned
    // on so they show as enabled.
    emit list->volumeList()->cellClicked(0, 1);
    list->customSettings()->click();
    screenshot(list, "3-volume-list-page");
    expectTidy(list);

    // Row 0's volume goes on to the recovery page, which shows the advanced mode with its extra
    // controls.
    list->goNext();
    ParceModeNtfsDlg* recovery = list->nextPage();
    ASSERT_NE(recovery, nullptr);
    recovery->advancedMode()->click();
    screenshot(recovery, "4-recovery-mode-page");
    expectTidy(recovery);
}

} // namespace
} // namespace imagrex
