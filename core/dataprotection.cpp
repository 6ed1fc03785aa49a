/*
 * Encrypts small secrets for the current user, through the system's data protection on Windows and
 * through libsodium with a master key file elsewhere. In the second case protect() and unprotect()
 * both go through subkeyFor(), which loads the master key and derives from it a key bound to the
 * entropy; protect() alone may create the master key. Creation is built for several processes
 * racing: one links its file into place and the losers read that one. The test hooks are the
 * shared mutable state here, held in an atomic flag and a path guarded by a mutex.
 */
#include "core/dataprotection.h"

#include <QtGlobal>

#include <atomic>

#include <QMutex>
#include <QMutexLocker>

#ifdef Q_OS_WIN
#include <windows.h>
#include <dpapi.h>
#ifdef _MSC_VER
#pragma comment(lib, "crypt32.lib")
#endif
#else
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <sodium.h>

namespace {

std::atomic<bool> failing{false};
// Guards testMasterKeyPath, since a QString cannot be read in one thread while another assigns it.
QMutex hookMutex;
QString testMasterKeyPath;

} // namespace

namespace DataProtection {

void setMasterKeyPathForTesting(const QString& path)
{
    QMutexLocker locker(&hookMutex);
    testMasterKeyPath = path;
}

void setFailForTesting(bool fail)
{
    failing.store(fail);
}

} // namespace DataProtection

#ifdef Q_OS_WIN

namespace {

// The calls only read their inputs; the API just lacks const.
DATA_BLOB blobOf(const QByteArray& bytes)
{
    // Borrows the array's buffer without copying, so the array must outlive the blob.
    return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(bytes.constData()))};
}

} // namespace

