// Live retranslation of an open main window when the interface language changes.

#include "app/mainwindow.h"
#include "kit/interfacelanguage.h"
#include "kit/livelanguage.h"
#include "support/windowtesting.h"
#include "support/xmlcatalogue.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTranslator>

#include <memory>

using LiveLanguage::SourceText;

namespace {

// What a full XML reader takes from a catalogue: the reference the quick reader must match.
QList<SourceText> readWithXmlReader(const QByteArray& xml)
{
    // Order and repeated entries are kept, because the comparison with the quick reader covers
    // both.
    QList<SourceText> texts;
    for (const auto& [context, source] : catalogueByXmlReader(xml))
        texts.append({context, source});
    return texts;
}

// Gives one line per entry, such as "C | a", so a failed QCOMPARE prints readable text and a
// difference in order or number shows up.
QByteArray describe(const QList<SourceText>& texts)
{
    QByteArray out;
    for (const SourceText& text : texts)
        out += text.context + " | " + text.source + "\n";
    return out;
}

// A text the conversation menu sets in the context "QObject": the same Chinese
// as the window's "会话", with an English of its own.
class ConversationMenuCatalogue : public QTranslator {
public:
    // switchTo sets this by hand, since this translator loads no file that could tell it the
    // language.
    QString language = "zh-Hans";

    // A QTranslator with no file loaded reports itself empty; this one computes its texts and so
    // has to say that it has some.
    bool isEmpty() const override { return false; }

    // A null result sends Qt on to the next translator and at last to the source text. In
    // "zh-Hans" the menu thus shows "会话" itself, in "en" it shows "Chats" and in "zh-Hant" "會話".
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        if (QByteArray(context) != "QObject" || QString::fromUtf8(source) != QString("会话"))
            return {};
        if (language == "en")
            return "Chats";
        return language == "zh-Hant" ? QString("會話") : QString();
    }
};

// The menu the conversation menu installs in a window's menu bar.
QMenu* conversationMenu(QWidget* window)
{
    // Recognises the menu by an action it owns and not by its title, which changes with the
    // language. Callers have to test for null.
    for (QMenu* menu : window->findChildren<QMenu*>()) {
        if (menu->findChild<QAction*>("selfConversation"))
            return menu;
    }
    return nullptr;
}

// Counts the actions added back to a menu bar: one per retranslation here.
class ActionsAdded : public QObject {
public:
    int count = 0;

protected:
    // Passes the event on after counting it, so the menu bar still handles the action as usual.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::ActionAdded)
            ++count;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

// The slots share one application, one catalogue and one current language. A slot that switches
// ends on "zh-Hans", because the next one builds its window from Chinese texts and expects to find
// them.
class LiveLanguageTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir directory;
    QTranslator applicationTranslator;
    ConversationMenuCatalogue menuCatalogue;

    // The menu's language is set first, so a text looked up during the switch already gets the new
    // one. A failed QVERIFY leaves just this helper; the calling slot runs on.
    void switchTo(const QString& code)
    {
        menuCatalogue.language = code;
        QVERIFY(setInterfaceLanguage(code));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(directory.isValid());
        // Settings and profile go to the temporary directory before a window is built, so the
        // user's own are neither read nor changed.
        isolateSettings(directory.path());
        qputenv("VL_PROFILE_DIR", (directory.path() + "/profile").toUtf8());
        // The program's catalogue plus the conversation menu's title, whose
        // Chinese the window's own "会话" shares.
        QFile program(":/i18n/source.ts");
        QVERIFY(program.open(QIODevice::ReadOnly));
        QByteArray catalogue = program.readAll();
        // Puts a second context in front of the closing tag. "会话" then stands in the catalogue
        // under two contexts, which is the case that pickSource has to decide.
        catalogue.replace("</TS>", "<context><name>QObject</name><message><source>会话</source></message></context>\n</TS>");
        QFile fixture(directory.path() + "/source.ts");
        QVERIFY(fixture.open(QIODevice::WriteOnly));
        fixture.write(catalogue);
        // Closing writes out the buffered text before the path is handed on.
        fixture.close();
        LiveLanguage::setSourceCatalogueForTesting(fixture.fileName());
        QVERIFY(setInterfaceLanguage("zh-Hans"));
        // Stays installed for the whole run, so windows built in the slots below get the menu's
        // title from it.
        QCoreApplication::installTranslator(&menuCatalogue);
    }

