// Moderation of the local chat server: cases made from reports, their evidence
// (small files inline, others as sealed chunks) and the moderators' decisions.
#include "localchatserver.h"

#include "transfers/attachmentmanifest.h"

#include <QJsonArray>

namespace {

// The only actions moderationDecide accepts; anything else is answered with invalid_input.
const QSet<QString> moderationActions{"dismiss", "warn", "rate", "mute", "suspend", "ban"};

// For a fraction toInteger falls back to 0, so 1.5 is compared with 0 and fails, while 3 passes.
// Strings and missing values are stopped by isDouble.
bool isInteger(const QJsonValue& value)
{
    return value.isDouble() && value.toDouble() == double(value.toInteger());
}

} // namespace

// Opens a case for a report and returns the receipt by which later requests find it.
QString LocalChatServer::fileCase(const QString& reporter, const QString& reportId, const QJsonObject& submission)
{
    // Receipts stay unique even when two report ids share their first characters.
    const QString base = "R-" + reportId.left(8);
    QString receipt = base;
    const auto taken = [this](const QString& candidate) {
        return std::any_of(cases.begin(), cases.end(), [&](const ModerationCase& c) { return c.receipt == candidate; });
    };
    // Numbering starts at 2. Two reports that both begin with "abcdef12" become R-abcdef12 and
    // R-abcdef12-2, and a third gets the ending -3. Closed cases count as taken too, since their
    // receipts can still be looked up.
    for (int n = 2; taken(receipt); ++n)
        receipt = base + "-" + QString::number(n);
    // The values are positional, so a change to the order of the fields in ModerationCase must be
    // repeated here.
    cases.append(ModerationCase{receipt, reporter, submission, now(), {}, {}, {}, false});
    return receipt;
}

// Returns a pointer into the case list, through which the callers change the case in place. Use it
// before anything is added to cases, since an append may move the entries. An unknown or missing
// receipt gives null.
LocalChatServer::ModerationCase* LocalChatServer::caseOf(const QJsonObject& request)
{
    const QString receipt = request.value("receipt").toString();
    for (ModerationCase& found : cases) {
        if (found.receipt == receipt)
            return &found;
    }
    return nullptr;
}

void LocalChatServer::addModerationOperations()
{
    // Roles: operators work on reports, reviewers on appeals; both may read a case.
    const auto gated = [this](const QStringList& roles, Handler handler) {
        // The role is looked up on every call, not at registration, so a changed role takes effect
        // with the next request. An account without a role yields an empty string, which is in
        // none of the lists.
        return [this, roles, handler](const QJsonObject& request, const QString& uid) {
            if (!roles.contains(moderatorRoles.value(uid)))
                return failure("forbidden");
            return handler(request, uid);
        };
    };
    const QStringList anyModerator{"operator", "reviewer"};

    // Every account may read the decisions on itself and appeal them.
    setHandler("mod_status", [this](const QJsonObject&, const QString& uid) {
        // Not gated, so the subject comparison is what limits the answer to the caller's own
        // decisions. The whole decision is returned, including the outcome and finding once a
        // review has added them.
        QJsonArray decisions;
        for (const ModerationCase& entry : cases) {
            if (!entry.decision.isEmpty() && entry.decision.value("subject").toString() == uid)
                decisions.append(entry.decision);
        }
        return QJsonObject{{"ok", true}, {"role", moderatorRoles.value(uid, "user")}, {"decisions", decisions}};
    });
    setHandler("mod_appeal", [this](const QJsonObject& r, const QString& uid) { return moderationAppeal(r, uid); });

    setHandler("mod_cases", gated({"operator"}, [this](const QJsonObject&, const QString&) {
        QJsonArray open;
        for (const ModerationCase& entry : cases) {
            // An empty decision is what marks a case as open. The list gives a summary only; the
            // submission and its evidence come from "mod_case".
            if (entry.decision.isEmpty())
                open.append(QJsonObject{{"receipt", entry.receipt},
                                        {"kind", entry.submission.value("kind")},
                                        {"group", entry.submission.value("kind").toString() == "group"},
                                        {"created", entry.created}});
        }
        return QJsonObject{{"ok", true}, {"cases", open}};
    }));
    setHandler("mod_appeals", gated({"reviewer"}, [this](const QJsonObject&, const QString&) {
        QJsonArray appeals;
        for (const ModerationCase& entry : cases) {
            // An appeal waits from the moment moderationAppeal sets "appealed" until
            // moderationReview adds "outcome".
            if (entry.decision.value("appealed").toBool() && !entry.decision.contains("outcome"))
                appeals.append(QJsonObject{{"receipt", entry.receipt}, {"action", entry.decision.value("action")}});
        }
        return QJsonObject{{"ok", true}, {"appeals", appeals}};
    }));
    setHandler("mod_case", gated(anyModerator, [this](const QJsonObject& r, const QString&) {
        return moderationCase(r);
    }));
    setHandler("mod_chunk", gated(anyModerator, [this](const QJsonObject& r, const QString&) {
        return moderationChunk(r);
    }));
    // Deciding and reviewing pass the caller on, unlike the two reading operations, because both
    // check for a conflict of interest.
    setHandler("mod_decide", gated({"operator"}, [this](const QJsonObject& r, const QString& uid) {
        return moderationDecide(r, uid);
    }));
    setHandler("mod_review", gated({"reviewer"}, [this](const QJsonObject& r, const QString& uid) {
        return moderationReview(r, uid);
    }));
}

