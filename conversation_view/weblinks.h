#pragma once

#include <QUrl>

class QWidget;

// Plain web links: http or https with a host and without user information.
bool isSafeWebUrl(const QUrl& url);
// Hands a plain web link to the system's browser; anything else is ignored.
// False when the link was refused here or by the system.
bool openWebLink(QWidget* parent, const QUrl& url);
