// libcrypto, opened when first used. Loading it with the program costs every command thousands
// of symbol lookups and relocated pages (the library is bound at load, not lazily), while only
// the commands that hash, seal or sign use it. The functions this program calls are defined
// here under their own names: the first call of each opens libcrypto.so.3 (the same copy that
// libcurl loads with it later) and binds the real function. The definitions are hidden, so no
// other library of the process is bound to them.
//
// A new call of a libcrypto function needs its line here; the program no longer links the
// library, so a missing one is an undefined symbol when linking.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/dynlib.h"

namespace {

// The address of `name` in libcrypto. libcrypto is a dependency of the program's package: when
// it cannot be loaded there is no sound way on, and the program stops with the reason.
void* resolve(const char* name) {
  static const std::optional<dynlib::Library> library =
      dynlib::Library::open({"libcrypto.so.3"});
  void* address = library ? library->symbol(name) : nullptr;
  if (address == nullptr) {
    std::fprintf(stderr, "libcrypto.so.3 could not be loaded (%s)\n", name);
    std::abort();
  }
  return address;
}

}  // namespace

#define CRYPTO_FORWARD(ret, name, params, args)                                          \
  extern "C" __attribute__((visibility("hidden"))) ret name params {                     \
    static const auto real = reinterpret_cast<decltype(&::name)>(resolve(#name));        \
    return real args;                                                                    \
  }

CRYPTO_FORWARD(long, BIO_ctrl, (BIO* b, int cmd, long larg, void* parg), (b, cmd, larg, parg))
CRYPTO_FORWARD(int, BIO_free, (BIO* b), (b))
CRYPTO_FORWARD(BIO*, BIO_new, (const BIO_METHOD* type), (type))
CRYPTO_FORWARD(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
CRYPTO_FORWARD(const BIO_METHOD*, BIO_s_mem, (void), ())
CRYPTO_FORWARD(BIGNUM*, BN_bin2bn, (const unsigned char* s, int len, BIGNUM* ret), (s, len, ret))
CRYPTO_FORWARD(void, BN_free, (BIGNUM* a), (a))
CRYPTO_FORWARD(ASN1_INTEGER*, BN_to_ASN1_INTEGER, (const BIGNUM* bn, ASN1_INTEGER* ai), (bn, ai))
CRYPTO_FORWARD(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr),
               (ctx, type, arg, ptr))
CRYPTO_FORWARD(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX* c), (c))
CRYPTO_FORWARD(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
CRYPTO_FORWARD(int, EVP_Digest,
               (const void* data, size_t count, unsigned char* md, unsigned int* size,
                const EVP_MD* type, ENGINE* impl),
               (data, count, md, size, type, impl))
CRYPTO_FORWARD(int, EVP_DigestVerify,
               (EVP_MD_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                size_t tbslen),
               (ctx, sig, siglen, tbs, tbslen))
CRYPTO_FORWARD(int, EVP_DigestVerifyInit,
               (EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
               (ctx, pctx, type, e, pkey))
CRYPTO_FORWARD(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl),
               (ctx, out, outl))
CRYPTO_FORWARD(int, EVP_EncryptInit_ex,
               (EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                const unsigned char* key, const unsigned char* iv),
               (ctx, cipher, impl, key, iv))
CRYPTO_FORWARD(int, EVP_EncryptUpdate,
               (EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                int inl),
               (ctx, out, outl, in, inl))
CRYPTO_FORWARD(void, EVP_MD_CTX_free, (EVP_MD_CTX* ctx), (ctx))
CRYPTO_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
CRYPTO_FORWARD(void, EVP_PKEY_free, (EVP_PKEY* pkey), (pkey))
CRYPTO_FORWARD(EVP_PKEY*, EVP_PKEY_new_raw_public_key,
               (int type, ENGINE* e, const unsigned char* pub, size_t len), (type, e, pub, len))
CRYPTO_FORWARD(const EVP_CIPHER*, EVP_aes_256_gcm, (void), ())
CRYPTO_FORWARD(const EVP_MD*, EVP_blake2b512, (void), ())
CRYPTO_FORWARD(const EVP_MD*, EVP_sha256, (void), ())
CRYPTO_FORWARD(X509*, PEM_read_bio_X509, (BIO* bp, X509** x, pem_password_cb* cb, void* u),
               (bp, x, cb, u))
CRYPTO_FORWARD(int, PEM_write_bio_PrivateKey,
               (BIO* out, const EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr,
                int klen, pem_password_cb* cb, void* u),
               (out, x, enc, kstr, klen, cb, u))
CRYPTO_FORWARD(int, PEM_write_bio_X509, (BIO* bp, const X509* x), (bp, x))
CRYPTO_FORWARD(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
CRYPTO_FORWARD(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md),
               (d, n, md))
CRYPTO_FORWARD(X509_EXTENSION*, X509V3_EXT_conf_nid,
               (LHASH_OF(CONF_VALUE) * conf, X509V3_CTX* ctx, int ext_nid, const char* value),
               (conf, ctx, ext_nid, value))
CRYPTO_FORWARD(void, X509V3_set_ctx,
               (X509V3_CTX* ctx, X509* issuer, X509* subject, X509_REQ* req, X509_CRL* crl,
                int flags),
               (ctx, issuer, subject, req, crl, flags))
CRYPTO_FORWARD(void, X509_EXTENSION_free, (X509_EXTENSION* a), (a))
CRYPTO_FORWARD(int, X509_NAME_add_entry_by_txt,
               (X509_NAME* name, const char* field, int type, const unsigned char* bytes, int len,
                int loc, int set),
               (name, field, type, bytes, len, loc, set))
CRYPTO_FORWARD(int, X509_STORE_add_cert, (X509_STORE* store, X509* x), (store, x))
CRYPTO_FORWARD(void, X509_STORE_free, (X509_STORE* store), (store))
CRYPTO_FORWARD(int, X509_STORE_load_file, (X509_STORE* store, const char* file), (store, file))
CRYPTO_FORWARD(int, X509_STORE_load_path, (X509_STORE* store, const char* path), (store, path))
CRYPTO_FORWARD(X509_STORE*, X509_STORE_new, (void), ())
CRYPTO_FORWARD(int, X509_STORE_set_default_paths, (X509_STORE* store), (store))
CRYPTO_FORWARD(int, X509_STORE_up_ref, (X509_STORE* store), (store))
CRYPTO_FORWARD(int, X509_add_ext, (X509* x, X509_EXTENSION* ex, int loc), (x, ex, loc))
CRYPTO_FORWARD(void, X509_free, (X509* a), (a))
CRYPTO_FORWARD(ASN1_INTEGER*, X509_get_serialNumber, (X509* x), (x))
CRYPTO_FORWARD(X509_NAME*, X509_get_subject_name, (const X509* a), (a))
CRYPTO_FORWARD(ASN1_TIME*, X509_getm_notAfter, (const X509* x), (x))
CRYPTO_FORWARD(ASN1_TIME*, X509_getm_notBefore, (const X509* x), (x))
CRYPTO_FORWARD(ASN1_TIME*, X509_gmtime_adj, (ASN1_TIME* s, long adj), (s, adj))
CRYPTO_FORWARD(X509*, X509_new, (void), ())
CRYPTO_FORWARD(int, X509_set_issuer_name, (X509* x, const X509_NAME* name), (x, name))
CRYPTO_FORWARD(int, X509_set_pubkey, (X509* x, EVP_PKEY* pkey), (x, pkey))
CRYPTO_FORWARD(int, X509_set_version, (X509* x, long version), (x, version))
CRYPTO_FORWARD(int, X509_sign, (X509* x, EVP_PKEY* pkey, const EVP_MD* md), (x, pkey, md))

#undef CRYPTO_FORWARD

// The one variadic function: its extra argument depends on the key type ("EC" takes the curve's
// name, "RSA" the size in bits, the other types none).
extern "C" __attribute__((visibility("hidden"))) EVP_PKEY* EVP_PKEY_Q_keygen(
    OSSL_LIB_CTX* libctx, const char* propq, const char* type, ...) {
  static const auto real = reinterpret_cast<decltype(&::EVP_PKEY_Q_keygen)>(resolve("EVP_PKEY_Q_keygen"));
  std::va_list extra;
  va_start(extra, type);
  EVP_PKEY* key = nullptr;
  if (std::strcmp(type, "EC") == 0)
    key = real(libctx, propq, type, va_arg(extra, char*));
  else if (std::strcmp(type, "RSA") == 0)
    key = real(libctx, propq, type, va_arg(extra, size_t));
  else
    key = real(libctx, propq, type);
  va_end(extra);
  return key;
}
