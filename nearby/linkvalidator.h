#pragma once

#include <QString>

// Whether a text is a product link that may be carried between two devices:
// a friend link, a pairing link, a login offer link or a verification link.
// Judges only the form; it never checks which server or account a link is for.
bool validateLink(const QString& text);

// Whether a text is a still-live login offer link ("velmor://device-pair/offer").
bool isLoginOfferLink(const QString& text);
