#define OPENSSL_SUPPRESS_DEPRECATED  // legacy EC keys are part of what is tested
#include "SM2Keys.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <string>

#include "NationalEvp.h"
#include "NationalObjects.h"
#include "NationalTestUtil.h"
#include "OsslPtr.h"
#include "SM2.h"
#include "SM2Arithmetic.h"
#include "Sm2KeyFiles.h"

namespace kelu::test {
namespace {

EvpPkeyPtr Sm2Key() { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }
EvpPkeyPtr P256Key() { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// A legacy EC key on the SM2 curve, as the system's own decoders make them.
EvpPkeyPtr LegacySm2Key() {
  EC_KEY *ec = EC_KEY_new_by_curve_name(NID_sm2);
  EXPECT_EQ(EC_KEY_generate_key(ec), 1);
  EvpPkeyPtr key(EVP_PKEY_new());
  EXPECT_EQ(EVP_PKEY_assign_EC_KEY(key.get(), ec), 1);
  return key;
}

// A legacy EC key on the standard's example curve, which the providers do not know by name.
EvpPkeyPtr LegacyTestCurveKey() {
  EcGroupPtr group(NationalCurveGroup(NID_prime256v1SM2TEST));
  EC_KEY *ec = EC_KEY_new();
  EXPECT_EQ(EC_KEY_set_group(ec, group.get()), 1);
  EXPECT_EQ(EC_KEY_generate_key(ec), 1);
  EvpPkeyPtr key(EVP_PKEY_new());
  EXPECT_EQ(EVP_PKEY_assign_EC_KEY(key.get(), ec), 1);
  return key;
}

// A provider key read from PEM made by the openssl command line.
EvpPkeyPtr PemSm2Key() {
  TempDir dir;
  std::string path = dir.File("k.pem");
  EXPECT_EQ(RunCommand("openssl genpkey -algorithm SM2 -out " + ShellQuote(path)).exit_code, 0);
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

TEST(Sm2Keys, KeysOfEveryKindAreRecognisedAndRead) {
  struct Case {
    const char *name;
    EvpPkeyPtr key;
    int curve;
  };
  Case cases[] = {{"generated", Sm2Key(), 920},
                  {"legacy EC key", LegacySm2Key(), 920},
                  {"PEM", PemSm2Key(), 920},
                  {"legacy key on the example curve", LegacyTestCurveKey(), 921},
                  {"P-256", P256Key(), 0}};
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.key);
    EXPECT_EQ(SM2_KeyCurve(c.key.get()), c.curve);
    unsigned char x[32], y[32], d[32];
    EXPECT_EQ(SM2_GetPublicKeyBytes(c.key.get(), x, y), c.curve ? 1 : 0);
    EXPECT_EQ(SM2_GetPrivateKeyBytes(c.key.get(), d), c.curve ? 1 : 0);
    if (c.curve == 0) continue;
    // The public point is [d]G.
    unsigned char gx[32], gy[32];
    ASSERT_TRUE(CurveArithmeticFor(c.curve)->MulBase(d, gx, gy));
    EXPECT_EQ(ToHex(gx, 32), ToHex(x, 32));
    EXPECT_EQ(ToHex(gy, 32), ToHex(y, 32));
  }
  EXPECT_NE(EVP_PKEY_get0_SM2_KEY(cases[1].key.get()), nullptr);
  EXPECT_NE(EVP_PKEY_get0_SM2_KEY(cases[3].key.get()), nullptr);
  EXPECT_EQ(EVP_PKEY_get0_SM2_KEY(cases[4].key.get()), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Signatures with DER outside, checked by OpenSSL on the same digest both ways.
TEST(Sm2Keys, SignAndVerifyAgainstOpenSsl) {
  EvpPkeyPtr key = Sm2Key();
  Bytes e = RandomBytes(32);
  size_t len = 0;
  ASSERT_EQ(pkey_ec_sign(key.get(), nullptr, &len, e.data(), 32), 1);
  EXPECT_EQ(len, 72u);
  Bytes sig(len);
  ASSERT_EQ(pkey_ec_sign(key.get(), sig.data(), &len, e.data(), 32), 1);
  sig.resize(len);
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), e.data(), 32), 1);
  EXPECT_EQ(pkey_ec_verify(key.get(), sig.data(), sig.size(), e.data(), 32), 1);

  ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  Bytes theirs(80);
  size_t theirs_len = theirs.size();
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), theirs.data(), &theirs_len, e.data(), 32), 1);
  EXPECT_EQ(pkey_ec_verify(key.get(), theirs.data(), theirs_len, e.data(), 32), 1);

  Bytes small(10);
  size_t small_len = small.size();
  EXPECT_EQ(pkey_ec_sign(key.get(), small.data(), &small_len, e.data(), 32), 0);
  ERR_clear_error();
}

