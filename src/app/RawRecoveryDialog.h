#pragma once

#include "app/BrowseSavePage.h"
#include "browse/BrowseTree.h"
#include "core/VolumeRecord.h"
#include "jobs/CarveJob.h"

#include <QString>

#include <memory>
#include <vector>

class QCheckBox;
class QLineEdit;

namespace imagrex {

class CarvedView;

inline constexpr const char* kRawIntro =
    "Click Parse button to add default file settings or create your own file to process raw recovery.";
inline constexpr const char* kRawFirstStatus = "Please select parse button to scan the default file.";
inline constexpr const char* kRawDoneStatus = "Scanning processing done.Select save button to save the data";
inline constexpr const char* kRawRootText = "RAW RECOVERY ";
inline constexpr const char* kNoDefinitions = "Enter the info file first..";
inline constexpr const char* kZeroSizeVolume = "zero size volume..";
inline constexpr const char* kNothingChecked = "Please Select item from tree to save";

// The raw recovery page: loads signature definitions (the defaults beside
// the program and a file of the user's), carves the volume on a worker and
// shows what it finds as it finds it, in a check-box tree by category, with
// the files of the category clicked in a list (name, size, offset, type);
// Save writes the checked files.
class RawRecoveryDialog : public BrowseSavePage {
    Q_OBJECT
public:
    RawRecoveryDialog(WizardContext& context, QWidget* opener, const VolumeRecord& volume);
    ~RawRecoveryDialog() override;

    CarvedView* view() const;
    QLineEdit* pathEdit() const { return m_path; }
    QCheckBox* loadDefaults() const { return m_defaults; }
    QPushButton* parseButton() const { return m_parse; }
    QPushButton* settingButton() const { return m_setting; }
    // The finds the page has shown so far, in the order found.
    const std::vector<CarvedFind>& finds() const { return m_finds; }

    void parse();
    void chooseDefinitions();
    void openSetting();
    void save();
    // A press on a tree item's label: the list shows that category's files.
    void labelClicked(TreeItemId item);

protected:
    void setPageInputsEnabled(bool enabled) override;
    QString stopStatus() const override;
    void saveEnded(const SaveTarget& target, const SaveSummary& summary) override;

private:
    void scanEnded(bool stopped);
    void refuse(const std::string& message);

    VolumeRecord m_volume;
    std::unique_ptr<CarveJob> m_carve;
    std::vector<TreeItemId> m_categoryItems; // made before the scan, read by the worker
    std::vector<CarvedFind> m_finds;         // handed over from the worker
    QString m_defaultPath;

    QLineEdit* m_path = nullptr;
    QCheckBox* m_defaults = nullptr;
    QPushButton* m_choose = nullptr;
    QPushButton* m_parse = nullptr;
    QPushButton* m_setting = nullptr;
};

} // namespace imagrex
