/*
 * GUI tests that walk the recovery wizard from the volume list through the mode page to the scan
 * page, run on disk-image fixtures. ScriptedDialogs answers folder choices, file choices and
 * questions in order and records every message, so the tests can check what the user would have
 * been shown. The ScanPage helpers pick the first volume, press Next, wait on workFinished and
 * find tree items by text, asking each folder to expand on the way so that its children load. The
 * tests cover scan endings for each file system, lazy folder loading, checks spreading between the
 * tree, the list and the header, saving, search, pause and stop, keys, a synthetic folder of
 * 100000 files, Advanced mode's structure choice page and the check box tree model.
 */
#include "app/CCheckListCtrl.h"
#include "app/CVexmendApp.h"
#include "app/CXHtmlTree.h"
#include "app/DriveParsingModes.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/PopulateDriveDlg.h"
#include "app/VhdInputDialog.h"
#include "app/VolumeScanDlg.h"
#include "app/advanceOptions.h"
#include "browse/BrowseOperations.h"
#include "core/Sha256.h"
#include "core/WizardState.h"

#include "TestSupport.h"
#include "app/GuiTestSupport.h"
#include "app/ScriptedDialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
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
#include <iostream>
#include <map>

namespace imagrex {
namespace {

using test::expectTidy;
using test::fixture;
using test::settle;
using test::screenshot;
using test::readWholeFile;
using test::ScriptedDialogs;
using test::TempDir;


std::string text(const QLabel* label) { return label->text().toStdString(); }

// Every file below a folder of the host, with its bytes; the report a save
// writes beside the files left out.
std::map<std::string, std::vector<std::uint8_t>> filesBelow(const std::filesystem::path& folder) {
    // Keys are paths relative to the folder, sorted by the map, so a test can compare an ordered
    // list of names. Only the report at the top of the folder is left out, and every other file is
    // read whole into memory.
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path() != folder / kReportFileName)
            files[std::filesystem::relative(entry.path(), folder).string()] = readWholeFile(entry.path());
    return files;
}

// Each test starts a fresh application from RunningApp, and the helpers below are static wherever
// they need no fixture state.
class ScanPage : public test::RunningApp {
protected:

    // The recovery mode page for the first volume of a fixture.
    ParceModeNtfsDlg* recoveryModePage(const std::string& image) {
        // Returns null when the image's volume list could not be opened. Otherwise it selects row
        // 0 and returns the mode page that goNext() opened.
        PopulateDriveDlg* list = test::openVolumeList(*app, image);
        if (!list) return nullptr;
        list->volumeList()->selectRow(0);
        list->goNext();
        return list->nextPage();
    }

    // Opens the scan page; waits for its scan unless told not to.
    VolumeScanDlg* scanPage(const std::string& image, bool deep = false, bool wait = true) {
        // With deep set, the Deep mode is clicked before Next; otherwise the mode page goes on in
        // whatever mode it starts with. Passing wait as false returns the page while its scan
        // still runs, which the pause test needs.
        ParceModeNtfsDlg* modes = recoveryModePage(image);
        if (!modes) return nullptr;
        if (deep) modes->deepMode()->click();
        modes->goNext();
        VolumeScanDlg* page = modes->scanPage();
        if (page && wait) waitFor(page);
        return page;
    }

    // Returns at once when the page is idle; otherwise it waits up to 60 seconds for workFinished.
    // A timeout fails the test through the ASSERT, which returns from this helper only.
    static void waitFor(VolumeScanDlg* page) {
        if (!page->busy()) return;
        QSignalSpy finished(page, &VolumeScanDlg::workFinished);
        ASSERT_TRUE(finished.wait(60000));
    }

    // The tree item under parent (0: the top) with a text.
    static TreeItemId child(VolumeScanDlg* page, TreeItemId parent, const std::string& name) {
        // Only direct children are searched, and the first match wins. Children that have not
        // loaded yet are not found, which is why itemAt expands each folder first.
        for (TreeItemId id : page->browseTree().children(parent))
            if (page->browseTree().item(id)->text == name) return id;
        return 0;
    }
    // Starts at the root item and, for each name, asks the current item to expand so that lazily
    // loaded children exist before they are searched. An empty path returns the root, and the
    // first name that misses returns 0.
    static TreeItemId itemAt(VolumeScanDlg* page, const std::vector<std::string>& path) {
        TreeItemId at = page->rootItem();
        for (const std::string& name : path) {
            page->expandRequested(at);
            at = child(page, at, name);
            if (!at) return 0;
        }
        return at;
    }
    static std::vector<std::string> listNames(VolumeScanDlg* page) {
        // Names in the list model's row order, which is the order the page listed them in.
        std::vector<std::string> names;
        for (const FileRow& row : page->listModel()->rows()) names.push_back(row.name.toStdString());
        return names;
    }
    static void select(VolumeScanDlg* page, TreeItemId item) {
        // Makes the item the tree view's current item. With nothing checked, Save writes this
        // selected folder.
        page->tree()->setCurrentIndex(page->treeModel()->indexOf(item));
    }

};

TEST_F(ScanPage, StandardScanEndsWithTheFirstLevelAndDeletedItemsInRed) {
    VolumeScanDlg* page = scanPage("ntfs-basic.vhd");
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
    // A standard NTFS scan ends with exactly one message, the common done text.
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{kScanDoneText});
    EXPECT_EQ(text(page->statusLabel()), "Processing done...");
    EXPECT_EQ(page->volumeData()->text().toStdString(), "0   (NTFS, 32 MB from sector 2048)");
    EXPECT_FALSE(page->scanBusy());
    EXPECT_TRUE(page->backButton()->isEnabled());
    // Once the scan is over, its progress bar and its Pause, Resume and Stop buttons are hidden
    // again.
    for (QWidget* hidden : std::initializer_list<QWidget*>{page->progressBar(), page->pauseButton(), page->resumeButton(),
                                                          page->stopButton()})
        EXPECT_TRUE(hidden->isHidden());

    BrowseTreeModel* model = page->treeModel();
    ASSERT_EQ(model->rowCount(), 1);
    QModelIndex root = model->index(0, 0);
    // The model has a single top row, ROOT, and the page leaves it expanded so the first level can
    // be seen.
    EXPECT_EQ(model->data(root, Qt::DisplayRole).toString().toStdString(), "ROOT");
    EXPECT_TRUE(page->tree()->isExpanded(root));
    std::map<std::string, QModelIndex> first;
    for (int row = 0; row < model->rowCount(root); ++row) {
        QModelIndex at = model->index(row, 0, root);
        first[model->data(at, Qt::DisplayRole).toString().toStdString()] = at;
    }
    for (const char* name : {"$MFT", "Documents", "Données", "Empty Folder", "empty.txt", "Pictures", "Old Projects"})
        EXPECT_EQ(first.count(name), 1u) << name;
    // A deleted item is painted pure red; an item that is not deleted returns no foreground at
    // all, so the view's own colour is used.
    EXPECT_EQ(model->data(first["Old Projects"], Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));
    EXPECT_FALSE(model->data(first["Documents"], Qt::ForegroundRole).isValid());
    // Folders with contents can be opened; their marker is not shown as an item.
    EXPECT_TRUE(model->hasChildren(first["Documents"]));
    // The folder reports children, but it has no rows until it is opened: its contents load only
    // on demand.
    EXPECT_EQ(model->rowCount(first["Documents"]), 0);
    EXPECT_FALSE(model->hasChildren(first["Empty Folder"]));
}

