/*
 * Replaces a QLabel's painting and height with its own line layout through an event filter. layOut
 * both measures and draws, so the fixed height set by fit matches the lines that are painted.
 */
#include "kit/bannerwrap.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QtMath>

BannerWrap::BannerWrap(QLabel* label)
    : QObject(label)
    , label(label)
{
    label->setMinimumWidth(1);
    // The ignored policy keeps the layout from using the text's width as a wish for space.
    label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
    label->installEventFilter(this);
}

void BannerWrap::fit()
{
    // The label's own size hint measures an unbroken word on one line; the
    // height of the lines as drawn here replaces it.
    if (label->text().isEmpty()) {
        // Undoes an earlier setFixedHeight, which had set both limits.
        label->setMinimumHeight(0);
        label->setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        // With a label 40 px high and a contents rect of 32, the 8 px of margins are added back to
        // the text height.
        const int margins = label->height() - label->contentsRect().height();
        label->setFixedHeight(layOut(label->contentsRect().width(), nullptr) + margins);
    }
    label->update();
}

bool BannerWrap::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != label)
        return false;
    if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange) {
        // Setting the height can cause another resize, but an unchanged width gives the same
        // height, so this settles.
        fit();
    } else if (event->type() == QEvent::Paint) {
        QPainter painter(label);
        painter.setPen(label->palette().color(label->foregroundRole()));
        layOut(label->contentsRect().width(), &painter);
        // Consuming the event keeps QLabel from drawing its unwrapped text over these lines.
        return true;
    }
    return false;
}

int BannerWrap::layOut(int width, QPainter* painter) const
{
    const QFontMetricsF metrics(label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const QPointF origin = label->contentsRect().topLeft();
    qreal y = 0;
    for (const QString& paragraph : label->text().split('\n')) {
        QTextLayout layout(paragraph, label->font());
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(qMax(1, width));
            line.setPosition(QPointF(0, y));
            // y runs on across paragraphs, and an empty paragraph still yields one line, so blank
            // lines keep their height.
            y += metrics.lineSpacing();
        }
        layout.endLayout();
        if (painter)
            layout.draw(painter, origin);
    }
    return qCeil(y);
}
