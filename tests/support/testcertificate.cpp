/*
 * Has the openssl command line write a self-signed certificate and its unencrypted key, and hands
 * back their paths once it has exited normally with code 0.
 */
#include "testcertificate.h"

#include <QProcess>

TestCertificate TestCertificate::make(const QString& directory, const QString& name)
{
    const QString certificate = directory + "/" + name + ".pem";
    const QString key = directory + "/" + name + ".key";
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                              "-addext", "subjectAltName=IP:127.0.0.1",
                              "-keyout", key, "-out", certificate});
    // A missing openssl ends here too: waitForFinished returns false when nothing started.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return {};
    return TestCertificate{certificate, key};
}
