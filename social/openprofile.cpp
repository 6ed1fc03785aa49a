/*
 * Runs the modal profile dialog, either for the user's own account with editable fields, privacy
 * switches and avatar, or read-only for another user with a friend request, chat, message request
 * and report. openProfile builds the dialog and then asks the client for the profile, which
 * arrives through the profileLoaded signal and is put into the widgets by fillProfile. A save
 * counts as done when a later profile carries the values that were sent. Until then, or until the
 * client reports a failure, pendingAvatar and savingFields hold those values and the editing
 * buttons stay disabled.
 */
#include "social/openprofile.h"

#include "conversation_view/avatarimage.h"
#include "conversation_view/cropavatar.h"
#include "core/chatclient.h"
#include "kit/livelanguage.h"
#include "kit/question.h"
#include "kit/surfaces.h"
#include "social/openfriendfinder.h"
#include "social/openreport.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// The colours are palette roles, so the buttons follow the active palette. The transparent border
// already takes up its one pixel, so the text does not shift when focus colours it.
const QString linkButtonStyle = QStringLiteral(
    "QAbstractButton { background: transparent; color: palette(link); border: 1px solid transparent; "
    "border-radius: 4px; padding: 3px 5px; } QAbstractButton:focus { border-color: palette(highlight); }"
    "QAbstractButton:hover { background: palette(alternate-base); }");
const QString editableFieldStyle = QStringLiteral(
    "QLineEdit { background: palette(window); color: palette(text); border: 1px solid palette(midlight); "
    "border-radius: 5px; padding: 2px 5px; } QLineEdit:focus { background: palette(base); "
    "border-color: palette(highlight); }");
const QString primaryButtonStyle = QStringLiteral(
    "QPushButton { background: palette(highlight); color: palette(highlighted-text); border: 1px solid "
    "transparent; border-radius: 6px; padding: 5px 12px; font-weight: bold; }QPushButton:focus { "
    "border-color: palette(text); }QPushButton:disabled { background: palette(button); color: "
    "palette(button-text); font-weight: normal; }");

const QStringList textKeys = {"nickname", "signature", "status"};
// The order must match the order in which buildProfileCards adds the switches, because fillProfile
// and submitProfile pair key i with switch i. Index 2, for example, is discoverable in both lists.
const QStringList switchKeys = {"showOnline", "showLastSeen", "discoverable", "allowStrangers"};

// An entry without a uid reads as an empty string and would match an empty uid; fillProfile
// returns on an empty uid before any of these lookups.
bool listsUid(const QJsonArray& entries, const QString& uid)
{
    return std::any_of(entries.begin(), entries.end(),
                       [&](const QJsonValue& entry) { return entry.toObject().value("uid").toString() == uid; });
}

// One common group is enough. A group without a members array counts as having none.
bool sharesGroupWith(const QJsonArray& groups, const QString& uid)
{
    return std::any_of(groups.begin(), groups.end(), [&](const QJsonValue& group) {
        return listsUid(group.toObject().value("members").toArray(), uid);
    });
}

// Text that came from the server is never read as markup.
QLabel* wrappedLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Builds the same line edit for both modes: editable and styled for the own profile, read-only and
// frameless for another user. The length limit also cuts text that is set by code, not just typed
// text.
QLineEdit* addProfileField(QFormLayout* form, const QString& label, const char* name, int maxLength, bool own,
                           QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    field->setMaxLength(maxLength);
    field->setReadOnly(!own);
    field->setMinimumHeight(field->fontMetrics().lineSpacing() + 10);
    field->setTextMargins(4, 0, 4, 0);
    if (own)
        field->setStyleSheet(editableFieldStyle);
    else
        field->setFrame(false);
    form->addRow(label, field);
    return field;
}

Surfaces::Switch* addPrivacySwitch(QVBoxLayout* card, const QString& text, const char* name, QWidget* parent)
{
    auto* toggle = new Surfaces::Switch(parent);
    toggle->setObjectName(QLatin1String(name));
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setAccessibleName(text);
    // Without a card, as for another user's profile, the switch is still created but stays hidden
    // and gets no row. The list of switches thus has four entries in both modes, and loops over it
    // need no null check.
    if (!card) {
        toggle->hide();
        return toggle;
    }
    auto* label = new Surfaces::PreferenceLabel(text, toggle, parent);
    label->setBuddy(toggle);
    label->setSizePolicy(QSizePolicy::Expanding, label->sizePolicy().verticalPolicy());
    auto* row = new QHBoxLayout;
    row->addWidget(label, 1);
    row->addWidget(toggle);
    card->addLayout(row);
    return toggle;
}