    void pickSource_data()
    {
        QTest::addColumn<QList<SourceText>>("candidates");
        QTest::addColumn<QByteArray>("marked");
        QTest::addColumn<QList<QByteArray>>("enclosing");
        QTest::addColumn<int>("picked");
        // The result is an index into this list, or -1 for no choice. The enclosing classes run
        // from the innermost outwards.
        const QList<SourceText> shared{{"MainWindow", "会话"}, {"QObject", "会话"}};
        const QList<QByteArray> inWindow{"QLabel", "QFrame", "MainWindow"};
        QTest::newRow("window's own context") << shared << QByteArray() << inWindow << 0;
        // A mark wins over the enclosing classes: "MainWindow" encloses the widget, yet index 1 is
        // taken. If the marked context is not among the candidates, the answer is -1 and the
        // enclosing classes are not tried.
        QTest::newRow("marked context") << shared << QByteArray("QObject") << inWindow << 1;
        QTest::newRow("marked context unknown") << shared << QByteArray("GroupWindow") << inWindow << -1;
        // The order of the enclosing classes decides, not that of the candidates: "AccountPage"
        // comes before "MainWindow" here, so index 1 wins.
        QTest::newRow("inner class first") << QList<SourceText>{{"MainWindow", "登录"}, {"AccountPage", "登录"}}
                                           << QByteArray() << QList<QByteArray>{"QPushButton", "AccountPage", "MainWindow"}
                                           << 1;
        // Neither candidate's context encloses the widget, so the last one is taken. A single
        // candidate wins in the same way two rows on.
        QTest::newRow("no enclosing context: the last") << shared << QByteArray()
                                                        << QList<QByteArray>{"QLabel", "GroupWindow"} << 1;
        QTest::newRow("single entry") << QList<SourceText>{{"QObject", "备注"}} << QByteArray() << inWindow << 0;
        QTest::newRow("nothing") << QList<SourceText>{} << QByteArray() << inWindow << -1;
    }

    void pickSource()
    {
        QFETCH(QList<SourceText>, candidates);
        QFETCH(QByteArray, marked);
        QFETCH(QList<QByteArray>, enclosing);
        QFETCH(int, picked);
        QCOMPARE(LiveLanguage::pickSource(candidates, marked, enclosing), picked);
    }

