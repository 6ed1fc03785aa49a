// The transcript without a client: which rows show, their times, names,
// status lines and bodies, the "more" link and the scroll position. Runs in
// China Standard Time.

#include "conversation_view/transcript.h"
#include "core/chatclient.h"

#include <QApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTextTable>

#include <memory>

namespace {

// Rows from this id count as the reader's own; message() derives the recipient and the status from
// it.
const QString self = QStringLiteral("me-1");
const QString peer = QStringLiteral("peer-1");

// The number makes the id, so rows drawn together need different ones: the default gives "m0", and
// tests pass 1, 2 and so on for the others. A created value of 0 stands for a row without a time.
QJsonObject message(const QString& from, qint64 created, const QString& text, int n = 0)
{
    return {{"id", QString("m%1").arg(n)}, {"from", from},       {"to", from == self ? peer : self},
            {"text", text},                 {"created", created}, {"status", from == self ? "accepted" : "received"}};
}

// The text as the document holds it: HTML folds wide and narrow blanks alike,
// "<br>" reads as a line break.
QString normalized(QString text)
{
    // QTextDocument holds a line break inside a paragraph as U+2028. It becomes a newline first,
    // because simplified() would otherwise fold it into a blank and join the lines. Each line is
    // then folded on its own: two wide blanks between words end up as one plain blank.
    text.replace(QChar(0x2028), '\n');
    QStringList lines = text.split('\n');
    for (QString& line : lines)
        line = line.simplified();
    return lines.join('\n');
}

// A browser, its quote bar and a transcript on them.
struct View {
    // Owns the browser and the label as their parent. It is declared first because the
    // initialisers below already use it.
    QWidget window;
    QTextBrowser* browser = new QTextBrowser(&window);
    QLabel* quote = new QLabel(&window);
    Transcript* transcript = new Transcript(browser, quote, [](const QString&) {});

    // A fixed size, so that line wrapping and the scroll range do not depend on a default.
    View() { browser->resize(600, 400); }

    // Each row shown is one top-level table, so the number of tables is the number of rows and
    // their order is the order on screen. Frames nested inside a table are not counted.
    QList<QTextTable*> tables() const
    {
        QList<QTextTable*> found;
        for (QTextFrame* frame : browser->document()->rootFrame()->childFrames())
            if (auto* table = qobject_cast<QTextTable*>(frame))
                found.append(table);
        return found;
    }
    static QString cellText(QTextTable* table, int row, int column)
    {
        // Selects from the first to the last position of the cell. selectedText() gives paragraph
        // breaks as U+2029, which normalized() folds into a blank.
        QTextCursor cursor = table->cellAt(row, column).firstCursorPosition();
        cursor.setPosition(table->cellAt(row, column).lastCursorPosition().position(), QTextCursor::KeepAnchor);
        return normalized(cursor.selectedText());
    }
    // Header, body and footer of the row at index, for own or other rows.
    QString header(int index, bool mine) const { return cellText(tables().at(index), 0, mine ? 0 : 1); }
    // The body is in column 1 for both kinds of row. Only the header and the footer change sides:
    // column 0 for own rows, column 1 for the others.
    QString body(int index) const { return cellText(tables().at(index), 1, 1); }
    QString footer(int index, bool mine) const { return cellText(tables().at(index), 2, mine ? 0 : 1); }
};

// Reads the text as local time, so the result depends on the time zone that main() sets.
qint64 at(const QString& local)
{
    return QDateTime::fromString(local, "yyyy-MM-dd HH:mm:ss").toSecsSinceEpoch();
}

} // namespace

// Each test draws into a View of its own, so nothing drawn by one can reach another. The rows are
// plain JSON handed to render(), and the result is read back from the document's tables, not from
// the HTML.
class TranscriptTest : public QObject {
    Q_OBJECT

private slots:
    void moreLinkShowsFortyMore()
    {
        View view;
        QJsonArray rows;
        // Exactly 40 rows fit without the link; the 41st, added below, is the first to bring it
        // up.
        for (int n = 0; n < 40; ++n)
            rows.append(message(peer, 0, QString("row %1").arg(n), n));
        view.transcript->render(peer, self, rows, {{peer, "Peer"}});
        QCOMPARE(view.tables().size(), 40);
        QVERIFY(!view.browser->toPlainText().contains("加载较早消息"));
        rows.append(message(peer, 0, "row 40", 40));
        view.transcript->render(peer, self, rows, {{peer, "Peer"}});
        QCOMPARE(view.tables().size(), 40);
        QVERIFY(view.browser->toPlainText().startsWith("加载较早消息"));
        // The newest 40 of the 41 are shown, so "row 0" is the one left out and "row 1" is on top.
        QCOMPARE(view.body(0), QString("row 1"));
        // One activation is enough to reach the last hidden row, after which the link has nothing
        // more to offer and goes.
        view.transcript->activateLink(QUrl("#more"));
        QCOMPARE(view.tables().size(), 41);
        QCOMPARE(view.body(0), QString("row 0"));
        QVERIFY(!view.browser->toPlainText().contains("加载较早消息"));
    }