// The evidence attachment as moderators get it: small stored files opened and inline,
// everything else as the reporter described it, to be fetched with "mod_chunk".
QJsonObject LocalChatServer::caseEvidenceAttachment(const QJsonObject& attachment) const
{
    if (attachment.value("mode").toString() != QLatin1String("sealed_blob"))
        return attachment;
    const QString blob = attachment.value("blob").toString();
    // A missing size becomes -1 and is caught by the range check below, so the attachment is
    // returned as described.
    const qint64 size = attachment.value("size").toInteger(-1);
    const QList<QByteArray> chunks = blobChunks(blob);
    if (chunks.isEmpty() || size < 0 || size > inlineEvidenceLimit)
        return attachment;
    QByteArray plain;
    for (int index = 0; index < chunks.size(); ++index) {
        bool ok = false;
        // The chunks are processed in order with their index. One chunk that fails makes the whole
        // attachment fall back to the reporter's description, so a partial file is never shown
        // inline.
        plain += cryptAttachmentChunk(false, attachment, index, chunks.at(index), ok);
        if (!ok)
            return attachment;
    }
    // The opened length must equal the size the reporter stated, otherwise the description is
    // returned instead.
    if (plain.size() != size)
        return attachment;
    // The hash covers the opened file here, whereas moderationChunk hashes the sealed box.
    return {{"blob", blob}, {"name", attachment.value("name")}, {"mime", attachment.value("mime")},
            {"size", size}, {"mode", "inline"}, {"data", QString::fromLatin1(plain.toBase64())},
            {"sha256", sha256HexBytes(plain)}};
}

// Builds the reply in two parts: decision and statement first, then the case with its evidence.
// For an expired case the reply is still ok but has no "case" entry.
QJsonObject LocalChatServer::moderationCase(const QJsonObject& request)
{
    const ModerationCase* found = caseOf(request);
    if (!found)
        return failure("not_found");
    // Past its retention the evidence is gone; the decision and the appeal stay.
    QJsonObject reply{{"ok", true}};
    if (!found->decision.isEmpty())
        reply.insert("decision", found->decision);
    if (!found->statement.isEmpty())
        reply.insert("statement", found->statement);
    if (found->evidenceExpired)
        return reply;
    // Evidence is opened in a copy, so the stored submission keeps the sealed description that
    // moderationChunk checks blobs against.
    QJsonObject submission = found->submission;
    QJsonArray evidence;
    for (const QJsonValue& value : submission.value("evidence").toArray()) {
        QJsonObject item = value.toObject();
        // Evidence without an attachment object goes into the reply unchanged.
        if (item.value("attachment").isObject())
            item.insert("attachment", caseEvidenceAttachment(item.value("attachment").toObject()));
        evidence.append(item);
    }
    submission.insert("evidence", evidence);
    reply.insert("case", QJsonObject{{"receipt", found->receipt}, {"created", found->created},
                                     {"submission", submission}});
    return reply;
}

// Serves one sealed chunk as stored, for files that moderationCase did not put inline. The caller
// receives the box and its hash and has to open it.
QJsonObject LocalChatServer::moderationChunk(const QJsonObject& request)
{
    const ModerationCase* found = caseOf(request);
    if (!found)
        return failure("not_found");
    if (found->evidenceExpired)
        return failure("case_expired");
    const QJsonValue index = request.value("index");
    if (!isInteger(index) || index.toInteger() < 0)
        return failure("invalid_input");
    // Only a blob this case holds as evidence can be read through it.
    const QString blob = request.value("blob").toString();
    const QJsonArray evidence = found->submission.value("evidence").toArray();
    const bool listed = std::any_of(evidence.begin(), evidence.end(), [&](const QJsonValue& item) {
        const QJsonObject attachment = item.toObject().value("attachment").toObject();
        return attachment.value("blob").toString() == blob
            && attachment.value("mode").toString() == QLatin1String("sealed_blob");
    });
    // The chunks are read only after the blob was found in the evidence. A blob that is not listed
    // and an index past the end give the same not_found.
    const QList<QByteArray> chunks = listed ? blobChunks(blob) : QList<QByteArray>();
    if (!listed || index.toInteger() >= chunks.size())
        return failure("not_found");
    // The range check above makes the narrower toInt fit: with 3 chunks only 0, 1 and 2 get here.
    const QByteArray box = chunks.at(index.toInt());
    return {{"ok", true}, {"box", QString::fromLatin1(box.toBase64())}, {"sha256", sha256HexBytes(box)}};
}

