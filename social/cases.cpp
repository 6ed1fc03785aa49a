/*
 * Shows moderation decisions to the person they concern, who can appeal, and offers further modes
 * for deciding reports and reviewing appeals when the server names such a role. In each mode load
 * fetches the list, select shows the chosen record and submit sends the answer and loads again.
 * Requests from these steps pass through call, which drops replies for a closed window or another
 * account, while the generation counter drops replies that a newer load has overtaken. select also
 * collects the senders and attachments that submit and saveCaseAttachment use later.
 */
#include "social/cases.h"

#include "conversation_view/safeattachmentname.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "social/casetext.h"
#include "transfers/mediakinds.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// How each mode lists its records.
struct CaseMode {
    const char* list;  // list operation
    const char* key;   // array in its reply
};

// Any mode other than the two staff roles falls back to the person's own decisions, as in modeText
// and submitText.
CaseMode caseMode(const QString& mode)
{
    if (mode == QLatin1String("operator"))
        return {"mod_cases", "cases"};
    if (mode == QLatin1String("reviewer"))
        return {"mod_appeals", "appeals"};
    return {"mod_status", "decisions"};
}

QString modeText(const QString& mode)
{
    if (mode == QLatin1String("operator"))
        return Cases::tr("待处理举报");
    if (mode == QLatin1String("reviewer"))
        return Cases::tr("待复核申诉");
    return Cases::tr("我的处置");
}

QString submitText(const QString& mode)
{
    if (mode == QLatin1String("operator"))
        return Cases::tr("处置举报");
    if (mode == QLatin1String("reviewer"))
        return Cases::tr("提交复核");
    return Cases::tr("提交申诉");
}

// Uses IEC units with two decimals: 1536 bytes reads 1.50 KiB in an English locale.
QString attachmentLabel(const QJsonObject& attachment)
{
    return Cases::tr("%1 · %2").arg(
        safeAttachmentName(attachment.value("name").toString()),
        QLocale().formattedDataSize(attachment.value("size").toInteger(), 2, QLocale::DataSizeIecFormat));
}

} // namespace

// The account is noted once, here. Replies and the window itself are tied to it, so a change of
// user ends both.
Cases::Cases(QWidget* parent, ChatClient& chatClient)
    : QDialog(parent)
    , client(chatClient)
    , account(chatClient.userId())
{
    setObjectName(QStringLiteral("caseWindow"));
    setWindowTitle(tr("处置与申诉"));
    // Closing destroys the object, so whatever finishes later has to check a QPointer before
    // touching it.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(590, 490);

    auto* layout = new QVBoxLayout(this);
    modes = new QComboBox(this);
    modes->setObjectName(QStringLiteral("caseMode"));
    // The label is translated, so the mode is kept as item data and read from there. The staff
    // modes are added by load.
    modes->addItem(modeText("user"), QStringLiteral("user"));
    layout->addWidget(modes);
    list = new QListWidget(this);
    layout->addWidget(list);
    text = new QPlainTextEdit(this);
    text->setReadOnly(true);
    layout->addWidget(text);
    attachments = new QComboBox(this);
    attachments->setObjectName(QStringLiteral("caseAttachments"));
    attachments->hide();
    layout->addWidget(attachments);
    save = new QPushButton(tr("另存选中附件"), this);
    save->setObjectName(QStringLiteral("saveCaseAttachment"));
    save->hide();
    layout->addWidget(save);
    status = new QLabel(this);
    status->setObjectName(QStringLiteral("caseStatus"));
    // Codes from the server are shown as they come; never as markup.
    status->setTextFormat(Qt::PlainText);
    layout->addWidget(status);
    auto* buttons = new QHBoxLayout;
    refresh = new QPushButton(tr("刷新"), this);
    send = new QPushButton(submitText("user"), this);
    send->setEnabled(false);
    buttons->addWidget(refresh);
    buttons->addWidget(send);
    layout->addLayout(buttons);

    // Connected after the first mode was added, so filling the box starts no load of its own and
    // the call at the end is the first.
    connect(save, &QPushButton::clicked, this, &Cases::saveCaseAttachment);
    connect(&client, &ChatClient::caseAttachmentExported, this, &Cases::exported);
    connect(refresh, &QPushButton::clicked, this, &Cases::load);
    connect(modes, &QComboBox::currentIndexChanged, this, &Cases::load);
    connect(list, &QListWidget::currentRowChanged, this, &Cases::select);
    connect(send, &QPushButton::clicked, this, &Cases::submit);
    connect(&client, &ChatClient::changed, this, &Cases::checkAccount);

    load();
}

