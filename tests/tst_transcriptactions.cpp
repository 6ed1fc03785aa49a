// What a person does with transcript messages: anchors and their grammar, the
// quote bar, reactions, recall, jumps, reports, web links, the message menu by
// mouse and keyboard, and "复制". Reactions go through a real signed-in client.

#include "conversation_view/transcript.h"
#include "core/chatclient.h"
#include "support/chatclientprobe.h"
#include "support/clienttestbed.h"
#include "support/testhelpers.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QGlyphRun>
#include <QInputDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QTextLayout>
#include <QTextTable>

namespace {

// Milliseconds, so one minute. It is an upper bound for the polling checks on what goes through
// the real client: they go on as soon as their condition holds, and fail only when the minute is
// over.
constexpr int slow = 60000;
// Made-up ids for rows that are only rendered. The reactions test uses the uids of registered
// clients instead, because its messages really travel.
const QString self = QStringLiteral("me-1");
const QString peer = QStringLiteral("peer-1");

// Builds a message as the transcript takes it. The number n gives both the id and the time: n = 5
// is "m5", created five seconds after n = 0. A sender other than self makes the row incoming,
// addressed to self. Without a status, an own row is "accepted" and an incoming one "received", so
// a test names a status only when it matters.
QJsonObject row(const QString& from, const QString& text, int n, const QString& status = QString())
{
    return {{"id", QString("m%1").arg(n)},
            {"from", from},
            {"to", from == self ? peer : self},
            {"text", text},
            {"created", 1700000000 + n},
            {"status", status.isEmpty() ? (from == self ? "accepted" : "received") : status}};
}

// Sees what the transcript lets pass on the browser and its viewport: it is
// installed first, so it runs after the transcript. It swallows context menus,
// so that the browser's own never opens its blocking menu here.
class Probe : public QObject {
public:
    // Both objects are needed: mouse context menus are sent to the viewport, key presses to the
    // browser itself.
    explicit Probe(QTextBrowser* browser)
    {
        browser->viewport()->installEventFilter(this);
        browser->installEventFilter(this);
    }
    int contextMenus = 0;
    int menuKeys = 0;

protected:
    // Returning true ends the delivery, so the browser never sees a context menu event that got
    // this far. Key presses are counted and then let through.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::ContextMenu) {
            ++contextMenus;
            return true;
        }
        // Counts F10 with or without modifiers. A press of the Menu key is not counted, so
        // menuKeys says nothing about that key.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F10)
            ++menuKeys;
        return false;
    }
};

// Whether the font, with the fallbacks the system gives it, draws every
// character of text from a font that has it; a missing one is glyph 0, the box.
bool drawnFromAFont(const QString& text, const QFont& font)
{
    // The text must be laid out in a line before glyphRuns() has anything to return. Font fallback
    // takes place during that layout, which is why the check looks at the glyphs instead of asking
    // the one font given.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    for (const QGlyphRun& run : runs) {
        for (const quint32 glyph : run.glyphIndexes()) {
            if (glyph == 0)
                return false;
        }
    }
    // No runs at all means that nothing would be drawn, which counts as a failure too; an empty
    // text therefore gives false.
    return !runs.isEmpty();
}

// A main window holding a browser, its quote bar and a transcript, with the
// recall and report callbacks recorded.
struct View {
    // Declared first and so destroyed last: the window deletes its child widgets after the probe
    // and the two lists have gone.
    QMainWindow window;
    QWidget* central = new QWidget(&window);
    QTextBrowser* browser = new QTextBrowser(central);
    QLabel* quote = new QLabel(central);
    // Must stay above the transcript. Members are initialised in the order of their declaration,
    // and Qt calls the filter installed last first, so moving the probe below would let it see
    // events before the transcript could consume them.
    Probe probe{browser};
    QStringList recalls;
    QStringList reports;
    // The callback captures this and writes to recalls, so a View has to stay where it was built.
    Transcript* transcript = new Transcript(browser, quote, [this](const QString& id) { recalls.append(id); });