// Closes an open case with one decision. A case that already has one is refused, so a later change
// is possible only through an appeal and its review.
QJsonObject LocalChatServer::moderationDecide(const QJsonObject& request, const QString& uid)
{
    ModerationCase* found = caseOf(request);
    if (!found)
        return failure("not_found");
    if (!found->decision.isEmpty())
        return failure("case_closed");
    // Nobody decides on a report they made or that names them.
    if (found->reporter == uid || found->submission.value("target").toString() == uid
        || request.value("subject").toString() == uid)
        return failure("conflict_of_interest");
    const QString action = request.value("action").toString();
    const QJsonValue seconds = request.value("seconds");
    // A policy and whole, non-negative seconds are required for every action, even for "dismiss".
    if (!moderationActions.contains(action) || request.value("policy").toString().isEmpty() || !isInteger(seconds)
        || seconds.toInteger() < 0)
        return failure("invalid_input");
    const bool group = found->submission.value("kind").toString() == QLatin1String("group");
    // A group report leaves the choice of the account to the operator. For other reports the
    // reported target is used, whatever subject the request names.
    const QString subject = group ? request.value("subject").toString() : found->submission.value("target").toString();
    // A group report may be dismissed without naming anybody. The other actions need an account
    // they apply to.
    if (action != QLatin1String("dismiss") && subject.isEmpty())
        return failure("invalid_input");
    // Storing this object is what closes the case. The end is the start plus the given seconds, so
    // 3600 ends it an hour later.
    found->decision = {{"receipt", found->receipt}, {"action", action}, {"policy", request.value("policy")},
                       {"scope", "server"}, {"starts", now()}, {"ends", now() + seconds.toInteger()},
                       {"subject", subject}};
    // Kept outside the decision, which mod_status hands to the subject in full. moderationReview
    // uses it to refuse the same person.
    found->decidedBy = uid;
    return {{"ok", true}};
}

// Answers an appeal once. A missing case and a case without an appeal are both reported as
// not_found.
QJsonObject LocalChatServer::moderationReview(const QJsonObject& request, const QString& uid)
{
    ModerationCase* found = caseOf(request);
    if (!found || !found->decision.value("appealed").toBool())
        return failure("not_found");
    if (found->decision.contains("outcome"))
        return failure("case_closed");
    // An appeal goes to somebody other than who decided, reported or is concerned.
    if (found->decidedBy == uid || found->reporter == uid || found->decision.value("subject").toString() == uid)
        return failure("conflict_of_interest");
    const QString outcome = request.value("outcome").toString();
    // Only "lift" and "uphold" are accepted, and either needs a written finding.
    if ((outcome != QLatin1String("lift") && outcome != QLatin1String("uphold"))
        || request.value("finding").toString().isEmpty())
        return failure("invalid_input");
    // The outcome is added beside the original action and times, which stay as they were. Its
    // presence takes the case off the "mod_appeals" list and blocks another review or appeal.
    found->decision.insert("outcome", outcome);
    found->decision.insert("finding", request.value("finding"));
    return {{"ok", true}};
}

// Lets the subject of a decision contest it once.
QJsonObject LocalChatServer::moderationAppeal(const QJsonObject& request, const QString& uid)
{
    ModerationCase* found = caseOf(request);
    // Another account's case, an undecided one and an unknown receipt all look the same to the
    // caller. An undecided case has no subject, so the comparison fails there too.
    if (!found || found->decision.value("subject").toString() != uid)
        return failure("not_found");
    if (found->decision.value("appealed").toBool() || found->decision.contains("outcome"))
        return failure("case_closed");
    // Trimmed first, so a text of spaces alone counts as empty.
    const QString text = request.value("text").toString().trimmed();
    if (text.isEmpty())
        return failure("invalid_input");
    found->decision.insert("appealed", true);
    // The text is stored beside the decision, and moderationCase returns it even after the
    // evidence has expired.
    found->statement = text;
    return {{"ok", true}};
}
