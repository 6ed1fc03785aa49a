/*
 * Saves a message's attachment to a path the user picks, or fetches it into a temporary directory
 * and opens it there. For opening, the declared kind decides first: anything but "file" goes to
 * the media preview. A plain file is then sorted by content and name into HTML preview, audio
 * player, refusal or the desktop's own program. The temporary directory lives as long as a shared
 * pointer to it, which normally ends with the call.
 */
#include "conversation_view/openattachment.h"

#include "conversation_view/fetchattachment.h"
#include "conversation_view/openedcopies.h"
#include "conversation_view/openmediapreview.h"
#include "conversation_view/playmedia.h"
#include "conversation_view/safeattachmentname.h"
#include "conversation_view/showhtmlpreview.h"
#include "conversations/visiblemessages.h"
#include "core/chatclient.h"
#include "kit/question.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

namespace {

// inherits() is also true for the type itself. XHTML derives from XML rather than HTML in the MIME
// database, so it is asked for separately.
bool inheritsHtml(const QMimeType& type)
{
    return type.inherits(QStringLiteral("text/html")) || type.inherits(QStringLiteral("application/xhtml+xml"));
}

} // namespace

void Media::openAttachment(QWidget* parent, ChatClient& client, bool group, const QJsonObject& message, bool saveAs)
{
    const QJsonObject attachment = message.value("attachment").toObject();
    if (attachment.isEmpty())
        return;
    const QString name = safeAttachmentName(attachment.value("name").toString());
    const QString kind = attachment.value("kind").toString();

    if (saveAs) {
        const QString proposal = QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)).filePath(name);
        const QString path = Questions::getSaveFileName(parent, QObject::tr("另存附件"), proposal, QString());
        // An empty path means the dialog was cancelled. Saving makes no temporary copy.
        if (!path.isEmpty())
            client.downloadAttachment(group, message.value("from").toString(), message.value("id").toString(), path);
        return;
    }

    // The only owner of the copy: every return below removes it, except the last step, which keeps
    // it. The previews and the player get just a path, so they must be done with the file when
    // they return.
    std::shared_ptr<QTemporaryDir> directory = newOpenedDirectory();
    if (!directory)
        return;
    const QString target = directory->filePath(name);
    if (!fetchAttachment(parent, client, group, message, target))
        return;
    QString opened = target;

    const QString id = message.value("id").toString();
    const QString from = message.value("from").toString();
    const QString blob = attachment.value("blob").toString();
    ChatClient* owner = &client;
    // Closes a preview once its message is no longer among the visible ones. The ids are captured
    // by value, as message is only a reference, and the dialog as context ends the connection with
    // it.
    const DialogHook prepare = [owner, group, id, from, blob](QDialog* dialog) {
        QObject::connect(owner, &ChatClient::changed, dialog, [owner, group, id, from, blob, dialog] {
            if (findMessage(owner->visibleMessages(group), {from, id, blob}).isEmpty())
                dialog->reject();
        });
    };

    const QMimeDatabase database;
    // Gives a video the suffix of its detected type, whatever the sender named it: MP4 content
    // sent as "clip.dat" becomes "video.mp4". If the type is not a video or renaming fails, the
    // copy keeps its name.
    if (kind == QLatin1String("video")) {
        const QMimeType type = database.mimeTypeForFile(target, QMimeDatabase::MatchContent);
        if (type.name().startsWith(QLatin1String("video/")) && !type.preferredSuffix().isEmpty()) {
            const QString renamed = directory->filePath(QStringLiteral("video.") + type.preferredSuffix());
            if (renamed != target && QFile::rename(target, renamed))
                opened = renamed;
        }
    }
    if (kind != QLatin1String("file")) {
        openMediaPreview(parent, opened, attachment, prepare);
        return;
    }

    const QMimeType byContent = database.mimeTypeForFile(target, QMimeDatabase::MatchContent);
    const QMimeType byName = database.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    // Either sign is enough, so HTML under another suffix and a file merely named as HTML both get
    // the preview.
    if (inheritsHtml(byContent) || inheritsHtml(byName)) {
        showHtmlPreview(parent, target);
        return;
    }
    if (byContent.name().startsWith(QLatin1String("audio/")) || byName.name().startsWith(QLatin1String("audio/"))) {
        playAudio(parent, target, prepare);
        return;
    }
    // The desktop runs programs, scripts and launchers instead of showing them.
    if (isRunnableFile(target, name)) {
        Questions::information(parent, QObject::tr("打开文件"),
                               QObject::tr("此文件可能是程序、脚本或安装包，不会直接打开。可返回聊天，选择另存。"));
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(target))) {
        Questions::information(parent, QObject::tr("打开文件"),
                               QObject::tr("系统未能打开此文件。可返回聊天，选择另存。"));
        return;
    }
    // The other program reads the copy later; it goes when the application quits.
    auto kept = std::make_shared<std::shared_ptr<QTemporaryDir>>(directory);
    // The lambda's own captures are const, so the directory sits behind a second shared pointer,
    // which lets reset() release it at quit.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, QCoreApplication::instance(),
                     [kept] { kept->reset(); });
}
