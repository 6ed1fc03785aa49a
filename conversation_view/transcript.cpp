/*
 * Turns the JSON rows of a conversation into HTML tables in a text browser, keeps them current and
 * acts on the links clicked in them. render() stores the rows, then lets updateShownRows() patch
 * the document or has renderAll() write it anew; both get their markup from tableAt(), which goes
 * through rowHtml() and bodyHtml(). Places in allRows, in shownRows and in the document's links
 * differ by shownFirst and anchorBase, so a click passes through followAnchor(), which converts
 * the number, before activateLink() acts on it. render() has to come first, as the other steps
 * work on what it stored.
 */
#include "conversation_view/transcript.h"

#include "conversation_view/mediabackend.h"
#include "conversation_view/messagerows.h"
#include "conversation_view/openattachment.h"
#include "conversation_view/safeattachmentname.h"
#include "conversation_view/weblinks.h"
#include "conversations/visiblemessages.h"
#include "core/chatclient.h"
#include "kit/chatcolors.h"

#include <QDateTime>
#include <QEvent>
#include <QTextTable>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextFrame>
#include <QTimer>
#include <QUrl>

namespace {

// The actions a row's links name, each followed by the row's number.
const QStringList& rowActions()
{
    static const QStringList actions{QStringLiteral("quote"), QStringLiteral("recall"), QStringLiteral("jump"),
                                     QStringLiteral("star"),  QStringLiteral("react"),  QStringLiteral("media"),
                                     QStringLiteral("save"),  QStringLiteral("report"), QStringLiteral("retry")};
    return actions;
}

// The number of a row link's fragment, with the action it names.
bool rowLink(const QString& fragment, QString* action, qlonglong* number)
{
    // The first name that fits decides, so no action may begin with the name of another. "jump12"
    // gives jump and 12; "jump" or "jumpx" gives false although the action is already set, so
    // callers must go by the result.
    for (const QString& name : rowActions()) {
        if (fragment.startsWith(name)) {
            bool converted = false;
            *number = fragment.mid(name.size()).toLongLong(&converted, 10);
            *action = name;
            return converted;
        }
    }
    return false;
}

} // namespace

Transcript::Transcript(QTextBrowser* browser, QLabel* quoteBar, RecallCallback recall)
    : QObject(browser)
    , browser(browser)
    , quoteBar(quoteBar)
    , recall(std::move(recall))
{
    // With both off a click just emits anchorClicked; otherwise the browser would try to load the
    // link's target in place of the transcript.
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Rich text and these flags make a link in the bar usable by mouse and keyboard; whichever
    // link it is, linkActivated drops the quote.
    quoteBar->setTextFormat(Qt::RichText);
    quoteBar->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    quoteBar->hide();
    installInput();
    connect(browser, &QTextBrowser::anchorClicked, this, &Transcript::followAnchor);
    connect(quoteBar, &QLabel::linkActivated, this, [this] { clearQuote(); });
}

Transcript::~Transcript() = default;

