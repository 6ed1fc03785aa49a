/*
 * Tells plain web links from other URLs and passes only the former to the desktop, with a message
 * to the person when the desktop cannot open one.
 */
#include "conversation_view/weblinks.h"

#include "kit/question.h"

#include <QDesktopServices>

bool isSafeWebUrl(const QUrl& url)
{
    // QUrl stores the scheme in lower case, so an address typed in capitals matches too.
    const QString scheme = url.scheme();
    return url.isValid() && !url.host(QUrl::FullyDecoded).isEmpty() && url.userName().isEmpty()
        && url.password().isEmpty() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

bool openWebLink(QWidget* parent, const QUrl& url)
{
    if (!isSafeWebUrl(url))
        return false;
    if (QDesktopServices::openUrl(url))
        return true;
    Questions::information(parent, QObject::tr("打开网页"), QObject::tr("此设备暂时无法打开这个网页。"));
    return false;
}
