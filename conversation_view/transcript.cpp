#include "conversation_view/transcript.h"

#include "conversation_view/messagerows.h"
#include "conversation_view/openattachment.h"
#include "conversation_view/safeattachmentname.h"
#include "conversation_view/weblinks.h"
#include "core/chatclient.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextTable>
#include <QLabel>
#include <QLocale>
#include <QMediaPlayer>
#include <QPointer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

Transcript::Transcript(QTextBrowser* browser, QLabel* quoteBar, RecallCallback recall)
    : QObject(browser)
    , browser(browser)
    , quoteBar(quoteBar)
    , recall(std::move(recall))
{
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    quoteBar->setTextFormat(Qt::RichText);
    quoteBar->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    quoteBar->hide();
    installInput();
    connect(browser, &QTextBrowser::anchorClicked, this, &Transcript::activateLink);
    connect(quoteBar, &QLabel::linkActivated, this, [this] { clearQuote(); });
}

Transcript::~Transcript() = default;

void Transcript::render(const QString& conversation, const QString& selfUid, const QJsonArray& rows,
                        const QHash<QString, QString>& names)
{
    if (conversation != this->conversation || selfUid != this->selfUid) {
        stopVoice();
        clearQuote();
        shownCount = 40;
        lastHtml.clear();
        widthCache.clear();
        // A fresh document drops the previous conversation's images.
        const QPointer<QTextDocument> previous = browser->document();
        browser->setDocument(new QTextDocument(browser));
        if (previous && previous->parent() == browser)
            previous->deleteLater();
    }
    this->conversation = conversation;
    this->selfUid = selfUid;
    allRows = rows;
    this->names = names;

    const qsizetype first = qMax<qsizetype>(0, allRows.size() - shownCount);
    shownRows = QJsonArray();
    for (qsizetype i = first; i < allRows.size(); ++i)
        shownRows.append(allRows.at(i));

    if (!playingBlob.isEmpty()) {
        const bool present = std::any_of(allRows.begin(), allRows.end(), [this](const QJsonValue& value) {
            const QJsonObject row = value.toObject();
            return row.value("attachment").toObject().value("blob").toString() == playingBlob
                && row.value("status").toString() != QLatin1String("retracted");
        });
        if (!present)
            stopVoice();
    }

    QString html;
    if (allRows.size() - shownCount > 0)
        html = tr("<p><a href='#more'>加载较早消息</a></p>");
    QHash<QString, QString> avatars;
    bool quoteShown = false;
    for (qsizetype i = 0; i < shownRows.size(); ++i) {
        const QJsonObject row = shownRows.at(i).toObject();
        html += rowHtml(row, i, avatars);
        if (row.value("status").toString() != QLatin1String("retracted") && row.value("id").toString() == quoteId
            && row.value("from").toString() == quoteFrom)
            quoteShown = true;
    }
    if (!quoteId.isEmpty() && !quoteShown)
        clearQuote();
    if (html == lastHtml)
        return;

    QScrollBar* bar = browser->verticalScrollBar();
    int value = bar->value();
    const bool atBottom = value >= bar->maximum();
    browser->setHtml(html);
    if (atBottom)
        value = bar->maximum();
    bar->setValue(value);
    lastHtml = html;
}

QString Transcript::rowHtml(const QJsonObject& row, qsizetype index, QHash<QString, QString>& avatars)
{
    const QString from = row.value("from").toString();
    const bool mine = from == selfUid;
    // Neither a withdrawn nor an undecryptable message has a delivery state worth showing.
    const bool retracted = row.value("status").toString() == QLatin1String("retracted")
        || row.value("undecryptable").toBool();
    const QString number = QString::number(index);

    QString name;
    if (group && !mine)
        name = names.contains(from) ? names.value(from) : from;

    QString status;
    if (mine && !retracted) {
        const QString state = row.value("status").toString();
        const int read = row.value("read").toInt(0);
        const int delivered = row.value("delivered").toInt(0);
        if (state == QLatin1String("pending"))
            status = tr("等待发送");
        else if (state == QLatin1String("failed"))
            status = tr("发送失败");
        else if (read != 0)
            status = tr("%1 台已读").arg(read);
        else if (delivered != 0)
            status = tr("%1 台已送达").arg(delivered);
        else
            status = tr("服务器已接收");
    }

    QString time;
    const qint64 created = row.value("created").toInteger(0);
    if (created > 0) {
        const qint64 previous = index > 0 ? shownRows.at(index - 1).toObject().value("created").toInteger(0) : 0;
        const QDateTime at = QDateTime::fromSecsSinceEpoch(created);
        const bool sameRun = previous != 0 && QDateTime::fromSecsSinceEpoch(previous).date() == at.date()
            && qAbs(created - previous) < 300;
        if (!sameRun)
            time = at.toString(at.date() == QDate::currentDate() ? QStringLiteral("HH:mm")
                                                                 : QStringLiteral("MM-dd HH:mm"));
    }

    const QString body = bodyHtml(row, number, mine);

    if (!avatars.contains(from)) {
        const QString avatarName = mine ? tr("我") : (names.contains(from) ? names.value(from) : from);
        const QByteArray bytes = client ? client->avatarBytes(from) : QByteArray();
        avatars.insert(from, avatarResource(browser->document(), from, avatarName, bytes));
    }
    return messageRowHtml(browser, mine, number, avatars.value(from), name, time, body, status.toHtmlEscaped(),
                          widthCache);
}

