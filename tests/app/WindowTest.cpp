/*
 * Checks, on a running application, how the wizard's windows take their size and place and how the
 * scan page's file list lays out, sorts and checks its rows. The Window fixture goes from the
 * image page to the scan page of a fixture image's first volume with Next, calling a step on each
 * page it leaves, and comes back the same way with Back. The tests use these walks to follow a
 * size and place from page to page, and through QSettings into a new run. SortView is a file
 * system view with one folder of five files whose names, sizes and times come in a different order
 * as text than as values. ListSort puts those entries into a BrowseTree and a BrowsePane shown on
 * screen, so that mouse events on the header drive sorting, check boxes and column widths.
 */
#include "app/BrowsePane.h"
#include "app/CCheckListCtrl.h"
#include "app/CVexmendApp.h"
#include "app/CXHtmlTree.h"
#include "app/DriveParsingModes.h"
#include "app/ParceModeNtfsDlg.h"
#include "app/PopulateDriveDlg.h"
#include "app/VhdInputDialog.h"
#include "app/VolumeScanDlg.h"
#include "app/WizardPage.h"
#include "browse/BrowseTree.h"
#include "core/FileSystemView.h"
#include "core/TextFormat.h"

#include "TestSupport.h"
#include "app/GuiTestSupport.h"
#include "app/ScriptedDialogs.h"