// r || s into a DER SEQUENCE, with each INTEGER given as its value bytes.
Bytes SignatureDer(const Bytes &r, const Bytes &s) {
  return DerTlv(0x30, Concat({DerTlv(0x02, r), DerTlv(0x02, s)}));
}

TEST(Sm2Keys, VerificationInputs) {
  EvpPkeyPtr key = Sm2Key();
  unsigned char x[32], y[32], d[32];
  SM2_GetPublicKeyBytes(key.get(), x, y);
  SM2_GetPrivateKeyBytes(key.get(), d);
  Bytes e = RandomBytes(32), r(32), s(32);
  ASSERT_EQ(_SM2_sign_ex(e.data(), d, r.data(), s.data()), 1);
  auto padded = [](const Bytes &v) { return Concat({Bytes{0x00, 0x00}, v}); };
  Bytes long_r = r;
  long_r.insert(long_r.begin(), 0x01);
  Bytes e31(e.begin(), e.begin() + 31);
  struct Case {
    const char *name;
    Bytes sig;
    Bytes digest;
    int want;
  };
  const Case cases[] = {
      {"padded INTEGERs", SignatureDer(padded(r), padded(s)), e, 1},
      {"r of 33 value bytes", SignatureDer(long_r, s), e, -1},
      {"r zero", SignatureDer(Bytes{0}, s), e, -1},
      {"negative s", SignatureDer(r, Bytes{0x80, 1}), e, -1},
      {"digest of 31 bytes", SignatureDer(padded(r), padded(s)), e31, -1},
      {"trailing byte", [&] {
         Bytes t = SignatureDer(padded(r), padded(s));
         t.push_back(0);
         return t;
       }(), e, -1},
      {"truncated", [&] {
         Bytes t = SignatureDer(padded(r), padded(s));
         t.pop_back();
         return t;
       }(), e, -1},
      {"other digest", SignatureDer(padded(r), padded(s)), RandomBytes(32), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pkey_ec_verify(key.get(), c.sig.data(), c.sig.size(), c.digest.data(),
                             c.digest.size()),
              c.want);
    ERR_clear_error();
  }
}

TEST(Sm2Keys, OtherEcKeysStillUseEcdsa) {
  EvpPkeyPtr key = P256Key();
  Bytes e = RandomBytes(32), sig(80);
  size_t len = sig.size();
  ASSERT_EQ(pkey_ec_sign(key.get(), sig.data(), &len, e.data(), 32), 1);
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), len, e.data(), 32), 1);
  EXPECT_EQ(pkey_ec_verify(key.get(), sig.data(), len, e.data(), 32), 1);
  e[0] ^= 1;
  EXPECT_EQ(pkey_ec_verify(key.get(), sig.data(), len, e.data(), 32), -1);
  ERR_clear_error();
}

Bytes OpenSslEncrypt(EVP_PKEY *key, const Bytes &m) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, m.data(), m.size()), 1);
  Bytes out(len);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, m.data(), m.size()), 1);
  out.resize(len);
  return out;
}

TEST(Sm2Keys, EncryptionWithTheDerFormAgainstOpenSsl) {
  EvpPkeyPtr key = Sm2Key();
  for (size_t n : {size_t{1}, size_t{32}, size_t{127}, size_t{128}, size_t{5000}}) {
    SCOPED_TRACE(n);
    Bytes m = RandomBytes(n);
    size_t len = 0;
    ASSERT_EQ(pkey_sm2_encrypt(key.get(), nullptr, &len, m.data(), n), 1);
    Bytes c(len);
    ASSERT_EQ(pkey_sm2_encrypt(key.get(), c.data(), &len, m.data(), n), 1);
    c.resize(len);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    Bytes back(n + 100);
    size_t back_len = back.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), back.data(), &back_len, c.data(), c.size()), 1);
    back.resize(back_len);
    EXPECT_EQ(back, m);

    Bytes theirs = OpenSslEncrypt(key.get(), m);
    size_t out_len = 0;
    ASSERT_EQ(pkey_sm2_decrypt(key.get(), nullptr, &out_len, theirs.data(), theirs.size()), 1);
    EXPECT_EQ(out_len, n);
    Bytes ours(out_len);
    ASSERT_EQ(pkey_sm2_decrypt(key.get(), ours.data(), &out_len, theirs.data(), theirs.size()), 1);
    EXPECT_EQ(ours, m);
  }
  Bytes m = RandomBytes(10);
  size_t small = 20;
  Bytes c(small);
  EXPECT_EQ(pkey_sm2_encrypt(key.get(), c.data(), &small, m.data(), m.size()), -1);
  ERR_clear_error();
}