QString Transcript::bodyHtml(const QJsonObject& row, const QString& index, bool mine)
{
    if (row.value("status").toString() == QLatin1String("retracted"))
        return tr("消息已撤回");
    if (row.value("undecryptable").toBool())
        return tr("此消息无法解密。");

    QString body;
    if (!row.value("quoteId").toString().isEmpty()) {
        const QString quoted = row.value("quoteText").toString();
        if (quoted.isEmpty())
            body += tr("<i>原消息不可见</i><br>");
        else
            body += tr("<a href='#jump%1'>引用：%2</a><br>").arg(index, quoted.toHtmlEscaped());
    }

    const QJsonObject attachment = row.value("attachment").toObject();
    const bool captionIsName = !attachment.isEmpty() && attachment.value("name") == row.value("text");
    if (!attachment.isEmpty()) {
        const QString link = QStringLiteral("<a href='#media%1'>%2</a>");
        if (attachment.value("kind").toString() == QLatin1String("voice")) {
            const bool playing = player && playingBlob == attachment.value("blob").toString()
                && player->playbackState() == QMediaPlayer::PlayingState;
            const qint64 duration = attachment.value("durationMs").toInteger(0);
            const QString length = duration < 1
                ? tr("语音")
                : tr("%1 秒").arg((qMin<qint64>(duration, 301000) + 999) / 1000);
            QString text = (playing ? QStringLiteral("\u2161\u3000") : QStringLiteral("\u25B6\u3000"))
                + waveformImage(browser, attachment) + QChar(0x3000) + length + QChar(0x3000)
                + (playing ? tr("暂停语音") : tr("播放语音"));
            body += link.arg(index, text);
            if (!mine && client && !client->isVoiceHeard(attachment.value("blob").toString()))
                body += QChar(0x3000) + tr("未听");
        } else {
            const QString thumb = insertThumbnail(browser, attachment);
            if (!thumb.isEmpty())
                body += link.arg(index, thumb) + QStringLiteral("<br>");
            body += link.arg(index, safeAttachmentName(attachment.value("name").toString()).toHtmlEscaped());
            body += QStringLiteral(" \u00B7 ") + QLocale().formattedDataSize(attachment.value("size").toInteger(0), 2);
            if (attachment.value("relayOnly").toBool(false))
                body += tr(" · 在线传送");
            if (attachment.value("kind").toString() == QLatin1String("video"))
                body += QChar(0x3000) + link.arg(index, tr("播放视频"));
        }
        if (!captionIsName)
            body += QStringLiteral("<br>");
    }

    QStringList mentions;
    for (const QJsonValue& value : row.value("mentions").toArray()) {
        const QString entry = value.toString();
        if (entry == QLatin1String("*"))
            mentions.append(tr("@全体成员"));
        else if (entry == selfUid)
            mentions.append(tr("@我"));
        else if (names.contains(entry))
            mentions.append(('@' + names.value(entry)).toHtmlEscaped());
    }
    if (!mentions.isEmpty())
        body += QStringLiteral("<b>") + mentions.join(' ') + QStringLiteral("</b><br>");

    if (!captionIsName)
        body += linkifyText(row.value("text").toString());

    const QJsonObject reactions = row.value("reactions").toObject();
    for (auto it = reactions.begin(); it != reactions.end(); ++it)
        body += tr("　%1 × %2").arg(it.key().toHtmlEscaped(), QString::number(it.value().toArray().size()));
    return body;
}

