// Rendering and scrolling a conversation of 10,000 messages (fewer under the sanitizers), and the memory
// of a signed-in main window holding them beside a bare window.

#include "app/mainwindow.h"
#include "conversation_view/transcript.h"
#include "core/chatclient.h"
#include "support/benchmarktiming.h"
#include "support/clienttestbed.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include <unistd.h>

namespace {

// Messages in the conversation: 10,000, or a fifth of that in the slower sanitizer build.
constexpr int historyRows = sanitizedBuild ? 2000 : 10000;

// Every third row from the first on is the user's own (0, 3, 6 and so on) and marked accepted; the
// others come from the peer as received. Id and text count from 0, arrival and seq from 1, so
// message 9999 has arrival 10000.
QJsonArray conversationRows(const QString& self, const QString& peer, int count)
{
    QJsonArray rows;
    // The rows lie a minute apart and end one minute before now: with a count of 3 they were
    // created 180, 120 and 60 seconds ago.
    const qint64 start = QDateTime::currentSecsSinceEpoch() - count * 60;
    for (int n = 0; n < count; ++n) {
        const bool mine = n % 3 == 0;
        rows.append(QJsonObject{{"id", QString("m%1").arg(n)},
                                {"from", mine ? self : peer},
                                {"to", mine ? peer : self},
                                {"text", QString("message %1 with a link https://example.org/%1 and some words").arg(n)},
                                {"created", start + n * 60},
                                {"arrival", n + 1},
                                {"seq", n + 1},
                                {"status", mine ? "accepted" : "received"}});
    }
    return rows;
}

// Resident memory of this process in bytes.
qint64 residentBytes()
{
    QFile statm("/proc/self/statm");
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    // The second field of statm counts resident pages, hence the multiplication by the page size.
    // An unreadable file or a missing field gives 0.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

// A browser with a transcript, shown.
struct View {
    // The two widgets stand before transcript because members are initialised in the order of
    // their declaration, and the Transcript is given the addresses of both.
    QTextBrowser browser;
    QLabel quote;
    Transcript* transcript = new Transcript(&browser, &quote, [](const QString&) {});
    View()
    {
        browser.resize(640, 480);
        browser.show();
    }
};

} // namespace

class TranscriptBenchmark : public QObject {
    Q_OBJECT

    QTemporaryDir directory;
    // Built once with the test object, outside the timed loops. Tests that append rows do so on an
    // array of their own.
    const QJsonArray rows = conversationRows("me", "peer", historyRows);

private slots:
    void initTestCase()
    {
        QVERIFY(directory.isValid());
        isolateSettings(directory.path());
    }

    void renderTenThousand()
    {
        View view;
        QVERIFY(QTest::qWaitForWindowExposed(&view.browser));
        int round = 0;
        QBENCHMARK {
            // A new conversation each time: a whole render with fresh images and widths.
            view.transcript->render(QString("peer-%1").arg(++round), "me", rows, {});
        }
        // The space after the number keeps it whole: a search for "message 999 " does not match
        // "message 9999 ".
        QVERIFY(view.browser.toPlainText().contains(QString("message %1 ").arg(historyRows - 1)));
    }

    void newMessageAtTheEnd()
    {
        View view;
        QVERIFY(QTest::qWaitForWindowExposed(&view.browser));
        view.transcript->render("peer", "me", rows, {});
        QJsonArray grown = rows;
        QBENCHMARK {
            grown.append(conversationRows("me", "peer", 1).first());
            view.transcript->render("peer", "me", grown, {});
        }
    }