TEST_F(ScanPage, FoldersLoadOnceAndALabelClickListsTheReadersTexts) {
    VolumeScanDlg* page = scanPage("ntfs-basic.vhd");
    ASSERT_NE(page, nullptr);
    TreeItemId documents = child(page, page->rootItem(), "Documents");
    ASSERT_NE(documents, 0);
    QModelIndex at = page->treeModel()->indexOf(documents);
    page->tree()->expand(at);
    QCoreApplication::processEvents(); // the view may lay itself out first
    EXPECT_TRUE(page->tree()->isExpanded(at));
    // The number of rows loaded by the first expand. Collapsing, expanding again and clicking the
    // label must not add any more rows.
    const int loaded = page->treeModel()->rowCount(at);
    EXPECT_GT(loaded, 10);
    page->tree()->collapse(at);
    page->tree()->expand(at);
    page->labelClicked(documents);
    EXPECT_EQ(page->treeModel()->rowCount(at), loaded) << "loaded once";
    // The model's rows and the browse tree's children are the same items, counted once.
    EXPECT_EQ(page->browseTree().children(documents).size(), static_cast<std::size_t>(loaded));

    // The list holds the folder's files (no folders), with the reader's texts.
    std::vector<std::string> names = listNames(page);
    EXPECT_NE(std::find(names.begin(), names.end(), "note-100.txt"), names.end());
    // A name with a colon part is listed as a row of its own, while the Reports subfolder is left
    // out of the list.
    EXPECT_NE(std::find(names.begin(), names.end(), "streams.txt:secret"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Reports"), names.end());
    EXPECT_FALSE(page->listModel()->showsSearchResults());
    FileListModel* list = page->listModel();
    // Columns are 0 name, 1 creation, 2 access, 3 modification, 4 size and 5 attributes, the same
    // order as the titles below. Each shown text must equal what the view's texts() gives for the
    // row's entry; the access column is not compared.
    for (int row = 0; row < list->rowCount(); ++row) {
        const FileRow& r = list->rows()[static_cast<std::size_t>(row)];
        if (r.name != "old-draft.txt") continue;
        EntryListTexts expected = page->view()->texts(r.entry);
        EXPECT_EQ(list->data(list->index(row, 1), Qt::DisplayRole).toString().toStdString(), expected.created);
        EXPECT_EQ(list->data(list->index(row, 3), Qt::DisplayRole).toString().toStdString(), expected.modified);
        EXPECT_EQ(list->data(list->index(row, 4), Qt::DisplayRole).toString().toStdString(), expected.size);
        EXPECT_EQ(list->data(list->index(row, 5), Qt::DisplayRole).toString().toStdString(), expected.attributes);
        // old-draft.txt is deleted, so its name cell is red like its tree item.
        EXPECT_EQ(list->data(list->index(row, 0), Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0)) << "deleted";
    }
    const char* titles[] = {"File(s) List", "Creation Time", "Access Time", "Modification Time", "Size", "Attribute"};
    for (int column = 0; column < 6; ++column)
        EXPECT_EQ(list->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(), titles[column]);

    // A double click on a folder lists its files by name only.
    TreeItemId reports = child(page, documents, "Reports");
    page->doubleClicked(reports);
    EXPECT_EQ(listNames(page), (std::vector<std::string>{"Quarterly Report Final Version.docx", "README.TXT"}));
    // After a double click the rows carry names only, so the creation time cell is empty.
    EXPECT_TRUE(list->data(list->index(0, 1), Qt::DisplayRole).toString().isEmpty());
}

TEST_F(ScanPage, ChecksSpreadThroughTheTreeAndTheListAndTheHeaderFollowsTheRows) {
    VolumeScanDlg* page = scanPage("ntfs-basic.vhd");
    ASSERT_NE(page, nullptr);
    CXHtmlTree* tree = page->tree();
    // The tree is given a size and the folder scrolled into view so that its row has a real visual
    // rect to click in.
    tree->resize(400, 600);
    TreeItemId documents = child(page, page->rootItem(), "Documents");
    QModelIndex docIndex = page->treeModel()->indexOf(documents);
    tree->scrollTo(docIndex);

    // A click on the folder's check box checks it, unopened, and its marker with it.
    QRect rect = tree->visualRect(docIndex);
    QPoint box;
    // Moves along the row at its vertical centre until onCheckBox hits, then clicks 3 pixels
    // further in, so the click falls inside the box and not on its edge.
    for (int x = rect.left(); x < rect.right() && box.isNull(); ++x)
        if (tree->onCheckBox(QPoint(x, rect.center().y()))) box = QPoint(x + 3, rect.center().y());
    ASSERT_FALSE(box.isNull());
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, box);
    EXPECT_EQ(page->browseTree().checkState(documents), CheckState::Checked);
    // Only one child of the root is checked, so the root shows itself as partly checked.
    EXPECT_EQ(page->browseTree().checkState(page->rootItem()), CheckState::PartlyChecked);
    EXPECT_TRUE(listNames(page).empty()) << "a check box click is no label click";

    // Children loaded later come checked; the list shows the tree's checks.
    page->labelClicked(documents);
    FileListModel* list = page->listModel();
    ASSERT_GT(list->rowCount(), 3);
    EXPECT_TRUE(list->allChecked());
    EXPECT_TRUE(list->headerChecked());
    EXPECT_EQ(page->browseTree().checkState(documents), CheckState::Checked);

    // Unchecking a row unchecks the tree item and leaves the folder partly checked.
    ASSERT_TRUE(list->setData(list->index(0, 0), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_FALSE(page->browseTree().isChecked(list->rows()[0].item));
    EXPECT_EQ(page->browseTree().checkState(documents), CheckState::PartlyChecked);
    EXPECT_FALSE(list->headerChecked());

    // The header's check box checks every row, then unchecks them all.
    QHeaderView* header = page->list()->header();
    page->list()->resize(800, 400);
    // A point 10 pixels into the first section at half the header's height; the list is resized
    // first so the header has width to click in.
    QPoint first(header->sectionViewportPosition(0) + 10, header->height() / 2);
    // Not every row was checked, so the first click checks them all and Documents is fully checked
    // again.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, first);
    EXPECT_TRUE(list->allChecked());
    EXPECT_TRUE(list->headerChecked());
    EXPECT_EQ(page->browseTree().checkState(documents), CheckState::Checked);
    // The second click unchecks every row. Documents stays partly checked because its subfolders
    // are tree items that are not in the list, and they stay checked.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, first);
    EXPECT_FALSE(list->rowChecked(0));
    EXPECT_FALSE(list->headerChecked());
    EXPECT_EQ(page->browseTree().checkState(documents), CheckState::PartlyChecked) << "its subfolders stay checked";
}

TEST_F(ScanPage, SavesTheSelectedFolderTheCheckedItemsAndADoubleClickedFile) {
    VolumeScanDlg* page = scanPage("ntfs-basic.vhd");
    ASSERT_NE(page, nullptr);
    FileSystemView& view = *page->view();
    // Reads an item's bytes straight from the file system view, up to 64 << 20 bytes, that is 64
    // MiB, and is used as the expected content of a saved file.
    auto bytesOf = [&](TreeItemId item) { return *view.read(page->browseTree().item(item)->entry, 64 << 20); };

    // Nothing checked: the selected folder, its own name not made.
    TempDir folderOut;
    TreeItemId documents = child(page, page->rootItem(), "Documents");
    select(page, documents);
    dialogs.folders = {folderOut.path().string()};
    // With no answer queued, the count question is answered yes and the save goes ahead.
    page->saveButton()->click();
    waitFor(page);
    EXPECT_EQ(dialogs.folderTitles.back(), "Please choose a folder.");
    ASSERT_FALSE(dialogs.questions.empty());
    EXPECT_EQ(dialogs.questions.back().rfind(kFolderCountQuestion, 0), 0u) << dialogs.questions.back();
    // The ending names the chosen folder and the report written inside it, on separate lines.
    EXPECT_EQ(dialogs.messages.back(), "work done\n\nSaved in: " + folderOut.path().string() + "\nReport: " +
                                           (folderOut.path() / kReportFileName).string());
    EXPECT_EQ(text(page->statusLabel()), "work done");
    auto saved = filesBelow(folderOut.path());
    // Documents' contents land directly in the chosen folder, while its subfolders, such as
    // Reports/2024, keep their paths.
    EXPECT_EQ(saved.count("note-100.txt"), 1u);
    EXPECT_EQ(saved.count("Reports/2024/annual-ledger.txt"), 1u);
    EXPECT_EQ(saved.count("old-draft.txt"), 1u) << "deleted files are recovered too";
    TreeItemId ledger = itemAt(page, {"Documents", "Reports", "2024", "annual-ledger.txt"});
    ASSERT_NE(ledger, 0);
    EXPECT_EQ(saved["Reports/2024/annual-ledger.txt"], bytesOf(ledger));
    // The ledger is 102400 bytes, 100 KiB, and it matches what the view reads for it.
    EXPECT_EQ(saved["Reports/2024/annual-ledger.txt"].size(), 102400u);

    // Checked items: a file deep in one folder and a whole other folder, each
    // below the folders that lead to it.
    TempDir checkedOut;
    // itemAt opens Pictures so that logo.bmp exists as an item. Données is checked whole, without
    // being opened first.
    TreeItemId logo = itemAt(page, {"Pictures", "logo.bmp"});
    TreeItemId donnees = child(page, page->rootItem(), "Données");
    ASSERT_TRUE(page->browseTree().setCheck(logo, true));
    ASSERT_TRUE(page->browseTree().setCheck(donnees, true));
    dialogs.folders = {checkedOut.path().string()};
    page->save();
    waitFor(page);
    // The count is 5: logo.bmp and the four files of Données. The question then goes on with the
    // total size.
    EXPECT_EQ(dialogs.questions.back().rfind(std::string(kCheckedCountQuestion) + "5 .do u want to continue dumping these files..?\n\nTotal size: ", 0), 0u)
        << dialogs.questions.back();
    auto checked = filesBelow(checkedOut.path());
    std::vector<std::string> names;
    for (const auto& [name, bytes] : checked) names.push_back(name);
    // Each checked item is written below the folders that lead to it from ROOT. The names come
    // sorted by the map, and names with accents or Japanese script keep their exact spelling.
    EXPECT_EQ(names, (std::vector<std::string>{"Données/Résumé café.txt", "Données/notes partagées.txt",
                                                "Données/supprimé.txt", "Données/日本語のメモ.txt", "Pictures/logo.bmp"}));
    EXPECT_EQ(checked["Pictures/logo.bmp"], bytesOf(logo));

    // A No to the question writes nothing.
    TempDir declined;
    dialogs.folders = {declined.path().string()};
    // The queued false answers the question No: the page does not go busy and the chosen folder
    // stays empty, while the earlier checks are still set.
    dialogs.answers = {false};
    page->save();
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(filesBelow(declined.path()).empty());

    // A double click on a file saves it into the last chosen folder.
    page->browseTree().setCheck(page->rootItem(), false);
    TreeItemId note = itemAt(page, {"Documents", "note-100.txt"});
    page->doubleClicked(note);
    waitFor(page);
    // The message keeps its exact spacing, two spaces around the colon and three after the path.
    EXPECT_EQ(dialogs.messages.back(), "file is dumped in path  :  " + declined.path().string() + "/note-100.txt   ");
    EXPECT_EQ(readWholeFile(declined.path() / "note-100.txt"), bytesOf(note));
}

TEST_F(ScanPage, ADoubleClickBeforeAnyFolderWasChosenAsksForOne) {
    VolumeScanDlg* page = scanPage("ntfs-basic.vhd");
    ASSERT_NE(page, nullptr);
    TreeItemId empty = child(page, page->rootItem(), "empty.txt");
    // An empty folder answer works as a cancel: the page asks for a folder and starts nothing.
    dialogs.folders = {""};
    page->doubleClicked(empty);
    EXPECT_EQ(dialogs.messages.back(), kSelectOutputFolder);
    EXPECT_FALSE(page->busy());

    TempDir out;
    dialogs.folders = {out.path().string()};
    page->doubleClicked(empty);
    waitFor(page);
    EXPECT_TRUE(std::filesystem::exists(out.path() / "empty.txt"));
    // Once a folder is chosen, the file is written into it and the page keeps that folder as its
    // output folder.
    EXPECT_EQ(page->outputFolder().toStdString(), out.path().string());
}

TEST_F(ScanPage, SearchListsMatchingFilesWithTheirPaths) {
    VolumeScanDlg* page = scanPage("ntfs-basic.vhd");
    ASSERT_NE(page, nullptr);
    struct Case {
        const char* pattern;
        std::vector<std::string> rows;
        const char* message;
    };
    // Patterns work as regular expressions matched without regard to case: CSV matches .csv files,
    // "|" gives alternatives and "$" anchors a match at the end. Results are full paths from ROOT.
    // An empty pattern lists nothing, and "*.jpg" is not a valid expression, so it is refused.
    const std::vector<Case> cases = {
        {"CSV", {"ROOT/Documents/Reports/2024/budget-2024.csv", "ROOT/Documents/Reports/2024/q1-figures.csv",
                 "ROOT/Old Projects/budget-old.csv"}, kSearchFinished},
        {"logo|\\.docx$", {"ROOT/Documents/Reports/Quarterly Report Final Version.docx", "ROOT/Pictures/logo.bmp"},
         kSearchFinished},
        {"Empty F", {"ROOT/Empty Folder"}, kSearchFinished}, // an empty first-level folder by its name
        {"^Reports$", {}, kSearchFinished},                   // deeper folders never
        {"", {}, kSearchFinished},
        {"*.jpg", {}, kPatternRefused},
    };
    for (const Case& c : cases) {
        page->searchEdit()->setText(QString::fromUtf8(c.pattern));
        page->searchButton()->click();
        waitFor(page);
        std::vector<std::string> rows = listNames(page);
        // Sorted because the tests do not rely on the order in which results arrive.
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, c.rows) << c.pattern;
        // The ending gives the number of matches after its own text.
        EXPECT_EQ(dialogs.messages.back().rfind(c.message, 0), 0u) << c.pattern << ": " << dialogs.messages.back();
        // Even a refused or empty search leaves the list in its search result state, and the tree
        // is enabled again.
        EXPECT_TRUE(page->listModel()->showsSearchResults());
        EXPECT_TRUE(page->tree()->isEnabled()) << "the tree is back after the search";
    }

    // A checked result changes only the list; Save writes it below its folders.
    page->searchEdit()->setText("annual");
    page->search();
    waitFor(page);
    // The status gives the finished text, then the count, here 1 file.
    EXPECT_EQ(text(page->statusLabel()), std::string(kSearchFinished) + ": 1 file matches");
    FileListModel* list = page->listModel();
    ASSERT_EQ(list->rowCount(), 1);
    ASSERT_TRUE(list->setData(list->index(0, 0), Qt::Checked, Qt::CheckStateRole));
    // A result row is checked in the list only: the tree has nothing checked, and Save still
    // writes the checked result.
    EXPECT_EQ(page->browseTree().countChecked(), 0u);
    EXPECT_FALSE(list->data(list->index(0, 4), Qt::DisplayRole).toString().isEmpty()) << "the reader's size text";
    TempDir out;
    dialogs.folders = {out.path().string()};
    page->save();
    waitFor(page);
    auto saved = filesBelow(out.path());
    ASSERT_EQ(saved.size(), 1u);
    // The result keeps its folders below ROOT, so the saved path starts at Documents.
    EXPECT_EQ(saved.begin()->first, "Documents/Reports/2024/annual-ledger.txt");
}

TEST_F(ScanPage, PauseHoldsTheScanUntilResumeAndStopLeavesAUsablePartialTree) {
    // Deep mode on the features image, not waited for, so the scan is still running when Pause is
    // pressed.
    VolumeScanDlg* page = scanPage("ntfs-features.vhd", true, false);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->busy());
    page->pauseButton()->click();
    EXPECT_EQ(text(page->statusLabel()), kPauseStatus);
    EXPECT_FALSE(page->pauseButton()->isEnabled());
    EXPECT_TRUE(page->resumeButton()->isEnabled());
    // 400 ms later the paused scan still has not finished, and Back stays disabled while it is
    // held.
    QTest::qWait(400);
    EXPECT_TRUE(page->busy()) << "held while paused";
    EXPECT_FALSE(page->backButton()->isEnabled());
    // Nothing else runs beside it.
    page->saveButton()->setEnabled(true);
    page->save();
    EXPECT_EQ(dialogs.messages.back(), kWaitForOtherProcess);

    page->resumeButton()->click();
    EXPECT_EQ(text(page->statusLabel()), kResumeStatus);
    waitFor(page);
    EXPECT_EQ(dialogs.messages.back(), kScanDoneText);
    // The item count of the whole scan, the upper bound for the stopped scan below.
    const std::size_t whole = page->browseTree().size();

    // The same scan stopped while paused: it ends at once with what it had.
    ParceModeNtfsDlg* modes = qobject_cast<ParceModeNtfsDlg*>(page->opener());
    ASSERT_NE(modes, nullptr);
    page->backButton()->click();
    settle();
    modes->goNext();
    VolumeScanDlg* again = modes->scanPage();
    ASSERT_NE(again, nullptr);
    again->pause();
    // Stop works while the scan is paused: the scan ends without a Resume.
    again->stopButton()->click();
    EXPECT_EQ(text(again->statusLabel()), kStopStatus);
    waitFor(again);
    EXPECT_EQ(dialogs.messages.back(), kScanStoppedText);
    // Fewer items than the whole scan, but the root is there and Back works again.
    EXPECT_LT(again->browseTree().size(), whole);
    ASSERT_NE(again->rootItem(), 0) << "the root is there";
    EXPECT_TRUE(again->backButton()->isEnabled());
    // The partial tree is browsed and saved like a whole one.
    again->labelClicked(again->rootItem());
    // The root is selected with nothing checked, so Save writes the whole partial tree.
    select(again, again->rootItem());
    TempDir out;
    dialogs.folders = {out.path().string()};
    again->save();
    waitFor(again);
    EXPECT_EQ(dialogs.messages.back().rfind("work done", 0), 0u) << dialogs.messages.back();
}

TEST_F(ScanPage, KindsWithoutAReaderAreRefusedEscapeDoesNothingAndEnterSearches) {
    WizardContext context{app->state(), dialogs};
    // The FAT12 kind has a reader, but no image is open yet, so the scan asks for a restart
    // instead.
    VolumeScanDlg fat(context, nullptr, VolumeRecord{"FAT12", "0", "1", 63}, RecoveryMode::Standard);
    fat.startScan();
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{kRestartMessage}) << "no image opened yet";

    ASSERT_TRUE(app->imagePage()->chooseImage(QString::fromStdString(fixture("ntfs-basic.vhd").string())));
    // With an image open, these kinds have no reader: each gets the not valid drive message and
    // status, and Back stays usable. "CUSTOM " keeps its trailing space.
    for (const char* kind : {"RAW", "CUSTOM ", "Microsoft basic data"}) {
        dialogs.messages.clear();
        VolumeScanDlg page(context, nullptr, VolumeRecord{kind, "0", "32", 2048}, RecoveryMode::Standard);
        page.startScan();
        EXPECT_EQ(dialogs.messages, std::vector<std::string>{kNotValidDriveMessage}) << kind;
        EXPECT_EQ(text(page.statusLabel()), kNotValidDriveStatus);
        EXPECT_TRUE(page.backButton()->isEnabled());
        // Save and Search wait: nothing was scanned.
        page.save();
        EXPECT_EQ(dialogs.messages.back(), kWaitForOtherProcess);
    }

    VolumeScanDlg* page = scanPage("ntfs-basic.vhd");
    ASSERT_NE(page, nullptr);
    // The number of messages before the keys, so the test can tell whether any key showed
    // something.
    const std::size_t shown = dialogs.messages.size();
    page->searchEdit()->setText("csv");
    page->searchEdit()->setFocus();
    QTest::keyClick(page->searchEdit(), Qt::Key_Escape);
    QTest::keyClick(page, Qt::Key_Escape);
    // Escape in the search box, Escape on the page and Return on the page all do nothing: no
    // message, no question, no search, and the page stays open.
    QTest::keyClick(page, Qt::Key_Return);
    EXPECT_EQ(dialogs.messages.size(), shown);
    EXPECT_TRUE(dialogs.questions.empty()) << "Escape does not ask to close";
    EXPECT_TRUE(page->isVisible());
    EXPECT_FALSE(page->listModel()->showsSearchResults());
    // In the search box, Enter is the key that searches.
    QTest::keyClick(page->searchEdit(), Qt::Key_Enter);
    waitFor(page);
    EXPECT_TRUE(page->listModel()->showsSearchResults());
    EXPECT_EQ(dialogs.messages.size(), shown + 1);
}