void Transcript::activateLink(const QUrl& url)
{
    if (!url.isRelative()) {
        if (isSafeWebUrl(url))
            openWebLink(browser, url);
        return;
    }
    const QString fragment = url.fragment();
    if (fragment == QLatin1String("more")) {
        const qsizetype before = shownRows.size();
        shownCount += 40;
        render(conversation, selfUid, allRows, names);
        browser->scrollToAnchor(QStringLiteral("m%1").arg(shownRows.size() - before));
        return;
    }

    static const QStringList actions{QStringLiteral("quote"), QStringLiteral("recall"), QStringLiteral("jump"),
                                     QStringLiteral("star"),  QStringLiteral("react"),  QStringLiteral("media"),
                                     QStringLiteral("save"),  QStringLiteral("report"), QStringLiteral("retry")};
    QString action;
    for (const QString& name : actions) {
        if (fragment.startsWith(name)) {
            action = name;
            break;
        }
    }
    if (action.isEmpty())
        return;
    bool converted = false;
    const qlonglong index = fragment.mid(action.size()).toLongLong(&converted, 10);
    if (!converted || index < 0 || index >= shownRows.size())
        return;
    const QJsonObject message = shownRows.at(index).toObject();
    if (message.value("status").toString() == QLatin1String("retracted"))
        return;
    const QString id = message.value("id").toString();
    const QString from = message.value("from").toString();

    if (action == QLatin1String("quote")) {
        setQuote(message);
    } else if (action == QLatin1String("recall")) {
        confirmRecall(message);
    } else if (action == QLatin1String("jump")) {
        jumpToQuote(message);
    } else if (!client) {
        return;
    } else if (action == QLatin1String("retry")) {
        client->retryMessage(group, id);
    } else if (action == QLatin1String("star")) {
        client->setFavorite(group, from, id, !message.value("favorite").toBool(false));
    } else if (action == QLatin1String("react")) {
        pickReaction(message);
    } else if (action == QLatin1String("media")) {
        if (message.value("attachment").toObject().value("kind").toString() == QLatin1String("voice"))
            playVoice(message);
        else
            Media::openAttachment(browser, *client, group, message, false);
    } else if (action == QLatin1String("save")) {
        Media::openAttachment(browser, *client, group, message, true);
    } else if (action == QLatin1String("report")) {
        openReportFor(message);
    }
}

void Transcript::clearQuote()
{
    quoteId.clear();
    quoteFrom.clear();
    quoteBar->clear();
    quoteBar->hide();
}

void Transcript::stopVoice()
{
    playingBlob.clear();
    if (player) {
        player->stop();
        player->setSource(QUrl());
    }
    clipDirectory.reset();
}

void Transcript::installInput()
{
    // The browser emits destroyed() before it deletes its viewport, which still
    // sends us events: from then on the browser is no longer one to call into.
    viewport = browser->viewport();
    viewport->installEventFilter(this);
    browser->installEventFilter(this);
    connect(browser, &QObject::destroyed, this, [this] { browserGone = true; });
}

void Transcript::renderAgain()
{
    if (!conversation.isEmpty())
        render(conversation, selfUid, allRows, names);
}

bool Transcript::eventFilter(QObject* watched, QEvent* event)
{
    if (browserGone || !viewport || (watched != viewport && watched != browser))
        return QObject::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool menuKey = key->key() == Qt::Key_Menu
            || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier);
        if (!menuKey)
            break;
        QPoint point = browser->cursorRect().center();
        QJsonObject message = messageAt(point);
        if (message.isEmpty()) {
            const QList<QTextFrame*> frames = browser->document()->rootFrame()->childFrames();
            if (auto* table = frames.isEmpty() ? nullptr : qobject_cast<QTextTable*>(frames.last())) {
                if (table->rows() > 1 && table->columns() > 1) {
                    browser->setTextCursor(table->cellAt(1, 1).firstCursorPosition());
                    browser->ensureCursorVisible();
                    point = browser->cursorRect().center();
                }
            }
            message = messageAt(point);
        }
        if (message.isEmpty())
            break;
        showMessageActions(message, point);
        return true;
    }
    case QEvent::ContextMenu: {
        const auto* menu = static_cast<QContextMenuEvent*>(event);
        const QPoint point = menu->reason() == QContextMenuEvent::Keyboard
            ? browser->cursorRect().center()
            : viewport->mapFromGlobal(menu->globalPos());
        const QJsonObject message = messageAt(point);
        if (message.isEmpty())
            break;
        showMessageActions(message, point);
        return true;
    }
    default:
        break;
    }
    if (watched != viewport)
        return QObject::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::Paint:
        paintBubbles(browser, shownRows, selfUid);
        break;
    case QEvent::FontChange:
        widthCache.clear();
        QTimer::singleShot(0, this, &Transcript::renderAgain);
        break;
    case QEvent::Resize:
    case QEvent::PaletteChange:
        QTimer::singleShot(0, this, &Transcript::renderAgain);
        break;
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        pressPoint = mouse->position().toPoint();
        pressedMessage = QJsonObject();
        if (mouse->button() == Qt::LeftButton && browser->anchorAt(pressPoint).startsWith(QLatin1String("#media")))
            pressedMessage = messageAt(pressPoint);
        break;
    }
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (!pressedMessage.isEmpty() && (mouse->buttons() & Qt::LeftButton)
            && (mouse->position().toPoint() - pressPoint).manhattanLength() >= QApplication::startDragDistance()) {
            const QJsonObject message = pressedMessage;
            pressedMessage = QJsonObject();
            dragAttachment(message);
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        pressedMessage = QJsonObject();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
