#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QObject;

// The platform's biometric key store. This build has none: it reports itself
// unavailable and every request fails at once.
namespace LocalBiometric {

// 0 success, 1 cancelled by the user; every other value is a failure.
enum Outcome : int { Success = 0, Cancelled = 1, Failure = 2 };

using Done = std::function<void(Outcome outcome, QByteArray bytes)>;
using CancelFunction = std::function<void()>;

// True when a biometric key store can be used.
bool isAvailable();

// With protect set, wraps the 32-byte key in data under the alias and answers
// with the wrapped form; with protect clear, answers with the 32-byte key that
// the wrapped bytes in data stand for. done runs once on the GUI thread, possibly
// before request returns, and never after context is destroyed; after the
// returned cancel function (possibly empty) was called it may still run, and
// the caller discards it then.
CancelFunction request(QObject* context, const QString& alias, bool protect, const QByteArray& data, Done done);

// Frees the platform key kept under the alias.
void release(const QString& alias);

// A key store behind the three calls above.
class Backend {
public:
    virtual ~Backend() = default;
    virtual bool isAvailable() const = 0;
    virtual CancelFunction request(QObject* context, const QString& alias, bool protect, const QByteArray& data,
                                   Done done) = 0;
    virtual void release(const QString& alias) = 0;
};

// Test hook: routes the calls to the given store (not owned); nullptr restores
// this build's answer.
void setBackendForTesting(Backend* backend);

} // namespace LocalBiometric