// A volume with one folder of many files, for the timing of a big folder.
class BigFolderView final : public FileSystemView {
public:
    BigFolderView(BrowseTree& tree, std::int64_t files) : m_tree(tree), m_files(files) {}
    bool readStructures() override {
        // Top-level items have parent 0. ROOT gets -1 in place of an entry, since entry 0 is Big.
        // Root is expanded so that Big is shown at once.
        TreeItemId root = m_tree.insertItem(0, "ROOT", true, -1, false);
        m_tree.insertItem(root, "Big", true, 0, false);
        m_tree.expandItem(root);
        return true;
    }
    std::vector<Entry> topLevel() const override { return {0}; }
    std::vector<Entry> children(Entry e) const override {
        std::vector<Entry> list;
        // Builds a new list on each call, 100000 entries for Big and none for any file.
        if (e == 0)
            for (Entry i = 1; i <= m_files; ++i) list.push_back(i);
        return list;
    }
    bool isFolder(Entry e) const override { return e == 0; }
    bool hasChildren(Entry e) const override { return e == 0; }
    bool isMarkedDeleted(Entry e) const override { return e % 7 == 0; }
    std::string name(Entry e) const override { return e == 0 ? "Big" : "file-" + std::to_string(e) + ".txt"; }
    void rename(Entry, const std::string&) override {}
    bool isWrittenFile(Entry e) const override { return e != 0; }
    std::int64_t size(Entry) const override { return 1; }
    EntryListTexts texts(Entry e) override {
        ++textsRead;
        EntryListTexts t;
        t.size = std::to_string(e);
        return t;
    }
    std::string id(Entry e) const override { return std::to_string(e); }
    FileWriteResult writeData(Entry, const ByteWriter& write) override {
        const std::uint8_t byte = 'x';
        return write(&byte, 1) ? FileWriteResult{FileOutcome::Ok, {}, 1} : FileWriteResult{};
    }
    std::optional<std::vector<std::uint8_t>> read(Entry, std::size_t) override { return std::vector<std::uint8_t>{'x'}; }
    Checkpoint& checkpoint() override { return m_checkpoint; }
    std::optional<FileSystemKind> kind() const override { return std::nullopt; }

