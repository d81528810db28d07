/*
 * Runs raw recovery for one volume. Parse loads signature definitions into a CarveJob, builds one
 * tree folder per category, and starts a worker that carves the volume. The worker inserts each
 * find into the tree directly and sends copies in batches through the mailbox to the GUI thread,
 * where they are appended to m_finds; scanEnded is posted through the same mailbox when carving
 * stops. Clicking a category lists the finds already handed over, and Save writes the checked
 * entries through the page's shared save flow. Each new Parse discards the previous tree, finds
 * and carving.
 */
#include "app/RawRecoveryDialog.h"

#include "app/CCheckListCtrl.h"
#include "app/CXHtmlTree.h"
#include "app/RawSettingDlg.h"
#include "app/VolumeScanDlg.h"
#include "browse/BrowseOperations.h"
#include "core/NumberText.h"
#include "core/UserDialogs.h"
#include "core/WizardState.h"
#include "image/readWriteInterface.h"
#include "raw/CarvedView.h"
#include "raw/SignatureFile.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <chrono>

namespace imagrex {

namespace {

// Finds of the carving, handed to the GUI thread in batches.
class FindBatches {
public:
    // Used on the worker thread. m_shown is the page's find list and is touched only by the posted
    // lambdas.
    FindBatches(GuiMailbox& mailbox, std::vector<CarvedFind>& shown) : m_mailbox(mailbox), m_shown(shown) {}
    void add(CarvedFind find) {
        m_finds.push_back(std::move(find));
        const auto now = std::chrono::steady_clock::now();
        // A batch goes out at 256 finds, or when more than 100 ms have passed since the last
        // flush. The time is checked only when a find arrives, so during a quiet spell finds wait
        // for the next find or the final flush. For example, 300 finds within 50 ms go out as one
        // batch of 256, and the other 44 go later.
        if (m_finds.size() >= 256 || now - m_last > std::chrono::milliseconds(100)) flush();
    }
    void flush() {
        // The clock restarts even when there is nothing to send.
        m_last = std::chrono::steady_clock::now();
        if (m_finds.empty()) return;
        std::vector<CarvedFind>* shown = &m_shown;
        m_mailbox.post([shown, finds = std::move(m_finds)]() mutable {
            for (CarvedFind& find : finds) shown->push_back(std::move(find));
        });
        // A moved-from vector is valid but unspecified, so this clear is what makes the next batch
        // start empty.
        m_finds.clear();
    }

private:
    GuiMailbox& m_mailbox;
    std::vector<CarvedFind>& m_shown;
    std::vector<CarvedFind> m_finds;
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};

} // namespace

RawRecoveryDialog::RawRecoveryDialog(WizardContext& context, QWidget* opener, const VolumeRecord& volume)
    : BrowseSavePage(context, opener), m_volume(volume), m_defaultPath(QString::fromStdString(defaultSignaturePath())) {
    setMinimumSize(820, 560);
    addVolumeLine(m_volume);
    auto* box = new QGroupBox(QString::fromLatin1(kRawIntro), this);
    auto* row = new QHBoxLayout(box);
    m_path = new QLineEdit(m_defaultPath, box);
    m_path->setToolTip(tr("A signature definitions file to carve with, besides or instead of the default one."));
    m_choose = new QPushButton(QStringLiteral("..."), box);
    m_parse = makeButton(QStringLiteral("&Parse"), QStringLiteral("search"));
    m_parse->setToolTip(QStringLiteral("Parse"));
    m_defaults = new QCheckBox(QStringLiteral("Load &Default Items"), box);
    // The default definitions are loaded unless the user unchecks this box.
    m_defaults->setChecked(true);
    m_setting = makeButton(QStringLiteral("Se&tting"));
    m_setting->setToolTip(QStringLiteral("Setting"));
    row->addWidget(m_path, 1);
    row->addWidget(m_choose);
    row->addWidget(m_parse);
    row->addWidget(m_defaults);
    row->addWidget(m_setting);
    row->addWidget(new QLabel(QStringLiteral("[Add new signatures in \n new/existing file]"), box));
    content()->addWidget(box);

    addBrowsePane(2, 3);
    listModel()->setCarvedColumns(true);
    addWorkRows(QString::fromLatin1(kRawFirstStatus));
    addSaveNavigation();
    // The progress row is created but hidden here.
    showWorkRow(false);

    connect(m_choose, &QPushButton::clicked, this, &RawRecoveryDialog::chooseDefinitions);
    connect(m_parse, &QPushButton::clicked, this, &RawRecoveryDialog::parse);
    connect(m_setting, &QPushButton::clicked, this, &RawRecoveryDialog::openSetting);
    connect(saveButton(), &QPushButton::clicked, this, &RawRecoveryDialog::save);
    connect(tree(), &CXHtmlTree::labelClicked, this, &RawRecoveryDialog::labelClicked);
}

RawRecoveryDialog::~RawRecoveryDialog() {
    // The worker ends before the carving it works on goes.
    stopWorkAndWait();
}

// Null before the first Parse and after a refused one, since refuse drops the carving.
CarvedView* RawRecoveryDialog::view() const { return m_carve ? &m_carve->view() : nullptr; }

void RawRecoveryDialog::setPageInputsEnabled(bool enabled) {
    for (QWidget* w : std::initializer_list<QWidget*>{m_choose, m_path, m_setting, m_parse}) w->setEnabled(enabled);
}

QString RawRecoveryDialog::stopStatus() const {
    return QStringLiteral("Stop button pressed.Please wait for the process to stop");
}

void RawRecoveryDialog::chooseDefinitions() {
    // The filter goes through qtFileFilter, so its description is shown without the pattern Qt
    // would add.
    const std::string chosen = context().dialogs.chooseFile("Signature definitions file", ".Text Files (*.txt)|*txt||");
    if (!chosen.empty()) m_path->setText(QString::fromStdString(chosen));
}

void RawRecoveryDialog::openSetting() {
    RawSettingDlg editor(context(), this);
    editor.exec();
}

// Each refusal leaves no carving, re-enables Back and shows the done status, so the page is ready
// for another Parse.
void RawRecoveryDialog::refuse(const std::string& message) {
    context().dialogs.showMessage(message);
    m_carve.reset();
    backButton()->setEnabled(true);
    setStatus(QString::fromLatin1(kScanDoneText));
}

void RawRecoveryDialog::parse() {
    if (busy()) return;
    WizardState& state = context().state;
    // With no image reader the parse is refused before anything on the page is cleared.
    if (!state.imageReader) return refuse(kRestartMessage);
    // Each Parse starts afresh: the definitions loaded again, the tree of the last one gone.
    listModel()->clear();
    // The list lets go of the old view before m_carve is replaced, so it never refers to a
    // destroyed carving.
    listModel()->setView(nullptr);
    m_tree.clear();
    treeModel()->refreshAll();
    m_finds.clear();
    m_carve = std::make_unique<CarveJob>(*state.imageReader, m_volume, workerProgress());
    // An empty defaults path, or an empty list of user paths, means nothing is loaded from that
    // source.
    const std::string defaults = m_defaults->isChecked() ? m_defaultPath.toStdString() : std::string();
    const std::string path = m_path->text().trimmed().toStdString();
    // A failed defaults load is passed over, but a failure of the user's file refuses the whole
    // parse. Whatever did load is then checked by hasSignatures.
    for (const DefinitionsLoad& loaded : m_carve->loadDefinitions(defaults, path.empty() ? std::vector<std::string>{}
                                                                                         : std::vector<std::string>{path}))
        if (!loaded.load.ok && !loaded.defaults) return refuse(loaded.load.message);
    if (!m_carve->hasSignatures()) return refuse(kNoDefinitions);
    // A volume whose byte size is zero or negative is refused before any tree is built.
    if (m_carve->volumeBytes() <= 0) return refuse(kZeroSizeVolume);

    // The categories stand in the tree from the start; the finds come into them as they are found.
    const TreeItemId root = m_tree.insertItem(0, kRawRootText, true, -1, false);
    m_categoryItems.clear();
    const std::vector<std::string> categories = m_carve->categories();
    for (std::size_t i = 0; i < categories.size(); ++i)
        m_categoryItems.push_back(m_tree.insertItem(root, categories[i], true, FileSystemView::Entry(i), false));
    treeModel()->refreshAll();
    tree()->expand(treeModel()->indexOf(root));
    listModel()->setView(&m_carve->view());
    beginJob(Job::Scan, {&m_carve->view().checkpoint()}, true);
    setStatus(QStringLiteral("Processing....."));
    // The timer runs while the worker inserts into the tree, and scanEnded stops it.
    refreshTimer()->start();
    worker().start([this] {
        // The batcher is built on the worker thread and reaches m_finds only through the mailbox.
        FindBatches batches(mailbox(), m_finds);
        const bool stopped = m_carve->run([&](const CarvedFind& find) {
            // find.category must index m_categoryItems. If it is out of range, at throws instead
            // of reading past the end.
            const TreeItemId folder = m_categoryItems.at(std::size_t(find.category));
            m_tree.insertItem(folder, find.name, false, find.entry, false);
            // The folder's label is replaced with the categoryText of each find that lands in it.
            m_tree.setText(folder, find.categoryText);
            batches.add(find);
        });
        // The last partial batch and any pending progress are posted before scanEnded is.
        batches.flush();
        workerProgress().flush();
        mailbox().post([this, stopped] { scanEnded(stopped); });
    });
}

void RawRecoveryDialog::scanEnded(bool stopped) {
    refreshTimer()->stop();
    treeModel()->refreshAll();
    endJob();
    // The count comes from the finds handed to the page. For example, 1 gives "(1 file found)" and
    // 0 gives "(0 files found)", with "; stopped" added when the run was stopped.
    const std::size_t found = m_finds.size();
    setStatus(QString::fromLatin1(kRawDoneStatus) +
              QString::fromStdString("  (" + integerText(std::int64_t(found)) + (found == 1 ? " file" : " files") + " found" +
                                     (stopped ? "; stopped" : "") + ")"));
    emit workFinished();
}

void RawRecoveryDialog::labelClicked(TreeItemId item) {
    std::vector<FileRow> rows;
    // Entries below the category count are category folders, and the rest are read as positions in
    // m_finds. With 3 categories, entry 5 is m_finds[2].
    const FileSystemView::Entry firstFile = FileSystemView::Entry(m_categoryItems.size());
    for (TreeItemId child : m_tree.children(item)) {
        std::optional<BrowseTree::Item> found = m_tree.item(child);
        // Sub-folders, and children that cannot be looked up, are left out of the list.
        if (!found || found->folder) continue;
        // Only finds the page has been handed: the worker may have gone on.
        const std::size_t index = std::size_t(found->entry - firstFile);
        if (found->entry < firstFile || index >= m_finds.size()) continue;
        const CarvedFind& find = m_finds[index];
        FileRow row;
        row.item = child;
        row.entry = found->entry;
        row.name = QString::fromStdString(found->text);
        row.carved = CarvedColumns{find.size, find.offset, QString::fromStdString(find.type)};
        rows.push_back(std::move(row));
    }
    listModel()->showFolderRows(std::move(rows));
}

void RawRecoveryDialog::save() {
    if (busy()) return;
    UserDialogs& dialogs = context().dialogs;
    const std::vector<TreeItemId> top = m_tree.topLevel();
    // Nothing is saved until a parse has run, the tree has a top-level item, and at least one
    // entry is checked.
    if (!m_carve || top.empty() || m_tree.countChecked() == 0) {
        dialogs.showMessage(kNothingChecked);
        return;
    }
    if (!chooseOutputFolder("Choose the folder the found files are written to")) return;
    // The checked entries are gathered under the first top-level item, the root inserted by parse.
    SaveTarget target = SaveTarget::checked(checkedEntries(m_tree, top.front()));
    // The user confirms the measured total before anything is written; declining stops here.
    if (!confirmSave({}, measure(m_carve->view(), target))) return;
    // The carving's own report columns go with the save.
    runSave(m_carve->view(), std::move(target), m_carve->reportColumns());
}

void RawRecoveryDialog::saveEnded(const SaveTarget&, const SaveSummary& summary) {
    // How many files were written, also when all went well.
    showSaveEnding(summary, summary.allWritten() ? "work done: " + unsignedText(summary.ok) + " written"
                                                 : saveOutcomeText(summary));
}

} // namespace imagrex
