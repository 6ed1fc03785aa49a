/*
 * Reads and changes the options of single conversations, kept in the store under one prefixed key
 * each. A change has to pass acceptedOption, is skipped when the value is already stored, and
 * otherwise goes through saveStore. Marking a conversation unread takes the same path.
 */
#include "core/chatclient.h"

#include <QSet>

#include <cmath>

namespace {

QString optionKey(bool group, const QString& conversationId)
{
    return (group ? "g:" : "p:") + conversationId;
}

// A JSON number without a fraction within [low, high).
bool isIntegerIn(const QJsonValue& value, double low, double high)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::trunc(number) == number && number >= low && number < high;
}

// Keys not named here are refused. That includes "readArrival", which conversationList reads but
// which cannot be set this way.
bool acceptedOption(const QString& key, const QJsonValue& value)
{
    static const QSet<QString> switches{"pinned", "muted", "mentionsOnly", "readReceipts", "typing", "manualUnread",
                                        "show"};
    if (switches.contains(key))
        return value.isBool();
    // The limit counts UTF-8 bytes, not characters: 32768 ASCII letters fit, but only 10922
    // characters of three bytes each.
    if (key == QLatin1String("draft"))
        return value.isString() && value.toString().toUtf8().size() <= 32768;
    // The upper bound is excluded, so the longest time is 2592000 seconds, which is 30 days.
    if (key == QLatin1String("expireSeconds"))
        return isIntegerIn(value, 0, 2592001);
    // The bound is 2 to the power of 53; below it a double holds each whole number exactly.
    if (key == QLatin1String("readThrough"))
        return isIntegerIn(value, 0, 9007199254740992.0);
    return false;
}

} // namespace

QJsonObject ChatClient::conversationOptions(bool group, const QString& conversationId) const
{
    return accountData.value("options").toObject().value(optionKey(group, conversationId)).toObject();
}

bool ChatClient::setConversationOption(bool group, const QString& conversationId, const QString& key,
                                       const QJsonValue& value)
{
    if (uid.isEmpty() || conversationId.isEmpty() || !acceptedOption(key, value))
        return false;
    // acceptedOption has ruled out fractions, for which toInteger would fall back to 0.
    const QJsonValue stored = value.isDouble() ? QJsonValue(value.toInteger()) : value;
    QJsonObject options = accountData.value("options").toObject();
    QJsonObject entry = options.value(optionKey(group, conversationId)).toObject();
    // The composer stores its draft again and again: an unchanged value costs no write.
    if (entry.contains(key) && entry.value(key) == stored)
        return true;
    entry.insert(key, stored);
    options.insert(optionKey(group, conversationId), entry);
    QJsonObject next = accountData;
    next.insert("options", options);
    if (!saveStore(next))
        return false;
    // Reached only after a successful save, and only for the two options that decide about
    // notifications.
    if (key == QLatin1String("muted") || key == QLatin1String("mentionsOnly"))
        updatePushSettings();
    return true;
}

void ChatClient::markUnread(bool group, const QString& conversationId)
{
    setConversationOption(group, conversationId, "manualUnread", true);
}
