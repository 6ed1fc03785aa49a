<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>AccountPage</name>
    <message>
        <source>Velmor · 登录</source>
        <translation>Velmor · Sign in</translation>
    </message>
    <message>
        <source>用户名或 UID</source>
        <translation>Username or UID</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>登录</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <source>注册新账号</source>
        <translation>Create an account</translation>
    </message>
    <message>
        <source>高级 · 服务器连接</source>
        <translation>Advanced · Server connection</translation>
    </message>
    <message>
        <source>查看本服运营与投诉渠道</source>
        <translation>Server operator and complaints</translation>
    </message>
    <message>
        <source>地址</source>
        <translation>Address</translation>
    </message>
    <message>
        <source>端口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>本机申请公钥</source>
        <translation>This device’s public key</translation>
    </message>
    <message>
        <source>请输入有效的服务器地址</source>
        <translation>Enter a valid server address</translation>
    </message>
    <message>
        <source>服务器  %1</source>
        <translation>Server  %1</translation>
    </message>
    <message>
        <source>地址应为域名、IPv4 或 IPv6，端口范围为 1–65535。</source>
        <translation>Enter a domain name, IPv4 address, or IPv6 address and a port from 1 to 65535.</translation>
    </message>
    <message>
        <source>请输入账号和密码。</source>
        <translation>Enter your account and password.</translation>
    </message>
    <message>
        <source>正在注册…</source>
        <translation>Creating your account…</translation>
    </message>
    <message>
        <source>正在登录…</source>
        <translation>Signing in…</translation>
    </message>
    <message>
        <source>在已登录设备打开「账号 → 登录设备」，通过二维码、附近分享或独立公钥核对批准申请。批准后重新登录。也可使用账户恢复密钥换机。</source>
        <translation>On a signed-in device, open Account → Signed-in devices. Approve the request using a QR code, nearby sharing, or a public key you verified through a separate channel. Then sign in again. You can also use your account recovery key.</translation>
    </message>
    <message>
        <source>请在已登录设备上核对本次申请。</source>
        <translation>Review this request on a signed-in device.</translation>
    </message>
    <message>
        <source>登录申请已被拒绝。</source>
        <translation>Sign-in request denied.</translation>
    </message>
    <message>
        <source>登录申请已取消。</source>
        <translation>Sign-in request canceled.</translation>
    </message>
    <message>
        <source>登录申请已过期，请重新申请。</source>
        <translation>This sign-in request expired. Submit a new request.</translation>
    </message>
    <message>
        <source>本服运营说明</source>
        <translation>About this server</translation>
    </message>
    <message>
        <source>解锁已保存的凭据</source>
        <translation>Unlock saved credentials</translation>
    </message>
    <message>
        <source>删除本机凭据</source>
        <translation>Delete saved credentials</translation>
    </message>
    <message>
        <source>更多选项</source>
        <translation>More options</translation>
    </message>
    <message>
        <source>保留登录凭据</source>
        <translation>Save sign-in credentials</translation>
    </message>
    <message>
        <source>申请登录新设备</source>
        <translation>Request approval for this device</translation>
    </message>
    <message>
        <source>使用账户恢复密钥换机</source>
        <translation>Use account recovery key</translation>
    </message>
    <message>
        <source>信任证书</source>
        <translation>Trusted certificate</translation>
    </message>
    <message>
        <source>可选 PEM 文件路径</source>
        <translation>Optional path to a PEM file</translation>
    </message>
    <message>
        <source>选择信任证书</source>
        <translation>Choose a trusted certificate</translation>
    </message>
    <message>
        <source>选择</source>
        <translation>Browse</translation>
    </message>
    <message>
        <source>恢复默认服务器</source>
        <translation>Restore default server</translation>
    </message>
    <message>
        <source>测试连接</source>
        <translation>Test connection</translation>
    </message>
    <message>
        <source>显示配对二维码与附近分享</source>
        <translation>Show pairing QR code and nearby sharing</translation>
    </message>
    <message>
        <source>服务器证书和协议版本验证通过。</source>
        <translation>Server certificate and protocol version verified.</translation>
    </message>
    <message>
        <source>选择服务器信任证书</source>
        <translation>Choose a trusted server certificate</translation>
    </message>
    <message>
        <source>确认服务器</source>
        <translation>Confirm server</translation>
    </message>
    <message>
        <source>已为 %1 选择自定义信任证书。请确认这是你要使用的证书。</source>
        <translation>You selected a custom trust certificate for %1. Confirm that you want to use this certificate.</translation>
    </message>
    <message>
        <source>使用此证书</source>
        <translation>Use this certificate</translation>
    </message>
    <message>
        <source>连接 %1 后，该服务器的运营者可获知你的 IP 地址及账号。请使用独立密码。好友和聊天记录保存在各自的服务器。</source>
        <translation>The operator of %1 can see your IP address and account. Use a separate password. Your contacts and chats stay on their own server.</translation>
    </message>
    <message>
        <source>切换服务器</source>
        <translation>Switch server</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>先输入已有账号和密码。</source>
        <translation>Enter your existing account and password first.</translation>
    </message>
    <message>
        <source>正在提交本机的设备公钥…</source>
        <translation>Submitting this device’s public key…</translation>
    </message>
    <message>
        <source>恢复设备</source>
        <translation>Recover device access</translation>
    </message>
    <message>
        <source>输入注册时保存的账户恢复密钥。</source>
        <translation>Enter the account recovery key you saved at registration.</translation>
    </message>
    <message>
        <source>正在检查 TLS 连接…</source>
        <translation>Checking the TLS connection…</translation>
    </message>
    <message>
        <source>让已登录设备核对并批准</source>
        <translation>Verify and approve from a signed-in device</translation>
    </message>
    <message>
        <source>查看登录申请</source>
        <translation>View sign-in requests</translation>
    </message>
    <message>
        <source>保存账户恢复密钥</source>
        <translation>Save account recovery key</translation>
    </message>
    <message>
        <source>换机或丢失旧设备时，可用账号密码和这把密钥恢复文字记录。请将密钥保存在自己的密码管理器或离线安全位置。</source>
        <translation>When replacing a device or if your old device is lost, you can recover text messages with your account password and this key. Store the key in your password manager or a secure offline location.</translation>
    </message>
    <message>
        <source>显示密钥</source>
        <translation>Show key</translation>
    </message>
    <message>
        <source>我已单独保存</source>
        <translation>I’ve saved it separately</translation>
    </message>
    <message>
        <source>隐藏密钥</source>
        <translation>Hide key</translation>
    </message>
    <message>
        <source>未保存凭据，可取消勾选后手动登录。</source>
        <translation>Credentials were not saved. Clear the checkbox to sign in manually.</translation>
    </message>
    <message>
        <source>本机验证方式暂不可用，请手动输入账号密码。</source>
        <translation>Local verification is unavailable. Enter your account password to sign in.</translation>
    </message>
    <message>
        <source>正在验证本机身份…</source>
        <translation>Verifying on this device…</translation>
    </message>
    <message>
        <source>登录凭据已保存到本机。</source>
        <translation>Sign-in credentials saved on this device.</translation>
    </message>
    <message>
        <source>删除此服务器上账号 %1 的本机登录凭据？</source>
        <translation>Delete the credentials saved on this device for %1 on this server?</translation>
    </message>
    <message>
        <source>本机登录凭据已删除。</source>
        <translation>Saved credentials deleted from this device.</translation>
    </message>
    <message>
        <source>无法读取所选证书。</source>
        <translation>Couldn’t read the selected certificate.</translation>
    </message>
    <message>
        <source>请仅选择公开证书。此文件包含私钥，无法导入。</source>
        <translation>Choose a public certificate. This file contains a private key and can’t be imported.</translation>
    </message>
    <message>
        <source>请选择 256 KiB 以内的 PEM 证书文件。</source>
        <translation>Choose a PEM certificate file no larger than 256 KiB.</translation>
    </message>
    <message>
        <source>无法在本机保存所选证书。</source>
        <translation>Couldn’t save the selected certificate on this device.</translation>
    </message>
</context>
<context>
    <name>Authorization</name>
    <message>
        <source>设备登录授权</source>
        <translation>Authorize device sign-in</translation>
    </message>
    <message>
        <source>本次申请</source>
        <translation>This request</translation>
    </message>
    <message>
        <source>新设备</source>
        <translation>New device</translation>
    </message>
    <message>
        <source>账号</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>有效至</source>
        <translation>Expires</translation>
    </message>
    <message>
        <source>使用二维码或链接</source>
        <translation>Use a QR code or link</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>拒绝登录</source>
        <translation>Deny sign-in</translation>
    </message>
    <message>
        <source>批准登录</source>
        <translation>Approve sign-in</translation>
    </message>
</context>
<context>
    <name>AuthorizationCard</name>
    <message>
        <source>等待登录授权</source>
        <translation>Waiting for sign-in approval</translation>
    </message>
    <message>
        <source>在已登录的设备上核对这笔申请，完成附近验证后由对方批准。</source>
        <translation>Review this request on a signed-in device. After nearby verification, approve it there.</translation>
    </message>
    <message>
        <source>取消申请</source>
        <translation>Cancel request</translation>
    </message>
    <message>
        <source>允许这台设备登录？</source>
        <translation>Allow this device to sign in?</translation>
    </message>
    <message>
        <source>请核对账号和新设备。批准后，这台设备可以登录并读取可恢复的聊天文字。</source>
        <translation>Check the account and new device. Approval allows this device to sign in and read recoverable text history.</translation>
    </message>
    <message>
        <source>拒绝登录</source>
        <translation>Deny sign-in</translation>
    </message>
    <message>
        <source>新设备</source>
        <translation>New device</translation>
    </message>
    <message>
        <source>附近验证已完成，等待已登录设备批准。</source>
        <translation>Nearby verification complete. Waiting for approval on a signed-in device.</translation>
    </message>
    <message>
        <source>附近验证已完成，请确认是否批准登录。</source>
        <translation>Nearby verification complete. Approve or deny this sign-in.</translation>
    </message>
    <message>
        <source>%1（剩余 %2 分 %3 秒）</source>
        <translation>%1 (%2 min %3 sec left)</translation>
    </message>
    <message>
        <source>正在准备本次申请的验证信息…</source>
        <translation>Preparing verification for this request…</translation>
    </message>
    <message>
        <source>已发送验证信息，等待新设备核对。</source>
        <translation>Verification sent. Waiting for the new device to check it.</translation>
    </message>
    <message>
        <source>扫描已登录设备的授权码</source>
        <translation>Scan a code from a signed-in device</translation>
    </message>
    <message>
        <source>让新设备扫描</source>
        <translation>Show code to new device</translation>
    </message>
</context>
<context>
    <name>AuthorizationController</name>
    <message>
        <source>登录申请</source>
        <translation>Sign-in requests</translation>
    </message>
    <message>
        <source>暂无待处理的登录申请。</source>
        <translation>No pending sign-in requests.</translation>
    </message>
    <message>
        <source>刷新</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>选择要核对的登录申请。</source>
        <translation>Select a sign-in request to review.</translation>
    </message>
</context>
<context>
    <name>Bluetooth</name>
    <message>
        <source>蓝牙操作超时。请让两台设备均保持此页打开，再重新开始。</source>
        <translation>Bluetooth timed out. Keep this page open on both devices and start again.</translation>
    </message>
    <message>
        <source>蓝牙广播未能启动，可改为查找对方或使用二维码。</source>
        <translation>Could not advertise over Bluetooth. Find the other device or use a QR code.</translation>
    </message>
    <message>
        <source>蓝牙广播已结束，可重新连接或使用二维码。</source>
        <translation>Bluetooth advertising ended. Reconnect or use a QR code.</translation>
    </message>
    <message>
        <source>无法扫描。请检查蓝牙是否开启，以及系统是否允许附近设备访问。</source>
        <translation>Could not scan. Check that Bluetooth is on and that Velmor has nearby device access.</translation>
    </message>
    <message>
        <source>正在查找附近的 Velmor 设备…</source>
        <translation>Looking for nearby Velmor devices…</translation>
    </message>
    <message>
        <source>此设备没有可用的蓝牙适配器。</source>
        <translation>No Bluetooth adapter is available on this device.</translation>
    </message>
    <message>
        <source>蓝牙不可用。请检查蓝牙、电源和系统权限，或切换发现方式。</source>
        <translation>Bluetooth is unavailable. Check power and system permissions, or switch discovery modes.</translation>
    </message>
    <message>
        <source>对方已断开蓝牙，请重新连接。</source>
        <translation>The other device disconnected. Connect again.</translation>
    </message>
    <message>
        <source>正在连接所选设备…</source>
        <translation>Connecting to the selected device…</translation>
    </message>
    <message>
        <source>本机已确认，正在等待对方确认或传送。</source>
        <translation>Confirmed on this device. Waiting for the other device to confirm or transfer.</translation>
    </message>
    <message>
        <source>Velmor 设备</source>
        <translation>Velmor device</translation>
    </message>
    <message>
        <source>请选择附近的 Velmor 设备。</source>
        <translation>Select a nearby Velmor device.</translation>
    </message>
    <message>
        <source>未发现 Velmor 设备。请确认对方已开启显示，再重新查找。</source>
        <translation>No Velmor device found. Ask the other person to make their device visible and search again.</translation>
    </message>
    <message>
        <source>对方未提供 Velmor 蓝牙服务。</source>
        <translation>The other device does not offer the Velmor Bluetooth service.</translation>
    </message>
    <message>
        <source>蓝牙传输中断，请重新连接。</source>
        <translation>The Bluetooth transfer was interrupted. Connect again.</translation>
    </message>
    <message>
        <source>对方的蓝牙服务格式不兼容。</source>
        <translation>The other device uses an incompatible Bluetooth service.</translation>
    </message>
    <message>
        <source>两台设备需要分别选择分享和接收，并核对同一组字符。</source>
        <translation>Choose Share on one device and Receive on the other. Check that both devices show the same code.</translation>
    </message>
    <message>
        <source>请核对两台设备均显示 %1。只有完全一致时才确认。</source>
        <translation>Check that both devices show %1. Confirm only if the codes match exactly.</translation>
    </message>
    <message>
        <source>本机正在广播。请在另一台设备上选择这台电脑，并核对两端的字符。</source>
        <translation>This computer is discoverable. Select it on the other device and compare both codes.</translation>
    </message>
    <message>
        <source>收到的蓝牙数据格式不正确，请重新连接。</source>
        <translation>The Bluetooth data could not be read. Reconnect to try again.</translation>
    </message>
    <message>
        <source>这台电脑缺少可广播的蓝牙适配器。可改为查找对方或使用二维码。</source>
        <translation>This computer has no Bluetooth adapter that supports advertising. Find the other device or use a QR code.</translation>
    </message>
    <message>
        <source>系统无法继续广播，请检查蓝牙权限或改用扫码。</source>
        <translation>Advertising stopped. Check Bluetooth permissions or use a QR code.</translation>
    </message>