void Transcript::render(const QString& conversation, const QString& selfUid, const QJsonArray& rows,
                        const QHash<QString, QString>& names)
{
    // Another conversation or another account starts over. Emptying shownTables matters beyond
    // tidiness: renderAll() compares against them and would otherwise take the new, empty document
    // for one that is already filled.
    const bool fresh = conversation != this->conversation || selfUid != this->selfUid;
    if (fresh) {
        stopVoice();
        clearQuote();
        shownCount = 40;
        shownTables.clear();
        moreShown = false;
        widthCache.clear();
        // A fresh document drops the previous conversation's images.
        const QPointer<QTextDocument> previous = browser->document();
        auto* document = new QTextDocument(browser);
        // Nothing in a transcript is undone; edits of its rows should not pile up.
        document->setUndoRedoEnabled(false);
        browser->setDocument(document);
        // setDocument() may delete the old document itself, and the guarded pointer is null then.
        // One that is left and belongs to the browser is freed once control is back in the event
        // loop.
        if (previous && previous->parent() == browser)
            previous->deleteLater();
    }
    // Kept before the members are overwritten, because updateShownRows() compares old and new rows
    // place by place.
    const QJsonArray previousRows = allRows;
    const qsizetype previousFirst = shownFirst;
    const bool namesChanged = names != this->names;
    // The arguments can be references to these very members, as renderAgain() and activateLink()
    // pass them. Clearing one of these members earlier in this method would empty the argument
    // too.
    this->conversation = conversation;
    this->selfUid = selfUid;
    allRows = rows;
    this->names = names;
    // With 100 rows and a shownCount of 40 the first shown row is 60; with 40 rows or fewer it is
    // 0.
    const qsizetype first = qMax<qsizetype>(0, allRows.size() - shownCount);

    // The player knows the blob alone: any row still showing it keeps the voice playing.
    if (!playingBlob.isEmpty() && findMessage(allRows, {.blob = playingBlob}).isEmpty())
        stopVoice();

    // Rows carry no state of their own beyond the look: when it stays, only the
    // rows that came, went or changed are rendered again.
    const QString look = currentLook();
    // updateShownRows() refuses before its first edit, so renderAll() takes over a document and
    // lists that nobody has half changed. It runs last, since a changed look or avatar concerns
    // rows whose JSON stayed the same.
    if (fresh || namesChanged || look != renderedLook || !avatarsCurrent()
        || !updateShownRows(previousRows, previousFirst, first))
        renderAll(first, look);

    // A quote goes when no shown row matches its sender and id, for example after newer messages
    // pushed its row out at the top.
    if (!quoteId.isEmpty() && findMessage(shownRows, {quoteFrom, quoteId}).isEmpty())
        clearQuote();
}

// Everything besides the rows that the shown tables depend on.
QString Transcript::currentLook() const
{
    // The parts are kept apart by null characters so that neighbours cannot run together into the
    // same string. The date is in it because rowHtml() leaves the day off today's times, the
    // translated text because it changes with the language, and the client because avatars and
    // heard marks come from it.
    const ChatColors::Scheme scheme;
    return QString::number(browser->viewport()->width()) + QChar(0) + browser->font().toString() + QChar(0)
        + (scheme.dark ? QLatin1Char('d') : QLatin1Char('l')) + browser->palette().color(QPalette::Link).name()
        + QChar(0) + QDate::currentDate().toString(Qt::ISODate) + QChar(0) + QLocale().name() + QChar(0)
        + tr("服务器已接收") + QChar(0) + (group ? QLatin1Char('g') : QLatin1Char('p'))
        + QString::number(quintptr(client), 16);
}

bool Transcript::avatarsCurrent()
{
    // Covers the senders rendered since avatarNames was last cleared. Tables are built with the
    // image name, so one differing name means that tables are out of date, even if no row changed.
    for (auto it = avatarNames.cbegin(); it != avatarNames.cend(); ++it) {
        if (avatarFor(it.key()) != it.value())
            return false;
    }
    return true;
}

QString Transcript::avatarFor(const QString& from)
{
    // A sender without a known name goes by the uid, and without a client the image is made from
    // empty bytes.
    const QString avatarName = from == selfUid ? tr("我") : (names.contains(from) ? names.value(from) : from);
    const QByteArray bytes = client ? client->avatarBytes(from) : QByteArray();
    return avatarResource(browser->document(), from, avatarName, bytes);
}

QString Transcript::tableAt(qsizetype position, qsizetype first)
{
    const QJsonObject row = allRows.at(position).toObject();
    // The first shown row counts as having nothing above it, so its time is printed even when an
    // earlier, hidden row is seconds older.
    const qint64 previous = position > first ? allRows.at(position - 1).toObject().value("created").toInteger(0) : 0;
    // A voice row follows the player and the heard marks, so it is always rendered again.
    if (row.value("attachment").toObject().value("kind").toString() == QLatin1String("voice"))
        liveRows.insert(position);
    else
        liveRows.remove(position);
    return rowHtml(row, previous);
}

// The table as it goes into the document, its row named by its place there.
QString Transcript::numbered(const QString& table, qsizetype position) const
{
    // With an anchorBase of 60, the row at place 75 gets number 15. The base moves only in
    // renderAll(), so tables that a patch leaves alone keep valid numbers.
    return QString(table).replace(QLatin1String(rowNumber), QString::number(position - anchorBase));
}

