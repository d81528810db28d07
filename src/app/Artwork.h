#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>

class QSvgRenderer;

namespace imagrex {

// The program's pictures come from its own resources, drawn from vector
// sources at whatever scale the screen has, so no icon theme is needed.
// name: "next", "back", "help", "stop", "save", "imagrex", "pause", "resume",
// "search", "folder", "file".
QIcon artworkIcon(const QString& name);

// The banner across the top of every page.
class BannerWidget : public QWidget {
public:
    explicit BannerWidget(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSvgRenderer* m_renderer;
};

} // namespace imagrex