    // Public so the test can read how many rows had their texts read. The count grows on each call
    // to texts().
    std::int64_t textsRead = 0;

private:
    BrowseTree& m_tree;
    std::int64_t m_files;
    // Declared before m_checkpoint because members are built in declaration order, and the
    // checkpoint is built from this flag.
    std::atomic<bool> m_stop{false};
    Checkpoint m_checkpoint{m_stop};
};

TEST_F(ScanPage, AFolderOfAHundredThousandFilesOpensWithoutHoldingTheWindow) {
    WizardContext context{app->state(), dialogs};
    // The page is built directly, and its volume kind "test" is never scanned by a reader:
    // scanWith supplies the view.
    VolumeScanDlg page(context, nullptr, VolumeRecord{"test", "0", "1", 0}, RecoveryMode::Standard);
    page.resize(1000, 700);
    page.show();
    constexpr std::int64_t kFiles = 100000;
    // The page takes ownership of the view; the raw pointer stays valid while the page holds it
    // and is used only to read textsRead.
    auto owned = std::make_unique<BigFolderView>(page.browseTree(), kFiles);
    BigFolderView* view = owned.get();
    page.scanWith(std::move(owned));
    waitFor(&page);
    TreeItemId big = child(&page, page.rootItem(), "Big");
    ASSERT_NE(big, 0);

    // Opening the folder loads it, a click lists its files, and only the rows
    // on screen have their texts read. (Opening a folder empties the list on
    // this file system: it is opened first.) How long these take is measured
    // by bench/gui-list.sh, which reads the line printed here.
    QElapsedTimer clock;
    clock.start();
    page.tree()->expand(page.treeModel()->indexOf(big));
    QCoreApplication::processEvents();
    const qint64 expanded = clock.elapsed();
    // Expanding Big loads a row for each of the 100000 files.
    EXPECT_EQ(page.treeModel()->rowCount(page.treeModel()->indexOf(big)), kFiles);
    clock.restart();
    page.labelClicked(big);
    QCoreApplication::processEvents();
    const qint64 clicked = clock.elapsed();
    EXPECT_EQ(page.listModel()->rowCount(), kFiles);
    // After the click, fewer than 1000 rows had their texts read, though 100000 are listed.
    EXPECT_LT(view->textsRead, 1000);
    // Scrolling to the end reads the texts of the rows shown there, not of those passed over.
    const std::int64_t readBeforeScrolling = view->textsRead;
    clock.restart();
    page.list()->scrollToBottom();
    QCoreApplication::processEvents();
    const qint64 scrolled = clock.elapsed();
    // The last row is entry 100000, so its size text reads "100000", and that shows the texts
    // shown at the end are the right ones.
    EXPECT_EQ(page.listModel()->data(page.listModel()->index(kFiles - 1, 4), Qt::DisplayRole).toString(), "100000");
    EXPECT_LT(view->textsRead - readBeforeScrolling, 1000);
    std::cout << "list timings: click " << clicked << " ms, expand " << expanded << " ms, scroll " << scrolled << " ms\n";

    // Saving the folder: Pause holds the writer, Stop ends it with what was written.
    TempDir out;
    select(&page, big);
    dialogs.folders = {out.path().string()};
    // Big is selected with nothing checked, so Save writes its files. During the write the tree
    // and Save are disabled.
    page.save();
    ASSERT_TRUE(page.busy());
    EXPECT_FALSE(page.tree()->isEnabled());
    EXPECT_FALSE(page.saveButton()->isEnabled());
    page.pause();
    QTest::qWait(200);
    // A 200 ms wait lets the writer come to a halt; the count taken then must hold through another
    // 300 ms.
    const std::size_t held = test::namesIn(out.path()).size();
    QTest::qWait(300);
    EXPECT_EQ(test::namesIn(out.path()).size(), held) << "nothing written while paused";
    page.stop();
    waitFor(&page);
    const std::size_t written = test::namesIn(out.path()).size();
    EXPECT_LT(written, static_cast<std::size_t>(kFiles));
    // The ending counts what was written, with zero damaged, failed and skipped, and ends with
    // "stopped".
    EXPECT_EQ(dialogs.messages.back().rfind("work done: " + std::to_string(written) + " written, 0 damaged, 0 failed, 0 skipped, stopped", 0), 0u)
        << dialogs.messages.back();
    EXPECT_TRUE(page.tree()->isEnabled());
    // The checkpoint's stop request is cleared when the work ends, so the next piece of work is
    // not stopped at its first step.
    EXPECT_FALSE(page.view()->checkpoint().stopRequested()) << "the next work starts afresh";
}

