// What a person does with the messages of a transcript: the quote bar,
// reactions, recall, jumps to quoted messages, reports, inline voice, the keys
// and mouse on the browser, the message menu and dragging an attachment out as
// a file.

#include "conversation_view/transcript.h"

#include "conversation_view/fetchattachment.h"
#include "conversation_view/mediabackend.h"
#include "conversation_view/messagerows.h"
#include "conversation_view/openedcopies.h"
#include "conversations/visiblemessages.h"
#include "core/chatclient.h"
#include "kit/question.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextTable>
#include <QTimer>
#include <QUrl>

// Mouse and keyboard input arrives through an event filter, which turns a point into a message
// with messageAt. Menu choices come back through runMessageAction, which finds the row again and
// passes most of them to activateLink as a fragment. installInput has to run first, since
// eventFilter ignores everything until viewport is set. pickReaction, confirmRecall and playVoice
// copy the conversation before they wait for an answer or a download and compare it afterwards, so
// nothing is done to a conversation that was opened meanwhile.
void Transcript::setQuote(const QJsonObject& message)
{
    quoteId = message.value("id").toString();
    quoteFrom = message.value("from").toString();
    // The cut to 60 characters comes before the escaping, so an entity such as &amp; is never
    // split. Escaping is needed because the bar's text carries its own link and is shown as rich
    // text.
    const QString text = message.value("text").toString().left(60).simplified().toHtmlEscaped();
    quoteBar->setText(tr("引用：%1　<a href='#cancel'>取消</a>").arg(text));
    quoteBar->show();
}

void Transcript::pickReaction(const QJsonObject& message)
{
    // The dialog waits for an answer, and the transcript may show another conversation when it
    // returns. The copy makes that visible to the test below.
    const QString copied = conversation;
    const QStringList reactions{QStringLiteral("👍"), QStringLiteral("\u2764\uFE0F"), QStringLiteral("🎉"),
                                QStringLiteral("😂"), QStringLiteral("👀")};
    bool chosen = false;
    const QString reaction = Questions::getItem(browser->window(), tr("表情回应"), tr("再次选择同一表情可取消"), reactions,
                                                0, false, &chosen);
    if (!chosen || conversation != copied || !client)
        return;
    // A second pick of the same reaction withdraws it. If the list stored under the picked
    // reaction already holds selfUid, add is false; a reaction nobody has used yields an empty
    // array, so add is true.
    const bool add = !message.value("reactions").toObject().value(reaction).toArray().contains(QJsonValue(selfUid));
    client->sendReaction(group, copied, message.value("from").toString(), message.value("id").toString(), reaction,
                         add);
}