    // One new message with a short and with long stretches of the history shown:
    // only its row is rendered, whatever is shown above it.
    void newMessageWithRowsShown_data()
    {
        QTest::addColumn<int>("shown");
        QTest::newRow("40 shown") << 40;
        QTest::newRow("2,000 shown") << 2000;
        // The test function renders historyRows + 40 rows, so the sanitizer build has 2,040 of
        // them and could not show 10,000.
        if (historyRows >= 10000)
            QTest::newRow("10,000 shown") << 10000;
    }
    void newMessageWithRowsShown()
    {
        QFETCH(int, shown);
        View view;
        QVERIFY(QTest::qWaitForWindowExposed(&view.browser));
        // Forty rows more than the longest stretch shown, so that there is a row just above the
        // shown ones whose absence can be checked.
        const int total = historyRows + 40;
        QJsonArray grown = conversationRows("me", "peer", total);
        view.transcript->render("peer", "me", grown, {});
        // The first render shows 40 rows and each step adds 40 more: for 2,000 shown the loop runs
        // 49 times, as 40 + 49 * 40 = 2,000.
        for (int step = 40; step < shown; step += 40)
            view.transcript->activateLink(QUrl("#more"));
        // Once more as it is, so the scroll bar that came with the rows is no part of the figure.
        view.transcript->render("peer", "me", grown, {});
        // Together the two checks pin the shown count: with 40 of 10,040 rows shown, message 10000
        // must be there and message 9999 must not.
        QVERIFY(view.browser.toPlainText().contains(QString("message %1 ").arg(total - shown)));
        QVERIFY(!view.browser.toPlainText().contains(QString("message %1 ").arg(total - 1 - shown)));
        int added = 0;
        QBENCHMARK {
            QJsonObject row = grown.last().toObject();
            row.insert("id", QString("new-%1").arg(++added));
            row.insert("text", QString("fresh message %1").arg(added));
            grown.append(row);
            view.transcript->render("peer", "me", grown, {});
        }
        QVERIFY(view.browser.toPlainText().contains(QString("fresh message %1").arg(added)));
    }

    void moreStepsThroughIt()
    {
        View view;
        QVERIFY(QTest::qWaitForWindowExposed(&view.browser));
        int round = 0;
        QBENCHMARK {
            view.transcript->render(QString("peer-%1").arg(++round), "me", rows, {});
            for (int step = 0; step < 10; ++step)
                view.transcript->activateLink(QUrl("#more"));
        }
        // Ten steps on top of the first 40 rows make 440 shown, so of 10,000 rows the oldest one
        // in the document is message 9560.
        QVERIFY(view.browser.toPlainText().contains(QString("message %1 ").arg(historyRows - 440)));
    }

    void scrollingRepaintsBubbles()
    {
        View view;
        QVERIFY(QTest::qWaitForWindowExposed(&view.browser));
        view.transcript->render("peer", "me", rows, {});
        for (int step = 0; step < 5; ++step)
            view.transcript->activateLink(QUrl("#more"));
        QScrollBar* bar = view.browser.verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QBENCHMARK {
            for (int value = 0; value <= bar->maximum(); value += bar->pageStep() / 2) {
                bar->setValue(value);
                // repaint() paints at once. With update() the paints would wait for the event
                // loop, and several scroll positions could merge into one.
                view.browser.viewport()->repaint();
            }
        }
    }

    void memoryOfASignedInWindow()
    {
        const qint64 before = residentBytes();
        {
            QMainWindow bare;
            bare.resize(900, 620);
            bare.show();
            QVERIFY(QTest::qWaitForWindowExposed(&bare));
            qInfo("bare window: %lld KiB", (residentBytes() - before) / 1024);
        }

        ClientTestbed testbed;
        QVERIFY(testbed.isReady());
        testbed.pointWindowsHere();
        qputenv("VL_PROFILE_DIR", (directory.path() + "/profile").toUtf8());
        auto peer = testbed.registeredClient("benchpeer", "peer");
        QVERIFY(peer);

        // Taken after the testbed and the peer client are set up, so that the memory they use up
        // to here stays out of the window's figure.
        const qint64 start = residentBytes();
        MainWindow window;
        window.resize(900, 620);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* client = window.findChild<ChatClient*>();
        QVERIFY(registerThroughPage(&window, "benchowner", ClientTestbed::password));
        QVERIFY(testbed.makeFriends(*client, *peer));
        // The history is written straight into the store instead of being sent message by message.
        // The friendship comes first, because the whole store is read here, changed and saved
        // back. The arrivalCounter is set to the highest arrival among the rows.
        QJsonObject store = client->store();
        store.insert("messages", conversationRows(client->userId(), peer->userId(), historyRows));
        store.insert("arrivalCounter", historyRows);
        QVERIFY(client->saveStore(store));
        auto* list = named<QListWidget>(&window, "friendList");
        QTRY_COMPARE(list->count(), 1);
        list->setCurrentRow(0);
        // The memory is read only once the newest message is on display, so the figure includes
        // the rendered conversation and not just the stored rows.
        QTRY_VERIFY(named<QTextBrowser>(&window, "conversationBar")
                        ->toPlainText()
                        .contains(QString("message %1 ").arg(historyRows - 1)));
        qInfo("signed-in window with %d messages: %lld KiB", historyRows, (residentBytes() - start) / 1024);
    }
};

QTEST_MAIN(TranscriptBenchmark)
#include "tst_transcriptbenchmark.moc"