    View()
    {
        window.setCentralWidget(central);
        // No layout manages the central widget, so the browser keeps this size even when the
        // window is shown. Tests that never show the window still get a viewport with a definite
        // width and height for cursor positions and scrolling.
        browser->resize(600, 400);
        window.resize(640, 480);
        // Joins the arguments into one string that a data row can spell out, for example
        // "group|gid-1|peer-1|m1" for kind, target, sender and message id.
        transcript->report = [this](QMainWindow&, const QString& kind, const QString& target, const QString& sender,
                                    const QString& id) { reports.append(QStringList{kind, target, sender, id}.join('|')); };
    }

    // A shown message is one table directly under the root frame, so this is the number of
    // messages on screen and not the number passed to render(). Text outside tables, such as the
    // "more" link, does not count.
    int tableCount() const
    {
        int count = 0;
        for (QTextFrame* frame : browser->document()->rootFrame()->childFrames())
            count += qobject_cast<QTextTable*>(frame) ? 1 : 0;
        return count;
    }
    // Searches the window's descendants by object name and gives null when no message menu exists.
    QMenu* menu() const { return window.findChild<QMenu*>("messageActions"); }
    // The object names of the entries in menu order. The list is empty when there is no menu, so
    // "no menu at all" is expected in data rows as an empty list.
    QStringList menuKeys() const
    {
        QStringList keys;
        if (QMenu* shown = menu()) {
            for (QAction* action : shown->actions())
                keys.append(action->objectName());
        }
        return keys;
    }
    // Deletes the menu at once, because menu() would otherwise find the old one by its name when a
    // test opens the next. Actions taken from the menu are dangling afterwards and must be looked
    // up again. Without a menu it does nothing.
    void closeMenu()
    {
        if (QMenu* shown = menu()) {
            shown->close();
            delete shown;
        }
    }
    // The viewport point in the middle of the body of shown row `index`.
    QPoint bodyPoint(int index) const
    {
        // The index counts tables on screen, from 0 at the top, and must be below tableCount().
        // Cell (1, 1) is the second row and second column of the table. The result is in viewport
        // coordinates, as messageAt() and the mouse events expect.
        QList<QTextTable*> tables;
        for (QTextFrame* frame : browser->document()->rootFrame()->childFrames())
            if (auto* table = qobject_cast<QTextTable*>(frame))
                tables.append(table);
        QTextCursor cursor = tables.at(index)->cellAt(1, 1).firstCursorPosition();
        return browser->cursorRect(cursor).center();
    }
};

// Web links the system would open.
class UrlStub : public QObject {
    Q_OBJECT
public:
    // QDesktopServices calls the slot below by its name, "open", so this has to be a QObject with
    // a moc-generated slot of exactly that name and a QUrl parameter.
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

} // namespace

// The two signed-in clients are set up once and shared by the tests, while a test that shows
// messages builds its own View. Outside the reactions test, alice serves as the client that a
// transcript is given, and the rows are made up.
class TranscriptActionsTest : public QObject {
    Q_OBJECT

private:
    // Declared before the clients, so that the test bed is destroyed after them.
    std::unique_ptr<ClientTestbed> bed;
    std::unique_ptr<ChatClient> alice;
    std::unique_ptr<ChatClient> bob;
    QString aliceUid;
    QString bobUid;

    // Keeps the messages that bob sent or received, in the order alice's client lists them, ready
    // to be passed to render().
    QJsonArray aliceRowsWithBob()
    {
        QJsonArray rows;
        for (const QJsonValue& value : alice->messages()) {
            const QJsonObject message = value.toObject();
            if (message.value("from").toString() == bobUid || message.value("to").toString() == bobUid)
                rows.append(message);
        }
        return rows;
    }
    // Reads alice's store, where a reaction is a message of its own with the emoji as its text.
    // The result has one flag per stored reaction in store order: {true, false} means set and then
    // taken back.
    QList<bool> storedReactions(const QString& text)
    {
        QList<bool> adds;
        for (const QJsonValue& value : ChatClientProbe::store(*alice).value("messages").toArray()) {
            const QJsonObject message = value.toObject();
            if (message.value("kind").toString() == "reaction" && message.value("text").toString() == text)
                adds.append(message.value("add").toBool());
        }
        return adds;
    }

private slots:
    // A failed check in here makes QTest skip the test functions, so they can use both clients
    // without testing the pointers.
    void initTestCase()
    {
        bed = std::make_unique<ClientTestbed>();
        QVERIFY(bed->isReady());
        std::tie(alice, bob) = bed->registeredFriends("alice", "bob");
        QVERIFY(alice && bob);
        aliceUid = ChatClientProbe::uid(*alice);
        bobUid = ChatClientProbe::uid(*bob);
    }