#include <QApplication>
#include <QHeaderView>
#include <QPointer>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace imagrex {
namespace {

using test::fixture;
using test::settle;

// Turns a filesystem path into the QString that chooseImage and the other page calls take, by way
// of the path's narrow string.
QString path(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Uses the app, dialogs and lockFolder that test::RunningApp provides. The tests replace app when
// they need a new run.
class Window : public test::RunningApp {
protected:
    // The first wizard page. It is the opener of every page that later walks reach with Next.
    VhdInputDialog* imagePage() { return app->imagePage(); }

    // Every page from the image page to the scan page of a fixture's first
    // volume, each reached with Next after step has run on the page before.
    std::vector<WizardPage*> walkToTheScanPage(const std::string& image,
                                               const std::function<void(WizardPage*)>& step = [](WizardPage*) {}) {
        // The pages in the order they were reached: image, scan mode, volume list, recovery mode
        // and scan. A full walk therefore gives five entries.
        std::vector<WizardPage*> pages;
        VhdInputDialog* first = imagePage();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(first->chooseImage(path(fixture(image))));
        pages.push_back(first);
        step(first);
        first->goNext();
        DriveParsingModes* modes = first->nextPage();
        // Each page is looked up after its opener's Next. A null page ends the walk early, so a
        // caller sees a shorter vector (two entries when the volume list never opened) and its
        // size check fails showing the pages that were reached.
        if (!modes) return pages;
        pages.push_back(modes);
        step(modes);
        modes->goNext();
        PopulateDriveDlg* list = modes->nextPage();
        if (!list) return pages;
        pages.push_back(list);
        // The volume list scans on a worker. When the page is still scanning, row 0 is chosen only
        // after scanFinished, so the selection lands on a filled table. Waits in this file give up
        // after 60 s.
        if (list->scanning()) {
            QSignalSpy finished(list, &PopulateDriveDlg::scanFinished);
            EXPECT_TRUE(finished.wait(60000));
        }
        // Next on the volume list needs a chosen row. Row 0 is the first volume the scan listed.
        // The step runs after the selection, so a callback sees the chosen row.
        list->volumeList()->selectRow(0);
        step(list);
        list->goNext();
        ParceModeNtfsDlg* recovery = list->nextPage();
        if (!recovery) return pages;
        pages.push_back(recovery);
        step(recovery);
        recovery->goNext();
        // The scan page is reached through scanPage(), not nextPage(). No step runs on it, because
        // no page lies beyond it.
        VolumeScanDlg* scan = recovery->scanPage();
        if (!scan) return pages;
        pages.push_back(scan);
        // The scan page works on a worker after it opens. Waiting for workFinished means the
        // caller gets a page that is idle.
        if (scan->busy()) {
            QSignalSpy finished(scan, &VolumeScanDlg::workFinished);
            EXPECT_TRUE(finished.wait(60000));
        }
        // With the default step, walks leave every page at whatever size and place the pages chose
        // themselves.
        return pages;
    }

    // Back from the last page to the first, step running on each page shown.
    static void walkBack(std::vector<WizardPage*> pages, const std::function<void(WizardPage*)>& step) {
        // The vector is taken by value, so the caller's pages stay as they were. The loop stops at
        // one entry because the image page has no Back. With five pages, the step runs four times:
        // on the recovery page, the list, the scan mode page and the image page.
        while (pages.size() > 1) {
            WizardPage* last = pages.back();
            pages.pop_back();
            // Each page type has its own goBack, so the last page is cast to each type in turn.
            // The image page is never the last page here.
            if (auto* scan = qobject_cast<VolumeScanDlg*>(last)) scan->goBack();
            else if (auto* recovery = qobject_cast<ParceModeNtfsDlg*>(last)) recovery->goBack();
            else if (auto* list = qobject_cast<PopulateDriveDlg*>(last)) list->goBack();
            else if (auto* modes = qobject_cast<DriveParsingModes*>(last)) modes->goBack();
            // Lets the page that went back close and its opener show before its visibility is
            // checked.
            settle();
            EXPECT_TRUE(pages.back()->isVisible());
            // The step runs on the page now shown, not on the one that was left.
            step(pages.back());
        }
    }
};

TEST_F(Window, TheFirstPageComesAtTheDefaultSizeAndEveryPageFitsInTheLeast) {
    // The image page opens at the default size before anything is chosen.
    EXPECT_EQ(imagePage()->size(), WizardPlace::defaultSize());
    const QSize least = WizardPlace::leastSize();
    // expandedTo keeps the larger width and the larger height. Getting defaultSize back therefore
    // proves that the default is at least the least size in both directions.
    EXPECT_TRUE(WizardPlace::defaultSize().expandedTo(least) == WizardPlace::defaultSize());
    std::vector<WizardPage*> pages = walkToTheScanPage("ntfs-basic.vhd");
    // ASSERT, so the loop below never runs over a walk that stopped early.
    ASSERT_EQ(pages.size(), 5u);
    for (WizardPage* page : pages) {
        // Names the page class in any failure, so it is clear which of the five pages went wrong.
        SCOPED_TRACE(page->metaObject()->className());
        EXPECT_EQ(page->size(), WizardPlace::defaultSize());
        // What the page's content needs fits in the least size, and no page goes below it.
        EXPECT_LE(page->minimumSizeHint().width(), least.width());
        EXPECT_LE(page->minimumSizeHint().height(), least.height());
        // Every page holds the same minimum, so a page reached with Next cannot demand a different
        // least size than its opener.
        EXPECT_EQ(page->minimumSize(), least);
    }
}

TEST_F(Window, EveryPageKeepsTheSizeAndPlaceTheUserGaveOnAnyPageAcrossNextAndBack) {
    // Each page the user resizes and moves before going on; every later page
    // (and, going Back, every earlier one) takes the last size and place.
    const std::vector<std::pair<QSize, QPoint>> forward = {
        {{1200, 800}, {40, 30}}, {{950, 640}, {70, 20}}, {{1010, 700}, {15, 55}}, {{1300, 760}, {0, 0}}};
    // at indexes forward. The step is called four times (image, scan mode, list and recovery
    // pages), so all four entries are used and the scan page gets the last one without a step.
    std::size_t at = 0;
    QSize size = WizardPlace::defaultSize();
    QPoint place;
    std::vector<WizardPage*> pages = walkToTheScanPage("ntfs-basic.vhd", [&](WizardPage* page) {
        // The image page's first size and place come from the defaults and the screen, so only the
        // pages after it are checked against the previous step.
        if (at > 0) {
            EXPECT_EQ(page->size(), size) << page->metaObject()->className();
            EXPECT_EQ(page->pos(), place) << page->metaObject()->className();
        }
        std::tie(size, place) = forward[at++];
        page->resize(size);
        page->move(place);
        // Lets the resize and move reach the widget before Next reads its geometry.
        QCoreApplication::processEvents();
    });
    // After the walk, size and place hold the fourth entry of forward. The scan page must show
    // exactly those.
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_EQ(pages.back()->size(), size);
    EXPECT_EQ(pages.back()->pos(), place);

    // Back from the scan page: a size and place given on the page shown go with the user.
    const std::vector<std::pair<QSize, QPoint>> backward = {
        {{920, 610}, {5, 5}}, {{1100, 900}, {33, 44}}, {{1000, 650}, {60, 10}}, {{1150, 700}, {20, 20}}};
    // back indexes backward. The Back walk calls its step on four pages, matching its four
    // entries.
    std::size_t back = 0;
    pages.back()->resize(1180, 730);
    pages.back()->move(12, 34);
    QCoreApplication::processEvents();
    size = QSize(1180, 730);
    place = QPoint(12, 34);
    // The first page shown going Back is the recovery page. It must come at the size and place
    // given on the scan page just above.
    walkBack(pages, [&](WizardPage* page) {
        EXPECT_EQ(page->size(), size) << page->metaObject()->className();
        EXPECT_EQ(page->pos(), place) << page->metaObject()->className();
        // Each page shown gets its own new values, which the next page shown going Back must take.
        // The image page ends with the last entry.
        std::tie(size, place) = backward[back++];
        page->resize(size);
        page->move(place);
        QCoreApplication::processEvents();
    });

    // Next again after Back: the new page comes at the size the first page was left with.
    imagePage()->goNext();
    // Back destroyed the earlier scan mode page, so this is a new one. It must come at the image
    // page's last size and place, not at the default.
    ASSERT_NE(imagePage()->nextPage(), nullptr);
    EXPECT_EQ(imagePage()->nextPage()->size(), size);
    EXPECT_EQ(imagePage()->nextPage()->pos(), place);
}

TEST_F(Window, TheWindowCannotBeMadeSmallerThanEveryPageNeeds) {
    // Far below the least size. The minimum set on every page makes the window stop at leastSize.
    imagePage()->resize(300, 200);
    QCoreApplication::processEvents();
    // The page was clamped rather than left at the requested size.
    EXPECT_EQ(imagePage()->size(), WizardPlace::leastSize());
    ASSERT_TRUE(imagePage()->chooseImage(path(fixture("ntfs-basic.vhd"))));
    imagePage()->goNext();
    ASSERT_NE(imagePage()->nextPage(), nullptr);
    // The next page starts from its opener's clamped size, not from the requested size.
    EXPECT_EQ(imagePage()->nextPage()->size(), WizardPlace::leastSize());
}

TEST_F(Window, SizeAndPlaceComeBackInTheNextRun) {
    // size and position are either given on a page in this run or written into QSettings before
    // the run. expectedSize and keepsPosition say what the image page of the next run must show.
    struct Case {
        const char* name;
        QSize size;    // given on the page, or written into the settings when saved is set
        QPoint position;
        bool saved;
        QSize expectedSize;
        bool keepsPosition;
    };
    // The second case writes a size under the least size, and the next run raises it to leastSize.
    // The third case writes a place that no screen holds, and the next run puts the window
    // somewhere else.
    const Case cases[] = {
        {"the user's own", {1000, 700}, {60, 40}, false, {1000, 700}, true},
        {"a saved size below the least grows to it", {300, 200}, {10, 10}, true, WizardPlace::leastSize(), true},
        {"a place off every screen is not used", {1000, 700}, {-5000, -5000}, true, {1000, 700}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The running app is ended first. What it writes as it ends, which the first case relies
        // on, then cannot replace the values written here.
        if (c.saved) {
            app.reset();
            settle();
            // A default QSettings uses the same organization and application names as the app, so
            // the next run reads these keys.
            QSettings settings;
            settings.setValue("window/size", c.size);
            settings.setValue("window/position", c.position);
        } else {
            // On a later page: the place is the wizard's, whichever page the user left.
            ASSERT_TRUE(imagePage()->chooseImage(path(fixture("ntfs-basic.vhd"))));
            imagePage()->goNext();
            // The size is given on the scan mode page, yet the new run's image page must come with
            // it. The window's size and place belong to the wizard, not to one page.
            DriveParsingModes* modes = imagePage()->nextPage();
            ASSERT_NE(modes, nullptr);
            modes->resize(c.size);
            modes->move(c.position);
            QCoreApplication::processEvents();
            // Ending the app is what keeps the size and place for the next run.
            app.reset();
            settle();
        }
        // The new run reads the settings when it starts, and the image page shows what it read.
        app = std::make_unique<CVexmendApp>(dialogs, lockFolder.path().string());
        ASSERT_TRUE(app->start());
        EXPECT_EQ(imagePage()->size(), c.expectedSize);
        // For the off-screen place, only "not there" is checked. Where the window is put instead
        // is left open.
        if (c.keepsPosition) EXPECT_EQ(imagePage()->pos(), c.position);
        else EXPECT_NE(imagePage()->pos(), c.position);
        // The settings are cleared between cases so each case starts from defaults. The fresh app
        // gives the next case, and the fixture's own end, a running app again.
        app.reset();
        settle();
        QSettings().clear();
        app = std::make_unique<CVexmendApp>(dialogs, lockFolder.path().string());
        ASSERT_TRUE(app->start());
    }
}

TEST_F(Window, TheScanPageShowsEveryListColumnWholeAtTheDefaultSize) {
    std::vector<WizardPage*> pages = walkToTheScanPage("ntfs-basic.vhd");
    ASSERT_EQ(pages.size(), 5u);
    // The last page of a full walk must be a VolumeScanDlg. The cast fails to null otherwise, and
    // the ASSERT stops the test.
    auto* page = qobject_cast<VolumeScanDlg*>(pages.back());
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->size(), WizardPlace::defaultSize());
    // Clicking the root item's label fills the list with that folder's rows. processEvents lets
    // the list lay out its columns before their widths are read.
    page->labelClicked(page->rootItem());
    QCoreApplication::processEvents();
    CCheckListCtrl* list = page->list();
    FileListModel* model = page->listModel();
    // More than three rows, so column widths are checked against several texts per column.
    ASSERT_GT(model->rowCount(), 3);

    // A maximum of 0 means the columns need no horizontal scrolling at all, not just that the bar
    // is hidden.
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    EXPECT_LE(list->header()->length(), list->viewport()->width());
    // Widths are compared with the text's horizontal advance in the list's own font.
    const QFontMetrics metrics = list->fontMetrics();
    for (int column = 0; column < model->columnCount(); ++column) {
        SCOPED_TRACE(column);
        EXPECT_FALSE(list->isColumnHidden(column));
        EXPECT_GE(list->columnWidth(column), list->checkHeader()->titleWidth(column));
        // Every text of the column fits in it (with the check box before a name).
        for (int row = 0; row < model->rowCount(); ++row) {
            const QString text = model->data(model->index(row, column), Qt::DisplayRole).toString();
            // Column 0 needs 30 pixels on top of the text for the check box before the name and
            // its margin. The other columns need 6 pixels of margin.
            const int extra = column == 0 ? 30 : 6;
            EXPECT_GE(list->columnWidth(column), metrics.horizontalAdvance(text) + extra) << text.toStdString();
        }
    }
    // A time of any day and either half of it fits too.
    for (const char* time : {"12/28/2024  12:58 PM", "08/08/2008  08:08 AM"})
        EXPECT_GE(list->columnWidth(1), metrics.horizontalAdvance(QString::fromLatin1(time)) + 6);

    // The tree beside it is not squeezed (it has room for names of some thirty
    // characters beside its check boxes), and the user widens it by dragging the handle.
    CXHtmlTree* tree = page->tree();
    // About thirty characters of names plus room for the tree's check boxes gives 36 average
    // character widths.
    EXPECT_GE(tree->width(), 36 * tree->fontMetrics().averageCharWidth());
    auto* split = qobject_cast<QSplitter*>(tree->parentWidget());
    ASSERT_NE(split, nullptr);
    // QSplitter's handle 0 is never shown, so handle 1 is the one between the tree and the list.
    QSplitterHandle* handle = split->handle(1);
    const int before = tree->width();
    const QPoint grip = handle->rect().center();
    // Press at the centre of the grip, drag 120 pixels right and release at that point, like a
    // user dragging the handle.
    QTest::mousePress(handle, Qt::LeftButton, {}, grip);
    QTest::mouseMove(handle, grip + QPoint(120, 0));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(120, 0));
    QCoreApplication::processEvents();
    // The tree grows by exactly the drag distance. No minimum or stretch on either side takes part
    // of it.
    EXPECT_EQ(tree->width(), before + 120);
}

// A folder of five files whose sizes and times sort otherwise by value than by text.
class SortView final : public FileSystemView {
public:
    // created is the text the list shows. createdUtc is the same instant written as UTC, which
    // lets times sort by value. Empty strings leave a file with no time.
    struct File {
        const char* name;
        std::int64_t size;
        const char* created;    // as the list shows it
        const char* createdUtc; // the same instant
        const char* attributes;
    };
    // Sizes in bytes from smallest to largest: alpha 10, File2 900, file10 2048, Beta 5000, file1
    // 1048576. Sorting by size upwards therefore gives alpha, File2, file10, Beta, file1, which no
    // text order of the size strings has to match.
    static constexpr File kFiles[] = {
        {"file10.txt", 2048, "12/01/2023  09:00 AM", "2023-12-01T09:00:00Z", "-A"},
        {"File2.txt", 900, "01/05/2024  01:00 PM", "2024-01-05T13:00:00Z", "-H-A"},
        {"file1.txt", 1048576, "01/05/2024  11:00 AM", "2024-01-05T11:00:00Z", "-R"},
        {"alpha.txt", 10, "", "", ""},
        {"Beta.txt", 5000, "06/30/1999  12:00 AM", "1999-06-30T00:00:00.5000000Z", "-A"},
    };
    // Entry 0 is the folder. Entries 1 to 5 are the files, entry e being kFiles[e - 1].
    static constexpr Entry kFolder = 0;

