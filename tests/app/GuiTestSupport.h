#pragma once

#include "app/CVexmendApp.h"
#include "app/DriveParsingModes.h"
#include "app/PopulateDriveDlg.h"
#include "app/VhdInputDialog.h"
#include "app/ScriptedDialogs.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QRadioButton>
#include <QSignalSpy>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace imagrex::test {

// Deferred deletions (a page gone Back) happen here, as the event loop would do them.
inline void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// A running application (its first page shown) whose questions a script answers.
class RunningApp : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<CVexmendApp>(dialogs, lockFolder.path().string());
        ASSERT_TRUE(app->start());
    }
    void TearDown() override {
        app.reset();
        settle();
    }

    TempDir lockFolder;
    ScriptedDialogs dialogs;
    std::unique_ptr<CVexmendApp> app;
};

// Every visible text control has the room its text needs, so nothing is cut off.
inline void expectTidy(QWidget* page) {
    page->adjustSize();
    QCoreApplication::processEvents();
    EXPECT_GE(page->width(), page->minimumSizeHint().width());
    for (QLabel* label : page->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(page) || label->wordWrap() || label->text().isEmpty()) continue;
        EXPECT_GE(label->width(), label->minimumSizeHint().width()) << label->text().toStdString();
    }
    for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(page) || button->text().isEmpty()) continue;
        EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
    }
}

inline void screenshot(QWidget* page, const std::string& name) {
    std::filesystem::create_directories(IMAGREX_SCREENSHOT_DIR);
    QString suffix = page->devicePixelRatioF() > 1.0 ? QStringLiteral("@2x") : QString();
    QString file = QStringLiteral(IMAGREX_SCREENSHOT_DIR "/") + QString::fromStdString(name) + suffix + ".png";
    EXPECT_TRUE(page->grab().save(file)) << file.toStdString();
}

// The image page opens the image on its worker: waits for the outcome.
inline void waitForImage(VhdInputDialog* page) {
    if (!page->opening()) return;
    QSignalSpy chosen(page, &VhdInputDialog::imageChosen);
    EXPECT_TRUE(chosen.wait(60000));
}

// The volume list scans on its worker: waits for the list.
inline void waitForScan(PopulateDriveDlg* list) {
    if (!list || !list->scanning()) return;
    QSignalSpy finished(list, &PopulateDriveDlg::scanFinished);
    EXPECT_TRUE(finished.wait(60000));
}

// The volume list page of a fixture after its scan has ended (the partition
// tables, or with advanced the sector scan); null when a page did not come.
inline PopulateDriveDlg* openVolumeList(CVexmendApp& app, const std::string& image, bool advanced = false) {
    VhdInputDialog* first = app.imagePage();
    EXPECT_TRUE(first->chooseImage(QString::fromStdString(fixture(image).string())));
    first->goNext();
    DriveParsingModes* modes = first->nextPage();
    if (!modes) return nullptr;
    if (advanced) modes->advanceScan()->click();
    modes->goNext();
    PopulateDriveDlg* list = modes->nextPage();
    waitForScan(list);
    return list;
}

} // namespace imagrex::test
