/*
 * Shows a group's profile and permissions, and lets a manager edit them. The record and policy
 * taken at opening serve as snapshots: Save sends just the fields that differ from them, while
 * photo changes go out at once. The client's change signal refreshes only the photo and the pin
 * choices, so text being typed is not overwritten. The widgets, snapshots and touch flags sit in
 * one context that the handlers share by reference.
 */
#include "social/opengroupsettings.h"

#include "conversation_view/avatarimage.h"
#include "conversation_view/cropavatar.h"
#include "core/chatclient.h"
#include "kit/question.h"
#include "kit/surfaces.h"
#include "social/findgroup.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Limits the caption of a pin choice; the id and sender stored with the choice are not cut.
constexpr int longestPinText = 80;

// Runs file choice, cropping and sending in turn, and stops quietly when no file is chosen or
// cropAvatar() returns no value. The label is not touched here: refreshPhoto() updates it once the
// client reports the change.
void choosePhoto(GroupSettingsContext& context)
{
    const QString path = Questions::getOpenFileName(context.dialog, QObject::tr("选择群头像"), QString(),
                                                    QObject::tr("图片 (*.png *.jpg *.jpeg *.webp)"));
    if (path.isEmpty())
        return;
    const std::optional<QByteArray> png = cropAvatar(context.dialog, path);
    if (!png)
        return;
    // A value that is present but empty is a different case from no value: it gets a warning.
    if (png->isEmpty()) {
        Questions::warning(context.dialog, QObject::tr("图片无效"), QObject::tr("请选择尺寸较小的图片。"),
                           QMessageBox::Ok);
        return;
    }
    context.client->editGroup(context.gid, QJsonObject{{"avatar", QString::fromLatin1(png->toBase64())}});
}

void removePhoto(GroupSettingsContext& context)
{
    const auto answer = Questions::question(context.dialog, QObject::tr("清除头像"), QObject::tr("清除当前头像？"),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    // An empty avatar text stands for no photo; showGroupAvatar() then shows the "not set" text.
    if (answer == QMessageBox::Yes)
        context.client->editGroup(context.gid, QJsonObject{{"avatar", QString()}});
}

// Runs on every client change, so it compares the Base64 text first and decodes a picture only
// when that text differs from the one on show.
void refreshPhoto(GroupSettingsContext& context)
{
    const QString avatar =
        findGroup(*context.client, context.gid).value("policy").toObject().value("avatar").toString();
    if (avatar == context.shownAvatar)
        return;
    context.shownAvatar = avatar;
    showGroupAvatar(avatar, context.avatar);
}

} // namespace

void showGroupAvatar(const QString& base64, QLabel* label)
{
    // QLabel holds either a text or a pixmap and setting one drops the other, so neither branch
    // has to clear the label.
    const QPixmap picture = decodeAvatarText(base64);
    if (picture.isNull())
        label->setText(QObject::tr("未设置"));
    else
        label->setPixmap(picture);
}

// The key serves as object name, as policy field to read and as entry in switches.
// collectGroupEdit() sends it under the same name, so it must match the policy's spelling.
void addPolicySwitch(GroupSettingsContext& context, const char* key, const QString& label)
{
    auto* toggle = new Surfaces::Switch(context.content);
    toggle->setObjectName(QLatin1String(key));
    toggle->setAccessibleName(label);
    toggle->setEnabled(context.canManage);
    // Only a JSON true turns the switch on; a missing key or a value of another type shows as off.
    toggle->setChecked(context.policy.value(QLatin1String(key)) == QJsonValue(true));
    context.switches[QLatin1String(key)] = toggle;
    auto* caption = new Surfaces::PreferenceLabel(label, toggle, context.content);
    caption->setWordWrap(true);
    auto* row = new QHBoxLayout;
    row->addWidget(caption, 1);
    row->addWidget(toggle);
    context.permissions->addLayout(row);
}