Cases::~Cases() = default;

QString Cases::mode() const
{
    return modes->currentData().toString();
}

// Each row carries its whole record. With no row chosen the object is empty, which callers take as
// nothing selected.
QJsonObject Cases::currentEntry() const
{
    const QListWidgetItem* item = list->currentItem();
    return item ? item->data(Qt::UserRole).toJsonObject() : QJsonObject();
}

// Runs done only for a reply marked ok; otherwise the error text goes to the status line and the
// rest of the window stays as it is.
void Cases::call(const QString& op, const QJsonObject& request, std::function<void(const QJsonObject&)> done)
{
    QPointer<Cases> self(this);
    client.moderationCall(op, request, [self, done = std::move(done)](const QJsonObject& reply) {
        // The callers' callbacks capture a bare this, so this check is what keeps them from
        // running after the window is gone. The account is compared as well, so one user's records
        // do not show up for another.
        if (!self || self->client.userId() != self->account)
            return;
        if (reply.value("ok").toBool()) {
            done(reply);
            return;
        }
        self->status->setText(QObject::tr("操作失败 · %1").arg(caseText(reply.value("error").toString())));
    });
}

void Cases::load()
{
    // Numbers this load. When the mode changes twice quickly, loads 5 and 6 are both under way,
    // and the reply to 5 finds generation at 6 and is dropped.
    const int loading = ++generation;
    // clear() would otherwise emit currentRowChanged and run select in the middle of the reset.
    list->blockSignals(true);
    list->clear();
    list->blockSignals(false);
    subjects.clear();
    text->clear();
    attachments->clear();
    attachments->hide();
    save->hide();
    send->setEnabled(false);
    status->setText(tr("正在读取…"));
    const QString current = mode();
    send->setText(submitText(current));
    const CaseMode how = caseMode(current);
    call(QLatin1String(how.list), {}, [this, loading, current, how](const QJsonObject& reply) {
        if (loading != generation)
            return;
        if (current == QLatin1String("user")) {
            const QString role = reply.value("role").toString();
            // The role is learned from the reply in user mode only. findData keeps a refresh from
            // adding the same mode twice.
            if ((role == QLatin1String("operator") || role == QLatin1String("reviewer")) && modes->findData(role) < 0)
                modes->addItem(modeText(role), role);
        }
        const QJsonArray records = reply.value(QLatin1String(how.key)).toArray();
        for (const QJsonValue& value : records) {
            const QJsonObject record = value.toObject();
            QString label = record.value("receipt").toString();
            // Records with an action show it before the receipt; the others show the receipt
            // alone.
            if (record.contains("action"))
                label = caseText(record.value("action").toString()) + QStringLiteral(" · ") + label;
            auto* item = new QListWidgetItem(label, list);
            item->setData(Qt::UserRole, record);
        }
        status->setText(records.isEmpty() ? tr("没有记录") : QString());
        // Runs select through currentRowChanged, so the first record is shown at once. The status
        // line is set before this, leaving select free to change it.
        if (!records.isEmpty())
            list->setCurrentRow(0);
    });
}