TEST_F(ScanPage, Screenshots) {
    VolumeScanDlg* page = scanPage("ntfs-basic.vhd");
    ASSERT_NE(page, nullptr);
    page->resize(1100, 640);
    TreeItemId documents = child(page, page->rootItem(), "Documents");
    page->tree()->expand(page->treeModel()->indexOf(documents));
    // Two checks made for the picture: Données is checked whole, and one file inside Documents is
    // checked.
    page->browseTree().setCheck(child(page, page->rootItem(), "Données"), true);
    page->browseTree().setCheck(child(page, documents, "note-100.txt"), true);
    select(page, documents);
    page->labelClicked(documents);
    QCoreApplication::processEvents();
    screenshot(page, "5-scan-page");
    expectTidy(page);

    // A search held by Pause, then its results.
    page->resize(1100, 640);
    page->searchEdit()->setText("csv|bmp");
    // The view's checkpoint is paused before the search starts, so the search is held from its
    // first step and the picture shows its searching state; resume releases it.
    page->view()->checkpoint().pause();
    page->search();
    page->pause();
    QCoreApplication::processEvents();
    screenshot(page, "6-scan-page-searching");
    page->resume();
    waitFor(page);
    QCoreApplication::processEvents();
    screenshot(page, "7-scan-page-search-results");
}

