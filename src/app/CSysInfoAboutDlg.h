#pragma once

#include <QDialog>

class QPushButton;

namespace imagrex {

class UserDialogs;

// The About box: the application title, links to the maker's web site and
// its support and sales mail addresses, and a notice of the maker.
class CSysInfoAboutDlg : public QDialog {
    Q_OBJECT
public:
    CSysInfoAboutDlg(UserDialogs& dialogs, QWidget* parent = nullptr);

    QPushButton* webSiteLink() const { return m_webSite; }
    QPushButton* supportLink() const { return m_support; }
    QPushButton* salesLink() const { return m_sales; }

protected:
    // The box can be dragged from any point, not only its title bar.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QPushButton* makeLink(const QString& text, const QString& tip, const std::string& target);

    UserDialogs& m_dialogs;
    QPushButton* m_webSite;
    QPushButton* m_support;
    QPushButton* m_sales;
    QPoint m_dragOffset;
};

} // namespace imagrex
