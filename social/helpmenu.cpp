/*
 * Adds the help menu to the main window's menu bar and connects its entries to the client or to
 * dialogs. Entries that need an account follow the client's changed signal, which reports sign-in
 * state through userId(). Report receipts come back through the client and appear in the window's
 * status bar.
 */
#include "social/helpmenu.h"

#include "core/chatclient.h"
#include "social/cases.h"
#include "social/openreport.h"
#include "social/showcommunityrules.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>

namespace {

// Entries that need an account follow every sign-in and sign-out.
void enableWhileSignedIn(QAction* action, ChatClient& client)
{
    // The action is the context object, so the connection ends with it. Nothing runs until the
    // next changed signal, so callers set the initial state themselves.
    QObject::connect(&client, &ChatClient::changed, action,
                     [action, &client] { action->setEnabled(!client.userId().isEmpty()); });
}

} // namespace

void installHelpMenu(QMainWindow& window, ChatClient& client)
{
    QMenu* menu = window.menuBar()->addMenu(QObject::tr("帮助"));

    QAction* policy = menu->addAction(QObject::tr("本服运营与投诉渠道"));
    QObject::connect(policy, &QAction::triggered, &client, &ChatClient::requestServicePolicy);
    policy->setEnabled(!client.userId().isEmpty());
    enableWhileSignedIn(policy, client);

    QAction* rules = menu->addAction(QObject::tr("社区规则与隐私"));
    QObject::connect(rules, &QAction::triggered, &window, [&window] { showCommunityRules(&window); });

    QAction* cases = menu->addAction(QObject::tr("处置与申诉…"));
    cases->setObjectName(QStringLiteral("moderationCases"));
    // Stays disabled until a changed signal arrives with a non-empty user id.
    cases->setEnabled(false);
    QObject::connect(cases, &QAction::triggered, &window, [&window, &client] { openCases(&window, client); });
    enableWhileSignedIn(cases, client);

    QAction* report = menu->addAction(QObject::tr("举报用户或群…"));
    report->setObjectName(QStringLiteral("reportAction"));
    report->setEnabled(false);
    QObject::connect(report, &QAction::triggered, &window,
                     [&window, &client] { openReport(window, client, {}, {}, {}, {}); });
    enableWhileSignedIn(report, client);

    QObject::connect(&client, &ChatClient::reportSubmitted, &window, [&window](const QString& receipt) {
        // The receipt number stays for 20000 ms, that is 20 seconds, unless another message
        // replaces it.
        window.statusBar()->showMessage(QObject::tr("举报已提交，编号 %1").arg(receipt), 20000);
    });
}
