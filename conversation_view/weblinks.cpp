#include "conversation_view/weblinks.h"

bool isSafeWebUrl(const QUrl& url)
{
    const QString scheme = url.scheme();
    return url.isValid() && !url.host(QUrl::FullyDecoded).isEmpty() && url.userName().isEmpty()
        && url.password().isEmpty() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}
