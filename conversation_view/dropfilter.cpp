/*
 * Catches drags, drops and pastes that carry files or a picture before the widgets see them, and
 * sends the content to the open conversation. eventFilter decides whether an event is taken, and
 * deliver sends it through sendDroppedFile. File URLs go out one by one, whereas a bare picture is
 * first written to a temporary PNG that must outlive the call.
 */
#include "conversation_view/dropfilter.h"

#include "conversation_view/attachmenu.h"
#include "core/chatclient.h"

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QUrl>

#include <memory>

namespace {

constexpr qint64 maxImagePixels = 25000000;

bool isTextEditor(QObject* watched)
{
    // A text edit's events may arrive at its viewport, which is a child of the editor, so the
    // parent is checked too.
    return qobject_cast<QTextEdit*>(watched) || (watched && qobject_cast<QTextEdit*>(watched->parent()));
}

bool carriesFiles(const QMimeData* data)
{
    if (data->hasImage() || data->text().contains(QLatin1String("file://"), Qt::CaseInsensitive))
        return true;
    const QList<QUrl> urls = data->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

} // namespace

DropFilter::DropFilter(QWidget* rootWidget, ChatClient* client, bool group, std::function<QString()> conversationGetter)
    : QObject(rootWidget)
    , rootWidget(rootWidget)
    , client(client)
    , group(group)
    , conversationGetter(std::move(conversationGetter))
{
}

DropFilter::~DropFilter() = default;

bool DropFilter::eventFilter(QObject* watched, QEvent* event)
{
    const QMimeData* data = nullptr;
    const QEvent::Type type = event->type();
    if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) {
        // Drag enter and move events derive from QDropEvent, so one cast serves all three.
        data = static_cast<QDropEvent*>(event)->mimeData();
    } else if (type == QEvent::KeyPress) {
        if (static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste) && isTextEditor(watched))
            data = QApplication::clipboard()->mimeData();
    }
    // Plain text goes on to the widget, which inserts it as usual.
    if (!data || !carriesFiles(data))
        return false;

    // Enter and move are only accepted, to let the drop happen; nothing is sent until then.
    if (type == QEvent::Drop || type == QEvent::KeyPress)
        deliver(data);
    if (type != QEvent::KeyPress) {
        auto* drop = static_cast<QDropEvent*>(event);
        // Copy, so that the source of the drag does not treat its files as moved away.
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
    } else {
        event->accept();
    }
    return true;
}

void DropFilter::deliver(const QMimeData* data)
{
    const QString conversation = conversationGetter();
    const QString key = client->accountKey();
    if (conversation.isEmpty() || key.isEmpty())
        return;

    if (data->hasUrls()) {
        // Copied first: a dialog of one file may run events that change the data.
        const QList<QUrl> urls = data->urls();
        for (const QUrl& url : urls) {
            // Checked again before each file: if the account or conversation changed meanwhile,
            // the remaining files must not go to the wrong place.
            if (client->accountKey() != key || conversationGetter() != conversation)
                return;
            // A URL naming a host, such as a network share, is skipped.
            if (url.isLocalFile() && url.host().isEmpty())
                sendDroppedFile(rootWidget->window(), *client, group, conversation, url.toLocalFile());
        }
        return;
    }
    if (!data->hasImage())
        return;
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull() || qint64(image.width()) * qint64(image.height()) > maxImagePixels)
        return;
    // Shared by the two handlers below; the directory is deleted with its last owner, or on return
    // if nothing was staged.
    auto directory = std::make_shared<QTemporaryDir>();
    const QString path = directory->filePath(QStringLiteral("image.png"));
    if (!directory->isValid() || !image.save(path, "PNG"))
        return;
    const QString blob = sendDroppedFile(rootWidget->window(), *client, group, conversation, path);
    if (blob.isEmpty())
        return;
    // The staging step reads the picture later; the holder keeps it until then.
    auto* holder = new QObject(client);
    ChatClient* owner = client;
    // Deleting the holder drops both connections and with them the directory. As a child of the
    // client, it also goes when the client does.
    QObject::connect(client, &ChatClient::attachmentStaged, holder, [holder, directory, blob](const QString& staged) {
        if (staged == blob)
            holder->deleteLater();
    });
    // After an account change the staged signal is no longer awaited.
    QObject::connect(client, &ChatClient::changed, holder, [holder, directory, owner, key] {
        if (owner->accountKey() != key)
            holder->deleteLater();
    });
}

void installDropFilter(QWidget* widget, ChatClient* client, bool group, std::function<QString()> getter)
{
    auto* filter = new DropFilter(widget, client, group, std::move(getter));
    widget->setAcceptDrops(true);
    widget->installEventFilter(filter);
    // Events reach the innermost widget first, so each descendant needs the filter too. Widgets
    // added later are not covered.
    for (QWidget* child : widget->findChildren<QWidget*>()) {
        child->setAcceptDrops(true);
        child->installEventFilter(filter);
    }
}