void Transcript::renderAll(qsizetype first, const QString& look)
{
    // Both are filled again while the tables are built: rowHtml() asks anew for each sender's
    // avatar, and tableAt() notes the voice rows.
    avatarNames.clear();
    liveRows.clear();
    QStringList tables;
    tables.reserve(allRows.size() - first);
    for (qsizetype i = first; i < allRows.size(); ++i)
        tables.append(tableAt(i, first));
    shownRows = QJsonArray();
    for (qsizetype i = first; i < allRows.size(); ++i)
        shownRows.append(allRows.at(i));
    shownFirst = first;
    renderedLook = look;
    // The kept tables hold a placeholder instead of numbers, so equal tables are not enough: the
    // base must agree as well, or the links left in the document would count from another row.
    const bool more = first > 0;
    // The same tables under the same names: the document stays.
    if (more == moreShown && tables == shownTables && anchorBase == first)
        return;

    // Has to be set before numbered() runs below, which then gives the first shown row number 0.
    anchorBase = first;
    QString html;
    if (more)
        html = tr("<p><a href='#more'>加载较早消息</a></p>");
    for (qsizetype i = 0; i < tables.size(); ++i)
        html += numbered(tables.at(i), first + i);
    // setHtml() loses the scroll position. A reader at the bottom is taken to the new bottom,
    // anyone else back to the old offset.
    QScrollBar* bar = browser->verticalScrollBar();
    int value = bar->value();
    const bool atBottom = value >= bar->maximum();
    browser->setHtml(html);
    if (atBottom)
        value = bar->maximum();
    bar->setValue(value);
    shownTables = tables;
    moreShown = more;
}

