// Owning handles for OpenSSL objects, shared by the package writer and
// pkgtool (EVP_PKEY has its own, pkgwriter::PKey, in pkgwriter.h).
#pragma once

#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace pkgwriter {

// Ties OpenSSL objects to std::unique_ptr through deleters that call the matching free function,
// so an object is released on every path out of its scope, exceptions included. The deleters hold
// no state, and unique_ptr does not call them for a null pointer.
struct BnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct PKeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct DecoderDeleter {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
// One call frees the whole array that OSSL_PARAM_BLD_to_param returned, so the handle must hold
// its first element.
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, DecoderDeleter>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter>;
using Params = std::unique_ptr<OSSL_PARAM, ParamDeleter>;

}  // namespace pkgwriter
