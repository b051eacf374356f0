/* The few EDK2 base types and modifiers the module's PPI headers use, for
   compiling those headers as C on the 32-bit host (as IA-32 firmware code
   sees them: 32-bit pointers, cdecl). */
#ifndef EDK2_BASE_TYPES_H_
#define EDK2_BASE_TYPES_H_

#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef uintptr_t UINTN;
typedef void VOID;
typedef UINTN EFI_STATUS;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;

#define EFIAPI __attribute__((cdecl))
#define CONST const
#define IN
#define OUT

#endif
