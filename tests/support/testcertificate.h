#pragma once

#include <QString>

// A self-signed certificate for 127.0.0.1, made with the openssl command line.
struct TestCertificate {
    QString certificatePath;
    QString keyPath;

    // Writes <name>.pem and <name>.key into directory; empty paths when openssl failed.
    static TestCertificate make(const QString& directory, const QString& name = "server");
    bool isValid() const { return !certificatePath.isEmpty(); }
};
