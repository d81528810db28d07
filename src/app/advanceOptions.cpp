/*
 * Searches the chosen volume for file system structures on a worker thread, then offers what was
 * found as candidates, cluster sizes and heap offsets for the user to choose from. startSearch
 * opens a locator on the shared image reader and runs its search on m_worker. Progress goes
 * through the mailbox into the bar and status line. When the search ends, the worker posts
 * searchEnded through the mailbox; that call joins the worker and fills the three lists. Pause,
 * Resume and Stop act on the locator's checkpoint. goNext hands the choice to a scan page that
 * uses this page's locator, so the destructor deletes that page before stopping and joining the
 * worker.
 */
#include "app/advanceOptions.h"

#include "app/VolumeScanDlg.h"
#include "core/Checkpoint.h"
#include "core/UserDialogs.h"
#include "core/WizardState.h"
#include "image/readWriteInterface.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace imagrex {

advanceOptions::advanceOptions(WizardContext& context, QWidget* opener, const VolumeRecord& volume,
                               std::int64_t maxFileSystems)
    : WizardPage(context, opener, true), m_volume(volume), m_maxFileSystems(maxFileSystems) {
    addVolumeLine(m_volume);
    swallowEnterAndEscape();

    auto* box = new QGroupBox(QStringLiteral("Advanced Input:"), this);
    auto* grid = new QGridLayout(box);
    m_candidateLabel = new QLabel(QStringLiteral("TFS :"), box);
    m_candidates = new QComboBox(box);
    m_candidates->setToolTip(tr("The structures the search found on the volume, in the order found."));
    m_clusterLabel = new QLabel(QStringLiteral("Sector Per Cluster :"), box);
    m_clusters = new QComboBox(box);
    m_clusters->setToolTip(tr("The cluster size to parse with, in sectors of 512 bytes (exFAT: the power of two)."));
    m_heapLabel = new QLabel(QStringLiteral("Heap Offset :"), box);
    m_heaps = new QComboBox(box);
    m_heaps->setToolTip(tr("Where the cluster heap may begin, in the order found."));
    m_candidateLabel->setBuddy(m_candidates);
    m_clusterLabel->setBuddy(m_clusters);
    m_heapLabel->setBuddy(m_heaps);
    grid->addWidget(m_candidateLabel, 0, 0);
    grid->addWidget(m_candidates, 0, 1);
    grid->addWidget(m_clusterLabel, 1, 0);
    grid->addWidget(m_clusters, 1, 1);
    grid->addWidget(m_heapLabel, 2, 0);
    grid->addWidget(m_heaps, 2, 1);
    // Column 1 takes all spare width, so the combo boxes widen with the window.
    grid->setColumnStretch(1, 1);
    content()->addWidget(box);
    content()->addStretch();

    PauseRow progress = addPauseRow();
    m_progressBar = progress.bar;
    m_pauseButton = progress.pause;
    m_resumeButton = progress.resume;
    m_stopButton = progress.stop;
    m_status = new QLabel(this);
    m_status->setObjectName("statusLine");
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    content()->addWidget(m_status);

    NavigationRow navigation = addNavigationRow();
    m_back = navigation.back;
    m_next = navigation.next;
    m_back->setToolTip(QStringLiteral("Back"));
    m_next->setToolTip(QStringLiteral("Next"));
    // Back and Next stay disabled until the search ends, is stopped or cannot start. The cluster
    // and heap rows stay hidden until startSearch shows the ones that apply to the volume's file
    // system.
    m_back->setEnabled(false);
    m_next->setEnabled(false);
    m_resumeButton->setEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{m_clusterLabel, m_clusters, m_heapLabel, m_heaps}) w->hide();

    connect(m_pauseButton, &QPushButton::clicked, this, &advanceOptions::pause);
    connect(m_resumeButton, &QPushButton::clicked, this, &advanceOptions::resume);
    connect(m_stopButton, &QPushButton::clicked, this, &advanceOptions::stop);
    connect(m_back, &QPushButton::clicked, this, &advanceOptions::goBack);
    connect(m_next, &QPushButton::clicked, this, &advanceOptions::goNext);

    // The mailbox and the widget progress are created before m_progress, which is built from both.
    // The worker reports only to m_progress.
    m_mailbox = new GuiMailbox(this);
    m_shownProgress = std::make_unique<WidgetProgress>(m_progressBar, m_status);
    m_progress = std::make_unique<QueuedProgress>(*m_mailbox, *m_shownProgress);
}