</context>
<context>
    <name>Bluetooth::Panel</name>
    <message>
        <source>请选择查找对方，或让对方查找本机。</source>
        <translation>Find the other device or make this device discoverable.</translation>
    </message>
    <message>
        <source>查找附近设备</source>
        <translation>Find nearby devices</translation>
    </message>
    <message>
        <source>让对方查找本机</source>
        <translation>Make this device discoverable</translation>
    </message>
    <message>
        <source>连接所选设备</source>
        <translation>Connect to selected device</translation>
    </message>
    <message>
        <source>两端字符一致，确认</source>
        <translation>The codes match</translation>
    </message>
</context>
<context>
    <name>Cases</name>
    <message>
        <source>待处理举报</source>
        <translation>Pending reports</translation>
    </message>
    <message>
        <source>待复核申诉</source>
        <translation>Appeals awaiting review</translation>
    </message>
    <message>
        <source>我的处置</source>
        <translation>Actions on my account</translation>
    </message>
    <message>
        <source>处置举报</source>
        <translation>Resolve report</translation>
    </message>
    <message>
        <source>提交复核</source>
        <translation>Submit review</translation>
    </message>
    <message>
        <source>提交申诉</source>
        <translation>Submit appeal</translation>
    </message>
    <message>
        <source>%1 · %2</source>
        <translation>%1 · %2</translation>
    </message>
    <message>
        <source>处置与申诉</source>
        <translation>Moderation and appeals</translation>
    </message>
    <message>
        <source>另存选中附件</source>
        <translation>Save selected attachment as…</translation>
    </message>
    <message>
        <source>刷新</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>正在读取…</source>
        <translation>Loading…</translation>
    </message>
    <message>
        <source>没有记录</source>
        <translation>No records</translation>
    </message>
    <message>
        <source>对象 %1</source>
        <translation>Reported account or group: %1</translation>
    </message>
    <message>
        <source>举报原因 %1</source>
        <translation>Reason for report: %1</translation>
    </message>
    <message>
        <source>附件 %1 · SHA-256 %2</source>
        <translation>Attachment: %1 · SHA-256 %2</translation>
    </message>
    <message>
        <source>附证消息 %1 · 发送人 %2</source>
        <translation>Evidence message %1 · Sender %2</translation>
    </message>
    <message>
        <source>原举报材料已过期</source>
        <translation>The original report evidence has expired</translation>
    </message>
    <message>
        <source>申诉说明 %1</source>
        <translation>Appeal statement: %1</translation>
    </message>
    <message>
        <source>申诉</source>
        <translation>Appeal</translation>
    </message>
    <message>
        <source>请说明申请复核的原因</source>
        <translation>Explain why this decision should be reviewed.</translation>
    </message>
    <message>
        <source>处置方式</source>
        <translation>Moderation action</translation>
    </message>
    <message>
        <source>群内处置需要附上对方的消息。</source>
        <translation>To take action in a group, include a message from the member concerned.</translation>
    </message>
    <message>
        <source>被处置的发送者 UID</source>
        <translation>UID of the sender subject to this action</translation>
    </message>
    <message>
        <source>处置依据</source>
        <translation>Reason for action</translation>
    </message>
    <message>
        <source>期限</source>
        <translation>Duration</translation>
    </message>
    <message>
        <source>持续小时数</source>
        <translation>Duration in hours</translation>
    </message>
    <message>
        <source>复核结果</source>
        <translation>Review outcome</translation>
    </message>
    <message>
        <source>解除依据</source>
        <translation>Reason for lifting the action</translation>
    </message>
    <message>
        <source>确认提交</source>
        <translation>Confirm submission</translation>
    </message>
    <message>
        <source>提交本次处理结果？</source>
        <translation>Submit this decision?</translation>
    </message>
    <message>
        <source>另存审核附件</source>
        <translation>Save evidence attachment as…</translation>
    </message>
    <message>
        <source>正在下载并校验审核附件…</source>
        <translation>Downloading and verifying the evidence attachment…</translation>
    </message>
    <message>
        <source>已核验并保存审核附件。</source>
        <translation>Evidence attachment verified and saved.</translation>
    </message>
    <message>
        <source>下载或完整性校验失败，未生成新文件。</source>
        <translation>Download or integrity check failed. No new file was created.</translation>
    </message>
</context>
<context>
    <name>ChatClient</name>
    <message>
        <source>撤回记录格式错误。</source>
        <translation>The recall record is malformed.</translation>
    </message>
    <message>
        <source>撤回记录无效。</source>
        <translation>The recall record is invalid.</translation>
    </message>
    <message>
        <source>引用的消息已撤回或不可见。</source>
        <translation>The quoted message was recalled or is no longer visible.</translation>
    </message>
    <message>
        <source>无法创建账号目录。</source>
        <translation>Couldn’t create the account folder.</translation>
    </message>
    <message>
        <source>另一客户端正在访问设备密钥，请重试。</source>
        <translation>Another client is using the device key. Try again.</translation>
    </message>
    <message>
        <source>无法读取设备标识。</source>
        <translation>Couldn’t read the device identifier.</translation>
    </message>
    <message>
        <source>设备标识无效。</source>
        <translation>The device identifier is invalid.</translation>
    </message>
    <message>
        <source>无法写入设备标识。</source>
        <translation>Couldn’t write the device identifier.</translation>
    </message>
    <message>
        <source>本配置中没有已登记设备，请申请新设备并在受信设备上批准。若全部受信设备和备份恢复密钥均已丢失，旧记录可能无法恢复。</source>
        <translation>This profile has no registered device. Request a new device and approve it on a trusted device. If every trusted device and the recovery key are lost, old messages may not be recoverable.</translation>
    </message>
    <message>
        <source>聊天记录写入失败，请检查磁盘空间和权限。</source>
        <translation>Couldn’t save the chat history. Check the disk space and permissions.</translation>
    </message>
    <message>
        <source>该账号已在另一个客户端打开。</source>
        <translation>This account is open in another client.</translation>
    </message>
    <message>
        <source>本地聊天记录无法解密。请保留原文件。</source>
        <translation>The local chat history can’t be decrypted. Keep the original file.</translation>
    </message>
    <message>
        <source>账号原始公钥发生变化，请核对服务地址与身份。</source>
        <translation>The account’s original public key changed. Check the server address and identity.</translation>
    </message>
    <message>
        <source>服务器实例已改变；请核对地址并使用独立的本地配置。</source>
        <translation>The server instance changed. Check the address and use a separate local profile.</translation>
    </message>
    <message>
        <source>账户恢复公钥已变化，请核对服务器与账号身份。</source>
        <translation>The account recovery public key changed. Check the server and the account’s identity.</translation>
    </message>
    <message>
        <source>联系人数据损坏。</source>
        <translation>The contact data is damaged.</translation>
    </message>
    <message>
        <source>联系人公钥无效或发生变化，请核对设备身份。</source>
        <translation>A contact’s public key is invalid or changed. Verify the device identity.</translation>
    </message>
    <message>
        <source>请先登录。</source>
        <translation>Sign in first.</translation>
    </message>
    <message>
        <source>本机文件请作为附件发送。</source>
        <translation>Send local files as attachments.</translation>
    </message>
    <message>
        <source>请输入 1 至 8192 字节的消息并确认已登录。</source>
        <translation>Enter a message of 1 to 8192 bytes and make sure you are signed in.</translation>
    </message>
    <message>
        <source>请选择已通过验证的好友。</source>
        <translation>Choose a verified friend.</translation>
    </message>
    <message>
        <source>设备信封总大小超过上限，请缩短正文。</source>
        <translation>The sealed copies for all devices are too large. Shorten the message.</translation>
    </message>
    <message>
        <source>消息页格式无效。</source>
        <translation>The message page is malformed.</translation>
    </message>
    <message>
        <source>消息身份或序号校验失败，已保留同步位置。</source>
        <translation>A message failed its identity or sequence check. The sync position was kept.</translation>
    </message>
    <message>
        <source>请重新登录并确认举报内容。</source>
        <translation>Sign in again and confirm the report.</translation>
    </message>
    <message>
        <source>附件材料与当前原件不一致。</source>
        <translation>The attached evidence no longer matches the original.</translation>
    </message>
    <message>
        <source>所选消息已不可见，请重新确认举报材料。</source>
        <translation>A selected message is no longer visible. Confirm the evidence again.</translation>
    </message>
    <message>
        <source>未找到该账号</source>
        <translation>Account not found</translation>
    </message>
    <message>
        <source>请使用与旧密码不同的 12 至 128 个字符，且不能只含空格或包含控制字符。</source>
        <translation>Use 12 to 128 characters, different from the old password, not only spaces and no control characters.</translation>
    </message>
    <message>
        <source>当前密码不正确。</source>
        <translation>The current password is incorrect.</translation>
    </message>
    <message>
        <source>待处理的好友申请已满，请稍后再试。</source>
        <translation>Too many friend requests are pending. Try again later.</translation>
    </message>
    <message>
        <source>申请来源已失效，请重新查找该账号。</source>
        <translation>The request source expired. Look the account up again.</translation>
    </message>
    <message>
        <source>好友申请已变更，请刷新后重试。</source>
        <translation>The friend request changed. Refresh and try again.</translation>
    </message>
    <message>
        <source>已屏蔽联系，操作未送达。</source>
        <translation>Contact is blocked; the action was not delivered.</translation>
    </message>
    <message>
        <source>请先转让或解散你拥有的多人群，再注销账号。</source>
        <translation>Transfer or dissolve the groups you own before deleting the account.</translation>
    </message>
    <message>
        <source>服务器拒绝连接，请核对地址和端口。</source>
        <translation>The server refused the connection. Check the address and port.</translation>
    </message>
    <message>
        <source>服务器在响应前断开了连接，请重试。</source>
        <translation>The server closed the connection before answering. Try again.</translation>
    </message>
    <message>
        <source>无法解析服务器名称。</source>
        <translation>Couldn’t resolve the server name.</translation>
    </message>
    <message>
        <source>连接服务器超时。</source>
        <translation>Connecting to the server timed out.</translation>
    </message>
    <message>
        <source>网络连接已中断，请检查网络后重试。</source>
        <translation>The network connection was lost. Check the network and try again.</translation>
    </message>
    <message>
        <source>网络错误（%1）。</source>
        <translation>Network error (%1).</translation>
    </message>
    <message>
        <source>请在 %1 秒后重试。</source>
        <translation>Try again in %1 seconds.</translation>
    </message>
    <message>
        <source>请先设置服务器地址与端口。</source>
        <translation>Set the server address and port first.</translation>
    </message>
    <message>
        <source>无法读取 CA 证书文件。</source>
        <translation>Couldn’t read the CA certificate file.</translation>
    </message>
    <message>
        <source>CA 证书文件格式错误。</source>
        <translation>The CA certificate file is malformed.</translation>
    </message>
    <message>
        <source>请求超过协议上限。</source>
        <translation>The request exceeds the protocol limit.</translation>
    </message>
    <message>
        <source>服务器响应过大。</source>
        <translation>The server’s answer is too large.</translation>
    </message>
    <message>
        <source>服务器响应格式错误。</source>
        <translation>The server’s answer is malformed.</translation>
    </message>
    <message>
        <source>TLS 证书验证失败：%1</source>
        <translation>TLS certificate verification failed: %1</translation>
    </message>
    <message>
        <source>服务器连接超时。</source>
        <translation>The server connection timed out.</translation>
    </message>
    <message>
        <source>发送受限，%1 秒后可重试。</source>
        <translation>Sending is limited. Try again in %1 seconds.</translation>
    </message>
    <message>
        <source>服务器返回 %1</source>
        <translation>The server answered %1</translation>
    </message>
    <message>
        <source>协议版本不兼容。</source>
        <translation>The protocol version is not compatible.</translation>
    </message>
    <message>
        <source>该服务器没有提供运营说明。</source>
        <translation>This server publishes no operator information.</translation>
    </message>
    <message>
        <source>运营者尚未公布</source>
        <translation>not published by the operator</translation>
    </message>
    <message>
        <source>服务器 %1（端口 %2）
运营者：%3
运营地区：%4
投诉渠道：%5
处理与复核：%6</source>
        <translation>Server %1 (port %2)
Operator: %3
Region: %4
Complaints: %5
Handling and review: %6</translation>
    </message>
    <message>
        <source>

