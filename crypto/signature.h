// The signature verification context: checks an RSA signature over data that
// arrives in pieces. The caller asks SignatureSizes for the sizes, allocates
// one block for the context, and then calls SignatureInit, SignatureUpdate
// for every piece, SignatureVerify once and SignatureRelease. The context
// allocates nothing: its buffers are carved from the caller's block.
#pragma once

#include "crypto/digest.h"
#include "support/types.h"

// The flags word that comes with every key.
//   bits 0-3   verification mode; only 1 (RSA public-key operation) is known
//   bits 4-7   digest: 0x20 SHA-256, 0x40 SHA-512, anything else SHA-1
//   bits 8-11  encoding check: 0x000 direct comparison, 0x100 EMSA-PKCS1-v1_5,
//              0x200 EMSA-PSS; any other value never verifies
//   bits 12-31 not examined
using KeyFlags = u32;
inline constexpr u32 kKeyModeMask = 0x0F;
inline constexpr u32 kKeyModeRsa = 0x01;
inline constexpr u32 kKeyEncodingMask = 0xF00;
inline constexpr u32 kKeyEncodingDirect = 0x000;
inline constexpr u32 kKeyEncodingPkcs1 = 0x100;
inline constexpr u32 kKeyEncodingPss = 0x200;

inline constexpr u32 kSignatureTag = MakeTag("Sign");

// The fixed record at the start of the caller's block. The variable area
// follows it: the workspace, then the signature, block and digest buffers of
// signature_length bytes each. The tag is the last field; the context is
// valid while it holds "Sign".
struct SignatureContext {
  DigestState digest;  // the signed data; reused for MGF1 and the PSS check value
  u8* signature_buffer;
  u8* block_buffer;   // signature^e mod n; PSS unmasks it in place
  u8* digest_buffer;  // the digest of the signed data in its first digest_size bytes
  u8* workspace;      // the RSA numbers, the MGF1 blocks and the PSS check value
  u32 total_size;     // fixed record plus every buffer
  u32 key_length;
  u32 workspace_size;
  u32 digest_size;
  u32 signature_length;  // L: half the key length, rounded down
  KeyFlags flags;
  u32 tag;
};

// The key data is the modulus (L bytes, big-endian) followed by the public
// exponent (L bytes, big-endian), L = key_length / 2. False when the mode is
// not 1, the modulus is shorter than the digest, or the sizes do not fit in
// 32 bits; the outputs are then left alone.
bool SignatureSizes(KeyFlags flags, u32 key_length, u32* context_size, u32* signature_length);

// Lays the context out in memory (size bytes, aligned for SignatureContext)
// and starts the digest. False, with nothing written, under the conditions of
// SignatureSizes or when size is smaller than the context size.
bool SignatureInit(void* memory, u32 size, KeyFlags flags, u32 key_length);

// Hashes one piece of the signed data.
bool SignatureUpdate(SignatureContext* context, const void* data, u32 length);

// Finishes the digest and checks the signature against the key. A context
// verifies once; afterwards only SignatureRelease is meaningful.
bool SignatureVerify(SignatureContext* context, const u8* key_data, u32 key_length,
                     const u8* signature, u32 signature_length);

// Zeroes the whole context, the tag included.
bool SignatureRelease(SignatureContext* context);