void Transcript::confirmRecall(const QJsonObject& message)
{
    if (message.value("from").toString() != selfUid)
        return;
    const QString copied = conversation;
    const auto answer = Questions::question(browser->window(), tr("撤回消息"), tr("撤回这条消息？发送后两分钟内可以撤回。"),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    // The recall callback may be unset, so it is tested like the answer and the conversation
    // before it is called.
    if (answer == QMessageBox::Yes && conversation == copied && recall)
        recall(message.value("id").toString());
}

void Transcript::jumpToQuote(const QJsonObject& message)
{
    const QJsonValue quotedFrom = message.value("quoteFrom");
    const QJsonValue quotedId = message.value("quoteId");
    qsizetype found = -1;
    // A message is identified by sender and id together, so both must match. The search covers
    // allRows, as the quoted message may be older than the rows now shown.
    for (qsizetype i = 0; i < allRows.size(); ++i) {
        const QJsonObject row = allRows.at(i).toObject();
        if (row.value("from") == quotedFrom && row.value("id") == quotedId) {
            found = i;
            break;
        }
    }
    if (found < 0)
        return;
    // Only the newest shownCount rows are rendered. With 100 rows, a match at 20 and 50 shown, 80
    // are needed, so shownCount grows to 80 and the transcript is rendered again before the
    // scroll.
    if (shownCount < allRows.size() - found) {
        shownCount = allRows.size() - found;
        render(conversation, selfUid, allRows, names);
    }
    // Anchors are numbered from anchorBase, not from the start of allRows: a match at 25 with a
    // base of 20 is anchor "m5".
    browser->scrollToAnchor(QStringLiteral("m%1").arg(found - anchorBase));
}

void Transcript::openReportFor(const QJsonObject& message)
{
    QMainWindow* window = nullptr;
    // The browser's window need not be the main window itself, so the search climbs through the
    // parents to the nearest QMainWindow.
    for (QObject* object = browser->window(); object && !window; object = object->parent())
        window = qobject_cast<QMainWindow*>(object);
    if (!window || !report)
        return;
    report(*window, group ? QStringLiteral("group") : QStringLiteral("user"), conversation,
           message.value("from").toString(), message.value("id").toString());
}

// One player serves all inline clips, and playingBlob names the clip it was last given. Choosing
// that clip again switches between pause and play without another fetch; a different clip is
// fetched first.
void Transcript::playVoice(const QJsonObject& message)
{
    const QString blob = message.value("attachment").toObject().value("blob").toString();
    if (!client || blob.isEmpty())
        return;
    // The player is made on first use. If no backend is available it stays null, so the next
    // attempt tries again.
    if (!player) {
        MediaBackend* backend = mediaBackend();
        if (!backend) {
            Questions::information(browser->window(), tr("播放语音"), tr("无法播放：%1").arg(mediaBackendError()));
            return;
        }
        player = backend->createPlayer(this);
        player->object()->setObjectName(QStringLiteral("inlineVoicePlayer"));
        // The zero timer lets the player's callback return before the transcript is rendered
        // again.
        player->onPlayingChanged(this, [this](bool) { QTimer::singleShot(0, this, &Transcript::renderAgain); });
        // A clip counts as heard once its position has moved past 0, not as soon as play is asked
        // for.
        player->onPositionChanged(this, [this](qint64 position) {
            if (position > 0 && client && !playingBlob.isEmpty())
                client->markVoiceHeard(playingBlob);
        });
        player->onError(this, [this](const QString& text) {
            Questions::information(browser->window(), tr("播放语音"), tr("无法播放：%1").arg(text));
        });
    }
    if (blob == playingBlob) {
        if (player->isPlaying())
            player->pause();
        else
            player->play();
        return;
    }

    // This runs before the fetch, so it has taken effect even when the fetch fails or is overtaken
    // by a change of conversation.
    stopVoice();
    const QString copiedUid = selfUid;
    const QString copiedConversation = conversation;
    std::shared_ptr<QTemporaryDir> directory = newOpenedDirectory();
    if (!directory)
        return;
    const QString path = directory->filePath(QStringLiteral("voice.wav"));
    // Account and conversation are compared only after the fetch has returned, as both may have
    // changed while it ran. On a mismatch the player is given no new source.
    if (fetchAttachment(browser->window(), *client, group, message, path) && selfUid == copiedUid
        && conversation == copiedConversation) {
        // Sharing the directory keeps voice.wav on disk after this call. QTemporaryDir deletes its
        // contents when the last owner lets go, and the player still reads from the file.
        clipDirectory = directory;
        playingBlob = blob;
        player->setSource(QUrl::fromLocalFile(path));
        player->play();
    }
}

void Transcript::installInput()
{
    // The browser emits destroyed() before it deletes its viewport, which still
    // sends us events: from then on the browser is no longer one to call into.
    viewport = browser->viewport();
    // Both objects need the filter: mouse and paint events go to the viewport, key presses to the
    // browser that has the focus.
    viewport->installEventFilter(this);
    browser->installEventFilter(this);
    connect(browser, &QObject::destroyed, this, [this] { browserGone = true; });
}

bool Transcript::eventFilter(QObject* watched, QEvent* event)
{
    // The flag is tested first because the handlers below call into the browser. Events of other
    // objects, or from after the browser is gone, take the default path.
    if (browserGone || !viewport || (watched != viewport && watched != browser))
        return QObject::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::KeyPress:
        if (menuKeyPressed(*static_cast<QKeyEvent*>(event)))
            return true;
        break;
    case QEvent::ContextMenu:
        if (contextMenuAsked(*static_cast<QContextMenuEvent*>(event)))
            return true;
        break;
    default:
        break;
    }
    // The browser receives resize, font and palette events of its own. Looking only at the
    // viewport's keeps one change from being handled for both objects.
    if (watched == viewport && filterViewportEvent(event))
        return true;
    return QObject::eventFilter(watched, event);
}

