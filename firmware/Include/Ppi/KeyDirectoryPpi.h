/** @file
  KeyDirectoryPpi: provided by the platform. The RSA public keys that
  ExtractionPeim checks package signatures with, each named by the key GUID
  that signed entries carry. When it is installed, EntryKeySetsPpi is not
  consulted. The first words of the PPI and of each slot are not read.

  Key material is the modulus (big-endian) immediately followed by the
  public exponent (big-endian, padded to the modulus length), so KeyLength
  is twice the modulus length.
**/

#ifndef KEY_DIRECTORY_PPI_H_
#define KEY_DIRECTORY_PPI_H_

#define KEY_DIRECTORY_PPI_GUID \
  { 0xACDC2CF7, 0x5524, 0x4D14, { 0xA4, 0x2A, 0x01, 0x99, 0x2A, 0xC6, 0x13, 0xBE } }

///
/// Key flags: EXTRACTION_KEY_RSA, plus one digest, plus one encoding. A key
/// without EXTRACTION_KEY_RSA is never used. Every digest field (bits 4-7)
/// other than SHA-256's and SHA-512's selects SHA-1; write 0x010 for it.
///
#define EXTRACTION_KEY_RSA            0x001
#define EXTRACTION_KEY_DIGEST_SHA1    0x010
#define EXTRACTION_KEY_DIGEST_SHA256  0x020
#define EXTRACTION_KEY_DIGEST_SHA512  0x040
#define EXTRACTION_KEY_ENCODING_PKCS1 0x100
#define EXTRACTION_KEY_ENCODING_PSS   0x200

///
/// One key of the directory. A NULL KeyData is a key that never verifies.
///
typedef struct {
  CONST UINT8    *KeyData;     ///< Modulus, then exponent; KeyLength bytes.
  UINT32         KeyLength;
  UINT32         KeyFlags;     ///< EXTRACTION_KEY_* flags.
  EFI_GUID       KeyGuid;      ///< The name signed entries give the key.
} KEY_DIRECTORY_KEY_DESCRIPTOR;

///
/// One slot of the directory.
///
typedef struct {
  CONST KEY_DIRECTORY_KEY_DESCRIPTOR    *Descriptor;
  UINT32                                Reserved;
} KEY_DIRECTORY_SLOT;

typedef struct _KEY_DIRECTORY_PPI KEY_DIRECTORY_PPI;

struct _KEY_DIRECTORY_PPI {
  UINT32                      Reserved;
  UINT32                      KeyCount;
  CONST KEY_DIRECTORY_SLOT    *Slots;   ///< KeyCount slots.
};

extern EFI_GUID  gKeyDirectoryPpiGuid;

#endif