    void cleanupTestCase()
    {
        // The clients go here explicitly, while the test bed they were made from still exists.
        alice.reset();
        bob.reset();
    }

    void anchorsThatDoNothing_data()
    {
        QTest::addColumn<QString>("anchor");
        QTest::addColumn<bool>("retracted");
        // Anchors tried on live rows: an index past the two rows, a negative one, one that is no
        // number, a wrong letter case, an unknown action, an index left out, and "#cancel" while
        // nothing is quoted.
        for (const char* anchor : {"#quote3", "#quote-1", "#quotex", "#Quote1", "#unknown1", "#quote", "#cancel"})
            QTest::newRow(anchor) << anchor << false;
        // These are well-formed and their index 0 exists; it is only the retracted state of that
        // row which must stop them.
        for (const char* action : {"quote", "recall", "jump", "star", "react", "media", "save", "report", "retry"})
            QTest::newRow(qPrintable(QString("%1 on a retracted row").arg(action)))
                << QString("#%1%2").arg(action).arg(0) << true;
    }
    void anchorsThatDoNothing()
    {
        QFETCH(QString, anchor);
        QFETCH(bool, retracted);
        View view;
        view.transcript->client = alice.get();
        // Row 0 carries a quote and an attachment even when retracted, so that "#jump0", "#media0"
        // and "#save0" have something to act on. Without them these anchors would do nothing for
        // the wrong reason.
        QJsonObject first = row(self, "mine", 0, retracted ? "retracted" : QString());
        first.insert("quoteId", "m1");
        first.insert("quoteFrom", peer);
        first.insert("attachment", QJsonObject{{"blob", QString(32, 'a')}, {"kind", "voice"}, {"name", "v.wav"}});
        view.transcript->render(peer, self, {first, row(peer, "theirs", 1)}, {});
        ModalAnswers answers;
        const int scroll = view.browser->verticalScrollBar()->value();
        view.transcript->activateLink(QUrl(anchor));
        // Lets work that was queued by the click run first, so that a late dialog or scroll would
        // still be noticed by the checks.
        QCoreApplication::processEvents();
        // isHidden() asks for the label's own state and not for that of its window, so the check
        // has a meaning although this window is never shown.
        QVERIFY(view.quote->isHidden());
        QVERIFY(view.transcript->quotedMessageId().isEmpty());
        QCOMPARE(answers.titles, QStringList());
        QVERIFY(view.recalls.isEmpty());
        QVERIFY(view.reports.isEmpty());
        QCOMPARE(view.tableCount(), 2);
        QCOMPARE(view.browser->verticalScrollBar()->value(), scroll);
        // The same anchor with a valid index of a live row does something.
        view.transcript->activateLink(QUrl("#quote1"));
        QCOMPARE(view.transcript->quotedMessageId(), QString("m1"));
    }

