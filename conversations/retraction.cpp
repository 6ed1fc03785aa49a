#include "conversations/recalls.h"
#include "core/chatclient.h"

// Only an own message the server accepted can be withdrawn; the recall is applied
// here at once, and the recall poll that follows finds the row already retracted.
void ChatClient::retract(const QString& kind, const QString& id, const QString& gid)
{
    const bool group = kind == QLatin1String("group");
    QJsonObject withdrawn;
    for (const QJsonValue& value : visibleMessages(group)) {
        const QJsonObject row = value.toObject();
        if (row.value("from").toString() == uid && row.value("id").toString() == id
            && row.value("gid").toString() == gid && row.value("status").toString() == QLatin1String("accepted")) {
            withdrawn = row;
            break;
        }
    }
    if (withdrawn.isEmpty()) {
        fail(tr("只能撤回自己已发送的消息。"));
        return;
    }
    withdrawn.insert("kind", kind);
    call({{"op", "withdraw"}, {"kind", kind}, {"id", id}}, [this, withdrawn](const QJsonObject&) {
        QJsonObject next = accountData;
        applyRecall(next, withdrawn, uid);
        if (saveStore(next))
            refreshRecalls();
    });
}

void ChatClient::retractMessage(const QString& id)
{
    retract(QStringLiteral("private"), id, QString());
}

void ChatClient::retractGroupMessage(const QString& gid, const QString& id)
{
    retract(QStringLiteral("group"), id, gid);
}