    void timeHeaders_data()
    {
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("second");
        QTest::addColumn<QString>("firstTime");
        QTest::addColumn<QString>("secondTime");
        const qint64 noon = at("2024-03-05 12:00:00");
        // The limit is tested from both sides: a gap of 299 seconds shares the first time, and one
        // of 300 seconds shows its own.
        QTest::newRow("299 s: one time") << noon << noon + 299 << "03-05 12:00" << "";
        QTest::newRow("300 s: two times") << noon << noon + 300 << "03-05 12:00" << "03-05 12:05";
        // Times may run backwards between neighbouring rows; a step of 200 seconds back does not
        // bring up a new time either.
        QTest::newRow("earlier second row within 299 s") << noon << noon - 200 << "03-05 12:00" << "";
        // Only 100 seconds apart, well under the limit, but the date changes in between, so the
        // second time is shown.
        QTest::newRow("100 s across midnight") << at("2024-03-05 23:59:10") << at("2024-03-06 00:00:50")
                                                << "03-05 23:59" << "03-06 00:00";
        // A row without a time shows none, and the next row then has no earlier time to share, so
        // it shows its own.
        QTest::newRow("no time without created") << qint64(0) << noon << "" << "03-05 12:00";
        // Built from the current date, because rows of today leave out the day. Half past midnight
        // plus an hour stays within the same day, and the hour is long enough for a second time.
        const qint64 today = QDateTime(QDate::currentDate(), QTime(0, 30)).toSecsSinceEpoch();
        QTest::newRow("today is HH:mm") << today << today + 3600 << "00:30" << "01:30";
    }
    void timeHeaders()
    {
        QFETCH(qint64, first);
        QFETCH(qint64, second);
        QFETCH(QString, firstTime);
        QFETCH(QString, secondTime);
        View view;
        view.transcript->render(peer, self, {message(peer, first, "a"), message(peer, second, "b", 1)}, {});
        QCOMPARE(view.header(0, false), firstTime);
        QCOMPARE(view.header(1, false), secondTime);
    }

