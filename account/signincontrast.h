#pragma once

#include <QColor>

// Colour arithmetic that keeps the sign-in page readable on any palette.

// Relative luminance of a colour, 0 for black to 1 for white.
double relativeLuminance(const QColor& colour);

// (lighter + 0.05) / (darker + 0.05) of two colours: 1 to 21.
double contrastRatio(const QColor& first, const QColor& second);

// foreground when it reaches the ratio against background, else whichever
// of black and white contrasts more (white on a tie).
QColor contrastingColor(const QColor& foreground, const QColor& background, double minimumRatio);

// The fixed colours of the page's fields and disabled sign-in button, one set
// for dark and one for light palettes.
struct SignInColours {
    QColor fieldBackground;
    QColor fieldBorder;
    QColor disabledButton;
};

// The set for a palette whose Base colour is base.
SignInColours signInColours(const QColor& base);