    std::vector<Entry> topLevel() const override { return {kFolder}; }
    // Only the folder has children, entries 1 to 5 in the order of kFiles. Any other entry gives
    // an empty list.
    std::vector<Entry> children(Entry e) const override {
        std::vector<Entry> list;
        if (e == kFolder)
            for (Entry i = 1; i <= Entry(std::size(kFiles)); ++i) list.push_back(i);
        return list;
    }
    bool isFolder(Entry e) const override { return e == kFolder; }
    bool hasChildren(Entry e) const override { return e == kFolder; }
    bool isMarkedDeleted(Entry) const override { return false; }
    // Each file method checks for the folder before calling file(), which is only defined for
    // entries 1 to 5.
    std::string name(Entry e) const override { return e == kFolder ? "Files" : file(e).name; }
    void rename(Entry, const std::string&) override {}
    bool isWrittenFile(Entry e) const override { return e != kFolder; }
    std::int64_t size(Entry e) const override { return e == kFolder ? 0 : file(e).size; }
    // The folder has no list texts. A file's texts are built from its shown time three times plus
    // its attributes, its size as formatSizeText writes it, and its UTC instant three times.
    EntryListTexts texts(Entry e) override {
        if (e == kFolder) return {};
        const File& f = file(e);
        return makeListTexts({f.created, f.created, f.created, f.attributes}, formatSizeText(f.size),
                             {f.createdUtc, f.createdUtc, f.createdUtc});
    }
    std::string id(Entry e) const override { return std::to_string(e); }
    FileWriteResult writeData(Entry, const ByteWriter&) override { return {}; }
    Checkpoint& checkpoint() override { return m_checkpoint; }
    std::optional<FileSystemKind> kind() const override { return std::nullopt; }

protected:
    bool readStructures() override { return true; }

private:
    // kFiles is zero-based and the entries are one-based, hence e - 1.
    static const File& file(Entry e) { return kFiles[std::size_t(e - 1)]; }
    // m_stop is declared before m_checkpoint because the checkpoint is built from it, and members
    // are set up in declaration order. Nothing here ever sets it to true.
    std::atomic<bool> m_stop{false};
    Checkpoint m_checkpoint{m_stop};
};

// The file list of the scan page over SortView's folder, on screen.
class ListSort : public ::testing::Test {
protected:
    // Builds the pane inside window, gives the list model the view, and puts the folder and its
    // five files into the tree. The files go in the reader's order, so items[i] belongs to entry i
    // + 1.
    void SetUp() override {
        // makeBrowsePane puts the pane's widgets under window, which then owns them.
        pane = makeBrowsePane(&window, tree, 2, 5);
        pane.listModel->setView(&view);
        // The folder's tree item carries SortView::kFolder. Each file's item carries its entry, so
        // the model can map a row back to its tree item.
        folder = tree.insertItem(0, "Files", true, SortView::kFolder, false);
        for (FileSystemView::Entry e : view.children(SortView::kFolder))
            items.push_back(tree.insertItem(folder, view.name(e), false, e, false));
        // 1400 pixels wide gives every column room, so the layout does not shrink columns below
        // their texts before a test starts.
        window.resize(1400, 400);
        pane.split->resize(window.size());
        window.show();
        showFolder();
    }

