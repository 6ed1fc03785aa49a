// Live retranslation of an open main window when the interface language changes.

#include "app/interfacelanguage.h"
#include "app/livelanguage.h"
#include "app/mainwindow.h"
#include "support/windowtesting.h"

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

// A text the conversation menu sets in the context "QObject": the same Chinese
// as the window's "会话", with an English of its own.
class ConversationMenuCatalogue : public QTranslator {
public:
    QString language = "zh-Hans";

    bool isEmpty() const override { return false; }

    QString translate(const char* context, const char* source, const char*, int) const override
    {
        if (QByteArray(context) != "QObject" || QString::fromUtf8(source) != QString("会话"))
            return {};
        if (language == "en")
            return "Chats";
        return language == "zh-Hant" ? QString("會話") : QString();
    }
};

// Counts the actions added back to a menu bar: one per retranslation here.
class ActionsAdded : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::ActionAdded)
            ++count;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

class LiveLanguageTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir directory;
    QTranslator applicationTranslator;
    ConversationMenuCatalogue menuCatalogue;

    void switchTo(const QString& code)
    {
        menuCatalogue.language = code;
        QVERIFY(setInterfaceLanguage(code));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(directory.isValid());
        isolateSettings(directory.path());
        qputenv("VL_PROFILE_DIR", (directory.path() + "/profile").toUtf8());
        // The program's catalogue plus the conversation menu's title, whose
        // Chinese the window's own "会话" shares.
        QFile program(":/i18n/source.ts");
        QVERIFY(program.open(QIODevice::ReadOnly));
        QByteArray catalogue = program.readAll();
        catalogue.replace("</TS>", "<context><name>QObject</name><message><source>会话</source></message></context>\n</TS>");
        QFile fixture(directory.path() + "/source.ts");
        QVERIFY(fixture.open(QIODevice::WriteOnly));
        fixture.write(catalogue);
        fixture.close();
        LiveLanguage::setSourceCatalogueForTesting(fixture.fileName());
        QVERIFY(setInterfaceLanguage("zh-Hans"));
        QCoreApplication::installTranslator(&menuCatalogue);
    }

    void pickSource_data()
    {
        QTest::addColumn<QList<SourceText>>("candidates");
        QTest::addColumn<QByteArray>("marked");
        QTest::addColumn<QList<QByteArray>>("enclosing");
        QTest::addColumn<int>("picked");
        const QList<SourceText> shared{{"MainWindow", "会话"}, {"QObject", "会话"}};
        const QList<QByteArray> inWindow{"QLabel", "QFrame", "MainWindow"};
        QTest::newRow("window's own context") << shared << QByteArray() << inWindow << 0;
        QTest::newRow("marked context") << shared << QByteArray("QObject") << inWindow << 1;
        QTest::newRow("marked context unknown") << shared << QByteArray("GroupWindow") << inWindow << -1;
        QTest::newRow("inner class first") << QList<SourceText>{{"MainWindow", "登录"}, {"AccountPage", "登录"}}
                                           << QByteArray() << QList<QByteArray>{"QPushButton", "AccountPage", "MainWindow"}
                                           << 1;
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

    // English, Traditional Chinese and back: captured texts follow, texts the
    // window replaced stay, and each "会话" keeps the English of its own context.
    void liveSwitch()
    {
        auto window = std::make_unique<MainWindow>();
        auto* menu = window->menuBar()->addMenu(QCoreApplication::translate("QObject", "会话"));
        LiveLanguage::markContext(menu, "QObject");
        LiveLanguage::attach(window.get());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto* title = named<QLabel>(window.get(), "sessionTitle");
        auto* navigation = named<QToolButton>(window.get(), "chatNav");
        auto* caption = named<QLabel>(window.get(), "emptyCaption");
        auto* login = named<QPushButton>(window.get(), "loginButton");
        caption->setText("只在此处");

        switchTo("en");
        QTRY_COMPARE(title->text(), QString("Conversations"));
        QCOMPARE(navigation->toolTip(), QString("Conversations"));
        QCOMPARE(menu->title(), QString("Chats"));
        QCOMPARE(login->text(), QString("Sign in"));
        QCOMPARE(named<QPushButton>(window.get(), "loginRequestsButton")->text(), QString("Sign-in requests"));
        QCOMPARE(caption->text(), QString("只在此处"));

        switchTo("zh-Hant");
        QTRY_COMPARE(title->text(), QString("會話"));
        QCOMPARE(menu->title(), QString("會話"));
        QCOMPARE(login->text(), QString("登入"));
        QCOMPARE(caption->text(), QString("只在此处"));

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
        auto* late = new QPushButton(QCoreApplication::translate("MainWindow", "发送"), window.get());
        switchTo("en");
        QTRY_COMPARE(named<QPushButton>(window.get(), "sendButton")->text(), QString("Send"));
        QCOMPARE(late->text(), QString("发送"));
        switchTo("zh-Hans");
        QTRY_COMPARE(named<QPushButton>(window.get(), "sendButton")->text(), QString("发送"));

        // A second attach records the new object once, and never an object twice.
        LiveLanguage::attach(window.get());
        LiveLanguage::attach(window.get());
        auto* added = new ActionsAdded;
        window->menuBar()->addMenu("x");
        window->menuBar()->installEventFilter(added);
        switchTo("en");
        QTRY_COMPARE(late->text(), QString("Send"));
        // One retranslation adds each menu of the bar back once.
        QCOMPARE(added->count, window->menuBar()->actions().size());
        switchTo("zh-Hans");
        QTRY_COMPARE(late->text(), QString("发送"));
        delete added;
    }

    void threeLanguageChangesRetranslateOnce()
    {
        auto window = std::make_unique<MainWindow>();
        window->menuBar()->addMenu("x");
        ActionsAdded added;
        window->menuBar()->installEventFilter(&added);
        // Sent, not posted: the application would merge posted ones into one.
        for (int i = 0; i < 3; ++i) {
            QEvent change(QEvent::LanguageChange);
            QCoreApplication::sendEvent(window.get(), &change);
        }
        const int menus = int(window->menuBar()->actions().size());
        QTRY_COMPARE(added.count, menus);
        QCoreApplication::processEvents();
        QCOMPARE(added.count, menus);
    }

    void cleanupTestCase()
    {
        QCoreApplication::removeTranslator(&menuCatalogue);
    }
};

QTEST_MAIN(LiveLanguageTest)
#include "tst_livelanguage.moc"
