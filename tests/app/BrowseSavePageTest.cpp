/*
 * GUI tests that walk the wizard with scripted answers (ScriptedDialogs) from image to volume
 * list, mode page and scan page, then save, search or carve and check the messages, status lines
 * and saved files. The BrowseSave fixture extends RunningApp: scanPage selects the first volume,
 * can pick deep mode, and waits for the scan page's workFinished when it is still busy. Two tests
 * run the command-line tool on the same fixture and compare its report and file tree with the
 * wizard's, using savedFiles to map relative paths to bytes. The raw page test builds a
 * RawRecoveryDialog directly after the volume list has opened the image.
 */
#include "app/CCheckListCtrl.h"
#include "app/CXHtmlTree.h"
#include "app/DriveParsingModes.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/PopulateDriveDlg.h"
#include "app/RawRecoveryDialog.h"
#include "app/VhdInputDialog.h"
#include "app/VolumeScanDlg.h"
#include "browse/NamePattern.h"
#include "core/UserDialogs.h"
#include "raw/CarvedView.h"

#include "TestSupport.h"
#include "app/GuiTestSupport.h"
#include "app/ScriptedDialogs.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace imagrex {
namespace {

using test::fixture;
using test::readWholeFile;
using test::shellQuote;
using test::TempDir;

// Reads the bytes as text so that two reports compare as strings.
std::string textOf(const std::filesystem::path& file) {
    const std::vector<std::uint8_t> bytes = readWholeFile(file);
    return std::string(bytes.begin(), bytes.end());
}

// Every file below a folder of the host, with its bytes; reports left out.
std::map<std::string, std::vector<std::uint8_t>> savedFiles(const std::filesystem::path& folder) {
    // Keys are paths relative to the folder, so trees saved under different roots compare equal
    // through map equality; the report is skipped because the wizard writes its report into the
    // save folder while the command line writes its own outside out.
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() != kReportFileName)
            files[std::filesystem::relative(entry.path(), folder).string()] = readWholeFile(entry.path());
    return files;
}

// Only the program path is quoted here; callers quote each argument they pass.
test::CommandResult cli(const std::string& arguments) { return test::runCommand(shellQuote(IMAGREX_CLI) + " " + arguments); }

class BrowseSave : public test::RunningApp {
protected:
    PopulateDriveDlg* volumeList(const std::string& image) { return test::openVolumeList(*app, image); }
    // Returns null when the mode page did not come; waits only for a scan page that is still
    // working.
    VolumeScanDlg* scanPage(const std::string& image, bool deep = false) {
        PopulateDriveDlg* list = volumeList(image);
        list->volumeList()->selectRow(0);
        list->goNext();
        ParceModeNtfsDlg* modes = list->nextPage();
        if (!modes) return nullptr;
        if (deep) modes->deepMode()->click();
        modes->goNext();
        VolumeScanDlg* page = modes->scanPage();
        if (page) waitFor(page);
        return page;
    }
    // A page that is no longer busy has already sent workFinished, and a spy made now would wait
    // until the timeout.
    static void waitFor(BrowseSavePage* page) {
        if (!page->busy()) return;
        QSignalSpy finished(page, &BrowseSavePage::workFinished);
        ASSERT_TRUE(finished.wait(60000));
    }
    static void selectRoot(VolumeScanDlg* page) {
        // With the root as current item, the save covers the whole volume.
        page->tree()->setCurrentIndex(page->treeModel()->indexOf(page->rootItem()));
    }
};

