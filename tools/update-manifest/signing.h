#pragma once

#include <QByteArray>
#include <QString>

// The publisher's side of the manifest signature: key files and signing. Only the release
// tool has it; the updater only verifies (manifestsignature.h).

// Makes an Ed25519 key pair and writes the private key (PKCS #8 PEM) to a new file that
// only its owner can read; an existing file is never replaced. *rawPublicKey receives the
// 32 public-key bytes. False with a reason.
bool generateSigningKey(const QString &privateKeyPath, QByteArray *rawPublicKey, QString *error);

// Signs message with the private key in the PEM file. *rawPublicKey and *signature receive
// the key's 32 public bytes and the 64 signature bytes. False with a reason.
bool signWithKeyFile(const QString &privateKeyPath, const QByteArray &message,
                     QByteArray *rawPublicKey, QByteArray *signature, QString *error);

// The signature file with line put in: a line of the same key id is replaced, otherwise
// the line is added at the end. Lines of other keys stay as they are.
QByteArray withSignatureLine(const QByteArray &signatureFile, const QByteArray &line);