TEST_F(ScanPage, FatVolumesScanWithTheirOwnEndingsAndRecycleBinNames) {
    // FAT32: the common ending; the recycle bin's files show their former names.
    VolumeScanDlg* page = scanPage("fat32.vmdk");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{kScanDoneText});
    EXPECT_EQ(text(page->statusLabel()), kScanDoneText);
    // The FAT32 recycle bin folder. Its files are listed under their former names, beside one file
    // that keeps its own name.
    TreeItemId bin = child(page, page->rootItem(), "$RECYCLE.BIN");
    ASSERT_NE(bin, 0);
    page->labelClicked(bin);
    std::vector<std::string> names = listNames(page);
    for (const char* name : {"budget.xlsx", "Project Plan.docx", "$RQW34ER.txt"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // The recycled file saves under its former name, byte for byte.
    TempDir out;
    // The bin is selected with nothing checked, so Save writes its files, and budget.xlsx comes
    // out under its former name.
    select(page, bin);
    dialogs.folders = {out.path().string()};
    page->save();
    waitFor(page);
    EXPECT_EQ(dialogs.messages.back().rfind("work done\n\nSaved in: ", 0), 0u) << dialogs.messages.back();
    EXPECT_EQ(sha256OfFile((out.path() / "budget.xlsx").string()),
              "5d8a6a5f57951341a8b1b6241f30b618208c79c62ae74934608ff2b62c224370");

    // FAT12: "done..." first, then the common ending, in one message.
    dialogs.messages.clear();
    // The first application is destroyed and settle lets its windows go; the new one uses the same
    // dialogs and lock folder and starts from the image page.
    app.reset();
    settle();
    app = std::make_unique<CVexmendApp>(dialogs, lockFolder.path().string());
    ASSERT_TRUE(app->start());
    VolumeScanDlg* fat12 = scanPage("fat12.vdi");
    ASSERT_NE(fat12, nullptr);
    // For FAT12 the "done..." text and the common ending come in one message, joined by a blank
    // line.
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{std::string("done...\n\n") + kScanDoneText});
    EXPECT_GT(fat12->browseTree().children(fat12->rootItem()).size(), 3u);
}

TEST_F(ScanPage, ExFatVolumesSayDoneThenTheCommonEnding) {
    VolumeScanDlg* page = scanPage("exfat-basic.vhd");
    ASSERT_NE(page, nullptr);
    // exFAT ends the same way, with one message that joins "done..." and the common ending.
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{std::string("done...\n\n") + kScanDoneText});
    EXPECT_GT(page->browseTree().children(page->rootItem()).size(), 2u);
    TempDir out;
    // Saving from the root writes at least one file.
    select(page, page->rootItem());
    dialogs.folders = {out.path().string()};
    page->save();
    waitFor(page);
    EXPECT_EQ(dialogs.messages.back().rfind("work done", 0), 0u) << dialogs.messages.back();
    EXPECT_FALSE(filesBelow(out.path()).empty());
}

TEST_F(ScanPage, HfsPlusVolumesEndWithTheCommonEndingOrAbortWithoutAMessage) {
    VolumeScanDlg* page = scanPage("hfsplus-basic.vhd");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{kScanDoneText});
    EXPECT_EQ(text(page->statusLabel()), kScanDoneText);
    EXPECT_NE(child(page, page->rootItem(), "docs"), 0);
    TempDir out;
    select(page, child(page, page->rootItem(), "docs"));
    dialogs.folders = {out.path().string()};
    page->save();
    waitFor(page);
    EXPECT_EQ(dialogs.messages.back().rfind("work done", 0), 0u) << dialogs.messages.back();
    // docs is saved without a folder of its own name, so a.txt lies directly in the chosen folder.
    EXPECT_EQ(sha256OfFile((out.path() / "a.txt").string()),
              "021d63530a7236054137532f05de2880b612e354a4c976565b89bcbda33a4495");

    // A volume without an HFS+ volume header: only the status says so.
    ASSERT_NE(recoveryModePage("ntfs-basic.vhd"), nullptr);
    WizardContext context{app->state(), dialogs};
    // In both modes the scan aborts with no message at all: only the status tells what happened,
    // and the page is idle with Back enabled.
    for (RecoveryMode mode : {RecoveryMode::Standard, RecoveryMode::Deep}) {
        dialogs.messages.clear();
        VolumeScanDlg hfs(context, nullptr, VolumeRecord{"HFS+", "0", "32", 2048}, mode);
        hfs.startScan();
        waitFor(&hfs);
        EXPECT_TRUE(dialogs.messages.empty());
        EXPECT_EQ(text(hfs.statusLabel()), kHfsAbortedText);
        EXPECT_TRUE(hfs.backButton()->isEnabled());
        EXPECT_FALSE(hfs.busy());
    }
}

