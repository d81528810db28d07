/*
 * Builds the About dialog: a banner, the application title, three link buttons and a notice, above
 * an OK button. Each link opens its target through UserDialogs::openUrl. The dialog can also be
 * dragged by pressing the left button on it and moving the mouse.
 */
#include "app/CSysInfoAboutDlg.h"

#include "app/Artwork.h"
#include "app/WizardPage.h"
#include "core/AppInfo.h"
#include "core/UserDialogs.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace imagrex {

namespace {

QFont noticeFont() {
    QFont font(QStringLiteral("Arial"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(15);
    font.setWeight(QFont::DemiBold);
    return font;
}

// Builds a QString from the view's bytes and length, so no terminating null is needed.
QString text(std::string_view view) { return QString::fromUtf8(view.data(), qsizetype(view.size())); }

} // namespace

CSysInfoAboutDlg::CSysInfoAboutDlg(UserDialogs& dialogs, QWidget* parent) : QDialog(parent), m_dialogs(dialogs) {
    setWindowTitle(applicationTitle());
    setWindowIcon(artworkIcon("imagrex"));
    auto* outer = new QVBoxLayout(this);
    // No margins at the sides or top, so the banner reaches the dialog's edges; the body adds its
    // own.
    outer->setContentsMargins(0, 0, 0, 12);
    outer->addWidget(new BannerWidget(this));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(16, 8, 16, 0);
    auto* title = new QLabel(applicationTitle(), this);
    title->setObjectName("aboutTitle");
    title->setFont(noticeFont());
    body->addWidget(title);

    std::string site(kCompanyWebSite);
    // The website button opens its own text; the mail buttons open their addresses with a mailto:
    // prefix.
    m_webSite = makeLink(text(kCompanyWebSite), QStringLiteral("Company website"), site);
    m_support = makeLink(text(kSupportMail), QStringLiteral("Support email address"),
                         "mailto:" + std::string(kSupportMail));
    m_sales = makeLink(text(kSalesMail), QStringLiteral("Sales email address"), "mailto:" + std::string(kSalesMail));
    for (QPushButton* link : {m_webSite, m_support, m_sales}) body->addWidget(link, 0, Qt::AlignLeft);

    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    body->addWidget(rule);
    auto* notice = new QLabel(QStringLiteral("Made by Tavrix Software for everyone who lost a file."), this);
    notice->setObjectName("aboutNotice");
    notice->setFont(noticeFont());
    body->addWidget(notice);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    body->addWidget(buttons);
    outer->addLayout(body);
}

// A flat, underlined button drawn in the palette's link color. The target is captured by value, so
// the lambda keeps its own copy after this call returns.
QPushButton* CSysInfoAboutDlg::makeLink(const QString& label, const QString& tip, const std::string& target) {
    auto* link = new QPushButton(label, this);
    link->setFlat(true);
    // Keeps a focused link from becoming the dialog's default button.
    link->setAutoDefault(false);
    link->setCursor(Qt::PointingHandCursor);
    link->setToolTip(tip);
    link->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); text-decoration: underline; "
                                       "border: none; padding: 2px; text-align: left; }"));
    connect(link, &QPushButton::clicked, this, [this, target] { m_dialogs.openUrl(target); });
    return link;
}

void CSysInfoAboutDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    QDialog::mousePressEvent(event);
}

void CSysInfoAboutDlg::mouseMoveEvent(QMouseEvent* event) {
    // Moves only while the left button is held.
    if (event->buttons() & Qt::LeftButton) move(event->globalPosition().toPoint() - m_dragOffset);
    QDialog::mouseMoveEvent(event);
}

} // namespace imagrex