在线聊天密文保留 %1 天，本服灾难恢复备份保留 %2 天，举报材料保留 %3 天。

登录后可从「帮助」举报用户或群，并在账号处置页面申诉。</source>
        <translation>

Encrypted chats are kept for %1 days online, disaster-recovery backups of this server for %2 days and report evidence for %3 days.

Once signed in, you can report users or groups from Help and appeal on the account action page.</translation>
    </message>
    <message>
        <source>请核对当前 UID 并输入密码。</source>
        <translation>Check the current UID and enter your password.</translation>
    </message>
    <message>
        <source>注销身份核对失败。</source>
        <translation>The identity check for deleting the account failed.</translation>
    </message>
    <message>
        <source>注销设备证明失败。</source>
        <translation>The device proof for deleting the account failed.</translation>
    </message>
    <message>
        <source>服务器未确认注销。</source>
        <translation>The server did not confirm the deletion.</translation>
    </message>
    <message>
        <source>账号已注销，部分本地缓存未能清除。</source>
        <translation>The account was deleted, but some local data couldn’t be removed.</translation>
    </message>
    <message>
        <source>输入的完整公钥与待核对设备不符。</source>
        <translation>The full public key you entered doesn’t match the device under review.</translation>
    </message>
    <message>
        <source>设备名单缺失或原始公钥已变更，请刷新并核对身份。</source>
        <translation>The device list is missing or the original public key changed. Refresh and verify the identity.</translation>
    </message>
    <message>
        <source>设备名单无效。</source>
        <translation>The device list is invalid.</translation>
    </message>
    <message>
        <source>请先独立核对账号 %1 新设备的完整公钥。</source>
        <translation>First verify the full public key of the new device of account %1 through a separate channel.</translation>
    </message>
    <message>
        <source>本机不在最新设备名单，请刷新。</source>
        <translation>This device is not on the latest device list. Refresh.</translation>
    </message>
    <message>
        <source>消息加密失败或长度过大。</source>
        <translation>The message couldn’t be encrypted or is too long.</translation>
    </message>
    <message>
        <source>设备公钥无效。</source>
        <translation>The device public key is invalid.</translation>
    </message>
    <message>
        <source>本机已撤销，请从受信设备核对。</source>
        <translation>This device was revoked. Check from a trusted device.</translation>
    </message>
    <message>
        <source>设备无效。</source>
        <translation>The device is invalid.</translation>
    </message>
    <message>
        <source>请选择待批准设备。</source>
        <translation>Choose a device that waits for approval.</translation>
    </message>
    <message>
        <source>服务器未提供受支持的设备身份证明。</source>
        <translation>The server offers no supported device proof.</translation>
    </message>
    <message>
        <source>设备认证挑战无效。</source>
        <translation>The device authentication challenge is invalid.</translation>
    </message>
    <message>
        <source>配对凭证已过期，或账号、设备及服务器不匹配。</source>
        <translation>The pairing credential expired, or the account, device or server don’t match.</translation>
    </message>
    <message>
        <source>此服务器尚未提供修改密码功能。</source>
        <translation>This server does not offer password changes.</translation>
    </message>
    <message>
        <source>无法打开本机待保存的恢复密钥。</source>
        <translation>Couldn’t open the recovery key waiting on this device.</translation>
    </message>
    <message>
        <source>无法保存本机恢复密钥。</source>
        <translation>Couldn’t save the recovery key on this device.</translation>
    </message>
    <message>
        <source>无法清除本机待交付的恢复密钥。</source>
        <translation>Couldn’t remove the recovery key waiting on this device.</translation>
    </message>
    <message>
        <source>账户恢复密钥格式或校验码错误。</source>
        <translation>The account recovery key is malformed or its check digits are wrong.</translation>
    </message>
    <message>
        <source>设备认证响应与本机身份不一致。</source>
        <translation>The device authentication reply doesn’t match this device.</translation>
    </message>
    <message>
        <source>认证服务器返回的设备名单无效。</source>
        <translation>The device list from the authentication server is invalid.</translation>
    </message>
    <message>
        <source>本机不在已认证设备名单。</source>
        <translation>This device is not on the authenticated device list.</translation>
    </message>
    <message>
        <source>恢复密钥与账户不匹配。</source>
        <translation>The recovery key doesn’t match the account.</translation>
    </message>
    <message>
        <source>本机设备仍在等待受信设备批准。</source>
        <translation>This device is still waiting for approval from a trusted device.</translation>
    </message>
    <message>
        <source>恢复挑战无效或已过期。</source>
        <translation>The recovery challenge is invalid or expired.</translation>
    </message>
    <message>
        <source>账户恢复公钥已变化，旧核验关系已停止用于云端归档。</source>
        <translation>The account recovery public key changed; earlier verifications no longer apply to the cloud archive.</translation>
    </message>
    <message>
        <source>头像文件无效。</source>
        <translation>Invalid avatar file.</translation>
    </message>
    <message>
        <source>群邀请链接无效或属于另一台服务器。</source>
        <translation>The group invitation link is invalid or belongs to another server.</translation>
    </message>
    <message>
        <source>群列表格式错误。</source>
        <translation>The group list is malformed.</translation>
    </message>
    <message>
        <source>群成员公钥或身份发生冲突，请核对设备。</source>
        <translation>A group member’s public key or identity conflicts with existing records. Verify the device.</translation>
    </message>
    <message>
        <source>群成员名单不完整。</source>
        <translation>The group member list is incomplete.</translation>
    </message>
    <message>
        <source>群消息长度应为 1 至 8192 字节。</source>
        <translation>Group messages must be between 1 and 8192 bytes.</translation>
    </message>
    <message>
        <source>请等待成员名单更新，或确认仍在群中。</source>
        <translation>Wait for the member list to update or check that you’re still in the group.</translation>
    </message>
    <message>
        <source>提及对象已离群或无权提醒全体。</source>
        <translation>A person you mentioned has left the group, or you don’t have permission to mention everyone.</translation>
    </message>
    <message>
        <source>群消息页格式错误。</source>
        <translation>The group message page is malformed.</translation>
    </message>
    <message>
        <source>群消息序号或身份无效。</source>
        <translation>Invalid group message sequence number or identity.</translation>
    </message>
    <message>
        <source>群消息发送方公钥发生变化。</source>
        <translation>The group message sender’s public key has changed.</translation>
    </message>
    <message>
        <source>发给自己</source>
        <translation>Message yourself</translation>
    </message>
    <message>
        <source>消息已撤回</source>
        <translation>Message retracted</translation>
    </message>
    <message>
        <source>只能撤回自己已发送的消息。</source>
        <translation>You can only retract messages you’ve sent.</translation>
    </message>
    <message>
        <source>当前会话不可发送附件。</source>
        <translation>You can’t send attachments in this conversation.</translation>
    </message>
    <message>
        <source>无法读取文件，或文件超过 2.5 GB。</source>
        <translation>The file could not be read or exceeds 2.5 GB.</translation>
    </message>
    <message>
        <source>附件名称、类型或大小无效。</source>
        <translation>Invalid attachment name, type, or size.</translation>
    </message>
    <message>
        <source>分享链接无效或属于另一台服务器。</source>
        <translation>The shared link is invalid or belongs to another server.</translation>
    </message>
    <message>
        <source>申请附言最多 512 个 UTF-8 字节。</source>
        <translation>A friend request note can contain up to 512 UTF-8 bytes.</translation>
    </message>
    <message>
        <source>请输入 1 至 8192 字节的请求消息并登录。</source>
        <translation>Sign in and enter a message request between 1 and 8192 bytes.</translation>
    </message>
    <message>
        <source>请求对象无效或对方设备公钥已变更。</source>
        <translation>Invalid recipient or the recipient’s device public key has changed.</translation>
    </message>
    <message>
        <source>请先解除屏蔽。</source>
        <translation>Unblock this person first.</translation>
    </message>
    <message>
        <source>已有请求消息等待发送。</source>
        <translation>A message request is already waiting to be sent.</translation>
    </message>
    <message>
        <source>请求消息加密后过大。</source>
        <translation>The encrypted message request is too large.</translation>
    </message>
    <message>
        <source>陌生人请求列表无效。</source>
        <translation>The list of message requests from people outside your contacts is invalid.</translation>
    </message>
    <message>
        <source>陌生人请求公钥无效。</source>
        <translation>The public key in this message request is invalid.</translation>
    </message>
    <message>
        <source>该请求已处理，请刷新。</source>
        <translation>This request has already been handled. Refresh the list.</translation>
    </message>
    <message>
        <source>请求消息身份校验失败，可以拒绝此请求。</source>
        <translation>Couldn’t verify the identity behind this message request. You can decline it.</translation>
    </message>
    <message>
        <source>媒体分块完整性校验失败。</source>
        <translation>The media chunk failed its integrity check.</translation>
    </message>
    <message>
        <source>媒体完整性校验失败。</source>
        <translation>Media integrity verification failed.</translation>
    </message>
    <message>
        <source>该附件正在下载到另一位置。</source>
        <translation>This attachment is already downloading to another location.</translation>
    </message>
    <message>
        <source>此媒体需要从发送设备重新发送。</source>
        <translation>Resend this media from the sending device.</translation>
    </message>
    <message>
        <source>此消息无法解密。</source>
        <translation>This message couldn’t be decrypted.</translation>
    </message>
    <message>
        <source>一条群消息无法解密，已在会话中标出。</source>
        <translation>A group message couldn’t be decrypted. It’s marked in the conversation.</translation>
    </message>
    <message>
        <source>一条消息无法解密，已在会话中标出。</source>
        <translation>A message couldn’t be decrypted. It’s marked in the conversation.</translation>
    </message>
    <message>
        <source>密码需包含 12 至 128 个字符，且不能只含空格或包含控制字符。</source>
        <translation>Use 12 to 128 characters, not only spaces and no control characters.</translation>
    </message>
</context>
<context>
    <name>CredentialVault</name>
    <message>
        <source>请检查本机解锁方式及输入。密码至少 10 个字符，手势至少连接 6 个不同的点。</source>
        <translation>Check the unlock method and what you entered. A password needs at least 10 characters, a gesture at least 6 different points.</translation>
    </message>
    <message>
        <source>本机验证尝试过于频繁，请稍后再试或手动登录。</source>
        <translation>Too many unlock attempts on this device. Try again later or sign in manually.</translation>
    </message>
</context>
<context>
    <name>DeferredNotice</name>
    <message>
        <source>%1 条消息在等待你核对 %2 的新设备。</source>
        <translation>%1 message(s) are waiting until you verify a new device of %2.</translation>
    </message>
    <message>
        <source>核对新设备</source>
        <translation>Verify the new device</translation>
    </message>
</context>
<context>
    <name>FindFriend</name>
    <message>
        <source>添加好友</source>
        <translation>Add Friend</translation>
    </message>
    <message>
        <source>查找账号</source>
        <translation>Find an account</translation>
    </message>
    <message>
        <source>用户名、UID 或好友链接</source>
        <translation>Username, UID, or friend link</translation>
    </message>
    <message>
        <source>查找</source>
        <translation>Find</translation>
    </message>
    <message>
        <source>头像</source>
        <translation>Profile picture</translation>
    </message>
    <message>
        <source>验证消息</source>
        <translation>Introduction</translation>
    </message>
    <message>
        <source>向对方介绍一下自己</source>
        <translation>Introduce yourself</translation>
    </message>
    <message>
        <source>查看资料</source>
        <translation>View profile</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>发送申请</source>
        <translation>Send request</translation>
    </message>
</context>
<context>
    <name>FriendCenter</name>
    <message>
        <source>这是你自己的账号</source>
        <translation>This is your account</translation>
    </message>
    <message>
        <source>你们已经是好友</source>
        <translation>You&apos;re already friends</translation>
    </message>
    <message>
        <source>申请已发送，等待对方验证</source>
        <translation>Request sent, awaiting approval</translation>
    </message>
    <message>
        <source>对方已发来申请，可在「新朋友」中处理</source>
        <translation>This person sent you a request; answer it in New Friends</translation>
    </message>
    <message>
        <source>已加入黑名单</source>
        <translation>Blocked</translation>
    </message>
    <message>
        <source>对方将看到你的验证消息。</source>
        <translation>Your introduction will appear with the request.</translation>
    </message>
    <message>
        <source>正在查找…</source>
        <translation>Searching…</translation>
    </message>
    <message>
        <source>@%1 · UID %2</source>
        <translation>@%1 · UID %2</translation>
    </message>
    <message>
        <source>正在发送申请…</source>
        <translation>Sending request…</translation>
    </message>
    <message>
        <source>群聊 · %1</source>
        <translation>Group · %1</translation>
    </message>
    <message>
        <source>共同群聊</source>
        <translation>Shared group</translation>
    </message>
    <message>
        <source>好友链接或二维码</source>
        <translation>Friend link or QR code</translation>
    </message>
    <message>
        <source>附近分享</source>
        <translation>Nearby sharing</translation>
    </message>
    <message>
        <source>账号查找</source>
        <translation>Account search</translation>
    </message>
    <message>
        <source>来源未记录</source>
        <translation>Source unavailable</translation>
    </message>
    <message>
        <source>收到</source>
        <translation>Received</translation>
    </message>
    <message>
        <source>发出</source>
        <translation>Sent</translation>
    </message>
    <message>
        <source>所选账号身份</source>
        <translation>Selected account</translation>
    </message>
    <message>
        <source>验证消息</source>
        <translation>Introduction</translation>
    </message>
    <message>
        <source>加入黑名单</source>
        <translation>Block</translation>
    </message>
    <message>
        <source>将 @%1（UID %2）加入黑名单？对方将无法再给你发来好友申请或私聊。</source>
        <translation>Block @%1 (UID %2)? They will no longer be able to send you friend requests or private messages.</translation>
    </message>
    <message>
        <source>已同意</source>
        <translation>Accepted</translation>
    </message>
    <message>
        <source>已忽略</source>
        <translation>Ignored</translation>
    </message>
    <message>
        <source>待处理</source>
        <translation>Needs a response</translation>
    </message>
    <message>
        <source>等待验证</source>
        <translation>Awaiting approval</translation>
    </message>
    <message>
        <source>全部</source>
        <translation>All</translation>
    </message>
    <message>
        <source>收到的</source>
        <translation>Received</translation>
    </message>
    <message>
        <source>发出的</source>
        <translation>Sent</translation>
    </message>
    <message>
        <source>查看验证消息</source>
        <translation>View introduction</translation>
    </message>
    <message>
        <source>复制 UID</source>
        <translation>Copy UID</translation>
    </message>
    <message>
        <source>加入黑名单…</source>
        <translation>Block…</translation>
    </message>