TEST_F(ScanPage, ExtVolumesEndWithTheCommonEndingAlone) {
    VolumeScanDlg* page = scanPage("ext-basic.vhd");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{kScanDoneText});
    EXPECT_EQ(text(page->statusLabel()), kScanDoneText);
    TreeItemId documents = child(page, page->rootItem(), "Documents");
    ASSERT_NE(documents, 0);
    page->labelClicked(documents);
    std::vector<std::string> names = listNames(page);
    EXPECT_NE(std::find(names.begin(), names.end(), "note-100.txt"), names.end());
    TempDir out;
    select(page, documents);
    dialogs.folders = {out.path().string()};
    page->save();
    waitFor(page);
    EXPECT_EQ(dialogs.messages.back().rfind("work done", 0), 0u) << dialogs.messages.back();
    std::map<std::string, std::vector<std::uint8_t>> saved = filesBelow(out.path());
    // Found by the end of its path, since the saved folders are not checked; the note is 100
    // bytes.
    auto note = std::find_if(saved.begin(), saved.end(), [](const auto& f) { return f.first.ends_with("note-100.txt"); });
    ASSERT_NE(note, saved.end());
    EXPECT_EQ(note->second.size(), 100u);
}

TEST_F(ScanPage, AVolumeWithoutAnExtSuperblockFindsNothing) {
    ASSERT_NE(recoveryModePage("ntfs-basic.vhd"), nullptr); // the NTFS disk is open
    WizardContext context{app->state(), dialogs};
    // An extX kind over the NTFS disk: the reader finds no superblock and says, in its message and
    // in the status, that it found nothing.
    VolumeScanDlg page(context, nullptr, VolumeRecord{"extX", "0", "32", 2048}, RecoveryMode::Standard);
    page.startScan();
    waitFor(&page);
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{kNothingFoundText});
    EXPECT_EQ(text(page.statusLabel()), kNothingFoundText);
    EXPECT_TRUE(page.backButton()->isEnabled());
    EXPECT_FALSE(page.busy());
}

TEST_F(ScanPage, AVolumeThatIsNotFatIsRefusedByTheFatReaders) {
    ASSERT_NE(recoveryModePage("ntfs-basic.vhd"), nullptr); // the NTFS disk is open
    WizardContext context{app->state(), dialogs};
    struct Case {
        const char* kind;
        const char* message;
    };
    // Each FAT kind has its own refusal. FAT12 shares the FAT16 message, and the lower-case
    // "fat16" still reaches the FAT16 reader.
    for (const Case& c : {Case{"FAT32", kNotFat32Message}, Case{"fat16", kNotFat16Message}, Case{"FAT12", kNotFat16Message},
                         Case{"exFAT", kNotExFatMessage}}) {
        dialogs.messages.clear();
        VolumeScanDlg page(context, nullptr, VolumeRecord{c.kind, "0", "32", 2048}, RecoveryMode::Standard);
        page.startScan();
        waitFor(&page);
        EXPECT_EQ(dialogs.messages, std::vector<std::string>{c.message}) << c.kind;
        EXPECT_TRUE(page.backButton()->isEnabled());
        EXPECT_FALSE(page.busy());
    }
}

// The structure choice page of a recovery mode page in Advanced mode, its search ended.
advanceOptions* structurePage(ParceModeNtfsDlg* modes) {
    modes->advancedMode()->click();
    modes->goNext();
    advanceOptions* page = modes->structurePage();
    if (page && page->searching()) {
        QSignalSpy finished(page, &advanceOptions::searchFinished);
        EXPECT_TRUE(finished.wait(60000));
    }
    return page;
}

std::vector<std::string> items(const QComboBox* box) {
    // The combo box's item texts in their order.
    std::vector<std::string> texts;
    for (int i = 0; i < box->count(); ++i) texts.push_back(box->itemText(i).toStdString());
    return texts;
}

