/*
 * Offers the attachment menu of a conversation and carries files from it to the client. Picked and
 * dropped files meet in sendAttachmentFile, which checks size and kind, adds a thumbnail for
 * pictures and stages the file. Voice messages are staged directly after recording, and their
 * temporary directory is kept until the client reports the staging done. Group rights are asked
 * from the client's current group entry, both when the menu opens and while a recording runs.
 */
#include "conversation_view/attachmenu.h"

#include "conversation_view/opengroupfiles.h"
#include "conversation_view/opentransfers.h"
#include "conversation_view/safeattachmentname.h"
#include "conversation_view/voicerecorder.h"
#include "conversations/grouplist.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "transfers/mediakinds.h"

#include <QAction>
#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QToolButton>

#include <memory>

namespace {

constexpr qint64 maxFileBytes = 2500000000;
// Compared with the size announced by the file before any decoding: 6000 by 4000 is 24,000,000 and
// passes, 6000 by 5000 is 30,000,000 and gets no thumbnail.
constexpr qint64 maxThumbnailPixels = 25000000;
constexpr qsizetype maxThumbnailBytes = 8192;

// A small JPEG of a picture, or empty when none fits or the picture cannot be read.
QByteArray thumbnailOf(const QString& path)
{
    QImageReader reader(path);
    // The content decides the format, so a picture with a wrong file extension can still be read.
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    // An unknown size comes back as -1 by -1 and is refused. The factors are widened before
    // multiplying, because 50000 by 50000 is 2,500,000,000 and would overflow a 32-bit int.
    if (size.width() < 0 || size.height() < 0 || qint64(size.width()) * qint64(size.height()) > maxThumbnailPixels
        || !reader.canRead())
        return {};
    reader.setAutoTransform(true);
    // The reader scales into a square box, so 4000 by 3000 becomes 160 by 120. The stored
    // orientation is applied on reading, and a square box fits a rotated picture just as well.
    reader.setScaledSize(size.scaled(160, 160, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    // The largest side is tried first. If the JPEG at 150 takes 9000 bytes and the one at 96 takes
    // 5000, the second is returned. Each round scales the 160-pixel image anew, so losses do not
    // add up.
    for (const int side : {150, 96, 60}) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        const QImage scaled = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (scaled.save(&buffer, "JPEG", 72) && bytes.size() <= maxThumbnailBytes)
            return bytes;
    }
    return {};
}

} // namespace

// Looks up the user's own row in the group's member list. A user without a row is not a manager,
// and a role other than "member" counts as one.
bool isGroupManager(ChatClient& client, const QString& gid)
{
    const QJsonObject own = firstWith(client.groupEntry(gid).value("members").toArray(), "uid", client.userId());
    return !own.isEmpty() && own.value("role").toString() != QLatin1String("member");
}

bool canShareGroupFiles(ChatClient& client, const QString& gid)
{
    const QJsonObject group = client.groupEntry(gid);
    if (group.isEmpty())
        return false;
    // A group without the memberFiles setting allows sharing; managers may share even where it is
    // switched off.
    return group.value("policy").toObject().value("memberFiles").toBool(true) || isGroupManager(client, gid);
}

// Returns the id of the staged attachment, or an empty string when the file was refused. Refusals
// made here are explained to the user in a message box.
QString sendAttachmentFile(QWidget* parent, ChatClient& client, bool group, const QString& conversation,
                           const QString& path, bool mediaOnly)
{
    // A file of exactly the limit passes. A missing file has size 0 and is not stopped by this
    // check.
    if (QFileInfo(path).size() > maxFileBytes) {
        Questions::warning(parent, QObject::tr("文件过大"), QObject::tr("单个文件最大为 2,500,000,000 字节。"),
                           QMessageBox::Ok);
        return {};
    }
    const QString name = safeAttachmentName(QFileInfo(path).fileName());
    const QString kind = detectMediaKind(path, name, QString());
    if (mediaOnly && !isVisualMediaKind(kind)) {
        Questions::warning(parent, QObject::tr("无法发送媒体"),
                           QObject::tr("请选择图片或视频。其他类型请使用“文件”。"), QMessageBox::Ok);
        return {};
    }
    QByteArray thumbnail;
    // Other kinds, video included, go out with an empty thumbnail. A picture whose thumbnail could
    // not be made is still sent.
    if (kind == QLatin1String("image") || kind == QLatin1String("gif"))
        thumbnail = thumbnailOf(path);
    return client.stageAttachment(group, conversation, path, kind, thumbnail, name);
}

// Refuses silently where the picker would not have offered the choice: no open conversation, a
// directory, a symbolic link, or a group in which the user may not share. For a group, the
// conversation id is the group id.
QString sendDroppedFile(QWidget* parent, ChatClient& client, bool group, const QString& conversation,
                        const QString& path)
{
    const QFileInfo info(path);
    if (conversation.isEmpty() || !info.isFile() || info.isSymLink()
        || (group && !canShareGroupFiles(client, conversation)))
        return {};
    return sendAttachmentFile(parent, client, group, conversation, info.absoluteFilePath(), false);
}

void pickAndSendFile(QWidget* parent, ChatClient& client, bool group, const QString& conversation, bool mediaOnly)
{
    const QString caption = mediaOnly ? QObject::tr("发送图片、GIF 或视频") : QObject::tr("发送文件");
    // The filter is a convenience, since it also offers all files. The kind is therefore checked
    // again after the choice, through mediaOnly.
    const QString filter = mediaOnly
        ? QObject::tr("图片与视频 (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.avif *.heic *.mp4 *.mov *.mkv *.webm "
                      "*.avi *.mpeg *.m4v);;所有文件 (*)")
        : QObject::tr("所有文件 (*)");
    const QString path = Questions::getOpenFileName(parent, caption, QString(), filter);
    // An empty path means the user cancelled.
    if (!path.isEmpty())
        sendAttachmentFile(parent, client, group, conversation, path, mediaOnly);
}

// Takes a function instead of an id, so the conversation at the start can be compared with the one
// open later.
void recordVoiceMessage(QWidget* parent, ChatClient& client, bool group,
                        const std::function<QString()>& currentConversation)
{
    const QString conversation = currentConversation();
    const QString uid = client.userId();
    Question<VoiceRecorder> held(parent);
    VoiceRecorder& recorder = *held;
    // A change of account or conversation, or losing the right to share, ends the recording. The
    // captured locals were declared before the recorder and so outlive it.
    QObject::connect(&client, &ChatClient::changed, &recorder, [&] {
        if (client.userId() != uid || currentConversation() != conversation
            || (group && !canShareGroupFiles(client, conversation)))
            recorder.reject();
    });
    if (held.exec() != QDialog::Accepted)
        return;
    // The check above runs just on the client's changed signal; a switch of conversation without
    // that signal is caught here.
    if (currentConversation() != conversation)
        return;
    const QString blob = client.stageAttachment(group, conversation, recorder.recordingPath(), QStringLiteral("voice"),
                                                QByteArray(), QObject::tr("语音消息.wav"));
    // Nothing was staged, so no one needs the recording and its directory is not kept beyond the
    // recorder.
    if (blob.isEmpty())
        return;

    // The staging step reads the file later; the holder keeps it until then.
    auto* holder = new QObject(&client);
    // Sharing ownership keeps the directory alive after the recorder is gone, for as long as the
    // connection below exists.
    std::shared_ptr<QTemporaryDir> directory = recorder.directory();
    QObject::connect(&client, &ChatClient::attachmentStaged, holder, [holder, directory, blob](const QString& staged) {
        // Other attachments may finish staging first; their ids are ignored.
        if (staged != blob)
            return;
        directory->remove();
        // Deletion is deferred because this code runs in a connection that belongs to the holder.
        holder->deleteLater();
    });
    // After a sign-out the holder stops waiting for the staging. Its connections go with it, and
    // with them this share of the directory.
    QObject::connect(&client, &ChatClient::changed, holder, [holder, &client] {
        if (client.userId().isEmpty())
            holder->deleteLater();
    });
}

// Builds the menu once for a button. The conversation is asked for when an entry is used, so the
// same menu serves whichever conversation is open then.
void installAttachMenu(QToolButton* button, ChatClient& client, bool group,
                       std::function<QString()> currentConversation)
{
    // The menu and the dialogs it opens belong to the window: the button's own
    // style sheet would reach them and draw disabled entries as enabled.
    QWidget* window = button->window();
    auto* menu = new QMenu(window);
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    const QString prefix = group ? QStringLiteral("groupMedia") : QStringLiteral("privateMedia");
    // The closures outlive this call and copy what they capture; a pointer can be copied, the
    // client object cannot.
    ChatClient* owner = &client;
    const auto add = [&](const char* key, const QString& text) {
        QAction* action = menu->addAction(text);
        action->setObjectName(prefix + QLatin1String(key));
        return action;
    };

    QAction* image = add("Image", QObject::tr("图片、GIF 或视频…"));
    image->setToolTip(QObject::tr("图片和视频仅在线转发。发送方和接收方都需在线。"));
    // The button is the context, so the entries stop acting when it is destroyed even though the
    // menu belongs to the window.
    QObject::connect(image, &QAction::triggered, button, [window, owner, group, currentConversation] {
        pickAndSendFile(window, *owner, group, currentConversation(), true);
    });
    QAction* file = add("File", QObject::tr("文件…"));
    QObject::connect(file, &QAction::triggered, button, [window, owner, group, currentConversation] {
        pickAndSendFile(window, *owner, group, currentConversation(), false);
    });
    QAction* voice = add("Voice", QObject::tr("录制语音…"));
    QObject::connect(voice, &QAction::triggered, button, [window, owner, group, currentConversation] {
        recordVoiceMessage(window, *owner, group, currentConversation);
    });
    if (group) {
        QAction* list = add("List", QObject::tr("群文件"));
        QObject::connect(list, &QAction::triggered, button, [window, owner, currentConversation] {
            openGroupFiles(window, *owner, currentConversation());
        });
    }
    QAction* transfers = add("Transfers", QObject::tr("传输进度"));
    QObject::connect(transfers, &QAction::triggered, button, [window, owner] { openTransfers(window, *owner); });

    // Rights and conversation may change between two openings, so the sending entries are
    // re-evaluated just before the menu appears. The file list and the transfers stay available,
    // as they send nothing.
    QObject::connect(menu, &QMenu::aboutToShow, button, [=] {
        const QString conversation = currentConversation();
        const bool enabled = !conversation.isEmpty() && (!group || canShareGroupFiles(*owner, conversation));
        for (QAction* action : {image, file, voice})
            action->setEnabled(enabled);
    });
}
