#pragma once

#include <QObject>

class QEvent;
class QLabel;
class QPainter;

// Draws a label's lines wrapped at word boundaries, and inside a word too
// long for one line, so that a long text without blanks never widens the
// window. The label keeps the lines as its text.
class BannerWrap : public QObject {
public:
    explicit BannerWrap(QLabel* label);

    // Called after each change of the text.
    void fit();

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The height of the wrapped text at this width; draws it when painter is given.
    int layOut(int width, QPainter* painter) const;

    QLabel* label;
};