// The wizard's save of a whole volume and the command line's recover --all
// run the same jobs: the same files, byte for byte, and the same report.
TEST_F(BrowseSave, TheWizardAndTheCommandLineSaveTheSameFilesWithTheSameReport) {
    for (const char* image : {"ntfs-basic.vhd", "fat16.vhd", "exfat-basic.vhd", "hfsplus-basic.vhd", "ext-basic.vdi"}) {
        SCOPED_TRACE(image);
        // A missing fixture counts as a failure but does not stop the checks of the others.
        if (!std::filesystem::exists(fixture(image))) {
            ADD_FAILURE() << "no fixture " << image;
            continue;
        }
        VolumeScanDlg* page = scanPage(image);
        ASSERT_NE(page, nullptr);
        TempDir wizard, command;
        selectRoot(page);
        dialogs.folders = {wizard.path().string()};
        page->save();
        waitFor(page);
        // When there is no report, the last scripted message is printed to show why.
        ASSERT_FALSE(page->lastReport().empty()) << dialogs.messages.back();
        EXPECT_EQ(page->lastReport(), (wizard.path() / kReportFileName).string());

        const std::string report = (command.path() / "report.csv").string();
        const test::CommandResult run = cli("recover " + shellQuote(fixture(image).string()) + " --volume 0 --all --out " +
                                            shellQuote((command.path() / "out").string()) + " --report " + shellQuote(report));
        // Only exit status 1 fails this check; other statuses pass.
        EXPECT_NE(run.status, 1) << run.err;
        EXPECT_EQ(textOf(page->lastReport()), textOf(report));
        EXPECT_EQ(savedFiles(wizard.path()), savedFiles(command.path() / "out"));
        // Guards against both sides saving nothing, which would also compare equal.
        EXPECT_FALSE(savedFiles(wizard.path()).empty());
        // Shows the image page again, since the next fixture's walk starts from it.
        app->imagePage()->show();
    }
}

TEST_F(BrowseSave, TheSaveQuestionGivesSizeAndFreeSpaceAndTheEndingOffersTheFolder) {
    VolumeScanDlg* page = scanPage("ntfs-basic.vhd");
    ASSERT_NE(page, nullptr);
    TempDir out;
    selectRoot(page);
    dialogs.folders = {out.path().string()};
    // takeOffers makes the scripted ending accept its offer, so Open folder is followed and
    // exactly one URL is opened.
    dialogs.takeOffers = true;
    page->save();
    waitFor(page);
    ASSERT_FALSE(dialogs.questions.empty());
    const std::string& question = dialogs.questions.back();
    // rfind with position 0 checks that the question starts with kFolderCountQuestion.
    EXPECT_EQ(question.rfind(kFolderCountQuestion, 0), 0u) << question;
    EXPECT_NE(question.find("Total size: "), std::string::npos) << question;
    EXPECT_NE(question.find("; free at " + out.path().string() + ": "), std::string::npos) << question;
    // One message ends the save: the counts, the folder, the report; Open folder opens it.
    const std::string& ending = dialogs.messages.back();
    EXPECT_NE(ending.find("Saved in: " + out.path().string()), std::string::npos) << ending;
    EXPECT_NE(ending.find("Report: " + page->lastReport()), std::string::npos) << ending;
    EXPECT_EQ(dialogs.offers, std::vector<std::string>{kOpenFolder});
    ASSERT_EQ(dialogs.urls.size(), 1u);
    EXPECT_EQ(dialogs.urls.back(), "file://" + out.path().string());
    // The report lists every saved file with its status and hash.
    const std::string report = textOf(page->lastReport());
    EXPECT_EQ(report.rfind("path,savedAs,size,deleted,sha256,status\n", 0), 0u);
    for (const auto& [name, bytes] : savedFiles(out.path()))
        EXPECT_NE(report.find(",\"" + name + "\"," + std::to_string(bytes.size()) + ","), std::string::npos) << name;
}

TEST_F(BrowseSave, SearchEndingsCountTheMatchesAndARefusedPatternKeepsTheResults) {
    VolumeScanDlg* page = scanPage("ntfs-basic.vhd");
    ASSERT_NE(page, nullptr);
    // Enter in the search box searches.
    page->searchEdit()->setText(QStringLiteral("csv"));
    page->searchEdit()->setFocus();
    QTest::keyClick(page->searchEdit(), Qt::Key_Return);
    waitFor(page);
    ASSERT_TRUE(page->listModel()->showsSearchResults());
    const std::size_t found = page->listModel()->rows().size();
    ASSERT_GT(found, 0u);
    // The count picks the wording: 1 gives "1 file matches", 3 gives "3 files match".
    const std::string matches = std::to_string(found) + (found == 1 ? " file matches" : " files match");
    EXPECT_EQ(dialogs.messages.back(), std::string(kSearchFinished) + "\n\n" + matches);
    EXPECT_EQ(page->statusLabel()->text().toStdString(), std::string(kSearchFinished) + ": " + matches);

    page->searchEdit()->setText(QStringLiteral("*.jpg"));
    page->search();
    // The refusal comes as a message, and the search results found before stay in the list.
    EXPECT_EQ(dialogs.messages.back(), kPatternRefused);
    EXPECT_EQ(page->listModel()->rows().size(), found) << "the results before stay";
}