    void readSourceCatalogue_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n<TS version=\"2.1\">\n";
        // The translation and the comment of a message leave no trace in the result, and a plural
        // message keeps its "%n".
        QTest::newRow("contexts and messages")
            << head + "<context>\n    <name>AccountPage</name>\n    <message>\n        <source>登录</source>\n"
                      "        <translation type=\"unfinished\"></translation>\n    </message>\n</context>\n"
                      "<context><name>MainWindow</name><message><source>会话</source><comment>nav</comment></message>"
                      "<message numerus=\"yes\"><source>%n 条</source></message></context></TS>\n"
            << QByteArray("AccountPage | 登录\nMainWindow | 会话\nMainWindow | %n 条\n");
        // The five named references of XML are resolved, and numbers in both notations: x3000 is
        // hexadecimal, 12354 is decimal for U+3042.
        QTest::newRow("references")
            << head + "<context><name>A&amp;B</name><message><source>&lt;b&gt; &quot;x&quot; &apos;y&apos;&#x3000;&#12354;</source>"
                      "</message></context></TS>"
            << QByteArray("A&B | <b> \"x\" 'y'\u3000\u3042\n");
        // XML turns "\r\n" and a lone "\r" into "\n", so three kinds of line end come out as one.
        QTest::newRow("line ends") << head + "<context><name>C</name><message><source>a\r\nb\rc\nd</source></message></context></TS>"
                                   << QByteArray("C | a\nb\nc\nd\n");
        // A name inside a comment opens no context. A comment within a text vanishes and joins "a"
        // to "b", while CDATA is taken as it stands, so its "&amp;" is not resolved.
        QTest::newRow("comments and CDATA")
            << head + "<!-- <name>X</name> --><context><name>C</name><message><source>a<!-- no -->b<![CDATA[<i>&amp;]]></source>"
                      "</message></context></TS>"
            << QByteArray("C | ab<i>&amp;\n");
        QTest::newRow("empty texts") << head + "<context><name>C</name><message><source/></message>"
                                               "<message><source></source></message></context></TS>"
                                     << QByteArray("C | \nC | \n");
        // The text before the element is kept as an entry, and the message after it is no longer
        // read.
        QTest::newRow("element inside a text stops the reading")
            << head + "<context><name>C</name><message><source>a</source></message>"
                      "<message><source>b<byte value=\"x9\"/></source></message>"
                      "<message><source>c</source></message></context></TS>"
            << QByteArray("C | a\nC | b\n");
        // XML itself does not define "nbsp". The entry holds what came before it, here nothing,
        // and "c" is not reached.
        QTest::newRow("unknown reference stops the reading")
            << head + "<context><name>C</name><message><source>a</source></message>"
                      "<message><source>&nbsp;</source></message><message><source>c</source></message></context></TS>"
            << QByteArray("C | a\nC | \n");
        // The input ends inside the text, so the entry is there but its "a" is lost, unlike the
        // "b" in front of an element.
        QTest::newRow("unclosed text") << head + "<context><name>C</name><message><source>a" << QByteArray("C | \n");
    }

    // The quick reader gives what a full XML reader gives.
    void readSourceCatalogue()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QByteArray, expected);
        // The fixed text catches a mistake that both readers share; the second comparison ties the
        // quick reader to the full one.
        QCOMPARE(describe(LiveLanguage::readSourceCatalogue(xml)), expected);
        QCOMPARE(describe(LiveLanguage::readSourceCatalogue(xml)), describe(readWithXmlReader(xml)));
    }

    void readsTheProgramCatalogue()
    {
        QFile program(":/i18n/source.ts");
        QVERIFY(program.open(QIODevice::ReadOnly));
        const QByteArray xml = program.readAll();
        const QList<SourceText> texts = LiveLanguage::readSourceCatalogue(xml);
        // Two readers that both stopped early would agree with each other, so the number of
        // entries is tested as well.
        QVERIFY(texts.size() > 500);
        QCOMPARE(describe(texts), describe(readWithXmlReader(xml)));
    }

    // English, Traditional Chinese and back: captured texts follow, texts the
    // window replaced stay, and each "会话" keeps the English of its own context.
    void liveSwitch()
    {
        auto window = std::make_unique<MainWindow>();
        auto* menu = window->menuBar()->addMenu(QCoreApplication::translate("QObject", "会话"));
        // Marked before attach, which captures the texts. Without the mark the title would go to
        // the window's own context and read "Conversations".
        LiveLanguage::markContext(menu, "QObject");
        LiveLanguage::attach(window.get());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto* title = named<QLabel>(window.get(), "sessionTitle");
        auto* navigation = named<QToolButton>(window.get(), "chatNav");
        auto* caption = named<QLabel>(window.get(), "emptyCaption");
        auto* login = named<QPushButton>(window.get(), "loginButton");
        // This text replaces the captured one after attach, so later switches must leave it alone.
        caption->setText("只在此处");

        switchTo("en");
        // The window follows the switch later, from the event loop, so the first comparison waits.
        // The ones after it do not, which requires a single pass to change them together.
        QTRY_COMPARE(title->text(), QString("Conversations"));
        QCOMPARE(navigation->toolTip(), QString("Conversations"));
        QCOMPARE(menu->title(), QString("Chats"));
        // The window's own conversation menu reads as it does in a window built in English.
        {
            // Built while English is active, this window shows what a fresh start would give.
            MainWindow english;
            QMenu* switched = conversationMenu(window.get());
            QMenu* built = conversationMenu(&english);
            QVERIFY(switched && built);
            QCOMPARE(switched->title(), built->title());
            QCOMPARE(switched->menuAction()->text(), QString("Chats"));
        }
        QCOMPARE(login->text(), QString("Sign in"));
        QCOMPARE(named<QPushButton>(window.get(), "loginRequestsButton")->text(), QString("Sign-in requests"));
        QCOMPARE(caption->text(), QString("只在此处"));

        // On screen the texts are English now, so the switch has to start from the captured
        // Chinese source and not from what is shown.
        switchTo("zh-Hant");
        QTRY_COMPARE(title->text(), QString("會話"));
        QCOMPARE(menu->title(), QString("會話"));
        QCOMPARE(login->text(), QString("登入"));
        QCOMPARE(caption->text(), QString("只在此处"));

        // Both titles read "會話" at this point and still part into "Conversations" and "Chats", so
        // the context has to be remembered with each text.
        switchTo("en");
        QTRY_COMPARE(title->text(), QString("Conversations"));
        QCOMPARE(menu->title(), QString("Chats"));
        QCOMPARE(navigation->toolTip(), QString("Conversations"));

        switchTo("zh-Hans");
        QTRY_COMPARE(title->text(), QString("会话"));
        QCOMPARE(menu->title(), QString("会话"));
    }

    void objectsAddedLaterNeedAnotherAttach()
    {
        auto window = std::make_unique<MainWindow>();
        // Made after the window's constructor has run, so the button is not among the recorded
        // objects.
        auto* late = new QPushButton(QCoreApplication::translate("MainWindow", "发送"), window.get());
        switchTo("en");
        // Waiting for a recorded button first proves that the pass has run, so the unchanged text
        // of the late one means something.
        QTRY_COMPARE(named<QPushButton>(window.get(), "sendButton")->text(), QString("Send"));
        QCOMPARE(late->text(), QString("发送"));
        switchTo("zh-Hans");
        QTRY_COMPARE(named<QPushButton>(window.get(), "sendButton")->text(), QString("发送"));

        // A second attach records the new object once, and never an object twice.
        LiveLanguage::attach(window.get());
        LiveLanguage::attach(window.get());
        auto* added = new ActionsAdded;
        // Added before the filter is installed, so this menu's own event is not counted.
        window->menuBar()->addMenu("x");
        window->menuBar()->installEventFilter(added);
        switchTo("en");
        QTRY_COMPARE(late->text(), QString("Send"));
        // One retranslation adds each menu of the bar back once.
        QCOMPARE(added->count, window->menuBar()->actions().size());
        // The switch back adds the menus again, so the count has to be compared before it.
        switchTo("zh-Hans");
        QTRY_COMPARE(late->text(), QString("发送"));
        delete added;
    }

    void threeLanguageChangesRetranslateOnce()
    {
        auto window = std::make_unique<MainWindow>();
        // Makes sure that the bar holds at least one menu; with none, a count of zero would pass
        // at once. The filter follows it for the same reason as above.
        window->menuBar()->addMenu("x");
        ActionsAdded added;
        window->menuBar()->installEventFilter(&added);
        // Sent, not posted: the application would merge posted ones into one.
        for (int i = 0; i < 3; ++i) {
            // sendEvent delivers at once, so the event may live on the stack and the window
            // receives three separate changes.
            QEvent change(QEvent::LanguageChange);
            QCoreApplication::sendEvent(window.get(), &change);
        }
        const int menus = int(window->menuBar()->actions().size());
        QTRY_COMPARE(added.count, menus);
        // The wait ends as soon as the count fits, so pending events run once more to bring out a
        // second pass. With four menus the count must stay 4 and not grow to 12.
        QCoreApplication::processEvents();
        QCOMPARE(added.count, menus);
    }

    void cleanupTestCase()
    {
        // Undoes the installation from initTestCase before the translator is destroyed with the
        // test object.
        QCoreApplication::removeTranslator(&menuCatalogue);
    }
};

// Makes a QApplication, which the widgets of the main window need.
QTEST_MAIN(LiveLanguageTest)
#include "tst_livelanguage.moc"