    void quoteBar_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("first 60 of 100") << QString(100, 'x') << QString(60, 'x');
        // Leading and trailing blanks go, and a run of line breaks or tabs becomes one blank.
        QTest::newRow("line breaks as blanks") << " a\n\nb\tc " << "a b c";
        QTest::newRow("markup literally") << "<b>bold</b> & co" << "&lt;b&gt;bold&lt;/b&gt; &amp; co";
        // The text is 58 letters, two blanks, a line break, two blanks and "z". Cutting at 60
        // leaves the letters and two blanks, which simplify to 58 letters. Simplifying first would
        // give 60 characters ending in " z", and the "z" would show.
        QTest::newRow("cut before simplification") << QString(58, 'y') + "  \n  z" << QString(58, 'y');
    }
    void quoteBar()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        View view;
        // Needed for isVisible() below, which is false for a child of a window that is not shown.
        view.window.show();
        view.transcript->render(peer, self, {row(peer, text, 0)}, {});
        view.transcript->activateLink(QUrl("#quote0"));
        QVERIFY(view.quote->isVisible());
        // The label shows rich text because of its cancel link, which is why the quoted text has
        // to arrive escaped. U+3000 is a full-width blank between the two parts.
        QCOMPARE(view.quote->text(), "引用：" + shown + "\u3000<a href='#cancel'>取消</a>");
        QCOMPARE(view.transcript->quotedSender(), peer);
        QCOMPARE(view.transcript->quotedMessageId(), QString("m0"));
        // Stands for a click on the cancel link, so the connection from the label to the
        // transcript is tested and not just clearQuote().
        emit view.quote->linkActivated("#cancel");
        QVERIFY(view.quote->isHidden());
        QVERIFY(view.transcript->quotedSender().isEmpty());
        QVERIFY(view.transcript->quotedMessageId().isEmpty());
    }

    void recall_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("switchConversation");
        QTest::addColumn<QStringList>("recalls");
        QTest::addColumn<int>("questions");
        // Row 1 is the peer's. Here no dialog may appear, so the empty answer is never used.
        QTest::newRow("another sender: no question") << 1 << "" << false << QStringList() << 0;
        QTest::newRow("own, No") << 0 << "&No" << false << QStringList() << 1;
        QTest::newRow("own, Yes") << 0 << "&Yes" << false << QStringList{"m0"} << 1;
        // Even a confirmed question recalls nothing once another conversation is on screen.
        QTest::newRow("own, Yes after a switch") << 0 << "&Yes" << true << QStringList() << 1;
    }
    void recall()
    {
        QFETCH(int, index);
        QFETCH(QString, answer);
        QFETCH(bool, switchConversation);
        QFETCH(QStringList, recalls);
        QFETCH(int, questions);
        View view;
        view.transcript->render(peer, self, {row(self, "mine", 0), row(peer, "theirs", 1)}, {});
        ModalAnswers answers;
        QString text;
        // Runs while the message box is open, that is, inside the activateLink() call below. This
        // is what makes it possible to switch the conversation between question and answer.
        answers.then([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            text = box ? box->text() : QString();
            // The expected text further down has no such suffix, so the test also fails if the box
            // has been given a default button.
            if (box && box->defaultButton())
                text += " (default)";
            if (switchConversation)
                view.transcript->render("peer-2", self, {row("peer-2", "other", 5)}, {});
            auto* button = box ? box->button(answer == "&Yes" ? QMessageBox::Yes : QMessageBox::No) : nullptr;
            if (button)
                button->click();
        });
        view.transcript->activateLink(QUrl(QString("#recall%1").arg(index)));
        QCOMPARE(answers.answered, questions);
        // Counts dialogs that no prepared answer was waiting for, such as a second question.
        QCOMPARE(answers.unexpected, 0);
        if (questions > 0) {
            QCOMPARE(answers.titles, QStringList{"撤回消息"});
            QCOMPARE(text, QString("撤回这条消息？发送后两分钟内可以撤回。"));
        }
        QCOMPARE(view.recalls, recalls);
    }

    void jump()
    {
        View view;
        QJsonArray rows;
        // Even rows are own and odd ones the peer's, so "m5", the target of the jump, really comes
        // from the peer that the quote names.
        for (int n = 0; n < 60; ++n)
            rows.append(row(n % 2 ? peer : self, QString("row %1").arg(n), n));
        QJsonObject quoting = rows.at(59).toObject();
        quoting.insert("quoteId", "m5");
        quoting.insert("quoteFrom", peer);
        quoting.insert("quoteText", "row 5");
        rows.replace(59, quoting);
        QJsonObject missing = rows.at(58).toObject();
        missing.insert("quoteId", "gone");
        missing.insert("quoteFrom", peer);
        missing.insert("quoteText", "gone");
        rows.replace(58, missing);
        view.transcript->render(peer, self, rows, {});
        // Of 60 rows the last 40 are shown, rows 20 to 59. Anchors count shown rows, so index 38
        // is row 58 and index 39 is row 59.
        QCOMPARE(view.tableCount(), 40);
        view.transcript->activateLink(QUrl("#jump38"));  // quotes a message that is gone
        QCOMPARE(view.tableCount(), 40);
        view.transcript->activateLink(QUrl("#jump39"));
        // Rows 5 to 59 make 55. The quoting row 59 has thereby moved from index 39 to index 54,
        // which the last jump uses.
        QCOMPARE(view.tableCount(), 55);  // just enough to hold row 5
        QVERIFY(view.browser->toPlainText().contains("row 5"));
        // The line break matters: "row 4" alone would also match "row 40", which is on screen.
        QVERIFY(!view.browser->toPlainText().contains("row 4\n"));
        // Already shown: the window stays.
        view.transcript->activateLink(QUrl("#jump54"));
        QCOMPARE(view.tableCount(), 55);
    }

    void report_data()
    {
        QTest::addColumn<bool>("group");
        QTest::addColumn<bool>("inMainWindow");
        QTest::addColumn<QStringList>("reports");
        QTest::newRow("private") << false << true << QStringList{"user|peer-1|peer-1|m1"};
        // In a group the target is the group, and the sender is still the person who wrote the
        // message.
        QTest::newRow("group") << true << true << QStringList{"group|gid-1|peer-1|m1"};
        QTest::newRow("no main window") << false << false << QStringList();
    }
    void report()
    {
        QFETCH(bool, group);
        QFETCH(bool, inMainWindow);
        QFETCH(QStringList, reports);
        View view;
        // Without a parent the browser has no main window above it, and the report callback, which
        // takes one, must not be called.
        if (!inMainWindow)
            view.browser->setParent(nullptr);
        view.transcript->client = alice.get();
        view.transcript->group = group;
        view.transcript->render(group ? "gid-1" : peer, self, {row(self, "mine", 0), row(peer, "theirs", 1)}, {});
        view.transcript->activateLink(QUrl("#report1"));
        QCOMPARE(view.reports, reports);
        // The window no longer owns the browser, so it has to be deleted here.
        if (!inMainWindow)
            delete view.browser;
    }

    void webLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https with host") << "https://example.org/a?b=c" << true;
        QTest::newRow("http with host") << "http://example.org" << true;
        QTest::newRow("ftp") << "ftp://example.org/file" << false;
        // The host is the same as in the accepted rows; the name and password before it are the
        // only reason to refuse the link.
        QTest::newRow("http with user information") << "http://user:pw@example.org/" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
    }
    void webLinks()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        UrlStub stub;
        // The refused schemes get the stub as well: a link that was wrongly opened is then
        // recorded instead of starting a program on the machine running the test.
        for (const char* scheme : {"http", "https", "ftp", "file"})
            QDesktopServices::setUrlHandler(scheme, &stub, "open");
        View view;
        view.transcript->render(peer, self, {row(peer, link, 0)}, {});
        view.transcript->activateLink(QUrl(link));
        // Comes before the comparison, because a failing QCOMPARE returns at once and would leave
        // the handlers pointing at a local object that is gone.
        for (const char* scheme : {"http", "https", "ftp", "file"})
            QDesktopServices::unsetUrlHandler(scheme);
        QCOMPARE(stub.opened.size(), opened ? 1 : 0);
    }

    void reactions()
    {
        QVERIFY(bob->sendText(aliceUid, "react to me", {}, {}));
        // The message has to reach alice's client before it can be rendered, and sending does not
        // wait for that.
        QTRY_VERIFY_WITH_TIMEOUT(!rowWithText(aliceRowsWithBob(), "react to me").isEmpty(), slow);
        View view;
        view.transcript->client = alice.get();
        const auto renderNow = [&] { view.transcript->render(bobUid, aliceUid, aliceRowsWithBob(), {}); };
        renderNow();
        // The message just received is the newest, so its table is the last one. The index stays
        // usable for the later choices because no further text is sent.
        const int index = view.tableCount() - 1;
        // Opens the chooser through its anchor, notes what it offers, picks a reaction and
        // accepts. With switchFirst the conversation changes before the dialog is accepted. A
        // failing QCOMPARE in here returns from the lambda only; the test is still marked as
        // failed.
        const auto choose = [&](const QString& reaction, bool switchFirst) {
            ModalAnswers answers;
            QString title;
            QStringList items;
            QStringList boxes;
            answers.then([&](QWidget* dialog) {
                auto* input = qobject_cast<QInputDialog*>(dialog);
                title = dialog->windowTitle() + "|" + (input ? input->labelText() : QString());
                auto* combo = dialog->findChild<QComboBox*>();
                for (int i = 0; combo && i < combo->count(); ++i) {
                    items.append(combo->itemText(i));
                    if (!drawnFromAFont(combo->itemText(i), combo->font()))
                        boxes.append(combo->itemText(i));
                }
                if (combo)
                    combo->setCurrentText(reaction);
                // Renders an empty foreign conversation, so the message for which the chooser was
                // opened is no longer on screen.
                if (switchFirst)
                    view.transcript->render("someone-else", aliceUid, {}, {});
                if (input)
                    input->accept();
            });
            view.transcript->activateLink(QUrl(QString("#react%1").arg(index)));
            QCOMPARE(answers.unexpected, 0);
            QCOMPARE(title, QString("表情回应|再次选择同一表情可取消"));
            // The heart is written with U+FE0F, which asks for its emoji form; without that
            // selector the strings would not be equal.
            QCOMPARE(items, QStringList({"👍", "\u2764\uFE0F", "🎉", "😂", "👀"}));
            // Each one is drawn from a font that has it, not as an empty box.
            QCOMPARE(boxes, QStringList());
        };
        choose("👍", false);
        QCOMPARE(storedReactions("👍"), QList<bool>{true});
        // Waits until alice's own uid is listed under the emoji. Rendering again after that gives
        // the transcript a row that already carries the reaction before the same one is chosen a
        // second time.
        QTRY_VERIFY_WITH_TIMEOUT(rowWithText(aliceRowsWithBob(), "react to me").value("reactions").toObject()
                                     .value("👍").toArray().contains(aliceUid), slow);
        renderNow();
        choose("👍", false);
        QCOMPARE(storedReactions("👍"), QList<bool>({true, false}));
        // A different emoji does not toggle the first: it gets a stored entry of its own.
        choose("😂", false);
        QCOMPARE(storedReactions("😂"), QList<bool>{true});
        // A conversation switch while the chooser is open drops the choice.
        renderNow();
        choose("👀", true);
        QVERIFY(storedReactions("👀").isEmpty());
    }

    void menuEntries_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("own");
        QTest::addColumn<bool>("group");
        QTest::addColumn<bool>("withClient");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("attachment");
        QTest::addColumn<QStringList>("keys");
        // The order is that of the menu, since the lists are compared entry by entry. An own
        // message has "report" in a group but not in a private conversation.
        const QStringList all{"copy", "quote", "recall", "star", "react", "report", "save"};
        QTest::newRow("pending own with text") << "pending" << true << false << true << "hi" << false << QStringList{"copy"};
        QTest::newRow("pending without text") << "pending" << true << false << true << "" << false << QStringList();
        QTest::newRow("failed own") << "failed" << true << false << true << "hi" << false << QStringList{"copy", "retry"};
        QTest::newRow("failed own without text") << "failed" << true << false << true << "" << false << QStringList{"retry"};
        QTest::newRow("failed other") << "failed" << false << false << true << "hi" << false << QStringList{"copy"};
        QTest::newRow("accepted own private") << "accepted" << true << false << true << "hi" << true
                                              << QStringList{"copy", "quote", "recall", "star", "react", "save"};
        QTest::newRow("accepted own group") << "accepted" << true << true << true << "hi" << true << all;
        QTest::newRow("received other private") << "received" << false << false << true << "hi" << false
                                                << QStringList{"copy", "quote", "star", "react", "report"};
        // Without a client, "star", "react", "report" and "save" are absent, even with an
        // attachment present; copying and quoting remain.
        QTest::newRow("received without client") << "received" << false << false << false << "hi" << true
                                                 << QStringList{"copy", "quote"};
        QTest::newRow("own without client") << "accepted" << true << false << false << "" << true
                                            << QStringList{"quote", "recall"};
        // The attachment is there on purpose: it must not bring "save" back, and the placeholder
        // must not be offered for copying or quoting.
        QTest::newRow("undecryptable placeholder") << "received" << false << false << true << "此消息无法解密。"
                                                   << true << QStringList{"report"};
        QTest::newRow("retracted") << "retracted" << true << false << true << "" << false << QStringList();
    }
    void menuEntries()
    {
        QFETCH(QString, status);
        QFETCH(bool, own);
        QFETCH(bool, group);
        QFETCH(bool, withClient);
        QFETCH(QString, text);
        QFETCH(bool, attachment);
        QFETCH(QStringList, keys);
        View view;
        view.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view.window));
        view.transcript->client = withClient ? alice.get() : nullptr;
        view.transcript->group = group;
        QJsonObject message = row(own ? self : peer, text, 0, status);
        if (attachment)
            message.insert("attachment", QJsonObject{{"blob", QString(32, 'b')}, {"kind", "file"}, {"name", "a.pdf"}});
        // The flag is set through the text of the data row, so the string must stay identical to
        // the one in menuEntries_data().
        if (text == "此消息无法解密。")
            message.insert("undecryptable", true);
        view.transcript->render(group ? "gid-1" : peer, self, {message}, {});
        const QPoint point = view.bodyPoint(0);
        // Confirms first that the point hits the message; otherwise an empty menu could simply
        // mean that the click missed.
        QCOMPARE(view.transcript->messageAt(point).value("id").toString(), QString("m0"));
        QContextMenuEvent event(QContextMenuEvent::Mouse, point, view.browser->viewport()->mapToGlobal(point));
        // sendEvent() delivers synchronously, and the menu opens without blocking, so its entries
        // can be read on the next line.
        QApplication::sendEvent(view.browser->viewport(), &event);
        QCOMPARE(view.menuKeys(), keys);
        // The menu is the window's: a style sheet over the transcript must not reach it.
        if (!keys.isEmpty())
            QCOMPARE(view.menu()->parentWidget(), &view.window);
        // True for a single data row, the one whose menu holds the full list.
        if (!keys.isEmpty() && status == "accepted" && own && group)
            QVERIFY(saveScreenshot(view.menu(), "message-menu.png"));
        // This also holds for rows with an empty list: a retracted message opens no menu of ours,
        // yet the browser's own must not appear in its place.
        QCOMPARE(view.probe.contextMenus, 0);  // a message was under the point: consumed
        view.closeMenu();
    }

    void favouriteLabel()
    {
        View view;
        view.transcript->client = alice.get();
        QJsonObject starred = row(peer, "x", 0);
        starred.insert("favorite", true);
        view.transcript->render(peer, self, {starred, row(peer, "y", 1)}, {});
        // Opens the menu directly, without a mouse event. The label follows the "favorite" field
        // of the message.
        view.transcript->showMessageActions(starred, view.bodyPoint(0));
        QCOMPARE(view.menu()->findChild<QAction*>("star")->text(), QString("取消收藏"));
        view.closeMenu();
        view.transcript->showMessageActions(row(peer, "y", 1), view.bodyPoint(1));
        QCOMPARE(view.menu()->findChild<QAction*>("star")->text(), QString("收藏"));
        view.closeMenu();
    }

    void emptySpaceKeepsTheBrowserMenu()
    {
        View view;
        view.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view.window));
        view.transcript->render(peer, self, {row(peer, "only", 0)}, {});
        // One short message fills only the top of the viewport, so a point five pixels above the
        // lower edge lies under it. The next check makes sure of that.
        const QPoint below(20, view.browser->viewport()->height() - 5);
        QVERIFY(view.transcript->messageAt(below).isEmpty());
        QContextMenuEvent event(QContextMenuEvent::Mouse, below, view.browser->viewport()->mapToGlobal(below));
        QApplication::sendEvent(view.browser->viewport(), &event);
        QVERIFY(!view.menu());
        QCOMPARE(view.probe.contextMenus, 1);  // passed on to the browser's own menu
    }

    void keyboardMenu_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("opens");
        QTest::newRow("Shift+F10") << int(Qt::Key_F10) << int(Qt::ShiftModifier) << true;
        QTest::newRow("Menu") << int(Qt::Key_Menu) << int(Qt::NoModifier) << true;
        QTest::newRow("F10 alone") << int(Qt::Key_F10) << int(Qt::NoModifier) << false;
        // One modifier too many must not open the menu, so the modifiers have to match exactly.
        QTest::newRow("Ctrl+Shift+F10") << int(Qt::Key_F10) << int(Qt::ControlModifier | Qt::ShiftModifier) << false;
    }
    void keyboardMenu()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, opens);
        View view;
        view.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view.window));
        QJsonArray rows;
        // One row more than the 40 that are shown at first. Row 0 is left out, which puts the
        // "more" link at the start of the document, and the newest message is "m40".
        for (int n = 0; n < 41; ++n)
            rows.append(row(peer, QString("row %1").arg(n), n));
        view.transcript->render(peer, self, rows, {});
        // The cursor stands on the "more" link, outside any message.
        QTextCursor start(view.browser->document());
        view.browser->setTextCursor(start);
        QVERIFY(view.transcript->messageAt(view.browser->cursorRect().center()).isEmpty());
        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
        // Goes to the browser and not to its viewport, as a real key press would with the browser
        // focused.
        QApplication::sendEvent(view.browser, &press);
        QCOMPARE(view.menu() != nullptr, opens);
        QCOMPARE(view.probe.menuKeys, opens ? 0 : 1);  // consumed only when a message was found
        if (opens) {
            // With the cursor outside the messages, the key moves it into the newest one and opens
            // the menu there, so that cursor and menu agree.
            QVERIFY(view.browser->textCursor().currentTable());
            QCOMPARE(view.transcript->messageAt(view.browser->cursorRect().center()).value("id").toString(),
                     QString("m40"));
        }
        view.closeMenu();
    }

    void entriesFindTheirMessageAgain()
    {
        View view;
        view.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view.window));
        // Has what a rendered text could lose or change: markup characters, a link and doubled
        // blanks. The copy must equal the stored text exactly.
        const QString stored = "<b>not bold</b> https://example.org  two  blanks";
        view.transcript->render(peer, self, {row(peer, stored, 0), row(peer, "second", 1)}, {});
        view.transcript->showMessageActions(row(peer, stored, 0), view.bodyPoint(0));
        QAction* copy = view.menu()->findChild<QAction*>("copy");
        QAction* quote = view.menu()->findChild<QAction*>("quote");
        // Makes sure that the text compared below was put there by this action and is not left
        // over.
        QApplication::clipboard()->clear();
        copy->trigger();
        QCOMPARE(QApplication::clipboard()->text(), stored);
        // Rows added before the message: "引用" still quotes it.
        view.transcript->render(peer, self, {row(peer, "new first", 7), row(peer, stored, 0), row(peer, "second", 1)}, {});
        // The message is now at index 1, and index 0 is "m7". An entry that had kept its old index
        // would quote the wrong message.
        quote->trigger();
        QCOMPARE(view.transcript->quotedMessageId(), QString("m0"));
        // Drops the quote, so that the empty id expected next shows that the action did nothing.
        view.transcript->clearQuote();
        // Withdrawn meanwhile: nothing.
        view.transcript->render(peer, self, {row(peer, "", 0, "retracted"), row(peer, "second", 1)}, {});
        // The same action from the menu opened at the start, triggered again after the row was
        // replaced.
        quote->trigger();
        QVERIFY(view.transcript->quotedMessageId().isEmpty());
        // Another conversation: nothing.
        view.transcript->render(peer, self, {row(peer, stored, 0)}, {});
        view.closeMenu();
        view.transcript->showMessageActions(row(peer, stored, 0), view.bodyPoint(0));
        quote = view.menu()->findChild<QAction*>("quote");
        // The row with id "m0" is still on screen, so a search by id alone would find it. Only the
        // conversation is different, and that must be enough to do nothing.
        view.transcript->render("peer-2", self, {row(peer, stored, 0)}, {});
        quote->trigger();
        QVERIFY(view.transcript->quotedMessageId().isEmpty());
        view.closeMenu();
    }

    // A browser destroyed with its transcript: no event of its viewport reaches
    // into the half-destroyed browser.
    void browserDestroyedWhileShown()
    {
        auto* window = new QWidget;
        auto* browser = new QTextBrowser(window);
        auto* quote = new QLabel(window);
        auto* transcript = new Transcript(browser, quote, [](const QString&) {});
        transcript->render(peer, self, {row(peer, "x", 0)}, {});
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The browser goes first and while visible, so the events of its destruction reach
        // whatever filters are still installed. There is nothing to compare afterwards: the test
        // passes if both deletions complete without a crash.
        delete browser;
        delete window;
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included below
// because classes with Q_OBJECT are defined in this source file itself.
QTEST_MAIN(TranscriptActionsTest)
#include "tst_transcriptactions.moc"
