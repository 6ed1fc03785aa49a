// The transcript edits only the rows that changed; whatever the edits, the
// document must be the one a fresh render of the same rows gives, and every
// link of it must still reach the row it sits in.

#include "conversation_view/transcript.h"

#include <QApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextFrame>
#include <QTextTable>

#include <functional>

namespace {

const QString self = QStringLiteral("me-1");
const QString peer = QStringLiteral("peer-1");

QJsonObject message(int n, qint64 created)
{
    const bool mine = n % 3 == 0;
    return {{"id", QString("m%1").arg(n)}, {"from", mine ? self : peer}, {"to", mine ? peer : self},
            {"text", QString("row %1").arg(n)}, {"created", created}, {"status", mine ? "accepted" : "received"}};
}

QJsonArray conversation(int count)
{
    QJsonArray rows;
    const qint64 start = QDateTime(QDate(2024, 3, 5), QTime(9, 0)).toSecsSinceEpoch();
    for (int n = 0; n < count; ++n)
        rows.append(message(n, start + n * 100));
    return rows;
}

// The document's markup with the rows' numbers in their links left out: an
// edited document may name its rows from an earlier first row.
QString withoutRowNumbers(const QTextDocument* document)
{
    static const QRegularExpression numbers(QStringLiteral("(#(?:jump|media)|name=\"m)-?[0-9]+"));
    return document->toHtml().replace(numbers, QStringLiteral("\\1"));
}

// The href of the first link of the given kind in the document.
QString firstLink(const QTextDocument* document, const QString& kind)
{
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QString href = it.fragment().charFormat().anchorHref();
            if (href.startsWith(kind))
                return href;
        }
    }
    return {};
}

struct View {
    QTextBrowser browser;
    QLabel quote;
    Transcript* transcript = new Transcript(&browser, &quote, [](const QString&) {});
    View() { browser.resize(600, 400); }
    qsizetype tableCount() const { return browser.document()->rootFrame()->childFrames().size(); }
};

using Change = std::function<void(QJsonArray&)>;

} // namespace

Q_DECLARE_METATYPE(Change)