</context>
<context>
    <name>FriendRequests</name>
    <message>
        <source>新朋友</source>
        <translation>New Friends</translation>
    </message>
    <message>
        <source>添加好友</source>
        <translation>Add Friend</translation>
    </message>
    <message>
        <source>好友申请记录</source>
        <translation>Friend request history</translation>
    </message>
    <message>
        <source>暂无好友申请</source>
        <translation>No friend requests yet</translation>
    </message>
    <message>
        <source>备注（仅自己可见，可选）</source>
        <translation>Private nickname (optional)</translation>
    </message>
    <message>
        <source>资料</source>
        <translation>Profile</translation>
    </message>
    <message>
        <source>更多</source>
        <translation>More</translation>
    </message>
    <message>
        <source>忽略</source>
        <translation>Ignore</translation>
    </message>
    <message>
        <source>同意</source>
        <translation>Accept</translation>
    </message>
    <message>
        <source>发消息</source>
        <translation>Message</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>GroupWindow</name>
    <message>
        <source>群聊</source>
        <translation>Group chat</translation>
    </message>
    <message>
        <source>建群</source>
        <translation>Create group</translation>
    </message>
    <message>
        <source>加群</source>
        <translation>Join group</translation>
    </message>
    <message>
        <source>邀请</source>
        <translation>Invites</translation>
    </message>
    <message>
        <source>选择一个群聊</source>
        <translation>Select a group chat</translation>
    </message>
    <message>
        <source>管理群聊</source>
        <translation>Manage group</translation>
    </message>
    <message>
        <source>群成员</source>
        <translation>Group members</translation>
    </message>
    <message>
        <source>输入群消息…</source>
        <translation>Type a group message…</translation>
    </message>
    <message>
        <source>提及成员</source>
        <translation>Mention a member</translation>
    </message>
    <message>
        <source>@</source>
        <translation>@</translation>
    </message>
    <message>
        <source>附件与语音</source>
        <translation>Attachments and voice messages</translation>
    </message>
    <message>
        <source>发送</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>群资料和权限</source>
        <translation>Group details and permissions</translation>
    </message>
    <message>
        <source>入群申请</source>
        <translation>Join requests</translation>
    </message>
    <message>
        <source>群邀请链接</source>
        <translation>Group invite link</translation>
    </message>
    <message>
        <source>置顶此群聊</source>
        <translation>Pin this group chat</translation>
    </message>
    <message>
        <source>消息免打扰</source>
        <translation>Mute notifications</translation>
    </message>
    <message>
        <source>标记未读</source>
        <translation>Mark as unread</translation>
    </message>
    <message>
        <source>仅提醒提到我</source>
        <translation>Notify me only when mentioned</translation>
    </message>
    <message>
        <source>共享输入状态</source>
        <translation>Share typing status</translation>
    </message>
    <message>
        <source>发送已读回执</source>
        <translation>Send read receipts</translation>
    </message>
    <message>
        <source>举报群聊</source>
        <translation>Report group</translation>
    </message>
    <message>
        <source>查看选中成员资料</source>
        <translation>View selected member&apos;s profile</translation>
    </message>
    <message>
        <source>向选中成员发消息请求</source>
        <translation>Send selected member a message request</translation>
    </message>
    <message>
        <source>邀请好友</source>
        <translation>Invite friends</translation>
    </message>
    <message>
        <source>设为管理员</source>
        <translation>Make admin</translation>
    </message>
    <message>
        <source>取消管理员</source>
        <translation>Remove admin role</translation>
    </message>
    <message>
        <source>禁言选中成员…</source>
        <translation>Mute selected member…</translation>
    </message>
    <message>
        <source>解除成员禁言</source>
        <translation>Unmute member</translation>
    </message>
    <message>
        <source>移出选中成员</source>
        <translation>Remove selected member</translation>
    </message>
    <message>
        <source>转让给选中成员</source>
        <translation>Transfer ownership to selected member</translation>
    </message>
    <message>
        <source>退出群聊</source>
        <translation>Leave group</translation>
    </message>
    <message>
        <source>解散群聊</source>
        <translation>Disband group</translation>
    </message>
    <message>
        <source>邀请 (%1)</source>
        <translation>Invites (%1)</translation>
    </message>
    <message>
        <source> · 正在输入…</source>
        <translation> · typing…</translation>
    </message>
    <message>
        <source>公告 · %1</source>
        <translation>Announcement · %1</translation>
    </message>
    <message>
        <source>置顶 · %1</source>
        <translation>Pinned · %1</translation>
    </message>
    <message>
        <source>发言间隔 %1 秒</source>
        <translation>Time between messages: %1 seconds</translation>
    </message>
    <message>
        <source>%1 · %2</source>
        <translation>%1 · %2</translation>
    </message>
    <message>
        <source>@ (%1)</source>
        <translation>@ (%1)</translation>
    </message>
    <message>
        <source>你已被禁言</source>
        <translation>You are muted</translation>
    </message>
    <message>
        <source>此群仅管理员可发言</source>
        <translation>Only admins can send messages in this group</translation>
    </message>
    <message>
        <source>全体成员</source>
        <translation>Everyone</translation>
    </message>
    <message>
        <source>入群申请 (%1)</source>
        <translation>Join requests (%1)</translation>
    </message>
    <message>
        <source>确定%1「%2」？</source>
        <translation>%1 “%2”?</translation>
    </message>
    <message>
        <source>移出成员</source>
        <translation>Remove member</translation>
    </message>
    <message>
        <source>将 %1 移出群聊？</source>
        <translation>Remove %1 from the group?</translation>
    </message>
    <message>
        <source>转让群主</source>
        <translation>Transfer group ownership</translation>
    </message>
    <message>
        <source>将群主权限转让给 %1？</source>
        <translation>Transfer group ownership to %1?</translation>
    </message>
    <message>
        <source>向同群成员发消息</source>
        <translation>Message a group member</translation>
    </message>
    <message>
        <source>第一条消息将进入对方的请求箱</source>
        <translation>Your first message will appear in their message requests.</translation>
    </message>
    <message>
        <source>禁言成员</source>
        <translation>Mute member</translation>
    </message>
    <message>
        <source>禁言时长（秒）</source>
        <translation>Mute duration (seconds)</translation>
    </message>
    <message>
        <source>没有可邀请的好友。</source>
        <translation>No friends available to invite.</translation>
    </message>
    <message>
        <source>选择好友</source>
        <translation>Select a friend</translation>
    </message>
    <message>
        <source>群名称</source>
        <translation>Group name</translation>
    </message>
    <message>
        <source>群邀请</source>
        <translation>Group invitations</translation>
    </message>
    <message>
        <source>没有待处理的邀请。</source>
        <translation>No pending invitations.</translation>
    </message>
    <message>
        <source>加入群聊</source>
        <translation>Join group</translation>
    </message>
    <message>
        <source>拒绝</source>
        <translation>Decline</translation>
    </message>
    <message>
        <source>按 Ctrl+Enter 发送</source>
        <translation>Send with Ctrl+Enter</translation>
    </message>
</context>
<context>
    <name>LoginNearby::Session</name>
    <message>
        <source>再次读取附近手机</source>
        <translation>Scan nearby phone again</translation>
    </message>
    <message>
        <source>改用蓝牙</source>
        <translation>Use Bluetooth instead</translation>
    </message>
    <message>
        <source>正在使用蓝牙，请在设备列表中选择另一台设备。</source>
        <translation>Using Bluetooth. Choose the other device from the list.</translation>
    </message>
    <message>
        <source>碰一碰已超时，可继续用蓝牙连接。</source>
        <translation>The NFC scan timed out. You can continue with Bluetooth.</translation>
    </message>
    <message>
        <source>此登录申请已经失效，请重新申请。</source>
        <translation>This sign-in request is no longer valid. Submit a new request.</translation>
    </message>
    <message>
        <source>此环境没有交互式无线设备，可使用二维码。</source>
        <translation>Wireless pairing is unavailable here. You can use a QR code.</translation>
    </message>
    <message>
        <source>正在使用蓝牙验证。请在另一台设备上打开此登录申请。</source>
        <translation>Using Bluetooth. Open this sign-in request on the other device.</translation>
    </message>
    <message>
        <source>将两台设备靠近以读取验证信息，或使用蓝牙。</source>
        <translation>Hold the two devices close together to verify, or use Bluetooth.</translation>
    </message>
    <message>
        <source>另一项读卡操作正在进行，可以继续使用蓝牙。</source>
        <translation>Another NFC scan is in progress. You can still use Bluetooth.</translation>
    </message>
    <message>
        <source>本次读卡未完成。可重试，或继续使用蓝牙。</source>
        <translation>The NFC scan did not finish. Try again or continue with Bluetooth.</translation>
    </message>
    <message>
        <source>收到的信息与登录验证格式不符，请重新连接。</source>
        <translation>The information received is not a sign-in verification. Reconnect to try again.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Velmor</source>
        <translation>Velmor</translation>
    </message>
    <message>
        <source>群聊</source>
        <translation>Groups</translation>
    </message>
    <message>
        <source>黑名单</source>
        <translation>Blocked users</translation>
    </message>
    <message>
        <source>复制 UID</source>
        <translation>Copy UID</translation>
    </message>
    <message>
        <source>退出登录</source>
        <translation>Log out</translation>
    </message>
    <message>
        <source>会话</source>
        <translation>Conversations</translation>
    </message>
    <message>
        <source>个人主页与设置</source>
        <translation>Profile and settings</translation>
    </message>
    <message>
        <source>搜索会话</source>
        <translation>Search conversations</translation>
    </message>
    <message>
        <source>添加好友</source>
        <translation>Add friend</translation>
    </message>
    <message>
        <source>新朋友</source>
        <translation>New friends</translation>
    </message>
    <message>
        <source>消息请求</source>
        <translation>Message requests</translation>
    </message>
    <message>
        <source>暂无会话</source>
        <translation>No conversations yet</translation>
    </message>
    <message>
        <source>聊天</source>
        <translation>Chat</translation>
    </message>
    <message>
        <source>好友</source>
        <translation>Friend</translation>
    </message>
    <message>
        <source>核对密钥</source>
        <translation>Verify keys</translation>
    </message>
    <message>
        <source>拉黑</source>
        <translation>Block</translation>
    </message>
    <message>
        <source>选择一个会话，开始聊天</source>
        <translation>Choose a conversation to start chatting</translation>
    </message>
    <message>
        <source>输入消息…</source>
        <translation>Write a message…</translation>
    </message>
    <message>
        <source>附件与语音</source>
        <translation>Attachments and voice messages</translation>
    </message>
    <message>
        <source>发送</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>登录申请</source>
        <translation>Sign-in requests</translation>
    </message>
    <message>
        <source>查看资料</source>
        <translation>View profile</translation>
    </message>
    <message>
        <source>修改备注</source>
        <translation>Edit contact note</translation>
    </message>
    <message>
        <source>删除好友</source>
        <translation>Remove friend</translation>
    </message>
    <message>
        <source>UID 已复制</source>
        <translation>UID copied</translation>
    </message>
    <message>
        <source>群聊 (%1)</source>
        <translation>Groups (%1)</translation>
    </message>
    <message>
        <source>Velmor  ·  UID %1</source>
        <translation>Velmor  ·  UID %1</translation>
    </message>
    <message>
        <source>发给自己</source>
        <translation>Message yourself</translation>
    </message>
    <message>
        <source>消息请求 (%1)</source>
        <translation>Message requests (%1)</translation>
    </message>
    <message>
        <source>新朋友 (%1)</source>
        <translation>New friends (%1)</translation>
    </message>
    <message>
        <source>对方正在输入…</source>
        <translation>Typing…</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>返回消息</source>
        <translation>Back to messages</translation>
    </message>
    <message>
        <source>通用设置</source>
        <translation>General</translation>
    </message>
    <message>
        <source>账号设置</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>修改密码</source>
        <translation>Change password</translation>
    </message>
    <message>
        <source>界面语言</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>跟随系统</source>
        <translation>System default</translation>
    </message>
    <message>
        <source>新消息系统通知</source>
        <translation>System notifications for new messages</translation>
    </message>
    <message>
        <source>当前密码</source>
        <translation>Current password</translation>
    </message>
    <message>
        <source>新密码</source>
        <translation>New password</translation>
    </message>
    <message>
        <source>再次输入新密码</source>
        <translation>Confirm new password</translation>
    </message>
    <message>
        <source>新密码需包含 12 至 128 个字符。修改后，所有设备都需要重新登录。</source>
        <translation>Use 12–128 characters. All devices will need to sign in again.</translation>
    </message>
    <message>
        <source>语言资源未能加载。</source>
        <translation>Language resources failed to load.</translation>
    </message>
    <message>
        <source>好友备注</source>
        <translation>Contact note</translation>
    </message>
    <message>
        <source>仅对自己可见</source>
        <translation>Only visible to you</translation>
    </message>
    <message>
        <source>删除 UID %1 的好友关系？</source>
        <translation>Remove UID %1 from your friends?</translation>
    </message>
    <message>
        <source>核对设备密钥</source>
        <translation>Verify device keys</translation>
    </message>
    <message>
        <source>请与好友当面或通过其他可信渠道逐项核对指纹。