advanceOptions::~advanceOptions() {
    // The scan page works on this page's reader: it goes first.
    delete m_scanPage.data();
    if (m_locator) {
        // The stop is requested before the resume so that a paused search wakes and sees it. The
        // join then waits for the worker to return.
        m_locator->checkpoint().requestStop();
        m_locator->checkpoint().resume();
    }
    m_worker.join();
}

void advanceOptions::setStatus(const QString& text) { m_status->setText(text); }

void advanceOptions::startSearch() {
    WizardState& state = context().state;
    std::optional<FileSystemKind> kind = fileSystemKind(m_volume.fileSystem);
    // A volume counts only when its file system name maps to a kind whose row allows the advanced
    // search.
    const bool known = kind && rowOf(*kind).advanced;
    if (!known) {
        // Nothing to search for: the lists stay empty and Back leads away.
        m_back->setEnabled(true);
        return;
    }
    if (!state.imageReader) {
        context().dialogs.showMessage(kRestartMessage);
        m_back->setEnabled(true);
        return;
    }
    m_clusterLabel->show();
    m_clusters->show();
    if (*kind == FileSystemKind::Ntfs) setStatus(QStringLiteral("ntfs partition selected...."));
    if (*kind == FileSystemKind::Fat12 || *kind == FileSystemKind::Fat16) {
        m_candidateLabel->setText(QStringLiteral("Total fat16 Entries Found:"));
        setStatus(QStringLiteral("Finding Fat entries...."));
    }
    // Only exFAT shows the heap offset row.
    if (*kind == FileSystemKind::ExFat) {
        m_candidateLabel->setText(QStringLiteral("Total fat64 Entries Found:"));
        m_heapLabel->show();
        m_heaps->show();
        setStatus(QStringLiteral("Finding Fat64 entries...."));
    }
    OpenedLocator opened = openStructureLocator(state.readerOptions(), *state.imageReader, m_volume, *m_progress);
    // If no locator opens, only Back is enabled and no worker starts.
    if (!opened.locator) {
        m_back->setEnabled(true);
        return;
    }
    m_locator = std::move(opened.locator);
    m_searchRunning = true;
    // The lambda captures the locator as a raw pointer and the limit by value. Every path that
    // ends this page joins the worker first, so the pointer stays valid while the worker runs.
    m_worker.start([this, locator = m_locator.get(), max = m_maxFileSystems] {
        locator->search(max);
        // Progress is flushed before the end is posted, so the last reports are queued ahead of
        // searchEnded.
        m_progress->flush();
        m_mailbox->post([this] { searchEnded(); });
    });
}