    // Shows the folder as the scan page would. The rows carry only their item, entry and name, and
    // the model gets the rest from the view. The rows arrive in the reader's order, and any chosen
    // sort is applied to them again.
    void showFolder() {
        std::vector<FileRow> rows;
        for (std::size_t i = 0; i < items.size(); ++i) {
            FileRow row;
            row.item = items[i];
            // The entry is i + 1, matching the order in which SetUp inserted items.
            row.entry = FileSystemView::Entry(i + 1);
            row.name = QString::fromStdString(view.name(row.entry));
            rows.push_back(std::move(row));
        }
        pane.listModel->showFolderRows(std::move(rows));
        QCoreApplication::processEvents();
    }

    // The text of column 0 row by row, as the user sees it after any sort.
    std::vector<std::string> names() const {
        std::vector<std::string> shown;
        FileListModel* model = pane.listModel;
        for (int row = 0; row < model->rowCount(); ++row)
            shown.push_back(model->data(model->index(row, 0), Qt::DisplayRole).toString().toStdString());
        return shown;
    }

    // A name goes into the set when its row's column-0 check state is Qt::Checked. Partial or
    // unchecked rows are left out.
    std::set<std::string> checkedNames() const {
        std::set<std::string> checked;
        FileListModel* model = pane.listModel;
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->data(model->index(row, 0), Qt::CheckStateRole).toInt() == Qt::Checked)
                checked.insert(names()[std::size_t(row)]);
        return checked;
    }

