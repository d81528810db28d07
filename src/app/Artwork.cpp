#include "app/Artwork.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// Resources compiled into a static library need an explicit registration.
static void registerArtwork() { Q_INIT_RESOURCE(imagrex); }

namespace imagrex {

namespace {

void ensureRegistered() {
    static const bool registered = (registerArtwork(), true);
    (void)registered;
}

} // namespace

QIcon artworkIcon(const QString& name) {
    ensureRegistered();
    QSvgRenderer renderer(QStringLiteral(":/imagrex/%1.svg").arg(name));
    QIcon icon;
    if (!renderer.isValid()) return icon;
    // Sizes for 100% to 300% scaling of the usual 16 and 32 pixel icons.
    for (int size : {16, 24, 32, 48, 64, 96}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

BannerWidget::BannerWidget(QWidget* parent) : QWidget(parent) {
    ensureRegistered();
    m_renderer = new QSvgRenderer(QStringLiteral(":/imagrex/banner.svg"), this);
    m_renderer->setAspectRatioMode(Qt::KeepAspectRatio);
    setFixedHeight(64);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize BannerWidget::sizeHint() const { return QSize(560, 64); }

void BannerWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The picture keeps its proportions at the left; the band goes on in its last colour.
    painter.fillRect(rect(), QColor(0x2a, 0x6f, 0x97));
    QSizeF picture = m_renderer->defaultSize();
    qreal width = picture.width() * height() / picture.height();
    m_renderer->render(&painter, QRectF(0, 0, width, height()));
}

} // namespace imagrex
