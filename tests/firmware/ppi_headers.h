/* What the C translation unit of the PPI headers (ppi_headers.c) reports:
   each fact is a C expression over the headers' types and macros, by its
   text, with the value a C compiler gives it. The list ends with a NULL
   text. The GUID variables are those the headers declare extern. */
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

#ifdef __cplusplus
}
#endif

#endif