TEST(Sm2Keys, MalformedDerCipherTexts) {
  EvpPkeyPtr key = Sm2Key();
  Bytes m = RandomBytes(20);
  Bytes good = OpenSslEncrypt(key.get(), m);
  // good = 30 len 02 lx X 02 ly Y 04 20 HASH 04 14 C2: locate the parts from the end.
  auto with = [&](size_t at, uint8_t v) {
    Bytes t = good;
    t[at] = v;
    return t;
  };
  size_t hash_at = good.size() - 20 - 2 - 32;
  struct Case {
    const char *name;
    Bytes der;
  };
  const Case cases[] = {
      {"tampered C3", with(hash_at, static_cast<uint8_t>(good[hash_at] ^ 1))},
      {"tampered C2", with(good.size() - 1, static_cast<uint8_t>(good.back() ^ 1))},
      {"HASH of 31 bytes", with(hash_at - 1, 0x1F)},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", [&] {
         Bytes t = good;
         t.push_back(0);
         return t;
       }()},
      {"x of 33 value bytes", [&] {
         // SEQUENCE { INTEGER 01 || 32 bytes, ... } with a consistent outer length.
         Bytes rest(good.begin() + 2 + 2 + good[3], good.end());
         return DerTlv(0x30, Concat({Bytes{0x02, 0x21, 0x01}, Bytes(32, 0x11), rest}));
       }()},
      {"empty", Bytes{}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(100, 0xAA);
    size_t len = out.size();
    EXPECT_EQ(pkey_sm2_decrypt(key.get(), out.data(), &len, c.der.data(), c.der.size()), -1);
    EXPECT_EQ(out, Bytes(100, 0xAA));
    ERR_clear_error();
  }
  Bytes out(5);
  size_t len = out.size();
  EXPECT_EQ(pkey_sm2_decrypt(key.get(), out.data(), &len, good.data(), good.size()), -1);
  ERR_clear_error();
}

