// Moderation codes as people read them, decision summaries, choosing a code by
// its text, and the community rules in each interface language.

#include "social/casetext.h"
#include "social/showcommunityrules.h"
#include "support/windowtesting.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QTranslator>

namespace {

// Runs step on the next visible modal dialog, inside its own event loop, while the watcher lives.
std::unique_ptr<QTimer> onModal(std::function<void(QWidget*)> step)
{
    // The call that opens a modal dialog blocks its caller, so the steps for it are armed
    // beforehand: create the timer first, then make the blocking call. The caller owns the timer,
    // and dropping the returned pointer early means step never runs.
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(5);
    QTimer* watcher = timer.get();
    QObject::connect(watcher, &QTimer::timeout, [watcher, step] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before step runs, because step may spin the event loop itself and another tick
        // would then run it a second time. One timer therefore serves one dialog.
        watcher->stop();
        step(dialog);
        // A QVERIFY that fails inside step leaves only step, with the dialog still open. Rejecting
        // it here lets the blocked call return, so the test reports the failure and does not hang.
        if (dialog->isVisible())
            if (auto* box = qobject_cast<QDialog*>(dialog))
                box->reject();
    });
    timer->start();
    return timer;
}

// Formats in the local time zone, so the expected lines do not depend on the zone of the machine;
// minute(0) is the epoch as that zone shows it.
QString minute(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString("yyyy-MM-dd HH:mm");
}

// The headings of a rendered Markdown document by level, and the paragraphs between them.
struct Outline {
    QStringList titles;
    QStringList sections;
    int paragraphsBeforeSections = 0;
};

// Normal text has heading level 0 and lands in the last branch, as would a heading of level 3 or
// deeper. A paragraph counts only after a level 1 heading and before the first level 2 one, so
// title, intro, blank, section, text gives one.
Outline outlineOf(const QTextDocument* document)
{
    Outline outline;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const int level = block.blockFormat().headingLevel();
        if (level == 1)
            outline.titles << block.text();
        else if (level == 2)
            outline.sections << block.text();
        else if (!block.text().trimmed().isEmpty() && outline.sections.isEmpty() && !outline.titles.isEmpty())
            ++outline.paragraphsBeforeSections;
    }
    return outline;
}

} // namespace

class CaseTextTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir settings;