// Patches the document from the old rows to the new ones, or returns false with nothing touched.
// Rows are matched by place, not by id. Say 60 to 99 were shown and row 100 arrives: first becomes
// 61, rows 61 to 99 are kept, row 60 is taken out at the top and row 100 is added at the end. A
// row put in front of the others shifts them all, which soon exceeds the limit on changed rows.
bool Transcript::updateShownRows(const QJsonArray& previousRows, qsizetype previousFirst, qsizetype first)
{
    const qsizetype previousEnd = previousRows.size();
    const qsizetype end = allRows.size();
    // The "more" line coming or going, or nothing kept: the whole document again.
    if (shownTables.size() != previousEnd - previousFirst || previousEnd == previousFirst || end == first
        || (previousFirst > 0) != (first > 0) || (previousFirst > 0) != moreShown)
        return false;
    const qsizetype keptFrom = qMax(previousFirst, first);
    const qsizetype keptTo = qMin(previousEnd, end);
    if (keptFrom >= keptTo)
        return false;

    // A kept row is rendered again when it, or the time of the row above it, changed.
    QList<qsizetype> changed;
    bool aboveSame = false;
    for (qsizetype k = keptFrom; k < keptTo; ++k) {
        const bool rowSame = allRows.at(k) == previousRows.at(k);
        bool same = rowSame;
        // The top row shows its time regardless of the row above, so a row counts as changed when
        // it becomes the top one or stops being it. The first k is first or previousFirst, hence k
        // - 1 is read only where both lists have a kept row.
        if (same && k == first)
            same = k == previousFirst;
        else if (same)
            same = k > previousFirst
                && (aboveSame
                    || allRows.at(k - 1).toObject().value("created")
                        == previousRows.at(k - 1).toObject().value("created"));
        // Takes rowSame and not same: a row above that is redrawn merely for its time still has
        // the same created value.
        aboveSame = rowSame;
        if (!same)
            changed.append(k);
    }
    // Playing and heard states are not in the JSON, so comparing rows misses them. A voice row
    // whose markup turns out equal is skipped further down.
    for (const qsizetype k : std::as_const(liveRows)) {
        if (k >= keptFrom && k < keptTo && !changed.contains(k))
            changed.append(k);
    }
    // Each edit costs a pass over the document's tables: many changed rows are cheaper rendered whole.
    if (changed.size() > 16)
        return false;
    // The live rows come from a set in no order, while the test for the new top row looks at the
    // first entry.
    std::sort(changed.begin(), changed.end());

    QScrollBar* bar = browser->verticalScrollBar();
    int value = bar->value();
    const bool atBottom = value >= bar->maximum();
    // Each step is an edit of its own: the document's frames are only brought up to
    // date when an edit ends, and the next step finds its tables through them.
    bool edited = false;
    const auto edit = [&] { edited = true; };

    // Rows gone from the end, then changed rows, then the top, so earlier table numbers stay valid.
    if (keptTo < previousEnd) {
        edit();
        // Until the top rows are removed, table indexes count from previousFirst and not from
        // first.
        replaceTables(keptTo - previousFirst, previousEnd - previousFirst, {});
        for (qsizetype k = keptTo; k < previousEnd; ++k)
            liveRows.remove(k);
        while (shownRows.size() > keptTo - previousFirst)
            shownRows.removeLast();
    }
    // The new top row, changed as it loses the row above it, goes in with the removal of that row.
    const bool topChanged = first > previousFirst && !changed.isEmpty() && changed.first() == first;
    // Taken out of the loop below, or the row would be rendered twice: there and again with the
    // removal above it.
    if (topChanged)
        changed.removeFirst();
    for (const qsizetype k : std::as_const(changed)) {
        const qsizetype table = k - previousFirst;
        // Already rendered for the new range, though the table is still found at its old index.
        const QString html = tableAt(k, first);
        shownRows.replace(table, allRows.at(k));
        if (html == shownTables.at(table))
            continue;
        edit();
        if (!editLine(table, shownTables.at(table), html, 0))
            replaceTables(table, table + 1, {numbered(html, k)});
        shownTables.replace(table, html);
    }
    if (first > previousFirst) {
        // In the example of rows 60 to 99 growing by one, gone is 1 and the new top row 61 still
        // sits at table 1. It loses row 60 and gets its time in one step, by editLine() or by
        // replacing tables 0 and 1 together.
        const qsizetype gone = first - previousFirst;
        for (qsizetype k = previousFirst; k < first; ++k) {
            liveRows.remove(k);
            shownRows.removeFirst();
        }
        if (topChanged) {
            const QString html = tableAt(first, first);
            shownRows.replace(0, allRows.at(first));
            edit();
            if (html == shownTables.at(gone)) {
                replaceTables(0, gone, {});
            } else {
                if (!editLine(gone, shownTables.at(gone), html, gone))
                    replaceTables(0, gone + 1, {numbered(html, first)});
                shownTables.replace(gone, html);
            }
        } else {
            edit();
            replaceTables(0, gone, {});
        }
        shownTables.remove(0, gone);
    }
    // Earlier rows get negative numbers when they lie before anchorBase: going from row 60 up to
    // row 20 with a base of 60 numbers them -40 to -1. followAnchor() turns these back into places
    // from 0.
    if (first < previousFirst) {
        QStringList added;
        QStringList inserted;
        for (qsizetype k = first; k < previousFirst; ++k) {
            added.append(tableAt(k, first));
            inserted.append(numbered(added.last(), k));
            shownRows.insert(k - first, allRows.at(k));
        }
        edit();
        replaceTables(0, 0, inserted);
        shownTables = added + shownTables;
    }
    if (end > previousEnd) {
        QStringList added;
        QStringList inserted;
        for (qsizetype k = previousEnd; k < end; ++k) {
            added.append(tableAt(k, first));
            inserted.append(numbered(added.last(), k));
            shownRows.append(allRows.at(k));
        }
        edit();
        replaceTables(shownTables.size(), shownTables.size(), inserted);
        shownTables += added;
    }
    shownFirst = first;
    // Without an edit the scroll bar is left alone, so a render that changes nothing does not move
    // the view.
    if (edited) {
        if (atBottom)
            value = bar->maximum();
        bar->setValue(value);
    }
    return true;
}

