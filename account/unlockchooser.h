#pragma once

#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QStringList>

class CredentialVault;
class QWidget;

// What the user chose to lock or open saved credentials with: "password",
// "gesture" or "biometric" and its secret; an empty method when cancelled.
struct UnlockChoice {
    QString method;
    QString secret;
};

// Asks, modally, how to protect credentials about to be saved (storing) or how
// to open saved ones, offering the methods of the list the vault supports.
// Nothing is shown when it supports none of them.
UnlockChoice chooseUnlock(QWidget* parent, CredentialVault& vault, const QStringList& methods, bool storing);

// The dot (0 to 8, row by row) of a 3 x 3 pattern pad of this size that a
// point touches, or -1 when it touches none.
int gestureDotAt(const QSizeF& size, const QPointF& point);

// Centre of dot 0 to 8 of a pad of this size.
QPointF gestureDotCentre(const QSizeF& size, int dot);
