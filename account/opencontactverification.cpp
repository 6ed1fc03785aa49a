/*
 * Runs a modal dialog in which a contact's device key is trusted only after separately obtained
 * verification text matches it. The refill lambda copies the client's review list into the widget,
 * selectionUpdate derives the fields and the button from the chosen row, and trustCheck decides
 * whether the match holds. The candidate field doubles as the memory of the selected key across
 * refills. The client's changed signal drives a refill, or closes the dialog once no account is
 * signed in.
 */
#include "account/opencontactverification.h"

#include "account/devicelabels.h"
#include "core/accountnames.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "kit/surfaces.h"
#include "nearby/linkshare.h"
#include "nearby/pairinginput.h"
#include "nearby/verificationlink.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

void openContactVerification(ChatClient* client, QWidget* parent, const QString& contactUid)
{
    Question<QDialog> held(parent);
    QDialog* dialog = held.get();
    dialog->setWindowTitle(QObject::tr("核对联系人设备"));
    auto* layout = new QVBoxLayout(dialog);
    auto* share = new QPushButton(QObject::tr("分享本机核验码"), dialog);
    auto* list = new QListWidget(dialog);
    auto* candidate = new QLineEdit(dialog);
    candidate->setObjectName("contactCandidateKey");
    candidate->setReadOnly(true);
    auto* expected = new QLineEdit(dialog);
    expected->setObjectName("expectedContactKey");
    expected->setPlaceholderText(QObject::tr("粘贴通过独立渠道取得的核验链接、安全码或公钥"));
    auto* state = new QLabel(dialog);
    state->setTextFormat(Qt::PlainText);
    state->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QPushButton* scan = buttons->addButton(QObject::tr("扫码或附近核对"), QDialogButtonBox::ActionRole);
    QPushButton* trust = buttons->addButton(QObject::tr("信任此公钥"), QDialogButtonBox::ActionRole);
    trust->setObjectName("trustContactKey");
    for (QWidget* widget : {static_cast<QWidget*>(share), static_cast<QWidget*>(list), static_cast<QWidget*>(candidate),
                            static_cast<QWidget*>(expected), static_cast<QWidget*>(state),
                            static_cast<QWidget*>(buttons)})
        layout->addWidget(widget);

    const auto currentRow = [list] {
        QListWidgetItem* item = list->currentItem();
        return item ? item->data(Qt::UserRole).toJsonObject() : QJsonObject();
    };
    // No row, or one already verified, answers false, which keeps the trust button off. Otherwise
    // the expected text is judged against the endpoint and the uid and key of the row itself.
    const auto trustCheck = [&] {
        const QJsonObject row = currentRow();
        if (row.isEmpty() || row.value("verified").toBool())
            return false;
        return matchesVerification(expected->text(), client->endpoint(), row.value("uid").toString(),
                                   row.value("key").toString());
    };
    const auto selectionUpdate = [&] {
        const QJsonObject row = currentRow();
        const QString key = row.value("key").toString();
        // Text entered for one key must not carry over to another. The comparison has to come
        // before candidate is overwritten, because it still holds the previous key here.
        if (candidate->text() != key)
            expected->clear();
        candidate->setText(key);
        trust->setEnabled(trustCheck());
        if (row.isEmpty())
            return;
        // A changed key outranks an earlier verification: a row with both flags set reads as
        // changed.
        const QString rowState = row.value("changed").toBool()    ? QObject::tr("账号公钥已变化")
                                 : row.value("verified").toBool() ? QObject::tr("已独立核验")
                                                                  : QObject::tr("尚未独立核验");
        state->setText(rowState + "\n" + safetyCode(client->endpoint(), row.value("uid").toString(), key));
    };
    const auto refill = [&] {
        const QString remembered = candidate->text();
        // Clearing the list would otherwise emit currentRowChanged and run selectionUpdate on a
        // half-built list, which would empty candidate and wipe the expected text. With signals
        // blocked, the single call at the end does the work.
        const QSignalBlocker blocker(list);
        list->clear();
        for (const QJsonValue& entry : client->deviceReviewList()) {
            const QJsonObject row = entry.toObject();
            const QString uid = row.value("uid").toString();
            auto* item = new QListWidgetItem(
                deviceRowText({row.value("username").toString(), shownUid(client->store(), client->userId(), uid)},
                              client->endpoint(), uid, row.value("key").toString()),
                list);
            item->setData(Qt::UserRole, row);
            if (row.value("key").toString() == remembered)
                list->setCurrentItem(item);
        }
        // The remembered key may have left the list, for instance because the contact's key
        // changed. The first row then takes over, and selectionUpdate clears the expected text.
        if (!list->currentItem() && list->count() > 0)
            list->setCurrentRow(0);
        // Without rows selectionUpdate returns before touching state, so this message stays; with
        // rows it is replaced by the row's status and safety code.
        state->setText(list->count() > 0 ? QString() : QObject::tr("没有待核对的设备。"));
        selectionUpdate();
    };

    QObject::connect(share, &QPushButton::clicked, dialog, [&] {
        const QString origin = client->endpoint();
        const QString uid = client->userId();
        const QString key = client->devicePublicKey();
        openLinkShare(dialog, QObject::tr("本机身份核验"), verificationLink(origin, uid, key),
                      safetyCode(origin, uid, key));
    });
    QObject::connect(list, &QListWidget::currentRowChanged, dialog, [&] { selectionUpdate(); });
    QObject::connect(expected, &QLineEdit::textChanged, dialog, [&] { trust->setEnabled(trustCheck()); });
    QObject::connect(trust, &QPushButton::clicked, dialog, [&] {
        // Checked again at the click, against the row as it is now. The candidate field holds that
        // row's key, because selectionUpdate copies it there.
        if (trustCheck())
            client->verifyContactDevice(currentRow().value("uid").toString(), candidate->text());
    });
    QObject::connect(scan, &QPushButton::clicked, dialog, [&] {
        const QString text = openPairingInput(dialog, QObject::tr("核对联系人"), nullptr);
        // The dialog may be gone by the time the input window returns, so held is tested before
        // expected is touched. Setting the text fires textChanged, which updates the trust button.
        if (held && !text.isEmpty())
            expected->setText(text);
    });
    QObject::connect(client, &ChatClient::changed, dialog, [&] {
        if (client->userId().isEmpty())
            dialog->reject();
        else
            refill();
    });
    QObject::connect(client, &ChatClient::failed, dialog, [state](const QString& reason) { state->setText(reason); });
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    // Opened for one contact: the first of its devices in the list is chosen.
    for (const QJsonValue& entry : client->deviceReviewList()) {
        if (!contactUid.isEmpty() && entry.toObject().value("uid").toString() == contactUid) {
            // Seeds the memory that refill reads, so it selects the row with this key. If nothing
            // is seeded, the first row is chosen.
            candidate->setText(entry.toObject().value("key").toString());
            break;
        }
    }
    refill();
    Surfaces::fitDialog(dialog);
    held.exec();
}