// The user name wraps anywhere and the box is exactly as tall as its text.
void fitToDocument(QTextEdit* box)
{
    // The document height is fractional, so it is rounded up before two spare pixels are added:
    // 33.2 gives 34 + 2 = 36. The box never gets lower than one line of text.
    const int documentHeight = int(std::ceil(box->document()->size().height())) + 2;
    box->setFixedHeight(std::max(documentHeight, box->fontMetrics().lineSpacing()));
}

} // namespace

// Falls back to uid when publicUid is missing or empty. The result is meant for display, copying
// and identity matching; calls that act on the person use uid. An empty profile gives an empty
// string.
QString publicUidOf(const QJsonObject& profile)
{
    const QString shown = profile.value("publicUid").toString();
    return shown.isEmpty() ? profile.value("uid").toString() : shown;
}

// Accepts each spelling under which a profile may have been asked for. With uid 17, publicUid A5
// and username ann, the matches are 17, A5, ann, uid:A5, uid:17, @ann and username:ann. Case
// counts, so Ann does not match, and a profile without a uid matches nothing.
bool profileMatchesIdentity(const QString& identity, const QJsonObject& profile)
{
    const QString uid = profile.value("uid").toString();
    if (uid.isEmpty())
        return false;
    const QString username = profile.value("username").toString();
    const QString shownUid = publicUidOf(profile);
    const QStringList forms = {uid, shownUid, username, "uid:" + shownUid, "uid:" + uid, "@" + username,
                               "username:" + username};
    return forms.contains(identity, Qt::CaseSensitive);
}

// A missing online key is not the same as false: it adds nothing, while false is shown as offline.
// lastSeen is in seconds since the epoch and is left out when zero or missing. If neither part
// remains, the text says that the information is not public.
QString profilePresence(const QJsonObject& profile)
{
    QStringList parts;
    if (profile.contains("online"))
        parts << (profile.value("online").toBool() ? QObject::tr("在线") : QObject::tr("离线"));
    const qint64 lastSeen = profile.value("lastSeen").toInteger();
    if (lastSeen > 0)
        parts << QObject::tr("最后在线 %1").arg(QDateTime::fromSecsSinceEpoch(lastSeen).toLocalTime().toString(Qt::ISODate));
    return parts.isEmpty() ? QObject::tr("未公开") : parts.join(QStringLiteral(" · "));
}

namespace {

// One run of the profile dialog: its widgets, the profile it shows and the
// changes it waits for. Lives as long as the openProfile call.
class ProfileDialog {
public:
    // The client and the dialog are held by reference and must outlive this object.
    ProfileDialog(ChatClient& client, QDialog& dialog, QWidget* parent, const QString& account,
                  const QString& identity, const QString& groupId, bool requestForm, bool canOpenChat);

    // The friend whose conversation was asked for; empty when none.
    QString chatWith;

private:
    void build();
    void buildIdentityCard(QVBoxLayout* contentLayout, QWidget* content);
    void buildProfileCards(QVBoxLayout* contentLayout, QWidget* content);
    void buildActions(QVBoxLayout* contentLayout, QWidget* content);
    void buildFooter(QVBoxLayout* outer);
    void connectClient();
    void connectButtons();

    void showNotice(const QString& text);
    void showProfileAvatar(const QByteArray& png);
    void setIdle(bool requestable);
    bool requestable(const QJsonObject& profile) const;
    void fillProfile(const QJsonObject& p);
    // The dialog acts for the account it was opened for, also after a nested dialog.
    bool sameAccount() const;
    void chooseProfileAvatar();
    void saveProfileAvatar(const QString& value);
    void submitProfile();
    void sendMessageRequest();
    void reportUser();

    ChatClient& client;
    QDialog& dialog;
    QWidget* parent;
    // The uid that was signed in when the dialog opened; sameAccount compares it with the client's
    // current one.
    const QString account;
    const QString identity;
    const QString groupId;
    // Decided once from the identity as given: empty, the account's uid, or that uid after "uid:".
    // Any other spelling of the own account, such as its user name, gives false and a read-only
    // view, which is why later checks also compare the uid with client.userId().
    const bool isOwn;
    const bool requestForm;
    const bool canOpenChat;