    // Gives rowCount() when the name is not shown, because find then returns end().
    int rowOf(const std::string& name) const {
        std::vector<std::string> shown = names();
        // The distance from begin() to the found name is its row.
        return int(std::find(shown.begin(), shown.end(), name) - shown.begin());
    }

    // A click on a header section, away from the check box.
    void clickHeader(int column) {
        // Clicking three quarters of the way across the section keeps clear of the check box at
        // the section's start and of the resize edge at its end.
        CCheckHeadCtrl* header = pane.list->checkHeader();
        // x is in viewport coordinates, as sectionViewportPosition gives them. The click goes to
        // the header's viewport for the same reason.
        const int x = header->sectionViewportPosition(column) + header->sectionSize(column) * 3 / 4;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
        QCoreApplication::processEvents();
    }

    // tree and view are declared before window, so window (and the pane's widgets in it) is
    // destroyed first, while the model can still reach them.
    BrowseTree tree;
    SortView view;
    QWidget window; // owns the views and models, which go before the tree and view
    BrowsePane pane{};
    TreeItemId folder = 0;
    std::vector<TreeItemId> items; // in the reader's order
};

TEST_F(ListSort, HeaderClicksSortNamesNaturallyAndSizesAndTimesByValueWithChecksOnTheirRows) {
    // items[i] is entry i + 1, so items[1] is File2.txt and items[4] is Beta.txt.
    ASSERT_TRUE(tree.setCheck(items[1], true)); // File2.txt
    ASSERT_TRUE(tree.setCheck(items[4], true)); // Beta.txt
    // The current row must follow file1.txt through every sort.
    pane.list->setCurrentIndex(pane.listModel->index(2, 0)); // file1.txt
    EXPECT_EQ(names(), (std::vector<std::string>{"file10.txt", "File2.txt", "file1.txt", "alpha.txt", "Beta.txt"}))
        << "the reader's order until the user sorts";

    // column and order say which header was clicked and which way. expected is the order of names
    // that must result.
    struct Case {
        int column;
        Qt::SortOrder order;
        std::vector<std::string> expected;
    };
    // Names sort naturally and without case, so file1 comes before File2 and both before file10.
    // Size goes by bytes. Time columns 1 and 3 both order the files by the UTC instant, with
    // alpha.txt, which has no time, first.
    const Case cases[] = {
        {0, Qt::AscendingOrder, {"alpha.txt", "Beta.txt", "file1.txt", "File2.txt", "file10.txt"}},
        {0, Qt::DescendingOrder, {"file10.txt", "File2.txt", "file1.txt", "Beta.txt", "alpha.txt"}},
        {4, Qt::AscendingOrder, {"alpha.txt", "File2.txt", "file10.txt", "Beta.txt", "file1.txt"}},
        {4, Qt::DescendingOrder, {"file1.txt", "Beta.txt", "file10.txt", "File2.txt", "alpha.txt"}},
        // No time comes first; then 1999, December 2023, 11 AM and 1 PM of one day.
        {1, Qt::AscendingOrder, {"alpha.txt", "Beta.txt", "file10.txt", "file1.txt", "File2.txt"}},
        {1, Qt::DescendingOrder, {"File2.txt", "file1.txt", "file10.txt", "Beta.txt", "alpha.txt"}},
        {3, Qt::AscendingOrder, {"alpha.txt", "Beta.txt", "file10.txt", "file1.txt", "File2.txt"}},
    };
    // Each case is reached from the one before. A column not yet sorted starts upwards, and
    // another click turns it downwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "column " << c.column << (c.order == Qt::AscendingOrder ? " up" : " down"));
        // The first click on a column sorts it upwards, the next one downwards.
        clickHeader(c.column);
        // A second click is needed only when the first left the other order.
        if (pane.listModel->sortOrder() != c.order) clickHeader(c.column);
        EXPECT_EQ(pane.listModel->sortColumn(), c.column);
        EXPECT_EQ(pane.listModel->sortOrder(), c.order);
        EXPECT_EQ(names(), c.expected);
        // Checks belong to files, not to row positions, so the set stays the same in every order.
        EXPECT_EQ(checkedNames(), (std::set<std::string>{"File2.txt", "Beta.txt"}));
        // rowOf finds where file1.txt is now. The current index must be on that row after each
        // sort.
        EXPECT_EQ(pane.list->currentIndex().row(), rowOf("file1.txt")) << "the current row goes with its file";
    }

    // A check made in the sorted list reaches the tree item of the row's file.
    const int row = rowOf("file10.txt");
    // The check is set through the model at the row file10.txt holds in the sorted list, not at
    // its reader-order position.
    ASSERT_TRUE(pane.listModel->setData(pane.listModel->index(row, 0), Qt::Checked, Qt::CheckStateRole));
    // items[0] is file10.txt and items[2] is file1.txt. The check reached the first and not the
    // item that the same row held in reader order.
    EXPECT_TRUE(tree.isChecked(items[0]));
    EXPECT_FALSE(tree.isChecked(items[2]));
    EXPECT_EQ(checkedNames(), (std::set<std::string>{"File2.txt", "Beta.txt", "file10.txt"}));

    // Another folder shown (here the same one again) comes in the chosen order.
    showFolder();
    // The last case left column 3 sorted upwards, and newly shown rows come in that order.
    EXPECT_EQ(names(), cases[std::size(cases) - 1].expected);
}

