/*
 * Turns moderation codes into translated text for the screen, and a chosen text back into its
 * code. caseText looks a code up in two tables; caseSummary uses it to write a decision as lines,
 * and pickCaseCode uses it to fill a choice list before it maps the choice back by position.
 */
#include "social/casetext.h"

#include "kit/question.h"

#include <QDateTime>
#include <QHash>
#include <QObject>

namespace {

// Refusals of moderation requests.
QHash<QString, QString> errorTexts()
{
    return {
        {"forbidden", QObject::tr("没有操作权限")},
        {"account_restricted", QObject::tr("账号处置生效中")},
        {"case_closed", QObject::tr("案件已结案")},
        {"conflict_of_interest", QObject::tr("本案需要其他审核员处理")},
        {"case_unavailable", QObject::tr("材料已移除")},
        {"invalid_input", QObject::tr("请检查填写内容")},
        {"case_expired", QObject::tr("举报材料已过期")},
        {"invalid_scope", QObject::tr("此处置超出群范围")},
        {"missing_subject", QObject::tr("缺少可核对发送人的群消息材料")},
        {"not_found", QObject::tr("记录不存在")},
        {"storage_error", QObject::tr("服务器存储失败")},
    };
}

// Actions, policies, review outcomes and findings, and the scope.
QHash<QString, QString> decisionTexts()
{
    return {
        {"dismiss", QObject::tr("结案")},
        {"warn", QObject::tr("警告")},
        {"rate", QObject::tr("限流")},
        {"mute", QObject::tr("禁言")},
        {"suspend", QObject::tr("暂停账号")},
        {"ban", QObject::tr("封禁")},
        {"harassment", QObject::tr("骚扰")},
        {"spam", QObject::tr("垃圾消息")},
        {"threat", QObject::tr("威胁")},
        {"unsubstantiated", QObject::tr("材料不足")},
        {"lift", QObject::tr("解除")},
        {"uphold", QObject::tr("维持")},
        {"policy_confirmed", QObject::tr("核实违规")},
        {"insufficient_evidence", QObject::tr("材料不足")},
        {"scope_error", QObject::tr("处置范围有误")},
        {"server", QObject::tr("本服务器")},
    };
}

// Seconds count from the Unix epoch and are shown in the local time zone; 0, the fallback of
// caseSummary, gives 1970-01-01 00:00 where local time is UTC.
QString localMinute(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace

QString caseText(const QString& code)
{
    // Kept from the first display on, whatever the language does later.
    static const QHash<QString, QString> errors = errorTexts();
    static const QHash<QString, QString> decisions = decisionTexts();
    QString text = code;
    if (decisions.contains(code))
        text = decisions.value(code);
    // Looked up after the decisions, so a refusal text would win if a code stood in both tables;
    // at present none does.
    if (errors.contains(code))
        text = errors.value(code);
    return text;
}

QString caseSummary(const QJsonObject& decision)
{
    const auto code = [&](const char* key) { return caseText(decision.value(QLatin1String(key)).toString()); };
    QStringList lines;
    lines << QObject::tr("编号 %1").arg(decision.value("receipt").toString());
    lines << QObject::tr("处置 %1 · %2").arg(code("action"), code("policy"));
    lines << QObject::tr("范围 %1").arg(code("scope"));
    lines << QObject::tr("期限 %1 至 %2")
                 .arg(localMinute(decision.value("starts").toInteger(0)), localMinute(decision.value("ends").toInteger(0)));
    // A review outcome takes the place of the appeal line: a decision with both outcome and
    // appealed set shows just the review result.
    if (decision.contains("outcome"))
        lines << QObject::tr("复核结果 %1 · %2").arg(code("outcome"), code("finding"));
    else if (decision.value("appealed").toBool())
        lines << QObject::tr("申诉已提交");
    return lines.join(QLatin1Char('\n'));
}

QString pickCaseCode(QWidget* parent, const QString& title, const QStringList& codes)
{
    QStringList texts;
    for (const QString& code : codes)
        texts << caseText(code);
    bool ok = false;
    const QString chosen = Questions::getItem(parent, title, title, texts, 0, false, &ok);
    if (!ok)
        return {};
    // Texts and codes run in parallel, so the position of the text is that of its code. indexOf
    // returns the first match, so the texts of the codes passed in must differ; unsubstantiated
    // and insufficient_evidence share one.
    const qsizetype at = texts.indexOf(chosen);
    return at < 0 ? QString() : codes.at(at);
}
