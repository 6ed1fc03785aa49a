/*
 * Measures how well two colours can be told apart by converting sRGB components to linear light,
 * weighting them into a luminance and comparing two luminances as a ratio, and picks readable
 * colours from the results.
 */
#include "account/signincontrast.h"

#include <algorithm>
#include <cmath>

namespace {

double linear(double component)
{
    return component <= 0.04045 ? component / 12.92 : std::pow((component + 0.055) / 1.055, 2.4);
}

double ratioOf(double first, double second)
{
    if (first == second)
        return 1.0;
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

} // namespace

double relativeLuminance(const QColor& colour)
{
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double contrastRatio(const QColor& first, const QColor& second)
{
    return ratioOf(relativeLuminance(first), relativeLuminance(second));
}

QColor contrastingColor(const QColor& foreground, const QColor& background, double minimumRatio)
{
    // White on white has ratio 1, so with a minimum of 4.5 the result is black, which reaches 21.
    if (contrastRatio(foreground, background) >= minimumRatio)
        return foreground;
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return contrastRatio(black, background) > contrastRatio(white, background) ? black : white;
}

SignInColours signInColours(const QColor& base)
{
    // The limit applies to linear light: a grey with components of 0.5 has luminance of about 0.21
    // and gets the dark set.
    if (relativeLuminance(base) < 0.3)
        return {QColor("#252932"), QColor("#88909d"), QColor("#383e47")};
    return {QColor("#f2f4f7"), QColor("#858d98"), QColor("#dfe3e8")};
}