    QLabel* avatar = nullptr;
    QTextEdit* username = nullptr;
    QLabel* identityLabel = nullptr;
    QToolButton* copyUid = nullptr;
    QPushButton* chooseAvatar = nullptr;
    QPushButton* clearAvatar = nullptr;
    QFormLayout* form = nullptr;
    QLineEdit* nickname = nullptr;
    QLineEdit* signature = nullptr;
    QLineEdit* status = nullptr;
    QLabel* presence = nullptr;
    QLineEdit* note = nullptr;
    QList<Surfaces::Switch*> switches;
    QLabel* feedback = nullptr;
    QPushButton* messageRequest = nullptr;
    // Only for another user.
    QPushButton* report = nullptr;
    QPushButton* submit = nullptr;
    QPushButton* chat = nullptr;

    // The last profile that fillProfile accepted. It is empty until the first one arrives, and the
    // other methods use that as the sign that nothing is loaded yet.
    QJsonObject shownProfile;
    // The Base64 text of an avatar that was sent but not yet confirmed. It is an optional because
    // an empty string is a real pending value: it stands for clearing the avatar.
    std::optional<QString> pendingAvatar;
    // The keys and values of the profile save that is under way; empty when there is none.
    QJsonObject savingFields;
};

ProfileDialog::ProfileDialog(ChatClient& client, QDialog& dialog, QWidget* parent, const QString& account,
                             const QString& identity, const QString& groupId, bool requestForm, bool canOpenChat)
    : client(client)
    , dialog(dialog)
    , parent(parent)
    , account(account)
    , identity(identity)
    , groupId(groupId)
    , isOwn(identity.isEmpty() || identity == account || identity == "uid:" + account)
    , requestForm(requestForm)
    , canOpenChat(canOpenChat)
{
    // The widgets have to exist first, because connectButtons passes their pointers to connect and
    // tests whether report was created.
    build();
    connectClient();
    connectButtons();
}

void ProfileDialog::build()
{
    dialog.setObjectName(QStringLiteral("profileDialog"));
    dialog.setWindowTitle(isOwn ? QObject::tr("我的资料和隐私") : QObject::tr("用户资料"));
    auto* outer = new QVBoxLayout(&dialog);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* scroll = new QScrollArea(&dialog);
    scroll->setObjectName(QStringLiteral("profileScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll, 1);
    auto* content = new QWidget(scroll);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(16, 16, 16, 16);
    contentLayout->setSpacing(12);

    buildIdentityCard(contentLayout, content);
    buildProfileCards(contentLayout, content);
    buildActions(contentLayout, content);
    contentLayout->addStretch();
    // The content gets its layout and cards before it is handed over, since QScrollArea expects
    // the layout to be in place by then.
    scroll->setWidget(content);
    // The footer goes into the outer layout below the scroll area, so its buttons stay in view
    // while the cards scroll.
    buildFooter(outer);

    // Sized by hand: never wider than 480, the screen or a visible parent window.
    const QRect screen = dialog.screen()->availableGeometry();
    // On a screen with 1366 by 768 available pixels and a visible parent window 400 wide, the
    // dialog becomes 400 by 650. A hidden parent window does not limit the width.
    int width = std::min(480, screen.width());
    if (parent && parent->window()->isVisible())
        width = std::min(width, parent->window()->width());
    dialog.resize(width, std::min(650, screen.height()));
}

// Who it is: avatar, user name, UID and the avatar buttons.
void ProfileDialog::buildIdentityCard(QVBoxLayout* contentLayout, QWidget* content)
{
    QVBoxLayout* identityCard = Surfaces::card(contentLayout, QString());
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(12);
    identityCard->addLayout(nameRow);
    avatar = new QLabel(content);
    avatar->setObjectName(QStringLiteral("profileAvatar"));
    avatar->setFixedSize(48, 48);
    avatar->setToolTip(QObject::tr("头像由在线设备传送，离线时显示本机缓存。"));
    nameRow->addWidget(avatar, 0, Qt::AlignTop);
    auto* nameColumn = new QVBoxLayout;
    nameColumn->setSpacing(3);
    nameRow->addLayout(nameColumn, 1);
    username = new QTextEdit(content);
    username->setObjectName(QStringLiteral("profileUsername"));
    username->setAccessibleName(QObject::tr("账号"));
    username->setReadOnly(true);
    username->setFrameShape(QFrame::NoFrame);
    username->viewport()->setAutoFillBackground(false);
    username->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    username->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    username->setTabChangesFocus(true);
    username->setWordWrapMode(QTextOption::WrapAnywhere);
    username->document()->setDocumentMargin(0);
    QFont bold = username->font();
    bold.setWeight(QFont::Bold);
    username->setFont(bold);
    // Ignored lets the layout set the width whatever the text's size hint is, and Fixed leaves the
    // height to fitToDocument.
    username->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The document changes size with new text and also when a new width wraps the name
    // differently, so both cases adjust the height. The direct call below covers the time before
    // the first signal.
    QObject::connect(username->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
                     username, [box = username] { fitToDocument(box); });
    fitToDocument(username);
    nameColumn->addWidget(username);

    auto* uidRow = new QHBoxLayout;
    uidRow->setSpacing(5);
    identityCard->addLayout(uidRow);
    identityLabel = new QLabel(content);
    identityLabel->setObjectName(QStringLiteral("profileIdentity"));
    identityLabel->setTextFormat(Qt::PlainText);
    identityLabel->setWordWrap(false);
    identityLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    uidRow->addWidget(identityLabel);
    copyUid = new QToolButton(content);
    copyUid->setObjectName(QStringLiteral("copyProfileUid"));
    copyUid->setText(QCoreApplication::translate("FriendCenter", "复制 UID"));
    LiveLanguage::markContext(copyUid, "FriendCenter");
    copyUid->setAccessibleName(copyUid->text());
    copyUid->setAutoRaise(true);
    copyUid->setStyleSheet(linkButtonStyle);
    copyUid->setFocusPolicy(Qt::StrongFocus);
    // There is nothing to copy until fillProfile has accepted a profile and enables the button.
    copyUid->setEnabled(false);
    uidRow->addWidget(copyUid);
    uidRow->addStretch();

    auto* avatarRow = new QWidget(content);
    auto* avatarButtons = new QHBoxLayout(avatarRow);
    avatarButtons->setContentsMargins(0, 0, 0, 0);
    chooseAvatar = new QPushButton(QObject::tr("选择图片"), avatarRow);
    chooseAvatar->setObjectName(QStringLiteral("chooseProfileAvatar"));
    chooseAvatar->setFlat(true);
    chooseAvatar->setStyleSheet(linkButtonStyle);
    // An auto-default button would take the Enter key from the submit button while it has focus.
    chooseAvatar->setAutoDefault(false);
    chooseAvatar->setFocusPolicy(Qt::StrongFocus);
    clearAvatar = new QPushButton(QObject::tr("清除头像"), avatarRow);
    clearAvatar->setFlat(true);
    clearAvatar->setStyleSheet(linkButtonStyle);
    clearAvatar->setAutoDefault(false);
    // Stays hidden until showProfileAvatar is given image data for the own profile.
    clearAvatar->setVisible(false);
    avatarButtons->addWidget(chooseAvatar);
    avatarButtons->addWidget(clearAvatar);
    avatarButtons->addStretch();
    identityCard->addWidget(avatarRow);
    avatarRow->setVisible(isOwn);
}

// What the person says about themselves, and for the own profile the privacy switches.
void ProfileDialog::buildProfileCards(QVBoxLayout* contentLayout, QWidget* content)
{
    QVBoxLayout* profileCard = Surfaces::card(contentLayout, QObject::tr("用户资料"));
    form = new QFormLayout;
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->setContentsMargins(0, 0, 0, 0);
    form->setVerticalSpacing(8);
    profileCard->addLayout(form);
    nickname = addProfileField(form, QObject::tr("昵称"), "profileNickname", 64, isOwn, content);
    signature = addProfileField(form, QObject::tr("个性签名"), "profileSignature", 240, isOwn, content);
    status = addProfileField(form, QObject::tr("状态"), "profileStatus", 64, isOwn, content);
    presence = wrappedLabel(content);
    form->addRow(QObject::tr("在线信息"), presence);
    // The note field is created in every mode, because the friend request reads its text. It
    // becomes a form row just when another user is shown with the request form; otherwise it stays
    // a hidden child outside the form.
    note = new QLineEdit(content);
    note->setObjectName(QStringLiteral("profileFriendNote"));
    note->setMaxLength(160);
    if (!isOwn && requestForm)
        form->addRow(QObject::tr("申请附言"), note);
    else
        note->hide();

    QVBoxLayout* privacyCard = isOwn ? Surfaces::card(contentLayout, QObject::tr("隐私")) : nullptr;
    switches << addPrivacySwitch(privacyCard, QObject::tr("向好友显示在线状态"), "showOnline", content)
             << addPrivacySwitch(privacyCard, QObject::tr("向好友显示最后在线时间"), "showLastSeen", content)
             << addPrivacySwitch(privacyCard, QObject::tr("允许别人通过用户名找到我"), "discoverable", content)
             << addPrivacySwitch(privacyCard, QObject::tr("接收同群陌生人的消息请求"), "allowStrangers", content);
}

// The feedback line and the actions on another user.
void ProfileDialog::buildActions(QVBoxLayout* contentLayout, QWidget* content)
{
    feedback = wrappedLabel(content);
    feedback->setObjectName(QStringLiteral("profileFeedback"));
    feedback->hide();
    contentLayout->addWidget(feedback);

    auto* actions = new QVBoxLayout;
    contentLayout->addLayout(actions);
    messageRequest = new QPushButton(QObject::tr("发送消息请求"), content);
    messageRequest->setObjectName(QStringLiteral("profileMessageRequest"));
    // Hidden and disabled until fillProfile knows the uid and can look it up among the client's
    // groups, friends and blocked users.
    messageRequest->setEnabled(false);
    messageRequest->hide();
    actions->addWidget(messageRequest);
    // For the own profile report stays null, so its uses in connectClient and connectButtons test
    // the pointer first.
    if (!isOwn) {
        report = new QPushButton(QObject::tr("举报用户"), content);
        report->setObjectName(QStringLiteral("reportProfile"));
        report->setEnabled(false);
        actions->addWidget(report);
    }
}

void ProfileDialog::buildFooter(QVBoxLayout* outer)
{
    auto* footer = new QWidget(&dialog);
    footer->setObjectName(QStringLiteral("profileFooter"));
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(16, 9, 16, 10);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, footer);
    QPushButton* close = buttons->button(QDialogButtonBox::Close);
    close->setText(QCoreApplication::translate("FindFriend", "关闭"));
    LiveLanguage::markContext(close, "FindFriend");
    // One button serves both modes: it saves the own profile or starts a friend request. Its
    // accept role does not close the dialog, since the button box's accepted signal is not
    // connected; the clicked handler in connectButtons decides what happens.
    submit = new QPushButton(isOwn ? QObject::tr("保存资料") : QObject::tr("申请好友"));
    submit->setObjectName(QStringLiteral("profileSubmit"));
    submit->setStyleSheet(primaryButtonStyle);
    buttons->addButton(submit, QDialogButtonBox::AcceptRole);
    submit->setDefault(true);
    submit->setEnabled(false);
    submit->setVisible(isOwn || requestForm);
    // Someone who is a friend already is offered the conversation instead of a request.
    chat = new QPushButton(QObject::tr("发消息"));
    chat->setObjectName(QStringLiteral("profileChat"));
    buttons->addButton(chat, QDialogButtonBox::ActionRole);
    chat->setVisible(false);
    footerLayout->addWidget(buttons);
    outer->addWidget(footer);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
}

// The lambdas capture this, so the object must exist for as long as the dialog can receive
// signals. The dialog is the context object, which drops the connections when it is destroyed.
void ProfileDialog::connectClient()
{
    QObject::connect(&client, &ChatClient::profileLoaded, &dialog, [this](const QJsonObject& p) {
        fillProfile(p);
        // fillProfile does not tell whether it took the profile, so the identity is tested again
        // here. The uid comparison keeps the button off when the own account was opened under its
        // user name.
        if (report && p.value("uid").toString() != client.userId() && profileMatchesIdentity(identity, p))
            report->setEnabled(true);
    });

    QObject::connect(&client, &ChatClient::failed, &dialog, [this](const QString& reason) {
        showNotice(reason);
        // The signal carries a reason but not the request it belongs to, so a failure during a
        // save ends both kinds of waiting and enables the buttons again. The typed values stay in
        // the fields for another try.
        if (isOwn && (pendingAvatar || !savingFields.isEmpty())) {
            pendingAvatar.reset();
            savingFields = QJsonObject();
            chooseAvatar->setEnabled(true);
            clearAvatar->setEnabled(true);
            submit->setEnabled(true);
        }
    });

    QObject::connect(&client, &ChatClient::changed, &dialog, [this] {
        // An empty user id means that no account is signed in any more, so there is nobody left
        // for the dialog to act for.
        if (client.userId().isEmpty()) {
            dialog.reject();
            return;
        }
        // An avatar that reaches this device later shows as soon as it is cached.
        if (!shownProfile.isEmpty() && !pendingAvatar) {
            // Skipped while an avatar save is pending, so that a cached picture does not replace
            // the display in the meantime. An empty result leaves the shown picture as it is.
            const QByteArray png = client.avatarBytes(shownProfile.value("uid").toString());
            if (!png.isEmpty())
                showProfileAvatar(png);
        }
    });
}

void ProfileDialog::connectButtons()
{
    QObject::connect(chooseAvatar, &QPushButton::clicked, &dialog, [this] { chooseProfileAvatar(); });

    QObject::connect(clearAvatar, &QPushButton::clicked, &dialog, [this] {
        // The client's signals can close the dialog or follow an account change while the question
        // is open, so sameAccount is checked after the answer. An empty value is what clears the
        // avatar.
        const auto answer = Questions::question(&dialog, QObject::tr("清除头像"), QObject::tr("清除当前头像？"),
                                                QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes && sameAccount())
            saveProfileAvatar(QString());
    });

    QObject::connect(submit, &QPushButton::clicked, &dialog, [this] {
        if (shownProfile.isEmpty())
            return;
        // Saving keeps the dialog open, because the confirmation arrives later as a profile. A
        // friend request is handed to the finder instead, and this dialog closes once that call
        // returns.
        if (isOwn) {
            submitProfile();
            return;
        }
        // A bare identity is a user name first: another account may be named like this uid.
        openFriendFinder(client, &dialog, "uid:" + shownProfile.value("uid").toString(),
                         groupId.isEmpty() ? QStringLiteral("search") : QStringLiteral("group"), groupId,
                         note->text());
        dialog.accept();
    });

    QObject::connect(chat, &QPushButton::clicked, &dialog, [this] {
        // Just records the uid; openProfile starts the conversation after exec has returned.
        chatWith = shownProfile.value("uid").toString();
        dialog.accept();
    });

    QObject::connect(messageRequest, &QPushButton::clicked, &dialog, [this] { sendMessageRequest(); });

    if (report)
        QObject::connect(report, &QPushButton::clicked, &dialog, [this] { reportUser(); });

    QObject::connect(copyUid, &QToolButton::clicked, &dialog, [this] {
        const QString shown = publicUidOf(shownProfile);
        if (!shown.isEmpty())
            QGuiApplication::clipboard()->setText(shown);
    });
}

void ProfileDialog::showNotice(const QString& text)
{
    feedback->setText(text);
    feedback->setVisible(!text.isEmpty());
}

// Reads the uid and user name from shownProfile, so fillProfile must store the new profile before
// it calls this.
void ProfileDialog::showProfileAvatar(const QByteArray& png)
{
    const QString uid = shownProfile.value("uid").toString();
    // The fixed seed 0 makes the hash of a uid repeatable, and the mask keeps its lowest two bits,
    // giving 0 to 3. A hash of 10 gives 2, so the same uid leads to the same number each time.
    const QImage image = renderAvatar(shownProfile.value("username").toString(), png, qHash(uid, 0) & 3);
    avatar->setPixmap(QPixmap::fromImage(image.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    clearAvatar->setVisible(isOwn && !png.isEmpty());
}

// Either pending save is enough to lock all three buttons. Submit also needs the flag, which is
// false for a friend and true for the own profile.
void ProfileDialog::setIdle(bool requestable)
{
    const bool idle = !pendingAvatar && savingFields.isEmpty();
    chooseAvatar->setEnabled(idle);
    clearAvatar->setEnabled(idle);
    submit->setEnabled(idle && requestable);
}

// Always true for the own profile, so that the same flag can govern saving. For another view it is
// false if the uid is a friend or turns out to be the signed-in account.
bool ProfileDialog::requestable(const QJsonObject& profile) const
{
    const QString uid = profile.value("uid").toString();
    return isOwn || (uid != client.userId() && !listsUid(client.friends(), uid));
}

// Takes in a profile from the client: checks whom it is for, updates the widgets, then settles the
// saves that were waiting for it. It runs for the first profile as well as for each later one, so
// it must not disturb edits in progress.
void ProfileDialog::fillProfile(const QJsonObject& p)
{
    const QString uid = p.value("uid").toString();
    if (uid.isEmpty())
        return;
    // The own view compares uids, since its identity may be empty; the other view compares the
    // spelling that was asked for. Profiles of other people are ignored.
    if (isOwn ? uid != client.userId() : !profileMatchesIdentity(identity, p))
        return;
    // Must be read before the assignment below, after which shownProfile is no longer empty.
    const bool first = shownProfile.isEmpty();
    shownProfile = p;
    copyUid->setEnabled(true);
    username->setPlainText("@" + p.value("username").toString());
    identityLabel->setText("UID  " + publicUidOf(p));

    bool avatarSaved = false;
    const QString shownAvatar = p.value("avatar").toString();
    // An equal value confirms the save. After clearing, the pending value is empty and matches a
    // profile whose avatar is empty or missing. A different value means the profile does not
    // contain the change yet, so the wait goes on and the picture is left alone.
    if (pendingAvatar && *pendingAvatar == shownAvatar) {
        pendingAvatar.reset();
        avatarSaved = true;
        showProfileAvatar(QByteArray::fromBase64(shownAvatar.toLatin1()));
    } else if (!pendingAvatar) {
        showProfileAvatar(QByteArray::fromBase64(shownAvatar.toLatin1()));
    }

    // Later profiles of the own account never overwrite what the user is typing.
    if (first || !isOwn) {
        nickname->setText(p.value("nickname").toString());
        signature->setText(p.value("signature").toString());
        status->setText(p.value("status").toString());
        for (int i = 0; i < switches.size(); ++i)
            switches.at(i)->setChecked(p.value(switchKeys.at(i)).toBool());
    }
    presence->setText(profilePresence(p));

    const bool mayRequest = requestable(p);
    bool profileSaved = false;
    // Each key that was sent must come back with the same value; other keys do not matter. If
    // status was sent as "busy" and the profile still has an empty one, the save stays pending and
    // the buttons stay disabled.
    if (!savingFields.isEmpty()) {
        bool same = true;
        for (auto it = savingFields.constBegin(); it != savingFields.constEnd(); ++it)
            same = same && p.value(it.key()) == it.value();
        if (same) {
            savingFields = QJsonObject();
            profileSaved = true;
        }
    }
    // Has to follow both confirmation checks, because it reads pendingAvatar and savingFields to
    // decide whether the buttons may be used.
    setIdle(mayRequest);
    const bool isFriend = !isOwn && listsUid(client.friends(), uid);
    submit->setVisible(isOwn || (requestForm && !isFriend));
    chat->setVisible(isFriend && canOpenChat);
    // The condition matches the one in buildProfileCards: in the other modes the note is not part
    // of the form and has no row to show or hide.
    if (!isOwn && requestForm)
        form->setRowVisible(note, !isFriend);

    // A message request is for someone who is not a friend, shares at least one group with the
    // user and is not blocked.
    const bool messageable = !isOwn && mayRequest && sharesGroupWith(client.groups(), uid)
        && !listsUid(client.blocked(), uid);
    messageRequest->setEnabled(messageable);
    messageRequest->setVisible(messageable);

    // A profile that confirms no save leaves the feedback line unchanged, so an earlier message
    // stays readable.
    if (avatarSaved)
        showNotice(QObject::tr("头像已保存"));
    else if (profileSaved)
        showNotice(QObject::tr("资料已保存"));
}

// Also false once the dialog has been closed, for example when connectClient rejects it after a
// sign-out while a nested dialog is still open.
bool ProfileDialog::sameAccount() const
{
    return client.userId() == account && dialog.isVisible();
}

// Both the file dialog and the crop dialog can outlast the account, so the check follows each of
// them. The crop has three results: no value ends quietly, empty data shows a notice, and anything
// else is saved as Base64 text.
void ProfileDialog::chooseProfileAvatar()
{
    const QString path = Questions::getOpenFileName(&dialog, QObject::tr("选择头像"), QString(),
                                                    QObject::tr("图片 (*.png *.jpg *.jpeg *.webp)"));
    if (path.isEmpty() || !sameAccount())
        return;
    const std::optional<QByteArray> png = cropAvatar(&dialog, path);
    if (!png || !sameAccount())
        return;
    if (png->isEmpty()) {
        showNotice(QObject::tr("图片无法读取或尺寸过大。请换用较小的图片。"));
        return;
    }
    saveProfileAvatar(QString::fromLatin1(png->toBase64()));
}

void ProfileDialog::saveProfileAvatar(const QString& value)
{
    // Set before the request goes out, so that the answer is recognised whenever it arrives. Just
    // the avatar is sent; text typed but not yet saved stays in the fields.
    pendingAvatar = value;
    chooseAvatar->setEnabled(false);
    clearAvatar->setEnabled(false);
    submit->setEnabled(false);
    client.updateProfile(QJsonObject{{"avatar", value}});
}

// Saves the own profile, or asks another user for friendship.
// Saves the own profile's fields and switches as typed.
void ProfileDialog::submitProfile()
{
    if (shownProfile.isEmpty() || !isOwn)
        return;
    // All three texts and all four switches are sent, changed or not, so the confirmation compares
    // seven keys. The avatar has its own save and is not among them.
    QJsonObject fields{{"nickname", nickname->text()}, {"signature", signature->text()},
                       {"status", status->text()}};
    for (int i = 0; i < switches.size(); ++i)
        fields.insert(switchKeys.at(i), switches.at(i)->isChecked());
    savingFields = fields;
    // Empty text hides the line, so a message from an earlier save does not seem to belong to this
    // one.
    showNotice(QString());
    chooseAvatar->setEnabled(false);
    clearAvatar->setEnabled(false);
    submit->setEnabled(false);
    client.updateProfile(fields);
}

void ProfileDialog::sendMessageRequest()
{
    bool accepted = false;
    const QString text = Questions::getMultiLineText(&dialog, QObject::tr("向同群成员发消息"),
                                                     QObject::tr("第一条消息将进入对方的请求箱"), QString(),
                                                     &accepted);
    const QString uid = shownProfile.value("uid").toString();
    // Text of nothing but white space is dropped, but other text is sent as typed, without
    // trimming. The account check comes last because the input dialog may have been open for a
    // while.
    if (!accepted || uid.isEmpty() || text.trimmed().isEmpty() || !sameAccount())
        return;
    client.sendStranger("uid:" + uid, text);
    // Closes at once, without waiting for the client to report a result.
    dialog.accept();
}

void ProfileDialog::reportUser()
{
    QMainWindow* window = nullptr;
    // Climbs from the widget that opened the dialog to the nearest main window, which openReport
    // needs. If no ancestor is a QMainWindow, nothing happens.
    for (QWidget* widget = parent; widget && !window; widget = widget->parentWidget())
        window = qobject_cast<QMainWindow*>(widget);
    const QString uid = shownProfile.value("uid").toString();
    if (window && !uid.isEmpty())
        openReport(*window, client, QStringLiteral("user"), uid, QString(), QString());
}

} // namespace

void openProfile(ChatClient& client, QWidget* parent, const QString& identity, const QString& groupId,
                 bool requestForm, const std::function<void(const QString& uid)>& openChat)
{
    // Kept for the whole call: the dialog compares it after nested dialogs, and the chat callback
    // below runs only if the same account is still signed in. With nobody signed in no dialog
    // opens.
    const QString account = client.userId();
    if (account.isEmpty())
        return;

    Question<QDialog> held(parent);
    // An empty openChat turns into false, which keeps the chat button hidden even for a friend.
    ProfileDialog profile(client, *held, parent, account, identity, groupId, requestForm, bool(openChat));
    LiveLanguage::attach(held.get());
    // Requested after the constructor has connected profileLoaded, so the answer cannot be missed.
    client.fetchProfile(identity);
    held.exec();
    // Opened once the dialog is gone, for the account it was shown to.
    if (!profile.chatWith.isEmpty() && openChat && client.userId() == account)
        openChat(profile.chatWith);
}
