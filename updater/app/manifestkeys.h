#pragma once

#include <QByteArray>
#include <QList>

// The raw Ed25519 public keys (32 bytes each) that must sign the manifest: those of the
// build setting UPDATE_MANIFEST_KEYS. Empty means the manifest is not signed, and the
// session behaves as it always did. Tests that make their keys at run time replace them
// before a session starts, as they do the extra CA certificates.
QList<QByteArray> manifestKeys();
void setManifestKeys(const QList<QByteArray> &rawKeys);