class TranscriptEditsTest : public QObject {
    Q_OBJECT

private slots:
    void editsMatchAFreshRender_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("moreSteps");
        QTest::addColumn<Change>("change");
        const Change append = [](QJsonArray& rows) { rows.append(message(int(rows.size()), 1709600000 + 99999)); };
        QTest::newRow("appended, window slides") << 50 << 0 << append;
        QTest::newRow("appended, all shown") << 20 << 0 << append;
        QTest::newRow("three appended after more") << 90 << 1 << Change([](QJsonArray& rows) {
            for (int k = 0; k < 3; ++k)
                rows.append(message(int(rows.size()), 1709600000 + 99999 + k));
        });
        QTest::newRow("status of a middle row") << 60 << 0 << Change([](QJsonArray& rows) {
            QJsonObject row = rows.at(45).toObject();
            row.insert("status", "accepted");
            row.insert("read", 2);
            row.insert("from", self);
            rows.replace(45, row);
        });
        QTest::newRow("time of the row above another") << 60 << 0 << Change([](QJsonArray& rows) {
            QJsonObject row = rows.at(50).toObject();
            row.insert("created", row.value("created").toInteger() - 3600);
            rows.replace(50, row);
        });
        QTest::newRow("last row gone") << 60 << 0 << Change([](QJsonArray& rows) { rows.removeLast(); });
        QTest::newRow("first shown row retracted") << 45 << 0 << Change([](QJsonArray& rows) {
            QJsonObject row = rows.at(5).toObject();
            row.insert("status", "retracted");
            rows.replace(5, row);
        });
        QTest::newRow("an older row gone") << 60 << 1 << Change([](QJsonArray& rows) { rows.removeAt(3); });
        QTest::newRow("nothing changed") << 60 << 1 << Change([](QJsonArray&) {});
        QTest::newRow("appended, new top row retracted") << 50 << 0 << Change([](QJsonArray& rows) {
            QJsonObject row = rows.at(11).toObject();
            row.insert("status", "retracted");
            rows.replace(11, row);
            rows.append(message(int(rows.size()), 1709600000 + 99999));
        });
        QTest::newRow("two appended, new top row an hour later") << 50 << 0 << Change([](QJsonArray& rows) {
            QJsonObject row = rows.at(12).toObject();
            row.insert("created", row.value("created").toInteger() + 3600);
            rows.replace(12, row);
            for (int k = 0; k < 2; ++k)
                rows.append(message(int(rows.size()), 1709600000 + 99999 + k));
        });
    }
    void editsMatchAFreshRender()
    {
        QFETCH(int, rows);
        QFETCH(int, moreSteps);
        QFETCH(Change, change);
        QJsonArray list = conversation(rows);
        View edited;
        edited.transcript->render(peer, self, list, {{peer, "Peer"}});
        for (int step = 0; step < moreSteps; ++step)
            edited.transcript->activateLink(QUrl("#more"));
        // Once more as it is: the scroll bar that came with the rows has narrowed the view.
        edited.transcript->render(peer, self, list, {{peer, "Peer"}});
        change(list);
        edited.transcript->render(peer, self, list, {{peer, "Peer"}});

        // A fresh view at the same shown count, its last render a whole one: a changed
        // look renders every row again.
        View fresh;
        fresh.transcript->render(peer, self, list, {{peer, "Peer"}});
        for (int step = 0; step < moreSteps; ++step)
            fresh.transcript->activateLink(QUrl("#more"));
        fresh.transcript->group = true;
        fresh.transcript->render(peer, self, list, {{peer, "Peer"}});
        fresh.transcript->group = false;
        fresh.transcript->render(peer, self, list, {{peer, "Peer"}});
        QCOMPARE(edited.browser.document()->rootFrame()->childFrames().size(),
                 fresh.browser.document()->rootFrame()->childFrames().size());
        QCOMPARE(edited.browser.toPlainText(), fresh.browser.toPlainText());
        QCOMPARE(withoutRowNumbers(edited.browser.document()), withoutRowNumbers(fresh.browser.document()));
    }

    // A body changed in its words only is rendered anew, not taken for a changed
    // header or status line.
    void changedBodiesMatchAFreshRender_data()
    {
        QTest::addColumn<Change>("before");
        QTest::addColumn<Change>("after");
        const auto reactions = [](int count) {
            return Change([count](QJsonArray& rows) {
                QJsonArray people;
                for (int k = 0; k < count; ++k)
                    people.append(QString("u%1").arg(k));
                QJsonObject row = rows.at(46).toObject();
                row.insert("reactions", QJsonObject{{"+", people}});
                rows.replace(46, row);
            });
        };
        QTest::newRow("reaction count") << reactions(1) << reactions(2);
        QTest::newRow("words of the same width") << Change([](QJsonArray&) {}) << Change([](QJsonArray& rows) {
            QJsonObject row = rows.at(46).toObject();
            row.insert("text", "row 64");
            rows.replace(46, row);
        });
    }
    void changedBodiesMatchAFreshRender()
    {
        QFETCH(Change, before);
        QFETCH(Change, after);
        QJsonArray list = conversation(60);
        before(list);
        View edited;
        edited.transcript->render(peer, self, list, {});
        edited.transcript->render(peer, self, list, {});
        after(list);
        edited.transcript->render(peer, self, list, {});

        View fresh;
        fresh.transcript->render(peer, self, list, {});
        fresh.transcript->group = true;
        fresh.transcript->render(peer, self, list, {});
        fresh.transcript->group = false;
        fresh.transcript->render(peer, self, list, {});
        QCOMPARE(edited.browser.toPlainText(), fresh.browser.toPlainText());
        QCOMPARE(withoutRowNumbers(edited.browser.document()), withoutRowNumbers(fresh.browser.document()));
    }

    // In a group the header of the row that comes to the top carries its sender's
    // name beside the time it now shows.
    void groupHeadersAfterSliding_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("appended");
        QTest::newRow("a peer's row comes to the top") << 50 << 1;
        QTest::newRow("an own row comes to the top") << 51 << 1;
        QTest::newRow("window slides by three") << 50 << 3;
    }
    void groupHeadersAfterSliding()
    {
        QFETCH(int, rows);
        QFETCH(int, appended);
        QJsonArray list = conversation(rows);
        const QHash<QString, QString> names{{peer, "Peer"}};
        View edited;
        edited.transcript->group = true;
        edited.transcript->render(peer, self, list, names);
        edited.transcript->render(peer, self, list, names);
        for (int k = 0; k < appended; ++k)
            list.append(message(int(list.size()), 1709600000 + 99999 + k));
        edited.transcript->render(peer, self, list, names);

        // Its last render a whole one, after the scroll bar has narrowed the view.
        View fresh;
        fresh.transcript->render(peer, self, list, names);
        fresh.transcript->group = true;
        fresh.transcript->render(peer, self, list, names);
        QCOMPARE(edited.tableCount(), 40);
        QCOMPARE(edited.browser.toPlainText(), fresh.browser.toPlainText());
        QVERIFY(edited.browser.toPlainText().contains("Peer"));
        QCOMPARE(withoutRowNumbers(edited.browser.document()), withoutRowNumbers(fresh.browser.document()));
    }

    // Wherever the view stands, each row in it, cut at an edge or not, has its
    // bubble behind the body.
    void bubblesWhereverTheViewStands()
    {
        const QJsonArray list = conversation(100);
        View view;
        view.browser.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view.browser));
        view.transcript->render(peer, self, list, {});
        view.transcript->activateLink(QUrl("#more"));
        QCOMPARE(view.tableCount(), 80);
        const QList<QTextFrame*> frames = view.browser.document()->rootFrame()->childFrames();
        QScrollBar* bar = view.browser.verticalScrollBar();
        QVERIFY(bar->maximum() > 2 * view.browser.viewport()->height());
        int checked = 0;
        int cut = 0;
        // An odd step, so that the edges of the view cut through rows.
        for (int value = 0; value <= bar->maximum(); value += 37) {
            bar->setValue(value);
            const QImage shot = view.browser.viewport()->grab().toImage();
            for (qsizetype k = 0; k < frames.size(); ++k) {
                const QTextTableCell body = qobject_cast<QTextTable*>(frames.at(k))->cellAt(1, 1);
                const QRect first = view.browser.cursorRect(body.firstCursorPosition());
                const QRect last = view.browser.cursorRect(body.lastCursorPosition());
                // Inside the bubble, clear of its round corners and of the text.
                const int from = qMax(first.top() - 4, 0);
                const int to = qMin(last.bottom() + 5, shot.height() - 1);
                if (from > to)
                    continue;
                const bool mine = (20 + k) % 3 == 0;
                QCOMPARE(shot.pixelColor(first.left() - 6, (from + to) / 2).name(), mine ? "#dbedfc" : "#edf1f6");
                ++checked;
                if (first.top() - 8 < 0 || last.bottom() + 9 >= shot.height())
                    ++cut;
            }
        }
        QVERIFY(checked > 80);
        QVERIFY(cut > 0);
    }

    // A link clicked in an edited document acts on the row it sits in, however
    // the shown rows moved since the document was rendered whole.
    void clickedLinksReachTheirRow_data()
    {
        QTest::addColumn<int>("appended");
        QTest::addColumn<int>("moreSteps");
        QTest::newRow("as rendered") << 0 << 0;
        QTest::newRow("window slid by three") << 3 << 0;
        QTest::newRow("older rows shown above") << 0 << 1;
        QTest::newRow("both") << 2 << 1;
    }
    void clickedLinksReachTheirRow()
    {
        QFETCH(int, appended);
        QFETCH(int, moreSteps);
        // The last row quotes row 5, which the shown rows leave out.
        QJsonArray list = conversation(100);
        QJsonObject quoting = list.at(99).toObject();
        quoting.insert("quoteId", "m5");
        quoting.insert("quoteFrom", peer);
        quoting.insert("quoteText", "earlier words");
        list.replace(99, quoting);
        View view;
        view.transcript->render(peer, self, list, {{peer, "Peer"}});
        // Once more as it is: the scroll bar that came with the rows has narrowed the view.
        view.transcript->render(peer, self, list, {{peer, "Peer"}});
        for (int step = 0; step < moreSteps; ++step)
            view.transcript->activateLink(QUrl("#more"));
        for (int k = 0; k < appended; ++k) {
            list.append(message(int(list.size()), 1709600000 + 99999 + k));
            view.transcript->render(peer, self, list, {{peer, "Peer"}});
        }
        const qsizetype shown = view.tableCount();
        QCOMPARE(shown, 40 + 40 * moreSteps);
        QVERIFY(!view.browser.toPlainText().contains("row 5\n"));

        // The click comes from the document, as a person's would.
        const QString link = firstLink(view.browser.document(), "#jump");
        QVERIFY(!link.isEmpty());
        emit view.browser.anchorClicked(QUrl(link));
        QCOMPARE(view.tableCount(), list.size() - 5);
        QVERIFY(view.browser.toPlainText().contains("row 5\n"));
    }
};

int main(int argc, char** argv)
{
    qputenv("TZ", "Asia/Shanghai");
    QApplication application(argc, argv);
    TranscriptEditsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_transcriptedits.moc"
