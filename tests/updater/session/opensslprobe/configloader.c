/* What libcurl did before the updater kept OpenSSL's configuration out: initialise OpenSSL
 * with its configuration file, found as OpenSSL finds it by default (OPENSSL_CONF, else the
 * folder compiled into the library). The tests run it as a control: it shows that the
 * configuration they plant does load a library where OpenSSL is able to. */
#include <openssl/crypto.h>

int main(void)
{
    /* Whether the configuration's module initialised does not matter: loading it was the
     * step that ran its code. */
    (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, NULL);
    return 0;
}