我的设备 · %1
%2

对方设备 · %3
%4</source>
        <translation>Compare these fingerprints with your friend in person or through another trusted channel.

Your device · %1
%2

Their device · %3
%4</translation>
    </message>
    <message>
        <source>黑名单为空</source>
        <translation>No blocked users</translation>
    </message>
    <message>
        <source>解除拉黑</source>
        <translation>Unblock</translation>
    </message>
    <message>
        <source>拉黑账号…</source>
        <translation>Block an account…</translation>
    </message>
    <message>
        <source>拉黑账号</source>
        <translation>Block account</translation>
    </message>
    <message>
        <source>用户名或 UID</source>
        <translation>Username or UID</translation>
    </message>
    <message>
        <source>接受并添加好友</source>
        <translation>Accept and add friend</translation>
    </message>
    <message>
        <source>拒绝</source>
        <translation>Decline</translation>
    </message>
    <message>
        <source>没有待处理的消息请求。</source>
        <translation>No pending message requests.</translation>
    </message>
    <message>
        <source>按 Ctrl+Enter 发送</source>
        <translation>Send with Ctrl+Enter</translation>
    </message>
</context>
<context>
    <name>Notifications</name>
    <message>
        <source>你有新消息</source>
        <translation>You have a new message</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>登录申请</source>
        <translation>Sign-in requests</translation>
    </message>
    <message>
        <source>待审批</source>
        <translation>Pending approval</translation>
    </message>
    <message>
        <source>已批准</source>
        <translation>Approved</translation>
    </message>
    <message>
        <source>已撤销</source>
        <translation>Revoked</translation>
    </message>
    <message>
        <source> · 本机</source>
        <translation> · This device</translation>
    </message>
    <message>
        <source>登录设备</source>
        <translation>Signed-in devices</translation>
    </message>
    <message>
        <source>扫描或连接附近的新设备</source>
        <translation>Scan or connect to a nearby new device</translation>
    </message>
    <message>
        <source>设备公钥</source>
        <translation>Device public key</translation>
    </message>
    <message>
        <source>粘贴从新设备独立取得的公钥</source>
        <translation>Paste the public key obtained directly from the new device</translation>
    </message>
    <message>
        <source>批准此设备</source>
        <translation>Approve this device</translation>
    </message>
    <message>
        <source>撤销设备</source>
        <translation>Revoke device</translation>
    </message>
    <message>
        <source>撤销设备 %1？撤销后该密钥将不能登录。</source>
        <translation>Revoke device %1? Its key will no longer work for sign-in.</translation>
    </message>
    <message>
        <source>核对联系人设备</source>
        <translation>Verify contact devices</translation>
    </message>
    <message>
        <source>分享本机核验码</source>
        <translation>Share this device&apos;s safety code</translation>
    </message>
    <message>
        <source>粘贴通过独立渠道取得的核验链接、安全码或公钥</source>
        <translation>Paste the verification link, safety code, or public key from a separate channel</translation>
    </message>
    <message>
        <source>扫码或附近核对</source>
        <translation>Verify by QR code or nearby sharing</translation>
    </message>
    <message>
        <source>信任此公钥</source>
        <translation>Trust this public key</translation>
    </message>
    <message>
        <source>账号公钥已变化</source>
        <translation>Account public key changed</translation>
    </message>
    <message>
        <source>已独立核验</source>
        <translation>Independently verified</translation>
    </message>
    <message>
        <source>尚未独立核验</source>
        <translation>Awaiting independent verification</translation>
    </message>
    <message>
        <source>没有待核对的设备。</source>
        <translation>No devices to verify.</translation>
    </message>
    <message>
        <source>本机身份核验</source>
        <translation>Verify this device&apos;s identity</translation>
    </message>
    <message>
        <source>核对联系人</source>
        <translation>Verify contact</translation>
    </message>
    <message>
        <source>批准新设备</source>
        <translation>Approve new device</translation>
    </message>
    <message>
        <source>请求无效或已过期，请让新设备重新申请。</source>
        <translation>This request is invalid or has expired. Ask the new device to request again.</translation>
    </message>
    <message>
        <source>允许新设备登录账号 %1 并读取可恢复的文字？请核对其安全码。
%2</source>
        <translation>Allow the new device to sign in to account %1 and read recoverable messages? Check its safety code.
