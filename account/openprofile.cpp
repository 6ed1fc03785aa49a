#include "account/openprofile.h"

#include "app/livelanguage.h"
#include "core/chatclient.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Names are chosen by people and may be long: at most about forty characters
// wide, so the dialog stays on the screen; the whole text is the tool tip.
QLabel* shownText(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    const QFontMetrics metrics = label->fontMetrics();
    const QString shown = metrics.elidedText(text, Qt::ElideRight, metrics.averageCharWidth() * 40);
    label->setText(shown);
    if (shown != text)
        label->setToolTip(text);
    return label;
}

} // namespace

// For now the dialog shows who the person is; editing, requests and reports
// come with the full profile.
void openProfile(ChatClient& client, QWidget* parent, const QString& uid, const QString&, bool)
{
    const QString ownUid = client.userId();
    if (ownUid.isEmpty())
        return;
    const bool own = uid.isEmpty() || uid == ownUid;

    QDialog dialog(parent);
    dialog.setWindowTitle(own ? QObject::tr("我的资料和隐私") : QObject::tr("用户资料"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* fields = new QFormLayout;
    layout->addLayout(fields);
    if (own) {
        const QJsonValue publicUid = client.store().value("publicUid");
        fields->addRow(QObject::tr("UID"), shownText(publicUid.isString() ? publicUid.toString() : ownUid, &dialog));
    } else {
        QJsonObject person;
        for (const QJsonValue& entry : client.friends()) {
            if (entry.toObject().value("uid").toString() == uid)
                person = entry.toObject();
        }
        const QString publicUid = person.value("publicUid").toString();
        fields->addRow(QObject::tr("UID"), shownText(publicUid.isEmpty() ? uid : publicUid, &dialog));
        const QString username = person.value("username").toString();
        if (!username.isEmpty())
            fields->addRow(QObject::tr("用户名"), shownText("@" + username, &dialog));
        const QString nickname = person.value("nickname").toString();
        if (!nickname.isEmpty())
            fields->addRow(QObject::tr("昵称"), shownText(nickname, &dialog));
        const QString remark = person.value("remark").toString();
        if (!remark.isEmpty())
            fields->addRow(QObject::tr("备注"), shownText(remark, &dialog));
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // The dialog shows data of the signed-in account: it closes when that account goes.
    QObject::connect(&client, &ChatClient::changed, &dialog, [&] {
        if (client.userId() != ownUid)
            dialog.reject();
    });
    LiveLanguage::attach(&dialog);
    dialog.exec();
}