TEST_F(ScanPage, AdvancedModeSearchesOffersTheChoiceAndScansFromIt) {
    // For each image: the label over the candidates, the candidate list, the cluster box's first
    // choice, whether the heap box is shown, the candidate index to scan from, a path that must
    // exist in the scanned tree, and the status after the search. The NTFS status writes "next" in
    // lower case.
    struct Case {
        const char* image;
        const char* label;
        std::vector<std::string> candidates;
        const char* firstCluster;
        bool heaps;
        int pick;
        std::vector<std::string> found; // a path in the scanned tree
        const char* status;
    } cases[] = {
        {"fat32-reformatted.vdi", "TFS :", {"FAT32_ENTRY:0", "FAT32_ENTRY:1"}, "4", false, 0,
         {"ORPHAN ENTRY", "deep", "A long name with spaces number 1.dat"}, "Parsing done.Click Next to continue."},
        {"fat16-reformatted.vdi", "Total fat16 Entries Found:", {"FAT_ENTRY:0", "FAT_ENTRY:1"}, "4", false, 1,
         {"ORPHAN ENTRY", "photo.raw"}, "Parsing done.Click Next to continue."},
        {"ntfs-reformatted.vdi", "TFS :", {"MFT_ENTRY:0", "MFT_ENTRY:1", "MFT_ENTRY:2"}, "8", false, 1,
         {"docs", "deep"}, "Parsing done.Click next to continue."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        ParceModeNtfsDlg* modes = recoveryModePage(c.image);
        ASSERT_NE(modes, nullptr);
        dialogs.messages.clear();
        advanceOptions* choice = structurePage(modes);
        ASSERT_NE(choice, nullptr);
        EXPECT_EQ(text(choice->candidateLabel()), c.label);
        EXPECT_EQ(items(choice->candidates()), c.candidates);
        EXPECT_EQ(choice->candidates()->currentIndex(), 0);
        EXPECT_EQ(choice->clusterChoices()->currentText().toStdString(), c.firstCluster);
        EXPECT_EQ(choice->heaps()->isVisibleTo(choice), c.heaps);
        EXPECT_EQ(text(choice->statusLabel()), c.status);
        // The search ends with exactly one message, and it starts with "Number of ".
        ASSERT_EQ(dialogs.messages.size(), 1u);
        EXPECT_EQ(dialogs.messages[0].rfind("Number of ", 0), 0u) << dialogs.messages[0];
        EXPECT_TRUE(choice->nextButton()->isEnabled());
        EXPECT_TRUE(choice->backButton()->isEnabled());
        EXPECT_TRUE(choice->progressBar()->isHidden());
        EXPECT_TRUE(choice->stopButton()->isHidden());
        // Enter presses nothing on this page.
        QTest::keyClick(choice, Qt::Key_Return);
        // Return on the choice page opens no scan page.
        EXPECT_EQ(choice->scanPage(), nullptr);

        // Twice: the scan page's Back comes here again, with the lists as they were.
        for (int round = 0; round < 2; ++round) {
            // The pick is set again each round; the second round starts from the lists as Back
            // left them.
            choice->candidates()->setCurrentIndex(c.pick);
            dialogs.messages.clear();
            choice->goNext();
            VolumeScanDlg* page = choice->scanPage();
            ASSERT_NE(page, nullptr);
            EXPECT_TRUE(choice->isHidden());
            waitFor(page);
            EXPECT_EQ(dialogs.messages, std::vector<std::string>{kScanDoneText}) << "round " << round;
            TreeItemId at = page->rootItem();
            for (const std::string& name : c.found) {
                // The same walk as itemAt, but failing on the first name that is missing and
                // naming the round.
                page->expandRequested(at);
                at = child(page, at, name);
                ASSERT_NE(at, 0) << name << " (round " << round << ")";
            }
            page->goBack();
            settle();
            EXPECT_TRUE(choice->isVisible());
            EXPECT_EQ(items(choice->candidates()), c.candidates);
        }
        choice->goBack();
        settle();
        EXPECT_TRUE(modes->isVisible());
    }
}

TEST_F(ScanPage, AdvancedModeOnAnExFatVolumeWithoutBootSectorFindsTheHeapAndClusterSize) {
    // The volume list opens the image but finds no volume on it: the volume is given by hand.
    WizardContext context{app->state(), dialogs};
    // The image page, the next page and the page after it are stepped through by hand to reach the
    // volume list, which finds no volume on this image.
    VhdInputDialog* first = app->imagePage();
    ASSERT_TRUE(first->chooseImage(QString::fromStdString(fixture("exfat-noboot.vdi").string())));
    first->goNext();
    first->nextPage()->goNext();
    PopulateDriveDlg* list = first->nextPage()->nextPage();
    if (list->scanning()) {
        QSignalSpy finished(list, &PopulateDriveDlg::scanFinished);
        ASSERT_TRUE(finished.wait(60000));
    }
    // The image reader must be open before a mode page is built for a volume given by hand.
    ASSERT_TRUE(app->state().imageReader);
    // The volume is given as kind FAT64, which leads the structure search to the exFAT candidates.
    ParceModeNtfsDlg modes(context, nullptr, kVolumeListPageNumber, VolumeRecord{"FAT64", "0", "32", 0});
    dialogs.messages.clear();
    advanceOptions* choice = structurePage(&modes);
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(text(choice->candidateLabel()), "Total fat64 Entries Found:");
    EXPECT_TRUE(choice->heaps()->isVisibleTo(choice));
    EXPECT_EQ(items(choice->heaps()), std::vector<std::string>{"HEAP_OFFSET_ENTRY:0"});
    // The search finds one FAT64 entry and one heap offset entry, and the cluster box starts at 3.
    EXPECT_EQ(choice->clusterChoices()->currentText().toStdString(), "3");
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{
                                    "Number of FAT64-ENTRY found = 1 and Number of HeapOffset-ENTRY found =  1  . Please "
                                    "select the choice from ( Entry and Heap ) Combobox and click Next button to proceed."});
    choice->goNext();
    VolumeScanDlg* page = choice->scanPage();
    ASSERT_NE(page, nullptr);
    waitFor(page);
    TreeItemId docs = child(page, page->rootItem(), "docs");
    ASSERT_NE(docs, 0);
    page->expandRequested(docs);
    // The tree scanned from those choices holds docs/report12.bin.
    EXPECT_NE(child(page, docs, "report12.bin"), 0);
    screenshot(page, "9-advanced-scan-page");

    // Stop after the search changes nothing but the status; the lists stay.
    page->goBack();
    settle();
    // Pressing Stop after the search has ended only changes the status; the heap list stays as it
    // was.
    choice->stop();
    EXPECT_EQ(text(choice->statusLabel()), "stop button pressed");
    EXPECT_EQ(items(choice->heaps()), std::vector<std::string>{"HEAP_OFFSET_ENTRY:0"});
    choice->resize(700, 420);
    screenshot(choice, "8-structure-choice-page");
    expectTidy(choice);
}

TEST(CheckBoxTree, NamesAreShownAsTheyAreAndDisabledItemsTakeNoCheck) {
    BrowseTree tree;
    TreeItemId root = tree.insertItem(0, "ROOT", true, -1, false);
    // A file whose name looks like markup, marked deleted by the last argument, so it is shown
    // red.
    TreeItemId markup = tree.insertItem(root, "<b>bold</b> & <i>co</i>.txt", false, 1, true);
    TreeItemId locked = tree.insertItem(root, "locked.txt", false, 2, false);
    tree.setEnabled(locked, false);
    CXHtmlTree view;
    BrowseTreeModel model(tree, &view);
    view.setModel(&model);
    QModelIndex at = model.indexOf(markup);
    // The display text is the name exactly as stored; the tooltip is rich text, so there the name
    // appears with its markup characters escaped.
    EXPECT_EQ(model.data(at, Qt::DisplayRole).toString().toStdString(), "<b>bold</b> & <i>co</i>.txt");
    const QString tip = model.data(at, Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.contains("&lt;b&gt;bold&lt;/b&gt; &amp; &lt;i&gt;co&lt;/i&gt;.txt")) << tip.toStdString();
    EXPECT_EQ(model.data(at, Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0)) << "deleted";

    QModelIndex lockedAt = model.indexOf(locked);
    // A disabled item offers no check box, and setData refuses to check it.
    EXPECT_FALSE(model.flags(lockedAt).testFlag(Qt::ItemIsUserCheckable));
    EXPECT_FALSE(model.setData(lockedAt, Qt::Checked, Qt::CheckStateRole));
    // Checking the root succeeds and checks the enabled child, but the root then reads partly
    // checked because the disabled child stays unchecked.
    EXPECT_TRUE(model.setData(model.indexOf(root), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(model.data(model.indexOf(root), Qt::CheckStateRole).toInt(), Qt::PartiallyChecked)
        << "the disabled item stays unchecked";
    EXPECT_EQ(model.data(at, Qt::CheckStateRole).toInt(), Qt::Checked);
}

} // namespace
} // namespace imagrex