%2</translation>
    </message>
    <message>
        <source>登录已批准。</source>
        <translation>Sign-in approved.</translation>
    </message>
    <message>
        <source>登录申请已被拒绝。</source>
        <translation>Sign-in request denied.</translation>
    </message>
    <message>
        <source>登录申请已取消。</source>
        <translation>Sign-in request canceled.</translation>
    </message>
    <message>
        <source>登录申请已过期，请重新申请。</source>
        <translation>This sign-in request expired. Submit a new request.</translation>
    </message>
    <message>
        <source>设备授权已撤销。</source>
        <translation>Device authorization revoked.</translation>
    </message>
    <message>
        <source>我的资料和隐私</source>
        <translation>My profile and privacy</translation>
    </message>
    <message>
        <source>用户资料</source>
        <translation>User profile</translation>
    </message>
    <message>
        <source>昵称</source>
        <translation>Nickname</translation>
    </message>
    <message>
        <source>设备密钥不可用，请检查系统密钥存储，或用受信设备批准新设备。若全部受信设备和备份恢复密钥均已丢失，旧记录可能无法恢复。</source>
        <translation>The device key is unavailable. Check the system key store, or approve a new device from a trusted device. If every trusted device and the recovery key are lost, old messages may not be recoverable.</translation>
    </message>
    <message>
        <source>本机验证失败。可重试、选择其他方式，或手动输入账号口令。</source>
        <translation>Verification on this device failed. Try again, choose another method, or enter your account and password.</translation>
    </message>
    <message>
        <source>复制链接</source>
        <translation>Copy link</translation>
    </message>
    <message>
        <source>分享给附近设备</source>
        <translation>Share with a nearby device</translation>
    </message>
    <message>
        <source>用摄像头扫一扫、选取二维码图片，或粘贴对方分享的链接。</source>
        <translation>Scan with the camera, choose a QR code image, or paste the link that was shared with you.</translation>
    </message>
    <message>
        <source>粘贴链接</source>
        <translation>Paste link</translation>
    </message>
    <message>
        <source>开启摄像头</source>
        <translation>Turn on camera</translation>
    </message>
    <message>
        <source>从图片识别</source>
        <translation>Read from image</translation>
    </message>
    <message>
        <source>附近设备 · NFC / 蓝牙</source>
        <translation>Nearby device · NFC / Bluetooth</translation>
    </message>
    <message>
        <source>未检测到摄像头，可从图片识别。</source>
        <translation>No camera found. You can read the code from an image.</translation>
    </message>
    <message>
        <source>摄像头暂不可用，可从图片识别。</source>
        <translation>The camera is unavailable right now. You can read the code from an image.</translation>
    </message>
    <message>
        <source>摄像头权限未开启，可从图片识别。</source>
        <translation>Camera access is off. You can read the code from an image.</translation>
    </message>
    <message>
        <source>选择二维码图片</source>
        <translation>Choose QR code image</translation>
    </message>
    <message>
        <source>未识别到二维码。</source>
        <translation>No QR code found.</translation>
    </message>
    <message>
        <source>更新清单过大</source>
        <translation>The release manifest is too large</translation>
    </message>
    <message>
        <source>缺少发行验证公钥</source>
        <translation>The release verification key is missing</translation>
    </message>
    <message>
        <source>发行签名无效</source>
        <translation>The release signature is invalid</translation>
    </message>
    <message>
        <source>发行清单缺少安装目录校验</source>
        <translation>The release manifest has no install folder check</translation>
    </message>
    <message>
        <source>发行清单格式不兼容</source>
        <translation>The release manifest format is not supported</translation>
    </message>
    <message>
        <source>该版本与当前平台、系统或更新程序不兼容</source>
        <translation>This version does not fit this platform, system or updater</translation>
    </message>
    <message>
        <source>无法创建更新目录</source>
        <translation>Cannot create the update folder</translation>
    </message>
    <message>
        <source>另一项更新正在进行</source>
        <translation>Another update is in progress</translation>
    </message>
    <message>
        <source>无法保存待安装版本</source>
        <translation>Cannot save the version to install</translation>
    </message>
    <message>
        <source>当前或待安装版本已是最新</source>
        <translation>The current or pending version is already up to date</translation>
    </message>
    <message>
        <source>更新包下载不完整</source>
        <translation>The update package is incomplete</translation>
    </message>
    <message>
        <source>更新包完整性或文件写入校验失败</source>
        <translation>The update package failed its integrity or file check</translation>
    </message>
    <message>
        <source>暂存目录被占用</source>
        <translation>The staging folder is in use</translation>
    </message>
    <message>
        <source>无法提交更新包</source>
        <translation>Cannot commit the update package</translation>
    </message>
    <message>
        <source>无法读取发行清单</source>
        <translation>Cannot read the release manifest</translation>
    </message>
    <message>
        <source>置顶 · </source>
        <translation>Pinned · </translation>
    </message>
    <message>
        <source> · %1 未读</source>
        <translation> · %1 unread</translation>
    </message>
    <message>
        <source> · 免打扰</source>
        <translation> · Muted</translation>
    </message>
    <message>
        <source> · %1 条待核对</source>
        <translation> · %1 awaiting verification</translation>
    </message>
    <message>
        <source>草稿 · %1</source>
        <translation>Draft · %1</translation>
    </message>
    <message>
        <source>我的收藏</source>
        <translation>My favorites</translation>
    </message>
    <message>
        <source>搜索聊天记录</source>
        <translation>Search chat history</translation>
    </message>
    <message>
        <source>搜索本机可见正文</source>
        <translation>Search message text on this device</translation>
    </message>
    <message>
        <source>限定日期</source>
        <translation>Filter by date</translation>
    </message>
    <message>
        <source>全部类型</source>
        <translation>All types</translation>
    </message>
    <message>
        <source>文字</source>
        <translation>Text</translation>
    </message>
    <message>
        <source>图片</source>
        <translation>Images</translation>
    </message>
    <message>
        <source>文件</source>
        <translation>Files</translation>
    </message>
    <message>
        <source>语音</source>
        <translation>Voice messages</translation>
    </message>
    <message>
        <source>仅收藏</source>
        <translation>Favorites only</translation>
    </message>
    <message>
        <source>查看更多</source>
        <translation>Show more</translation>
    </message>
    <message>
        <source>群</source>
        <translation>Group</translation>
    </message>
    <message>
        <source>私聊</source>
        <translation>Direct chat</translation>
    </message>
    <message>
        <source>手势密码</source>
        <translation>Unlock pattern</translation>
    </message>
    <message>
        <source>系统生物认证</source>
        <translation>Device biometrics</translation>
    </message>
    <message>
        <source>本机解锁密码</source>
        <translation>Device unlock password</translation>
    </message>
    <message>
        <source>连接至少六个不同的点，可滑动或逐点轻触。</source>
        <translation>Connect at least six different dots by swiping or tapping.</translation>
    </message>
    <message>
        <source>接下来将显示系统认证提示。</source>
        <translation>Your device will ask you to verify your identity.</translation>
    </message>
    <message>
        <source>为这台设备设置至少十个字符的解锁密码。</source>
        <translation>Set an unlock password of at least 10 characters for this device.</translation>
    </message>
    <message>
        <source>输入为这台设备设置的解锁密码。</source>
        <translation>Enter the unlock password you set for this device.</translation>
    </message>
    <message>
        <source>保留登录凭据</source>
        <translation>Save sign-in credentials</translation>
    </message>
    <message>
        <source>解锁已保存的登录凭据</source>
        <translation>Unlock saved sign-in credentials</translation>
    </message>
    <message>
        <source>再次输入本机解锁密码</source>
        <translation>Re-enter your device unlock password</translation>
    </message>
    <message>
        <source>重新绘制</source>
        <translation>Draw again</translation>
    </message>
    <message>
        <source>请再次绘制相同的手势。</source>
        <translation>Draw the same pattern again.</translation>
    </message>
    <message>
        <source>两次手势不同，请重新设置。</source>
        <translation>The patterns did not match. Draw your pattern again.</translation>
    </message>
    <message>
        <source>裁剪头像</source>
        <translation>Crop avatar</translation>
    </message>
    <message>
        <source>缩放</source>
        <translation>Zoom</translation>
    </message>
    <message>
        <source>头像裁剪区</source>
        <translation>Avatar crop area</translation>
    </message>
    <message>
        <source>方向键移动，加减键缩放，Home 键复位。</source>
        <translation>Arrow keys move, plus and minus zoom, Home resets.</translation>
    </message>
    <message>
        <source>拖动调整位置，滑动缩放。圆圈内为头像显示范围。</source>
        <translation>Drag to adjust the position, slide to zoom. The circle shows what the avatar will show.</translation>
    </message>
    <message>
        <source>复位</source>
        <translation>Reset</translation>
    </message>
    <message>
        <source>使用头像</source>
        <translation>Use avatar</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>%1 · %2 · SHA-256 %3</source>
        <translation>%1 · %2 · SHA-256 %3</translation>
    </message>
    <message>
        <source>页 </source>
        <translation>Page </translation>
    </message>
    <message>
        <source>图片预览</source>
        <translation>Image preview</translation>
    </message>
    <message>
        <source>此设备无法解码这张图片。可返回聊天另存原件。</source>
        <translation>This device cannot decode the image. You can save the original from the chat.</translation>
    </message>
    <message>
        <source>图片格式或尺寸不支持预览。</source>
        <translation>This image format or size cannot be previewed.</translation>
    </message>
    <message>
        <source>返回</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>缩小</source>
        <translation>Zoom out</translation>
    </message>
    <message>
        <source>放大</source>
        <translation>Zoom in</translation>
    </message>
    <message>
        <source>适应窗口</source>
        <translation>Fit to window</translation>
    </message>
    <message>
        <source>暂停动图</source>
        <translation>Pause animation</translation>
    </message>
    <message>
        <source>播放动图</source>
        <translation>Play animation</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>播放</source>
        <translation>Play</translation>
    </message>
    <message>
        <source>播放视频</source>
        <translation>Play video</translation>
    </message>
    <message>
        <source>播放语音</source>
        <translation>Play voice message</translation>
    </message>
    <message>
        <source>播放音频</source>
        <translation>Play audio</translation>
    </message>
    <message>
        <source>正在读取视频…</source>
        <translation>Loading video…</translation>
    </message>
    <message>
        <source>正在读取语音…</source>
        <translation>Loading voice message…</translation>
    </message>
    <message>
        <source>播放进度</source>
        <translation>Playback position</translation>
    </message>
    <message>
        <source>已播放 %1 / %2 秒</source>
        <translation>%1 of %2 seconds played</translation>
    </message>
    <message>
        <source>音量</source>
        <translation>Volume</translation>
    </message>
    <message>
        <source>全屏</source>
        <translation>Full screen</translation>
    </message>
    <message>
        <source>退出全屏</source>
        <translation>Exit full screen</translation>
    </message>
    <message>
        <source>播放完毕</source>
        <translation>Playback finished</translation>
    </message>
    <message>
        <source>此设备无法播放该文件。可返回聊天另存原件，再使用其他播放器打开。%1</source>
        <translation>This device cannot play the file. Save the original from the chat and open it in another player. %1</translation>
    </message>
    <message>
        <source>没有可用的音频输出设备。</source>
        <translation>No audio output device is available.</translation>
    </message>
    <message>
        <source>HTML 预览</source>
        <translation>HTML preview</translation>
    </message>
    <message>
        <source>此 HTML 文档超过 8 MiB。请另存后打开。</source>
        <translation>This HTML document exceeds 8 MiB. Save a copy to open it.</translation>
    </message>
    <message>
        <source>打开网页</source>
        <translation>Open webpage</translation>
    </message>
    <message>
        <source>此设备暂时无法打开这个网页。</source>
        <translation>This device cannot open the webpage at the moment.</translation>
    </message>
    <message>
        <source>群邀请链接</source>
        <translation>Group invite link</translation>
    </message>
    <message>
        <source> 秒</source>
        <translation> seconds</translation>
    </message>
    <message>
        <source>有效期</source>
        <translation>Valid for</translation>
    </message>
    <message>
        <source>邀请地址</source>
        <translation>Invite URL</translation>
    </message>
    <message>
        <source>生成或撤销链接后，原链接和通过它提交的待审申请会失效。</source>
        <translation>Generating or revoking a link invalidates the old link and any pending requests submitted through it.</translation>
    </message>
    <message>
        <source>生成新链接</source>
        <translation>Generate new link</translation>
    </message>
    <message>
        <source>撤销链接</source>
        <translation>Revoke link</translation>
    </message>
    <message>
        <source>使此前生成的群邀请链接失效？</source>
        <translation>Revoke the previous group invite link?</translation>
    </message>
    <message>
        <source>链接已撤销</source>
        <translation>Link revoked</translation>
    </message>
    <message>
        <source>可复制链接并发送给希望加入的人。</source>
        <translation>Copy the link and share it with people who want to join.</translation>
    </message>
    <message>
        <source>选择群头像</source>
        <translation>Choose group photo</translation>
    </message>
    <message>
        <source>图片 (*.png *.jpg *.jpeg *.webp)</source>
        <translation>Images (*.png *.jpg *.jpeg *.webp)</translation>
    </message>
    <message>
        <source>图片无效</source>
        <translation>Invalid image</translation>
    </message>
    <message>
        <source>请选择尺寸较小的图片。</source>
        <translation>Choose a smaller image.</translation>
    </message>
    <message>
        <source>清除头像</source>
        <translation>Remove photo</translation>
    </message>
    <message>
        <source>清除当前头像？</source>
        <translation>Remove the current avatar?</translation>
    </message>
    <message>
        <source>未设置</source>
        <translation>Not set</translation>
    </message>
    <message>
        <source>无</source>
        <translation>None</translation>
    </message>
    <message>
        <source>编辑群资料和权限</source>
        <translation>Edit group profile and permissions</translation>
    </message>
    <message>
        <source>群资料和权限</source>
        <translation>Group details and permissions</translation>
    </message>
    <message>
        <source>群名称</source>
        <translation>Group name</translation>
    </message>
    <message>
        <source>头像由在线设备传送，离线时显示本机缓存。</source>
        <translation>Avatars come from online devices. While offline, this device shows its cached copy.</translation>
    </message>
    <message>
        <source>群头像</source>
        <translation>Group photo</translation>
    </message>
    <message>
        <source>选择图片</source>
        <translation>Choose image</translation>
    </message>
    <message>
        <source>公告</source>
        <translation>Announcement</translation>
    </message>
    <message>
        <source>入群问题</source>
        <translation>Question for applicants</translation>
    </message>
    <message>
        <source>置顶消息</source>
        <translation>Pinned message</translation>
    </message>
    <message>
        <source>发言间隔</source>
        <translation>Time between messages</translation>
    </message>
    <message>
        <source>仅群主和管理员发言</source>
        <translation>Only the group owner and admins can post</translation>
    </message>
    <message>
        <source>普通成员可邀请好友</source>
        <translation>Members can invite friends</translation>
    </message>
    <message>
        <source>普通成员可发群文件</source>
        <translation>Members can share group files</translation>
    </message>
    <message>
        <source>普通成员可提及全体</source>
        <translation>Members can mention everyone</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>申请加入群聊</source>
        <translation>Request to join group</translation>
    </message>
    <message>
        <source>邀请链接</source>
        <translation>Invite link</translation>
    </message>
    <message>
        <source>查看群资料</source>
        <translation>View group profile</translation>
    </message>
    <message>
        <source>回答</source>
        <translation>Answer</translation>
    </message>
    <message>
        <source>提交申请</source>
        <translation>Submit request</translation>
    </message>
    <message>
        <source>请填写入群问题的回答。</source>
        <translation>Answer the group’s question before applying.</translation>
    </message>
    <message>
        <source>入群申请</source>
        <translation>Join requests</translation>
    </message>
    <message>
        <source>没有待审批的申请。</source>
        <translation>No requests pending approval.</translation>
    </message>
    <message>
        <source>批准加入</source>
        <translation>Approve request</translation>
    </message>
    <message>
        <source>拒绝</source>
        <translation>Decline</translation>
    </message>
    <message>
        <source>下载并验证附件</source>
        <translation>Download and verify attachment</translation>
    </message>
    <message>
        <source>下载未完成。可关闭后从会话重新预览。</source>
        <translation>Download incomplete. Close this window and reopen the preview from the chat to try again.</translation>
    </message>
    <message>
        <source>另存附件</source>
        <translation>Save attachment as…</translation>
    </message>
    <message>
        <source>打开文件</source>
        <translation>Open file</translation>
    </message>
    <message>
        <source>此文件可能是程序、脚本或安装包，不会直接打开。可返回聊天，选择另存。</source>
        <translation>This file may be a program, a script or an installer, so it is not opened directly. Return to the chat and choose Save as.</translation>
    </message>
    <message>
        <source>系统未能打开此文件。可返回聊天，选择另存。</source>
        <translation>The system failed to open this file. Return to the chat and choose Save as.</translation>
    </message>
    <message>
        <source>等待发送方和接收方同时在线</source>
        <translation>Waiting for the sender and recipient to be online together</translation>
    </message>
    <message>
        <source>在线转发暂不可用，请检查会话权限。</source>
        <translation>Live transfer is unavailable. Check the conversation permissions.</translation>
    </message>
    <message>
        <source>服务器需要升级才能在线转发。</source>
        <translation>The server needs an update to support live transfers.</translation>
    </message>
    <message>
        <source>请重新选择原始图片或视频发送。</source>
        <translation>Choose the source image or video again and send it.</translation>
    </message>
    <message>
        <source>排队中</source>
        <translation>Queued</translation>
    </message>
    <message>
        <source>传输中</source>
        <translation>Transferring</translation>
    </message>
    <message>
        <source>已完成</source>
        <translation>Complete</translation>
    </message>
    <message>
        <source>已暂停</source>
        <translation>Paused</translation>
    </message>
    <message>
        <source>失败</source>
        <translation>Failed</translation>
    </message>
    <message>
        <source>已取消</source>
        <translation>Canceled</translation>
    </message>
    <message>
        <source>文件传输</source>
        <translation>File transfers</translation>
    </message>
    <message>
        <source>取消传输</source>
        <translation>Cancel transfer</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>暂无传输</source>
        <translation>No transfers</translation>
    </message>
    <message>
        <source>%1 / %2&#x3000;%3</source>
        <translation>%1 / %2&#x3000;%3</translation>
    </message>
    <message>
        <source>%1 · %2 · %3</source>
        <translation>%1 · %2 · %3</translation>
    </message>
    <message>
        <source>上传</source>
        <translation>Upload</translation>
    </message>
    <message>
        <source>下载</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>已选 %1 条</source>
        <translation>Selected: %1</translation>
    </message>
    <message>
        <source>请减少所选消息，最多 8 条、正文合计 64 KiB。</source>
        <translation>Select fewer messages: up to 8 messages and 64 KiB of text in total.</translation>
    </message>
    <message>
        <source>%1 · %2 (%3)</source>
        <translation>%1 · %2 (%3)</translation>
    </message>
    <message>
        <source>用户</source>
        <translation>User</translation>
    </message>
    <message>
        <source>保留消息</source>
        <translation>Keep messages</translation>
    </message>
    <message>
        <source>1 分钟</source>
        <translation>1 minute</translation>
    </message>
    <message>
        <source>1 小时</source>
        <translation>1 hour</translation>
    </message>
    <message>
        <source>1 天</source>
        <translation>1 day</translation>
    </message>
    <message>
        <source>7 天</source>
        <translation>7 days</translation>
    </message>
    <message>
        <source>此后发送的消息</source>
        <translation>New messages</translation>
    </message>
    <message>
        <source>从发送起保留多久</source>
        <translation>Keep messages for</translation>
    </message>
    <message>
        <source>会话</source>
        <translation>Chats</translation>
    </message>
    <message>
        <source>发给自己</source>
        <translation>Message yourself</translation>
    </message>
    <message>
        <source>搜索聊天记录…</source>
        <translation>Search chat history…</translation>
    </message>
    <message>
        <source>我的收藏…</source>
        <translation>My favorites…</translation>
    </message>
    <message>
        <source>新消息系统通知</source>
        <translation>System notifications for new messages</translation>
    </message>
    <message>
        <source>置顶此私聊</source>
        <translation>Pin this chat</translation>
    </message>
    <message>
        <source>消息免打扰</source>
        <translation>Mute notifications</translation>
    </message>
    <message>
        <source>发送已读回执</source>
        <translation>Send read receipts</translation>
    </message>
    <message>
        <source>共享输入状态</source>
        <translation>Share typing status</translation>
    </message>
    <message>
        <source>标记未读</source>
        <translation>Mark as unread</translation>
    </message>
    <message>
        <source>定时消失…</source>
        <translation>Disappearing messages…</translation>
    </message>
    <message>
        <source>附近的 Velmor 设备</source>
        <translation>Nearby Velmor devices</translation>
    </message>
    <message>
        <source>让两台设备靠近，保持双方的分享或接收界面打开。</source>
        <translation>Bring the devices close together and keep the sharing and receiving screens open.</translation>
    </message>
    <message>
        <source>在另一台设备打开 Velmor 的附近设备，然后按设备名称连接。</source>
        <translation>Open Nearby devices in Velmor on the other device, then connect by device name.</translation>
    </message>
    <message>
        <source>蓝牙可能需要开启或授权。也可以返回使用二维码。</source>
        <translation>Bluetooth may need to be turned on or allowed. You can also go back and use a QR code.</translation>
    </message>
    <message>
        <source>NFC 碰一碰</source>
        <translation>Tap with NFC</translation>
    </message>
    <message>
        <source>靠近正在分享的手机或 Velmor NFC 标签。读取后会显示操作内容。</source>
        <translation>Hold your phone near the sharing phone or Velmor NFC tag. You can review the action after scanning.</translation>
    </message>
    <message>
        <source>标签中没有可用的 Velmor 链接。</source>
        <translation>This tag contains no usable Velmor link.</translation>
    </message>
    <message>
        <source>附近设备</source>
        <translation>Nearby devices</translation>
    </message>
    <message>
        <source>蓝牙</source>
        <translation>Bluetooth</translation>
    </message>
    <message>
        <source>新版启动检查失败，已恢复上次可用版本</source>
        <translation>The new version failed its startup check. The last working version has been restored.</translation>
    </message>
    <message>
        <source>已安装的新版无法启动，已恢复可用版本</source>
        <translation>The installed update could not start. A working version has been restored.</translation>
    </message>
    <message>
        <source>文件含 %1 条可见聊天记录，可能包括联系人和文件名。备份文件和恢复密钥一起泄露会让他人读到这些信息。请分开保存。
