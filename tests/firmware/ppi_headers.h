/* What the C translation unit of the PPI headers (ppi_headers.c) reports:
   each fact is a C expression over the headers' types and macros, by its
   text, with the value a C compiler gives it. The list ends with a NULL
   text. Each GUID macro's value is listed by the macro's name in the same
   way. */
#ifndef TESTS_OVMF_PPI_HEADERS_H_
#define TESTS_OVMF_PPI_HEADERS_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const char* text;
  unsigned long value;
} PpiHeaderFact;

extern const PpiHeaderFact kPpiHeaderFacts[];

typedef struct {
  const char* text;
  struct {
    unsigned int Data1;
    unsigned short Data2;
    unsigned short Data3;
    unsigned char Data4[8];
  } value;
} PpiHeaderGuid;

extern const PpiHeaderGuid kPpiHeaderGuids[];

#ifdef __cplusplus
}
#endif

#endif