void refillPinnedMessages(GroupSettingsContext& context)
{
    QComboBox* chooser = context.pinned;
    // Has to be read before clear(), which discards the items and their data.
    const QJsonObject remembered = chooser->currentData().toJsonObject();
    // clear() and the additions move the current index. Without the block each refill would set
    // pinTouched as if the user had made a choice.
    const QSignalBlocker blocker(chooser);
    chooser->clear();
    // The first item added to an empty combo box becomes current, so "none" stays selected when
    // the wanted message is not found below.
    chooser->addItem(QObject::tr("无"), QJsonObject());
    const bool initialized = chooser->property("initialized").toBool();
    // On the first fill the wanted message comes from the stored policy, later from the choice on
    // show. Reading the policy every time would undo the user's choice at the next client change.
    const QJsonValue wantedId = initialized ? remembered.value("id") : context.policy.value("pinId");
    const QJsonValue wantedFrom = initialized ? remembered.value("from") : context.policy.value("pinFrom");
    for (const QJsonValue& value : context.client->groupMessages()) {
        const QJsonObject row = value.toObject();
        const QString status = row.value("status").toString();
        // The client's list is not limited to this group, and messages in any other state cannot
        // be picked.
        if (row.value("gid") != QJsonValue(context.gid)
            || (status != QLatin1String("accepted") && status != QLatin1String("received")))
            continue;
        QString text = row.value("text").toString().simplified();
        if (text.size() > longestPinText)
            text.truncate(longestPinText);
        chooser->addItem(text, QJsonObject{{"id", row.value("id")}, {"from", row.value("from")}});
        // Both id and sender must match for a message to count as the same one.
        if (row.value("id") == wantedId && row.value("from") == wantedFrom)
            chooser->setCurrentIndex(chooser->count() - 1);
    }
    chooser->setProperty("initialized", true);
}

// Builds the wanted values from the widgets, then keeps those that differ from the snapshots. Slow
// mode and the pin join in only if the user touched them.
void collectGroupEdit(GroupSettingsContext& context)
{
    const QString name = context.name->text().trimmed();
    // A blank name leaves the dialog open and sends nothing.
    if (name.isEmpty())
        return;
    QJsonObject wanted{{"name", name},
                       {"announcement", context.announcement->toPlainText()},
                       {"joinQuestion", context.question->text()}};
    // The spin box stops at 86400. A stored 100000 shows as 86400, and without this test Save
    // would send the lower value though nobody changed it.
    if (context.slowTouched)
        wanted.insert("slowSeconds", context.slowSeconds->value());
    for (const auto& [key, toggle] : context.switches)
        wanted.insert(key, toggle->isChecked());
    QJsonObject edit;
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
        // The name lives in the group record and the other fields in its policy. Stored "Team" and
        // typed " Team " compare equal, as the name was trimmed. A key the policy lacks reads as
        // undefined, differs from every wanted value and so is sent.
        const QJsonValue stored =
            it.key() == QLatin1String("name") ? context.record.value("name") : context.policy.value(it.key());
        if (stored != it.value())
            edit.insert(it.key(), it.value());
    }
    if (context.pinTouched) {
        // The "none" item carries an empty object, so both texts come out empty and match a policy
        // without a pin.
        const QJsonObject chosen = context.pinned->currentData().toJsonObject();
        const QString chosenId = chosen.value("id").toString();
        const QString chosenFrom = chosen.value("from").toString();
        if (chosenId != context.policy.value("pinId").toString()
            || chosenFrom != context.policy.value("pinFrom").toString()) {
            // Id and sender go out together even if only one differs, so a new id is not paired
            // with the old sender.
            edit.insert("pinId", chosenId);
            edit.insert("pinFrom", chosenFrom);
        }
    }
    // Without changes no request is made, but the dialog closes all the same. It does not wait for
    // the client's answer either.
    if (!edit.isEmpty())
        context.client->editGroup(context.gid, edit);
    context.dialog->accept();
}

