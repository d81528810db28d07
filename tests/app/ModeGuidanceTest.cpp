// The recovery mode page tells under each mode, in one line, what the mode
// does on the chosen volume's file system.

#include "app/ParceModeNtfsDlg.h"
#include "app/WizardContext.h"
#include "fs/FileSystems.h"

#include "TestSupport.h"
#include "app/GuiTestSupport.h"

#include <QLabel>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace imagrex {
namespace {

using test::expectTidy;

class ModeGuidance : public test::RunningApp {};

std::string text(const QLabel* label) { return label->text().toStdString(); }

// The line sits under its button, indented past it, and above the next row
// (the next mode's button, when shown).
void expectUnder(ParceModeNtfsDlg& page, QRadioButton* mode, QLabel* line, QWidget* next) {
    const QRect button = mode->geometry();
    const QRect below = line->geometry();
    EXPECT_GE(below.top(), button.bottom()) << text(line);
    EXPECT_GT(below.left(), button.left()) << text(line);
    if (next && next->isVisibleTo(&page)) {
        EXPECT_LE(below.bottom(), next->geometry().top()) << text(line);
    }
}

TEST_F(ModeGuidance, EachShownModeHasItsLineUnderItAndTheLinesTellTheModesApart) {
    struct Case {
        const char* fileSystem;
        bool advanced, deep;
        // A word each line must hold for this file system.
        const char* standardWord;
        const char* advancedWord;
        const char* deepWord;
    };
    const Case cases[] = {
        {"NTFS", true, true, "MFT", "MFT", "MFT"},
        {"FAT32", true, false, "FAT", "FAT", nullptr},
        {"  FAT12", true, false, "FAT", "FAT", nullptr},
        {"FAT64", true, false, "FAT", "data-area", nullptr},
        {"extX", false, false, "inodes", nullptr, nullptr},
        {"HFS+", false, true, "catalog", nullptr, "catalog"},
        {"RAW", true, true, "records", "structures", "whole volume"}, // no reader: every mode, lines for any file system
    };
    WizardContext context{app->state(), dialogs};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSystem);
        ParceModeNtfsDlg page(context, nullptr, kVolumeListPageNumber, VolumeRecord{c.fileSystem, "0", "100", 2048});
        page.show();
        expectTidy(&page);

        const RecoveryModeGuidance lines = recoveryModeGuidance(c.fileSystem);
        EXPECT_EQ(text(page.standardGuidance()), lines.standard);
        EXPECT_EQ(text(page.advancedGuidance()), lines.advanced);
        EXPECT_EQ(text(page.deepGuidance()), lines.deep);
        EXPECT_EQ(std::set<std::string>({lines.standard, lines.advanced, lines.deep}).size(), 3u);

        // Shown exactly with their modes, whichever mode is chosen.
        for (auto choose : {&ParceModeNtfsDlg::chooseStandard, &ParceModeNtfsDlg::chooseAdvanced, &ParceModeNtfsDlg::chooseDeep}) {
            (page.*choose)();
            expectTidy(&page);
            EXPECT_TRUE(page.standardGuidance()->isVisibleTo(&page));
            EXPECT_EQ(page.advancedGuidance()->isVisibleTo(&page), c.advanced);
            EXPECT_EQ(page.deepGuidance()->isVisibleTo(&page), c.deep);
        }
        page.chooseAdvanced(); // the Advanced mode's controls shown between its line and Deep
        expectTidy(&page);
        expectUnder(page, page.standardMode(), page.standardGuidance(), page.advancedMode());
        if (c.advanced) {
            expectUnder(page, page.advancedMode(), page.advancedGuidance(), page.maxCountLabel());
        }
        if (c.deep) {
            expectUnder(page, page.deepMode(), page.deepGuidance(), nullptr);
        }

        // Each line speaks of what its mode does: the cost, and what it reads.
        EXPECT_NE(lines.standard.find("Fast"), std::string::npos) << lines.standard;
        EXPECT_NE(lines.deep.find("Slower"), std::string::npos) << lines.deep;
        EXPECT_NE(lines.advanced.find("you pick where to parse from"), std::string::npos) << lines.advanced;
        EXPECT_NE(lines.standard.find(c.standardWord), std::string::npos) << lines.standard;
        if (c.advancedWord) {
            EXPECT_NE(lines.advanced.find(c.advancedWord), std::string::npos) << lines.advanced;
        }
        if (c.deepWord) {
            EXPECT_NE(lines.deep.find(c.deepWord), std::string::npos) << lines.deep;
        }
    }
}

} // namespace
} // namespace imagrex
