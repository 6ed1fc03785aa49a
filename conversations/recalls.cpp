#include "conversations/recalls.h"

#include "core/chatclient.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

QString recallKey(const QString& kind, const QString& from, const QString& id)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{kind, from, id}).toJson(QJsonDocument::Compact));
}

} // namespace

bool isWithdrawn(const QJsonObject& store, const QString& kind, const QJsonObject& message)
{
    return store.value("withdrawn").toObject().contains(
        recallKey(kind, message.value("from").toString(), message.value("id").toString()));
}

QJsonObject retractedCopy(const QJsonObject& message)
{
    QJsonObject copy{{"status", "retracted"}, {"text", ""}};
    for (const char* key : {"v", "id", "from", "to", "gid", "epoch", "disappears", "seq", "created"}) {
        if (message.contains(QLatin1String(key)))
            copy.insert(QLatin1String(key), message.value(QLatin1String(key)));
    }
    return copy;
}

void applyRecall(QJsonObject& store, const QJsonObject& event)
{
    const QString kind = event.value("kind").toString();
    const QString from = event.value("from").toString();
    const QString id = event.value("id").toString();
    QJsonObject withdrawn = store.value("withdrawn").toObject();
    withdrawn.insert(recallKey(kind, from, id), true);
    store.insert("withdrawn", withdrawn);

    QJsonArray kept;
    for (const QJsonValue& value : store.value("deferred").toArray()) {
        const QJsonObject item = value.toObject();
        if (item.value("kind").toString() == kind && item.value("from").toString() == from
            && item.value("id").toString() == id)
            continue;
        kept.append(item);
    }
    store.insert("deferred", kept);
}

void ChatClient::refreshRecalls()
{
    if (token.isEmpty() || recallsInFlight)
        return;
}