TEST_F(BrowseSave, TheScanPageSaysWhichModeAndVolumeAndKeepsItsEndingOnTheStatusLine) {
    // While the ending's message shows, the status line already says the ending.
    std::vector<std::string> statusWhileShown;
    // Called while a message is shown; it records the status line of every top-level scan page at
    // that moment.
    dialogs.whileShowing = [&](const std::string&) {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* scan = qobject_cast<VolumeScanDlg*>(widget))
                statusWhileShown.push_back(scan->statusLabel()->text().toStdString());
    };
    VolumeScanDlg* page = scanPage("ntfs-basic.vhd", true);
    ASSERT_NE(page, nullptr);
    // Cleared so that later messages add nothing to the record.
    dialogs.whileShowing = nullptr;
    // Exactly one message came during the scan, and the status line already showed the done text
    // while it was shown.
    EXPECT_EQ(statusWhileShown, std::vector<std::string>{kScanDoneText});
    const std::string mode = page->modeLine()->text().toStdString();
    EXPECT_EQ(mode.rfind("Deep mode scan of the NTFS volume", 0), 0u) << mode;
    EXPECT_NE(mode.find(" MB"), std::string::npos) << mode;
    const QString ending = page->statusLabel()->text();
    // Opening folders reads records on the GUI thread; the reader's statuses do not replace the ending.
    for (TreeItemId item : page->browseTree().children(page->rootItem())) page->labelClicked(item);
    // Gives queued status updates a chance to reach the label before the comparison.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(page->statusLabel()->text(), ending);
}

TEST_F(BrowseSave, ExFatScanEndsWithOneMessage) {
    VolumeScanDlg* page = scanPage("exfat-basic.vhd");
    ASSERT_NE(page, nullptr);
    // The whole scan ends with this single message and nothing else.
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{std::string("done...\n\n") + kScanDoneText});
}

// The raw page's save and the command line's carve run the same jobs: the
// same files under the same names (start sector and extension) and the same report.
TEST_F(BrowseSave, TheRawPageAndTheCommandLineCarveTheSame) {
    // Opens carve.vdi through the volume list, so the app state the raw page gets from the context
    // holds the image.
    volumeList("carve.vdi");
    WizardContext context{app->state(), dialogs};
    RawRecoveryDialog page(context, nullptr, VolumeRecord{"RAW", "0", "8", 0});
    {
        // The spy is made before parse so the signal cannot be missed.
        QSignalSpy finished(&page, &BrowseSavePage::workFinished);
        page.parse();
        ASSERT_TRUE(finished.wait(60000));
    }
    ASSERT_FALSE(page.finds().empty());
    // The list of a category gives each file's size, offset and type.
    const TreeItemId root = page.browseTree().topLevel().at(0);
    // The first category under the first top-level item.
    const TreeItemId images = page.browseTree().children(root).at(0);
    page.labelClicked(images);
    ASSERT_FALSE(page.listModel()->rows().empty());
    EXPECT_EQ(page.listModel()->columnCount(), 4);
    EXPECT_EQ(page.listModel()->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(), "Offset");
    const QModelIndex offset = page.listModel()->index(0, 2);
    // Column 2 of the first row shows the first find's offset as a plain number.
    EXPECT_EQ(page.listModel()->data(offset, Qt::DisplayRole).toString().toStdString(),
              std::to_string(page.finds().front().offset));

    TempDir wizard, command;
    // Checking the top-level item marks everything under it for the save.
    page.browseTree().setCheck(root, true);
    dialogs.folders = {wizard.path().string()};
    {
        QSignalSpy finished(&page, &BrowseSavePage::workFinished);
        page.save();
        ASSERT_TRUE(finished.wait(60000));
    }
    const std::string report = (command.path() / "report.csv").string();
    // The tool's exit status is not checked here; the comparisons of the report and files below
    // are the checks.
    cli("carve " + shellQuote(fixture("carve.vdi").string()) + " --whole-disk --out " +
        shellQuote((command.path() / "out").string()) + " --report " + shellQuote(report));
    EXPECT_EQ(textOf(page.lastReport()), textOf(report));
    const auto files = savedFiles(wizard.path());
    EXPECT_EQ(files, savedFiles(command.path() / "out"));
    // The wizard's saved file names, built from each find's start sector and extension, include
    // Audio (1)/504.wav.
    EXPECT_EQ(files.count("Audio (1)/504.wav"), 1u);
}

} // namespace
} // namespace imagrex
