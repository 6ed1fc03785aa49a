/*
 * Puts the client's transfers into words and runs the modal dialog that lists them. Each client
 * signal about transfers rebuilds the list, and the selected row then determines the progress bar,
 * the detail line and which buttons are enabled. Every item keeps its row's JSON, whose blob value
 * identifies the transfer when the selection is restored and when the client is told to cancel or
 * retry. The dialog closes itself as soon as the client has no user id.
 */
#include "conversation_view/opentransfers.h"

#include "conversation_view/safeattachmentname.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "kit/surfaces.h"

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>

// The errors named here win over the status: a queued row with "relay_wait" reads as waiting for
// both sides to be online. Any other error falls through to the status and appears only in the
// dialog's detail line.
QString transferStatusText(const QJsonObject& row)
{
    const QString error = row.value("error").toString();
    if (error == QLatin1String("relay_offline") || error == QLatin1String("relay_wait"))
        return QObject::tr("等待发送方和接收方同时在线");
    if (error == QLatin1String("relay_unavailable"))
        return QObject::tr("在线转发暂不可用，请检查会话权限。");
    if (error == QLatin1String("relay_requires_upgrade"))
        return QObject::tr("服务器需要升级才能在线转发。");
    if (error == QLatin1String("media_resend_required"))
        return QObject::tr("请重新选择原始图片或视频发送。");

    // Looked up at every call, so a language switch shows at the next refill.
    const QString status = row.value("status").toString();
    if (status == QLatin1String("queued"))
        return QObject::tr("排队中");
    if (status == QLatin1String("active"))
        return QObject::tr("传输中");
    if (status == QLatin1String("complete"))
        return QObject::tr("已完成");
    if (status == QLatin1String("paused"))
        return QObject::tr("已暂停");
    if (status == QLatin1String("failed"))
        return QObject::tr("失败");
    if (status == QLatin1String("cancelled"))
        return QObject::tr("已取消");
    // An unknown status is shown as it came, and a missing one gives an empty string.
    return status;
}

namespace {

int percentOf(const QJsonObject& row)
{
    // Decided before looking at the counters, so a finished transfer with a total of 0 still shows
    // a full bar.
    if (row.value("status").toString() == QLatin1String("complete"))
        return 100;
    const qint64 total = row.value("total").toInteger(0);
    // Multiplies before dividing, as whole numbers would lose the fraction: 750 of 1000 gives
    // 75000 / 1000 = 75, while 750 / 1000 would already be 0. An unknown total gives 0, and a done
    // count beyond the total is held at 100.
    return total > 0 ? int(qBound(qint64(0), row.value("done").toInteger(0) * 100 / total, qint64(100))) : 0;
}

} // namespace

void openTransfers(QWidget* parent, ChatClient& client)
{
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    dialog.setWindowTitle(QObject::tr("文件传输"));
    dialog.resize(540, 330);
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("transferList"));
    auto* progress = new QProgressBar(&dialog);
    progress->setObjectName(QStringLiteral("transferProgress"));
    progress->setRange(0, 100);
    auto* detail = new QLabel(&dialog);
    detail->setTextFormat(Qt::PlainText);
    detail->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    auto* cancel = buttons->addButton(QObject::tr("取消传输"), QDialogButtonBox::ActionRole);
    cancel->setObjectName(QStringLiteral("cancelTransfer"));
    auto* retry = buttons->addButton(QObject::tr("重试"), QDialogButtonBox::ActionRole);
    retry->setObjectName(QStringLiteral("retryTransfer"));
    layout->addWidget(list, 1);
    layout->addWidget(progress);
    layout->addWidget(detail);
    layout->addWidget(buttons);

    const auto currentRow = [list] {
        QListWidgetItem* item = list->currentItem();
        return item ? item->data(Qt::UserRole).toJsonObject() : QJsonObject();
    };
    // An empty row needs little special care: it has 0 percent and an empty status, which leaves
    // both buttons disabled.
    const auto showDetail = [=] {
        const QJsonObject row = currentRow();
        progress->setRange(0, 100);
        progress->setValue(percentOf(row));
        if (row.isEmpty()) {
            detail->setText(QObject::tr("暂无传输"));
        } else {
            const QLocale locale;
            // The raw error code is kept here, next to the translated words in the list.
            detail->setText(QObject::tr("%1 / %2　%3")
                                .arg(locale.formattedDataSize(row.value("done").toInteger(0), 2),
                                     locale.formattedDataSize(row.value("total").toInteger(0), 2),
                                     row.value("error").toString()));
        }
        const QString status = row.value("status").toString();
        // A paused transfer can be either cancelled or retried; a complete one neither.
        cancel->setEnabled(status == QLatin1String("queued") || status == QLatin1String("active")
                           || status == QLatin1String("paused"));
        retry->setEnabled(status == QLatin1String("failed") || status == QLatin1String("cancelled")
                          || status == QLatin1String("paused"));
    };
    const auto fill = [=, &dialog, &client] {
        if (client.userId().isEmpty()) {
            dialog.reject();
            return;
        }
        // Remembered by blob because the items, and perhaps their order, are replaced below.
        const QString selected = currentRow().value("blob").toString();
        // With signals on, the cleared list would briefly make showDetail report that there are no
        // transfers. One call after the refill is enough.
        const bool blocked = list->blockSignals(true);
        list->clear();
        for (const QJsonValue& value : client.transferRows()) {
            const QJsonObject row = value.toObject();
            // The strings go into one arg call, which fills all places in a single pass; with
            // chained calls a file name containing "%3" would be taken for a place to fill.
            auto* item = new QListWidgetItem(
                QObject::tr("%1 · %2 · %3")
                    .arg(row.value("direction").toString() == QLatin1String("upload") ? QObject::tr("上传")
                                                                                       : QObject::tr("下载"),
                         safeAttachmentName(row.value("name").toString()), transferStatusText(row)),
                list);
            item->setData(Qt::UserRole, row);
            // The last test keeps the first match if two rows carry the same blob.
            if (!selected.isEmpty() && row.value("blob").toString() == selected && !list->currentItem())
                list->setCurrentItem(item);
        }
        if (!list->currentItem() && list->count() > 0)
            list->setCurrentRow(0);
        showDetail();
        list->blockSignals(blocked);
    };

    QObject::connect(list, &QListWidget::currentRowChanged, &dialog, showDetail);
    // The row is looked up at the click, since a refill may have replaced the items since the
    // dialog opened.
    QObject::connect(cancel, &QPushButton::clicked, &dialog,
                     [&client, currentRow] { client.cancelTransfer(currentRow().value("blob").toString()); });
    QObject::connect(retry, &QPushButton::clicked, &dialog,
                     [&client, currentRow] { client.retryTransfer(currentRow().value("blob").toString()); });
    QObject::connect(&client, &ChatClient::transfersChanged, &dialog, fill);
    // Only watches for the user id becoming empty; the rows themselves are refilled by
    // transfersChanged.
    QObject::connect(&client, &ChatClient::changed, &dialog, [&dialog, &client] {
        if (client.userId().isEmpty())
            dialog.reject();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    fill();
    // Rejecting a dialog that is not yet running would not keep exec from opening it, so the test
    // is repeated.
    if (client.userId().isEmpty())
        return;
    Surfaces::fitDialog(&dialog);
    held.exec();
}