// The Menu key or Shift+F10 opens the menu of the message under the cursor,
// or else of the newest message.
bool Transcript::menuKeyPressed(const QKeyEvent& key)
{
    const bool menuKey = key.key() == Qt::Key_Menu
        || (key.key() == Qt::Key_F10 && key.modifiers() == Qt::ShiftModifier);
    if (!menuKey)
        return false;
    // cursorRect is in viewport coordinates, the same ones messageAt expects.
    QPoint point = browser->cursorRect().center();
    QJsonObject message = messageAt(point);
    if (message.isEmpty()) {
        const QList<QTextFrame*> frames = browser->document()->rootFrame()->childFrames();
        // The last child frame of the root belongs to the newest message, as frames and rows share
        // their order.
        if (auto* table = frames.isEmpty() ? nullptr : qobject_cast<QTextTable*>(frames.last())) {
            if (table->rows() > 1 && table->columns() > 1) {
                // Cell (1, 1) exists only in a table of at least two rows and two columns, hence
                // the test. The cursor is scrolled into view before its rectangle is read again,
                // because scrolling shifts viewport coordinates.
                browser->setTextCursor(table->cellAt(1, 1).firstCursorPosition());
                browser->ensureCursorVisible();
                point = browser->cursorRect().center();
            }
        }
        message = messageAt(point);
    }
    if (message.isEmpty())
        return false;
    showMessageActions(message, point);
    return true;
}

// Over empty space the browser's own menu opens.
bool Transcript::contextMenuAsked(const QContextMenuEvent& menu)
{
    // A menu asked for by keyboard belongs to the text cursor, not the mouse. Otherwise the global
    // position is mapped, since the event may come from the browser or the viewport and their
    // local coordinates differ.
    const QPoint point = menu.reason() == QContextMenuEvent::Keyboard ? browser->cursorRect().center()
                                                                      : viewport->mapFromGlobal(menu.globalPos());
    const QJsonObject message = messageAt(point);
    if (message.isEmpty())
        return false;
    showMessageActions(message, point);
    return true;
}

// Events of the viewport alone: the bubbles, renders after a change of look,
// and the mouse for dragging attachments. True consumes the event.
bool Transcript::filterViewportEvent(QEvent* event)
{
    switch (event->type()) {
    // The filter sees the paint event before the browser does, so the bubbles end up beneath the
    // text. The event must still go on, or the text would not be drawn.
    case QEvent::Paint:
        paintBubbles(browser, shownRows, selfUid);
        break;
    case QEvent::FontChange:
        // The cache is emptied before the render is queued; a new size or palette leaves it as it
        // is.
        widthCache.clear();
        QTimer::singleShot(0, this, &Transcript::renderAgain);
        break;
    case QEvent::Resize:
    case QEvent::PaletteChange:
        // The render is queued because the filter runs before the viewport has handled the event
        // itself.
        QTimer::singleShot(0, this, &Transcript::renderAgain);
        break;
    case QEvent::MouseButtonPress:
        mousePressed(*static_cast<QMouseEvent*>(event));
        break;
    case QEvent::MouseMove:
        return mouseMoved(*static_cast<QMouseEvent*>(event));
    case QEvent::MouseButtonRelease:
        // The release that ends a drag is no click on the link it started from.
        pressedMessage = QJsonObject();
        if (pressDragged) {
            pressDragged = false;
            return true;
        }
        break;
    default:
        break;
    }
    return false;
}

// A left press on an attachment link may become a drag; the browser still
// gets the press.
void Transcript::mousePressed(const QMouseEvent& mouse)
{
    pressPoint = mouse.position().toPoint();
    // Every press clears what an earlier one left behind, so a press beside an attachment cannot
    // start a drag of the previous one.
    pressedMessage = QJsonObject();
    pressDragged = false;
    if (mouse.button() == Qt::LeftButton && browser->anchorAt(pressPoint).startsWith(QLatin1String("#media")))
        pressedMessage = messageAt(pressPoint);
}