private slots:
    void initTestCase()
    {
        QVERIFY(settings.isValid());
        isolateSettings(settings.path());
    }

    void caseTexts_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("action") << "mute" << "禁言";
        QTest::newRow("rate") << "rate" << "限流";
        QTest::newRow("error") << "conflict_of_interest" << "本案需要其他审核员处理";
        QTest::newRow("closed") << "case_closed" << "案件已结案";
        QTest::newRow("scope") << "server" << "本服务器";
        QTest::newRow("shared text") << "insufficient_evidence" << "材料不足";
        // The lookup takes the whole code: rate has a text, yet rate_limited has none and comes
        // back unchanged.
        QTest::newRow("unknown") << "rate_limited" << "rate_limited";
        QTest::newRow("markup stays text") << "<b>x</b>" << "<b>x</b>";
        QTest::newRow("empty") << "" << "";
    }
    void caseTexts()
    {
        QFETCH(QString, code);
        QFETCH(QString, text);
        QCOMPARE(caseText(code), text);
    }

    // The texts are those of the language in use at the first display.
    void textsKeepTheirFirstLanguage()
    {
        // Makes sure the texts exist before the translator is installed. The tr check then proves
        // that the translator works, and warn, which was not asked for earlier in this test, shows
        // that texts not yet displayed are fixed too.
        QCOMPARE(caseText("ban"), QString("封禁"));
        QTranslator english;
        QVERIFY(english.load(":/i18n/velmor_en.qm"));
        QVERIFY(QCoreApplication::installTranslator(&english));
        QCOMPARE(QObject::tr("封禁"), QString("Ban"));
        QCOMPARE(caseText("ban"), QString("封禁"));
        QCOMPARE(caseText("warn"), QString("警告"));
        QCoreApplication::removeTranslator(&english);
    }

    void summaries_data()
    {
        QTest::addColumn<QJsonObject>("decision");
        QTest::addColumn<QStringList>("lines");
        const qint64 starts = 1700000000;
        const qint64 ends = starts + 86400;
        // Absent fields read as empty text and time 0, and their lines stay: the action line keeps
        // both spaces around the missing name, and the period runs from the epoch to the epoch.
        QTest::newRow("receipt only") << QJsonObject{{"receipt", "R-1"}}
                                      << QStringList{"编号 R-1", "处置  · ", "范围 ", "期限 " + minute(0) + " 至 " + minute(0)};
        const QJsonObject decided{{"receipt", "R-2"}, {"action", "mute"}, {"policy", "spam"}, {"scope", "server"},
                                  {"starts", starts}, {"ends", ends}};
        const QStringList four{"编号 R-2", "处置 禁言 · 垃圾消息", "范围 本服务器",
                               "期限 " + minute(starts) + " 至 " + minute(ends)};
        QTest::newRow("decided") << decided << four;
        QJsonObject appealed = decided;
        appealed.insert("appealed", true);
        QTest::newRow("appealed") << appealed << (QStringList(four) << "申诉已提交");
        QJsonObject reviewed = appealed;
        reviewed.insert("outcome", "lift");
        reviewed.insert("finding", "scope_error");
        QTest::newRow("reviewed") << reviewed << (QStringList(four) << "复核结果 解除 · 处置范围有误");
        // A placeholder inside a value is not filled again.
        QTest::newRow("placeholder in a value")
            << QJsonObject{{"receipt", "R-3"}, {"action", "%2"}, {"policy", "warn"}}
            << QStringList{"编号 R-3", "处置 %2 · 警告", "范围 ", "期限 " + minute(0) + " 至 " + minute(0)};
    }
    void summaries()
    {
        QFETCH(QJsonObject, decision);
        QFETCH(QStringList, lines);
        // split keeps empty parts, so the comparison also fixes the number of lines. In the
        // placeholder row the action %2 must come out as %2 and not as 警告, the text of the policy.
        QCOMPARE(caseSummary(decision).split('\n'), lines);
        QVERIFY(!caseSummary(decision).endsWith('\n'));
    }

    void pickCodes_data()
    {
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<QString>("chosenText");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("code");
        QTest::newRow("second") << QStringList{"lift", "uphold"} << "维持" << true << "uphold";
        // Both codes read 材料不足, so the text alone cannot tell them apart; the earlier one in the
        // list is returned.
        QTest::newRow("same text twice") << QStringList{"unsubstantiated", "insufficient_evidence"} << "材料不足" << true
                                         << "unsubstantiated";
        QTest::newRow("unknown code") << QStringList{"warn", "uid-7"} << "uid-7" << true << "uid-7";
        QTest::newRow("cancelled") << QStringList{"warn", "mute"} << "禁言" << false << "";
    }
    void pickCodes()
    {
        QFETCH(QStringList, codes);
        QFETCH(QString, chosenText);
        QFETCH(bool, confirm);
        QFETCH(QString, code);
        QStringList shown;
        QString title;
        // Armed before pickCaseCode, which stays inside the dialog until it closes. The captured
        // locals are filled during that call and checked after it.
        const auto watcher = onModal([&](QWidget* dialog) {
            auto* input = qobject_cast<QInputDialog*>(dialog);
            QVERIFY(input);
            title = input->windowTitle();
            shown = input->comboBoxItems();
            QCOMPARE(input->labelText(), QString("处置方式"));
            QCOMPARE(input->textValue(), caseText(codes.first()));
            // Set for the cancelled row too, so that row proves a choice made before cancelling is
            // dropped: 禁言 is selected, yet the result is empty.
            input->setTextValue(chosenText);
            if (confirm)
                input->accept();
            else
                input->reject();
        });
        QCOMPARE(pickCaseCode(nullptr, "处置方式", codes), code);
        QCOMPARE(title, QString("处置方式"));
        QStringList texts;
        for (const QString& c : codes)
            texts << caseText(c);
        QCOMPARE(shown, texts);
    }

    void communityRules_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("firstSection");
        QTest::addColumn<QString>("screenshot");
        QTest::newRow("zh-Hans") << "zh-Hans" << "Velmor 社区规则" << "屏蔽与举报" << "community-rules.png";
        QTest::newRow("zh-Hant") << "zh-Hant" << "Velmor 社群規則" << "封鎖與檢舉" << "";
        QTest::newRow("en") << "en" << "Velmor community rules" << "Blocking and reporting" << "";
    }
    void communityRules()
    {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, firstSection);
        QFETCH(QString, screenshot);
        // Set before the dialog is built and cleared before the comparisons below. A failing
        // QCOMPARE returns from the function, and the variable would otherwise leak into later
        // tests.
        qputenv("VELMOR_LANGUAGE", language.toUtf8());
        Outline outline;
        QString windowTitle;
        QString text;
        const auto watcher = onModal([&](QWidget* dialog) {
            windowTitle = dialog->windowTitle();
            auto* browser = dialog->findChild<QTextBrowser*>();
            QVERIFY(browser);
            outline = outlineOf(browser->document());
            text = browser->document()->toPlainText();
            if (!screenshot.isEmpty())
                QVERIFY(saveScreenshot(dialog, screenshot));
            // The button is found by the text it currently carries, because the label of a
            // standard button depends on the platform and language.
            QVERIFY(clickButton(dialog, dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->text()));
        });
        showCommunityRules(nullptr);
        qunsetenv("VELMOR_LANGUAGE");
        // The same Chinese window title is expected in each row, en included: the variable picks
        // the rules document, not the interface texts.
        QCOMPARE(windowTitle, QString("社区规则与隐私"));
        QCOMPARE(outline.titles, QStringList{title});
        QCOMPARE(outline.paragraphsBeforeSections, 1);
        QCOMPARE(outline.sections.size(), 5);
        QCOMPARE(outline.sections.first(), firstSection);
        // The facts every version tells: the 30 days and the Help menu.
        QVERIFY(text.contains("30"));
    }
};

QTEST_MAIN(CaseTextTest)
#include "tst_casetext.moc"