保存位置：%2</source>
        <translation>The archive contains %1 visible chat messages and may include contacts and filenames. Anyone who obtains both the archive and its key can read it. Keep them separate.
Save location: %2</translation>
    </message>
    <message>
        <source>备份聊天记录</source>
        <translation>Back up chat history</translation>
    </message>
    <message>
        <source>此设备还没有可备份的可见文字消息。</source>
        <translation>There are no visible text messages to back up on this device.</translation>
    </message>
    <message>
        <source>保存加密备份</source>
        <translation>Save encrypted backup</translation>
    </message>
    <message>
        <source>Velmor 记录 (*.vlhistory)</source>
        <translation>Velmor chat history (*.vlhistory)</translation>
    </message>
    <message>
        <source>备份失败</source>
        <translation>Backup failed</translation>
    </message>
    <message>
        <source>无法生成随机恢复密钥。</source>
        <translation>Could not generate a random recovery key.</translation>
    </message>
    <message>
        <source>保存聊天记录前请妥善保管密钥</source>
        <translation>Keep the archive key safe</translation>
    </message>
    <message>
        <source>备份已保存</source>
        <translation>Backup saved</translation>
    </message>
    <message>
        <source>恢复密钥格式错误。</source>
        <translation>Invalid recovery key format.</translation>
    </message>
    <message>
        <source>无法打开此版本的 Velmor 备份。</source>
        <translation>This version of the Velmor backup format is unsupported.</translation>
    </message>
    <message>
        <source>恢复密钥不匹配，或备份文件已损坏。</source>
        <translation>The recovery key does not match, or the backup is damaged.</translation>
    </message>
    <message>
        <source>文字记录超过单份备份的 64 MiB 限制。</source>
        <translation>The chat history exceeds the 64 MiB limit for a single backup.</translation>
    </message>
    <message>
        <source>备份写入失败，请检查目录权限和剩余空间。</source>
        <translation>Could not write the backup. Check folder permissions and available disk space.</translation>
    </message>
    <message>
        <source>记录格式无效。</source>
        <translation>Invalid chat history format.</translation>
    </message>
    <message>
        <source>聊天记录</source>
        <translation>Chat history</translation>
    </message>
    <message>
        <source>备份可见文字消息…</source>
        <translation>Back up visible text messages…</translation>
    </message>
    <message>
        <source>从加密备份读取…</source>
        <translation>Read encrypted backup…</translation>
    </message>
    <message>
        <source>只读聊天记录</source>
        <translation>Read-only chat history</translation>
    </message>
    <message>
        <source>打开加密备份</source>
        <translation>Open encrypted backup</translation>
    </message>
    <message>
        <source>Velmor 记录 (*.vlhistory);;所有文件 (*)</source>
        <translation>Velmor chat history (*.vlhistory);;All files (*)</translation>
    </message>
    <message>
        <source>恢复聊天记录</source>
        <translation>Restore chat history</translation>
    </message>
    <message>
        <source>输入此备份的恢复密钥</source>
        <translation>Enter the recovery key for this backup</translation>
    </message>
    <message>
        <source>无法恢复</source>
        <translation>Could not restore backup</translation>
    </message>
    <message>
        <source>永久注销账号</source>
        <translation>Permanently delete account</translation>
    </message>
    <message>
        <source>当前 UID %1。注销后，所有设备将退出，好友、申请和附件访问权限将移除。请先转让或解散你拥有的多人群。对方的历史密文、已另存的文件、举报材料和保留期内的备份可能继续存在。</source>
        <translation>Your UID is %1. Deleting this account signs out all devices and removes friends, requests, and access to attachments. First transfer ownership of or disband any groups you own that have other members. Other people’s encrypted history, separately saved files, report evidence, and backups within their retention period may remain.</translation>
    </message>
    <message>
        <source>输入当前 UID</source>
        <translation>Enter your current UID</translation>
    </message>
    <message>
        <source>当前账号密码</source>
        <translation>Current account password</translation>
    </message>
    <message>
        <source>核对并继续</source>
        <translation>Verify and continue</translation>
    </message>
    <message>
        <source>最后确认</source>
        <translation>Final confirmation</translation>
    </message>
    <message>
        <source>永久注销 UID %1？此操作无法撤销。</source>
        <translation>Permanently delete account %1? This cannot be undone.</translation>
    </message>
    <message>
        <source>文件过大</source>
        <translation>File too large</translation>
    </message>
    <message>
        <source>单个文件最大为 2,500,000,000 字节。</source>
        <translation>Each file can be up to 2,500,000,000 bytes.</translation>
    </message>
    <message>
        <source>无法发送媒体</source>
        <translation>Cannot send media</translation>
    </message>
    <message>
        <source>请选择图片或视频。其他类型请使用“文件”。</source>
        <translation>Select an image or video. For other types, choose File.</translation>
    </message>
    <message>
        <source>发送图片、GIF 或视频</source>
        <translation>Send an image, GIF, or video</translation>
    </message>
    <message>
        <source>发送文件</source>
        <translation>Send file</translation>
    </message>
    <message>
        <source>图片与视频 (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.avif *.heic *.mp4 *.mov *.mkv *.webm *.avi *.mpeg *.m4v);;所有文件 (*)</source>
        <translation>Images and videos (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.avif *.heic *.mp4 *.mov *.mkv *.webm *.avi *.mpeg *.m4v);;All files (*)</translation>
    </message>
    <message>
        <source>所有文件 (*)</source>
        <translation>All files (*)</translation>
    </message>
    <message>
        <source>语音消息.wav</source>
        <translation>Voice message.wav</translation>
    </message>
    <message>
        <source>图片、GIF 或视频…</source>
        <translation>Image, GIF, or video…</translation>
    </message>
    <message>
        <source>图片和视频仅在线转发。发送方和接收方都需在线。</source>
        <translation>Images and videos are relayed live. Both the sender and recipient must be online.</translation>
    </message>
    <message>
        <source>文件…</source>
        <translation>File…</translation>
    </message>
    <message>
        <source>录制语音…</source>
        <translation>Record voice message…</translation>
    </message>
    <message>
        <source>群文件</source>
        <translation>Group files</translation>
    </message>
    <message>
        <source>传输进度</source>
        <translation>Transfer progress</translation>
    </message>
    <message>
        <source>群文件显示可离线获取的文件。图片、视频及超过 5 MB 的文件在群聊中在线传送。</source>
        <translation>Group files lists files available offline. Images, videos, and files larger than 5 MB are shared live in the chat.</translation>
    </message>
    <message>
        <source>删除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>删除群文件</source>
        <translation>Delete group file</translation>
    </message>
    <message>
        <source>删除选中的群文件？群成员之后将无法重新下载。</source>
        <translation>Delete the selected group file? Group members will no longer be able to download it.</translation>
    </message>
    <message>
        <source>操作失败 · %1</source>
        <translation>Action failed · %1</translation>
    </message>
    <message>
        <source>没有操作权限</source>
        <translation>You do not have permission for this action</translation>
    </message>
    <message>
        <source>账号处置生效中</source>
        <translation>An account restriction is in effect</translation>
    </message>
    <message>
        <source>案件已结案</source>
        <translation>This case is closed</translation>
    </message>
    <message>
        <source>本案需要其他审核员处理</source>
        <translation>Another reviewer must handle this case</translation>
    </message>
    <message>
        <source>材料已移除</source>
        <translation>Evidence removed</translation>
    </message>
    <message>
        <source>请检查填写内容</source>
        <translation>Check the information you entered</translation>
    </message>
    <message>
        <source>举报材料已过期</source>
        <translation>The report evidence has expired</translation>
    </message>
    <message>
        <source>此处置超出群范围</source>
        <translation>This action exceeds the group’s scope</translation>
    </message>
    <message>
        <source>缺少可核对发送人的群消息材料</source>
        <translation>Group message evidence with a verifiable sender is required</translation>
    </message>
    <message>
        <source>记录不存在</source>
        <translation>Record not found</translation>
    </message>
    <message>
        <source>服务器存储失败</source>
        <translation>The server could not save the data</translation>
    </message>
    <message>
        <source>结案</source>
        <translation>Close case</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warn</translation>
    </message>
    <message>
        <source>限流</source>
        <translation>Rate limit</translation>
    </message>
    <message>
        <source>禁言</source>
        <translation>Mute</translation>
    </message>
    <message>
        <source>暂停账号</source>
        <translation>Suspend account</translation>
    </message>
    <message>
        <source>封禁</source>
        <translation>Ban</translation>
    </message>
    <message>
        <source>骚扰</source>
        <translation>Harassment</translation>
    </message>
    <message>
        <source>垃圾消息</source>
        <translation>Spam</translation>
    </message>
    <message>
        <source>威胁</source>
        <translation>Threats</translation>
    </message>
    <message>
        <source>材料不足</source>
        <translation>Insufficient evidence</translation>
    </message>
    <message>
        <source>解除</source>
        <translation>Lift action</translation>
    </message>
    <message>
        <source>维持</source>
        <translation>Uphold action</translation>
    </message>
    <message>
        <source>核实违规</source>
        <translation>Violation confirmed</translation>
    </message>
    <message>
        <source>处置范围有误</source>
        <translation>Incorrect scope</translation>
    </message>
    <message>
        <source>本服务器</source>
        <translation>This server</translation>
    </message>
    <message>
        <source>编号 %1</source>
        <translation>Case %1</translation>
    </message>
    <message>
        <source>处置 %1 · %2</source>
        <translation>Action %1 · %2</translation>
    </message>
    <message>
        <source>范围 %1</source>
        <translation>Scope %1</translation>
    </message>
    <message>
        <source>期限 %1 至 %2</source>
        <translation>From %1 to %2</translation>
    </message>
    <message>
        <source>复核结果 %1 · %2</source>
        <translation>Review outcome %1 · %2</translation>
    </message>
    <message>
        <source>申诉已提交</source>
        <translation>Appeal submitted</translation>
    </message>
    <message>
        <source>%1 · %2</source>
        <translation>%1 · %2</translation>
    </message>
    <message>
        <source>我</source>
        <translation>Me</translation>
    </message>
    <message>
        <source>举报材料</source>
        <translation>Report evidence</translation>
    </message>
    <message>
        <source>此文件的内容是图片或视频，不能作为举报附件。</source>
        <translation>This file contains an image or video and cannot be attached to a report.</translation>
    </message>
    <message>
        <source>举报用户或群</source>
        <translation>Report a user or group</translation>
    </message>
    <message>
        <source>举报对象</source>
        <translation>Who are you reporting?</translation>
    </message>
    <message>
        <source>原因</source>
        <translation>Reason</translation>
    </message>
    <message>
        <source>附上消息（最多 8 条）</source>
        <translation>Attach messages (up to 8)</translation>
    </message>
    <message>
        <source>可附上的原件</source>
        <translation>Original files available to attach</translation>
    </message>
    <message>
        <source>附上所选文件</source>
        <translation>Attach selected file</translation>
    </message>
    <message>
        <source>预览选中原件</source>
        <translation>Preview selected original</translation>
    </message>
    <message>
        <source>移除所选文件</source>
        <translation>Remove selected file</translation>
    </message>
    <message>
        <source>审核人员可下载你提交的文件原件。图片、视频和缩略图不能作为附件提交，可在原因中描述。</source>
        <translation>Reviewers can download the original files you submit. Images, videos, and thumbnails cannot be attached. You can describe them in your report.</translation>
    </message>
    <message>
        <source>审核员将收到</source>
        <translation>The reviewer will receive</translation>
    </message>
    <message>
        <source>确认提交</source>
        <translation>Confirm submission</translation>
    </message>
    <message>
        <source>社区规则与隐私</source>
        <translation>Community rules and privacy</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>本服运营与投诉渠道</source>
        <translation>Server operator and complaints</translation>
    </message>
    <message>
        <source>处置与申诉…</source>
        <translation>Moderation actions and appeals…</translation>
    </message>
    <message>
        <source>举报用户或群…</source>
        <translation>Report a user or group…</translation>
    </message>
    <message>
        <source>举报已提交，编号 %1</source>
        <translation>Report submitted. Case %1</translation>
    </message>
    <message>
        <source>群主</source>
        <translation>Group owner</translation>
    </message>
    <message>
        <source>管理员</source>
        <translation>Admin</translation>
    </message>
    <message>
        <source>成员</source>
        <translation>Member</translation>
    </message>
    <message>
        <source>在线</source>
        <translation>Online</translation>
    </message>
    <message>
        <source>离线</source>
        <translation>Offline</translation>
    </message>
    <message>
        <source>最后在线 %1</source>
        <translation>Last online %1</translation>
    </message>
    <message>
        <source>未公开</source>
        <translation>Private</translation>
    </message>
    <message>
        <source>查找用户</source>
        <translation>Find user</translation>
    </message>
    <message>
        <source>准确的用户名或 UID</source>
        <translation>Exact username or UID</translation>
    </message>
    <message>
        <source>添加好友</source>
        <translation>Add friend</translation>
    </message>
    <message>
        <source>%1 · 个人主页与设置</source>
        <translation>%1 · Profile and settings</translation>
    </message>
    <message>
        <source>账号</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>个性签名</source>
        <translation>Bio</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>在线信息</source>
        <translation>Online activity</translation>
    </message>
    <message>
        <source>申请附言</source>
        <translation>Request note</translation>
    </message>
    <message>
        <source>隐私</source>
        <translation>Privacy</translation>
    </message>
    <message>
        <source>向好友显示在线状态</source>
        <translation>Show my online status to friends</translation>
    </message>
    <message>
        <source>向好友显示最后在线时间</source>
        <translation>Show friends when I was last online</translation>
    </message>
    <message>
        <source>允许别人通过用户名找到我</source>
        <translation>Let people find me by username</translation>
    </message>
    <message>
        <source>接收同群陌生人的消息请求</source>
        <translation>Allow message requests from people in my groups</translation>
    </message>
    <message>
        <source>发送消息请求</source>
        <translation>Send message request</translation>
    </message>
    <message>
        <source>举报用户</source>
        <translation>Report user</translation>
    </message>
    <message>
        <source>保存资料</source>
        <translation>Save profile</translation>
    </message>
    <message>
        <source>申请好友</source>
        <translation>Send friend request</translation>
    </message>
    <message>
        <source>头像已保存</source>
        <translation>Avatar saved</translation>
    </message>
    <message>
        <source>资料已保存</source>
        <translation>Profile saved</translation>
    </message>
    <message>
        <source>选择头像</source>
        <translation>Choose profile photo</translation>
    </message>
    <message>
        <source>图片无法读取或尺寸过大。请换用较小的图片。</source>
        <translation>The image could not be read or is too large. Choose a smaller image.</translation>
    </message>
    <message>
        <source>向同群成员发消息</source>
        <translation>Message a group member</translation>
    </message>
    <message>
        <source>第一条消息将进入对方的请求箱</source>
        <translation>Your first message will appear in their message requests.</translation>
    </message>
    <message>
        <source>好友二维码与链接</source>
        <translation>Friend QR code and link</translation>
    </message>
    <message>
        <source>扫码或附近加好友</source>
        <translation>Add a friend by QR code or nearby sharing</translation>
    </message>
    <message>
        <source>注销此账号…</source>
        <translation>Delete this account…</translation>
    </message>
    <message>
        <source>个人主页与设置</source>
        <translation>Profile and settings</translation>
    </message>
    <message>
        <source>账号已注销，所有设备的登录权限已撤销。</source>
        <translation>Account deleted. Sign-in access has been revoked on all devices.</translation>
    </message>
    <message>
        <source>登录设备 (%1)</source>
        <translation>Signed-in devices (%1)</translation>
    </message>
    <message>
        <source>我的好友二维码</source>
        <translation>My friend QR code</translation>
    </message>
    <message>
        <source>生成或重置链接</source>
        <translation>Generate or reset link</translation>
    </message>
    <message>
        <source>地址过长，请复制好友链接。</source>
        <translation>The address is too long for a QR code. Copy the friend link instead.</translation>
    </message>
    <message>
        <source>重置分享链接</source>
        <translation>Reset share link</translation>
    </message>
    <message>
        <source>生成新的好友链接和二维码？此前分享的链接和二维码会立即失效。</source>
        <translation>Generate a new friend link and QR code? Previously shared links and QR codes will stop working immediately.</translation>
    </message>
    <message>
        <source>更多</source>
        <translation>More</translation>
    </message>
    <message>
        <source>群列表</source>
        <translation>Groups</translation>
    </message>
    <message>
        <source>群聊</source>
        <translation>Group chat</translation>
    </message>
    <message>
        <source>安全码 %1</source>
        <translation>Safety code %1</translation>
    </message>
    <message>
        <source>请删除 UID 前后的空格。</source>
        <translation>Remove the spaces before or after the UID.</translation>
    </message>
    <message>
        <source>与当前 UID %1 不一致。</source>
        <translation>This doesn’t match your UID %1.</translation>
    </message>
    <message>
        <source>文件：%1
