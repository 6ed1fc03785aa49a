#include "core/chatclient.h"

#include <QSet>

namespace {

// The only moderation operations the windows may reach; names are case-sensitive.
const QSet<QString>& moderationOperations()
{
    static const QSet<QString> operations{"mod_status", "mod_cases", "mod_appeals", "mod_case",
                                          "mod_chunk",  "mod_decide", "mod_review", "mod_appeal"};
    return operations;
}

QJsonObject refusal(const QString& code)
{
    return {{"ok", false}, {"error", code}};
}

} // namespace

void ChatClient::moderationCall(const QString& op, QJsonObject request, std::function<void(const QJsonObject&)> done)
{
    if (uid.isEmpty() || !moderationOperations().contains(op)) {
        done(refusal("unauthorized"));
        return;
    }
    // The caller names the operation; the session's own token and version go out.
    request.insert("op", op);
    request.remove("token");
    request.remove("v");
    call(request, done, [done](const QString& code) { done(refusal(code)); });
}