// Empties the detail area first, so nothing from the previous row remains. Own decisions are shown
// straight from the list record, while staff modes ask the server for the full case.
void Cases::select()
{
    const QJsonObject entry = currentEntry();
    subjects.clear();
    text->clear();
    attachments->clear();
    attachments->hide();
    save->hide();
    send->setEnabled(false);
    if (entry.isEmpty())
        return;
    if (mode() == QLatin1String("user")) {
        text->setPlainText(caseSummary(entry));
        // A decision can be appealed once, and a dismissed report leaves nothing to appeal.
        send->setEnabled(!entry.value("appealed").toBool() && entry.value("action").toString() != QLatin1String("dismiss"));
        return;
    }
    const QString receipt = entry.value("receipt").toString();
    const int selected = generation;
    call(QStringLiteral("mod_case"), {{"receipt", receipt}}, [this, receipt, selected](const QJsonObject& reply) {
        // The receipt alone is not enough: after a reload or a mode change the same receipt can be
        // selected again, and the older reply would then fill the view a second time.
        if (selected != generation || currentEntry().value("receipt").toString() != receipt)
            return;
        QStringList lines;
        // The reported material can be absent while the decision or the statement is still there,
        // so each part is tested on its own.
        if (reply.contains("case")) {
            const QJsonObject submission = reply.value("case").toObject().value("submission").toObject();
            const QString reporter = submission.value("reporter").toString();
            lines << tr("对象 %1").arg(submission.value("target").toString());
            lines << tr("举报原因 %1").arg(submission.value("reason").toString());
            for (const QJsonValue& value : submission.value("evidence").toArray()) {
                const QJsonObject item = value.toObject();
                const QJsonObject attachment = item.value("attachment").toObject();
                // Visual attachments get neither a line in the text nor an entry for saving.
                if (!attachment.isEmpty() && !isVisualAttachment(attachment)) {
                    const QString label = attachmentLabel(attachment);
                    QJsonObject data;
                    // Only these fields are kept with the entry; saveCaseAttachment reads blob and
                    // name from it.
                    for (const char* key : {"blob", "name", "mime", "size", "sha256"})
                        data.insert(QLatin1String(key), attachment.value(QLatin1String(key)));
                    attachments->addItem(label, data);
                    attachments->show();
                    save->show();
                    lines << tr("附件 %1 · SHA-256 %2").arg(label, attachment.value("sha256").toString());
                }
                const QString from = item.value("from").toString();
                // Collects each sender except the reporter once, in order of appearance. Messages
                // from R, A, B, A with reporter R give A, B, from which submit takes the person a
                // group decision applies to.
                if (from != reporter && !subjects.contains(from))
                    subjects << from;
                lines << tr("附证消息 %1 · 发送人 %2").arg(item.value("id").toString(), from);
                lines << item.value("text").toString();
            }
        } else {
            lines << tr("原举报材料已过期");
        }
        if (reply.contains("decision"))
            lines << caseSummary(reply.value("decision").toObject());
        if (reply.contains("statement"))
            lines << tr("申诉说明 %1").arg(reply.value("statement").toString());
        text->setPlainText(lines.join(QLatin1Char('\n')));
        // Enabled only now, so staff cannot submit before the details of the case have arrived.
        send->setEnabled(true);
    });
}

