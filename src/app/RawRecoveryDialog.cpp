#include "app/RawRecoveryDialog.h"

#include "app/BrowsePane.h"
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
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>

#include <filesystem>

namespace imagrex {

RawRecoveryDialog::RawRecoveryDialog(WizardContext& context, QWidget* opener, const VolumeRecord& volume)
    : WizardPage(context, opener, true), m_volume(volume),
      m_defaultPath(QString::fromStdString(defaultSignaturePath())) {
    setMinimumSize(820, 560);
    swallowEnterAndEscape();
    addVolumeLine(m_volume);
    auto* box = new QGroupBox(QString::fromLatin1(kRawIntro), this);
    auto* row = new QHBoxLayout(box);
    m_path = new QLineEdit(m_defaultPath, box);
    m_path->setToolTip(tr("A signature definitions file to carve with, besides or instead of the default one."));
    m_choose = new QPushButton(QStringLiteral("..."), box);
    m_parse = makeButton(QStringLiteral("&Parse"), QStringLiteral("search"));
    m_parse->setToolTip(QStringLiteral("Parse"));
    m_defaults = new QCheckBox(QStringLiteral("Load &Default Items"), box);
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

    BrowsePane pane = makeBrowsePane(this, m_tree, 2, 3);
    m_treeView = pane.tree;
    m_treeModel = pane.treeModel;
    m_listView = pane.list;
    m_listModel = pane.listModel;
    // One column: the found files' names.
    for (int column = 1; column < m_listModel->columnCount(); ++column) m_listView->setColumnHidden(column, true);
    m_listView->setColumnWidth(0, 300);
    content()->addWidget(pane.split, 1);

    PauseRow progress = addPauseRow();
    m_progressBar = progress.bar;
    m_pauseButton = progress.pause;
    m_resumeButton = progress.resume;
    m_stopButton = progress.stop;
    m_status = new QLabel(QString::fromLatin1(kRawFirstStatus), this);
    m_status->setObjectName("statusLine");
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    content()->addWidget(m_status);

    auto* navigation = new QHBoxLayout;
    navigation->addWidget(static_cast<QWidget*>(makeHelpButton()));
    navigation->addStretch();
    m_back = makeButton(QStringLiteral("&Back"), QStringLiteral("back"));
    m_back->setToolTip(QStringLiteral("Back"));
    m_save = makeButton(QStringLiteral("Sa&ve"), QStringLiteral("save"));
    m_save->setToolTip(QStringLiteral("Save"));
    navigation->addWidget(m_back);
    navigation->addWidget(m_save);
    content()->addLayout(navigation);
    showProgress(false);

    connect(m_choose, &QPushButton::clicked, this, &RawRecoveryDialog::chooseDefinitions);
    connect(m_parse, &QPushButton::clicked, this, &RawRecoveryDialog::parse);
    connect(m_setting, &QPushButton::clicked, this, &RawRecoveryDialog::openSetting);
    connect(m_pauseButton, &QPushButton::clicked, this, &RawRecoveryDialog::pause);
    connect(m_resumeButton, &QPushButton::clicked, this, &RawRecoveryDialog::resume);
    connect(m_stopButton, &QPushButton::clicked, this, &RawRecoveryDialog::stop);
    connect(m_save, &QPushButton::clicked, this, &RawRecoveryDialog::save);
    connect(m_back, &QPushButton::clicked, this, &RawRecoveryDialog::goBack);
    connect(m_treeView, &CXHtmlTree::labelClicked, this, &RawRecoveryDialog::labelClicked);

    m_mailbox = new GuiMailbox(this);
    m_shownProgress = std::make_unique<WidgetProgress>(m_progressBar, m_status);
    m_progress = std::make_unique<QueuedProgress>(*m_mailbox, *m_shownProgress);
}

RawRecoveryDialog::~RawRecoveryDialog() {
    if (m_view) {
        m_view->checkpoint().requestStop();
        m_view->checkpoint().resume();
    }
    if (m_writer) m_writer->checkpoint().requestStop();
    m_worker.join();
    delete m_treeView;
    delete m_listView;
    delete m_treeModel;
    delete m_listModel;
}

void RawRecoveryDialog::setStatus(const QString& text) { m_status->setText(text); }

void RawRecoveryDialog::showProgress(bool shown) {
    for (QWidget* w : std::initializer_list<QWidget*>{m_progressBar, m_pauseButton, m_resumeButton, m_stopButton})
        w->setVisible(shown);
    m_pauseButton->setEnabled(true);
    m_resumeButton->setEnabled(false);
}

void RawRecoveryDialog::chooseDefinitions() {
    const std::string chosen = context().dialogs.chooseFile("Signature definitions file", ".Text Files (*.txt)|*txt||");
    if (!chosen.empty()) m_path->setText(QString::fromStdString(chosen));
}

void RawRecoveryDialog::openSetting() {
    RawSettingDlg editor(context(), this);
    editor.exec();
}

void RawRecoveryDialog::parse() {
    if (busy()) return;
    UserDialogs& dialogs = context().dialogs;
    WizardState& state = context().state;
    showProgress(true);
    auto refuse = [&](const char* message) {
        dialogs.showMessage(message);
        showProgress(false);
        m_back->setEnabled(true);
        setStatus(QString::fromLatin1(kScanDoneText));
    };
    if (!state.imageReader) return refuse(kRestartMessage);
    // Each Parse starts afresh: the definitions loaded again, the tree of the last one gone.
    m_listModel->clear();
    m_tree.clear();
    m_treeModel->refreshAll();
    m_listModel->setView(nullptr);
    m_view.reset();
    auto engine = std::make_unique<myJpg>(Volume::of(*state.imageReader, m_volume), *m_progress);
    const std::string defaults = m_defaultPath.toStdString();
    const std::string path = m_path->text().trimmed().toStdString();
    if (m_defaults->isChecked() && !defaults.empty()) loadSignatureFile(defaults, 0, false, engine->signatures);
    // The default file named in the path too is loaded once.
    if (!path.empty() && !(m_defaults->isChecked() && path == defaults)) {
        SignatureLoad loaded = loadSignatureFile(path, std::int64_t(engine->signatures.size()), true, engine->signatures);
        if (!loaded.ok) return refuse(loaded.message.c_str());
    }
    if (engine->signatures.empty()) return refuse(kNoDefinitions);
    const std::int64_t mib = leadingNumber(m_volume.sizeText);
    if (mib <= 0) return refuse(kZeroSizeVolume);
    // The volume's megabytes, never past the disk's end.
    const std::uint64_t start = m_volume.startSector * 512, disk = state.imageReader->diskBytes();
    engine->volumeBytes = std::int64_t(std::min<std::uint64_t>(std::uint64_t(mib) << 20, disk > start ? disk - start : 0));
    m_view = std::make_unique<CarvedView>(std::move(engine));
    m_listModel->setView(m_view.get());
    for (QWidget* w : std::initializer_list<QWidget*>{m_back, m_choose, m_path, m_setting, m_parse, m_save}) w->setEnabled(false);
    m_treeView->setEnabled(false);
    setStatus(QStringLiteral("Processing....."));
    m_busy = true;
    m_worker.start([this, view = m_view.get()] {
        view->scan();
        m_progress->flush();
        m_mailbox->post([this] { scanEnded(); });
    });
}

void RawRecoveryDialog::fillTree() {
    const TreeItemId root = m_tree.insertItem(0, kRawRootText, true, -1, false);
    for (FileSystemView::Entry category : m_view->topLevel()) {
        const TreeItemId folder = m_tree.insertItem(root, m_view->name(category), true, category, false);
        for (FileSystemView::Entry file : m_view->children(category))
            m_tree.insertItem(folder, m_view->name(file), false, file, false);
    }
    m_treeModel->refreshAll();
    m_treeView->expand(m_treeModel->indexOf(root));
}

void RawRecoveryDialog::scanEnded() {
    m_worker.join();
    m_busy = false;
    const bool stopped = m_view->checkpoint().stopRequested();
    m_view->checkpoint().clearStop();
    fillTree();
    for (QWidget* w : std::initializer_list<QWidget*>{m_back, m_setting, m_parse, m_save}) w->setEnabled(true);
    m_treeView->setEnabled(true);
    showProgress(false);
    const std::size_t found = m_view->engine().found.size();
    setStatus(QString::fromLatin1(kRawDoneStatus) +
              QString::fromStdString("  (" + integerText(std::int64_t(found)) + (found == 1 ? " file" : " files") + " found" +
                                     (stopped ? "; stopped" : "") + ")"));
    emit workFinished();
}

void RawRecoveryDialog::labelClicked(TreeItemId item) {
    if (busy()) return;
    std::vector<FileRow> rows;
    for (TreeItemId child : m_tree.children(item)) {
        std::optional<BrowseTree::Item> found = m_tree.item(child);
        if (!found || found->folder) continue;
        FileRow row;
        row.item = child;
        row.entry = found->entry;
        row.name = QString::fromStdString(found->text);
        row.namesOnly = true;
        rows.push_back(std::move(row));
    }
    m_listModel->showFolderRows(std::move(rows));
}

void RawRecoveryDialog::pause() {
    if (!busy()) return;
    if (m_view) m_view->checkpoint().pause();
    if (m_writer) m_writer->checkpoint().pause();
    m_pauseButton->setEnabled(false);
    m_resumeButton->setEnabled(true);
    setStatus(QString::fromLatin1(kPauseStatus));
}

void RawRecoveryDialog::resume() {
    if (!busy()) return;
    if (m_view) m_view->checkpoint().resume();
    if (m_writer) m_writer->checkpoint().resume();
    m_pauseButton->setEnabled(true);
    m_resumeButton->setEnabled(false);
    setStatus(QString::fromLatin1(kResumeStatus));
}

void RawRecoveryDialog::stop() {
    if (!busy()) return;
    if (m_view) {
        m_view->checkpoint().requestStop();
        m_view->checkpoint().resume();
    }
    if (m_writer) {
        m_writer->checkpoint().requestStop();
        m_writer->checkpoint().resume();
    }
    setStatus(QStringLiteral("Stop button pressed.Please wait for the process to stop"));
}

void RawRecoveryDialog::save() {
    if (busy()) return;
    UserDialogs& dialogs = context().dialogs;
    const std::vector<TreeItemId> top = m_tree.topLevel();
    if (!m_view || top.empty() || m_tree.countChecked() == 0) {
        dialogs.showMessage(kNothingChecked);
        return;
    }
    const std::string folder = dialogs.chooseFolder("Choose the folder the found files are written to");
    if (QString::fromStdString(folder).trimmed().isEmpty()) {
        dialogs.showMessage(kSelectOutputFolder);
        return;
    }
    EntryPicks picks = checkedEntries(m_tree, top.front());
    m_writer = std::make_unique<RecoveryWriter>(*m_view, *m_progress);
    for (QWidget* w : std::initializer_list<QWidget*>{m_back, m_setting, m_parse, m_save}) w->setEnabled(false);
    m_treeView->setEnabled(false);
    showProgress(true);
    m_busy = true;
    m_worker.start([this, picks = std::move(picks), folder] {
        SaveSummary summary = m_writer->saveChecked(picks, folder);
        m_progress->flush();
        m_mailbox->post([this, summary = std::move(summary)] {
            m_worker.join();
            m_busy = false;
            showProgress(false);
            for (QWidget* w : std::initializer_list<QWidget*>{m_back, m_setting, m_parse, m_save}) w->setEnabled(true);
            m_treeView->setEnabled(true);
            // How many files were written, also when all went well.
            const std::string text =
                summary.allWritten() ? "work done: " + unsignedText(summary.ok) + " written" : saveOutcomeText(summary);
            setStatus(QString::fromStdString(text));
            context().dialogs.showMessage(text, summary.allWritten() ? MessageIcon::Information : MessageIcon::Warning);
            m_writer.reset();
            emit workFinished();
        });
    });
}

void RawRecoveryDialog::goBack() {
    if (busy()) return;
    returnToOpener();
}

} // namespace imagrex
