/** @file
  EntryKeySetsPpi: provided by the platform when it has no KeyDirectoryPpi.
  Sets of RSA public keys, each key bound to one package entry by the
  entry's GUID. The PPI's interface pointer addresses an array of pointers
  to key sets, ended by a NULL pointer; a key set is an array of
  ENTRY_KEY_RECORD ended by a record whose EntryGuid is all zero (the rest of
  that record is not read).

  Key material and key flags are as for KeyDirectoryPpi.
**/

#ifndef ENTRY_KEY_SETS_PPI_H_
#define ENTRY_KEY_SETS_PPI_H_

#include <Ppi/KeyDirectoryPpi.h>

#define ENTRY_KEY_SETS_PPI_GUID \
  { 0xD7AAE6A1, 0xFA3E, 0x410F, { 0xAC, 0xD6, 0xD1, 0xA1, 0x0F, 0x9C, 0x59, 0x3E } }

///
/// Room for key material in one record: moduli of up to 4096 bits. A
/// KeyLength above it never verifies.
///
#define ENTRY_KEY_DATA_SIZE  1024

///
/// One key, bound to the entry that EntryGuid names.
///
typedef struct {
  EFI_GUID    EntryGuid;
  UINT8       KeyData[ENTRY_KEY_DATA_SIZE];   ///< KeyLength bytes used.
  UINT32      KeyLength;
  UINT32      KeyFlags;                       ///< EXTRACTION_KEY_* flags.
} ENTRY_KEY_RECORD;

typedef struct _ENTRY_KEY_SETS_PPI ENTRY_KEY_SETS_PPI;

struct _ENTRY_KEY_SETS_PPI {
  ///
  /// The key sets, each the address of its first record; the array goes on
  /// past this first element up to its NULL end.
  ///
  CONST ENTRY_KEY_RECORD    *KeySets[1];
};

extern EFI_GUID  gEntryKeySetsPpiGuid;

#endif