TEST(Sm2Keys, PrivateKeyStructureRoundTrip) {
  EvpPkeyPtr key = LegacySm2Key();
  const EC_KEY *ec = EVP_PKEY_get0_SM2_KEY(key.get());
  ASSERT_NE(ec, nullptr);
  unsigned char *der = nullptr;
  int len = i2d_SM2PrivateKey(ec, &der);
  ASSERT_GT(len, 0);
  Bytes bytes(der, der + len);
  OPENSSL_free(der);
  // SEQUENCE { INTEGER 1, INTEGER d, [0] { OID 1.2.156.10197.1.301 }, [1] BIT STRING }
  EXPECT_EQ(bytes[0], 0x30);
  EXPECT_EQ(ToHex(Bytes(bytes.begin() + 2, bytes.begin() + 5)), "020101");
  EXPECT_EQ(bytes[5], 0x02);
  EXPECT_NE(ToHex(bytes).find("06082A811CCF5501822D"), std::string::npos);

  const unsigned char *p = bytes.data();
  EC_KEY *back = d2i_SM2PrivateKey(nullptr, &p, len);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(p, bytes.data() + len);
  EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(back), EC_KEY_get0_private_key(ec)), 0);
  EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(back),
                         EC_KEY_get0_public_key(ec), nullptr),
            0);
  EC_KEY_free(back);

  BioPtr mem(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_SM2PrivateKey(mem.get(), ec, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char *text = nullptr;
  long n = BIO_get_mem_data(mem.get(), &text);
  EXPECT_EQ(std::string(text, static_cast<size_t>(n)).rfind("-----BEGIN EC PRIVATE KEY-----", 0),
            0u);
}

TEST(Sm2Keys, TraditionalPrivateKeyDecodeFallsBack) {
  EvpPkeyPtr key = LegacySm2Key();
  const EC_KEY *ec = EVP_PKEY_get0_SM2_KEY(key.get());
  unsigned char *lib_der = nullptr, *sm2_der = nullptr;
  int lib_len = i2d_ECPrivateKey(const_cast<EC_KEY *>(ec), &lib_der);
  int sm2_len = i2d_SM2PrivateKey(ec, &sm2_der);
  ASSERT_GT(lib_len, 0);
  ASSERT_GT(sm2_len, 0);
  for (auto [der, len] : {std::pair{lib_der, lib_len}, std::pair{sm2_der, sm2_len}}) {
    ERR_clear_error();
    ERR_raise(ERR_LIB_USER, 1);  // the caller's own earlier error stays
    EvpPkeyPtr out(EVP_PKEY_new());
    const unsigned char *p = der;
    ASSERT_EQ(old_ec_priv_decode(out.get(), &p, len), 1);
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_last_error()), ERR_LIB_USER);
    EXPECT_EQ(ERR_get_error(), ERR_PACK(ERR_LIB_USER, 0, 1));
    EXPECT_EQ(ERR_get_error(), 0u);
    EXPECT_EQ(SM2_KeyCurve(out.get()), 920);
  }
  OPENSSL_free(lib_der);
  OPENSSL_free(sm2_der);
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x05};
  const unsigned char *p = junk.data();
  EvpPkeyPtr out(EVP_PKEY_new());
  EXPECT_EQ(old_ec_priv_decode(out.get(), &p, static_cast<int>(junk.size())), 0);
  unsigned long err = ERR_get_error();
  EXPECT_EQ(ERR_GET_REASON(err), EC_R_DECODE_ERROR);
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST(Sm2Keys, Pkcs7SignerAlgorithmForSm3) {
  struct Case {
    int digest_nid;
    std::string want;  // dotted OID, or empty for a failure
  };
  const Case cases[] = {{NID_sm3, "1.2.156.10197.1.301.1"},
                        {NID_sha256, "1.2.840.10045.4.3.2"},
                        {NID_md5, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.digest_nid);
    PKCS7_SIGNER_INFO *si = PKCS7_SIGNER_INFO_new();
    X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(c.digest_nid), V_ASN1_NULL, nullptr);
    int rc = ec_pkey_ctrl(nullptr, ASN1_PKEY_CTRL_PKCS7_SIGN, 0, si);
    if (c.want.empty()) {
      EXPECT_EQ(rc, -1);
    } else {
      ASSERT_EQ(rc, 1);
      const ASN1_OBJECT *obj = nullptr;
      int ptype = 0;
      const void *pval = nullptr;
      X509_ALGOR_get0(&obj, &ptype, &pval, si->digest_enc_alg);
      char text[64];
      OBJ_obj2txt(text, sizeof text, obj, 1);
      EXPECT_EQ(text, c.want);
      EXPECT_EQ(ptype, V_ASN1_UNDEF);  // no parameters
    }
    PKCS7_SIGNER_INFO_free(si);
  }
  int md = 0;
  EXPECT_EQ(ec_pkey_ctrl(nullptr, ASN1_PKEY_CTRL_DEFAULT_MD_NID, 0, &md), 2);
  EXPECT_EQ(md, NID_sha1);
}

TEST(Sm2Keys, SignatureDigestControl) {
  for (const EVP_MD *md : {kelu::EVP_sm3(), ::EVP_sm3(), EVP_sha256(), EVP_sha1(), EVP_sha512()})
    EXPECT_EQ(pkey_ec_ctrl(EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD *>(md)), 1);
  ERR_clear_error();
  EXPECT_EQ(pkey_ec_ctrl(EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD *>(EVP_md5())), 0);
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), EC_R_INVALID_DIGEST_TYPE);
}

TEST(Sm2Keys, EngineSlots) {
  EXPECT_EQ(*ENGINE_get_sm2_index(), -1);
  EXPECT_EQ(*ENGINE_get_rsa_index(), -1);
  EXPECT_EQ(ENGINE_get_pkey_decrypt_function(nullptr), nullptr);
  auto fn = [](EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t) {
    return 7;
  };
  EXPECT_EQ(ENGINE_set_pkey_decrypt_function(nullptr, fn), 1);
  EXPECT_EQ(ENGINE_get_pkey_decrypt_function(nullptr), fn);
  ENGINE_set_pkey_decrypt_function(nullptr, nullptr);
}

}  // namespace
}  // namespace kelu::test
