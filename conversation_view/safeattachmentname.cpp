/*
 * Reduces any string to a bare file name that is never empty and does not begin with a dot.
 */
#include "conversation_view/safeattachmentname.h"

#include <QRegularExpression>

QString safeAttachmentName(QString name)
{
    name = name.mid(name.lastIndexOf('/') + 1);
    name = name.mid(name.lastIndexOf('\\') + 1);
    static const QRegularExpression forbidden(QStringLiteral("[<>:\"/\\\\|?*\\p{Cc}\\p{Cf}]"));
    name.replace(forbidden, QStringLiteral("_"));
    // Cutting at 160 can expose a dot or space at the end, so the endings are stripped afterwards.
    name = name.trimmed().left(160);
    while (name.endsWith('.') || name.endsWith(' '))
        name.chop(1);
    // Device names of Windows open a device, never a file.
    static const QRegularExpression reserved(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\\.|$)"),
                                             QRegularExpression::CaseInsensitiveOption);
    // "con.txt" becomes "attachmentcon.txt", and ".." ends as "attachment".
    if (name.isEmpty() || name.startsWith('.') || reserved.match(name).hasMatch())
        name.prepend(QStringLiteral("attachment"));
    return name;
}