// Collects what the current mode needs, asks for one confirmation and sends a single request.
// Cancelling a dialog returns without sending anything.
void Cases::submit()
{
    const QJsonObject entry = currentEntry();
    if (entry.isEmpty())
        return;
    QJsonObject request{{"receipt", entry.value("receipt")}};
    QString op;
    const QString current = mode();
    if (current == QLatin1String("user")) {
        bool ok = false;
        const QString statement =
            Questions::getMultiLineText(this, tr("申诉"), tr("请说明申请复核的原因"), QString(), &ok).trimmed();
        if (!ok || statement.isEmpty())
            return;
        op = QStringLiteral("mod_appeal");
        request.insert("text", statement);
    } else if (current == QLatin1String("operator")) {
        const bool group = entry.value("kind").toString() == QLatin1String("group");
        // Suspending and banning are offered only when the report is not about a group.
        QStringList actions{"dismiss", "warn", "rate", "mute"};
        if (!group)
            actions << "suspend" << "ban";
        const QString action = pickCaseCode(this, tr("处置方式"), actions);
        if (action.isEmpty())
            return;
        const bool dismiss = action == QLatin1String("dismiss");
        // A group decision has to name one person. A single candidate is taken without asking,
        // several are offered for choice, and with none the submission stops. Dismissing needs no
        // person.
        if (group && !dismiss) {
            QString subject;
            if (subjects.isEmpty()) {
                status->setText(tr("群内处置需要附上对方的消息。"));
                return;
            }
            if (subjects.size() == 1)
                subject = subjects.first();
            else
                subject = pickCaseCode(this, tr("被处置的发送者 UID"), subjects);
            if (subject.isEmpty())
                return;
            request.insert("subject", subject);
        }
        // These values go out when a report is dismissed: no questions are asked, and the request
        // still carries a policy and 3600 seconds.
        QString policy = QStringLiteral("unsubstantiated");
        int hours = 1;
        if (!dismiss) {
            policy = pickCaseCode(this, tr("处置依据"), {"harassment", "spam", "threat"});
            if (policy.isEmpty())
                return;
            bool ok = false;
            // Starts at 24 hours and allows 1 to 2160, which is 90 days. The request carries
            // seconds, so 24 becomes 86400.
            hours = Questions::getInt(this, tr("期限"), tr("持续小时数"), 24, 1, 2160, 1, &ok);
            if (!ok)
                return;
        }
        op = QStringLiteral("mod_decide");
        request.insert("action", action);
        request.insert("policy", policy);
        request.insert("seconds", qint64(hours) * 3600);
    } else {
        const QString outcome = pickCaseCode(this, tr("复核结果"), {"lift", "uphold"});
        if (outcome.isEmpty())
            return;
        // Upholding has one fixed finding; lifting needs a reason chosen by the reviewer.
        QString finding = QStringLiteral("policy_confirmed");
        if (outcome == QLatin1String("lift")) {
            finding = pickCaseCode(this, tr("解除依据"), {"insufficient_evidence", "scope_error"});
            if (finding.isEmpty())
                return;
        }
        op = QStringLiteral("mod_review");
        request.insert("outcome", outcome);
        request.insert("finding", finding);
    }
    if (Questions::question(this, tr("确认提交"), tr("提交本次处理结果？"), QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    // Success reloads the list, which also starts a new generation. After a failure the selection
    // and its details stay, so the person can try again.
    call(op, request, [this](const QJsonObject&) { load(); });
}

void Cases::saveCaseAttachment()
{
    // All three are read before the file dialog opens, as the selection may have changed by the
    // time it returns.
    const QJsonObject attachment = attachments->currentData().toJsonObject();
    const QString receipt = currentEntry().value("receipt").toString();
    const QString blob = attachment.value("blob").toString();
    if (attachment.isEmpty() || blob.isEmpty() || receipt.isEmpty())
        return;
    QPointer<Cases> self(this);
    const QString path = Questions::getSaveFileName(this, tr("另存审核附件"),
                                                    safeAttachmentName(attachment.value("name").toString()));
    // self is tested first because the window may have been closed during the dialog, and
    // currentEntry() would then use a destroyed object. A changed selection cancels the export
    // too.
    if (!self || path.isEmpty() || currentEntry().value("receipt").toString() != receipt)
        return;
    status->setText(tr("正在下载并校验审核附件…"));
    // The result comes back through the caseAttachmentExported signal, which runs exported.
    client.exportCaseAttachment(receipt, blob, path);
}

// The signal belongs to the shared client, so it also reports exports started elsewhere or for a
// row that is no longer selected; those leave the status line alone.
void Cases::exported(const QString& receipt, const QString&, bool ok)
{
    if (currentEntry().value("receipt").toString() != receipt)
        return;
    status->setText(ok ? tr("已核验并保存审核附件。") : tr("下载或完整性校验失败，未生成新文件。"));
}

// Runs on every change signal of the client, and acts only when the user id differs from the one
// noted at the start. Closing also deletes the window.
void Cases::checkAccount()
{
    if (client.userId() != account)
        close();
}

void openCases(QWidget* parent, ChatClient& client)
{
    // No pointer is kept, as the window deletes itself on closing. show() returns at once, so
    // several such windows can be open together.
    auto* window = new Cases(parent, client);
    window->show();
}
