#pragma once

#include <QByteArray>
#include <QString>

// Seals small secrets for the current user of this computer. The entropy
// (raw bytes, may be empty) must be given again to get the secret back.
//
// Windows: CryptProtectData / CryptUnprotectData (description "Velmor",
// CRYPTPROTECT_UI_FORBIDDEN).
//
// Elsewhere: a 32-byte per-user master key in
// GenericDataLocation + "/velmor-data-protection/master.key" (file 0600 in a
// 0700 directory, made on first protect). A master key file that is not a
// regular 32-byte file owned by the user and closed to group and others is
// refused, never replaced. Blobs are "VLDP1", a random 24-byte nonce and the
// secretbox of the bytes under keyed BLAKE2b(master key; label, entropy).
//
// Safe to call from any thread.
namespace DataProtection {

// The protected blob, or an empty array on failure.
QByteArray protect(const QByteArray& bytes, const QByteArray& entropy);

// True and the original bytes only for a blob protected for this user with the
// same entropy; bytes is cleared on failure. Never creates a master key.
bool unprotect(const QByteArray& blob, const QByteArray& entropy, QByteArray& bytes);

// Test hooks.
// Uses the given master key file instead of the default one (ignored on
// Windows); an empty path restores the default.
void setMasterKeyPathForTesting(const QString& path);
// While set, protect and unprotect fail as if the key store were unavailable.
void setFailForTesting(bool fail);

} // namespace DataProtection