// True when the move started a drag of the pressed attachment.
bool Transcript::mouseMoved(const QMouseEvent& mouse)
{
    // The distance is the sum of both axes. With a start distance of 10, a move from (100, 50) to
    // (106, 55) gives 6 + 5 = 11 and starts the drag.
    if (!pressedMessage.isEmpty() && (mouse.buttons() & Qt::LeftButton)
        && (mouse.position().toPoint() - pressPoint).manhattanLength() >= QApplication::startDragDistance()) {
        const QJsonObject message = pressedMessage;
        // The drag runs its own event loop inside dragAttachment. Both fields are set beforehand
        // so that further moves cannot start a second drag and the closing release is consumed.
        // The local copy keeps the message after the field is cleared.
        pressedMessage = QJsonObject();
        pressDragged = true;
        dragAttachment(message);
        return true;
    }
    return false;
}

// Finds the row by position: the n-th top-level frame of the document stands for shownRows[n].
// Rendering therefore has to produce exactly one such frame per row, in the same order. An empty
// object means there is no message at the point.
QJsonObject Transcript::messageAt(const QPoint& viewportPoint) const
{
    QTextDocument* document = browser->document();
    QTextTable* table = browser->cursorForPosition(viewportPoint).currentTable();
    if (!table)
        return {};
    QTextFrame* root = document->rootFrame();
    QTextFrame* frame = table;
    // The point may lie in a table nested inside a message, so this climbs to the frame directly
    // below the root. A frame on the way that is not a table means no message.
    while (frame->parentFrame() && frame->parentFrame() != root) {
        frame = qobject_cast<QTextTable*>(frame->parentFrame());
        if (!frame)
            return {};
    }
    const qsizetype position = root->childFrames().indexOf(frame);
    if (position < 0 || position >= shownRows.size())
        return {};
    return shownRows.at(position).toObject();
}

void Transcript::showMessageActions(const QJsonObject& message, const QPoint& viewportPoint)
{
    if (message.isEmpty() || message.value("status").toString() == QLatin1String("retracted"))
        return;
    // popup returns at once, and the transcript may change while the menu is open. Each action
    // therefore carries the conversation, account and message from when the menu was built, for
    // runMessageAction to compare.
    const QString copiedConversation = conversation;
    const QString copiedUid = selfUid;
    auto* menu = new QMenu(browser->window());
    menu->setObjectName(QStringLiteral("messageActions"));
    menu->setAttribute(Qt::WA_DeleteOnClose);

    const auto addMessageAction = [&](const QString& key, const QString& label) {
        // The key serves twice: as the action's object name and as the word runMessageAction puts
        // into the link.
        QAction* action = menu->addAction(label);
        action->setObjectName(key);
        const MessageAction entry{copiedConversation, copiedUid, message, key};
        connect(action, &QAction::triggered, this, [this, entry] { runMessageAction(entry); });
    };

    const QString status = message.value("status").toString();
    // Quote, recall, star, react, report and save need a message in one of these two states. An
    // own failed message offers retry instead, and copy depends only on the text.
    const bool sent = status == QLatin1String("accepted") || status == QLatin1String("received");
    const bool own = message.value("from").toString() == selfUid;
    // A row that could not be opened shows a placeholder, not a body to act on.
    const bool bodyless = message.value("undecryptable").toBool(false);
    if (!bodyless && !message.value("text").toString().isEmpty())
        addMessageAction(QStringLiteral("copy"), tr("复制"));
    if (sent) {
        if (!bodyless)
            addMessageAction(QStringLiteral("quote"), tr("引用"));
        if (own)
            addMessageAction(QStringLiteral("recall"), tr("撤回"));
        if (client) {
            if (!bodyless) {
                addMessageAction(QStringLiteral("star"),
                                 message.value("favorite").toBool(false) ? tr("取消收藏") : tr("收藏"));
                addMessageAction(QStringLiteral("react"), tr("回应"));
            }
            if (group || !own)
                addMessageAction(QStringLiteral("report"), tr("举报"));
            if (!bodyless && message.contains(QLatin1String("attachment")))
                addMessageAction(QStringLiteral("save"), tr("另存附件"));
        }
    } else if (own && status == QLatin1String("failed")) {
        addMessageAction(QStringLiteral("retry"), tr("重试"));
    }

    // A message without text that is neither sent nor failed gets no entries. Such a menu is never
    // shown, so it never closes and WA_DeleteOnClose would not free it.
    if (menu->isEmpty()) {
        menu->deleteLater();
        return;
    }
    menu->popup(browser->viewport()->mapToGlobal(viewportPoint));
}

