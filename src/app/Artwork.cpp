#include "app/Artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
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
    // The band is never narrower than its picture, so the tagline is never cut.
    setMinimumWidth(560);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize BannerWidget::sizeHint() const { return QSize(560, 64); }

void BannerWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The band spans the whole page; the picture keeps its proportions at the left.
    QLinearGradient sky(0, 0, width(), height());
    sky.setColorAt(0, QColor(0x12, 0x3a, 0x5c));
    sky.setColorAt(1, QColor(0x2a, 0x6f, 0x97));
    painter.fillRect(rect(), sky);
    QPainterPath wave;
    const qreal w = width(), h = height();
    wave.moveTo(0, h * 0.81);
    wave.cubicTo(w * 0.25, h * 0.62, w * 0.54, h * 0.97, w, h * 0.69);
    wave.lineTo(w, h);
    wave.lineTo(0, h);
    wave.closeSubpath();
    painter.fillPath(wave, QColor(0x0d, 0x2c, 0x47, 140));
    QSizeF picture = m_renderer->defaultSize();
    m_renderer->render(&painter, QRectF(0, 0, picture.width() * h / picture.height(), h));
}

} // namespace imagrex
