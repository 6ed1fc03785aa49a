// Linked into every window test (see CMakeLists.txt): its windows show
// Qt's own buttons and dialogs ("确定", "取消", "关闭", the file dialog) in the
// language of the texts the tests read, from Qt's catalogue installed the way
// the program installs it for a Simplified Chinese user.

#include "kit/interfacelanguage.h"

#include <QByteArray>
#include <QCoreApplication>

namespace {

void installQtCatalogue()
{
    const bool chosen = qEnvironmentVariableIsSet("VELMOR_LANGUAGE");
    const QByteArray language = qgetenv("VELMOR_LANGUAGE");
    qputenv("VELMOR_LANGUAGE", "zh-Hans");
    if (!installTranslators(QCoreApplication::instance(), nullptr))
        qWarning("Qt's own Simplified Chinese catalogue could not be installed");
    if (chosen)
        qputenv("VELMOR_LANGUAGE", language);
    else
        qunsetenv("VELMOR_LANGUAGE");
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installQtCatalogue)
