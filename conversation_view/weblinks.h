#pragma once

#include <QUrl>

// Plain web links: http or https with a host and without user information.
bool isSafeWebUrl(const QUrl& url);
