#include "app/CVexmendApp.h"
#include "app/DriveParsingModes.h"
#include "app/PopulateDriveDlg.h"
#include "app/VhdInputDialog.h"
#include "core/WizardState.h"
#include "image/readWriteInterface.h"
#include "volumes/VolumeScan.h"

#include "TestSupport.h"
#include "app/GuiTestSupport.h"
#include "app/ScriptedDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace imagrex {
namespace {

using test::fixture;
using test::settle;
using test::TempDir;

QString path(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

class VolumeList : public test::RunningApp {
protected:
    VhdInputDialog* imagePage() { return app->imagePage(); }

    void waitForImage() { test::waitForImage(imagePage()); }

    // The volume list of an image after the chosen scan, without waiting for it.
    PopulateDriveDlg* startVolumeList(const std::string& image, bool gpt = false) {
        EXPECT_TRUE(imagePage()->chooseImage(path(fixture(image))));
        imagePage()->goNext();
        DriveParsingModes* modes = imagePage()->nextPage();
        if (!modes) return nullptr;
        if (gpt) modes->gptFormat()->click();
        modes->goNext();
        return modes->nextPage();
    }

    PopulateDriveDlg* volumeList(const std::string& image, bool gpt = false) {
        PopulateDriveDlg* list = startVolumeList(image, gpt);
        if (list && list->scanning()) {
            QSignalSpy finished(list, &PopulateDriveDlg::scanFinished);
            EXPECT_TRUE(finished.wait(60000));
        }
        return list;
    }

    void leave(PopulateDriveDlg* list) {
        DriveParsingModes* modes = imagePage()->nextPage();
        list->goBack();
        modes->goBack();
        settle();
    }

    static std::vector<std::string> column(QTableWidget* table, int c) {
        std::vector<std::string> texts;
        for (int r = 0; r < table->rowCount(); ++r) texts.push_back(table->item(r, c)->text().toStdString());
        return texts;
    }
};

// The labels as blkid and fsstat read them on the same disks (tests/fixtures/VOLUMES.md);
// on the GPT disk each is followed by its entry's partition name as sgdisk wrote it.
TEST_F(VolumeList, TheLabelColumnShowsEachFileSystemsLabelAndTheGptNames) {
    struct Case {
        const char* image;
        bool gpt;
        std::vector<std::string> fileSystems;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"mbr-chain.vdi", false, {"FAT32", "FAT64", "extX", "NTFS", "FAT16", "HFS+"},
         {"MBR_FAT32", "MBR_EXFAT", "mbr_ext4", "MBR_NTFS", "MBR_FAT16", "MBR_HFSPLUS"}},
        {"gpt.vdi", true, {"NTFS", "FAT32", "FAT64", "extX"},
         {"GPT_NTFS (Basic data partition)", "GPT_FAT32 (EFI-ish data)", "GPT_EXFAT (exfat data)", "gpt_ext4 (linux root)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        PopulateDriveDlg* list = volumeList(c.image, c.gpt);
        ASSERT_NE(list, nullptr);
        QTableWidget* table = list->volumeList();
        ASSERT_EQ(table->columnCount(), 5);
        QStringList headers;
        for (int i = 0; i < table->columnCount(); ++i) headers << table->horizontalHeaderItem(i)->text();
        EXPECT_EQ(headers.join('|').toStdString(), "Volume|File System|Volume Size|Start Sector|Label");
        EXPECT_EQ(column(table, 1), c.fileSystems);
        EXPECT_EQ(column(table, 4), c.labels);
        leave(list);
    }
}

// The sector scan lists each volume as it finds it; the labels follow once it has ended.
TEST_F(VolumeList, SectorScanRowsGetTheirLabelsWhenTheScanEnds) {
    ASSERT_TRUE(imagePage()->chooseImage(path(fixture("mbr-chain.vdi"))));
    imagePage()->goNext();
    DriveParsingModes* modes = imagePage()->nextPage();
    modes->advanceScan()->click();
    modes->goNext();
    PopulateDriveDlg* list = modes->nextPage();
    ASSERT_NE(list, nullptr);
    if (list->scanning()) {
        QSignalSpy finished(list, &PopulateDriveDlg::scanFinished);
        ASSERT_TRUE(finished.wait(60000));
    }
    EXPECT_EQ(column(list->volumeList(), 1), (std::vector<std::string>{"FAT64", "FAT16", "NTFS", "extX", "FAT32"}));
    EXPECT_EQ(column(list->volumeList(), 4),
              (std::vector<std::string>{"MBR_EXFAT", "MBR_FAT16", "MBR_NTFS", "mbr_ext4", "MBR_FAT32"}));
}

// The scan runs on the page's worker: the page is there, empty and busy,
// before any volume arrives, and the volumes come through its mailbox.
TEST_F(VolumeList, TheTableScanRunsOnTheWorkerAndItsResultArrivesLater) {
    PopulateDriveDlg* list = startVolumeList("mbr-chain.vdi");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->scanning());
    EXPECT_EQ(list->volumeList()->rowCount(), 0);
    EXPECT_FALSE(list->backButton()->isEnabled());
    EXPECT_FALSE(list->nextButton()->isEnabled());
    EXPECT_TRUE(list->progressBar()->isVisibleTo(list));
    QSignalSpy finished(list, &PopulateDriveDlg::scanFinished);
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_FALSE(list->scanning());
    EXPECT_EQ(list->volumeList()->rowCount(), 6);
    EXPECT_TRUE(list->backButton()->isEnabled());
    EXPECT_TRUE(list->nextButton()->isEnabled());
    EXPECT_FALSE(list->progressBar()->isVisibleTo(list));
    EXPECT_EQ(list->statusLine()->text().toStdString(), kSelectVolumeStatus);
}

// The image is opened once, by the image page's worker; the volume list reads
// through that reader, and opens the image itself only when the reader is gone.
TEST_F(VolumeList, TheImagePageOpensTheImageOnItsWorkerAndTheListReadsThroughItsReader) {
    imagePage()->openImage(path(fixture("mbr-chain.vdi")));
    // The page has not waited for the image: it shows that it is busy and takes no other choice.
    ASSERT_TRUE(imagePage()->opening());
    EXPECT_TRUE(imagePage()->busyLabel()->isVisibleTo(imagePage()));
    EXPECT_EQ(imagePage()->busyLabel()->text().toStdString(), kOpeningImageStatus);
    EXPECT_FALSE(imagePage()->browseButton()->isEnabled());
    EXPECT_FALSE(imagePage()->fixedDisk()->isEnabled());
    EXPECT_FALSE(imagePage()->nextButton()->isEnabled());
    EXPECT_EQ(app->state().imageReader, nullptr);
    imagePage()->openImage(path(fixture("gpt.vdi"))); // ignored while the first one opens
    QSignalSpy chosen(imagePage(), &VhdInputDialog::imageChosen);
    ASSERT_TRUE(chosen.wait(60000));
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_TRUE(chosen.front().front().toBool());
    EXPECT_FALSE(imagePage()->opening());
    EXPECT_FALSE(imagePage()->busyLabel()->isVisibleTo(imagePage()));
    EXPECT_TRUE(imagePage()->browseButton()->isEnabled());
    EXPECT_TRUE(imagePage()->nextButton()->isEnabled());
    EXPECT_EQ(imagePage()->imagePath(), fixture("mbr-chain.vdi").string());

    std::shared_ptr<readWriteInterface> opened = app->state().imageReader;
    ASSERT_NE(opened, nullptr);
    imagePage()->goNext();
    imagePage()->nextPage()->goNext();
    PopulateDriveDlg* list = imagePage()->nextPage()->nextPage();
    ASSERT_NE(list, nullptr);
    if (list->scanning()) {
        QSignalSpy finished(list, &PopulateDriveDlg::scanFinished);
        ASSERT_TRUE(finished.wait(60000));
    }
    EXPECT_EQ(list->volumeList()->rowCount(), 6);
    EXPECT_EQ(app->state().imageReader, opened) << "the same reader, not a second open";

    // Without it (an export releases it), the list opens the image again.
    list->goBack();
    settle();
    app->state().releaseReader();
    imagePage()->nextPage()->goNext();
    list = imagePage()->nextPage()->nextPage();
    if (list->scanning()) {
        QSignalSpy finished(list, &PopulateDriveDlg::scanFinished);
        ASSERT_TRUE(finished.wait(60000));
    }
    EXPECT_EQ(list->volumeList()->rowCount(), 6);
    ASSERT_NE(app->state().imageReader, nullptr);
    EXPECT_NE(app->state().imageReader, opened);
    EXPECT_EQ(app->state().imageReaderPath, fixture("mbr-chain.vdi").string());
    EXPECT_EQ(app->state().totalSectors, 327680u);
}

// A message box takes the focus from the path field, which ends its editing
// a second time: the path refused is not tried (and refused) again.
TEST_F(VolumeList, OneEnterOnAPathThatIsNoImageShowsItsErrorOnce) {
    TempDir folder;
    test::writeWholeFile(folder / "notes.vdi", std::vector<std::uint8_t>(4096, 'x'));
    VhdInputDialog* page = imagePage();
    page->fixedDisk()->click();
    page->activateWindow();
    QApplication::setActiveWindow(page);
    page->pathField()->setFocus();
    dialogs.whileShowing = [](const std::string&) {
        if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    };
    struct Case {
        std::filesystem::path file;
        const char* message;
    };
    for (const Case& c : {Case{folder / "notes.vdi", "not a vdi file"}, Case{folder / "missing.vdi", "invalid handle ..."}}) {
        SCOPED_TRACE(c.file.string());
        dialogs.messages.clear();
        page->pathField()->setFocus();
        page->pathField()->setText(path(c.file));
        QTest::keyClick(page->pathField(), Qt::Key_Return);
        waitForImage();
        // Whatever else ends the field's editing now changes nothing.
        page->pathField()->setFocus();
        page->pathField()->clearFocus();
        QCoreApplication::processEvents();
        ASSERT_FALSE(page->opening());
        ASSERT_EQ(dialogs.messages.size(), 1u);
        EXPECT_TRUE(dialogs.saw(c.message)) << dialogs.messages.front();
        EXPECT_TRUE(page->imagePath().empty());
    }
    // Enter once more asks again (the file may have been put right meanwhile).
    dialogs.messages.clear();
    page->pathField()->setFocus();
    QTest::keyClick(page->pathField(), Qt::Key_Return);
    waitForImage();
    EXPECT_EQ(dialogs.messages.size(), 1u);
    // A usable path typed and entered opens the image.
    dialogs.messages.clear();
    page->pathField()->setFocus();
    page->pathField()->setText(path(fixture("vhd-fixed.vhd")));
    QTest::keyClick(page->pathField(), Qt::Key_Return);
    waitForImage();
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(page->imageKind(), ImageKind::VHD);
}

// When the tables name no volume the page says so and where to look next:
// the scan mode page's sector scan, named as that page names it.
TEST_F(VolumeList, NoVolumeInTheTablesPointsToTheSectorScan) {
    PopulateDriveDlg* list = volumeList("vdi-dynamic.vdi");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->volumeList()->rowCount(), 0);
    const std::string status = list->statusLine()->text().toStdString();
    EXPECT_EQ(status, std::string(kNoVolumeFoundStatus) + "\n" + kSectorScanSuggestion);
    const std::string option = imagePage()->nextPage()->advanceScan()->text().remove('&').toStdString();
    EXPECT_NE(status.find("go Back to the scan mode page and choose \"" + option + "\""), std::string::npos) << status;
    EXPECT_TRUE(dialogs.messages.empty());

    // A disk with volumes says nothing of the kind.
    leave(list);
    list = volumeList("mbr-chain.vdi");
    EXPECT_EQ(list->statusLine()->text().toStdString(), kSelectVolumeStatus);
}

// One line under "Treat file system as:" says what the choice does.
TEST_F(VolumeList, TreatFileSystemAsExplainsItsChoice) {
    PopulateDriveDlg* list = volumeList("mbr-chain.vdi");
    ASSERT_NE(list, nullptr);
    QLabel* hint = list->treatAsHint();
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->isVisibleTo(list));
    EXPECT_EQ(hint->text().toStdString(), kTreatAsHint);
    EXPECT_NE(hint->text().indexOf("RAW"), -1);
    // It stands below the choice.
    EXPECT_GT(hint->mapTo(list, QPoint(0, 0)).y(), list->treatAs()->mapTo(list, QPoint(0, 0)).y());
    test::expectTidy(list);
}

} // namespace
} // namespace imagrex