// Carries out a menu choice on the row as it is now. The index is looked up afresh by sender and
// id, since rows may have moved since the menu opened, and a message recalled meanwhile no longer
// matches.
void Transcript::runMessageAction(const MessageAction& entry)
{
    if (conversation != entry.conversation || selfUid != entry.selfUid)
        return;
    qsizetype index = -1;
    for (qsizetype i = 0; i < shownRows.size(); ++i) {
        const QJsonObject row = shownRows.at(i).toObject();
        if (row.value("from") == entry.message.value("from") && row.value("id") == entry.message.value("id")
            && row.value("status").toString() != QLatin1String("retracted")) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return;
    // Copying takes the current text of the row, not the entry's older copy. Any other key becomes
    // a link: "quote" at index 3 is passed on as "#quote3".
    if (entry.key == QLatin1String("copy"))
        QGuiApplication::clipboard()->setText(shownRows.at(index).toObject().value("text").toString());
    else
        activateLink(QUrl(QStringLiteral("#%1%2").arg(entry.key).arg(index)));
}

// True while the same account is signed in and its visible messages still contain one with this
// sender, id and blob.
bool Transcript::attachmentStillCurrent(const DragCheck& check) const
{
    if (!client || client->accountKey() != check.accountKey)
        return false;
    const MessageRef message{check.message.value("from").toString(), check.message.value("id").toString(),
                             check.attachment.value("blob").toString()};
    return !findMessage(client->visibleMessages(group), message).isEmpty();
}

void Transcript::dragAttachment(const QJsonObject& message)
{
    if (!client || message.value("status").toString() == QLatin1String("retracted"))
        return;
    const QJsonObject attachment = message.value("attachment").toObject();
    const QString key = client->accountKey();
    std::shared_ptr<QTemporaryDir> directory = newOpenedDirectory();
    if (attachment.isEmpty() || !directory || key.isEmpty())
        return;
    const QUrl url = attachmentFileUrl(browser->window(), *client, group, message, *directory);
    if (url.isEmpty())
        return;
    // The conditions are tested again now that the file is there, because the message or the
    // account may have changed while it was being prepared.
    const DragCheck check{key, message, attachment};
    if (!attachmentStillCurrent(check))
        return;

    auto* drag = new QDrag(browser);
    auto* data = new QMimeData;
    data->setUrls({url});
    drag->setMimeData(data);

    // The holder keeps the file while another program may still read it.
    auto* holder = new QObject(this);
    holder->setObjectName(QStringLiteral("draggedAttachment"));
    // The extra level of pointer gives both handlers below the same inner pointer, so a single
    // reset releases the directory for both. The local share is dropped next, or it would keep the
    // directory until this method returns.
    auto kept = std::make_shared<std::shared_ptr<QTemporaryDir>>(directory);
    directory.reset();
    connect(holder, &QObject::destroyed, this, [kept] { kept->reset(); });
    // While the holder lives, every change of the client repeats the check. Once the message is
    // gone or the account differs, the files are removed at once, even during the drag.
    connect(client, &ChatClient::changed, holder, [this, check, holder, kept] {
        if (!attachmentStillCurrent(check)) {
            if (*kept)
                (*kept)->remove();
            holder->deleteLater();
        }
    });
    // exec runs an event loop in which the handler above may delete the holder. The guarded
    // pointer is null in that case.
    const QPointer<QObject> guard(holder);
    const Qt::DropAction result = drag->exec(Qt::CopyAction);
    if (guard) {
        // A drag that was not accepted needs its file no longer. After a drop the file stays for
        // 300000 ms, five minutes, because the receiving program may read it only after exec has
        // returned.
        if (result == Qt::IgnoreAction)
            guard->deleteLater();
        else
            QTimer::singleShot(300000, Qt::CoarseTimer, guard.data(), [holder] { holder->deleteLater(); });
    }
    drag->deleteLater();
}