namespace DataProtection {

QByteArray protect(const QByteArray& bytes, const QByteArray& entropy)
{
    if (failing.load())
        return {};
    DATA_BLOB in = blobOf(bytes);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{0, nullptr};
    // Empty entropy is passed as no entropy at all, and unprotect() does the same, so the two
    // sides match. With the UI forbidden, a call that would need a prompt fails instead.
    if (!CryptProtectData(&in, L"Velmor", entropy.isEmpty() ? nullptr : &extra, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out))
        return {};
    QByteArray blob(reinterpret_cast<const char*>(out.pbData), static_cast<qsizetype>(out.cbData));
    // The system allocated this buffer and leaves freeing it to the caller; it is wiped after the
    // copy is taken and before the memory goes back.
    sodium_memzero(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return blob;
}

bool unprotect(const QByteArray& blob, const QByteArray& entropy, QByteArray& bytes)
{
    // Cleared before the first check, so each failing return leaves it empty.
    bytes.clear();
    if (failing.load() || blob.isEmpty())
        return false;
    DATA_BLOB in = blobOf(blob);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, entropy.isEmpty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    bytes = QByteArray(reinterpret_cast<const char*>(out.pbData), static_cast<qsizetype>(out.cbData));
    sodium_memzero(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return true;
}

} // namespace DataProtection

#else

namespace {

constexpr char blobMagic[] = "VLDP1";
// Leaves out the terminating zero, so the magic takes 5 bytes in a blob.
constexpr qsizetype magicSize = sizeof(blobMagic) - 1;
// Fixed length, so label and entropy cannot run into each other.
constexpr char derivationLabel[] = "velmor-data-protection/v1";
constexpr size_t keySize = crypto_secretbox_KEYBYTES;
constexpr qsizetype nonceSize = crypto_secretbox_NONCEBYTES;
constexpr qsizetype macSize = crypto_secretbox_MACBYTES;

// Holds key bytes that are wiped when it goes out of scope, on early returns too. Copying is
// disabled so that no second copy of the key arises unnoticed.
struct Key {
    unsigned char bytes[keySize];
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

QString masterKeyPath()
{
    {
        QMutexLocker locker(&hookMutex);
        if (!testMasterKeyPath.isEmpty())
            return testMasterKeyPath;
    }
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return {};
    return base + QStringLiteral("/velmor-data-protection/master.key");
}

// A symbolic link as the last path component makes the open fail with an error other than ENOENT,
// so readMasterKey() reports it as Refused, not Missing.
int openNoFollow(const QByteArray& path)
{
    int fd;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The difference decides about creation: loadMasterKey() makes a new key on Missing alone, while
// Refused ends the attempt and leaves the file as it is.
enum class Read { Loaded, Missing, Refused };

// Only a regular file of exactly the key size that nobody else could have
// written or read is trusted.
Read readMasterKey(const QByteArray& path, Key& key)
{
    const int fd = openNoFollow(path);
    if (fd < 0)
        return errno == ENOENT ? Read::Missing : Read::Refused;
    struct stat info {};
    // Checks the open descriptor, not the path, so the file examined is the file read. Mode 0600
    // passes; 0640 leaves 040 under the mask and is refused.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 077) == 0 && info.st_size == static_cast<off_t>(keySize);
    size_t got = 0;
    while (ok && got < keySize) {
        const ssize_t n = ::read(fd, key.bytes + got, keySize - got);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before the full key was read, which counts as failure just
        // like an error.
        if (n <= 0)
            ok = false;
        else
            got += static_cast<size_t>(n);
    }
    ::close(fd);
    return ok ? Read::Loaded : Read::Refused;
}

bool ensurePrivateDirectory(const QString& directory)
{
    const QFileInfo info(directory);
    // An existing directory is accepted with the permissions it has; 0700 is set just on one made
    // here.
    if (info.isDir())
        return true;
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    const QByteArray native = QFile::encodeName(directory);
    if (::mkdir(native.constData(), 0700) == 0)
        return ::chmod(native.constData(), 0700) == 0;
    // Another process may have made the directory since the check above, which is as good as
    // making it here.
    return errno == EEXIST && QFileInfo(directory).isDir();
}

bool writeAll(int fd, const unsigned char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

enum class Create { Created, Lost, Failed };

// The key is written completely to a private temporary file and then linked
// into place, which fails if another creator won; readers never see a partial key.
Create createMasterKey(const QString& path, Key& key)
{
    const QString directory = QFileInfo(path).absolutePath();
    if (!ensurePrivateDirectory(directory))
        return Create::Failed;
    // Placed in the target's directory because a hard link cannot cross file systems. mkstemp()
    // writes the chosen name over the X characters, so this buffer then holds the real path.
    QByteArray temporary = QFile::encodeName(directory + QStringLiteral("/.master.key.XXXXXX"));
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return Create::Failed;
    randombytes_buf(key.bytes, keySize);
    // The contents are synced before the link exists, so a crash should not leave the final name
    // on an incomplete key.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, key.bytes, keySize) && ::fsync(fd) == 0;
    // close() comes first in the expression so that it runs even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    Create result = Create::Failed;
    if (ok) {
        const QByteArray target = QFile::encodeName(path);
        // Unlike a rename, link() never replaces an existing target; EEXIST therefore means that
        // another creator was first.
        if (::link(temporary.constData(), target.constData()) == 0)
            result = Create::Created;
        else if (errno == EEXIST)
            result = Create::Lost;
    }
    ::unlink(temporary.constData());
    if (result == Create::Created) {
        // Syncing the directory makes the new name itself durable. This is best effort: the key
        // counts as created either way.
        const int dirFd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    } else {
        // These bytes never became the master key, so nothing may be encrypted with them.
        sodium_memzero(key.bytes, keySize);
    }
    return result;
}

bool loadMasterKey(bool create, Key& key)
{
    const QString path = masterKeyPath();
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(path);
    // Two rounds: a creator that lost the race reads the winner's key.
    for (int round = 0; round < 2; ++round) {
        switch (readMasterKey(native, key)) {
        case Read::Loaded:
            return true;
        case Read::Refused:
            return false;
        // Leaves just the switch and goes on to creation. A lost race runs Missing, Lost, then
        // Loaded in the second round.
        case Read::Missing:
            break;
        }
        if (!create)
            return false;
        switch (createMasterKey(path, key)) {
        case Create::Created:
            return true;
        case Create::Failed:
            return false;
        case Create::Lost:
            break;
        }
    }
    return false;
}

bool deriveKey(const Key& master, const QByteArray& entropy, Key& derived)
{
    crypto_generichash_state state;
    // The master key serves as the hash key, and the label goes in with its terminating zero, 26
    // bytes before the entropy. Changing any of this makes existing blobs unreadable.
    bool ok = crypto_generichash_init(&state, master.bytes, keySize, keySize) == 0
        && crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(derivationLabel),
                                     sizeof derivationLabel) == 0
        && crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(entropy.constData()),
                                     static_cast<unsigned long long>(entropy.size())) == 0
        && crypto_generichash_final(&state, derived.bytes, keySize) == 0;
    sodium_memzero(&state, sizeof state);
    return ok;
}

bool subkeyFor(bool create, const QByteArray& entropy, Key& derived)
{
    // sodium_init() returns 1 when the library is already set up, so just negative values are
    // failures.
    if (failing.load() || sodium_init() < 0)
        return false;
    Key master;
    return loadMasterKey(create, master) && deriveKey(master, entropy, derived);
}

} // namespace

namespace DataProtection {

QByteArray protect(const QByteArray& bytes, const QByteArray& entropy)
{
    Key key;
    if (!subkeyFor(true, entropy, key))
        return {};
    // The layout is magic, nonce, MAC, ciphertext: 5 + 24 + 16 bytes of overhead, so a 10-byte
    // secret gives a 55-byte blob.
    QByteArray blob(magicSize + nonceSize + macSize + bytes.size(), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    memcpy(out, blobMagic, magicSize);
    unsigned char* nonce = out + magicSize;
    // The derived key is the same for equal entropy, so each blob needs a fresh nonce.
    randombytes_buf(nonce, nonceSize);
    if (crypto_secretbox_easy(nonce + nonceSize, reinterpret_cast<const unsigned char*>(bytes.constData()),
                              static_cast<unsigned long long>(bytes.size()), nonce, key.bytes) != 0)
        return {};
    return blob;
}

bool unprotect(const QByteArray& blob, const QByteArray& entropy, QByteArray& bytes)
{
    bytes.clear();
    if (blob.size() < magicSize + nonceSize + macSize || !blob.startsWith(blobMagic))
        return false;
    Key key;
    if (!subkeyFor(false, entropy, key))
        return false;
    const auto* in = reinterpret_cast<const unsigned char*>(blob.constData());
    const unsigned char* nonce = in + magicSize;
    // Counts MAC and ciphertext together: a 55-byte blob leaves 26 here and 10 bytes of plaintext.
    const qsizetype boxed = blob.size() - magicSize - nonceSize;
    QByteArray plain(boxed - macSize, Qt::Uninitialized);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + nonceSize,
                                   static_cast<unsigned long long>(boxed), nonce, key.bytes) != 0)
        return false;
    // Handed over after the MAC has been verified, so the caller never sees unauthenticated bytes.
    bytes = std::move(plain);
    return true;
}

} // namespace DataProtection

#endif
