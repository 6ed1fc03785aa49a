#include "devices/localbiometric.h"

namespace {

LocalBiometric::Backend* backend = nullptr;

} // namespace

namespace LocalBiometric {

bool isAvailable()
{
    return backend && backend->isAvailable();
}

CancelFunction request(QObject* context, const QString& alias, bool protect, const QByteArray& data, Done done)
{
    if (backend)
        return backend->request(context, alias, protect, data, std::move(done));
    // No key store: the answer is a failure, given before returning.
    if (done)
        done(Failure, QByteArray());
    return {};
}

void release(const QString& alias)
{
    if (backend)
        backend->release(alias);
}

void setBackendForTesting(Backend* next)
{
    backend = next;
}

} // namespace LocalBiometric