TEST_F(ListSort, TheHeaderCheckBoxChecksEveryRowWithoutSorting) {
    // Unlike clickHeader, this click lands on the header's check box itself.
    CCheckHeadCtrl* header = pane.list->checkHeader();
    const QRect box = header->checkBoxRect();
    ASSERT_TRUE(box.isValid());
    // Clicking inside the box toggles all rows and must not also sort.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, box.center());
    QCoreApplication::processEvents();
    // -1 means no column is sorted, so the rows stay in the reader's order below.
    EXPECT_EQ(pane.listModel->sortColumn(), -1);
    EXPECT_EQ(names(), (std::vector<std::string>{"file10.txt", "File2.txt", "file1.txt", "alpha.txt", "Beta.txt"}));
    EXPECT_EQ(checkedNames().size(), 5u);
    for (TreeItemId item : items) EXPECT_TRUE(tree.isChecked(item));
    // A second click on the box clears every check again.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, box.center());
    EXPECT_TRUE(checkedNames().empty());
}

TEST_F(ListSort, SearchHitsKeepTheirOwnChecksAndRowsThatComeWhileTheReaderIsBusyTakeTheirPlaceAfter) {
    // The search results below are sorted by size from the start.
    pane.list->sortByColumn(4, Qt::AscendingOrder);
    pane.listModel->startSearchResults();
    // Each hit is named by its path under ROOT and carries its own texts and its own check state,
    // so the model needs no tree item for it.
    auto hits = [&](std::vector<FileSystemView::Entry> entries) {
        std::vector<FileRow> rows;
        for (FileSystemView::Entry e : entries) {
            FileRow row;
            row.entry = e;
            row.name = QString::fromStdString("ROOT/Files/" + view.name(e));
            row.texts = view.texts(e);
            // Entries 2 and 3 are File2.txt and file1.txt.
            row.checked = e == 2 || e == 3; // File2.txt and file1.txt
            rows.push_back(std::move(row));
        }
        return rows;
    };
    // While the view is busy, rows are kept in the order they arrived.
    pane.listModel->setViewBusy(true);
    pane.listModel->appendSearchResults(hits({1, 2, 3}));
    EXPECT_EQ(names(), (std::vector<std::string>{"ROOT/Files/file10.txt", "ROOT/Files/File2.txt", "ROOT/Files/file1.txt"}))
        << "while the reader is busy the rows stay as they came";
    pane.listModel->appendSearchResults(hits({4, 5}));
    // When the view is no longer busy, all five hits take their places by size: alpha 10, File2
    // 900, file10 2048, Beta 5000, file1 1048576.
    pane.listModel->setViewBusy(false);
    // The size order is the same one SortView's byte counts give for the folder.
    EXPECT_EQ(names(), (std::vector<std::string>{"ROOT/Files/alpha.txt", "ROOT/Files/File2.txt", "ROOT/Files/file10.txt",
                                                 "ROOT/Files/Beta.txt", "ROOT/Files/file1.txt"}));
    EXPECT_EQ(checkedNames(), (std::set<std::string>{"ROOT/Files/File2.txt", "ROOT/Files/file1.txt"}));
    // The hits were checked in the list only, and none of the folder's tree items took a check.
    for (TreeItemId item : items) EXPECT_FALSE(tree.isChecked(item)) << "search hits have checks of their own";
}