// Replaces the tables [from, to) of the document by the given ones, leaving
// the document as setHtml would have made it from all the tables.
void Transcript::replaceTables(qsizetype from, qsizetype to, const QStringList& tables)
{
    QTextDocument* document = browser->document();
    const QList<QTextFrame*> frames = document->rootFrame()->childFrames();
    QTextCursor cursor(document);
    // A frame's first and last positions lie inside it. One step further on either side takes in
    // the characters that bound the table; without them its content would go and the table stay.
    // Equal from and to remove nothing and just insert.
    if (to > from) {
        cursor.setPosition(frames.at(from)->firstPosition() - 1);
        cursor.setPosition(frames.at(to - 1)->lastPosition() + 1, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    } else if (from < frames.size()) {
        cursor.setPosition(frames.at(from)->firstPosition() - 1);
    } else {
        cursor.movePosition(QTextCursor::End);
    }
    if (!tables.isEmpty())
        cursor.insertHtml(tables.join(QString()));
}

// Gives the table at index the header or status line of the given markup in
// place, when that is all it changes, and takes the tables above it away in the
// same edit: a table taken out and put back costs a pass over every table of the
// document, a changed line only the layout.
bool Transcript::editLine(qsizetype index, const QString& shown, const QString& table, qsizetype dropAbove)
{
    // Header and status line are the first and the last small text of a table.
    const qsizetype common = qMin(shown.size(), table.size());
    // Finds the one stretch that differs, from both ends. Going from "1 台已送达" to "1 台已读" leaves 送达
    // against 读. The tail stops short of the common start, so the two never overlap in the shorter
    // string.
    qsizetype start = 0;
    while (start < common && shown.at(start) == table.at(start))
        ++start;
    qsizetype tail = 0;
    while (tail < common - start && shown.at(shown.size() - 1 - tail) == table.at(table.size() - 1 - tail))
        ++tail;
    const QStringView before = QStringView(shown).left(start);
    const QStringView after = QStringView(shown).right(tail);
    const qsizetype open = before.lastIndexOf(QLatin1Char('<'));
    const qsizetype close = after.indexOf(QLatin1Char('<'));
    const auto plain = [](QStringView text) {
        return !text.contains(QLatin1Char('<')) && !text.contains(QLatin1Char('>'));
    };
    // The change must lie in the text of one small element: after the end of its opening tag,
    // before its closing tag, with no markup in between. A difference that adds or removes tags,
    // or sits in an attribute, is left to replaceTables().
    if (open < 0 || close < 0 || !before.mid(open).startsWith(QLatin1String("<small"))
        || !before.mid(open).contains(QLatin1Char('>')) || !after.mid(close).startsWith(QLatin1String("</small>"))
        || !plain(after.left(close)) || !plain(QStringView(shown).mid(start, shown.size() - start - tail))
        || !plain(QStringView(table).mid(start, table.size() - start - tail)))
        return false;
    // Counts the small elements up to the change: the first is table row 0, the last is row 2. One
    // in between belongs to the body and is refused.
    const qsizetype ordinal = before.count(QLatin1String("<small"));
    const qsizetype smalls = shown.count(QLatin1String("<small"));
    const int line = ordinal == 1 ? 0 : ordinal == smalls ? 2 : -1;
    if (line < 0 || smalls != table.count(QLatin1String("<small")))
        return false;

    // The line as the document's own import makes it.
    QTextDocument scratch;
    // Importing the whole table gives the text its final fonts and colours, which are then copied
    // piece by piece into the live document.
    scratch.setHtml(table);
    const QList<QTextFrame*> scratchFrames = scratch.rootFrame()->childFrames();
    auto* scratchTable = scratchFrames.size() == 1 ? qobject_cast<QTextTable*>(scratchFrames.first()) : nullptr;
    QTextDocument* document = browser->document();
    const QList<QTextFrame*> frames = document->rootFrame()->childFrames();
    auto* target = frames.size() > index ? qobject_cast<QTextTable*>(frames.at(index)) : nullptr;
    if (!scratchTable || !target || scratchTable->columns() != 3 || target->columns() != 3
        || scratchTable->rows() != 3 || target->rows() != 3)
        return false;
    // The wanted cell spans two of the three columns and starts at column 0 or at column 1. If
    // neither fits, the span check below refuses.
    const auto cellOf = [line](QTextTable* of) {
        const QTextTableCell cell = of->cellAt(line, 0);
        return cell.columnSpan() == 2 ? cell : of->cellAt(line, 1);
    };
    const QTextTableCell from = cellOf(scratchTable);
    const QTextTableCell to = cellOf(target);
    // Only text fragments are copied, so both cells must consist of a single block; further
    // paragraphs would be lost.
    const QTextBlock block = from.firstCursorPosition().block();
    if (from.columnSpan() != 2 || to.columnSpan() != 2 || block != from.lastCursorPosition().block()
        || to.firstCursorPosition().block() != to.lastCursorPosition().block())
        return false;

    QTextCursor cursor(document);
    cursor.beginEditBlock();
    // The line first: the tables above keep their places meanwhile.
    cursor.setPosition(to.firstCursorPosition().position());
    cursor.setPosition(to.lastCursorPosition().position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    for (auto it = block.begin(); !it.atEnd(); ++it)
        cursor.insertText(it.fragment().text(), it.fragment().charFormat());
    if (dropAbove > 0) {
        cursor.setPosition(frames.at(0)->firstPosition() - 1);
        cursor.setPosition(frames.at(dropAbove - 1)->lastPosition() + 1, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();
    return true;
}

QString Transcript::rowHtml(const QJsonObject& row, qint64 previous)
{
    const QString from = row.value("from").toString();
    const bool mine = from == selfUid;
    // Neither a withdrawn nor an undecryptable message has a delivery state worth showing.
    const bool retracted = row.value("status").toString() == QLatin1String("retracted")
        || row.value("undecryptable").toBool();
    const QString number = QLatin1String(rowNumber);

    QString name;
    // In a group other people's rows carry a name; own rows and those of a private chat leave it
    // empty.
    if (group && !mine)
        name = names.contains(from) ? names.value(from) : from;

    QString status;
    // The first state that fits wins, and read beats delivered: one device read and two delivered
    // gives "1 台已读". With no count at all the message has reached just the server.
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
        const QDateTime at = QDateTime::fromSecsSinceEpoch(created);
        // A time is left out within a run: 299 seconds after the row above it is hidden, at 300 it
        // shows. A new day shows it too, even two minutes after the last message.
        const bool sameRun = previous != 0 && QDateTime::fromSecsSinceEpoch(previous).date() == at.date()
            && qAbs(created - previous) < 300;
        if (!sameRun)
            time = at.toString(at.date() == QDate::currentDate() ? QStringLiteral("HH:mm")
                                                                 : QStringLiteral("MM-dd HH:mm"));
    }

    const QString body = bodyHtml(row, number, mine);

    // One lookup per sender serves all the rows, and the names gathered here are the ones
    // avatarsCurrent() checks on the next render.
    auto avatar = avatarNames.constFind(from);
    if (avatar == avatarNames.constEnd())
        avatar = avatarNames.insert(from, avatarFor(from));
    // Room for every shown body, so a long transcript does not measure its rows again and again.
    return messageRowHtml(browser, mine, number, avatar.value(), name, time, body, status.toHtmlEscaped(), widthCache,
                          qMax<qsizetype>(1000, 2 * shownCount));
}

QString Transcript::bodyHtml(const QJsonObject& row, const QString& index, bool mine)
{
    // Returns before anything else of the row is read, so quote, attachment and reactions of a
    // withdrawn message do not appear.
    if (row.value("status").toString() == QLatin1String("retracted"))
        return tr("消息已撤回");
    if (row.value("undecryptable").toBool())
        return tr("此消息无法解密。");

    QString body;
    // Number and text go in through a single arg() call. In two calls, a "%1" or "%2" typed by the
    // sender would be taken for a place to fill.
    if (!row.value("quoteId").toString().isEmpty()) {
        const QString quoted = row.value("quoteText").toString();
        if (quoted.isEmpty())
            body += tr("<i>原消息不可见</i><br>");
        else
            body += tr("<a href='#jump%1'>引用：%2</a><br>").arg(index, quoted.toHtmlEscaped());
    }

    const QJsonObject attachment = row.value("attachment").toObject();
    // A text that merely repeats the attachment's name is not shown a second time, and the line
    // break before it goes too.
    const bool captionIsName = !attachment.isEmpty() && attachment.value("name") == row.value("text");
    if (!attachment.isEmpty()) {
        const QString link = QStringLiteral("<a href='#media%1'>%2</a>");
        if (attachment.value("kind").toString() == QLatin1String("voice")) {
            const bool playing = player && playingBlob == attachment.value("blob").toString()
                && player->isPlaying();
            // Seconds are rounded up and capped: 1200 ms gives 2, anything from 301000 ms gives
            // 301. Below 1 ms the length counts as unknown and a plain word stands in.
            const qint64 duration = attachment.value("durationMs").toInteger(0);
            const QString length = duration < 1
                ? tr("语音")
                : tr("%1 秒").arg((qMin<qint64>(duration, 301000) + 999) / 1000);
            QString text = (playing ? QStringLiteral("\u2161\u3000") : QStringLiteral("\u25B6\u3000"))
                + waveformImage(browser, attachment) + QChar(0x3000) + length + QChar(0x3000)
                + (playing ? tr("暂停语音") : tr("播放语音"));
            body += link.arg(index, text);
            // The mark is for received voice messages, and without a client nothing is known about
            // them, so none is shown.
            if (!mine && client && !client->isVoiceHeard(attachment.value("blob").toString()))
                body += QChar(0x3000) + tr("未听");
        } else {
            const QString thumb = insertThumbnail(browser, attachment);
            if (!thumb.isEmpty())
                body += link.arg(index, thumb) + QStringLiteral("<br>");
            // The name comes from the sender: it is first made fit for a local file, then escaped
            // for the markup.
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
    // An entry that is neither everyone, nor oneself, nor a known name is left out, so no bare uid
    // shows up in the text.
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

    // Each key is a reaction, and its count is the length of the array stored under it.
    const QJsonObject reactions = row.value("reactions").toObject();
    for (auto it = reactions.begin(); it != reactions.end(); ++it)
        body += tr("　%1 × %2").arg(it.key().toHtmlEscaped(), QString::number(it.value().toArray().size()));
    return body;
}

void Transcript::activateLink(const QUrl& url)
{
    // Links with a scheme come from message text. They open if isSafeWebUrl() accepts them and are
    // dropped otherwise; the transcript's own links are bare fragments.
    if (!url.isRelative()) {
        if (isSafeWebUrl(url))
            openWebLink(browser->window(), url);
        return;
    }
    const QString fragment = url.fragment();
    // Keeps the reader at the former top row. Going from row 60 to row 20, the base stays 60 and
    // the anchor is m0; going from 30 to 0 rewrites the document, the base becomes 0 and the
    // anchor is m30. So anchorBase must be read after render().
    if (fragment == QLatin1String("more")) {
        shownCount += 40;
        const qsizetype firstBefore = shownFirst;
        render(conversation, selfUid, allRows, names);
        // The row that was on top before.
        browser->scrollToAnchor(QStringLiteral("m%1").arg(firstBefore - anchorBase));
        return;
    }

    QString action;
    qlonglong index = -1;
    // The number is a place in shownRows here, not the one in the document. The bounds matter
    // because the rows may have shrunk since the link was made.
    if (!rowLink(fragment, &action, &index) || index < 0 || index >= shownRows.size())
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
        // Quote, recall and jump were handled above without a client; the actions that follow
        // dereference it.
        return;
    } else if (action == QLatin1String("retry")) {
        client->retryMessage(group, id);
    } else if (action == QLatin1String("star")) {
        client->setFavorite(group, from, id, !message.value("favorite").toBool(false));
    } else if (action == QLatin1String("react")) {
        pickReaction(message);
    } else if (action == QLatin1String("media")) {
        // A voice message plays within the transcript, while other kinds open in a window of their
        // own call; save below differs by the last argument.
        if (message.value("attachment").toObject().value("kind").toString() == QLatin1String("voice"))
            playVoice(message);
        else
            Media::openAttachment(browser->window(), *client, group, message, false);
    } else if (action == QLatin1String("save")) {
        Media::openAttachment(browser->window(), *client, group, message, true);
    } else if (action == QLatin1String("report")) {
        openReportFor(message);
    }
}

void Transcript::followAnchor(const QUrl& url)
{
    // A link of the document names its row from the document's first numbered row.
    QString action;
    qlonglong number = 0;
    // With a base of 60 and row 61 on top, document number 40 means row 100 and becomes 39, its
    // place in shownRows. "more" is no row link and passes unchanged.
    if (url.isRelative() && rowLink(url.fragment(), &action, &number)) {
        QUrl shown = url;
        shown.setFragment(action + QString::number(number + anchorBase - shownFirst));
        activateLink(shown);
        return;
    }
    activateLink(url);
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
    // Emptied first, so a row rendered while the player stops no longer counts as playing. The
    // source is released before the directory, because a QTemporaryDir by default deletes its
    // files when its last owner lets go.
    playingBlob.clear();
    if (player) {
        player->stop();
        player->setSource(QUrl());
    }
    clipDirectory.reset();
}

void Transcript::renderAgain()
{
    // Repeats the last render for changes that lie outside the rows. As long as the look holds,
    // this comes down to the voice rows. Before the first render there is no conversation and
    // nothing happens.
    if (!conversation.isEmpty())
        render(conversation, selfUid, allRows, names);
}