文件夹：%2</source>
        <translation>File: %1
Folder: %2</translation>
    </message>
    <message>
        <source>发消息</source>
        <translation>Message</translation>
    </message>
</context>
<context>
    <name>Transcript</name>
    <message>
        <source>&lt;p&gt;&lt;a href=&apos;#more&apos;&gt;加载较早消息&lt;/a&gt;&lt;/p&gt;</source>
        <translation>&lt;p&gt;&lt;a href=&apos;#more&apos;&gt;Load earlier messages&lt;/a&gt;&lt;/p&gt;</translation>
    </message>
    <message>
        <source>等待发送</source>
        <translation>Waiting to send</translation>
    </message>
    <message>
        <source>发送失败</source>
        <translation>Sending failed</translation>
    </message>
    <message>
        <source>%1 台已读</source>
        <translation>Read on %1 devices</translation>
    </message>
    <message>
        <source>%1 台已送达</source>
        <translation>Delivered to %1 device(s)</translation>
    </message>
    <message>
        <source>服务器已接收</source>
        <translation>Received by the server</translation>
    </message>
    <message>
        <source>我</source>
        <translation>Me</translation>
    </message>
    <message>
        <source>消息已撤回</source>
        <translation>Message retracted</translation>
    </message>
    <message>
        <source>&lt;i&gt;原消息不可见&lt;/i&gt;&lt;br&gt;</source>
        <translation>&lt;i&gt;Quoted message unavailable&lt;/i&gt;&lt;br&gt;</translation>
    </message>
    <message>
        <source>&lt;a href=&apos;#jump%1&apos;&gt;引用：%2&lt;/a&gt;&lt;br&gt;</source>
        <translation>&lt;a href=&apos;#jump%1&apos;&gt;Replying to: %2&lt;/a&gt;&lt;br&gt;</translation>
    </message>
    <message>
        <source>语音</source>
        <translation>Voice message</translation>
    </message>
    <message>
        <source>%1 秒</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>暂停语音</source>
        <translation>Pause voice message</translation>
    </message>
    <message>
        <source>播放语音</source>
        <translation>Play voice message</translation>
    </message>
    <message>
        <source>未听</source>
        <translation>Not played</translation>
    </message>
    <message>
        <source> · 在线传送</source>
        <translation> · Live transfer</translation>
    </message>
    <message>
        <source>播放视频</source>
        <translation>Play video</translation>
    </message>
    <message>
        <source>@全体成员</source>
        <translation>@everyone</translation>
    </message>
    <message>
        <source>@我</source>
        <translation>@me</translation>
    </message>
    <message>
        <source>&#x3000;%1 × %2</source>
        <translation>&#x3000;%1 × %2</translation>
    </message>
    <message>
        <source>此消息无法解密。</source>
        <translation>This message couldn’t be decrypted.</translation>
    </message>
    <message>
        <source>引用：%1&#x3000;&lt;a href=&apos;#cancel&apos;&gt;取消&lt;/a&gt;</source>
        <translation>Replying to: %1&#x3000;&lt;a href=&apos;#cancel&apos;&gt;Cancel&lt;/a&gt;</translation>
    </message>
    <message>
        <source>表情回应</source>
        <translation>Reactions</translation>
    </message>
    <message>
        <source>再次选择同一表情可取消</source>
        <translation>Choose the same emoji again to remove your reaction</translation>
    </message>
    <message>
        <source>撤回消息</source>
        <translation>Withdraw message</translation>
    </message>
    <message>
        <source>撤回这条消息？发送后两分钟内可以撤回。</source>
        <translation>Withdraw this message? A message can be withdrawn within two minutes of sending.</translation>
    </message>
    <message>
        <source>无法播放：%1</source>
        <translation>Playback failed: %1</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>引用</source>
        <translation>Quote</translation>
    </message>
    <message>
        <source>撤回</source>
        <translation>Withdraw</translation>
    </message>
    <message>
        <source>取消收藏</source>
        <translation>Remove from favourites</translation>
    </message>
    <message>
        <source>收藏</source>
        <translation>Add to favourites</translation>
    </message>
    <message>
        <source>回应</source>
        <translation>React</translation>
    </message>
    <message>
        <source>举报</source>
        <translation>Report</translation>
    </message>
    <message>
        <source>另存附件</source>
        <translation>Save attachment as…</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Retry</translation>
    </message>
</context>
<context>
    <name>Updates::Controller</name>
    <message>
        <source>软件更新</source>
        <translation>Software updates</translation>
    </message>
    <message>
        <source>立即检查更新</source>
        <translation>Check for updates</translation>
    </message>
    <message>
        <source>安装已签名的本地更新包…</source>
        <translation>Install a signed local update…</translation>
    </message>
    <message>
        <source>自动更新设置</source>
        <translation>Automatic updates</translation>
    </message>
    <message>
        <source>手动检查</source>
        <translation>Check manually</translation>
    </message>
    <message>
        <source>自动检查并提醒</source>
        <translation>Check automatically and notify me</translation>
    </message>
    <message>
        <source>自动下载，下次启动安装</source>
        <translation>Download automatically and install on next launch</translation>
    </message>
    <message>
        <source>下次启动恢复上一个版本…</source>
        <translation>Restore the previous version on next launch…</translation>
    </message>
    <message>
        <source>查看更新状态</source>
        <translation>View update status</translation>
    </message>
    <message>
        <source>正在检查或下载更新</source>
        <translation>Checking for or downloading an update</translation>
    </message>
    <message>
        <source>未配置有效的 HTTPS 发行地址</source>
        <translation>The HTTPS release address is missing or invalid.</translation>
    </message>
    <message>
        <source>无法从发行服务取得更新清单：%1</source>
        <translation>Could not get the update manifest from the release server: %1</translation>
    </message>
    <message>
        <source>已是最新版本或已准备安装</source>
        <translation>Already up to date or an update is ready to install.</translation>
    </message>
    <message>
        <source>发现构建号 %1，可从软件更新菜单安装</source>
        <translation>Build %1 is available in the Software updates menu.</translation>
    </message>
    <message>
        <source>下载更新</source>
        <translation>Download update</translation>
    </message>
    <message>
        <source>下载经过发行签名验证的构建号 %1？下次启动时安装。</source>
        <translation>Download verified build %1 and install it the next time you open Velmor?</translation>
    </message>
    <message>
        <source>无法创建下载目录</source>
        <translation>Could not create the download directory.</translation>
    </message>
    <message>
        <source>无法保存更新包</source>
        <translation>Could not save the update package.</translation>
    </message>
    <message>
        <source>下载中断或写入失败，可重新检查更新</source>
        <translation>Download interrupted or could not be written. Check for updates again.</translation>
    </message>
    <message>
        <source>更新已就绪，退出后从原安装位置重新打开即可安装</source>
        <translation>Update ready. Quit and reopen Velmor from the original installation to install it.</translation>
    </message>
    <message>
        <source>另一项更新正在进行</source>
        <translation>Another update is in progress.</translation>
    </message>
    <message>
        <source>选择发行清单（与 .vlu 更新包同目录）</source>
        <translation>Select the release manifest in the same folder as the .vlu package</translation>
    </message>
    <message>
        <source>发行清单 (*.json)</source>
        <translation>Release manifest (*.json)</translation>
    </message>
    <message>
        <source>无法读取发行清单</source>
        <translation>Could not read the release manifest.</translation>
    </message>
    <message>
        <source>恢复版本</source>
        <translation>Restore version</translation>
    </message>
    <message>
        <source>取消待安装更新，并在下次启动时恢复上一个可运行版本？</source>
        <translation>Cancel the pending update and restore the previous working version on next launch?</translation>
    </message>
    <message>
        <source>暂时无法修改更新状态</source>
        <translation>Could not change update settings right now.</translation>
    </message>
    <message>
        <source>已保存。请退出并从原安装位置重新打开</source>
        <translation>Saved. Quit and reopen Velmor from the original installation.</translation>
    </message>
    <message>
        <source>无法保存版本设置</source>
        <translation>Could not save version settings.</translation>
    </message>
    <message>
        <source>正在运行的构建号 %1</source>
        <translation>Running build %1</translation>
    </message>
    <message>
        <source>
待安装构建号 %1</source>
        <translation>
Build %1 is ready to install</translation>
    </message>
    <message>
        <source>更新状态</source>
        <translation>Update status</translation>
    </message>
</context>
<context>
    <name>VoiceRecorder</name>
    <message>
        <source>语音消息</source>
        <translation>Voice message</translation>
    </message>
    <message>
        <source>麦克风未启用</source>
        <translation>Microphone off</translation>
    </message>
    <message>
        <source>开始录音</source>
        <translation>Start recording</translation>
    </message>
    <message>
        <source>发送录音</source>
        <translation>Send recording</translation>
    </message>
    <message>
        <source>无法启用录音：%1</source>
        <translation>Recording is unavailable: %1</translation>
    </message>
    <message>
        <source>未找到麦克风。请连接输入设备后重试。</source>
        <translation>No microphone found. Connect an input device and try again.</translation>
    </message>
    <message>
        <source>此麦克风的采样格式暂不支持。</source>
        <translation>This microphone&apos;s sample format is unsupported.</translation>
    </message>
    <message>
        <source>无法创建临时录音目录。</source>
        <translation>The temporary recording folder cannot be created.</translation>
    </message>
    <message>
        <source>无法写入录音文件。</source>
        <translation>The recording file cannot be written.</translation>
    </message>
    <message>
        <source>● 麦克风正在录音 · %1 秒</source>
        <translation>● Recording · %1 s</translation>
    </message>
    <message>
        <source>停止录音</source>
        <translation>Stop recording</translation>
    </message>
    <message>
        <source>录音中断。请检查麦克风与磁盘空间后重试。</source>
        <translation>Recording interrupted. Check the microphone and available disk space, then try again.</translation>
    </message>
    <message>
        <source>重新录音</source>
        <translation>Record again</translation>
    </message>
    <message>
        <source>麦克风已关闭 · %1 秒</source>
        <translation>Microphone off · %1 s</translation>
    </message>
    <message>
        <source>未保存有效录音。</source>
        <translation>No valid recording was saved.</translation>
    </message>
</context>
</TS>