TEST_F(ListSort, ColumnsFitTheListUntilTheUserSizesOne) {
    CCheckListCtrl* list = pane.list;
    // Sums only the visible columns, since hidden columns keep a width that takes no room.
    auto total = [&] {
        int width = 0;
        for (int column = 0; column < pane.listModel->columnCount(); ++column)
            if (!list->isColumnHidden(column)) width += list->columnWidth(column);
        return width;
    };
    // The columns together fill the viewport exactly: neither a gap nor a scroll bar.
    EXPECT_EQ(total(), list->viewport()->width()) << "the name column takes what the others leave";

    // A list of names only (the raw recovery page's) gives the names the whole width.
    for (int column = 1; column < pane.listModel->columnCount(); ++column) list->setColumnHidden(column, true);
    // Lets the header lay out again before the name column's width is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(list->columnWidth(0), list->viewport()->width());
    for (int column = 1; column < pane.listModel->columnCount(); ++column) list->setColumnHidden(column, false);
    QCoreApplication::processEvents();
    EXPECT_EQ(total(), list->viewport()->width());

    // The user drags the edge of the size column; that width stays when the list is resized.
    CCheckHeadCtrl* header = list->checkHeader();
    // The last pixel inside the size section is on the resize edge, so a drag there resizes the
    // column instead of clicking it.
    const int edge = header->sectionViewportPosition(4) + header->sectionSize(4) - 1;
    const int y = header->height() / 2;
    // The width before the drag. The drag moves the edge 40 pixels right, so the column must end
    // 40 pixels wider.
    const int before = list->columnWidth(4);
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, QPoint(edge, y));
    QTest::mouseMove(header->viewport(), QPoint(edge + 40, y));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, QPoint(edge + 40, y));
    QCoreApplication::processEvents();
    // The column follows the drag exactly.
    EXPECT_EQ(list->columnWidth(4), before + 40);
    const int name = list->columnWidth(0);
    // Making the pane 200 pixels narrower must keep both the user's size column and the name
    // column as they were.
    pane.split->resize(pane.split->width() - 200, pane.split->height());
    QCoreApplication::processEvents();
    EXPECT_EQ(list->columnWidth(4), before + 40);
    EXPECT_EQ(list->columnWidth(0), name);
    // A press and release on the section edge is a resize, never a sort click.
    EXPECT_EQ(pane.listModel->sortColumn(), -1) << "sizing a column does not sort";
}

} // namespace
} // namespace imagrex