void openGroupSettings(ChatClient& client, QWidget* parent, const QJsonObject& group, bool canManage)
{
    // The context outlives the dialog, whose children may still signal while they go.
    GroupSettingsContext context;
    Question<QDialog> held(parent);
    QDialog& dialog = *held;
    context.client = &client;
    context.dialog = &dialog;
    context.canManage = canManage;
    context.gid = group.value("gid").toString();
    context.record = group;
    context.policy = group.value("policy").toObject();

    dialog.setWindowTitle(canManage ? QObject::tr("编辑群资料和权限") : QObject::tr("群资料和权限"));
    // The preferred size is 490 by 590, cut to the free screen area: on a screen 400 wide the
    // dialog gets 400.
    const QRect available = dialog.screen()->availableGeometry();
    dialog.resize(std::min(490, available.width()), std::min(590, available.height()));

    auto* outer = new QVBoxLayout(&dialog);
    auto* scroll = new QScrollArea(&dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll, 1);
    // Created without a parent because setWidget() below hands it to the scroll area.
    context.content = new QWidget;
    auto* contentLayout = new QVBoxLayout(context.content);
    contentLayout->setContentsMargins(3, 3, 3, 3);
    scroll->setWidget(context.content);
    QVBoxLayout* profileCard = Surfaces::card(contentLayout, QString());
    auto* form = new QFormLayout;
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    profileCard->addLayout(form);
    context.permissions = Surfaces::card(contentLayout, QString());
    contentLayout->addStretch();

    context.name = new QLineEdit(group.value("name").toString(), context.content);
    context.name->setObjectName("editGroupName");
    context.name->setReadOnly(!canManage);
    form->addRow(QObject::tr("群名称"), context.name);

    context.avatar = new QLabel(context.content);
    context.avatar->setToolTip(QObject::tr("头像由在线设备传送，离线时显示本机缓存。"));
    context.shownAvatar = context.policy.value("avatar").toString();
    showGroupAvatar(context.shownAvatar, context.avatar);
    form->addRow(QObject::tr("群头像"), context.avatar);

    // Both stay null for a reader and are created together for a manager, so testing one of them
    // is enough when connecting.
    QPushButton* choose = nullptr;
    QPushButton* remove = nullptr;
    if (canManage) {
        auto* photoRow = new QHBoxLayout;
        choose = new QPushButton(QObject::tr("选择图片"), context.content);
        choose->setObjectName("chooseGroupAvatar");
        choose->setFlat(true);
        remove = new QPushButton(QObject::tr("清除头像"), context.content);
        remove->setFlat(true);
        photoRow->addWidget(choose);
        photoRow->addWidget(remove);
        photoRow->addStretch();
        form->addRow(photoRow);
    }

    context.announcement = new QPlainTextEdit(context.policy.value("announcement").toString(), context.content);
    context.announcement->setObjectName("groupAnnouncement");
    context.announcement->setReadOnly(!canManage);
    context.announcement->setMaximumHeight(76);
    form->addRow(QObject::tr("公告"), context.announcement);

    context.question = new QLineEdit(context.policy.value("joinQuestion").toString(), context.content);
    context.question->setObjectName("groupQuestion");
    context.question->setReadOnly(!canManage);
    form->addRow(QObject::tr("入群问题"), context.question);

    context.pinned = new QComboBox(context.content);
    context.pinned->setObjectName("pinnedMessage");
    // Marks the coming fill as the first one, which selects the stored pin.
    context.pinned->setProperty("initialized", false);
    // Long message texts must not widen the form past the dialog.
    context.pinned->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    context.pinned->setMinimumContentsLength(12);
    refillPinnedMessages(context);
    context.pinned->setEnabled(canManage);
    form->addRow(QObject::tr("置顶消息"), context.pinned);

    context.slowSeconds = new QSpinBox(context.content);
    context.slowSeconds->setObjectName("slowSeconds");
    context.slowSeconds->setRange(0, 86400);
    // The value is clamped as a 64-bit number before the cast, so a huge stored value cannot wrap
    // around in int. A missing one reads as 0.
    context.slowSeconds->setValue(int(std::clamp<qint64>(context.policy.value("slowSeconds").toInteger(0), 0, 86400)));
    context.slowSeconds->setSuffix(QObject::tr(" 秒"));
    context.slowSeconds->setEnabled(canManage);
    form->addRow(QObject::tr("发言间隔"), context.slowSeconds);

    addPolicySwitch(context, "adminOnly", QObject::tr("仅群主和管理员发言"));
    addPolicySwitch(context, "memberInvite", QObject::tr("普通成员可邀请好友"));
    addPolicySwitch(context, "memberFiles", QObject::tr("普通成员可发群文件"));
    addPolicySwitch(context, "memberAll", QObject::tr("普通成员可提及全体"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    outer->addWidget(buttons);
    if (canManage) {
        // The action role does not close the dialog by itself, so collectGroupEdit() can keep it
        // open when the name is blank.
        QPushButton* save = buttons->addButton(QObject::tr("保存"), QDialogButtonBox::ActionRole);
        save->setObjectName("saveGroupPolicy");
        QObject::connect(save, &QPushButton::clicked, &dialog, [&context] { collectGroupEdit(context); });
    }

    // Refills block the chooser's signals, so only the user's choices count here.
    QObject::connect(context.pinned, &QComboBox::currentIndexChanged, &dialog, [&context] { context.pinTouched = true; });
    // Connected after the stored value was set, so that call does not count as a touch.
    QObject::connect(context.slowSeconds, &QSpinBox::valueChanged, &dialog, [&context] { context.slowTouched = true; });
    if (choose) {
        QObject::connect(choose, &QPushButton::clicked, &dialog, [&context] { choosePhoto(context); });
        QObject::connect(remove, &QPushButton::clicked, &dialog, [&context] { removePhoto(context); });
    }
    QObject::connect(&client, &ChatClient::changed, &dialog, [&context] {
        refreshPhoto(context);
        refillPinnedMessages(context);
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    closeWhenGroupChanges(client, &dialog, context.gid, canManage);
    Surfaces::fitDialog(&dialog);
    held.exec();
}