    void statusTexts_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QString>("status");
        // The first matching rule wins: a row still waiting to be sent says so even though it
        // carries a read count.
        QTest::newRow("pending") << QJsonObject{{"status", "pending"}, {"read", 2}} << "等待发送";
        QTest::newRow("failed") << QJsonObject{{"status", "failed"}} << "发送失败";
        // Reads come before deliveries, which come before the plain acceptance. A count of 0 is
        // passed over, as the next two rows show.
        QTest::newRow("read") << QJsonObject{{"read", 2}, {"delivered", 3}} << "2 台已读";
        QTest::newRow("delivered") << QJsonObject{{"read", 0}, {"delivered", 3}} << "3 台已送达";
        QTest::newRow("accepted") << QJsonObject{{"read", 0}, {"delivered", 0}} << "服务器已接收";
        QTest::newRow("retracted shows none") << QJsonObject{{"status", "retracted"}} << "";
        QTest::newRow("undecryptable shows none") << QJsonObject{{"undecryptable", true}} << "";
    }
    void statusTexts()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QString, status);
        QJsonObject own = message(self, 100, "hello");
        // The changes are laid over an accepted own row: keys that exist are replaced and new ones
        // are added.
        for (auto it = changes.begin(); it != changes.end(); ++it)
            own.insert(it.key(), it.value());
        View view;
        view.transcript->render(peer, self, {own, message(peer, 100, "theirs", 1)}, {});
        QCOMPARE(view.footer(0, true), status);
        QCOMPARE(view.footer(1, false), QString());  // other people's rows never show a status
    }

    void namesOnlyForOthersInGroups()
    {
        View view;
        view.transcript->group = true;
        // Created is 0 throughout, so no time gets into the header and it holds the name alone.
        // "u-3" is missing from the names given to render(), so its id stands in for the name.
        const QJsonArray rows{message("u-2", 0, "a"), message("u-3", 0, "b", 1), message(self, 0, "c", 2)};
        view.transcript->render("g-1", self, rows, {{"u-2", "Bea"}});
        QCOMPARE(view.header(0, false), QString("Bea"));
        QCOMPARE(view.header(1, false), QString("u-3"));
        QCOMPARE(view.header(2, true), QString());
        View direct;
        // The name is known here as well, but a private conversation has only one other person, so
        // the header stays empty.
        direct.transcript->render(peer, self, {message(peer, 0, "a")}, {{peer, "Peer"}});
        QCOMPARE(direct.header(0, false), QString());
    }

    void bodies_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QString>("body");
        const QString blob = "0123456789abcdef0123456789abcdef";
        // Builds a voice row that differs only in its length, so that the cases below test how the
        // length is shown.
        const auto voice = [&](qint64 ms) {
            return QJsonObject{{"attachment", QJsonObject{{"kind", "voice"}, {"blob", blob}, {"durationMs", ms}}},
                               {"text", ""}};
        };
        // Seconds are rounded up: 1 ms and 1000 ms both show 1, and 1001 ms shows 2. A length of 0
        // shows a general word instead of a number, and 400000 ms, which is 400 seconds, shows
        // 301, so the figure is capped.
        QTest::newRow("voice 0 ms") << voice(0) << "▶\u3000\u3000语音\u3000播放语音\u2028";
        QTest::newRow("voice 1 ms") << voice(1) << "▶\u3000\u30001 秒\u3000播放语音\u2028";
        QTest::newRow("voice 1000 ms") << voice(1000) << "▶\u3000\u30001 秒\u3000播放语音\u2028";
        QTest::newRow("voice 1001 ms") << voice(1001) << "▶\u3000\u30002 秒\u3000播放语音\u2028";
        QTest::newRow("voice 400000 ms") << voice(400000) << "▶\u3000\u3000301 秒\u3000播放语音\u2028";
        // The name shown is a cleaned one: the part up to the slash is dropped and the colon
        // becomes an underscore, which turns "a/r:eport.pdf" into "r_eport.pdf". The size of 2048
        // bytes reads 2.00 KiB.
        const QJsonObject file{{"kind", "file"}, {"blob", blob}, {"name", "a/r:eport.pdf"}, {"size", 2048}};
        // A text equal to the raw name is no caption and is not repeated under the file; the next
        // case has a different text, which is.
        QTest::newRow("file named by its text") << QJsonObject{{"attachment", file}, {"text", "a/r:eport.pdf"}}
                                                << "r_eport.pdf · 2.00 KiB";
        QTest::newRow("file with caption")
            << QJsonObject{{"attachment", file}, {"text", "see this"}} << "r_eport.pdf · 2.00 KiB\u2028see this";
        // Entities in a name stay as typed: the name shown is the name saved.
        for (const QString& name : {QString("a&#x202E;fdp.exe"), QString("x&lt;b&gt;")}) {
            QJsonObject named = file;
            named.insert("name", name);
            QTest::newRow(qPrintable("file named " + name))
                << QJsonObject{{"attachment", named}, {"text", name}} << name + " · 2.00 KiB";
        }
        // Two changes on the same file: relayOnly adds the note about live transfer, and the kind
        // "video" adds the link to play it.
        QJsonObject relayed = file;
        relayed.insert("relayOnly", true);
        relayed.insert("kind", "video");
        QTest::newRow("live video") << QJsonObject{{"attachment", relayed}, {"text", "a/r:eport.pdf"}}
                                    << "r_eport.pdf · 2.00 KiB · 在线传送\u3000播放视频";
        // Covers each kind of mention at once: "*" for all members, the reader, a named member and
        // an unknown id, which is left out. The name "B<e>" comes from bodies() and must appear as
        // typed, not as markup.
        QTest::newRow("mentions") << QJsonObject{{"mentions", QJsonArray{"*", self, "u-2", "u-9"}}, {"text", "hi"}}
                                  << "@全体成员 @我 @B<e>\u2028hi";
        // With no mention left to show, there must be no empty line above the text.
        QTest::newRow("unknown mention only") << QJsonObject{{"mentions", QJsonArray{"u-9"}}, {"text", "hi"}} << "hi";
        // A quote id without quoted text means that the original cannot be shown, so a note takes
        // its place.
        QTest::newRow("quote gone") << QJsonObject{{"quoteId", "q"}, {"text", "hi"}} << "原消息不可见\u2028hi";
        QTest::newRow("quote") << QJsonObject{{"quoteId", "q"}, {"quoteText", "<x>"}, {"text", "hi"}}
                               << "引用：<x>\u2028hi";
        // The number is the length of each list of people. The order follows the sorted keys of
        // QJsonObject, so "<3" comes before the thumb although it was added second.
        QTest::newRow("reactions") << QJsonObject{{"reactions", QJsonObject{{"👍", QJsonArray{"a", "b"}}, {"<3", QJsonArray{"c"}}}},
                                                  {"text", "hi"}}
                                   << "hi\u3000<3 × 1\u3000👍 × 2";
        // The reaction looks like a marker of QString::arg(). If the text were filled in step by
        // step, the count would replace the reaction itself and "%1 × 3" would not come out.
        QTest::newRow("reaction named like a placeholder")
            << QJsonObject{{"reactions", QJsonObject{{"%1", QJsonArray{"a", "b", "c"}}}}, {"text", "hi"}}
            << "hi\u3000%1 × 3";
        // The row still carries a quote, a mention and a text, and none of them may show beside
        // the note.
        QTest::newRow("retracted shows only the note")
            << QJsonObject{{"status", "retracted"}, {"quoteId", "q"}, {"mentions", QJsonArray{"*"}}, {"text", "gone"}}
            << "消息已撤回";
        QTest::newRow("undecryptable shows one line")
            << QJsonObject{{"undecryptable", true}, {"quoteId", "q"}, {"mentions", QJsonArray{"*"}}}
            << "此消息无法解密。";
    }
    void bodies()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QString, body);
        // The base row has an empty text and no time, so the body holds only what the changes
        // bring in.
        QJsonObject row = message(peer, 0, "");
        for (auto it = changes.begin(); it != changes.end(); ++it)
            row.insert(it.key(), it.value());
        View view;
        view.transcript->render(peer, self, {row}, {{"u-2", "B<e>"}});
        // The expected text is folded in the same way as the document, so the wide blanks and line
        // breaks written above compare equal.
        QCOMPARE(view.body(0), normalized(body));
    }

    void unplayedVoiceNeedsAClient()
    {
        // Declared before the client, so the folder outlives it. The variable below must be set
        // before the client is created.
        QTemporaryDir profile;
        QVERIFY(profile.isValid());
        qputenv("VL_PROFILE_DIR", profile.path().toUtf8());
        ChatClient client;
        const QJsonObject voice{{"kind", "voice"}, {"blob", "0123456789abcdef0123456789abcdef"}, {"durationMs", 2000}};
        QJsonObject theirs = message(peer, 0, "");
        theirs.insert("attachment", voice);
        QJsonObject mine = message(self, 0, "", 1);
        mine.insert("attachment", voice);
        View view;
        view.transcript->render(peer, self, {theirs, mine}, {});
        // Without a client there is nothing to ask whether the message was played, so no mark is
        // shown.
        QVERIFY(!view.body(0).contains("未听"));
        view.transcript->client = &client;
        // The extra row makes this call differ from the first one, because rendering unchanged
        // rows leaves the document as it is.
        view.transcript->render(peer, self, {theirs, mine, message(peer, 0, "", 2)}, {});
        QVERIFY(view.body(0).contains("播放语音 未听"));
        // The reader's own voice message does not get the mark, even with a client present.
        QVERIFY(!view.body(1).contains("未听"));
    }

    void unchangedRenderLeavesTheDocument()
    {
        View view;
        QJsonArray rows{message(peer, 0, "a")};
        view.transcript->render(peer, self, rows, {});
        // Attached after the first render, so it records only what the second call does. Not a
        // single change may occur.
        QSignalSpy changes(view.browser->document(), &QTextDocument::contentsChanged);
        view.transcript->render(peer, self, rows, {});
        QCOMPARE(changes.count(), 0);
    }

    void bottomStaysBottomAndReadersKeepTheirPlace()
    {
        View view;
        view.window.show();
        // The scroll range depends on the finished layout, so the window has to be on screen
        // first.
        QVERIFY(QTest::qWaitForWindowExposed(&view.window));
        QJsonArray rows;
        for (int n = 0; n < 30; ++n)
            rows.append(message(n % 2 ? self : peer, 0, QString("line %1").arg(n), n));
        view.transcript->render(peer, self, rows, {});
        QScrollBar* bar = view.browser->verticalScrollBar();
        // Without a real scroll range, the comparisons below would only compare 0 with 0.
        QVERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());
        rows.append(message(peer, 0, "newest", 30));
        view.transcript->render(peer, self, rows, {});
        QCOMPARE(bar->value(), bar->maximum());
        // Away from the bottom, the reader's position counts: the bar must keep its value although
        // the new row makes the document longer.
        bar->setValue(bar->maximum() / 3);
        const int reading = bar->value();
        rows.append(message(peer, 0, "even newer", 31));
        view.transcript->render(peer, self, rows, {});
        QCOMPARE(bar->value(), reading);
    }

    void bubbleColours_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("mine");
        QTest::addColumn<QString>("theirs");
        QTest::newRow("light") << false << "#f5f7fa" << "#dbedfc" << "#edf1f6";
        QTest::newRow("dark") << true << "#1b2028" << "#234a64" << "#303b49";
    }
    void bubbleColours()
    {
        QFETCH(bool, dark);
        QFETCH(QString, background);
        QFETCH(QString, mine);
        QFETCH(QString, theirs);
        // The palette belongs to the whole application, so it is kept and put back for the tests
        // that follow.
        const QPalette original = QApplication::palette();
        QPalette palette = original;
        // A dark window with light text, or the reverse, is all that tells the transcript which
        // set of colours to use.
        palette.setColor(QPalette::Window, QColor(dark ? "#202428" : "#f0f0f0"));
        palette.setColor(QPalette::WindowText, QColor(dark ? "#f0f0f0" : "#202428"));
        QApplication::setPalette(palette);
        {
            View view;
            view.window.resize(600, 400);
            view.window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view.window));
            view.transcript->render(peer, self, {message(peer, 0, "theirs"), message(self, 0, "mine", 1)}, {});
            // Reads the colours from the painted picture, not from the HTML. Every second pixel in
            // both directions is enough, since the bubbles and the background are filled areas;
            // blended shades at the edges of letters do no harm, as only the presence of the three
            // colours is checked.
            const QImage shot = view.browser->viewport()->grab().toImage();
            QSet<QString> colours;
            for (int y = 0; y < shot.height(); y += 2)
                for (int x = 0; x < shot.width(); x += 2)
                    colours.insert(shot.pixelColor(x, y).name());
            QVERIFY(colours.contains(background));
            QVERIFY(colours.contains(mine));
            QVERIFY(colours.contains(theirs));
        }
        // The view is already gone at the end of the block above, so it does not have to react to
        // this change.
        QApplication::setPalette(original);
    }

    void newConversationStartsAfresh()
    {
        View view;
        QJsonArray rows;
        for (int n = 0; n < 50; ++n)
            rows.append(message(peer, 0, QString("r%1").arg(n), n));
        view.transcript->render(peer, self, rows, {});
        // Widens the view to all 50 rows, so that the return to 40 below can be seen.
        view.transcript->activateLink(QUrl("#more"));
        QCOMPARE(view.tables().size(), 50);
        QTextDocument* before = view.browser->document();
        // The same rows under another conversation id: render() draws what it is given, and the id
        // alone decides that this is a new conversation. It gets a new document and the limit
        // starts at 40 again.
        view.transcript->render("peer-2", self, rows, {});
        QVERIFY(view.browser->document() != before);
        QCOMPARE(view.tables().size(), 40);
        // An empty conversation id with no rows clears the view.
        view.transcript->render(QString(), QString(), {}, {});
        QCOMPARE(view.tables().size(), 0);
    }

    // Closed while shown: the viewport's last events still reach the filter
    // after the browser has begun to go, and must not call into it (the
    // sanitizer build reports such a call).
    void closingWhileShown()
    {
        // Held by pointer so that it can be destroyed in the middle of the test, while its window
        // is on screen.
        auto view = std::make_unique<View>();
        view->transcript->render(peer, self, QJsonArray{message(peer, 0, "bye", 1)}, {});
        view->window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view->window));
        // QPointer turns null when its object is destroyed, so the last check proves that the
        // transcript goes together with the view and is not left behind.
        const QPointer<Transcript> transcript = view->transcript;
        view.reset();
        QVERIFY(!transcript);
    }
};

int main(int argc, char** argv)
{
    // Written by hand because the time zone has to be set before any local time is computed. The
    // expected hours then hold on any machine.
    qputenv("TZ", "Asia/Shanghai");
    QApplication application(argc, argv);
    TranscriptTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_transcript.moc"