void advanceOptions::searchEnded() {
    // The worker has already posted this call and is finishing, so the join returns and leaves
    // m_worker free for a later search.
    m_worker.join();
    m_searchRunning = false;
    const StructureOffer& offer = m_locator->offer();
    auto fill = [](QComboBox* box, const std::vector<std::string>& items) {
        box->clear();
        for (const std::string& item : items) box->addItem(QString::fromStdString(item));
        // An empty list gets index -1, which goNext refuses.
        box->setCurrentIndex(items.empty() ? -1 : 0);
    };
    fill(m_candidates, offer.candidates);
    fill(m_clusters, offer.clusterChoices);
    // Heap offsets are filled only when the offer includes a heap choice; otherwise the heap list
    // keeps its earlier contents.
    if (offer.heapChoice) fill(m_heaps, offer.heaps);
    // Where each candidate lies, and what each cluster size means, as tool-tips.
    auto place = [](QComboBox* box, const std::vector<std::int64_t>& offsets) {
        // The loop stops at the shorter of the list and its offsets. An offset of 1048576 shows as
        // sector 2048.
        for (int i = 0; i < box->count() && std::size_t(i) < offsets.size(); ++i)
            box->setItemData(i, tr("at byte %1 (sector %2) of the volume").arg(offsets[std::size_t(i)]).arg(offsets[std::size_t(i)] / 512),
                             Qt::ToolTipRole);
    };
    place(m_candidates, offer.candidateOffsets);
    if (offer.heapChoice) place(m_heaps, offer.heapOffsets);
    for (int i = 0; i < m_clusters->count(); ++i) {
        const qint64 value = m_clusters->itemText(i).toLongLong();
        // With a heap choice, the text is a power of two: "3" becomes 8 sectors. Without one it is
        // the sector count itself. Either way, 8 sectors gives the tool-tip "clusters of 4 KiB",
        // while exponents above 16 get no tool-tip.
        const qint64 sectors = offer.heapChoice ? (value >= 0 && value <= 16 ? qint64(1) << value : 0) : value;
        if (sectors > 0)
            m_clusters->setItemData(i, tr("%1 sectors of 512 bytes: clusters of %2 KiB").arg(sectors).arg(sectors / 2.0),
                                    Qt::ToolTipRole);
    }
    // A later search on this page (after going back) starts afresh.
    m_locator->checkpoint().clearStop();
    context().dialogs.showMessage(offer.countMessage, MessageIcon::Information);
    m_back->setEnabled(true);
    m_next->setEnabled(true);
    // The progress controls leave for good, and the status then shows the offer's closing text
    // when it has one.
    for (QWidget* w : std::initializer_list<QWidget*>{m_progressBar, m_pauseButton, m_resumeButton, m_stopButton}) w->hide();
    if (!offer.doneStatus.empty()) setStatus(QString::fromStdString(offer.doneStatus));
    emit searchFinished();
}

void advanceOptions::pause() {
    // Pausing is possible only while a search runs and a locator exists.
    if (!searching() || !m_locator) return;
    m_locator->checkpoint().pause();
    m_pauseButton->setEnabled(false);
    m_resumeButton->setEnabled(true);
    setStatus(QString::fromLatin1(kPauseStatus));
}

void advanceOptions::resume() {
    if (!searching() || !m_locator) return;
    m_locator->checkpoint().resume();
    m_pauseButton->setEnabled(true);
    m_resumeButton->setEnabled(false);
    setStatus(QString::fromLatin1(kResumeStatus));
}

void advanceOptions::stop() {
    if (!m_locator) return;
    // The search ends at its next look-up; the lists then show what it found.
    m_locator->checkpoint().requestStop();
    // The resume wakes a paused search so that it can reach the stop.
    m_locator->checkpoint().resume();
    setStatus(QStringLiteral("stop button pressed"));
    m_back->setEnabled(true);
    m_next->setEnabled(true);
}

void advanceOptions::goNext() {
    // Only a choice from a finished search can be parsed.
    if (searching() || !m_locator) return;
    // A candidate and a cluster size are both required. The heap index counts only when the offer
    // has a heap choice; otherwise it is 0.
    if (m_candidates->currentIndex() < 0 || m_clusters->currentIndex() < 0) return;
    StructureChoice choice;
    choice.candidate = m_candidates->currentIndex();
    choice.clusterText = m_clusters->currentText().toStdString();
    choice.heap = m_locator->offer().heapChoice ? m_heaps->currentIndex() : 0;
    // The scan page's opener is this page, so Back from it returns here. m_scanPage keeps it for
    // the destructor, which must delete it first.
    auto* page = new VolumeScanDlg(context(), this, m_volume, RecoveryMode::Advanced);
    m_scanPage = page;
    handOver(page);
    // The scan starts only after the scan page is shown in the shared place.
    page->scanAdvanced(*m_locator, choice);
}

void advanceOptions::goBack() {
    if (m_locator) {
        // A paused search is woken after the stop request, or the join below would wait on it
        // forever.
        m_locator->checkpoint().requestStop();
        m_locator->checkpoint().resume();
    }
    m_worker.join();
    returnToOpener();
}

} // namespace imagrex
