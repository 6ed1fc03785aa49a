// Keystrokes in the local history search over a large message store: every
// keystroke searches the whole store and lists at most 80 results.

#include "app/historysearch.h"
#include "core/chatclient.h"
#include "support/benchmarktiming.h"
#include "support/clienttestbed.h"

#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTimer>

// Measures how long the search dialog takes to follow typing, for several store sizes and for
// queries with many matches or none. One signed-in client serves all cases, and each case replaces
// the messages in its store before opening the dialog. The typing runs from a timer inside the
// dialog's event loop, because openHistorySearch blocks until the dialog is closed.
class HistorySearchBenchmark : public QObject {
    Q_OBJECT

    std::unique_ptr<ClientTestbed> testbed;
    std::unique_ptr<ChatClient> client;

private slots:
    void initTestCase()
    {
        testbed = std::make_unique<ClientTestbed>();
        QVERIFY(testbed->isReady());
        client = testbed->registeredClient("searcher");
        QVERIFY(client);
        QVERIFY(ClientTestbed::quiesce(*client));
    }

    void keystroke_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("typed");
        for (int size : benchmarkStoreSizes()) {
            // "note 1" matches every number that begins with 1, such as 1, 10 to 19 and 100 to
            // 199.
            QTest::addRow("%d messages, many matches", size) << size << "note 1";
            QTest::addRow("%d messages, no match", size) << size << "absent";
        }
    }

    void keystroke()
    {
        QFETCH(int, size);
        QFETCH(QString, typed);
        const QString self = client->userId();
        // Rows are one second apart, so the last one is dated a second before now.
        const qint64 start = QDateTime::currentSecsSinceEpoch() - size;
        QJsonArray messages;
        for (int n = 0; n < size; ++n) {
            const bool mine = n % 2;
            messages.append(QJsonObject{{"id", QString("m%1").arg(n)}, {"from", mine ? self : "peer-1"},
                                        {"to", mine ? "peer-1" : self}, {"text", QString("note %1").arg(n)},
                                        {"status", "received"}, {"created", start + n}, {"arrival", n + 1}});
        }
        QJsonObject next = client->store();
        next.insert("messages", messages);
        QVERIFY(client->saveStore(next));

        bool ran = false;
        QTimer::singleShot(0, qApp, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            auto* query = dialog->findChild<QLineEdit*>("historyQuery");
            auto* results = dialog->findChild<QListWidget*>("historyResults");
            // Typed before the timed block, so that the measurement covers only the rounds below.
            QTest::keyClicks(query, typed);
            const int listed = results->count();
            // Each round is two keystrokes, each a full search: one more
            // character, then the same character taken back.
            QBENCHMARK {
                QTest::keyClick(query, Qt::Key_0);
                QTest::keyClick(query, Qt::Key_Backspace);
            }
            // Taking the character back restores the query, so the count must be the same as
            // before the rounds.
            QCOMPARE(results->count(), listed);
            ran = true;
            dialog->reject();
        });
        openHistorySearch(nullptr, *client, false);
        // A failed check in the callback leaves only the callback, so this confirms that it got to
        // its end.
        QVERIFY(ran);
    }
};

QTEST_MAIN(HistorySearchBenchmark)
#include "tst_historysearchbenchmark.moc"
